// The module's exception classes and the mapping of engine errors onto them.
//
// Every class derives directly from VexlError, which derives from Exception.
// Each class object is created once per interpreter, on first use, and kept
// while the interpreter lives (interpreter_objects.h).
#pragma once

#include "core/error.h"
#include "python/py_ref.h"

namespace vexl::py {

// The 23 classes in registration order (VexlError first).
inline constexpr const char* kExceptionNames[] = {
    "VexlError",           "PolicyViolationError",     "BudgetExceededError",
    "RateLimitedError",    "MemoryBudgetExceededError", "IdempotencyConflictError",
    "WriteConflictError",  "ScopeViolationError",      "EventNotFoundError",
    "TenantNotFoundError", "CausalDepthExceededError", "InvalidTenantIdError",
    "InputValidationError", "SchemaMismatchError",     "QueryParseError",
    "ReadOnlyModeError",   "LockHeldByProcessError",   "IncompatibleLockVersionError",
    "WalCorruptionError",  "SstableError",             "CompactionError",
    "QueryExecutionError", "InternalError",
};
inline constexpr size_t kExceptionCount = std::size(kExceptionNames);

// The class object (borrowed) of `name`, created on first use; null with a
// Python error set when the interpreter refuses to create it.
PyObject* exception_class(const char* name);

// The class a VexlError variant maps to.
const char* exception_name_for(const VexlError& error);

// Sets the mapped exception with the message "<context>: <error message>";
// returns null for the caller to return.
PyObject* raise_vexl_error(std::string_view context, const VexlError& error);

// Sets `type` (a built-in exception) with `message`; returns null.
PyObject* raise(PyObject* type, std::string_view message);

// InvalidTenantIdError for a refused tenant id ("tenant_id: Invalid tenant
// ID: ..."); true when the id is valid.
bool check_tenant(std::string_view tenant);

}  // namespace vexl::py
