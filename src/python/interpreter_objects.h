// The Python objects the module keeps from one call to the next.
//
// All of them belong to the interpreter that imported the module, and that
// interpreter's end tears them down (the module's dict is cleared, the
// classes go with the objects that name them). A program that embeds Python
// may end its interpreter and start another, so module.cc forgets them all
// when an interpreter has ended and the next import builds its own. Any other
// Python object the module comes to keep between calls belongs here too.
#pragma once

#include <array>

#include "python/exceptions.h"

namespace vexl::py {

struct InterpreterObjects {
  PyObject* module = nullptr;
  PyObject* store_type = nullptr;
  PyObject* session_type = nullptr;
  std::array<PyObject*, kExceptionCount> exception_classes{};
};

// Each holds one reference; null until made.
inline InterpreterObjects g_interpreter_objects;

}  // namespace vexl::py
