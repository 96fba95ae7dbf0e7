// The hybrid logical clock: one per open data directory, issuing the stamps
// that order records, transactions and soft deletes.
//
// Invariant: every stamp `now` returns is strictly greater than every stamp
// this clock issued or merged before, so no stamp is issued twice and none
// goes backwards. The logical part is 16 bits; when it would pass 65,535 it
// carries into the wall part, (w, 65535) -> (w + 1, 0), because commit order,
// the flush watermark and the log replay filter compare stamps and need
// strict growth more than they need the wall part to equal the wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/hybrid_timestamp.h"
#include "core/locks.h"

namespace vexl {

// A source of wall-clock time in whole milliseconds since the Unix epoch.
// Production reads the system clock; tests inject a controllable one. It is
// called under the clock mutex, so it must be fast and must not call back
// into the clock.
using WallClockMs = std::function<uint64_t()>;

// The system clock: seconds * 1000 + nanoseconds / 1,000,000 (truncating).
uint64_t system_wall_ms();

class HlcClock {
 public:
  // A remote stamp further ahead of the wall clock than this is not merged:
  // one corrupt or hostile stamp would otherwise hold the wall part for
  // longer than the watermark check at open tolerates, making the store
  // unopenable. Equal to the tolerance of that check (24 hours).
  static constexpr uint64_t kMaxAheadMs = 86'400'000;
  // The stored formats keep 48 bits of wall time.
  static constexpr uint64_t kWallLimit = uint64_t{1} << 48;

  enum class Observe : uint8_t {
    Merged,
    // wall_ms more than kMaxAheadMs ahead of the wall clock: not merged.
    TooFarAhead,
    // wall_ms >= 2^48: not merged.
    WallOutOfRange,
  };

  // `start` is the last stamp issued: the first `now` returns a greater one.
  explicit HlcClock(HybridTimestamp start = {}, WallClockMs wall = {});

  HlcClock(const HlcClock&) = delete;
  HlcClock& operator=(const HlcClock&) = delete;

  HybridTimestamp now();

  // Merges a stamp seen elsewhere (a replayed or imported record). A stamp
  // that is refused leaves the clock untouched; the caller decides whether
  // to refuse the record that carried it.
  [[nodiscard]] Observe observe(uint64_t wall_ms, uint16_t logical);
  // What `observe` would answer for a stamp with this wall part now, without
  // merging it: lets a caller refuse a whole batch before merging any of it.
  // The wall clock only advances, so Merged stays true until the merge.
  Observe would_observe(uint64_t wall_ms) const;

  // The last stamp issued or merged.
  HybridTimestamp last() const;
  // The wall clock this clock reads, as it reads now; no stamp is issued.
  uint64_t wall_ms() const { return wall_(); }

  // The smallest stamp strictly greater than `ts` on the same wall part, or
  // (wall + 1, 0) when the logical part is exhausted.
  static constexpr HybridTimestamp successor(HybridTimestamp ts) {
    if (ts.logical < UINT16_MAX) return {ts.wall_ms, static_cast<uint16_t>(ts.logical + 1)};
    return {ts.wall_ms + 1, 0};
  }

 private:
  WallClockMs wall_;
  // Guards last_ only; held from the reading of the wall clock to the store
  // of the new stamp and for nothing else.
  mutable BriefMutex mu_;
  HybridTimestamp last_;
};

}  // namespace vexl
