// MemTable: the ordered in-memory table every stored record enters first.
//
// Records are ordered by MemTableKey (tenant bytes, scope code, packed
// timestamp, event id bytes), which is also the order an L0 table receives
// them in. Nothing is ever removed: an insert with an equal key replaces the
// stored record, an insert of a known id under a new key leaves the older
// version in place (scans and flushes still see it) and points the id index
// at the new one.
//
// The record map is split by tenant into shards and the event-id index by
// id, each shard under its own reader-writer lock, so that writers of
// different tenants do not queue on one lock: all of a tenant's records are
// in one shard, in key order, which is all a tenant's scan reads.
//
// Lock order inside one memtable:
//   idempotency index  ->  an event-id shard  ->  a record shard
// An insert that carries an idempotency key holds that index's write lock from
// its conflict test until its registration, so the test and the registration
// are one step; it takes its record shard and then its event-id shard one
// after the other under it, never both at once. `get` holds the event-id
// shard and then the record shard. The field updates release the event-id
// shard before they take the record shard. Only the whole-table read
// (`records_in_key_order`) holds several record shards, taken in index
// order; `freeze` takes them one after the other. No lock is held while code outside this class runs; lookups hand out
// copies, never references into the maps.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <compare>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/causal_record.h"
#include "core/error.h"
#include "core/event_id_map.h"
#include "core/locks.h"

namespace vexl {

struct MemTableKey {
  std::string tenant;  // the record's tenant_id bytes; a proper prefix sorts first
  uint8_t scope = 0;   // MemoryScope code
  uint64_t time = 0;   // timestamp.packed(), compared unsigned
  EventId event_id;

  static MemTableKey of(const CausalRecord& rec);

  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned char, so this is the byte-by-byte order of the tenant.
  friend auto operator<=>(const MemTableKey&, const MemTableKey&) = default;
  friend bool operator==(const MemTableKey&, const MemTableKey&) = default;
};

class MemTable {
 public:
  // "MemTable is frozen": the engine retries on exactly this Internal text.
  static constexpr std::string_view kFrozenMessage = "MemTable is frozen";
  // Added to the payload's compact JSON length for each successful insert.
  static constexpr uint64_t kRecordOverheadBytes = 256;

