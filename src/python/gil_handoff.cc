// Hands the interpreter lock from one thread of this module to the next
// without putting the next one to sleep.
//
// A thread that asks for the lock while another holds it sleeps until the
// holder lets go and wakes it, and waking a thread costs about 10 us on a
// virtual machine. A write holds the lock for a couple of microseconds and
// runs about twenty without it, so with eight writers nearly every return
// found the lock held and slept: the lock passed from thread to thread at
// the pace of wake-ups, and the writers added up to barely twice one.
// Worse, a sleeper that others kept overtaking asked the holder to switch
// after 5 ms, and the forced switches put more threads to sleep.
//
// So the module's returning threads line up here first, and only the head
// of the line asks for the lock: it spins until a holder that took the lock
// here lets it go here (bounded: a holder whose Python code runs on, or a
// lock that went to a thread that never came through here, costs it at
// most the wake-up it would have slept through), then asks, and mostly
// finds the lock free. Then at most one of the module's threads waits
// inside the interpreter's lock, so none of them is overtaken there for
// long. A line that does not move within its spin has a head waiting on a
// holder who keeps the lock (Python code of another thread running on); a
// thread behind it then asks the interpreter at once, like any thread, so
// that such a holder is asked to switch by each waiting thread rather than
// by one for all of them, and so that a head that never comes back keeps
// nobody out.
//
// An exiting interpreter lets no thread but its own back in. Before 3.14 it
// ends any other thread that asks by unwinding the thread's stack, and the
// frames of this module cannot survive that: a destructor is noexcept (the
// unwinding ends in std::terminate, and the process aborts at exit), and
// the objects the frames would release need the lock. Such a thread stops
// here instead, holding nothing, until the process ends, as 3.14 stops it
// itself.
#include <pthread.h>

#include <atomic>
#include <chrono>

#include "core/locks.h"
#include "python/interpreter_exit.h"
#include "python/py_ref.h"

namespace vexl::py {
namespace {

// True from a thread's taking the lock back here until a thread releases it
// here again.
std::atomic<bool> held_here{false};

// True while a thread heads the line.
std::atomic<bool> line_taken{false};

constexpr std::chrono::microseconds kMaxSpin{20};
constexpr std::chrono::microseconds kMaxLineSpin{100};

// A child of fork has only the forking thread: a line another thread headed
// at the fork would cost every return in the child a whole spin.
[[maybe_unused]] const int reset_at_fork = pthread_atfork(nullptr, nullptr, [] {
  held_here.store(false, std::memory_order_relaxed);
  line_taken.store(false, std::memory_order_relaxed);
});

// True when this thread now heads the line.
bool head_line() {
  return spin_until(kMaxLineSpin, [] {
    return !line_taken.load(std::memory_order_relaxed) &&
           !line_taken.exchange(true, std::memory_order_acquire);
  });
}

void leave_line() { line_taken.store(false, std::memory_order_release); }

void restore(PyThreadState* state, bool heads_line) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the interpreter's ending of the thread comes out of this C call
    // (abi::__forced_unwind, whose object a handler must not bind).
    if (heads_line) leave_line();
    park_thread();
  }
}

}  // namespace

PyThreadState* release_gil() {
  PyThreadState* state = PyEval_SaveThread();
  held_here.store(false, std::memory_order_release);
  return state;
}

void take_gil_back(PyThreadState* state) {
  if (!spinning_pays() || !head_line()) {
    restore(state, false);
    return;
  }
  spin_until(kMaxSpin, [] { return !held_here.load(std::memory_order_acquire); });
  restore(state, true);
  held_here.store(true, std::memory_order_relaxed);
  leave_line();
}

}  // namespace vexl::py
