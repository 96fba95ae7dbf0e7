// VexlStore's retention methods: salience assessment, retention
// transitions and skill-retention reconciliation. Arguments are converted
// and checked with the interpreter lock held; the engine work runs without.
#include "cognitive/report_forms.h"
#include "cognitive/retention.h"
#include "core/text.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// The default policy for none; otherwise the text read as a policy (its
// values are the engine's to check).
bool get_policy(const std::optional<std::string>& text, SaliencePolicy& out) {
  // With no text, out stays as the caller made it, so the default policy is simply a
  // default-constructed SaliencePolicy. Callers therefore have to pass a fresh one.
  if (!text) return true;
  auto policy = read_salience_policy(*text);
  if (!policy.ok()) {
    raise(PyExc_ValueError, "invalid policy_json: " + policy.error().to_string());
    return false;
  }
  out = *policy;
  return true;
}

// The id, parsed before the tenant is checked, then the policy.
bool parse_assessed(const std::string& id_text, std::string_view tenant,
                    const std::optional<std::string>& policy_text, std::optional<EventId>& id,
                    SaliencePolicy& policy) {
  // The && chain fixes which error wins: a bad id before a bad tenant, and the policy text last.
  // After a false result id may still be filled, so callers must test the result and not id.
  id = parse_event_id(id_text);
  return id && check_tenant(tenant) && get_policy(policy_text, policy);
}

// The policy lives in this frame and serves this one call. Nothing here stores it, so a later call
// without policy_json is back at the default.
PyObject* assess_salience(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string id_text, tenant;
  std::optional<std::string> policy_text;
  if (!bind({"assess_salience", {"event_id", "tenant_id", "policy_json"}, 2}, args, kwargs, v) ||
      !get_str(v[0], "event_id", id_text) || !get_str(v[1], "tenant_id", tenant) ||
      !get_opt_str(v[2], "policy_json", policy_text))
    return nullptr;
  std::optional<EventId> id;
  SaliencePolicy policy;
  if (!parse_assessed(id_text, tenant, policy_text, id, policy)) return nullptr;
  StorageEngine& e = engine_of(self);
  auto assessment = without_gil([&] { return vexl::assess_salience(e, *id, tenant, policy); });
  if (!assessment.ok()) return raise_vexl_error("assess_salience", assessment.error());
  return str_of(salience_assessment_json(*assessment));
}

// The caller names the new state outright and no policy is involved. Id, tenant, state word and
// evidence ids are checked in that order, all before the engine is called.
PyObject* transition_retention(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string id_text, tenant, state_text, actor;
  std::vector<std::string> evidence_texts;
  std::optional<std::string> key;
  if (!bind({"transition_retention",
             {"event_id", "tenant_id", "new_state", "evidence", "actor", "idempotency_key"},
             5},
            args, kwargs, v) ||
      !get_str(v[0], "event_id", id_text) || !get_str(v[1], "tenant_id", tenant) ||
      !get_str(v[2], "new_state", state_text) || !get_str_list(v[3], "evidence", evidence_texts) ||
      !get_str(v[4], "actor", actor) || !get_opt_str(v[5], "idempotency_key", key))
    return nullptr;
  std::optional<EventId> id = parse_event_id(id_text);
  if (!id || !check_tenant(tenant)) return nullptr;
  std::optional<RetentionState> state = parse_retention_state(state_text);
  // The checks above return nullptr directly because their helpers have set the exception.
  // parse_retention_state only returns an empty optional, so the error is raised here.
  if (!state) return raise(PyExc_ValueError, "Invalid retention state: " + shown_word(state_text));
  std::vector<EventId> evidence;
  if (!parse_event_id_list(evidence_texts, evidence)) return nullptr;
  StorageEngine& e = engine_of(self);
  auto receipt = without_gil([&] {
    return vexl::transition_retention(e, *id, tenant, *state, evidence, std::move(actor),
                                      std::move(key));
  });
  if (!receipt.ok()) return raise_vexl_error("transition_retention", receipt.error());
  return str_of(retention_transition_json(*receipt));
}

// The caller supplies a policy and an actor but no target state; that is left to the engine.
// skill_id goes through the same parse_assessed as the event id in assess_salience, so bad
// arguments are reported in the same order.
PyObject* reconcile_skill_retention(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string id_text, tenant, actor;
  std::optional<std::string> policy_text, key;
  if (!bind({"reconcile_skill_retention",
             {"skill_id", "tenant_id", "actor", "policy_json", "idempotency_key"},
             3},
            args, kwargs, v) ||
      !get_str(v[0], "skill_id", id_text) || !get_str(v[1], "tenant_id", tenant) ||
      !get_str(v[2], "actor", actor) || !get_opt_str(v[3], "policy_json", policy_text) ||
      !get_opt_str(v[4], "idempotency_key", key))
    return nullptr;
  std::optional<EventId> id;
  SaliencePolicy policy;
  if (!parse_assessed(id_text, tenant, policy_text, id, policy)) return nullptr;
  StorageEngine& e = engine_of(self);
  auto receipt = without_gil([&] {
    return vexl::reconcile_skill_retention(e, *id, tenant, policy, std::move(actor),
                                           std::move(key));
  });
  if (!receipt.ok()) return raise_vexl_error("reconcile_skill_retention", receipt.error());
  // The result has two layers: errors were raised above, and an empty optional means there is no
  // transition to report. That becomes the JSON text null, a str and not None, so the caller can
  // hand either reply to a JSON parser.
  if (!receipt->has_value()) return str_of("null");
  // The first star opens the result and the second the optional inside it, which is why both tests
  // have to come before this line.
  return str_of(retention_transition_json(**receipt));
}

}  // namespace

const std::vector<PyMethodDef>& retention_methods() {
  // The flags must fit the function: each one here takes self, args and kwargs, and with
  // METH_KEYWORDS missing CPython would call it with only the first two.
  static const std::vector<PyMethodDef> methods = {
      {"assess_salience", with_keywords(assess_salience), METH_VARARGS | METH_KEYWORDS,
       "assess_salience($self, event_id, tenant_id, policy_json=None)\n--\n\nAssess adaptive "
       "salience and recommend retention without mutating data."},
      {"transition_retention", with_keywords(transition_retention), METH_VARARGS | METH_KEYWORDS,
       "transition_retention($self, event_id, tenant_id, new_state, evidence, actor, "
       "idempotency_key=None)\n--\n\nWrite a reversible, causally evidenced retention "
       "transition."},
      {"reconcile_skill_retention", with_keywords(reconcile_skill_retention),
       METH_VARARGS | METH_KEYWORDS,
       "reconcile_skill_retention($self, skill_id, tenant_id, actor, policy_json=None, "
       "idempotency_key=None)\n--\n\nReconcile a Skill against later evidence and apply "
       "quarantine,\nretirement, or reactivation only when thresholds require a change."},
  };
  return methods;
}

}  // namespace vexl::py