  explicit MemTable(uint64_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // Refuses, changing nothing:
  //  - IdempotencyConflict when the record's (tenant, idempotency key) is
  //    registered to another event id (tested before the frozen flag);
  //  - Internal "MemTable is frozen" once `freeze` has run.
  // A record whose id is the one registered under its key goes in by the
  // usual rules, so replaying or rewriting a stored record never refuses it.
  Result<void> insert(CausalRecord rec);
  // The same, with the payload's compact JSON length already measured.
  Result<void> insert(CausalRecord rec, uint64_t payload_json_bytes);

  // The version the id index leads to (the last one inserted with that id).
  std::optional<CausalRecord> get(const EventId& id) const;
  // Hands that version to `fn` in place, under the table's read locks (so
  // `fn` must not touch the memtable); false when the id is absent.
  bool visit(const EventId& id, const std::function<void(const CausalRecord&)>& fn) const;

  // One tenant's committed records visible at `as_of`, in key order, at most
  // `limit` of them: optionally one scope, optionally timestamps inside
  // `range`; never records whose commit_ts is the not-committed marker or
  // later than `as_of`, nor records deleted at or before `as_of`. Superseded
  // records are kept.
  std::vector<CausalRecord> scan(std::string_view tenant, std::optional<MemoryScope> scope,
                                 std::optional<TimeRange> range, HybridTimestamp as_of,
                                 size_t limit) const;

  // The id registered under the key within the tenant (exact bytes of both).
  std::optional<EventId> lookup_idempotency_key(std::string_view tenant,
                                                std::string_view key) const;

  // Field updates of the version `get` would return; true exactly when this
  // memtable holds the id. They work on a frozen memtable too.
  bool mark_deleted(const EventId& id, HybridTimestamp at);
  bool mark_superseded(const EventId& id, const EventId& successor);
  bool set_commit_ts(const EventId& id, HybridTimestamp ts);
  bool set_embedding(const EventId& id, std::vector<float> embedding);
  // Replaces the version `get` would return by `updated`, which must have
  // the same key (tenant, scope, timestamp, id); false when not held.
  bool replace(const CausalRecord& updated);
  // Sets both fields as given: no clamping, no increment.
  void update_importance(const EventId& id, double importance, uint64_t access_count);

  // One-way: afterwards every insert is refused, and every insert that got
  // past its frozen test before is already complete in the record map.
  void freeze();
  bool is_frozen() const;

  // Entries in the record map (versions, not distinct ids).
  size_t len() const;
  // Accounted size: sum over successful inserts of payload JSON length + 256.
  uint64_t size_bytes() const { return size_bytes_.load(std::memory_order_acquire); }
  uint64_t capacity_bytes() const { return capacity_bytes_; }
  bool is_full() const { return size_bytes() >= capacity_bytes_; }
  // Whether any record still carries the not-committed marker as commit_ts.
  bool has_uncommitted() const;
  // Copies of every record in ascending key order, from one consistent pass.
  std::vector<CausalRecord> records_in_key_order() const;
  // What a flush writes: records_in_key_order with one version per event
  // id. Every change of a stored record keeps its key, so an id is held
  // under two keys only when two versions of it disagree on the tenant,
  // scope or timestamp (a record edited outside the store, replayed or
  // imported beside its original). Such an id keeps the version the id
  // index leads to: the last one inserted, which `get`, deletion marks and
  // field updates all use. A table holds each id once; one that holds an
  // id twice is refused when it is read.
  std::vector<CausalRecord> one_version_per_id() const;
  class NewestFirst;
  // Holds the read lock of one tenant's record shard: the tenant's records a
  // visit hands out stay in place, unchanged, while the view lives. Inserts
  // of tenants in that shard wait, so a view is for reads that do no I/O.
  // Only the tenant it was made for may be read through it.
  class ReadView {
   public:
    ReadView(const MemTable& m, std::string_view tenant)
        : m_(&m), tenant_(tenant), lock_(m.shard_of(tenant).mu) {}
    template <class F>
    void for_each_in_tenant(std::string_view tenant, std::optional<MemoryScope> scope,
                            F&& visit) const {
      assert(tenant == tenant_);
      m_->visit_tenant_locked(tenant, scope, visit);
    }
    // The tenant's versions of `scope` whose timestamps lie in [lo, hi],
    // newest key first, read while this view lives.
    NewestFirst newest_first(std::string_view tenant, MemoryScope scope, HybridTimestamp lo,
                             HybridTimestamp hi) const;

   private:
    const MemTable* m_;
    std::string_view tenant_;
    std::shared_lock<RwLock> lock_;
  };
  ReadView read_view(std::string_view tenant) const { return ReadView(*this, tenant); }

  // Calls `visit(const CausalRecord&)` for every version of the tenant (one
  // scope when given) in key order, under the record map's read lock: the
  // visitor must not call back into this memtable.
  template <class F>
  void for_each_in_tenant(std::string_view tenant, std::optional<MemoryScope> scope,
                          F&& visit) const;
  // The stamps of the log entries whose effects this memtable holds: every
  // insert counts its record's write_ts (the stamp a write logs it under),
  // and a caller whose entry carries another stamp (an import, a deletion
  // or supersession mark, a durable field update, a replayed entry) notes
  // that stamp too, before the entry's stamp leaves the in-flight set.
  // The flush watermark is built from them: the flushed memtable's newest
  // stamp is how far the flush covers the log, and no other memtable's
  // oldest stamp may be covered before that memtable is itself flushed.
  void note_logged(HybridTimestamp ts);
  // not_committed() while nothing was noted.
  HybridTimestamp oldest_logged() const {
    return HybridTimestamp::from_packed(oldest_logged_packed_.load(std::memory_order_acquire));
  }
  // (0, 0) while nothing was noted.
  HybridTimestamp newest_logged() const {
    return HybridTimestamp::from_packed(newest_logged_packed_.load(std::memory_order_acquire));
  }

 private:
  // Lets the record map be searched with a borrowed tenant.
  struct KeyView {
    std::string_view tenant;
    uint8_t scope;
    uint64_t time;
    EventId event_id;
  };
  struct KeyLess {
    using is_transparent = void;
    template <class K>
    static std::tuple<std::string_view, uint8_t, uint64_t, const EventId&> parts(const K& k) {
      return {k.tenant, k.scope, k.time, k.event_id};
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return parts(a) < parts(b);
    }
  };
  // Idempotency keys are scoped by tenant: one tenant's key never refuses or
  // reveals another tenant's record.
  using IdemKey = std::pair<std::string, std::string>;  // (tenant, key)
  struct IdemLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };
  using IdemView = std::pair<std::string_view, std::string_view>;

  template <class F>
  void visit_tenant_locked(std::string_view tenant, std::optional<MemoryScope> scope,
                           F&& visit) const;

  // Applies `change` to the version the id index leads to.
  template <class F>
  bool update_field(const EventId& id, F&& change);

  mutable RwLock idem_mu_;
  std::map<IdemKey, EventId, IdemLess> by_idempotency_key_;

  // A power of two. records_in_key_order holds every shard at once, under
  // the flush's commit/flush lock: with the read-mostly locks' slots that
  // stays within the 64 locks one thread may hold under ThreadSanitizer.
  static constexpr size_t kShards = 32;

