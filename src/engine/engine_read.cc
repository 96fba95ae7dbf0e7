// Reads over the three places a record version can live: the active
// memtable, the frozen memtables and the tables (L0, then L1).
//
// Every read resolves a record to one version by is_newer_version, over all
// places at once, so a record reads the same before and after its memtable
// is flushed or its tables compacted. A snapshot read at time S first drops
// the versions not committed at S, then takes the newest of the rest; that
// version hides the record when it belongs to another tenant or carries a
// deletion mark at or before S (a later mark counts as live), and an older
// unmarked version never shows through it.
#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/record_version.h"
#include "index/event_id_set.h"
#include "engine/newest_first_merge.h"
#include "engine/newest_versions.h"
#include "engine/parallel_indexes.h"
#include "engine/tagged_view.h"
#include "engine/time_keys.h"
#include "engine/engine.h"

namespace vexl {
namespace {

bool committed_at(const CausalRecord& r, HybridTimestamp at) {
  return r.is_committed() && r.commit_ts <= at;
}

bool hidden_at(const CausalRecord& r, HybridTimestamp at) {
  return r.deleted_at && *r.deleted_at <= at;
}

bool newest_first(const CausalRecord* a, const CausalRecord* b) {
  if (a->timestamp != b->timestamp) return a->timestamp > b->timestamp;
  return a->event_id > b->event_id;
}

}  // namespace

std::vector<CausalRecord> StorageEngine::versions_of(const EventId& id) const {
  std::vector<CausalRecord> out;
  if (auto r = active_snapshot()->get(id)) out.push_back(std::move(*r));
  {
    std::shared_lock lock(frozen_mu_);
    for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it)
      if (auto r = (*it)->get(id)) out.push_back(std::move(*r));
  }
  for_each_table_version(id, [&](const CausalRecord& r) { out.push_back(r); });
  return out;
}

std::optional<CausalRecord> StorageEngine::newest_version(const EventId& id) const {
  std::vector<CausalRecord> versions = versions_of(id);
  if (versions.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < versions.size(); ++i)
    if (is_newer_version(versions[i], versions[best])) best = i;
  return std::move(versions[best]);
}

bool StorageEngine::live_in(const EventId& id, std::string_view tenant) const {
  stats_->add(stats_->reads_get);
  // Same places, same order and same tie rule as newest_version.
  using Rank = decltype(version_rank(std::declval<const CausalRecord&>()));
  std::optional<Rank> best;
  bool live = false;
  auto consider = [&](const CausalRecord& r) {
    Rank rank = version_rank(r);
    if (best && !(rank > *best)) return;
    best = rank;
    live = r.tenant_id == tenant && !r.deleted_at;
  };
  active_snapshot()->visit(id, consider);
  {
    std::shared_lock lock(frozen_mu_);
    for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) (*it)->visit(id, consider);
  }
  for_each_table_version(id, consider);
  return live;
}

std::optional<CausalRecord> StorageEngine::get(const EventId& id) const {
  stats_->add(stats_->reads_get);
  return newest_version(id);
}

std::optional<CausalRecord> StorageEngine::get_scoped(const EventId& id,
                                                      std::string_view tenant) const {
  auto r = get(id);
  if (!r || r->tenant_id != tenant || r->deleted_at) return std::nullopt;
  return r;
}

std::optional<CausalRecord> StorageEngine::get_visible_scoped_at(const EventId& id,
                                                                 std::string_view tenant,
                                                                 HybridTimestamp at) const {
  std::vector<CausalRecord> versions = versions_of(id);
  std::optional<size_t> best;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (!committed_at(versions[i], at)) continue;
    if (!best || is_newer_version(versions[i], versions[*best])) best = i;
  }
  if (!best) return std::nullopt;
  CausalRecord& r = versions[*best];
  if (r.tenant_id != tenant || hidden_at(r, at)) return std::nullopt;
  return std::move(r);
}

