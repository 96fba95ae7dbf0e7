// EventIdMap<V>: a hash map keyed by event id, every entry in one flat slot
// array, found by linear probing.
//
// The write path looks ids up and adds them in several maps per record (the
// memtable's id index, the causal graph, the transaction manager); as
// node-per-entry maps each probe was a chain of cache misses and each growth
// a walk over scattered nodes. Here a probe reads a byte array of control
// bytes and touches a slot only when its hash tag matches.
//
// A control byte is 0 for an empty slot, otherwise the high bit set and seven
// bits of the key's hash: every id value is a valid key (the all-zero one
// too), so emptiness cannot be told from the key. Erasing shifts the entries
// behind the hole back instead of leaving tombstones, so a long run of
// writes and erases never degrades the probes.
//
// Not thread-safe; callers hold their own locks. Iteration order follows the
// hash and changes on growth: callers that expose an order sort first.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/event_id.h"

namespace vexl {

template <class V>
class EventIdMap {
  // Growth moves entries from slot to slot; a throwing move would leave the
  // table half moved.
  static_assert(std::is_nothrow_move_constructible_v<V>);

 public:
  EventIdMap() = default;
  EventIdMap(const EventIdMap&) = delete;
  EventIdMap& operator=(const EventIdMap&) = delete;
  EventIdMap(EventIdMap&& other) noexcept { swap(other); }
  EventIdMap& operator=(EventIdMap&& other) noexcept {
    if (this != &other) {
      EventIdMap gone(std::move(other));
      swap(gone);
    }
    return *this;
  }
  ~EventIdMap() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored under `id`, or null. Valid until the next insert or erase.
  V* find(const EventId& id) { return const_cast<V*>(std::as_const(*this).find(id)); }
  const V* find(const EventId& id) const {
    if (size_ == 0) return nullptr;
    const Hashed h = hash(id);
    for (size_t at = h.home;; at = (at + 1) & mask_) {
      if (ctrl_[at] == kEmpty) return nullptr;
      if (ctrl_[at] == h.tag && slots_[at].key == id) return &slots_[at].value;
    }
  }

  // Inserts `V(args...)` when `id` is absent; the stored value, and whether
  // it was inserted. Nothing is constructed when the id is present.
  template <class... Args>
  std::pair<V*, bool> try_emplace(const EventId& id, Args&&... args) {
    reserve(size_ + 1);
    const Hashed h = hash(id);
    size_t at = h.home;
    for (; ctrl_[at] != kEmpty; at = (at + 1) & mask_) {
      if (ctrl_[at] == h.tag && slots_[at].key == id) return {&slots_[at].value, false};
    }
    ::new (static_cast<void*>(&slots_[at])) Slot{id, V(std::forward<Args>(args)...)};
    ctrl_[at] = h.tag;
    ++size_;
    return {&slots_[at].value, true};
  }

  V& operator[](const EventId& id) { return *try_emplace(id).first; }

  template <class M>
  void insert_or_assign(const EventId& id, M&& value) {
    auto [stored, inserted] = try_emplace(id, std::forward<M>(value));
    if (!inserted) *stored = std::forward<M>(value);
  }

  // False when `id` was absent.
  bool erase(const EventId& id) {
    if (size_ == 0) return false;
    const Hashed h = hash(id);
    size_t hole = h.home;
    for (;; hole = (hole + 1) & mask_) {
      if (ctrl_[hole] == kEmpty) return false;
      if (ctrl_[hole] == h.tag && slots_[hole].key == id) break;
    }
    std::destroy_at(&slots_[hole]);
    // Pull back every later entry of the run that the hole now separates from
    // its home slot, so a probe never stops short at an empty slot.
    for (size_t at = (hole + 1) & mask_; ctrl_[at] != kEmpty; at = (at + 1) & mask_) {
      const size_t home = hash(slots_[at].key).home;
      if (((at - home) & mask_) < ((at - hole) & mask_)) continue;
      ::new (static_cast<void*>(&slots_[hole])) Slot(std::move(slots_[at]));
      std::destroy_at(&slots_[at]);
      ctrl_[hole] = ctrl_[at];
      hole = at;
    }
    ctrl_[hole] = kEmpty;
    --size_;
    return true;
  }

  void clear() {
    destroy_entries();
    if (capacity_ != 0) std::fill_n(ctrl_.get(), capacity_, kEmpty);
    size_ = 0;
  }

  // Room for `n` entries without another growth.
  void reserve(size_t n) {
    if (n * kLoadDen <= capacity_ * kLoadNum) return;
    size_t cap = capacity_ == 0 ? kMinCapacity : capacity_;
    while (n * kLoadDen > cap * kLoadNum) cap *= 2;
    rehash(cap);
  }

  // Calls `visit(const EventId&, const V&)` for every entry.
  template <class F>
  void for_each(F&& visit) const {
    for (size_t i = 0; i < capacity_; ++i)
      if (ctrl_[i] != kEmpty) visit(slots_[i].key, slots_[i].value);
  }

  void swap(EventIdMap& other) noexcept {
    std::swap(ctrl_, other.ctrl_);
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(mask_, other.mask_);
    std::swap(shift_, other.shift_);
    std::swap(size_, other.size_);
  }

 private:
  struct Slot {
    EventId key;
    V value;
  };
  struct Hashed {
    size_t home;
    uint8_t tag;
  };

  static constexpr uint8_t kEmpty = 0;
  static constexpr size_t kMinCapacity = 16;
  // At most 7/10 full: a miss then scans a few control bytes, and a hit
  // rarely loads a slot that is not its own.
  static constexpr size_t kLoadNum = 7;
  static constexpr size_t kLoadDen = 10;

  Hashed hash(const EventId& id) const {
    const uint64_t x = spread_hash(id);
    return {static_cast<size_t>(x >> shift_), static_cast<uint8_t>(0x80 | ((x >> 24) & 0x7F))};
  }

  void rehash(size_t cap) {
    std::unique_ptr<uint8_t[]> old_ctrl = std::exchange(ctrl_, std::make_unique<uint8_t[]>(cap));
    Slot* old_slots = std::exchange(slots_, std::allocator<Slot>().allocate(cap));
    const size_t old_cap = std::exchange(capacity_, cap);
    mask_ = cap - 1;
    shift_ = 64 - std::countr_zero(cap);
    for (size_t i = 0; i < old_cap; ++i) {
      if (old_ctrl[i] == kEmpty) continue;
      const Hashed h = hash(old_slots[i].key);
      size_t at = h.home;
      while (ctrl_[at] != kEmpty) at = (at + 1) & mask_;
      ::new (static_cast<void*>(&slots_[at])) Slot(std::move(old_slots[i]));
      std::destroy_at(&old_slots[i]);
      ctrl_[at] = h.tag;
    }
    if (old_slots) std::allocator<Slot>().deallocate(old_slots, old_cap);
  }

  void destroy_entries() {
    if constexpr (!std::is_trivially_destructible_v<Slot>) {
      for (size_t i = 0; i < capacity_; ++i)
        if (ctrl_[i] != kEmpty) std::destroy_at(&slots_[i]);
    }
  }

  void release() {
    destroy_entries();
    if (slots_) std::allocator<Slot>().deallocate(slots_, capacity_);
    slots_ = nullptr;
    ctrl_.reset();
    capacity_ = mask_ = size_ = 0;
  }

  std::unique_ptr<uint8_t[]> ctrl_;
  Slot* slots_ = nullptr;  // constructed exactly where the control byte is not kEmpty
  size_t capacity_ = 0;    // a power of two, or 0 before the first insert
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace vexl
