#include "core/cpu_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vexl {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using Kept = CpuTurns::Kept;

// Times far beyond any test's run: each wait here ends by a turn handed on
// or given back, never by the clock.
constexpr CpuTurns::Timing kNoClock{hours(1), hours(1), hours(1)};

constexpr int64_t kQuantum = 5'000;
constexpr int64_t kIdle = 1'000;
constexpr CpuTurns::Timing kSteps{nanoseconds(kQuantum), nanoseconds(kIdle), hours(1)};

ThreadTurn thread_with(uint64_t token) {
  ThreadTurn t;
  t.token = token;
  return t;
}

// A thread's first call only starts the count of how often it calls; from
// its second on, with `idle` longer than any test, it takes turns.
void take_as_a_regular(CpuTurns& turns, ThreadTurn& mine, unsigned cpus) {
  if (mine.left_ns == 0) turns.take(mine, cpus);
  turns.take(mine, cpus);
}

TEST(CpuTurns, OnlyThreadsThatCallOftenTakeTurns) {
  CpuTurns turns(kSteps);
  ThreadTurn t;
  struct Call {
    int64_t at;
    bool often;
  };
  // Apart: none, 100, 100, then 10 idle (smoothed to about 2.6 idle), then
  // 100 again until the smoothed gap is back under idle.
  constexpr int64_t kT = 1'000'000;
  constexpr int64_t kGap = kT + 200 + 10 * kIdle;
  const Call calls[] = {{kT, false},        {kT + 100, true},   {kT + 200, true},
                        {kGap, false},      {kGap + 100, false}, {kGap + 200, false},
                        {kGap + 300, false}, {kGap + 400, true}};
  for (const Call& c : calls) {
    EXPECT_EQ(turns.calls_often(t, c.at), c.often) << "call at " << c.at;
    t.left_ns = c.at;
  }
}

// The steps of a turn, at times the test chooses, on two CPUs.
TEST(CpuTurns, TurnsAreTakenKeptHandedOnAndFoundIdle) {
  CpuTurns turns(kSteps);
  ThreadTurn a = thread_with(2), b = thread_with(3), c = thread_with(4);

  EXPECT_EQ(turns.keep(a, 0, 2, 0), Kept::kNone);  // holds none yet
  ASSERT_TRUE(turns.claim(a, 0, 2));
  ASSERT_TRUE(turns.claim(b, 10, 2));
  EXPECT_NE(a.slot, b.slot);
  EXPECT_FALSE(turns.claim(c, 20, 2)) << "both turns are held and their holders active";
  EXPECT_EQ(c.slot, -1);

  // Nobody waits: a holder keeps its turn past its quantum.
  EXPECT_EQ(turns.keep(a, 3 * kQuantum, 2, 0), Kept::kKept);
  // Within its quantum it keeps it even while others wait.
  EXPECT_EQ(turns.keep(b, 10 + kQuantum - 1, 2, 1), Kept::kKept);
  // The quantum counts from taking the turn, not from coming back: past
  // it, with a thread waiting, the turn is handed on, to the waiting one.
  EXPECT_EQ(turns.keep(a, 3 * kQuantum + 1, 2, 1), Kept::kHandedOn);
  const int handed = a.slot;
  ASSERT_TRUE(turns.claim(c, 3 * kQuantum + 2, 2));
  EXPECT_EQ(c.slot, handed);
  EXPECT_EQ(turns.keep(b, 3 * kQuantum + 2, 2, 1), Kept::kHandedOn);
}

TEST(CpuTurns, AHandedOnTurnGoesToAnotherThread) {
  CpuTurns turns(kSteps);
  ThreadTurn a = thread_with(2), b = thread_with(3);
  ASSERT_TRUE(turns.claim(a, 0, 1));
  EXPECT_FALSE(turns.claim(b, 10, 1));
  EXPECT_EQ(turns.keep(a, kQuantum, 1, 1), Kept::kHandedOn);
  EXPECT_FALSE(turns.claim(a, kQuantum + 1, 1)) << "the hander took its own turn back";
  ASSERT_TRUE(turns.claim(b, kQuantum + 1, 1));
  EXPECT_EQ(turns.keep(b, kQuantum + 2, 1, 1), Kept::kKept);
  EXPECT_EQ(turns.keep(a, kQuantum + 2, 1, 1), Kept::kNone) << "a no longer holds it";
}

TEST(CpuTurns, ATurnHandedOnAndNeverTakenReturnsToItsHanderOnceIdle) {
  CpuTurns turns(kSteps);
  ThreadTurn a = thread_with(2);
  ASSERT_TRUE(turns.claim(a, 0, 1));
  ASSERT_EQ(turns.keep(a, kQuantum, 1, 1), Kept::kHandedOn);
  EXPECT_FALSE(turns.claim(a, kQuantum + kIdle, 1));
  EXPECT_TRUE(turns.claim(a, kQuantum + kIdle + 1, 1));
}

TEST(CpuTurns, AHolderThatStopsComingBackLosesItsTurnWhenIdle) {
  CpuTurns turns(kSteps);
  ThreadTurn a = thread_with(2), b = thread_with(3);
  ASSERT_TRUE(turns.claim(a, 0, 1));
  EXPECT_EQ(turns.keep(a, 500, 1, 0), Kept::kKept);  // seen at 500
  EXPECT_FALSE(turns.claim(b, 500 + kIdle, 1));
  ASSERT_TRUE(turns.claim(b, 500 + kIdle + 1, 1));
  // Back after all, a finds its turn gone, and no other free.
  EXPECT_EQ(turns.keep(a, 500 + kIdle + 2, 1, 0), Kept::kNone);
  EXPECT_FALSE(turns.claim(a, 500 + kIdle + 2, 1));
  // A turn lost while its holder meant to hand it on is not handed on.
  EXPECT_EQ(turns.keep(a, 2 * kQuantum, 1, 1), Kept::kNone);
  EXPECT_EQ(turns.keep(b, 500 + kIdle + 3, 1, 0), Kept::kKept);
}

