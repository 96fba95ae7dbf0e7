#include "core/wake_line.h"

#include <ctime>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vexl {

namespace {

#if defined(__linux__)
// The kernel reads the counter as a plain 32-bit word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* word_of(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }
#endif

}  // namespace

bool WakeLine::sleep(uint32_t seen, std::chrono::microseconds limit) {
#if defined(__linux__)
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  struct timespec relative{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
  const long r = syscall(SYS_futex, word_of(releases_), FUTEX_WAIT_PRIVATE, seen, &relative,
                         nullptr, 0);
  return r == 0;
#else
  // Without a way to sleep on the counter, waiters leave at once and ask
  // the lock themselves.
  (void)seen;
  (void)limit;
  return false;
#endif
}

void WakeLine::release() {
  releases_.fetch_add(1, std::memory_order_seq_cst);
#if defined(__linux__)
  if (waiting_.load(std::memory_order_seq_cst) != 0)
    syscall(SYS_futex, word_of(releases_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#endif
}

void WakeLine::reset_after_fork() {
  waiting_.store(0, std::memory_order_relaxed);
}

}  // namespace vexl
