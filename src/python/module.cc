// Module start-up: refuses a crypto library that lacks an algorithm of the
// library's and a sub-interpreter, builds the module once per
// interpreter, and registers, in this order, VexlStore, Session,
// __version__, the module functions and the 23 exception classes.
//
// One interpreter at a time may use the module: its objects, the engine's
// handles among them, are shared by the whole process. A program that embeds
// Python may still end its interpreter (Py_FinalizeEx) and start another.
// The end tears down everything the module kept of the first one (the
// module's dict is cleared), so the module forgets those objects once the
// finalization is done (Py_AtExit) and the next import builds it anew. The
// objects are let go without being released: nothing of an ended
// interpreter may run any more. A store the ended interpreter never freed
// (a daemon thread's frame still held it) stays open with its directory
// locked until the process ends: a thread of the old interpreter may still
// be inside its engine.
#include <atomic>
#include <string>
#include <vector>

#include "core/crypto_fetch.h"
#include "python/exceptions.h"
#include "python/interpreter_exit.h"
#include "python/interpreter_objects.h"
#include "python/method_guard.h"
#include "python/skills_bindings.h"
#include "python/store.h"
#include "python/tenant_functions.h"

namespace vexl::py {
namespace {

// The id of the interpreter the module is built for; -1 for none.
std::atomic<int64_t> g_interpreter{-1};
// Whether forget_interpreter is registered for the end of the current one.
bool g_forget_registered = false;

void forget_interpreter() {
  g_interpreter_objects = {};
  g_forget_registered = false;
  g_interpreter.store(-1);
}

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

// Refuses the import when the crypto library lacked an algorithm the
// library fetched as it loaded: no call of the module can then reach one.
bool crypto_algorithms_present() {
  const std::vector<vexl::MissingAlgorithm> missing = vexl::missing_crypto_algorithms();
  if (missing.empty()) return true;
  std::string names, reasons;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += i + 1 == missing.size() ? " and " : ", ";
    names += missing[i].name;
    // The fetches fail alike as a rule ("unsupported"): each reason once.
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen = seen || missing[j].reason == missing[i].reason;
    if (seen) continue;
    if (!reasons.empty()) reasons += "; ";
    reasons += missing[i].reason;
  }
  const std::string message =
      "vexl_store needs " + names + " from the crypto library (OpenSSL), which does not offer " +
      (missing.size() == 1 ? "it" : "them") + ": " + reasons +
      " (its configuration decides which providers, and so which algorithms, it offers)";
  PyErr_SetString(PyExc_ImportError, message.c_str());
  return false;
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
  if (!crypto_algorithms_present()) return nullptr;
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
  if (PyObject* module = g_interpreter_objects.module) {
    Py_INCREF(module);
    return module;
  }
  if (!g_forget_registered) {
    if (Py_AtExit(forget_interpreter) != 0) {
      PyErr_SetString(PyExc_ImportError,
                      "vexl_store cannot register the clean-up it needs at the interpreter's end: "
                      "the interpreter's table of exit functions (Py_AtExit) is full");
      return nullptr;
    }
    g_forget_registered = true;
  }
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (!build(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);
  g_interpreter_objects.module = module;
  return module;
}
