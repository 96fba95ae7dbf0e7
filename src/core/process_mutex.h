// A mutex of the whole process rather than of one store.
//
// A child made by fork() gets every ProcessMutex unlocked. The thread of the
// parent that held one at the fork does not exist in the child, and the
// child's own stores would wait for it for ever. What such a mutex guards
// must be nothing the child could share with that holder, such as the files
// of a store (a child is refused the stores its parent opened), or state
// whose half-made change the child can live with.
#pragma once

#include <pthread.h>

#include <atomic>

namespace vexl {

// Objects of static storage duration only, defined at namespace scope: the
// fork handler walks every one the process made, up to the process's end,
// and each is made as the library loads, before a thread of the library
// runs. (A function's static would be made at its first call, which could
// race a fork made by another thread and leave the child waiting for ever
// on the half-made object.)
class ProcessMutex {
 public:
  ProcessMutex();
  ProcessMutex(const ProcessMutex&) = delete;
  ProcessMutex& operator=(const ProcessMutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  static void unlock_all_in_child();

  pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
  ProcessMutex* next_ = nullptr;
  static std::atomic<ProcessMutex*> all_;
  static const int fork_handler_;
};

}  // namespace vexl
