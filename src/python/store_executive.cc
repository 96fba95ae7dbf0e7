// VexlStore's executive-context and metamemory methods: assemble a bounded
// working context, assess how well it supports an answer, and keep either
// as an audit receipt.
#include "cognitive/executive_context.h"
#include "cognitive/metamemory.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// ValueError "<prefix><reader's text>" when the text does not read.
template <class T>
bool read_json(const json::JResult<T>& got, const char* prefix, T& out) {
  // On failure the ValueError is already set and out is untouched, so callers just return nullptr.
  // Chaining this call with && or || relies on that: false means an exception is pending.
  if (!got.ok()) {
    raise(PyExc_ValueError, std::string(prefix) + got.error().to_string());
    return false;
  }
  // The value is copied, because got is a const reference, usually to a parser's temporary that
  // dies at the end of the caller's full expression.
  out = *got;
  return true;
}

// Arguments become plain C++ values while the interpreter lock is held, the engine runs without
// the lock, and the result goes back as JSON text. The checks in the || chain run left to right
// and stop at the first failure, so the caller sees the error for the first bad argument.
PyObject* assemble_executive_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string query, tenant;
  std::optional<std::string> goal_text, trace_id, policy_text;
  if (!bind({"assemble_executive_context",
             {"query", "tenant_id", "goal_event_id", "trace_id", "policy_json"},
             2},
            args, kwargs, v) ||
      !get_str(v[0], "query", query) || !get_str(v[1], "tenant_id", tenant) ||
      !get_opt_str(v[2], "goal_event_id", goal_text) || !get_opt_str(v[3], "trace_id", trace_id) ||
      !get_opt_str(v[4], "policy_json", policy_text) || !check_tenant(tenant))
    return nullptr;
  // Without goal_event_id the goal stays empty. Text that is given but does not parse fails the
  // call instead of being taken as no goal.
  std::optional<EventId> goal;
  if (goal_text) {
    goal = parse_event_id(*goal_text);
    if (!goal) return nullptr;
  }
  // The default-constructed policy applies when policy_json is omitted. When it is given, the
  // parsed policy replaces the whole object; nothing is merged with these defaults here.
  ExecutiveContextPolicy policy;
  if (policy_text && !read_json(parse_executive_policy(*policy_text),
                                "invalid executive context policy_json: ", policy))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // Other Python threads may run during this call, so the lambda must use C++ values and leave the
  // PyObject pointers in v alone. The vexl:: prefix names the engine-side function rather than
  // this wrapper of the same name.
  auto bundle = without_gil([&] {
    return vexl::assemble_executive_context(e, query, tenant, goal, policy);
  });
  if (!bundle.ok()) return raise_vexl_error("assemble_executive_context", bundle.error());
  return str_of(executive_bundle_json(*bundle));
}

// Takes the bundle as JSON text, the form assemble_executive_context returns, so the caller
// carries it between the two calls. There is no tenant argument: the tenant is the one written in
// the bundle.
PyObject* record_executive_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string bundle_text, actor;
  std::optional<std::string> key;
  if (!bind({"record_executive_context", {"bundle_json", "actor", "idempotency_key"}, 2}, args,
            kwargs, v) ||
      !get_str(v[0], "bundle_json", bundle_text) || !get_str(v[1], "actor", actor) ||
      !get_opt_str(v[2], "idempotency_key", key))
    return nullptr;
  ExecutiveContextBundle bundle;
  // The bundle's tenant is checked before any lookup, as an argument would be.
  if (!read_json(parse_executive_bundle(bundle_text), "invalid bundle_json: ", bundle) ||
      !check_tenant(bundle.tenant_id))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // actor and key are moved into the call, so they must not be read after this point. An omitted
  // idempotency_key arrives as an empty optional.
  auto result = without_gil([&] {
    return vexl::record_executive_context(e, bundle, std::move(actor), std::move(key));
  });
  if (!result.ok()) return raise_vexl_error("record_executive_context", result.error());
  return str_of(executive_receipt_result_json(*result));
}

