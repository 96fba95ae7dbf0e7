#pragma once

#include <compare>
#include <cstdint>

namespace vexl {

// A point on the hybrid logical clock: wall milliseconds since the Unix epoch
// plus a counter that orders events inside one millisecond.
struct HybridTimestamp {
  uint64_t wall_ms = 0;
  uint16_t logical = 0;

  // The packed form only round-trips for wall_ms below 2^48; the top 16 bits
  // of wall_ms fall off by design (the stored formats rely on this width).
  static constexpr uint64_t kMaxPackedWallMs = (uint64_t{1} << 48) - 1;

  constexpr uint64_t packed() const { return (wall_ms << 16) | logical; }
  static constexpr HybridTimestamp from_packed(uint64_t v) {
    return {v >> 16, static_cast<uint16_t>(v & 0xFFFF)};
  }
  // Marks a commit time not yet assigned; also the start of running minima.
  static constexpr HybridTimestamp not_committed() { return {kMaxPackedWallMs, 0xFFFF}; }
  constexpr bool is_not_committed() const {
    return wall_ms == kMaxPackedWallMs && logical == 0xFFFF;
  }
  // (wall clock in whole ms, 0). Aborts on a clock before the epoch.
  static HybridTimestamp now();
  // The stamp just below this one; (0, 0) stays (0, 0).
  constexpr HybridTimestamp one_tick_before() const {
    if (logical > 0) return {wall_ms, static_cast<uint16_t>(logical - 1)};
    if (wall_ms == 0) return {0, 0};
    return {wall_ms - 1, 0xFFFF};
  }

  friend constexpr auto operator<=>(const HybridTimestamp&, const HybridTimestamp&) = default;
};

// An inclusive range of stamps, compared as (wall_ms, logical).
struct TimeRange {
  HybridTimestamp start;
  HybridTimestamp end;

  bool contains(HybridTimestamp t) const { return start <= t && t <= end; }
  bool contains(uint64_t wall_ms, uint16_t logical) const { return contains({wall_ms, logical}); }
};

}  // namespace vexl
