// The engine's small services around tables and memtables: the active
// handle, the table catalogue as reads take it, table lookups, counts, and
// the log entry of a re-embedded record.
#include <span>
#include <unordered_map>

#include "core/record_version.h"
#include "engine/newest_versions.h"
#include "engine/engine.h"
#include "engine/parallel_indexes.h"

namespace vexl {
namespace {

// The newest-version pass over this many versions or more splits the ids
// among kNewestParts tasks, and lists the kept versions in blocks of
// kNewestBlockRecords on the pool.
constexpr size_t kNewestSplitRecords = 65'536;
constexpr size_t kNewestParts = 8;
constexpr size_t kNewestBlockRecords = 16'384;

}  // namespace

std::shared_ptr<MemTable> StorageEngine::active_snapshot() const {
  std::shared_lock lock(active_mu_);
  return active_;
}

std::vector<std::shared_ptr<MemTable>> StorageEngine::frozen_snapshot() const {
  std::shared_lock lock(frozen_mu_);
  return {frozen_.rbegin(), frozen_.rend()};  // newest first
}

std::shared_ptr<const TableLevels> StorageEngine::listed_tables() const {
  std::shared_ptr<const TableLevels> tables = manifest_->levels();
  env_->pause_point(kTablesListed);
  return tables;
}

void StorageEngine::for_each_table_version(
    const EventId& id, const std::function<void(const CausalRecord&)>& fn) const {
  const auto tables = listed_tables();
  tables->for_each_table([&](const TableLevels::Table& t) {
    if (const CausalRecord* r = t.reader->find(id)) fn(*r);
  });
}

std::optional<CausalRecord> StorageEngine::sstable_get(const EventId& id) const {
  const auto tables = listed_tables();
  if (const CausalRecord* newest = tables->newest_version(id)) return *newest;
  return std::nullopt;
}

bool StorageEngine::visit_tenant_table_records(
    std::string_view tenant, const std::function<bool(const CausalRecord&)>& visit) const {
  const auto tables = listed_tables();
  const std::string tenant_text(tenant);
  for (const auto* list : {&tables->l0, &tables->l1}) {
    for (const TableLevels::Table& t : *list) {
      if (!t.reader->summary.tenants.contains(tenant_text)) continue;
      for (const CausalRecord& r : t.reader->records)
        if (r.tenant_id == tenant && visit(r)) return true;
    }
  }
  return false;
}

std::optional<EventId> StorageEngine::sstable_idempotency_key_holder(std::string_view tenant,
                                                                    std::string_view key) const {
  std::optional<EventId> holder;
  visit_tenant_table_records(tenant, [&](const CausalRecord& r) {
    if (!r.idempotency_key || *r.idempotency_key != key) return false;
    holder = r.event_id;
    return true;
  });
  return holder;
}

std::optional<CausalRecord> StorageEngine::find_by_idempotency_key(std::string_view tenant,
                                                                   std::string_view key) const {
  auto live = [&](const EventId& id) -> std::optional<CausalRecord> {
    std::optional<CausalRecord> newest = get(id);
    if (!newest || newest->tenant_id != tenant || newest->deleted_at) return std::nullopt;
    return newest;
  };
  // A memtable hit names the id; the record's newest version decides. A
  // hit that is not live falls through to the tables.
  std::optional<EventId> hit = active_snapshot()->lookup_idempotency_key(tenant, key);
  if (!hit) {
    std::shared_lock lock(frozen_mu_);
    for (const auto& m : frozen_)
      if ((hit = m->lookup_idempotency_key(tenant, key))) break;
  }
  if (hit)
    if (auto found = live(*hit)) return found;
  // The filter has seen every key ever written or recovered: a key it never
  // saw is in no table, so the walk over all of them is spared.
  {
    std::lock_guard lock(bloom_mu_);
    if (!idempotency_bloom_.may_contain(key)) return std::nullopt;
  }

  std::optional<CausalRecord> found;
  visit_tenant_table_records(tenant, [&](const CausalRecord& r) {
    if (r.deleted_at || !r.idempotency_key || *r.idempotency_key != key) return false;
    // An older copy must not bring back a record deleted since.
    found = live(r.event_id);
    return found.has_value();
  });
  return found;
}

void StorageEngine::index_observed_time(const CausalRecord& record) {
  observed_time_index_->insert_record(record);
}

uint64_t StorageEngine::total_memory_bytes() const {
  uint64_t n = 0;
  {
    std::shared_lock slot(active_mu_);
    n = active_->size_bytes();
  }
  std::shared_lock lock(frozen_mu_);
  for (const auto& m : frozen_) n += m->size_bytes();
  return n;
}

uint64_t StorageEngine::total_memory_records() const {
  uint64_t n = active_snapshot()->len();
  std::shared_lock lock(frozen_mu_);
  for (const auto& m : frozen_) n += m->len();
  return n;
}

uint64_t StorageEngine::sstable_count() const {
  auto body = manifest_->levels();
  return body->l0.size() + body->l1.size();
}

uint64_t StorageEngine::sstable_record_count() const {
  uint64_t n = 0;
  manifest_->levels()->for_each([&](const SstEntry& e) { n += e.summary.record_count; });
  return n;
}

uint64_t StorageEngine::total_records() const {
  return total_memory_records() + sstable_record_count();
}

uint64_t StorageEngine::wal_partition_count() const { return wal_->partition_count(); }

Result<void> StorageEngine::wal_append_reembed(const CausalRecord& record) {
  const WalEntry entry = insert_entry(record, clock_->now(), record_to_json(record));
  if (auto r = wal_->append(entry); !r.ok()) return unexpected(std::move(r).error().error);
  return {};
}

void StorageEngine::for_each_newest_version(
    const std::function<void(const CausalRecord&)>& visit) const {
  with_newest_versions([&](const std::vector<const CausalRecord*>& all) {
    for (const CausalRecord* r : all) visit(*r);
  });
}

void StorageEngine::with_newest_versions(
    const std::function<void(const std::vector<const CausalRecord*>&)>& use) const {
  // Places newest first, so ties keep the newer place (is_newer_version).
  // The memtables' copies live until the end of the pass, so their records
  // are offered as stable: each is copied once, not again when kept.
  std::vector<std::vector<CausalRecord>> copies;
  copies.push_back(active_snapshot()->records_in_key_order());
  for (const auto& m : frozen_snapshot()) copies.push_back(m->records_in_key_order());
  const auto tables = listed_tables();
  std::vector<std::span<const CausalRecord>> places(copies.begin(), copies.end());
  for (std::span<const CausalRecord> table : tables->records()) places.push_back(table);
  size_t offered = 0;
  for (std::span<const CausalRecord> place : places) offered += place.size();

  // The ids are split by hash among a few tasks, each keeping the newest
  // version of its own ids; each is offered its versions in place order, as
  // one pass over all of them would be.
  const size_t parts = offered < kNewestSplitRecords ? 1 : kNewestParts;
  auto part_of = [&](const EventId& id) {
    return parts == 1 ? 0 : static_cast<size_t>(spread_hash(id) >> 8) % parts;
  };
  // Sized here, on the calling thread: maps allocated by the pool's threads
  // left their memory in those threads' arenas after the pass.
  std::vector<NewestVersions> newest(parts);
  for (NewestVersions& n : newest) n.reserve(offered / parts + offered / (8 * parts));
  for_each_index(parts, 1, [&](size_t part) {
    for (std::span<const CausalRecord> place : places)
      for (const CausalRecord& r : place)
        if (part_of(r.event_id) == part) newest[part].offer(r, true);
  });

  // The list is in place order (memtables, then tables as listed, each in
  // its own order), not in the order of a hash: what is built from it does
  // not depend on how ids hash. Blocks of each place are read on the pool
  // twice: to count their kept versions, then to list them where the counts
  // before them end.
  struct Block {
    std::span<const CausalRecord> records;
    size_t kept = 0;
  };
  std::vector<Block> blocks;
  for (std::span<const CausalRecord> place : places)
    for (size_t i = 0; i < place.size(); i += kNewestBlockRecords)
      blocks.push_back({place.subspan(i, std::min(kNewestBlockRecords, place.size() - i))});
  auto kept = [&](const CausalRecord& r) { return newest[part_of(r.event_id)].is_kept(r); };
  for_each_index(blocks.size(), 1, [&](size_t b) {
    for (const CausalRecord& r : blocks[b].records) blocks[b].kept += kept(r);
  });
  std::vector<size_t> starts(blocks.size() + 1, 0);
  for (size_t b = 0; b < blocks.size(); ++b) starts[b + 1] = starts[b] + blocks[b].kept;
  std::vector<const CausalRecord*> all(starts.back());
  for_each_index(blocks.size(), 1, [&](size_t b) {
    size_t at = starts[b];
    for (const CausalRecord& r : blocks[b].records)
      if (kept(r)) all[at++] = &r;
  });
  use(all);
}

}  // namespace vexl