PyObject* assess_metamemory(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string bundle_text;
  std::optional<std::string> policy_text;
  if (!bind({"assess_metamemory", {"bundle_json", "policy_json"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "bundle_json", bundle_text) ||
      !get_opt_str(v[1], "policy_json", policy_text))
    return nullptr;
  // The bundle is parsed before the policy, so when both texts are malformed the error reported is
  // the one for bundle_json.
  ExecutiveContextBundle bundle;
  if (!read_json(parse_executive_bundle(bundle_text), "invalid bundle_json: ", bundle))
    return nullptr;
  MetamemoryPolicy policy;
  if (policy_text && !read_json(parse_metamemory_policy(*policy_text),
                                "invalid metamemory policy_json: ", policy))
    return nullptr;
  StorageEngine& e = engine_of(self);
  auto assessment = without_gil([&] { return vexl::assess_metamemory(e, bundle, policy); });
  if (!assessment.ok()) return raise_vexl_error("assess_metamemory", assessment.error());
  return str_of(metamemory_assessment_json(*assessment));
}

// Stores an assessment in the JSON form that assess_metamemory returns. Evidence is a separate
// required argument, so three of the four parameters must be given and idempotency_key alone may
// be left out.
PyObject* record_metamemory(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string assessment_text, actor;
  std::vector<std::string> evidence_texts;
  std::optional<std::string> key;
  if (!bind({"record_metamemory", {"assessment_json", "evidence", "actor", "idempotency_key"}, 3},
            args, kwargs, v) ||
      !get_str(v[0], "assessment_json", assessment_text) ||
      !get_str_list(v[1], "evidence", evidence_texts) || !get_str(v[2], "actor", actor) ||
      !get_opt_str(v[3], "idempotency_key", key))
    return nullptr;
  MetamemoryAssessment assessment;
  if (!read_json(parse_metamemory_assessment(assessment_text), "invalid assessment_json: ",
                 assessment) ||
      !check_tenant(assessment.tenant_id))
    return nullptr;
  // The evidence ids are parsed as a list before the engine is reached, so one malformed id fails
  // the whole call and no receipt is attempted.
  std::vector<EventId> evidence;
  if (!parse_event_id_list(evidence_texts, evidence)) return nullptr;
  StorageEngine& e = engine_of(self);
  auto result = without_gil([&] {
    return vexl::record_metamemory(e, assessment, evidence, std::move(actor), std::move(key));
  });
  if (!result.ok()) return raise_vexl_error("record_metamemory", result.error());
  return str_of(metamemory_receipt_result_json(*result));
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. In each doc string, CPython reads the part before the "--" line as the method's
// signature. Names, order and defaults there must be kept in step with the matching bind list by
// hand.
const std::vector<PyMethodDef>& executive_methods() {
  static const std::vector<PyMethodDef> methods = {
      {"assemble_executive_context", with_keywords(assemble_executive_context),
       METH_VARARGS | METH_KEYWORDS,
       "assemble_executive_context($self, query, tenant_id, goal_event_id=None, trace_id=None, "
       "policy_json=None)\n--\n\nAssemble a bounded, authority-aware working context without "
       "executing\nactions or writing an audit receipt."},
      {"record_executive_context", with_keywords(record_executive_context),
       METH_VARARGS | METH_KEYWORDS,
       "record_executive_context($self, bundle_json, actor, idempotency_key=None)\n--\n\nPersist "
       "an immutable causal audit receipt for an assembled context."},
      {"assess_metamemory", with_keywords(assess_metamemory), METH_VARARGS | METH_KEYWORDS,
       "assess_metamemory($self, bundle_json, policy_json=None)\n--\n\nAssess retrieval support, "
       "coverage, conflict, unknown state, and\nabstention need. The returned confidence is not "
       "correctness probability."},
      {"record_metamemory", with_keywords(record_metamemory), METH_VARARGS | METH_KEYWORDS,
       "record_metamemory($self, assessment_json, evidence, actor, idempotency_key=None)\n--\n\n"
       "Persist an immutable, causally evidenced metamemory receipt."},
  };
  return methods;
}

}  // namespace vexl::py