  // Hashed: the order of ids is never used, and a lookup by id is on every
  // get and field update.
  using IdMap = EventIdMap<MemTableKey>;
  struct alignas(64) IdShard {
    mutable RwLock mu;
    IdMap ids;
  };
  std::array<IdShard, kShards> id_shards_;
  static size_t id_shard_index(const EventId& id) { return (spread_hash(id) >> 4) & (kShards - 1); }
  IdShard& id_shard_of(const EventId& id) { return id_shards_[id_shard_index(id)]; }
  const IdShard& id_shard_of(const EventId& id) const { return id_shards_[id_shard_index(id)]; }

  using RecordMap = std::map<MemTableKey, CausalRecord, KeyLess>;
  struct alignas(64) RecordShard {
    mutable RwLock mu;
    RecordMap records;
  };
  std::array<RecordShard, kShards> shards_;
  static size_t shard_index(std::string_view tenant) {
    return std::hash<std::string_view>{}(tenant) & (kShards - 1);
  }
  RecordShard& shard_of(std::string_view tenant) { return shards_[shard_index(tenant)]; }
  const RecordShard& shard_of(std::string_view tenant) const { return shards_[shard_index(tenant)]; }

  // Set by `freeze` before it takes and gives back every record shard's
  // write lock, and read by an insert under its shard's: once `freeze`
  // returns, no insert can still add to the map.
  std::atomic<bool> frozen_{false};

 public:
  class NewestFirst {
   public:
    // Null once every version was handed out.
    const CausalRecord* current() const {
      if (last_ == begin_) return nullptr;
      const auto& [key, record] = *std::prev(last_);
      if (key.time < lo_ || key.scope != scope_ || std::string_view(key.tenant) != tenant_)
        return nullptr;
      return &record;
    }
    void next() { --last_; }

   private:
    friend class MemTable;
    // The versions not handed out yet end before last_; the first key below
    // (tenant_, scope_, lo_) ends them.
    RecordMap::const_iterator begin_, last_;
    std::string_view tenant_;
    uint8_t scope_ = 0;
    uint64_t lo_ = 0;
  };

 private:

  std::atomic<uint64_t> size_bytes_{0};
  std::atomic<uint64_t> oldest_logged_packed_{HybridTimestamp::not_committed().packed()};
  std::atomic<uint64_t> newest_logged_packed_{0};
  const uint64_t capacity_bytes_;
};

inline MemTable::NewestFirst MemTable::ReadView::newest_first(std::string_view tenant,
                                                              MemoryScope scope,
                                                              HybridTimestamp lo,
                                                              HybridTimestamp hi) const {
  assert(tenant == tenant_);
  NewestFirst out;
  const RecordMap& records = m_->shard_of(tenant).records;
  out.begin_ = out.last_ = records.begin();
  if (hi < lo) return out;
  // Keys hold the packed form, which orders like the (wall_ms, logical) pair
  // only below 2^48 ms: a bound beyond that must not be packed, or its top
  // bits fall off and the window wraps. No stored time reaches that far, so
  // such a lower bound matches nothing and such an upper bound everything.
  if (lo.wall_ms > HybridTimestamp::kMaxPackedWallMs) return out;
  if (hi.wall_ms > HybridTimestamp::kMaxPackedWallMs) hi = HybridTimestamp::not_committed();
  out.tenant_ = tenant;
  out.scope_ = static_cast<uint8_t>(scope);
  out.lo_ = lo.packed();
  // The first key after `hi`: past the versions stamped exactly `hi`. The
  // lower end is checked on the way down, which saves a second search.
  auto last = records.lower_bound(KeyView{tenant, out.scope_, hi.packed(), EventId{}});
  while (last != records.end() && std::string_view(last->first.tenant) == tenant &&
         last->first.scope == out.scope_ && last->first.time == hi.packed())
    ++last;
  out.last_ = last;
  return out;
}

template <class F>
void MemTable::for_each_in_tenant(std::string_view tenant, std::optional<MemoryScope> scope,
                                  F&& visit) const {
  std::shared_lock<RwLock> records_lock(shard_of(tenant).mu);
  visit_tenant_locked(tenant, scope, visit);
}

template <class F>
void MemTable::visit_tenant_locked(std::string_view tenant, std::optional<MemoryScope> scope,
                                   F&& visit) const {
  const uint8_t scope_code = scope ? static_cast<uint8_t>(*scope) : 0;
  KeyView seek{tenant, scope_code, 0, EventId{}};
  const RecordMap& records = shard_of(tenant).records;
  for (auto it = records.lower_bound(seek); it != records.end(); ++it) {
    if (std::string_view(it->first.tenant) != tenant) break;
    if (scope && it->first.scope != scope_code) break;
    visit(it->second);
  }
}

}  // namespace vexl
