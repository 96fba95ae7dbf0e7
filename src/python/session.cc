// The Session class: instances come only from VexlStore.open_session.
#include <string>

#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

PyObject* session_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyType_GetName(type));
  std::string text = "Session";
  if (name) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n)) text.assign(s, n);
  }
  PyErr_Clear();
  return raise(PyExc_TypeError, "No constructor defined for " + text);
}

PyType_Slot session_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_doc,
     const_cast<char*>("Python wrapper around a `vexl_storage::Session`.\n\n"
                       "Implements the Python context manager protocol so callers can use\n"
                       "`with db.open_session(tenant, trace) as sess: ...`, which drops the\n"
                       "cache on exit.")},
    {0, nullptr},
};

PyType_Spec session_spec = {"vexl_store.Session", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT,
                            session_slots};

}  // namespace

PyObject* session_type() {
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&session_spec);
  return type;
}

}  // namespace vexl::py
