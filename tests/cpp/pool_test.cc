// The worker pool: how many threads a parallel call can use, and the pool in
// a child made by fork(), which inherits the pool's state but none of its
// threads, so its parallel work must run on its own thread, and must finish.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "forked_child.h"
#include "parallel_work_here.h"

using namespace vexl;
using vexl_test::exit_status_in_child;
using vexl_test::parallel_work_stays_on_this_thread;

TEST(WorkerPool, AChildForkedAsThePoolFinishesWorkFinishesItsOwn) {
  // The pool's threads are still leaving the work just done as the child is
  // made: such a child used to wait for ever now and then.
  constexpr int kRounds = 300;
  std::vector<int> v(100'000);
  int finished = 0;
  for (int round = 0; round < kRounds; ++round) {
    pool::parallel_for(size_t{0}, v.size(), [&](size_t i) { ++v[i]; });
    finished += exit_status_in_child([] {
      std::vector<int> w(10'000);
      pool::parallel_for(size_t{0}, w.size(), [&](size_t i) { ++w[i]; });
      return std::count(w.begin(), w.end(), 1) == 10'000 ? 0 : 1;
    }) == 0;
  }
  EXPECT_EQ(finished, kRounds);
}

TEST(WorkerPool, AChildForkedWhileThePoolIsBusyFinishesItsWorkOnItsOwnThread) {
  ASSERT_TRUE(pool::usable());
  // Another thread's work is in the pool as the child is made.
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  std::thread busy([&] {
    pool::parallel_for(0, 64, [&](int) {
      ++running;
      while (!release.load()) std::this_thread::yield();
    });
  });
  while (running.load() == 0) std::this_thread::yield();

  const int child = exit_status_in_child(parallel_work_stays_on_this_thread);
  // A child of that child inherits the same state.
  const int grandchild = exit_status_in_child([] {
    const int s = exit_status_in_child(parallel_work_stays_on_this_thread);
    return s == 0 ? 0 : 20;
  });
  release = true;
  busy.join();
  EXPECT_EQ(child, 0);
  EXPECT_EQ(grandchild, 0);

  // The parent keeps its pool.
  EXPECT_TRUE(pool::usable());
  std::atomic<size_t> sum{0};
  pool::parallel_for(size_t{0}, size_t{1000}, [&](size_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 999u * 1000u / 2);
}

// A limit on the pool's threads is what a parallel call can use at once,
// whatever the size of the arena it runs in.
TEST(WorkerPool, MaxConcurrencyCountsALimitOnThePoolsThreads) {
  const int before = pool::max_concurrency();
  for (size_t limit : {size_t{1}, size_t{2}}) {
    const tbb::global_control cap(tbb::global_control::max_allowed_parallelism, limit);
    EXPECT_EQ(pool::max_concurrency(), std::min(before, static_cast<int>(limit))) << limit;
  }
  EXPECT_EQ(pool::max_concurrency(), before);
}
