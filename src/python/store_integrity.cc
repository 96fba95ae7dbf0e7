// VexlStore's consistency checks, named snapshots and rollback, export.
#include "python/store.h"

namespace vexl::py {

const std::vector<PyMethodDef>& integrity_methods() {
  static const std::vector<PyMethodDef> methods = {};
  return methods;
}

}  // namespace vexl::py
