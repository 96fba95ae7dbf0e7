// Whether a spinning wait is likely to win: judged from how its recent
// spins went and from the CPUs left to the thread it waits for.
//
// A spin that wins saves a sleep and a wake-up; one that loses burns its
// whole bound and then sleeps anyway. Where the thread waited for holds on
// for long (runs Python code between writes), or cannot run because more
// threads wait than there are CPUs to run them, most spins lose, and the
// spinners take CPU time from the very thread they wait for.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexl {

// Recent outcomes of one wait's spins: a spin won when what it waited for
// came within the spin's bound.
struct SpinTally {
  uint32_t won = 0;
  uint32_t lost = 0;
};

// Spin only when the thread waited for, this one and the `others_waiting`
// beside it (each spinning, or asleep and soon woken to run) can each have
// a CPU (others_waiting + 2 <= cpus), and while recent spins won at least
// as often as they lost. A `probe` spins despite a losing tally, so that a
// wait whose spins lost finds out when they win again.
bool spin_likely_wins(SpinTally recent, unsigned others_waiting, unsigned cpus, bool probe);

// How many calls on one thread make a probe: a wait whose spins lose
// spins at one call in this many.
inline constexpr unsigned kSpinProbeEvery = 64;

// True at every kSpinProbeEvery-th call on the calling thread.
bool spin_probe_due();

// The tally of one wait, shared by all its threads: the outcomes of the
// last few dozen spins, older ones halved away, so that it follows a
// change of load within some dozens of spins.
class SpinRecord {
 public:
  SpinTally recent() const {
    const uint32_t t = tally_.load(std::memory_order_relaxed);
    return {t & 0xffff, t >> 16};
  }
  void note(bool won);

 private:
  static constexpr uint32_t kWindow = 32;
  // won in the low half, lost in the high half.
  std::atomic<uint32_t> tally_{0};
};

}  // namespace vexl
