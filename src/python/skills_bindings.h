// The skills-registry module functions, in registration order. They are
// pure functions over dicts the host stores itself, and keep the
// interpreter lock throughout.
#pragma once

#include "python/py_ref.h"

namespace vexl::py {

extern PyMethodDef kSkillFunctions[11];

}  // namespace vexl::py
