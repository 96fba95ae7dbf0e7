// A place to sleep until the next release of a lock that some other code
// owns, woken one thread per release by the threads that release it through
// us.
//
// Made for the interpreter's lock (python/gil_handoff.cc), whose own sleepers
// cost two sleeps and wake-ups a hand-over when several wait. Only releases
// made through `release` wake a waiter: one made where this line cannot see
// it (the holder sleeps or waits for I/O in code of its own, or its thread
// ends) wakes nobody here. So a waiter leaves as soon as the line stops
// moving, and then asks the lock itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vexl {

class WakeLine {
 public:
  // Waits while `held()` and the line moves: until `held()` is false after
  // a release woke this thread or it started (true), or until no release
  // came for `stall` (false).
  template <class Held>
  bool wait(Held held, std::chrono::microseconds stall);

  // Wakes one waiter, if any; call after the lock was let go.
  void release();

  // Threads inside `wait`.
  unsigned waiting() const { return waiting_.load(std::memory_order_seq_cst); }

  // For the child of fork(), which has only the forking thread: the other
  // threads that waited are gone with the parent's other threads.
  void reset_after_fork();

 private:
  // Sleeps while releases_ == seen, for at most `limit`; true when woken
  // (not by a timeout, a signal or a changed value).
  bool sleep(uint32_t seen, std::chrono::microseconds limit);

  std::atomic<uint32_t> releases_{0};
  std::atomic<unsigned> waiting_{0};
};

template <class Held>
bool WakeLine::wait(Held held, std::chrono::microseconds stall) {
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  // Read before `held`: a release after the test changes the count, and the
  // sleep then returns at once.
  uint32_t seen = releases_.load(std::memory_order_seq_cst);
  bool moved = true;
  while (held()) {
    const bool woken = sleep(seen, stall);
    const uint32_t now = releases_.load(std::memory_order_seq_cst);
    if (!woken && now == seen) {
      moved = false;
      break;
    }
    // Woken, or the count moved on (another thread was woken, or one took
    // the lock on its way in): while the lock is held again, by a thread
    // that came in before this one woke, this one waits for the next
    // release rather than sleep in the lock itself.
    seen = now;
  }
  waiting_.fetch_sub(1, std::memory_order_seq_cst);
  return moved;
}

}  // namespace vexl
