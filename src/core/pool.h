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
// the libraries they used run (pool.cc).
#pragma once

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

namespace vexl::pool {

// True when work may go to the pool. Marks the pool as used, so a child
// forked from then on keeps its work on its own thread.
bool usable();

// The whole range goes to `body` at once when the pool is not usable.
template <class Value, class Body, class... Partitioner>
void parallel_for(const tbb::blocked_range<Value>& range, const Body& body,
                  const Partitioner&... partitioner) {
  if (usable()) tbb::parallel_for(range, body, partitioner...);
  else if (!range.empty()) body(range);
}

template <class Index, class F>
void parallel_for(Index first, Index last, const F& f) {
  if (usable()) tbb::parallel_for(first, last, f);
  else for (Index i = first; i < last; ++i) f(i);
}

template <class... F>
void parallel_invoke(const F&... f) {
  if (usable()) tbb::parallel_invoke(f...);
  else (f(), ...);
}

template <class It, class Less>
void parallel_sort(It begin, It end, const Less& less) {
  if (usable()) tbb::parallel_sort(begin, end, less);
  else std::sort(begin, end, less);
}

template <class It>
void parallel_sort(It begin, It end) {
  if (usable()) tbb::parallel_sort(begin, end);
  else std::sort(begin, end);
}

// Runs f where the calling thread takes no unrelated task of the pool while
// f waits for its own.
template <class F>
decltype(auto) isolate(const F& f) {
  if (usable()) return tbb::this_task_arena::isolate(f);
  return f();
}

// Threads that may work at once on a parallel call of the calling thread:
// its arena's size, lowered by a limit on the pool's threads
// (tbb::global_control) while one is active; 1 off the pool.
int max_concurrency();

}  // namespace vexl::pool
