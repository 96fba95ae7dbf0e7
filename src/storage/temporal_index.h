// ObservedTimeIndex: a tenant's records by the day their content was
// observed (as opposed to the write time the store stamps), in memory only.
// The engine fills it at open from every table and from log replay, and adds
// to it on every write and import, always through `observed_time_ms`.
//
// Buckets are keyed by (tenant, day), day = observed ms / 86,400,000 counted
// from the Unix epoch in UTC. A bucket lists (observed ms, event id) entries
// in insertion order; entries are only appended: no removal, no
// de-duplication, no ordering by time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/causal_record.h"
#include "core/event_id.h"
#include "core/json_value.h"

namespace vexl {

inline constexpr std::string_view kObservedAtMsKey = "observed_at_ms";

// The observed time of a record's payload, or nullopt when it has none:
//  1. the payload object's "observed_at_ms" when it is a non-negative integer
//     (no fraction, no exponent, fits in 64 bits); any other value there
//     falls through to
//  2. the non-negative integer at "/_vexl_epistemic/observed_at/wall_ms".
std::optional<uint64_t> observed_time_ms(const JsonValue& payload);

struct ObservedEntry {
  uint64_t observed_ms = 0;
  EventId event_id;

  friend bool operator==(const ObservedEntry&, const ObservedEntry&) = default;
};

class ObservedTimeIndex {
 public:
  static constexpr uint64_t kDayMs = 86'400'000;
  static constexpr uint64_t day_of(uint64_t observed_ms) { return observed_ms / kDayMs; }

  ObservedTimeIndex() = default;
  ObservedTimeIndex(const ObservedTimeIndex&) = delete;
  ObservedTimeIndex& operator=(const ObservedTimeIndex&) = delete;

  // Appends (observed_ms, id) to the bucket (tenant, day_of(observed_ms)).
  void insert(std::string_view tenant, const EventId& id, uint64_t observed_ms);
  // Indexes the record under observed_time_ms(payload) when it has one;
  // returns whether it did.
  bool insert_record(const CausalRecord& rec);

  // A copy of the bucket's entries in insertion order (empty when missing).
  std::vector<ObservedEntry> bucket(std::string_view tenant, uint64_t day) const;
  // Calls visit(std::span<const ObservedEntry>) on the bucket in place, under
  // its shard's read lock, and only when the bucket exists. `visit` must not
  // call into this index or take locks that an inserter may hold.
  template <class F>
  void visit_bucket(std::string_view tenant, uint64_t day, F&& visit) const;

 private:
  // 64 shards: inserts of different (tenant, day) keys rarely share a lock
  // even with many writer threads.
  static constexpr unsigned kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  struct Key {
    std::string tenant;
    uint64_t day;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyView {
    std::string_view tenant;
    uint64_t day;
  };
  struct KeyHash {
    using is_transparent = void;
    static size_t hash(std::string_view tenant, uint64_t day) {
      return std::hash<std::string_view>{}(tenant) ^ (day * 0x9E3779B97F4A7C15ull);
    }
    size_t operator()(const Key& k) const { return hash(k.tenant, k.day); }
    size_t operator()(const KeyView& k) const { return hash(k.tenant, k.day); }
  };
  struct KeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.day == b.day && std::string_view(a.tenant) == std::string_view(b.tenant);
    }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<Key, std::vector<ObservedEntry>, KeyHash, KeyEq> buckets;
  };

  // The top bits pick the shard so that the map inside it still sees the
  // low bits spread.
  static size_t shard_index(size_t hash) { return hash >> (sizeof(size_t) * 8 - kShardBits); }
  const Shard& shard_for(size_t hash) const { return shards_[shard_index(hash)]; }
  Shard& shard_for(size_t hash) { return shards_[shard_index(hash)]; }

  std::array<Shard, kShards> shards_;
};

template <class F>
void ObservedTimeIndex::visit_bucket(std::string_view tenant, uint64_t day, F&& visit) const {
  const KeyView key{tenant, day};
  const Shard& s = shard_for(KeyHash::hash(tenant, day));
  std::shared_lock lock(s.mu);
  auto it = s.buckets.find(key);
  if (it == s.buckets.end()) return;
  visit(std::span<const ObservedEntry>(it->second));
}

}  // namespace vexl
