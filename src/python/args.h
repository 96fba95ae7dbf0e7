// The one argument parser of the module's functions and methods.
//
// `bind` matches positional and keyword arguments against a parameter list
// (the order of the text signature) with the interpreter's own TypeError
// texts for a missing, surplus, unknown or repeated argument. The typed
// extractors then convert one bound value each:
//   - absent (null) leaves the output at its default;
//   - for an optional parameter (default None), None is the same as absent;
//   - for a parameter with another default, None is a wrong type.
// A wrong type raises TypeError "argument '<name>': <reason>" whose cause is
// the interpreter's own TypeError where there is one; any other conversion
// error (OverflowError for a negative unsigned value) passes unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "python/py_ref.h"

namespace vexl::py {

struct Signature {
  const char* function;                      // "write", "VexlStore", ...
  std::initializer_list<const char*> names;  // parameter names in order
  size_t required = 0;                       // the first `required` are required
};

// Fills `out` (sized to the parameter count) with borrowed values or null.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out);

// Required or defaulted values (None is a wrong type).
bool get_str(PyObject* v, const char* name, std::string& out);
// A str naming a file or directory: a NUL inside it is refused with
// ValueError "{name} must not contain a NUL character", since the file
// system would cut the path there and act on another one, and an empty
// one with ValueError "{name} must not be empty", since joining names to
// it would act on the working directory.
bool get_path(PyObject* v, const char* name, std::string& out);
bool get_bool(PyObject* v, const char* name, bool& out);
bool get_u64(PyObject* v, const char* name, uint64_t& out);
bool get_f64(PyObject* v, const char* name, double& out);
bool get_str_list(PyObject* v, const char* name, std::vector<std::string>& out);
// Containers, borrowed as they are (subclasses accepted); the wrong type
// raises "argument '<name>': '<type>' object cannot be converted to 'PyDict'"
// (or 'PyList', 'PyTuple').
bool get_dict(PyObject* v, const char* name, PyObject*& out);
bool get_list(PyObject* v, const char* name, PyObject*& out);
// Optional values (None is absent).
bool get_opt_dict(PyObject* v, const char* name, PyObject*& out);
bool get_opt_tuple(PyObject* v, const char* name, PyObject*& out);
bool get_opt_str(PyObject* v, const char* name, std::optional<std::string>& out);
bool get_opt_u64(PyObject* v, const char* name, std::optional<uint64_t>& out);
bool get_opt_i64(PyObject* v, const char* name, std::optional<int64_t>& out);
bool get_opt_f64(PyObject* v, const char* name, std::optional<double>& out);
bool get_opt_str_list(PyObject* v, const char* name,
                      std::optional<std::vector<std::string>>& out);

// UTF-8 of a str (strict: lone surrogates refused with the codec's error).
bool utf8_of(PyObject* str, std::string& out);
PyObject* str_of(std::string_view text);

}  // namespace vexl::py
