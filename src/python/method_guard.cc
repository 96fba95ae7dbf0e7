// The trampolines of method_guard.h.
//
// A PyMethodDef holds a bare C function pointer, with no room for the
// function it should wrap. So the module keeps a fixed bank of trampolines,
// each a distinct function that knows only its own index; guarding an entry
// takes the next free index, records the original function there and puts
// that index's trampoline into the entry. Tables are guarded once, when
// their type or the module is built, under the interpreter lock.
#include "python/method_guard.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace vexl::py {
namespace {

// Every method and function of the module, with room for those to come.
constexpr size_t kBankSize = 1024;

struct Guarded {
  PyCFunction original = nullptr;
  bool keywords = false;
  OwnerCheck check = nullptr;
  std::string context;
};

std::array<Guarded, kBankSize> g_bank;
size_t g_used = 0;

PyObject* dispatch(size_t index, PyObject* self, PyObject* args, PyObject* kwargs) {
  const Guarded& g = g_bank[index];
  return guarded_call(g.context.c_str(), self, g.check, [&] {
    if (g.keywords)
      return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(g.original))(
          self, args, kwargs);
    return g.original(self, args);
  });
}

// METH_NOARGS, METH_O and METH_VARARGS functions take (self, arg).
template <size_t I>
PyObject* plain_trampoline(PyObject* self, PyObject* arg) {
  return dispatch(I, self, arg, nullptr);
}

template <size_t I>
PyObject* keywords_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return dispatch(I, self, args, kwargs);
}

template <size_t... I>
constexpr std::array<PyCFunction, sizeof...(I)> plain_bank(std::index_sequence<I...>) {
  return {&plain_trampoline<I>...};
}

template <size_t... I>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> keywords_bank(
    std::index_sequence<I...>) {
  return {&keywords_trampoline<I>...};
}

constexpr auto kPlain = plain_bank(std::make_index_sequence<kBankSize>());
constexpr auto kKeywords = keywords_bank(std::make_index_sequence<kBankSize>());

}  // namespace

bool guard_methods(PyMethodDef* table, size_t count, const char* qualifier, OwnerCheck check) {
  for (size_t i = 0; i < count; ++i) {
    PyMethodDef& def = table[i];
    const int convention = def.ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O |
                                           METH_FASTCALL);
    const bool keywords = convention == (METH_VARARGS | METH_KEYWORDS);
    if (!keywords && convention != METH_NOARGS && convention != METH_O &&
        convention != METH_VARARGS) {
      PyErr_Format(PyExc_SystemError, "%s%s: calling convention %d is not guarded", qualifier,
                   def.ml_name, def.ml_flags);
      return false;
    }
    if (g_used == kBankSize) {
      PyErr_Format(PyExc_SystemError, "%s%s: all %zu method trampolines are in use", qualifier,
                   def.ml_name, kBankSize);
      return false;
    }
    const size_t index = g_used++;
    g_bank[index] = Guarded{def.ml_meth, keywords, check, std::string(qualifier) + def.ml_name};
    def.ml_meth = keywords ? reinterpret_cast<PyCFunction>(
                                 reinterpret_cast<void (*)()>(kKeywords[index]))
                           : kPlain[index];
  }
  return true;
}

PyObject* raise_current_exception(const char* context) {
  // No std::string here: the handler of a failed allocation must not need
  // memory of its own; the interpreter's formatting falls back to a bare
  // MemoryError when even that fails.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_Format(PyExc_MemoryError, "%s: not enough memory", context);
  } catch (const std::length_error& e) {
    // A size beyond what a container can hold: an allocation that cannot be.
    PyErr_Format(PyExc_MemoryError, "%s: not enough memory (%s)", context, e.what());
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "%s: internal error: %s", context, e.what());
  } catch (...) {
    PyErr_Format(PyExc_RuntimeError, "%s: internal error", context);
  }
  return nullptr;
}

PyObject* raise_foreign_process(const char* context, pid_t opener) {
  PyErr_Format(PyExc_RuntimeError,
               "%s: this store was opened in process %ld and cannot be used in process %ld, a "
               "child made by fork(); open the store in the process that uses it",
               context, static_cast<long>(opener), static_cast<long>(::getpid()));
  return nullptr;
}

}  // namespace vexl::py
