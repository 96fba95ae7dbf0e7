#include "mvcc/hlc_clock.h"

#include <algorithm>

namespace vexl {

uint64_t system_wall_ms() { return HybridTimestamp::now().wall_ms; }

HlcClock::HlcClock(HybridTimestamp start, WallClockMs wall)
    : wall_(wall ? std::move(wall) : WallClockMs(&system_wall_ms)), last_(start) {}

HybridTimestamp HlcClock::now() {
  std::lock_guard lock(mu_);
  uint64_t pt = wall_();
  last_ = pt > last_.wall_ms ? HybridTimestamp{pt, 0} : successor(last_);
  return last_;
}

HlcClock::Observe HlcClock::observe(uint64_t wall_ms, uint16_t logical) {
  if (wall_ms >= kWallLimit) return Observe::WallOutOfRange;
  std::lock_guard lock(mu_);
  uint64_t pt = wall_();
  if (wall_ms > pt && wall_ms - pt > kMaxAheadMs) return Observe::TooFarAhead;
  if (wall_ms > last_.wall_ms) {
    // The remote logical part is kept even when the wall clock is ahead of
    // the remote wall part.
    last_ = successor({std::max(pt, wall_ms), logical});
  } else if (pt > last_.wall_ms) {
    last_ = {pt, 0};
  } else if (wall_ms == last_.wall_ms) {
    // Equal wall parts: the result must exceed the remote stamp too.
    last_ = successor({last_.wall_ms, std::max(last_.logical, logical)});
  } else {
    last_ = successor(last_);
  }
  return Observe::Merged;
}

HlcClock::Observe HlcClock::would_observe(uint64_t wall_ms) const {
  if (wall_ms >= kWallLimit) return Observe::WallOutOfRange;
  std::lock_guard lock(mu_);
  const uint64_t pt = wall_();
  return wall_ms > pt && wall_ms - pt > kMaxAheadMs ? Observe::TooFarAhead : Observe::Merged;
}

HybridTimestamp HlcClock::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace vexl
