// VexlStore's consolidation methods: the read-only held-out promotion gate,
// freezing a replay-derived proposal, and promoting it to a skill.
#include "cognitive/promotion.h"
#include "core/json_reader.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// The gate options in signature order; the defaults are the methods' own.
bool get_gate_options(PyObject* events, PyObject* sources, PyObject* rate, PyObject* wilson,
                      PromotionGateOptions& out) {
  // Starting from a fresh struct gives omitted counts the struct's own defaults. The two rates are
  // different: their defaults are the local values below, which replace whatever the struct holds.
  out = PromotionGateOptions{};
  // Read as doubles because get_f64 fills a double, then narrowed to the struct's floats. An
  // omitted rate therefore reaches the gate as 0.80 rounded to float.
  double min_rate = 0.80, min_wilson = 0.50;
  // On failure `out` may be partly filled. Both callers return at once and never read it.
  if (!get_u64(events, "min_validation_events", out.min_validation_events) ||
      !get_u64(sources, "min_independent_sources", out.min_independent_sources) ||
      !get_f64(rate, "min_success_rate", min_rate) ||
      !get_f64(wilson, "min_wilson_lower_bound", min_wilson))
    return false;
  out.min_success_rate = static_cast<float>(min_rate);
  out.min_wilson_lower_bound = static_cast<float>(min_wilson);
  return true;
}

// The receipt and proposal ids, in that order: the first bad one raises.
bool get_ids(const std::string& receipt_text, const std::string& proposal_text, EventId& receipt,
             EventId& proposal) {
  // Both ids are parsed before either output is written, so a false return leaves `receipt` and
  // `proposal` as they were. parse_event_id has set the exception by then.
  auto r = parse_event_id(receipt_text);
  if (!r) return false;
  auto p = parse_event_id(proposal_text);
  if (!p) return false;
  receipt = *r;
  proposal = *p;
  return true;
}

// Returns the report as JSON text, not as a dict, so Python callers parse it themselves. A report
// that could not be produced raises instead.
PyObject* evaluate_skill_promotion(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, receipt_text, proposal_text;
  PromotionGateOptions options;
  EventId receipt, proposal;
  // Three arguments are required; v[3] to v[6] are the gate options in the order get_gate_options
  // expects. The || chain stops at the first failure, so exactly one check sets the exception: a
  // call with a bad tenant and a malformed receipt id reports the tenant.
  if (!bind({"evaluate_skill_promotion",
             {"tenant_id", "replay_receipt_id", "proposal_id", "min_validation_events",
              "min_independent_sources", "min_success_rate", "min_wilson_lower_bound"},
             3},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "replay_receipt_id", receipt_text) ||
      !get_str(v[2], "proposal_id", proposal_text) ||
      !get_gate_options(v[3], v[4], v[5], v[6], options) || !check_tenant(tenant) ||
      !get_ids(receipt_text, proposal_text, receipt, proposal))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // The arguments are captured by reference, which holds because without_gil hands back the
  // finished result before these locals go away.
  auto report = without_gil(
      [&] { return vexl::evaluate_skill_promotion(e, tenant, receipt, proposal, options); });
  // raise_vexl_error gets the method's name along with the engine's error.
  if (!report.ok()) return raise_vexl_error("evaluate_skill_promotion", report.error());
  return str_of(promotion_report_json(*report));
}

// Takes the proposal as JSON text and returns the new event's id as text. That id is what the
// other two methods take as proposal_id.
PyObject* propose_consolidated_skill(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, receipt_text, subject, proposal_text, actor;
  // Stays empty when the caller gives no key, which keeps "no key" apart from an empty string.
  std::optional<std::string> key;
  if (!bind({"propose_consolidated_skill",
             {"tenant_id", "replay_receipt_id", "subject", "proposal_json", "actor",
              "idempotency_key"},
             5},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "replay_receipt_id", receipt_text) ||
      !get_str(v[2], "subject", subject) || !get_str(v[3], "proposal_json", proposal_text) ||
      !get_str(v[4], "actor", actor) || !get_opt_str(v[5], "idempotency_key", key) ||
      !check_tenant(tenant))
    return nullptr;
  // Parsed before the JSON, so a malformed receipt id is the error reported when both are bad.
  auto receipt = parse_event_id(receipt_text);
  if (!receipt) return nullptr;
  // Parsed here, with the interpreter lock held, so malformed text raises ValueError and never
  // reaches the engine.
  auto proposal = json::parse(proposal_text);
  if (!proposal.ok())
    return raise(PyExc_ValueError, "invalid proposal_json: " + proposal.error().to_string());
  StorageEngine& e = engine_of(self);
  // subject, the parsed proposal, actor and key are moved into the engine call and must not be
  // read afterwards. The code below uses only `id`.
  auto id = without_gil([&] {
    return vexl::propose_consolidated_skill(e, tenant, *receipt, std::move(subject),
                                            std::move(proposal).value(), std::move(actor),
                                            std::move(key));
  });
  if (!id.ok()) return raise_vexl_error("propose_consolidated_skill", id.error());
  return str_of(id->to_string());
}