TEST(CpuTurns, TurnsCountOnlyTheCpusOfTheCall) {
  CpuTurns turns(kSteps);
  ThreadTurn a = thread_with(2), b = thread_with(3), c = thread_with(4);
  ASSERT_TRUE(turns.claim(a, 0, 3));
  ASSERT_TRUE(turns.claim(b, 0, 3));
  ASSERT_TRUE(turns.claim(c, 0, 3));
  // The process was confined to fewer CPUs (a forked worker pinned to one):
  // a turn beyond them is not one.
  ThreadTurn holder = a.slot == 0 ? a : (b.slot == 0 ? b : c);
  ThreadTurn beyond = c.slot == 2 ? c : (b.slot == 2 ? b : a);
  EXPECT_EQ(turns.keep(holder, 1, 1, 0), Kept::kKept);
  EXPECT_EQ(turns.keep(beyond, 1, 1, 0), Kept::kNone);
}

// Waiting for real, on one CPU: a thread that finds the one turn held
// sleeps until the holder hands it on; the hander then waits until the
// other gives it back as it ends.
TEST(CpuTurnsConcurrency, AWaitingThreadGetsTheTurnWhenItIsHandedOnOrGivenBack) {
  CpuTurns turns(CpuTurns::Timing{nanoseconds(0), hours(1), hours(1)});
  ThreadTurn a;
  take_as_a_regular(turns, a, 1);
  ASSERT_EQ(a.slot, 0);

  std::atomic<bool> b_has_turn{false};
  std::atomic<bool> b_may_end{false};
  std::thread b([&] {
    ThreadTurn mine;
    take_as_a_regular(turns, mine, 1);
    b_has_turn = mine.slot == 0;
    while (!b_may_end.load()) std::this_thread::yield();
    turns.leave(mine);
  });
  while (turns.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(b_has_turn.load());

  std::atomic<bool> a_back{false};
  std::thread a_again([&] {
    turns.take(a, 1);  // a quantum of 0 is over: hands on, then waits
    a_back = true;
  });
  while (!b_has_turn.load()) std::this_thread::yield();
  while (turns.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(a_back.load()) << "the hander came back while the other held the one turn";
  b_may_end = true;
  b.join();
  a_again.join();
  EXPECT_EQ(a.slot, 0);
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST(CpuTurns, NoThreadWaitsLongerThanTheLongestWait) {
  CpuTurns turns(CpuTurns::Timing{hours(1), hours(1), std::chrono::milliseconds(1)});
  ThreadTurn a, b;
  take_as_a_regular(turns, a, 1);
  take_as_a_regular(turns, b, 1);  // returns after the longest wait, without a turn
  EXPECT_EQ(a.slot, 0);
  EXPECT_EQ(b.slot, -1);
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST(CpuTurns, AThreadThatCallsSeldomNeverWaitsAndGivesItsTurnBack) {
  CpuTurns turns(CpuTurns::Timing{hours(1), nanoseconds(1), hours(1)});
  ThreadTurn a, b;
  // a holds the one turn (taken at its steps' times, as a regular would).
  ASSERT_TRUE(turns.claim(a, 1, 1));
  a.left_ns = 1;
  turns.take(b, 1);  // b's first call: not a regular, so no wait
  EXPECT_EQ(b.slot, -1);
  // a's next call comes long after its last (idle here is 1 ns): it gives
  // the turn back rather than keep it.
  turns.take(a, 1);
  EXPECT_EQ(a.slot, -1);
  ThreadTurn c;
  ASSERT_TRUE(turns.claim(c, 2, 1)) << "the turn a gave back is free";
}

TEST(CpuTurns, BeyondTheMostCpusThereAreNoTurns) {
  CpuTurns turns(kNoClock);
  ThreadTurn a;
  take_as_a_regular(turns, a, CpuTurns::kMaxTurns + 1);
  EXPECT_EQ(a.slot, -1);
}

TEST(CpuTurns, AForkedChildFindsEveryTurnFree) {
  CpuTurns turns(kNoClock);
  ThreadTurn a, b;
  take_as_a_regular(turns, a, 1);
  ASSERT_EQ(a.slot, 0);
  turns.reset_after_fork();
  take_as_a_regular(turns, b, 1);
  EXPECT_EQ(b.slot, 0);
}

// Many threads on few turns: every call returns, holding a turn (no wait
// here is long enough to be given up).
TEST(CpuTurnsConcurrency, ACrowdTakesTurnsToTheEnd) {
  CpuTurns turns(CpuTurns::Timing{std::chrono::microseconds(50), hours(1), hours(1)});
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::atomic<int> without_a_turn{0};
  std::atomic<int> took{0};
  std::atomic<int> ready{0};
  std::atomic<uint64_t> work{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < kThreads; ++i)
    crowd.emplace_back([&] {
      ThreadTurn mine;
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      turns.take(mine, 2);  // the first call takes no turn
      for (int c = 0; c < kCalls; ++c) {
        turns.take(mine, 2);
        took.fetch_add(1);
        if (mine.slot < 0) without_a_turn.fetch_add(1);
        // Some work between calls, so that the threads overlap.
        for (int spin = 0; spin < 2000; ++spin) work.fetch_add(1, std::memory_order_relaxed);
      }
      turns.leave(mine);
    });
  for (std::thread& t : crowd) t.join();
  EXPECT_EQ(took.load(), kThreads * kCalls);
  EXPECT_EQ(without_a_turn.load(), 0);
  EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace vexl
