#include "core/process_mutex.h"

namespace vexl {

std::atomic<ProcessMutex*> ProcessMutex::all_{nullptr};

// Registered as the library loads, like the mutexes themselves.
const int ProcessMutex::fork_handler_ =
    ::pthread_atfork(nullptr, nullptr, &ProcessMutex::unlock_all_in_child);

ProcessMutex::ProcessMutex() {
  next_ = all_.load(std::memory_order_relaxed);
  while (!all_.compare_exchange_weak(next_, this, std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
}

void ProcessMutex::unlock_all_in_child() {
  // The child has one thread: nothing else reads the list or the mutexes.
  for (ProcessMutex* m = all_.load(std::memory_order_acquire); m != nullptr; m = m->next_)
    m->mu_ = pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER);
}

}  // namespace vexl
