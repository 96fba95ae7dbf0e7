// The five tenant-alias functions: pure, over the fixed alias table.
#include "python/tenant_functions.h"

#include "core/tenant_id.h"
#include "python/args.h"

namespace vexl::py {
namespace {

// Parses the arguments of the four functions that take an id: exactly one, required, given by
// position or as tenant_id. The && matters, since v[0] may be read only once bind has succeeded.
// On false the callers return nullptr, which CPython accepts only with an exception already set.
bool one_tenant(const char* fn, PyObject* args, PyObject* kwargs, std::string& out) {
  std::vector<PyObject*> v;
  return bind({fn, {"tenant_id"}, 1}, args, kwargs, v) && get_str(v[0], "tenant_id", out);
}

PyObject* canonical_for_write(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string t;
  if (!one_tenant("canonical_tenant_for_write", args, kwargs, t)) return nullptr;
  return str_of(tenant_aliases::canonical_tenant_for_write(t));
}

// Resolves the id to its canonical form first, so an alias and its canonical id end in the same
// list: "US" becomes "brinholt-ai-us", which leads, followed by that id's aliases.
PyObject* expand_for_read(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string t;
  if (!one_tenant("expand_tenant_for_read", args, kwargs, t)) return nullptr;
  const std::string canonical = tenant_aliases::canonical_tenant_for_write(t);
  // An unrecognised id comes back from the mapping unchanged and so fails this test; it is then
  // read under its own name alone.
  if (!tenant_aliases::is_canonical_tenant(canonical)) return str_list_of({t});
  std::vector<std::string> out{canonical};
  for (std::string& alias : tenant_aliases::legacy_aliases_for(canonical)) out.push_back(alias);
  return str_list_of(out);
}

PyObject* is_canonical(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string t;
  if (!one_tenant("is_canonical_tenant", args, kwargs, t)) return nullptr;
  return PyBool_FromLong(tenant_aliases::is_canonical_tenant(t));
}

PyObject* is_legacy(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string t;
  if (!one_tenant("is_legacy_tenant", args, kwargs, t)) return nullptr;
  return PyBool_FromLong(tenant_aliases::is_legacy_tenant(t));
}

// METH_NOARGS makes CPython reject any arguments before the call, so both parameters can be
// ignored.
PyObject* all_canonical(PyObject*, PyObject*) {
  return str_list_of(tenant_aliases::all_canonical_tenants());
}

// The wrapped functions take three parameters while PyCFunction takes two; going through void
// (*)() keeps compilers from warning about the mismatched cast. The call is correct only if the
// table entry also carries METH_KEYWORDS, which makes CPython pass kwargs.
#define KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace

// No null entry ends the table, so a consumer must go by the count of 5. In each docstring the
// first line up to "--" is what CPython exposes as __text_signature__; keep that form, with the
// name matching the entry.
PyMethodDef kTenantFunctions[5] = {
    {"canonical_tenant_for_write", KW(canonical_for_write), METH_VARARGS | METH_KEYWORDS,
     "canonical_tenant_for_write(tenant_id)\n--\n\nThe canonical tenant id to write under: a "
     "legacy alias maps to its canonical id (\"US\" -> \"brinholt-ai-us\", \"IN\" -> "
     "\"brinholt-ai-in\", \"vexl-store\" -> \"vexl-store-data\"); anything unrecognised is "
     "returned unchanged."},
    {"expand_tenant_for_read", KW(expand_for_read), METH_VARARGS | METH_KEYWORDS,
     "expand_tenant_for_read(tenant_id)\n--\n\nThe tenant ids to read from: a canonical id or "
     "one of its legacy aliases gives the same list, canonical first, so merged read results "
     "put the newer naming first; any other id gives a list of itself."},
    {"is_canonical_tenant", KW(is_canonical), METH_VARARGS | METH_KEYWORDS,
     "is_canonical_tenant(tenant_id)\n--\n\nDiagnostics helper: whether the id is one of the "
     "canonical tenant ids."},
    {"is_legacy_tenant", KW(is_legacy), METH_VARARGS | METH_KEYWORDS,
     "is_legacy_tenant(tenant_id)\n--\n\nDiagnostics helper: whether the id is a legacy alias."},
    {"all_canonical_tenants", all_canonical, METH_NOARGS,
     "all_canonical_tenants()\n--\n\nAll canonical tenant ids, in table order: the list a tenant "
     "selector offers."},
};

}  // namespace vexl::py
