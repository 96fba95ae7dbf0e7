/*
 * Pits real threads, and one forked child, against three locks to check who gets in and who is
 * refused. The refusal tests probe with the try calls while another thread or the test itself
 * holds the lock; the counting tests change plain integers under it and compare totals after the
 * joins. Results are read once the threads that write them have been joined, so a failed
 * expectation points at the lock and not at the test's own timing.
 */
#include "core/locks.h"
#include "core/process_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "forked_child.h"

namespace vexl {
namespace {

TEST(ReadMostlyLock, ExclusiveHoldShutsOutReadersAndWriters) {
  ReadMostlyLock mu;
  mu.lock();
  // Whatever slot another thread would read through, it is held.
  std::vector<std::thread> others;
  std::atomic<int> refused{0};
  for (int t = 0; t < 20; ++t)
    others.emplace_back([&] {
      if (!mu.try_lock_shared()) refused.fetch_add(1);
      if (!mu.try_lock()) refused.fetch_add(1);
    });
  for (auto& th : others) th.join();
  // Twenty threads with two refused tries each make 40; one try let through would leave the count
  // lower.
  EXPECT_EQ(refused.load(), 40);
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(ReadMostlyLock, SharedHoldShutsOutWritersOnly) {
  ReadMostlyLock mu;
  mu.lock_shared();
  // Both flags start at the value that fails the test, so only a store from the thread can make it
  // pass.
  std::atomic<bool> writer_got_it{true};
  std::atomic<bool> other_reader_got_it{false};
  std::thread([&] {
    writer_got_it = mu.try_lock();
    if (writer_got_it) mu.unlock();
    other_reader_got_it = mu.try_lock_shared();
    if (other_reader_got_it) mu.unlock_shared();
  }).join();
  mu.unlock_shared();
  EXPECT_FALSE(writer_got_it.load());
  EXPECT_TRUE(other_reader_got_it.load());
}

TEST(ReadMostlyLock, ReadersSeeOnlyWholeWrites) {
  // Writers move two fields together under the exclusive lock; readers on
  // many threads (so on many slots) must never see them apart.
  ReadMostlyLock mu;
  // Plain integers on purpose: nothing but the lock orders access to them.
  uint64_t a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock lock(mu);
        ++a;
        ++b;
      }
    });
  for (int r = 0; r < 6; ++r)
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(mu);
        if (a != b) torn.fetch_add(1);
      }
    });
  // The first two threads are the writers. Readers loop until stop is set, so it has to be set
  // before they are joined, or the join would never return.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(a, 4000u);
  EXPECT_EQ(b, 4000u);
}

ProcessMutex process_mutex;  // of static storage duration, as it must be

// The thread that holds it at a fork does not exist in the child.
TEST(ProcessMutex, AChildForkedWhileAnotherThreadHoldsItTakesIt) {
  ProcessMutex& mu = process_mutex;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard lock(mu);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  // Exit code 1 means the child was refused; 0 means it took the lock, released it and could take
  // it again.
  const int child = vexl_test::exit_status_in_child([&] {
    if (!mu.try_lock()) return 1;
    mu.unlock();
    std::lock_guard again(mu);
    return 0;
  });
  EXPECT_EQ(child, 0);
  EXPECT_FALSE(mu.try_lock()) << "the parent's holder lost it";
  release = true;
  holder.join();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(BriefMutex, CountsEveryIncrementOfManyThreads) {
  BriefMutex mu;
  uint64_t count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        std::lock_guard lock(mu);
        ++count;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 40000u);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace vexl
