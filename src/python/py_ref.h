// Small RAII helpers over the CPython limited API: an owning reference, and
// running engine work with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "python/interpreter_exit.h"

namespace vexl::py {

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; null stays empty.
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      if (p_) release_reference(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  // Runs when a forced unwind leaves the frame too (interpreter_exit.h).
  ~Ref() {
    if (p_) release_reference(p_);
  }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

// PyEval_SaveThread and PyEval_RestoreThread, with the hand-over between
// this module's threads of gil_handoff.cc.
PyThreadState* release_gil();
void take_gil_back(PyThreadState* state);

// Runs `work` with the interpreter lock released. `work` must not touch
// Python objects.
template <class F>
auto without_gil(F&& work) {
  PyThreadState* state = release_gil();
  struct Restore {
    PyThreadState* s;
    ~Restore() { take_gil_back(s); }
  } restore{state};
  return work();
}

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction a method table
// holds.
template <class F>
PyCFunction with_keywords(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace vexl::py
