#include "core/spin_odds.h"

namespace vexl {

bool spin_likely_wins(SpinTally recent, unsigned others_waiting, unsigned cpus, bool probe) {
  if (cpus < 2 || others_waiting > cpus - 2) return false;
  return probe || recent.won >= recent.lost;
}

bool spin_probe_due() {
  thread_local unsigned calls = 0;
  return ++calls % kSpinProbeEvery == 0;
}

void SpinRecord::note(bool won) {
  uint32_t t = tally_.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t w = (t & 0xffff) + (won ? 1 : 0);
    uint32_t l = (t >> 16) + (won ? 0 : 1);
    if (w + l > kWindow) {
      w /= 2;
      l /= 2;
    }
    if (tally_.compare_exchange_weak(t, w | (l << 16), std::memory_order_relaxed)) return;
  }
}

}  // namespace vexl
