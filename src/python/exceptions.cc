/*
 * Creates the module's exception classes on demand and raises engine errors through them. An
 * error's code selects a class name, the name selects a slot in the per-interpreter table, and an
 * empty slot is filled by creating the class. The raising functions return null, so a caller can
 * return their result directly. All of this needs the interpreter lock.
 */
#include "python/exceptions.h"

#include <cstring>
#include <string>

#include "core/tenant_id.h"
#include "python/interpreter_objects.h"

namespace vexl::py {
namespace {

// A name missing from the table resolves to the last entry, so InternalError has to stay last in
// kExceptionNames.
size_t index_of(const char* name) {
  for (size_t i = 0; i < kExceptionCount; ++i)
    if (std::strcmp(kExceptionNames[i], name) == 0) return i;
  return kExceptionCount - 1;  // InternalError
}

}  // namespace

PyObject* exception_class(const char* name) {
  const size_t i = index_of(name);
  PyObject*& cell = g_interpreter_objects.exception_classes[i];
  if (cell) return cell;
  // Index 0 is the common base, so the recursion goes one level deep at most: asking for any other
  // class first creates the base if needed.
  PyObject* base = i == 0 ? PyExc_Exception : exception_class(kExceptionNames[0]);
  if (!base) return nullptr;
  const std::string qualified = std::string("vexl_store.") + kExceptionNames[i];
  PyObject* cls = PyErr_NewException(qualified.c_str(), base, nullptr);
  if (!cls) return nullptr;  // the interpreter's own error stays set
  // The interpreter lock serialises creation; a concurrent creator could
  // only have run before this point.
  if (cell) {
    Py_DECREF(cls);
    return cell;
  }
  // The cell keeps the reference PyErr_NewException returned; callers get a borrowed one and must
  // not release it.
  cell = cls;
  return cell;
}

// The strings must match kExceptionNames exactly, since a misspelt one would silently raise
// InternalError through index_of. The final return covers a code value that matches no case.
const char* exception_name_for(const VexlError& error) {
  using C = VexlError::Code;
  switch (error.code()) {
    case C::PolicyViolation: return "PolicyViolationError";
    case C::BudgetExceeded: return "BudgetExceededError";
    case C::IdempotencyConflict: return "IdempotencyConflictError";
    case C::WriteConflict: return "WriteConflictError";
    case C::TenantNotFound: return "TenantNotFoundError";
    case C::ScopeViolation: return "ScopeViolationError";
    case C::RateLimitExceeded: return "RateLimitedError";
    case C::MemoryBudgetExceeded: return "MemoryBudgetExceededError";
    case C::SchemaMismatch: return "SchemaMismatchError";
    case C::EventNotFound: return "EventNotFoundError";
    case C::CausalDepthExceeded: return "CausalDepthExceededError";
    case C::WalCorruption: return "WalCorruptionError";
    case C::SstableError: return "SstableError";
    case C::CompactionError: return "CompactionError";
    case C::LockHeldByProcess: return "LockHeldByProcessError";
    case C::IncompatibleLockVersion: return "IncompatibleLockVersionError";
    case C::ReadOnlyMode: return "ReadOnlyModeError";
    case C::QueryParse: return "QueryParseError";
    case C::QueryExecution: return "QueryExecutionError";
    case C::InvalidTenantId: return "InvalidTenantIdError";
    case C::InputValidation: return "InputValidationError";
    case C::Io:
    case C::Serialization:
    case C::Internal: return "InternalError";
  }
  return "InternalError";
}

PyObject* raise(PyObject* type, std::string_view message) {
  // The length is passed explicitly, so the view needs no terminating null. If the text cannot be
  // built, that error is the one left set.
  Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_vexl_error(std::string_view context, const VexlError& error) {
  PyObject* cls = exception_class(exception_name_for(error));
  // When the class cannot be created, the interpreter's error stands in place of the engine's.
  if (!cls) return nullptr;
  std::string message(context);
  message += ": ";
  message += error.message();
  return raise(cls, message);
}

bool check_tenant(std::string_view tenant) {
  if (auto why = TenantId::validate(tenant)) {
    raise_vexl_error("tenant_id", VexlError::invalid_tenant(*why));
    return false;
  }
  return true;
}

}  // namespace vexl::py
