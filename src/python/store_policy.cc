// VexlStore's policy slots, pre-flight policy check and recall weights.
// The slots and weights live in the engine's memory only.
#include <charconv>
#include <cmath>

#include "core/json_reader.h"
#include "core/text.h"
#include "policy/policy.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/record_args.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// The shortest text that reads back as the same 32-bit float; whole numbers
// without ".0", "NaN", "inf", "-inf".
std::string f32_text(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // With no format given, to_chars picks the shortest digits that read back as the same float:
  // 1.1f gives "1.1", where widening to double first would give 1.100000023841858. Such a form is
  // far shorter than 64 characters, so ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, end);
}

// Turns the text into a policy for both load methods. When nullopt comes back the ValueError is
// already set, so a caller just returns nullptr.
std::optional<Policy> parse_policy(const std::string& toml) {
  auto policy = Policy::from_toml(toml);
  if (!policy.ok()) {
    raise(PyExc_ValueError, "invalid policy TOML: " + policy.error().display);
    return std::nullopt;
  }
  return std::move(*policy);
}

// Shared argument reading for the methods here whose only argument is a tenant id. The steps are
// chained with && because v[0] may be read only once bind has succeeded; on false the caller
// returns nullptr.
bool one_tenant(const char* fn, PyObject* args, PyObject* kwargs, std::string& tenant) {
  std::vector<PyObject*> v;
  return bind({fn, {"tenant_id"}, 1}, args, kwargs, v) && get_str(v[0], "tenant_id", tenant) &&
         check_tenant(tenant);
}