void StorageEngine::visit_scan(std::string_view tenant, std::optional<MemoryScope> scope,
                               std::optional<TimeRange> range, size_t limit,
                               const std::function<void(const CausalRecord&)>& visit) const {
  stats_->add(stats_->reads_scan);
  visit_scan_at(tenant, scope, range, limit, clock_->now(), [&](const CausalRecord& r) {
    visit(r);
    return true;
  });
}

void StorageEngine::visit_scan_at(std::string_view tenant, std::optional<MemoryScope> scope,
                                  std::optional<TimeRange> range, size_t limit,
                                  HybridTimestamp at,
                                  const std::function<bool(const CausalRecord&)>& visit) const {
  if (limit == 0) return;
  const HybridTimestamp lo = range ? range->start : HybridTimestamp{};
  const HybridTimestamp hi = range ? range->end : HybridTimestamp::from_packed(~uint64_t{0});
  std::vector<MemoryScope> scopes;
  if (scope) {
    scopes.push_back(*scope);
  } else {
    for (uint8_t code = 0; code <= static_cast<uint8_t>(MemoryScope::PublicTemplate); ++code)
      scopes.push_back(static_cast<MemoryScope>(code));
  }

  NewestFirstMerge merge;
  size_t out = 0;
  read_places(
      tenant,
      [&](const MemTable::ReadView& view, uint32_t place) {
        for (MemoryScope s : scopes) merge.add(view.newest_first(tenant, s, lo, hi), place);
      },
      [&](const SstReader& table, uint32_t place) {
        for (MemoryScope s : scopes)
          merge.add(table.records, table.key_run(tenant, s, lo, hi), place);
      },
      [&] {
        merge.run([&](const CausalRecord& r) { return committed_at(r, at); },
                  [&](const CausalRecord& r) {
                    if (hidden_at(r, at)) return true;
                    return visit(r) && ++out < limit;
                  });
      });
}

void StorageEngine::read_places(
    std::string_view tenant,
    const std::function<void(const MemTable::ReadView&, uint32_t)>& memtable,
    const std::function<void(const SstReader&, uint32_t)>& table,
    const std::function<void()>& then) const {
  // Records move from memtables to tables, so the tables are listed after
  // the memtables are read, or a record flushed in between is missed. The
  // views and the catalogue are held until `then` returns: records are
  // handed out in place, and a compaction meanwhile takes nothing away.
  std::vector<std::shared_ptr<MemTable>> memtables{active_snapshot()};
  for (auto& m : frozen_snapshot()) memtables.push_back(std::move(m));
  std::vector<MemTable::ReadView> views;
  views.reserve(memtables.size());
  for (uint32_t place = 0; place < memtables.size(); ++place) {
    views.push_back(memtables[place]->read_view(tenant));
    memtable(views.back(), place);
  }
  const auto tables = listed_tables();
  const std::string tenant_text(tenant);
  uint32_t table_place = 1u << 16;
  tables->for_each_table([&](const TableLevels::Table& t) {
    ++table_place;
    if (t.reader->summary.tenants.contains(tenant_text)) table(*t.reader, table_place);
  });
  then();
}

std::vector<CausalRecord> StorageEngine::scan_every_version_at(std::string_view tenant,
                                                               std::optional<MemoryScope> scope,
                                                               std::optional<TimeRange> range,
                                                               size_t limit,
                                                               HybridTimestamp at) const {
  std::vector<CausalRecord> out;
  if (limit == 0) return out;
  NewestVersions newest;
  auto offer = [&](const CausalRecord& r, uint32_t place) {
    if (r.tenant_id != tenant) return;
    if (scope && r.scope != *scope) return;
    if (!committed_at(r, at)) return;
    if (range && (r.timestamp < range->start || r.timestamp > range->end)) return;
    newest.offer(r, true, place);
  };
  read_places(
      tenant,
      [&](const MemTable::ReadView& view, uint32_t place) {
        view.for_each_in_tenant(tenant, scope, [&](const CausalRecord& r) { offer(r, place); });
      },
      [&](const SstReader& table, uint32_t place) {
        for (const CausalRecord& r : table.records) offer(r, place);
      },
      [&] {
        std::vector<const CausalRecord*> live;
        newest.for_each([&](const CausalRecord& r) {
          if (!hidden_at(r, at)) live.push_back(&r);
        });
        const size_t n = std::min(limit, live.size());
        std::partial_sort(live.begin(), live.begin() + n, live.end(), newest_first);
        for (size_t i = 0; i < n; ++i) out.push_back(*live[i]);
      });
  return out;
}

