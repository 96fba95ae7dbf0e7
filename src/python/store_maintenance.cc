// VexlStore's import, the garbage-collection sweep, the observed-time query, introspection and summaries.
#include "python/store.h"

namespace vexl::py {

const std::vector<PyMethodDef>& maintenance_methods() {
  static const std::vector<PyMethodDef> methods = {};
  return methods;
}

}  // namespace vexl::py
