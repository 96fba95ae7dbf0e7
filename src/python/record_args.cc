/*
 * Reads the Python arguments of a write into plain values, then turns those values into a record.
 * The first step needs the interpreter lock, because it reads Python objects and raises errors;
 * the second reports a bad payload as text, so it can run without the lock. `build_record` does
 * not repeat the tenant and finiteness checks, so it relies on `parse_write_arguments` having
 * passed.
 */
#include "python/record_args.h"

#include <cmath>

#include "core/json_reader.h"
#include "core/tenant_id.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"

namespace vexl::py {

// An absent value passes. Raises a Python error, so the interpreter lock must be held.
bool check_finite(const std::optional<double>& value, const char* name) {
  if (value && !std::isfinite(*value)) {
    raise(PyExc_ValueError, std::string(name) + " must be finite");
    return false;
  }
  return true;
}

std::optional<WriteArguments> parse_write_arguments(
    const char* function, PyObject* args, PyObject* kwargs,
    const std::optional<std::string>& session_tenant) {
  const bool store_form = !session_tenant;
  std::vector<PyObject*> v;
  const bool bound =
      store_form
          ? bind({function,
                  {"run_id", "tenant_id", "mem_type", "scope", "payload", "tags", "caused_by",
                   "idempotency_key", "actor", "pack_id", "risk_score", "importance_hint"}},
                 args, kwargs, v)
          : bind({function,
                  {"run_id", "mem_type", "scope", "payload", "tags", "caused_by",
                   "idempotency_key", "actor", "pack_id", "risk_score", "importance_hint"}},
                 args, kwargs, v);
  if (!bound) return std::nullopt;
  // Eleven slots become twelve with the null at index 1, so v[10] is risk_score and v[11]
  // importance_hint in both forms.
  if (!store_form) v.insert(v.begin() + 1, nullptr);  // the session form has no tenant_id

  WriteArguments a;
  std::optional<std::string> tenant, mem_type, scope, payload;
  if (!get_opt_str(v[0], "run_id", a.run_id) || !get_opt_str(v[1], "tenant_id", tenant) ||
      !get_opt_str(v[2], "mem_type", mem_type) || !get_opt_str(v[3], "scope", scope) ||
      !get_opt_str(v[4], "payload", payload) || !get_opt_str_list(v[5], "tags", a.tags) ||
      !get_opt_str_list(v[6], "caused_by", a.caused_by) ||
      !get_opt_str(v[7], "idempotency_key", a.idempotency_key) ||
      !get_opt_str(v[8], "actor", a.actor) || !get_opt_str(v[9], "pack_id", a.pack_id) ||
      !get_opt_f64(v[10], "risk_score", a.risk_score) ||
      !get_opt_f64(v[11], "importance_hint", a.importance_hint))
    return std::nullopt;

  // tenant_id comes after the optional run_id, so `bind` is given no count of required arguments
  // and a missing tenant is caught here.
  if (store_form && !tenant) {
    raise(PyExc_ValueError, "tenant_id is required");
    return std::nullopt;
  }
  auto scope_v = parse_scope(scope.value_or("workspace"));
  if (!scope_v) return std::nullopt;
  auto type_v = parse_mem_type(mem_type.value_or("session"));
  if (!type_v) return std::nullopt;
  a.scope = *scope_v;
  a.type = *type_v;
  // An absent payload is written as an empty JSON object. A given empty string is kept as it is
  // and goes to the parser.
  a.payload = payload ? std::move(*payload) : std::string("{}");
  a.tenant = store_form ? std::move(*tenant) : *session_tenant;

  // The checks below come after the payload's: only when one of them is to
  // fail is the payload parsed here, so that its error still comes first.
  const bool finite = !(a.risk_score && !std::isfinite(*a.risk_score)) &&
                      !(a.importance_hint && !std::isfinite(*a.importance_hint));
  // `validate` gives back something truthy for a bad id and raises nothing, which leaves room for
  // the payload's error to come first. A session's tenant was checked when it was opened.
  const bool tenant_ok = !store_form || !TenantId::validate(a.tenant);
  // With the payload "{" and a NaN risk_score, the caller sees the payload error, not the one
  // about the number. When all is well this block is skipped and the payload is parsed once, in
  // `build_record`.
  if (!finite || !tenant_ok) {
    if (auto body = json::parse(a.payload); !body.ok()) {
      raise(PyExc_ValueError, "Invalid JSON payload: " + body.error().to_string());
      return std::nullopt;
    }
    if (!check_finite(a.risk_score, "risk_score") ||
        !check_finite(a.importance_hint, "importance_hint"))
      return std::nullopt;
    if (store_form && !check_tenant(a.tenant)) return std::nullopt;
  }
  return a;
}

Expected<CausalRecord, std::string> build_record(WriteArguments&& a) {
  auto body = json::parse(a.payload);
  if (!body.ok()) return unexpected("Invalid JSON payload: " + body.error().to_string());
  CausalRecord rec =
      CausalRecord::make(TenantId::make(a.tenant), a.scope, a.type, std::move(*body));
  rec.run_id = std::move(a.run_id);
  // Absent tags, actor or causes leave what `CausalRecord::make` put there.
  if (a.tags) rec.tags = std::move(*a.tags);
  if (a.actor) rec.actor = std::move(*a.actor);
  rec.pack_id = std::move(a.pack_id);
  rec.risk_score = a.risk_score;
  rec.importance_hint = a.importance_hint;
  // A hint is stored twice: as given, and as the record's importance. Without one, importance
  // keeps the value from `make`.
  if (a.importance_hint) rec.importance = *a.importance_hint;
  rec.idempotency_key = std::move(a.idempotency_key);
  // Malformed cause texts are dropped: callers may pass partial fallbacks.
  if (a.caused_by) rec.caused_by = parse_event_ids_lenient(*a.caused_by);
  return rec;
}

}  // namespace vexl::py
