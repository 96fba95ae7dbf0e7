// The one door through which Python enters the module's C++ code.
//
// Every function and method table is passed through `guard_methods` before
// the interpreter sees it, and every type slot that reaches the engine runs
// its body through `guarded_call`. Both do two things for each call:
//
//   1. Receiver check. An object whose store was opened in another process
//      (this process is a child made by fork() after the open) is refused
//      with RuntimeError before anything of it is touched: the child's copy
//      of the engine would write at the parent's log offsets, and locks that
//      other threads held at the fork stay held for ever in the copy.
//   2. No C++ exception reaches the interpreter, which would end the
//      process (std::terminate). A failed allocation becomes MemoryError, any
//      other exception RuntimeError, both with the method's name as context
//      ("VexlStore.recall: ...").
//
// The one unwind that passes is the exiting interpreter's ending of the
// thread (abi::__forced_unwind, interpreter_exit.h): a handler that kept it
// would abort the process ("exception not rethrown"), and the thread is to
// end. So nothing on the door's path is noexcept.
//
// Errors inside the engine are values and are mapped by each method
// (exceptions.h); this door is only for what is not an error value.
#pragma once

#include <cxxabi.h>
#include <sys/types.h>

#include "python/py_ref.h"

namespace vexl::py {

// Whether `self` may be used in this process. When not, sets the Python
// error (raise_foreign_process) and returns false. `context` names the call.
using OwnerCheck = bool (*)(PyObject* self, const char* context);

// Replaces the function of each of the `count` entries of `table` by a
// trampoline that runs it behind the door above; the context of an entry
// is `qualifier` followed by its name ("VexlStore." + "recall"). `check` is
// null for module functions. Keeps names, flags and docstrings. Returns
// false with a Python error when an entry cannot be guarded (the module's
// trampolines are used up, or a calling convention it does not carry).
bool guard_methods(PyMethodDef* table, size_t count, const char* qualifier, OwnerCheck check);

// Sets the Python error for the C++ exception being handled (call only
// inside a catch block); returns null.
PyObject* raise_current_exception(const char* context);

// Sets RuntimeError "<context>: this store was opened in process <opener>
// and cannot be used in process <this>, a child made by fork(); open the
// store in the process that uses it"; returns null.
PyObject* raise_foreign_process(const char* context, pid_t opener);

// Runs `body` (returning a new reference or null) behind the door; for
// type slots such as tp_repr.
template <class F>
PyObject* guarded_call(const char* context, PyObject* self, OwnerCheck check, F&& body) {
  try {
    if (check && !check(self, context)) return nullptr;
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return raise_current_exception(context);
  }
}

}  // namespace vexl::py