// The document is parsed in full before set_global runs, so text that does not parse leaves the
// policy already in the slot as it was.
PyObject* load_policy_toml(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string toml;
  if (!bind({"load_policy_toml", {"toml_str"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "toml_str", toml))
    return nullptr;
  auto policy = parse_policy(toml);
  if (!policy) return nullptr;
  engine_of(self).policies().set_global(std::move(*policy));
  Py_RETURN_NONE;
}

// Both checks come before set_for_tenant, so a bad document or tenant id changes no slot. When
// both are bad, the caller sees the TOML error.
PyObject* load_policy_toml_for_tenant(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, toml;
  if (!bind({"load_policy_toml_for_tenant", {"tenant_id", "toml_str"}, 2}, args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "toml_str", toml))
    return nullptr;
  auto policy = parse_policy(toml);  // the document is checked before the tenant
  if (!policy || !check_tenant(tenant)) return nullptr;
  engine_of(self).policies().set_for_tenant(tenant, std::move(*policy));
  Py_RETURN_NONE;
}

PyObject* clear_policy(PyObject* self, PyObject*) {
  engine_of(self).policies().clear_global();
  Py_RETURN_NONE;
}

PyObject* has_policy(PyObject* self, PyObject*) {
  return PyBool_FromLong(engine_of(self).has_policy());
}

PyObject* clear_policy_for_tenant(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string tenant;
  if (!one_tenant("clear_policy_for_tenant", args, kwargs, tenant)) return nullptr;
  return PyBool_FromLong(engine_of(self).policies().clear_for_tenant(tenant));
}

PyObject* has_policy_for_tenant(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string tenant;
  if (!one_tenant("has_policy_for_tenant", args, kwargs, tenant)) return nullptr;
  return PyBool_FromLong(engine_of(self).policies().has_for_tenant(tenant));
}

PyObject* tenant_policy_count(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(engine_of(self).tenant_policy_count());
}

// Builds a record from the proposed write and a context from the other arguments, has the engine
// judge the pair and turns the report into a dict. Conversions, 32-bit limits, scope, payload,
// risk score, tenant, mode and signals are checked in that order, and the first failure decides
// the exception.
PyObject* check_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"check_policy",
             {"tenant_id", "payload_json", "risk_score", "est_cost_cents", "capabilities", "scope",
              "mode", "current_regime", "open_position_count", "kill_switch_signals_json",
              "cumulative_spend_cents"},
             1},
            args, kwargs, v))
    return nullptr;
  // These initial values are the defaults: a getter leaves its target alone when the argument was
  // omitted. They have to agree with the defaults named in the method's docstring.
  std::string tenant, payload = "{}", scope = "workspace", mode = "manual";
  std::optional<double> risk;
  std::optional<uint64_t> cost;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::string> regime, signals_json;
  uint64_t open_positions = 0, spend = 0;
  if (!get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "payload_json", payload) ||
      !get_opt_f64(v[2], "risk_score", risk) || !get_opt_u64(v[3], "est_cost_cents", cost) ||
      !get_opt_str_list(v[4], "capabilities", capabilities) || !get_str(v[5], "scope", scope) ||
      !get_str(v[6], "mode", mode) || !get_opt_str(v[7], "current_regime", regime) ||
      !get_u64(v[8], "open_position_count", open_positions) ||
      !get_opt_str(v[9], "kill_switch_signals_json", signals_json) ||
      !get_u64(v[10], "cumulative_spend_cents", spend))
    return nullptr;
  // The record takes the cost as 32 bits. Without this test the cast further down would wrap, and
  // a cost of 4294967296 would be judged as 0.
  if (cost && *cost > UINT32_MAX)
    return raise(PyExc_OverflowError, "est_cost_cents does not fit in 32 bits");
  // The context's counter is cast to 32 bits too, so 4294967297 open positions would otherwise be
  // judged as 1.
  if (open_positions > UINT32_MAX)
    return raise(PyExc_OverflowError, "open_position_count does not fit in 32 bits");

  auto scope_v = parse_scope(scope);
  if (!scope_v) return nullptr;
  auto body = json::parse(payload);
  if (!body.ok()) return raise(PyExc_ValueError, "invalid payload_json: " + body.error().to_string());
  // The same refusal as a write: a check must never allow what a write refuses.
  if (!check_finite(risk, "risk_score")) return nullptr;
  if (!check_tenant(tenant)) return nullptr;
  CausalRecord rec = CausalRecord::make(TenantId::make(tenant), *scope_v, MemoryType::LongTerm,
                                        std::move(*body));
  rec.risk_score = risk;
  if (cost) rec.est_cost_cents = static_cast<uint32_t>(*cost);
  if (capabilities) rec.capabilities = std::move(*capabilities);

  PolicyContext ctx;
  auto mode_v = operating_mode_from_name(mode);
  if (!mode_v)
    return raise(PyExc_ValueError,
                 "mode must be 'manual' | 'semi_auto' | 'auto', got: " + debug_quote(shown_word(mode)));
  ctx.mode = *mode_v;
  if (signals_json) {
    auto parsed = json::parse(*signals_json);
    // An empty why means the signals were accepted, so a failing branch has to put text in it or
    // the ValueError below would be skipped.
    std::string why;
    if (!parsed.ok()) {
      why = parsed.error().to_string();
    } else if (!parsed->is_object()) {
      why = "expected a JSON object of numbers";
    } else {
      // One bad signal refuses the whole call: {"a": 1, "b": "x"} fails because of b, even if a
      // was stored already, and the half-filled map goes away with ctx. An empty object passes and
      // adds no signals.
      for (const auto& [key, value] : parsed->as_object()) {
        if (!value.is_number()) {
          why = "signal " + debug_quote(shown_word(key)) + " is not a number";
          break;
        }
        ctx.signals[key] = value.number_as_f64();
      }
    }
    if (!why.empty()) return raise(PyExc_ValueError, "invalid kill_switch_signals_json: " + why);
  }
  ctx.current_regime = regime;
  ctx.cumulative_spend_cents = spend;
  ctx.open_position_count = static_cast<uint32_t>(open_positions);

  StorageEngine& e = engine_of(self);
  // The lambda touches only C++ values, since no Python object may be used without the interpreter
  // lock. The result dict is built after the lock is held again.
  PolicyCheckReport report = without_gil([&] { return e.check_policy(rec, ctx); });
  std::string decision(json_name(report.decision));
  for (char& c : decision) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Ref d(PyDict_New());
  Ref applied(str_list(report.policies_applied));
  if (!d || !applied) return nullptr;
  // Gives a new reference in both cases, None included, so the cleanup loop can release each value
  // the same way.
  auto opt = [](const std::optional<std::string>& s) -> PyObject* {
    if (!s) Py_RETURN_NONE;
    return str_of(*s);
  };
  // The array owns one reference per value, and applied gives up its own through release(). A
  // return between here and the end of the loop would leak them.
  const std::pair<const char*, PyObject*> items[] = {
      {"decision", str_of(decision)},
      {"policies_applied", applied.release()},
      {"violated_rule", opt(report.violated_rule)},
      {"message", opt(report.message)},
      {"latency_us", PyLong_FromUnsignedLongLong(report.latency_us)},
  };
  bool ok = true;
  // PyDict_SetItemString takes a reference of its own, so each value is released here whether or
  // not it went in. After a failure ok stays false: later values are not inserted but still
  // released, and Py_XDECREF accepts a null one.
  for (const auto& [key, value] : items) {
    ok = ok && value && PyDict_SetItemString(d.get(), key, value) == 0;
    Py_XDECREF(value);
  }
  return ok ? d.release() : nullptr;
}

