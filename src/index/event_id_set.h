// EventIdSet: a set of event ids kept in insertion order in one array, with
// an open-addressing table of positions for the membership test.
//
// The tag index holds one per (tenant, tag); a popular tag gathers ids by
// the hundred thousand, and a node-per-id hash set made every insert a
// pointer chase and every growth a walk over scattered nodes. Here a probe
// touches one slot array and the id array, and growth rebuilds the slots
// from the contiguous ids.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "core/event_id.h"

namespace vexl {

class EventIdSet {
 public:
  // False when `id` is already present.
  bool insert(const EventId& id) {
    if (2 * (ids_.size() + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(id);; at = (at + 1) & mask) {
      const uint32_t slot = slots_[at];
      if (slot == 0) {
        ids_.push_back(id);
        slots_[at] = static_cast<uint32_t>(ids_.size());
        return true;
      }
      if (ids_[slot - 1] == id) return false;
    }
  }

  bool contains(const EventId& id) const {
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(id);; at = (at + 1) & mask) {
      const uint32_t slot = slots_[at];
      if (slot == 0) return false;
      if (ids_[slot - 1] == id) return true;
    }
  }

  // In insertion order.
  const std::vector<EventId>& ids() const { return ids_; }
  size_t size() const { return ids_.size(); }

 private:
  size_t home(const EventId& id) const { return static_cast<size_t>(spread_hash(id) >> shift_); }

  void grow() {
    // Positions are stored one-based in 32 bits; a set that outgrows that is
    // a broken invariant long before memory runs out.
    const size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(cap, 0);
    shift_ = 64 - std::countr_zero(cap);
    const size_t mask = cap - 1;
    for (size_t i = 0; i < ids_.size(); ++i) {
      size_t at = home(ids_[i]);
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  std::vector<EventId> ids_;
  std::vector<uint32_t> slots_;  // 0 = empty, else position in ids_ plus one
  int shift_ = 64;               // 64 - log2(slots_.size())
};

}  // namespace vexl
