// The module's tenant-alias functions, in registration order.
#pragma once

#include "python/py_ref.h"

namespace vexl::py {

extern PyMethodDef kTenantFunctions[5];

}  // namespace vexl::py
