// The arguments of a write (VexlStore.write and Session.write) turned into
// the record they describe, with every check made before the engine is
// touched.
#pragma once

#include <optional>
#include <string>

#include "core/causal_record.h"
#include "python/py_ref.h"

namespace vexl::py {

// `session_tenant` set: the session form (no tenant_id parameter; the
// session's tenant, validated when the session was opened). Returns the
// record, or nothing with a Python error set.
std::optional<CausalRecord> parse_write_arguments(const char* function, PyObject* args,
                                                  PyObject* kwargs,
                                                  const std::optional<std::string>& session_tenant);

// ValueError "<name> must be finite" for a NaN or an infinity: a NaN passes
// every comparison of a risk cap.
bool check_finite(const std::optional<double>& value, const char* name);

}  // namespace vexl::py
