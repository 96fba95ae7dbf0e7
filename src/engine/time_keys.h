// A record's (timestamp, event id) copied out beside a pointer to it:
// sorting these compares within one array instead of following pointers to
// records scattered over the heap.
#pragma once

#include <tuple>
#include <vector>

#include "core/causal_record.h"

namespace vexl {

struct TimeKey {
  HybridTimestamp timestamp;
  EventId id;
  const CausalRecord* record = nullptr;
};

inline TimeKey time_key(const CausalRecord& r) { return TimeKey{r.timestamp, r.event_id, &r}; }

// Older first, the id breaking ties: a total order over distinct ids, so
// any sort (the pool's too) gives the one result.
inline bool older_key(const TimeKey& a, const TimeKey& b) {
  return std::tie(a.timestamp, a.id) < std::tie(b.timestamp, b.id);
}

inline bool newer_key(const TimeKey& a, const TimeKey& b) { return older_key(b, a); }

// Sorts `keys` oldest first. Keys listed in the order they were written are
// a few ascending runs already (one per table, then the memtables'), and a
// merge of the runs reads each key once per level instead of sorting the
// whole; keys in many runs are sorted by the pool.
void sort_oldest_first(std::vector<TimeKey>& keys);

}  // namespace vexl
