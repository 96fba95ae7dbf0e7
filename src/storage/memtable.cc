#include "storage/memtable.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/json_writer.h"

namespace vexl {

namespace {

// Payload JSON length, measured in a per-thread buffer so that an insert
// allocates nothing for it once the buffer has grown; a buffer grown past
// 1 MiB by one large payload is given back rather than kept per thread.
uint64_t payload_json_length(const JsonValue& payload) {
  thread_local std::string buf;
  buf.clear();
  json::write_value(buf, payload);
  const uint64_t n = buf.size();
  if (buf.capacity() > (size_t{1} << 20)) std::string().swap(buf);
  return n;
}

// A node of map type M holding (key, value), made without touching any
// shared map so that it can be linked into one under a lock later.
template <class M, class K, class V>
typename M::node_type make_node(K&& key, V&& value) {
  M scratch;
  auto it = scratch.emplace(std::forward<K>(key), std::forward<V>(value)).first;
  return scratch.extract(it);
}

// The write locks of insert are held for a tree search and a link only (see
// lock_briefly).
std::unique_lock<RwLock> write_lock_briefly(RwLock& mu) {
  lock_briefly(mu);
  return std::unique_lock<RwLock>(mu, std::adopt_lock);
}

}  // namespace

MemTableKey MemTableKey::of(const CausalRecord& rec) {
  return MemTableKey{rec.tenant_id, static_cast<uint8_t>(rec.scope), rec.timestamp.packed(),
                     rec.event_id};
}

Result<void> MemTable::insert(CausalRecord rec) {
  // Measured before any lock is taken: serialisation is the costly part.
  const uint64_t length = payload_json_length(rec.payload);
  return insert(std::move(rec), length);
}

Result<void> MemTable::insert(CausalRecord rec, uint64_t payload_json_bytes) {
  const uint64_t added = payload_json_bytes + kRecordOverheadBytes;
  MemTableKey key = MemTableKey::of(rec);
  const EventId id = rec.event_id;
  const HybridTimestamp write_ts = rec.write_ts;

  // Held from the conflict test to the registration, so two inserts carrying
  // the same new key cannot both pass the test.
  std::unique_lock<RwLock> idem_lock;
  bool register_key = false;
  if (rec.idempotency_key) {
    idem_lock = std::unique_lock<RwLock>(idem_mu_);
    auto it = by_idempotency_key_.find(IdemView{rec.tenant_id, *rec.idempotency_key});
    if (it != by_idempotency_key_.end()) {
      // The registered id itself is not refused: a replayed or rewritten
      // record must go in again (the equal key replaces it).
      if (it->second != id)
        return unexpected(
            VexlError(VexlError::IdempotencyConflict{*rec.idempotency_key, it->second}));
    } else {
      register_key = true;
    }
  }
  IdemKey idem_entry;
  if (register_key) idem_entry = IdemKey{rec.tenant_id, *rec.idempotency_key};

  // Every insert of a tenant's shard passes through the shard's write lock,
  // so the node is allocated (and the record moved into it) before the lock
  // and a replaced record is freed after it: the lock covers only the tree
  // search and the link.
  RecordShard& shard = shard_of(key.tenant);
  RecordMap::node_type record_node = make_node<RecordMap>(key, std::move(rec));
  {
    std::unique_lock records_lock = write_lock_briefly(shard.mu);
    // Read under the shard's write lock, which `freeze` takes too.
    if (frozen_.load(std::memory_order_acquire))
      return unexpected(VexlError::internal(std::string(kFrozenMessage)));
    auto it = shard.records.find(record_node.key());
    if (it == shard.records.end())
      shard.records.insert(std::move(record_node));
    else
      std::swap(it->second, record_node.mapped());
  }
  {
    IdShard& ids = id_shard_of(id);
    std::unique_lock ids_lock = write_lock_briefly(ids.mu);
    ids.ids.insert_or_assign(id, std::move(key));
  }
  if (register_key) by_idempotency_key_.emplace(std::move(idem_entry), id);
  if (idem_lock.owns_lock()) idem_lock.unlock();

  size_bytes_.fetch_add(added, std::memory_order_acq_rel);
  note_logged(write_ts);
  return {};
}

void MemTable::note_logged(HybridTimestamp ts) {
  const uint64_t packed = ts.packed();
  uint64_t seen = oldest_logged_packed_.load(std::memory_order_acquire);
  while (packed < seen &&
         !oldest_logged_packed_.compare_exchange_weak(seen, packed, std::memory_order_acq_rel)) {
  }
  seen = newest_logged_packed_.load(std::memory_order_acquire);
  while (packed > seen &&
         !newest_logged_packed_.compare_exchange_weak(seen, packed, std::memory_order_acq_rel)) {
  }
}

std::optional<CausalRecord> MemTable::get(const EventId& id) const {
  const IdShard& ids = id_shard_of(id);
  std::shared_lock ids_lock(ids.mu);
  const MemTableKey* key = ids.ids.find(id);
  if (!key) return std::nullopt;
  const RecordShard& shard = shard_of(key->tenant);
  std::shared_lock records_lock(shard.mu);
  auto rec = shard.records.find(*key);
  assert(rec != shard.records.end() && "an indexed id always has its record");
  return rec->second;
}

bool MemTable::visit(const EventId& id,
                     const std::function<void(const CausalRecord&)>& fn) const {
  const IdShard& ids = id_shard_of(id);
  std::shared_lock ids_lock(ids.mu);
  const MemTableKey* key = ids.ids.find(id);
  if (!key) return false;
  const RecordShard& shard = shard_of(key->tenant);
  std::shared_lock records_lock(shard.mu);
  auto rec = shard.records.find(*key);
  assert(rec != shard.records.end() && "an indexed id always has its record");
  fn(rec->second);
  return true;
}

std::vector<CausalRecord> MemTable::scan(std::string_view tenant,
                                         std::optional<MemoryScope> scope,
                                         std::optional<TimeRange> range, HybridTimestamp as_of,
                                         size_t limit) const {
  std::vector<CausalRecord> out;
  if (limit == 0) return out;
  const uint8_t scope_code = scope ? static_cast<uint8_t>(*scope) : 0;

  // Start at the first key that can pass: a tenant's records are contiguous
  // and, inside one scope, ordered by time. The packed form orders like the
  // (wall_ms, logical) pair only below 2^48 ms, so a larger start is not
  // used as a seek position (nothing in the map can reach it anyway).
  KeyView seek{tenant, scope_code, 0, EventId{}};
  if (scope && range && range->start.wall_ms <= HybridTimestamp::kMaxPackedWallMs)
    seek.time = range->start.packed();

  const RecordShard& shard = shard_of(tenant);
  std::shared_lock records_lock(shard.mu);
  for (auto it = shard.records.lower_bound(seek); it != shard.records.end(); ++it) {
    const MemTableKey& k = it->first;
    if (std::string_view(k.tenant) != tenant) break;
    if (scope && k.scope != scope_code) break;  // seek began inside the scope
    if (range) {
      const HybridTimestamp t = HybridTimestamp::from_packed(k.time);
      if (t < range->start) continue;
      if (t > range->end) {
        if (scope) break;  // later keys of this scope are later still
        continue;          // the next scope starts over in time
      }
    }
    const CausalRecord& r = it->second;
    if (r.commit_ts.is_not_committed()) continue;
    if (r.commit_ts > as_of) continue;
    if (r.deleted_at && *r.deleted_at <= as_of) continue;
    out.push_back(r);
    if (out.size() == limit) break;
  }
  return out;
}

std::optional<EventId> MemTable::lookup_idempotency_key(std::string_view tenant,
                                                        std::string_view key) const {
  std::shared_lock lock(idem_mu_);
  auto it = by_idempotency_key_.find(IdemView{tenant, key});
  if (it == by_idempotency_key_.end()) return std::nullopt;
  return it->second;
}

template <class F>
bool MemTable::update_field(const EventId& id, F&& change) {
  MemTableKey key;
  {
    const IdShard& ids = id_shard_of(id);
    std::shared_lock ids_lock(ids.mu);
    const MemTableKey* indexed = ids.ids.find(id);
    if (!indexed) return false;
    key = *indexed;
  }
  RecordShard& shard = shard_of(key.tenant);
  std::unique_lock records_lock = write_lock_briefly(shard.mu);
  auto rec = shard.records.find(key);
  assert(rec != shard.records.end() && "an indexed id always has its record");
  change(rec->second);
  return true;
}

bool MemTable::mark_deleted(const EventId& id, HybridTimestamp at) {
  return update_field(id, [&](CausalRecord& r) { r.deleted_at = at; });
}

bool MemTable::mark_superseded(const EventId& id, const EventId& successor) {
  return update_field(id, [&](CausalRecord& r) { r.superseded_by = successor; });
}

bool MemTable::set_commit_ts(const EventId& id, HybridTimestamp ts) {
  return update_field(id, [&](CausalRecord& r) { r.commit_ts = ts; });
}

bool MemTable::set_embedding(const EventId& id, std::vector<float> embedding) {
  return update_field(id, [&](CausalRecord& r) { r.embedding = std::move(embedding); });
}

bool MemTable::replace(const CausalRecord& updated) {
  return update_field(updated.event_id, [&](CausalRecord& r) {
    assert(MemTableKey::of(r) == MemTableKey::of(updated) && "a replacement keeps the key");
    r = updated;
  });
}

void MemTable::update_importance(const EventId& id, double importance, uint64_t access_count) {
  update_field(id, [&](CausalRecord& r) {
    r.importance = importance;
    r.access_count = access_count;
  });
}

void MemTable::freeze() {
  // Set first, then every shard's lock taken and given back in turn: an
  // insert that read the flag clear held its shard's lock before this took
  // it, so it is complete in the map when this returns, and an insert that
  // takes a shard's lock after this gave it back reads the flag set.
  frozen_.store(true, std::memory_order_release);
  for (RecordShard& shard : shards_) std::unique_lock lock(shard.mu);
}

bool MemTable::is_frozen() const { return frozen_.load(std::memory_order_acquire); }

size_t MemTable::len() const {
  size_t n = 0;
  for (const RecordShard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.records.size();
  }
  return n;
}

bool MemTable::has_uncommitted() const {
  for (const RecordShard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [k, r] : shard.records)
      if (r.commit_ts.is_not_committed()) return true;
  }
  return false;
}