// kDefaultWeights, the arguments after tenant_id in set_recall_weights and the arrays given to
// weights_dict all follow this order. Reordering one of them alone would attach weights to the
// wrong names.
constexpr const char* kWeightNames[5] = {"similarity", "recency", "causal_proximity", "importance",
                                         "tag_overlap"};
constexpr float kDefaultWeights[5] = {0.40f, 0.20f, 0.15f, 0.15f, 0.10f};

// Each float is widened to double for Python, so the default 0.40f is seen there as
// 0.4000000059604645. f drops its reference at the end of each turn, as the dict holds another.
PyObject* weights_dict(const float (&w)[5]) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (int i = 0; i < 5; ++i) {
    Ref f(PyFloat_FromDouble(w[i]));
    if (!f || PyDict_SetItemString(d.get(), kWeightNames[i], f.get()) != 0) return nullptr;
  }
  return d.release();
}

// Replaces all five weights at once. An omitted one goes back to its default, not to the value
// stored earlier: similarity=0.50 alone makes 0.50 + 0.20 + 0.15 + 0.15 + 0.10 = 1.10 and is
// refused, while adding recency=0.10 brings the sum to 1.0.
PyObject* set_recall_weights(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  if (!bind({"set_recall_weights", {"tenant_id", "similarity", "recency", "causal_proximity",
                                    "importance", "tag_overlap"}, 1},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant))
    return nullptr;
  float w[5];
  for (int i = 0; i < 5; ++i) {
    double x = kDefaultWeights[i];
    if (!get_f64(v[i + 1], kWeightNames[i], x)) return nullptr;
    // Narrowed before the checks, so they judge the value that is stored: 1.00000001 becomes 1.0f
    // and passes.
    w[i] = static_cast<float>(x);
  }
  if (!check_tenant(tenant)) return nullptr;
  std::string problem;
  // The range test is negated because NaN fails both comparisons and is thus refused. The loop
  // stops at the first bad weight, so only that one is reported.
  for (int i = 0; i < 5 && problem.empty(); ++i)
    if (!(w[i] >= 0.0f && w[i] <= 1.0f))
      problem = std::string(kWeightNames[i]) + " weight must be in [0.0, 1.0], got " + f32_text(w[i]);
  if (problem.empty()) {
    // Reached only when all five weights are in range. The margin allows for rounding: three
    // weights of 0.333 and two of 0 sum to 0.999 and pass, while a sum of 0.98 is refused.
    float sum = 0.0f;
    for (float x : w) sum += x;
    if (std::fabs(sum - 1.0f) > 0.01f) problem = "weights must sum to ~1.0, got " + f32_text(sum);
  }
  if (!problem.empty())
    return raise(PyExc_ValueError, "Invalid weights: " + VexlError::internal(problem).message());
  engine_of(self).set_recall_weights(tenant, RecallWeights{w[0], w[1], w[2], w[3], w[4]});
  Py_RETURN_NONE;
}

