#include "python/args.h"

#include <cstring>
#include <string>

#include "python/exceptions.h"

namespace vexl::py {
namespace {

std::string type_name(PyObject* v) {
  Ref name(PyType_GetName(Py_TYPE(v)));
  std::string out;
  if (name && utf8_of(name.get(), out)) return out;
  PyErr_Clear();
  return "object";
}

// TypeError "argument '<name>': <reason>", chained to the pending error.
bool argument_error(const char* name, const std::string& reason) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (type) PyErr_NormalizeException(&type, &value, &trace);
  raise(PyExc_TypeError, std::string("argument '") + name + "': " + reason);
  if (value) {
    PyObject *t2 = nullptr, *v2 = nullptr, *tb2 = nullptr;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    PyException_SetCause(v2, value);  // steals `value`
    PyErr_Restore(t2, v2, tb2);
    value = nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return false;
}

// Re-raises a pending TypeError as the argument's; others pass unchanged.
bool conversion_failed(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  std::string reason = "conversion failed";
  if (value) {
    Ref text(PyObject_Str(value));
    if (!text || !utf8_of(text.get(), reason)) PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
  return argument_error(name, reason);
}

bool wrong_type(PyObject* v, const char* name, const char* wanted) {
  return argument_error(name, "'" + type_name(v) + "' object cannot be converted to '" + wanted + "'");
}

// Whether `key` is the parameter name `name`, compared without measuring
// the name first: most names differ from a key at their first letter.
bool is_name(const char* name, std::string_view key) {
  size_t i = 0;
  for (; i < key.size(); ++i)
    if (name[i] == '\0' || name[i] != key[i]) return false;
  return name[i] == '\0';
}

}  // namespace

bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

PyObject* str_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out) {
  const size_t n = sig.names.size();
  out.assign(n, nullptr);
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  // Only error texts need the name: a call that binds builds no string.
  auto fn = [&] { return std::string(sig.function) + "()"; };
  if (static_cast<size_t>(given) > n) {
    return raise(PyExc_TypeError, fn() + " takes " + std::to_string(n) + " positional argument" +
                                      (n == 1 ? "" : "s") + " but " + std::to_string(given) +
                                      (given == 1 ? " was" : " were") + " given"),
           false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
      if (!data)
        return raise(PyExc_TypeError, fn() + " keywords must be strings"), false;
      const std::string_view k(data, static_cast<size_t>(size));
      size_t index = n;
      size_t i = 0;
      for (const char* name : sig.names) {
        if (is_name(name, k)) {
          index = i;
          break;
        }
        ++i;
      }
      if (index == n)
        return raise(PyExc_TypeError, fn() + " got an unexpected keyword argument '" + std::string(k) + "'"),
               false;
      if (out[index])
        return raise(PyExc_TypeError, fn() + " got multiple values for argument '" + std::string(k) + "'"),
               false;
      out[index] = value;
    }
  }
  std::vector<std::string> missing;
  size_t i = 0;
  for (const char* name : sig.names) {
    if (i < sig.required && !out[i]) missing.push_back(std::string("'") + name + "'");
    ++i;
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t m = 0; m < missing.size(); ++m) {
      if (m > 0) list += missing.size() == 2 ? " and " : (m + 1 == missing.size() ? ", and " : ", ");
      list += missing[m];
    }
    return raise(PyExc_TypeError, fn() + " missing " + std::to_string(missing.size()) +
                                      " required argument" + (missing.size() == 1 ? "" : "s") +
                                      ": " + list),
           false;
  }
  return true;
}

bool get_str(PyObject* v, const char* name, std::string& out) {
  if (!v) return true;
  if (!PyUnicode_Check(v)) return wrong_type(v, name, "str");
  if (!utf8_of(v, out)) return argument_error(name, "str is not valid UTF-8");
  return true;
}

bool get_path(PyObject* v, const char* name, std::string& out) {
  if (!get_str(v, name, out)) return false;
  if (out.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, std::string(name) + " must not contain a NUL character");
    return false;
  }
  if (v && out.empty()) {
    raise(PyExc_ValueError, std::string(name) + " must not be empty");
    return false;
  }
  return true;
}

bool get_bool(PyObject* v, const char* name, bool& out) {
  if (!v) return true;
  if (!PyBool_Check(v)) return wrong_type(v, name, "bool");
  out = v == Py_True;
  return true;
}

bool get_u64(PyObject* v, const char* name, uint64_t& out) {
  if (!v) return true;
  Ref index(PyNumber_Index(v));
  if (!index) return conversion_failed(name);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return conversion_failed(name);
  out = value;
  return true;
}

bool get_f64(PyObject* v, const char* name, double& out) {
  if (!v) return true;
  const double value = PyFloat_AsDouble(v);
  if (value == -1.0 && PyErr_Occurred()) return conversion_failed(name);
  out = value;
  return true;
}

bool get_dict(PyObject* v, const char* name, PyObject*& out) {
  if (!v) return true;
  if (!PyDict_Check(v)) return wrong_type(v, name, "PyDict");
  out = v;
  return true;
}

bool get_list(PyObject* v, const char* name, PyObject*& out) {
  if (!v) return true;
  if (!PyList_Check(v)) return wrong_type(v, name, "PyList");
  out = v;
  return true;
}

bool get_opt_dict(PyObject* v, const char* name, PyObject*& out) {
  if (!v || v == Py_None) return true;
  return get_dict(v, name, out);
}

bool get_opt_tuple(PyObject* v, const char* name, PyObject*& out) {
  if (!v || v == Py_None) return true;
  if (!PyTuple_Check(v)) return wrong_type(v, name, "PyTuple");
  out = v;
  return true;
}

bool get_str_list(PyObject* v, const char* name, std::vector<std::string>& out) {
  if (!v) return true;
  if (PyUnicode_Check(v)) return argument_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(v)) return wrong_type(v, name, "Sequence");
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return conversion_failed(name);
  std::vector<std::string> items;
  // A list or tuple holds its items; any other sequence reports a length
  // of its own choosing, which must not size an allocation.
  if (PyList_Check(v) || PyTuple_Check(v)) items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(v, i));
    if (!item) return conversion_failed(name);
    std::string text;
    if (!get_str(item.get(), name, text)) return false;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return true;
}

bool get_opt_str(PyObject* v, const char* name, std::optional<std::string>& out) {
  if (!v || v == Py_None) return true;
  std::string s;
  if (!get_str(v, name, s)) return false;
  out = std::move(s);
  return true;
}

bool get_opt_u64(PyObject* v, const char* name, std::optional<uint64_t>& out) {
  if (!v || v == Py_None) return true;
  uint64_t x = 0;
  if (!get_u64(v, name, x)) return false;
  out = x;
  return true;
}

bool get_opt_i64(PyObject* v, const char* name, std::optional<int64_t>& out) {
  if (!v || v == Py_None) return true;
  Ref index(PyNumber_Index(v));
  if (!index) return conversion_failed(name);
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return conversion_failed(name);
  out = value;
  return true;
}

bool get_opt_f64(PyObject* v, const char* name, std::optional<double>& out) {
  if (!v || v == Py_None) return true;
  double x = 0;
  if (!get_f64(v, name, x)) return false;
  out = x;
  return true;
}

bool get_opt_str_list(PyObject* v, const char* name,
                      std::optional<std::vector<std::string>>& out) {
  if (!v || v == Py_None) return true;
  std::vector<std::string> items;
  if (!get_str_list(v, name, items)) return false;
  out = std::move(items);
  return true;
}

}  // namespace vexl::py