// Takes the same gate options as evaluate_skill_promotion but nothing from an earlier evaluation.
// A caller who evaluated with a stricter threshold, say min_success_rate=0.95, must pass it again
// here or the default 0.80 applies.
PyObject* promote_consolidated_skill(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, receipt_text, proposal_text, actor;
  std::optional<std::string> key;
  PromotionGateOptions options;
  EventId receipt, proposal;
  // Four arguments are required. idempotency_key sits before the gate options in the signature, so
  // these are v[5] to v[8] here and not v[3] to v[6].
  if (!bind({"promote_consolidated_skill",
             {"tenant_id", "replay_receipt_id", "proposal_id", "actor", "idempotency_key",
              "min_validation_events", "min_independent_sources", "min_success_rate",
              "min_wilson_lower_bound"},
             4},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "replay_receipt_id", receipt_text) ||
      !get_str(v[2], "proposal_id", proposal_text) || !get_str(v[3], "actor", actor) ||
      !get_opt_str(v[4], "idempotency_key", key) ||
      !get_gate_options(v[5], v[6], v[7], v[8], options) || !check_tenant(tenant) ||
      !get_ids(receipt_text, proposal_text, receipt, proposal))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // Only actor and key are moved. Neither may be used after this call, for instance in an error
  // message.
  auto outcome = without_gil([&] {
    return vexl::promote_consolidated_skill(e, tenant, receipt, proposal, options,
                                            std::move(actor), std::move(key));
  });
  if (!outcome.ok()) return raise_vexl_error("promote_consolidated_skill", outcome.error());
  // JSON text again, like the evaluation's report, though the outcome has a form of its own.
  return str_of(promotion_outcome_json(*outcome));
}

}  // namespace

// Built once on first use and kept for the life of the process, because CPython holds pointers to
// the entries.
const std::vector<PyMethodDef>& consolidation_methods() {
  // The gate defaults appear in two signature texts. The counts 5 and 2 must match
  // PromotionGateOptions, and 0.80 and 0.50 must match get_gate_options; nothing checks this at
  // build time.
  static const std::vector<PyMethodDef> methods = {
      {"evaluate_skill_promotion", with_keywords(evaluate_skill_promotion),
       METH_VARARGS | METH_KEYWORDS,
       "evaluate_skill_promotion($self, tenant_id, replay_receipt_id, proposal_id, "
       "min_validation_events=5, min_independent_sources=2, min_success_rate=0.80, "
       "min_wilson_lower_bound=0.50)\n--\n\nRead-only held-out promotion evaluation with "
       "calibrated confidence."},
      {"propose_consolidated_skill", with_keywords(propose_consolidated_skill),
       METH_VARARGS | METH_KEYWORDS,
       "propose_consolidated_skill($self, tenant_id, replay_receipt_id, subject, proposal_json, "
       "actor, idempotency_key=None)\n--\n\nFreeze a replay-derived skill hypothesis before "
       "held-out validation."},
      {"promote_consolidated_skill", with_keywords(promote_consolidated_skill),
       METH_VARARGS | METH_KEYWORDS,
       "promote_consolidated_skill($self, tenant_id, replay_receipt_id, proposal_id, actor, "
       "idempotency_key=None, min_validation_events=5, min_independent_sources=2, "
       "min_success_rate=0.80, min_wilson_lower_bound=0.50)\n--\n\nPromote only when the frozen "
       "proposal passes the held-out gate."},
  };
  return methods;
}

}  // namespace vexl::py
