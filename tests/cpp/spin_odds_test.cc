/*
 * Checks the decision whether a waiting thread should spin, which rests on the tally of recent won
 * and lost spins, the number of other waiters and the CPU count. A SpinRecord supplies the tally,
 * and a periodic probe spins in spite of a bad tally, so that a losing streak can end.
 */
#include "core/spin_odds.h"

#include <gtest/gtest.h>

namespace vexl {
namespace {

TEST(SpinOdds, SpinsOnlyWhereTheWaitedForCanRunAndSpinsMostlyWon) {
  struct Case {
    const char* name;
    SpinTally recent;
    unsigned others_waiting;
    unsigned cpus;
    bool probe;
    bool spins;
  };
  // Spinning needs cpus > others_waiting + 1: a CPU for this thread, one for each other waiter and
  // one left over for the waited-for. With 8 CPUs, 6 others pass and 7 do not. After that the
  // tally decides, with a tie in favour of spinning; a probe overrides the tally but not the CPU
  // count.
  const Case cases[] = {
      {"no history yet", {0, 0}, 0, 8, false, true},
      {"spins won", {30, 2}, 0, 8, false, true},
      {"as many won as lost", {16, 16}, 3, 8, false, true},
      {"spins mostly lost", {10, 22}, 0, 8, false, false},
      {"spins all lost", {0, 32}, 0, 8, false, false},
      {"a probe spins despite lost spins", {0, 32}, 0, 8, true, true},
      {"one CPU: never", {32, 0}, 0, 1, false, false},
      {"one CPU: not even a probe", {0, 0}, 0, 1, true, false},
      {"no CPU reported: never", {0, 0}, 0, 0, true, false},
      {"two CPUs, nobody else waiting", {32, 0}, 0, 2, false, true},
      {"two CPUs, one other waiting: the waited-for would have none", {32, 0}, 1, 2, false, false},
      {"two CPUs, a probe does not beat the CPU count", {0, 32}, 1, 2, true, false},
      {"eight CPUs, six others waiting", {32, 0}, 6, 8, false, true},
      {"eight CPUs, seven others waiting", {32, 0}, 7, 8, false, false},
      {"more waiting than CPUs", {32, 0}, 40, 8, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spin_likely_wins(c.recent, c.others_waiting, c.cpus, c.probe), c.spins) << c.name;
}

TEST(SpinOdds, RecordFollowsTheRecentOutcomes) {
  SpinRecord record;
  EXPECT_EQ(record.recent().won, 0u);
  EXPECT_EQ(record.recent().lost, 0u);
  // A long run of won spins and then lost ones: the lost ones take over
  // within the window, whatever came before.
  for (int i = 0; i < 1000; ++i) record.note(true);
  EXPECT_TRUE(spin_likely_wins(record.recent(), 0, 8, false));
  int lost_until_off = 0;
  while (spin_likely_wins(record.recent(), 0, 8, false)) {
    record.note(false);
    ++lost_until_off;
    // This also ends the loop if losses never come to outweigh the wins.
    ASSERT_LE(lost_until_off, 64);
  }
  // A single lost spin after a long winning run must not switch spinning off.
  EXPECT_GE(lost_until_off, 2);
  for (int i = 0; i < 1000; ++i) record.note(false);
  const SpinTally lost = record.recent();
  // The 1000 earlier wins must be gone entirely, and the 1000 losses must have shrunk to a tally
  // of 16 to 32.
  EXPECT_EQ(lost.won, 0u);
  EXPECT_LE(lost.lost, 32u);
  EXPECT_GE(lost.lost, 16u);
  // Probes that win turn spinning back on within a window's worth.
  int won_until_on = 0;
  while (!spin_likely_wins(record.recent(), 0, 8, false)) {
    record.note(true);
    ++won_until_on;
    ASSERT_LE(won_until_on, 32);
  }
}

TEST(SpinOdds, ProbeComesOnceEveryPeriodPerThread) {
  int probes = 0;
  // It does not matter where in the period the thread's count stands at the start: ten full
  // periods contain ten due probes.
  for (unsigned i = 0; i < 10 * kSpinProbeEvery; ++i) probes += spin_probe_due() ? 1 : 0;
  EXPECT_EQ(probes, 10);
}

}  // namespace
}  // namespace vexl