std::vector<CausalRecord> StorageEngine::scan(std::string_view tenant,
                                              std::optional<MemoryScope> scope,
                                              std::optional<TimeRange> range,
                                              size_t limit) const {
  std::vector<CausalRecord> out;
  visit_scan(tenant, scope, range, limit, [&](const CausalRecord& r) { out.push_back(r); });
  return out;
}

std::vector<CausalRecord> StorageEngine::stored_records(std::string_view tenant) const {
  // Places are read in the direction records move (active, frozen, then
  // tables): a record flushed or compacted meanwhile is still met, as a
  // missed link would read as tampering.
  NewestVersions newest;
  std::vector<std::shared_ptr<MemTable>> memtables{active_snapshot()};
  for (auto& m : frozen_snapshot()) memtables.push_back(std::move(m));
  for (uint32_t place = 0; place < memtables.size(); ++place)
    memtables[place]->for_each_in_tenant(
        tenant, std::nullopt, [&](const CausalRecord& r) { newest.offer(r, false, place); });
  uint32_t table_place = 1u << 16;
  const auto tables = listed_tables();
  const std::string tenant_text(tenant);
  tables->for_each_table([&](const TableLevels::Table& t) {
    ++table_place;
    if (!t.reader->summary.tenants.contains(tenant_text)) return;
    for (const CausalRecord& r : t.reader->records)
      if (r.tenant_id == tenant) newest.offer(r, true, table_place);
  });
  std::vector<CausalRecord> out;
  out.reserve(newest.size());
  newest.for_each([&](const CausalRecord& r) { out.push_back(r); });
  return out;
}

std::vector<CausalRecord> StorageEngine::scan_tags_any(std::string_view tenant,
                                                       const std::vector<std::string>& tags,
                                                       size_t limit) const {
  const TaggedRecords tagged = tagged_at(tenant, tags, limit, clock_->now());
  std::vector<CausalRecord> out;
  out.reserve(tagged.records().size());
  for (const CausalRecord* r : tagged.records()) out.push_back(*r);
  return out;
}