std::vector<CausalRecord> MemTable::records_in_key_order() const {
  std::vector<std::shared_lock<RwLock>> locks;
  locks.reserve(kShards);
  for (const RecordShard& shard : shards_) locks.emplace_back(shard.mu);
  // Keys order by tenant first and each tenant lives in one shard, so the
  // whole order is each tenant's run of its shard, the runs by tenant.
  struct Run {
    std::string_view tenant;
    RecordMap::const_iterator begin, end;
  };
  std::vector<Run> runs;
  size_t total = 0;
  for (const RecordShard& shard : shards_) {
    total += shard.records.size();
    for (auto it = shard.records.begin(); it != shard.records.end();) {
      const std::string_view tenant = it->first.tenant;
      auto end = std::next(it);
      while (end != shard.records.end() && std::string_view(end->first.tenant) == tenant) ++end;
      runs.push_back(Run{tenant, it, end});
      it = end;
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.tenant < b.tenant; });
  std::vector<CausalRecord> out;
  out.reserve(total);
  for (const Run& run : runs)
    for (auto it = run.begin; it != run.end; ++it) out.push_back(it->second);
  return out;
}

std::vector<CausalRecord> MemTable::one_version_per_id() const {
  std::vector<CausalRecord> out = records_in_key_order();
  // Only a frozen table is flushed: no insert adds a key meanwhile, and
  // field updates keep the keys, so the copy and the id index agree.
  size_t ids = 0;
  for (const IdShard& shard : id_shards_) {
    std::shared_lock lock(shard.mu);
    ids += shard.ids.size();
  }
  if (ids == out.size()) return out;
  std::erase_if(out, [&](const CausalRecord& r) {
    const IdShard& shard = id_shard_of(r.event_id);
    std::shared_lock lock(shard.mu);
    const MemTableKey* key = shard.ids.find(r.event_id);
    return key == nullptr || !(*key == MemTableKey::of(r));
  });
  return out;
}

}  // namespace vexl
