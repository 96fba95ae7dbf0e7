// The locks of the engine's own structures: RwLock, ReadMostlyLock (built
// from several of them), BriefMutex and TurnMutex.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstddef>
#include <mutex>

#include "core/usable_cpus.h"

namespace vexl {

// A reader-writer lock on which a waiting writer holds back new readers.
// std::shared_mutex on glibc lets readers keep overtaking a waiting writer,
// so a steady stream of scans (recall runs them all the time) could hold off
// inserts indefinitely. No thread here takes one of these locks twice, which
// a writer-preferring lock requires.
class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
#if defined(__GLIBC__)
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// ReadMostlyLock: a reader-writer lock for state that every write reads and
// almost nothing changes (the active memtable slot, the frozen list, the
// commit/flush lock, the policy slots, the transaction begin gate).
//
// A single reader-writer lock makes every reader write its reader count, so
// writers of different tenants on different cores pass one cache line back
// and forth at every write even though none of them waits. Here the lock is
// split into slots on separate cache lines: a reader takes only the slot of
// its thread, a writer takes every slot, in slot order. Each slot is a
// writer-preferring RwLock, so a waiting writer holds back new readers and
// a reader must not take the same lock twice (no thread here does).
class ReadMostlyLock {
 public:
  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  void lock() {
    for (Slot& s : slots_) s.mu.lock();
  }
  bool try_lock() {
    for (size_t i = 0; i < kSlots; ++i) {
      if (slots_[i].mu.try_lock()) continue;
      while (i > 0) slots_[--i].mu.unlock();
      return false;
    }
    return true;
  }
  void unlock() {
    for (size_t i = kSlots; i > 0; --i) slots_[i - 1].mu.unlock();
  }
  // The slot is the calling thread's, so the unlock of a shared hold must
  // run on the thread that took it (as every scoped guard does).
  void lock_shared() { slots_[thread_slot()].mu.lock_shared(); }
  bool try_lock_shared() { return slots_[thread_slot()].mu.try_lock_shared(); }
  void unlock_shared() { slots_[thread_slot()].mu.unlock_shared(); }

 private:
  static constexpr size_t kSlots = 16;
  static size_t thread_slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  struct alignas(64) Slot {
    RwLock mu;
  };
  std::array<Slot, kSlots> slots_;
};

// Whether waiting by spinning can pay: on one CPU the holder we wait for
// cannot run while we spin. Every spinning wait asks this first.
inline bool spinning_pays() { return usable_cpus() > 1; }

// One step of a spin: lets the core's other hardware thread (and the
// holder we wait for, if it runs there) go ahead.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `done()` holds, for at most about `limit`; true when it
// held. The clock is read only once a first try has failed.
template <class Done>
bool spin_until(std::chrono::microseconds limit, Done done) {
  if (done()) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (int i = 0; i < 8; ++i) spin_pause();
    if (done()) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Takes the exclusive side of `mu` (anything with try_lock and lock) for a
// critical section far shorter than putting a thread to sleep and waking it
// (a tree search and a link, a lookup in a small map): under contention a
// short bounded spin takes it sooner and keeps the threads that share it
// from convoying on the kernel. The spin (some hundreds of pauses) is
// skipped on one CPU.
template <class M>
void lock_briefly(M& mu) {
  const int tries = spinning_pays() ? 16 : 0;
  for (int t = 0; t < tries; ++t) {
    if (mu.try_lock()) return;
    for (int p = 0; p < (1 << std::min(t, 5)); ++p) spin_pause();
  }
  mu.lock();
}

// A mutex taken with lock_briefly.
class BriefMutex {
 public:
  void lock() { lock_briefly(mu_); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A mutex for a section about as long as a sleep and a wake-up, which
// threads may queue for several deep (a tenant's write: stamp, chain hash,
// log append, memtable insert). A waiter that sleeps comes back after the
// holders before it have long left, and the lock goes round at the pace of
// wake-ups: eight threads writing one tenant wrote half of what one did. A
// waiter here spins for up to 100 us, some eight turns, before it sleeps
// (at once on one CPU).
class TurnMutex {
 public:
  void lock() {
    if (mu_.try_lock()) return;
    if (spinning_pays() &&
        spin_until(std::chrono::microseconds(100), [this] { return mu_.try_lock(); }))
      return;
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace vexl