StorageEngine::TaggedRecords StorageEngine::tagged_at(std::string_view tenant,
                                                      const std::vector<std::string>& tags,
                                                      size_t limit, HybridTimestamp at) const {
  TaggedRecords out;
  std::vector<std::shared_ptr<MemTable>> memtables{active_snapshot()};
  for (auto& m : frozen_snapshot()) memtables.push_back(std::move(m));
  std::erase_if(memtables, [](const std::shared_ptr<MemTable>& m) { return m->len() == 0; });
  // One tag's ids come in the index's order, in which ids are only ever
  // added: a view made from them earlier covers the first ids of the list,
  // unless this read counted fewer. With nothing in memory, those ids are
  // not even listed.
  auto take_view = [&](size_t count) {
    out.view_ = tagged_views_.view(out.tables_, tenant, tags.front(), count,
                                   [&] { return tag_index_->get(tenant, tags.front()); });
    if (out.view_ && (at < out.view_->settled() || out.view_->covered() > count))
      out.view_.reset();
    return out.view_ ? out.view_->covered() : 0;
  };
  std::vector<EventId> ids;  // the ids from the `first`-th of the list on
  size_t first = 0;
  if (tags.size() == 1 && memtables.empty()) {
    out.tables_ = listed_tables();
    first = take_view(tag_index_->count(tenant, tags.front()));
    ids = tag_index_->get(tenant, tags.front(), first);
  } else {
    for (const std::string& tag : tags) {
      std::vector<EventId> of_tag = tag_index_->get(tenant, tag);
      ids.insert(ids.end(), of_tag.begin(), of_tag.end());
    }
    if (tags.size() > 1) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }
  // The version each id shows at `at`, chosen as get_visible_scoped_at
  // chooses it: the newest version committed by then, places in the same
  // order (active, frozen newest first, then the tables), ties to the
  // earlier place. Memtables are read for every id before the catalogue is
  // taken, so a record flushed in between is met in its table.
  std::vector<const CausalRecord*> best(ids.size(), nullptr);
  for (const auto& memtable : memtables) {
    for (size_t i = 0; i < ids.size(); ++i) {
      memtable->visit(ids[i], [&](const CausalRecord& r) {
        if (!committed_at(r, at)) return;
        if (best[i] && !is_newer_version(r, *best[i])) return;
        best[i] = &out.copies_.emplace_back(r);
      });
    }
  }
  size_t covered = 0;  // of `ids`
  if (!out.tables_) {
    out.tables_ = listed_tables();
    if (tags.size() == 1) covered = take_view(ids.size());
  }
  // Looked up on their own: the ids past the view and those a memtable
  // holds a version of, which the view's entries give way to.
  std::vector<size_t> lookup;
  EventIdSet in_memory;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i >= covered) {
      lookup.push_back(i);
    } else if (best[i]) {
      lookup.push_back(i);
      in_memory.insert(ids[i]);
    }
  }
  // Sorted by keys copied out of the records. Each id is looked up on its
  // own, so a long list is split across the pool; the result does not
  // depend on how.
  std::vector<TimeKey> keys(lookup.size());
  for_each_index(lookup.size(), 512, [&](size_t j) {
    const size_t i = lookup[j];
    const CausalRecord* r = newest_table_version(*out.tables_, ids[i], at, best[i]);
    if (r && r->tenant_id == tenant && !hidden_at(*r, at)) keys[j] = time_key(*r);
  });
  std::erase_if(keys, [](const TimeKey& k) { return k.record == nullptr; });
  sort_oldest_first(keys);

  std::span<const CausalRecord* const> view_records;
  std::span<const TaggedFacts> view_facts;
  if (out.view_) {
    view_records = out.view_->records();
    view_facts = out.view_->facts();
    if (lookup.empty()) {
      // The view as it stands.
      const size_t n = std::min(limit, view_records.size());
      out.records_ = view_records.first(n);
      out.facts_ = view_facts.first(n);
      out.tag_lists_ = out.view_->tag_lists();
      return out;
    }
    out.list_tag_lists_.assign(out.view_->tag_lists().begin(), out.view_->tag_lists().end());
  }
  // Newest first: the view's records (less those a memtable holds a
  // version of) merged with the looked-up ones; the two never share an id.
  size_t v = 0;
  auto next_of_view = [&] {
    while (v < view_facts.size() && in_memory.contains(view_facts[v].id)) ++v;
    return v < view_facts.size();
  };
  auto k = keys.rbegin();
  while (out.list_.size() < limit) {
    const bool from_view = next_of_view();
    if (!from_view && k == keys.rend()) break;
    if (from_view && (k == keys.rend() || std::tie(view_facts[v].timestamp, view_facts[v].id) >
                                              std::tie(k->timestamp, k->id))) {
      out.list_.push_back(view_records[v]);
      out.list_facts_.push_back(view_facts[v]);
      ++v;
      continue;
    }
    const CausalRecord& r = *k->record;
    out.list_.push_back(&r);
    out.list_facts_.push_back(TaggedFacts::of(r, static_cast<uint32_t>(out.list_tag_lists_.size())));
    out.list_tag_lists_.push_back(&r.tags);
    ++k;
  }
  out.records_ = out.list_;
  out.facts_ = out.list_facts_;
  out.tag_lists_ = out.list_tag_lists_;
  return out;
}

}  // namespace vexl
