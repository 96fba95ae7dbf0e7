// The oneTBB worker pool, with the calling thread in its place where the
// pool cannot be trusted.
//
// A child made by fork() gets a copy of the pool's state but none of its
// threads. Once the pool has been used, a parallel algorithm in such a child
// can wait forever for work that no thread takes (about one child in a
// hundred on a loaded machine). Every parallel call of the library goes
// through here, so that such a child does the same work on its own thread,
// as do the children it forks in turn.
//
// As the process exits, the pool's threads end before the exit handlers of
// the libraries they used run, and the pool is gone for good (pool.cc). A
// thread still calling in then (an interpreter's daemon thread inside a
// drain) does its work on its own thread too: nothing reaches oneTBB once the
// pool has ended. So every use of oneTBB that can run at such a time goes
// through here, each inside a Door.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

namespace vexl::pool {

// The way into the pool for one call: open (true) when the call may use
// oneTBB until the door is destroyed, shut in a child made by fork() and
// once the pool has ended. The pool's end waits for every call whose door
// was open to leave (pool.cc). Marks the pool as used, so a child forked
// from then on keeps its work on its own thread.
class Door {
 public:
  Door() noexcept : open_(enter()) {}
  ~Door() {
    if (open_) leave();
  }
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;
  explicit operator bool() const noexcept { return open_; }

 private:
  static bool enter() noexcept;
  static void leave() noexcept;
  const bool open_;
};

// True when work may go to the pool now. Holds nothing open: work itself
// goes in through a Door. Marks the pool as used.
bool usable();

// The whole range goes to `body` at once when the door is shut.
template <class Value, class Body, class... Partitioner>
void parallel_for(const tbb::blocked_range<Value>& range, const Body& body,
                  const Partitioner&... partitioner) {
  if (Door in; in) tbb::parallel_for(range, body, partitioner...);
  else if (!range.empty()) body(range);
}

template <class Index, class F>
void parallel_for(Index first, Index last, const F& f) {
  if (Door in; in) tbb::parallel_for(first, last, f);
  else for (Index i = first; i < last; ++i) f(i);
}

template <class... F>
void parallel_invoke(const F&... f) {
  if (Door in; in) tbb::parallel_invoke(f...);
  else (f(), ...);
}

template <class It, class Less>
void parallel_sort(It begin, It end, const Less& less) {
  if (Door in; in) tbb::parallel_sort(begin, end, less);
  else std::sort(begin, end, less);
}

template <class It>
void parallel_sort(It begin, It end) {
  if (Door in; in) tbb::parallel_sort(begin, end);
  else std::sort(begin, end);
}

// Runs f where the calling thread takes no unrelated task of the pool while
// f waits for its own.
template <class F>
decltype(auto) isolate(const F& f) {
  if (Door in; in) return tbb::this_task_arena::isolate(f);
  return f();
}

// Threads that may work at once on a parallel call of the calling thread:
// its arena's size, lowered by a limit on the pool's threads
// (tbb::global_control) while one is active; 1 off the pool.
int max_concurrency();

// The calling thread's slot in the arena it works in, which no other thread
// working there at the same time has; -1 off the pool. Asked from inside a
// parallel call's work, for per-slot scratch space.
int thread_index();

// Runs jobs apart from the threads that hand them over: on the pool at low
// priority, so that its threads leave a job for other work as soon as their
// current task ends, or on a thread of its own where the door is shut.
class BackgroundJobs {
 public:
  BackgroundJobs();
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Throws what queueing the job or starting its thread throws.
  void run(std::function<void()> job);

 private:
  std::unique_ptr<tbb::task_arena> arena_;
};

}  // namespace vexl::pool
