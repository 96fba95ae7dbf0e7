#include "core/pool.h"

#include <pthread.h>

#include <atomic>

namespace vexl::pool {
namespace {

std::atomic<bool> used{false};

// Set as a child made by fork() starts, when its parent had used the pool;
// inherited by the children it forks.
std::atomic<bool> inherited_used_pool{false};

[[maybe_unused]] const int registered = ::pthread_atfork(nullptr, nullptr, [] {
  if (used.load(std::memory_order_relaxed))
    inherited_used_pool.store(true, std::memory_order_relaxed);
});

}  // namespace

bool usable() {
  if (inherited_used_pool.load(std::memory_order_relaxed)) return false;
  // Sequentially consistent: the mark is in memory before any of the pool's
  // own state that the caller's work then changes, so a fork between the
  // two gives a child that sees the mark.
  if (!used.load(std::memory_order_relaxed)) used.store(true);
  return true;
}

int max_concurrency() {
  return usable() ? std::max(1, tbb::this_task_arena::max_concurrency()) : 1;
}

}  // namespace vexl::pool
