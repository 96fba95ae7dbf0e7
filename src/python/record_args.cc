#include "python/record_args.h"

#include <cmath>

#include "core/json_reader.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"

namespace vexl::py {

bool check_finite(const std::optional<double>& value, const char* name) {
  if (value && !std::isfinite(*value)) {
    raise(PyExc_ValueError, std::string(name) + " must be finite");
    return false;
  }
  return true;
}

std::optional<CausalRecord> parse_write_arguments(const char* function, PyObject* args,
                                                  PyObject* kwargs,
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
  if (!store_form) v.insert(v.begin() + 1, nullptr);  // the session form has no tenant_id

  std::optional<std::string> run_id, tenant, mem_type, scope, payload, idem, actor, pack_id;
  std::optional<std::vector<std::string>> tags, caused_by;
  std::optional<double> risk, importance_hint;
  if (!get_opt_str(v[0], "run_id", run_id) || !get_opt_str(v[1], "tenant_id", tenant) ||
      !get_opt_str(v[2], "mem_type", mem_type) || !get_opt_str(v[3], "scope", scope) ||
      !get_opt_str(v[4], "payload", payload) || !get_opt_str_list(v[5], "tags", tags) ||
      !get_opt_str_list(v[6], "caused_by", caused_by) ||
      !get_opt_str(v[7], "idempotency_key", idem) || !get_opt_str(v[8], "actor", actor) ||
      !get_opt_str(v[9], "pack_id", pack_id) || !get_opt_f64(v[10], "risk_score", risk) ||
      !get_opt_f64(v[11], "importance_hint", importance_hint))
    return std::nullopt;

  if (store_form && !tenant) {
    raise(PyExc_ValueError, "tenant_id is required");
    return std::nullopt;
  }
  auto scope_v = parse_scope(scope.value_or("workspace"));
  if (!scope_v) return std::nullopt;
  auto type_v = parse_mem_type(mem_type.value_or("session"));
  if (!type_v) return std::nullopt;
  auto body = json::parse(payload.value_or("{}"));
  if (!body.ok()) {
    raise(PyExc_ValueError, "Invalid JSON payload: " + body.error().to_string());
    return std::nullopt;
  }
  if (!check_finite(risk, "risk_score") || !check_finite(importance_hint, "importance_hint"))
    return std::nullopt;
  const std::string& owner = store_form ? *tenant : *session_tenant;
  if (store_form && !check_tenant(owner)) return std::nullopt;

  CausalRecord rec = CausalRecord::make(TenantId::make(owner), *scope_v, *type_v, std::move(*body));
  rec.run_id = run_id;
  if (tags) rec.tags = std::move(*tags);
  if (actor) rec.actor = std::move(*actor);
  rec.pack_id = pack_id;
  rec.risk_score = risk;
  rec.importance_hint = importance_hint;
  if (importance_hint) rec.importance = *importance_hint;
  rec.idempotency_key = idem;
  // Malformed cause texts are dropped: callers may pass partial fallbacks.
  if (caused_by) rec.caused_by = parse_event_ids_lenient(*caused_by);
  return rec;
}

}  // namespace vexl::py
