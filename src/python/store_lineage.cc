// VexlStore's soft delete, causal lookups, current head, supersede, revoke and reconsolidate.
#include "python/store.h"

namespace vexl::py {

const std::vector<PyMethodDef>& lineage_methods() {
  static const std::vector<PyMethodDef> methods = {};
  return methods;
}

}  // namespace vexl::py
