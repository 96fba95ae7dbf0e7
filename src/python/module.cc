// Module start-up: refuses a second interpreter, builds the module once per
// process, and registers, in this order, VexlStore, Session, __version__,
// the module functions and the 23 exception classes.
#include <atomic>
#include <vector>

#include "python/exceptions.h"
#include "python/interpreter_exit.h"
#include "python/method_guard.h"
#include "python/skills_bindings.h"
#include "python/store.h"
#include "python/tenant_functions.h"

namespace vexl::py {
namespace {

std::atomic<int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;  // kept for the life of the process

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vexl_store", "Python module entry point.", 0, nullptr,
    nullptr,               nullptr,      nullptr,                       nullptr,
};

bool add_object(PyObject* module, const char* name, PyObject* object) {
  if (!object) return false;
  Py_INCREF(object);
  if (PyModule_AddObject(module, name, object) != 0) {
    Py_DECREF(object);
    return false;
  }
  return true;
}

bool build(PyObject* module) {
  if (!watch_interpreter_exit()) return false;
  if (!add_object(module, "VexlStore", store_type())) return false;
  if (!add_object(module, "Session", session_type())) return false;
  if (PyModule_AddStringConstant(module, "__version__", "0.2.14") != 0) return false;
  static std::vector<PyMethodDef> functions = [] {
    std::vector<PyMethodDef> f(std::begin(kTenantFunctions), std::end(kTenantFunctions));
    f.insert(f.end(), std::begin(kSkillFunctions), std::end(kSkillFunctions));
    return f;
  }();
  if (functions.empty() || functions.back().ml_name) {
    if (!guard_methods(functions.data(), functions.size(), "", nullptr)) return false;
    functions.push_back({nullptr, nullptr, 0, nullptr});
  }
  if (PyModule_AddFunctions(module, functions.data()) != 0) return false;
  for (const char* name : kExceptionNames)
    if (!add_object(module, name, exception_class(name))) return false;
  return true;
}

}  // namespace
}  // namespace vexl::py

PyMODINIT_FUNC PyInit_vexl_store() {
  using namespace vexl::py;
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "vexl_store does not support sub-interpreters: it is already loaded in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (!build(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);
  g_module = module;
  return module;
}
