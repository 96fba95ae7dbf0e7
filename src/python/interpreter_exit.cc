#include "python/interpreter_exit.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "python/py_ref.h"

namespace vexl::py {
namespace {

// Its address names a thread (the address of a thread-local is the thread's
// own while the thread lives).
thread_local char t_thread_mark;

// The thread that ran the atexit callbacks: the one ending the interpreter,
// which holds the lock throughout and releases as it always does.
std::atomic<const char*> g_ending_thread{nullptr};

// Nothing in it can throw, so it needs no door.
PyObject* note_exit_begun(PyObject*, PyObject*) noexcept {
  g_ending_thread.store(&t_thread_mark, std::memory_order_relaxed);
  g_exit_begun.store(true, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyMethodDef exit_callback = {"_vexl_store_exit_begins", note_exit_begun, METH_NOARGS, nullptr};

}  // namespace

bool watch_interpreter_exit() {
  g_ending_thread.store(nullptr, std::memory_order_relaxed);
  g_exit_begun.store(false, std::memory_order_seq_cst);
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref callback(PyCFunction_New(&exit_callback, nullptr));
  if (!callback) return false;
  Ref registered(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  return static_cast<bool>(registered);
}

void park_thread() noexcept {
  // A signal the kernel gave this thread would be handled by no one who can
  // act on it; every other thread may take it.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

void release_owned(PyObject* p) noexcept {
  if (exit_begun() && g_ending_thread.load(std::memory_order_relaxed) != &t_thread_mark) return;
  try {
    Py_DECREF(p);
  } catch (abi::__forced_unwind&) {
    // A finalizer this release ran asked for the lock after the exit began.
    park_thread();
  }
}

}  // namespace vexl::py
