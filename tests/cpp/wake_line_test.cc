#include "core/wake_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vexl {
namespace {

using std::chrono::microseconds;

// Long enough never to end a wait in these tests: each wait here ends by a
// release or by the lock being free, and a stall would show as a failure.
constexpr microseconds kNever = std::chrono::hours(1);

void await_waiters(const WakeLine& line, unsigned n) {
  while (line.waiting() < n) std::this_thread::yield();
}

TEST(WakeLine, AFreeLockIsNotWaitedFor) {
  WakeLine line;
  EXPECT_TRUE(line.wait([] { return false; }, kNever));
  EXPECT_EQ(line.waiting(), 0u);
}

TEST(WakeLine, AWaitWithNoReleaseEndsAfterTheStall) {
  WakeLine line;
  int asked = 0;
  EXPECT_FALSE(line.wait([&] { return ++asked > 0; }, microseconds(500)));
  EXPECT_GE(asked, 1);
  EXPECT_EQ(line.waiting(), 0u);
}

TEST(WakeLine, AReleaseWakesAWaiterToAFreeLock) {
  WakeLine line;
  std::atomic<bool> held{true};
  bool outcome = false;
  std::thread waiter([&] { outcome = line.wait([&] { return held.load(); }, kNever); });
  await_waiters(line, 1);
  held = false;
  line.release();
  waiter.join();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(line.waiting(), 0u);
}

// A release that finds the lock taken again before its waiter woke must not
// end the wait: the waiter sleeps on until a release leaves the lock free.
// Each release here waits until the waiter has looked at the lock again (or
// left), so every release is seen on its own.
TEST(WakeLine, AWaiterWokenToATakenLockWaitsForTheNextRelease) {
  WakeLine line;
  std::atomic<int> releases{0};
  std::atomic<int> looks{0};
  std::atomic<bool> done{false};
  int released_when_done = -1;
  std::thread waiter([&] {
    line.wait(
        [&] {
          looks.fetch_add(1);
          return releases.load() < 3;  // free from the third release on
        },
        kNever);
    released_when_done = releases.load();
    done = true;
  });
  await_waiters(line, 1);
  for (int i = 0; i < 3; ++i) {
    const int looked = looks.load();
    releases.fetch_add(1);
    line.release();
    while (looks.load() == looked && !done.load()) std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(released_when_done, 3);
}

TEST(WakeLine, EveryWaiterIsWokenByReleasesOneAtATime) {
  WakeLine line;
  std::atomic<bool> held{true};
  constexpr int kWaiters = 6;
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  std::atomic<int> woken_to_free{0};
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      if (line.wait([&] { return held.load(); }, kNever)) woken_to_free.fetch_add(1);
      done.fetch_add(1);
    });
  await_waiters(line, kWaiters);
  held = false;
  // Each release wakes at most one sleeper; keep releasing until all left.
  while (done.load() < kWaiters) {
    line.release();
    std::this_thread::yield();
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken_to_free.load(), kWaiters);
  EXPECT_EQ(line.waiting(), 0u);
}

}  // namespace
}  // namespace vexl
