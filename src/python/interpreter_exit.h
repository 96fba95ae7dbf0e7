// What the module's frames do when the interpreter exits while other threads
// are inside its calls.
//
// An exiting interpreter lets no thread but the one ending it take the
// interpreter lock again. Before 3.14 it ends any other thread that asks with
// pthread_exit(), which unwinds that thread's stack (a forced unwind,
// abi::__forced_unwind) from the point in the interpreter where it asked,
// without the lock. That point is under the module's frames whenever the
// module called something that can run Python code: the json module of the
// skills functions, an argument's __index__, __float__, __len__ or
// __getitem__, and any allocation or release, which may start a garbage
// collection or a finalizer (__del__). So, on every way out of the module:
//   - the door (method_guard.h) lets the unwind through, and the thread ends
//     as a thread running only Python code would;
//   - a reference a frame owns (Ref) is not released once the exit began, on
//     any thread but the one ending the interpreter: the releasing thread may
//     be one being unwound without the lock (the limited API cannot tell),
//     and whatever the reference keeps ends with the interpreter. A thread
//     still running normally while the atexit callbacks registered before
//     the module's run keeps its references too, for that short while;
//   - where the unwind would leave a destructor (a release that ran a
//     finalizer, the hand-over taking the lock back), which C++ answers with
//     std::terminate, the thread parks instead: it stops there for good, as
//     3.14 stops such a thread itself.
// The module learns that the exit began from an atexit callback: the
// interpreter runs those before it stops letting threads in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace vexl::py {

// True from the start of the interpreter's exit until the module is built for
// the next interpreter of this process.
inline std::atomic<bool> g_exit_begun{false};

inline bool exit_begun() noexcept { return g_exit_begun.load(std::memory_order_acquire); }

// Registers with the interpreter's atexit the callback that sets
// exit_begun(), and clears what the previous interpreter's exit left. Called
// once per interpreter, when the module is built, with the interpreter lock.
// False with a Python error when the registration fails.
bool watch_interpreter_exit();

// Stops the calling thread for good, holding nothing of the module's and
// taking none of the process's signals. For a thread the exiting interpreter
// ended where its unwinding could not go on.
[[noreturn]] void park_thread() noexcept;

// The release of one reference by a Ref whose own check (below) could not
// rule out the exit or a finalizer.
void release_owned(PyObject* p) noexcept;

// Releases a reference a frame owns.
inline void release_reference(PyObject* p) noexcept {
  // Another reference stays: no finalizer can run.
  if (!exit_begun() && Py_REFCNT(p) > 1) {
    Py_DECREF(p);
    return;
  }
  release_owned(p);
}

}  // namespace vexl::py
