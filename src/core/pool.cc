#include "core/pool.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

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

// Keeps the pool's threads from the first parallel call to the process's
// exit, whichever thread leaves the pool last, so that they end only in
// end_pool_threads(). Made as the library loads and never destroyed.
tbb::task_scheduler_handle* const pool_lifetime = new tbb::task_scheduler_handle(tbb::attach{});

// The pool's threads end, and are waited for, before any other exit handler
// of the process runs.
//
// oneTBB on its own lets its threads go as the last thread that used the
// pool leaves it (at exit, in its own teardown, a handler registered as
// oneTBB loads) and does not wait for them. A thread that did crypto work (a
// keyed log's HMAC setup at open) frees the crypto library's state for it as
// it ends, and the crypto library's exit handler frees every thread's such
// state too: when that handler was registered before oneTBB's (the
// interpreter's hashlib sets the crypto library up before this module
// loads), it runs while those threads are ending, and a double free aborts
// the process. (Registered the other way round, as when this library sets
// the crypto library up, the threads end after its cleanup instead, freeing
// what they hold of it into a library already torn down.) Ended here, the
// threads leave nothing behind for any later handler, whatever order those
// run in.
void end_pool_threads() {
  // A child that inherited a used pool has none of its threads; waiting for
  // the copied pool's would never end. (Nor do such children use the pool.)
  if (!used.load() || inherited_used_pool.load()) return;
  // Refused while another thread still holds the pool (a thread inside a
  // call, a store never closed): that holder keeps the threads asleep
  // through the rest of the exit.
  (void)tbb::finalize(*pool_lifetime, std::nothrow);
}

// Exit handlers run in the reverse order of their registration. The crypto
// library registers its own at its first setup, so it is set up here first
// (the implementations the library fetches as it loads would set it up the
// same way); oneTBB's was registered as it loaded, before this library.
[[maybe_unused]] const int exit_handler = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return std::atexit(end_pool_threads);
}();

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
  if (!usable()) return 1;
  // The arena's size counts the slots it has, not the threads the limit
  // lets in: under a limit of one no thread but the caller's ever works.
  const size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int arena = tbb::this_task_arena::max_concurrency();
  return static_cast<int>(std::clamp<size_t>(limit, 1, static_cast<size_t>(std::max(1, arena))));
}

}  // namespace vexl::pool
