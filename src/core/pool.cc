#include "core/pool.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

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
// end_pool(). Made as the library loads and never destroyed.
tbb::task_scheduler_handle* const pool_lifetime = new tbb::task_scheduler_handle(tbb::attach{});

// Calls whose door is open, with kEnded added once the pool has ended.
//
// A door opens by adding one and reading in the same step whether the end
// came first; the end sets kEnded in one step too. Both change this one
// word, so one of the two steps comes first. A door that came first is
// counted before the end looks, and the end waits for its call to leave; a
// door that came later sees kEnded, takes its one back and stays shut, and
// its call runs on its own thread. So once the end has seen the count at
// zero with kEnded set, no call of the library is inside oneTBB and none
// enters it again, whatever runs after: finalize() below, oneTBB's own
// teardown, another library's slow exit handler while a daemon thread drains
// a store. (usable() decides nothing: a call that asked it just before the
// end still goes in through a door, which stays shut.)
//
// The end never keeps a door waiting, so a call nested inside an open one
// (on its own thread or on a pool thread doing its work) whose door finds the
// pool ended runs its work on its thread, and the outer call still finishes
// and leaves. The end waits only for calls that finish without the thread
// that exits: no work of the library waits for that thread, and none calls
// exit() from inside a parallel call, which would wait for itself.
constexpr uint32_t kEnded = uint32_t{1} << 31;
std::atomic<uint32_t> inside{0};

// The pool ends, and its threads are waited for, before any other exit
// handler of the process runs.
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
void end_pool() {
  uint32_t now = inside.fetch_or(kEnded) | kEnded;
  // A child that inherited a used pool has none of its threads, nor those of
  // its parent that were inside calls as it was made; waiting for either
  // would never end. (Its doors were shut already.)
  if (inherited_used_pool.load()) return;
  while (now != kEnded) {
    inside.wait(now);
    now = inside.load();
  }
  if (!used.load()) return;
  // Refused while another thread still holds the pool (one that called in
  // before, a store never closed): that holder keeps the threads asleep
  // through the rest of the exit.
  (void)tbb::finalize(*pool_lifetime, std::nothrow);
}

// Exit handlers run in the reverse order of their registration. The crypto
// library registers its own at its first setup, so it is set up here first
// (the implementations the library fetches as it loads would set it up the
// same way); oneTBB's was registered as it loaded, before this library.
[[maybe_unused]] const int exit_handler = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return std::atexit(end_pool);
}();

}  // namespace

bool Door::enter() noexcept {
  if (inherited_used_pool.load(std::memory_order_relaxed)) return false;
  // Sequentially consistent: the mark is in memory before any of the pool's
  // own state that the caller's work then changes, so a fork between the
  // two gives a child that sees the mark.
  if (!used.load(std::memory_order_relaxed)) used.store(true);
  if ((inside.fetch_add(1) & kEnded) == 0) return true;
  leave();
  return false;
}

void Door::leave() noexcept {
  // The last call out of an ended pool lets its end go on.
  if (inside.fetch_sub(1) == (kEnded | 1)) inside.notify_all();
}

bool usable() { return static_cast<bool>(Door()); }

int max_concurrency() {
  Door in;
  if (!in) return 1;
  // The arena's size counts the slots it has, not the threads the limit
  // lets in: under a limit of one no thread but the caller's ever works.
  const size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int arena = tbb::this_task_arena::max_concurrency();
  return static_cast<int>(std::clamp<size_t>(limit, 1, static_cast<size_t>(std::max(1, arena))));
}

int thread_index() {
  Door in;
  return in ? std::max(-1, tbb::this_task_arena::current_thread_index()) : -1;
}

// Built in place: forwarding task_arena::automatic by reference (as
// make_unique would) needs a definition that oneTBB's library does not
// export, and an unoptimised build then fails to link.
BackgroundJobs::BackgroundJobs()
    : arena_(new tbb::task_arena(tbb::task_arena::automatic, 1, tbb::task_arena::priority::low)) {}

BackgroundJobs::~BackgroundJobs() {
  // An arena that ran jobs is ended through an open door; past the pool's
  // end (or in a child that inherited the pool) it is left as it is.
  Door in;
  if (in || !arena_->is_active()) arena_.reset();
  else (void)arena_.release();
}

void BackgroundJobs::run(std::function<void()> job) {
  if (Door in; in) arena_->enqueue(std::move(job));
  else std::thread(std::move(job)).detach();
}

}  // namespace vexl::pool