PyObject* get_recall_weights(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string tenant;
  if (!one_tenant("get_recall_weights", args, kwargs, tenant)) return nullptr;
  // A tenant with nothing stored gets the defaults, not None or an error, so the reply does not
  // show whether weights were ever set.
  auto stored = engine_of(self).recall_weights(tenant);
  if (!stored) return weights_dict(kDefaultWeights);
  const float w[5] = {stored->similarity, stored->recency, stored->causal_proximity,
                      stored->importance, stored->tag_overlap};
  return weights_dict(w);
}

}  // namespace

const std::vector<PyMethodDef>& policy_methods() {
  // Built once, on the first call, and kept from then on, because CPython goes on pointing into a
  // PyMethodDef after making a method from it. No null entry closes the list, so it cannot serve
  // as a type's method table by itself.
  static const std::vector<PyMethodDef> methods = {
      {"load_policy_toml", with_keywords(load_policy_toml), METH_VARARGS | METH_KEYWORDS,
       "load_policy_toml($self, toml_str)\n--\n\nLoads a TOML policy document into the global "
       "slot, replacing the one there. Writes it refuses raise PolicyViolationError. Held in "
       "memory only."},
      {"clear_policy", clear_policy, METH_NOARGS,
       "clear_policy($self)\n--\n\nEmpties the global policy slot."},
      {"has_policy", has_policy, METH_NOARGS,
       "has_policy($self)\n--\n\nWhether the global policy slot holds a policy."},
      {"load_policy_toml_for_tenant", with_keywords(load_policy_toml_for_tenant), METH_VARARGS | METH_KEYWORDS,
       "load_policy_toml_for_tenant($self, tenant_id, toml_str)\n--\n\nLoads a TOML policy "
       "document for one tenant; it replaces the global policy for that tenant's writes."},
      {"clear_policy_for_tenant", with_keywords(clear_policy_for_tenant), METH_VARARGS | METH_KEYWORDS,
       "clear_policy_for_tenant($self, tenant_id)\n--\n\nRemoves the tenant's policy slot; True "
       "when there was one."},
      {"has_policy_for_tenant", with_keywords(has_policy_for_tenant), METH_VARARGS | METH_KEYWORDS,
       "has_policy_for_tenant($self, tenant_id)\n--\n\nWhether the tenant has a policy slot of "
       "its own."},
      {"tenant_policy_count", tenant_policy_count, METH_NOARGS,
       "tenant_policy_count($self)\n--\n\nThe number of tenant policy slots."},
      {"check_policy", with_keywords(check_policy), METH_VARARGS | METH_KEYWORDS,
       "check_policy($self, tenant_id, payload_json=..., risk_score=None, est_cost_cents=None, "
       "capabilities=None, scope=..., mode=..., current_regime=None, open_position_count=0, "
       "kill_switch_signals_json=None, cumulative_spend_cents=0)\n--\n\nWhether a proposed "
       "write would be allowed, without writing anything. payload_json defaults to \"{}\", scope "
       "to \"workspace\", mode to \"manual\" (modes: \"manual\", \"semi_auto\", \"auto\"). "
       "Returns {decision (\"allow\", \"challenge\", \"degrade\", \"sandbox\" or \"block\"), "
       "policies_applied, violated_rule, message, latency_us}."},
      {"set_recall_weights", with_keywords(set_recall_weights), METH_VARARGS | METH_KEYWORDS,
       "set_recall_weights($self, tenant_id, similarity=0.40, recency=0.20, "
       "causal_proximity=0.15, importance=0.15, tag_overlap=0.10)\n--\n\nStores the tenant's "
       "recall weights: each must be in [0.0, 1.0] and they must sum to about 1.0."},
      {"get_recall_weights", with_keywords(get_recall_weights), METH_VARARGS | METH_KEYWORDS,
       "get_recall_weights($self, tenant_id)\n--\n\nThe tenant's recall weights (the defaults "
       "when none were set)."},
  };
  return methods;
}

}  // namespace vexl::py
