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

class ProcessMutex {
 public:
  // Make it with new and never delete it: the fork handler walks every
  // mutex the process made, up to the process's end.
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
};

}  // namespace vexl
