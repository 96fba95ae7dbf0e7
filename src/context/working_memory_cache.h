// WorkingMemoryCache: the per-session cache of whole records (written, read
// or recalled during one agent turn), bounded by a token budget and evicting
// the least recently used record first.
//
// Every insert and get takes a new value of one operation counter (`step`)
// and stamps the entry with it, so the smallest tick is the least recently
// inserted-or-read entry. Only after `step` has saturated at 2^64 - 1 can
// ticks tie; the lower `importance` then goes first.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/causal_record.h"
#include "core/event_id.h"

namespace vexl {

struct WorkingMemoryStats {
  uint64_t entries = 0;
  uint64_t used_tokens = 0;
  uint64_t budget_tokens = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t step = 0;

  friend bool operator==(const WorkingMemoryStats&, const WorkingMemoryStats&) = default;
};

class WorkingMemoryCache {
 public:
  // The tenant text is validated by whoever opens the session; the trace
  // text is never interpreted.
  WorkingMemoryCache(std::string tenant_id, std::string trace_id, uint64_t budget_tokens);
  WorkingMemoryCache(const WorkingMemoryCache&) = delete;
  WorkingMemoryCache& operator=(const WorkingMemoryCache&) = delete;

  // max(1, ceil(L / 4)) for L the byte length of the payload's compact JSON.
  static uint64_t estimate_tokens(const CausalRecord& record);

  // A cached id is replaced in place and never evicts, even past the budget.
  // A new id first evicts least recently used entries until it fits (or the
  // cache is empty), then goes in; one larger than the budget still goes in.
  void insert(CausalRecord record);
  // A copy of the cached record (a hit, refreshing its recency) or nothing
  // (a miss).
  std::optional<CausalRecord> get(const EventId& id);
  // True when an entry was removed; counts as an eviction.
  bool evict(const EventId& id);
  WorkingMemoryStats stats() const;

  const std::string& tenant_id() const { return tenant_id_; }
  const std::string& trace_id() const { return trace_id_; }

 private:
  friend class WorkingMemoryCacheTestPeer;

  struct Entry {
    CausalRecord record;
    uint64_t tick = 0;
    uint64_t tokens = 0;
  };

  uint64_t next_step_locked();
  void evict_one_locked();

  const std::string tenant_id_;
  const std::string trace_id_;

  mutable std::mutex mu_;
  std::unordered_map<EventId, Entry, EventIdHash> entries_;
  uint64_t step_ = 0;
  uint64_t used_tokens_ = 0;
  const uint64_t budget_tokens_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t evictions_ = 0;
};

}  // namespace vexl
