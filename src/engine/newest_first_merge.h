// The merge behind bounded scans: every place (memtable or table) hands out
// one tenant's versions of one scope newest key (timestamp, event id) first,
// and the merge hands out records in that order until it has enough.
//
// Every version of a record keeps the record's key: a soft delete, a
// supersession, a commit or a field update changes a version in place or
// stores a copy under the same (tenant, scope, timestamp, event id). So all
// versions of an id meet at one point of the merged order, and the merge
// resolves the id there, from those versions alone, exactly as a pass over
// every version would: the newest by is_newer_version among the versions
// the caller accepts, ties to the newer place and then to the earlier file
// position. A read costs the records it returns plus the versions it looks
// past (older versions, uncommitted or deleted ones), not the tenant's size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/record_version.h"
#include "storage/memtable.h"

namespace vexl {

class NewestFirstMerge {
 public:
  // `place` orders places newest first, as NewestVersions does.
  void add(MemTable::NewestFirst cursor, uint32_t place) {
    Source s;
    s.mem = cursor;
    s.place = place;
    push(s);
  }
  // `run` holds positions into `records`, ascending by key.
  void add(const std::vector<CausalRecord>& records, std::span<const uint32_t> run,
           uint32_t place) {
    if (run.empty()) return;
    Source s;
    s.table = &records;
    s.run = run;
    s.left = run.size();
    s.place = place;
    push(s);
  }

  // Hands the resolved version of each id, newest key first, to `emit`
  // until it returns false or the places are exhausted. `accept` chooses
  // the versions that take part in resolving an id (the others are passed
  // over as if not stored); `emit` decides what to do with the winner.
  template <class Accept, class Emit>
  void run(Accept&& accept, Emit&& emit) {
    std::make_heap(heap_.begin(), heap_.end(), Older{});
    while (!heap_.empty()) {
      const CausalRecord* key = heap_.front().current;
      const CausalRecord* best = nullptr;
      uint32_t best_place = 0, best_pos = 0;
      // Every source whose current version shares the key, each read past
      // all its versions of that key.
      while (!heap_.empty() && same_key(*heap_.front().current, *key)) {
        std::pop_heap(heap_.begin(), heap_.end(), Older{});
        Source& s = heap_.back();
        while (s.current && same_key(*s.current, *key)) {
          const CausalRecord& r = *s.current;
          if (accept(r) && (!best || is_newer_version(r, *best) ||
                            (!is_newer_version(*best, r) &&
                             (s.place < best_place ||
                              (s.place == best_place && s.pos < best_pos))))) {
            best = &r;
            best_place = s.place;
            best_pos = s.pos;
          }
          advance(s);
        }
        if (s.current) {
          std::push_heap(heap_.begin(), heap_.end(), Older{});
        } else {
          heap_.pop_back();
        }
      }
      if (best && !emit(*best)) return;
    }
  }

 private:
  struct Source {
    MemTable::NewestFirst mem;
    const std::vector<CausalRecord>* table = nullptr;
    std::span<const uint32_t> run;
    size_t left = 0;
    uint32_t place = 0;
    uint32_t pos = 0;  // file position in a table; 0 in a memtable
    const CausalRecord* current = nullptr;
  };

  static bool same_key(const CausalRecord& a, const CausalRecord& b) {
    return a.timestamp == b.timestamp && a.event_id == b.event_id;
  }
  // Heap order: the source with the newest current key on top.
  struct Older {
    bool operator()(const Source& a, const Source& b) const {
      if (a.current->timestamp != b.current->timestamp)
        return a.current->timestamp < b.current->timestamp;
      return a.current->event_id < b.current->event_id;
    }
  };

  static void load(Source& s) {
    if (s.table) {
      if (s.left == 0) {
        s.current = nullptr;
        return;
      }
      s.pos = s.run[s.left - 1];
      s.current = &(*s.table)[s.pos];
    } else {
      s.current = s.mem.current();
    }
  }
  static void advance(Source& s) {
    if (s.table) {
      --s.left;
    } else {
      s.mem.next();
    }
    load(s);
  }
  void push(Source& s) {
    load(s);
    if (s.current) heap_.push_back(s);
  }

  std::vector<Source> heap_;
};

}  // namespace vexl
