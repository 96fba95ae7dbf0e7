// VexlStore's prospective memory methods: register an intention, evaluate
// one, list the eligible ones and move one through its lifecycle. None of
// them runs an intention's action.
#include "cognitive/prospective.h"
#include "core/text.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// An optional event id text, parsed once the other arguments passed: ValueError
// set and false when it does not parse.
bool parse_opt_event_id(const std::optional<std::string>& text, std::optional<EventId>& out) {
  // No id given counts as success and leaves out empty, so callers test the return value for
  // failure and out for presence.
  if (!text) return true;
  out = parse_event_id(*text);
  return out.has_value();
}

// Checks run from argument conversion through tenant, scope and intention to the evidence ids, and
// the engine is called only after they have all passed. The vexl:: prefix on that call names the
// engine function, not this wrapper of the same name.
PyObject* register_prospective(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, scope_word, intention_json, actor;
  std::vector<std::string> evidence_texts;
  std::optional<std::string> key;
  if (!bind({"register_prospective",
             {"tenant_id", "scope", "intention_json", "evidence", "actor", "idempotency_key"},
             5},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "scope", scope_word) ||
      !get_str(v[2], "intention_json", intention_json) ||
      !get_str_list(v[3], "evidence", evidence_texts) || !get_str(v[4], "actor", actor) ||
      !get_opt_str(v[5], "idempotency_key", key) || !check_tenant(tenant))
    return nullptr;
  std::optional<MemoryScope> scope = parse_scope(scope_word);
  if (!scope) return nullptr;
  auto intention = parse_prospective_intention(intention_json);
  if (!intention.ok())
    return raise(PyExc_ValueError, "invalid intention_json: " + intention.error().to_string());
  std::vector<EventId> evidence;
  if (!parse_event_id_list(evidence_texts, evidence)) return nullptr;
  StorageEngine& e = engine_of(self);
  // The lambda works on C++ values made from the arguments, so it needs no Python object while the
  // lock is released. actor and key are moved into the call and must not be read afterwards.
  auto id = without_gil([&] {
    return vexl::register_prospective(e, tenant, *scope, *intention, evidence, std::move(actor),
                                      std::move(key));
  });
  // An engine error becomes a Python exception only here, with the lock held again; raising inside
  // the lambda would touch interpreter state without it.
  if (!id.ok()) return raise_vexl_error("register_prospective", id.error());
  return str_of(id->to_string());
}

// The intention id is parsed before the tenant is checked and the context id after it, so with
// several bad ids or words the intention id is the one reported.
PyObject* evaluate_prospective(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string intention_text, tenant;
  std::optional<std::string> context_arg;
  std::optional<uint64_t> now_packed;
  if (!bind({"evaluate_prospective",
             {"intention_id", "tenant_id", "context_event_id", "now_packed"},
             2},
            args, kwargs, v) ||
      !get_str(v[0], "intention_id", intention_text) || !get_str(v[1], "tenant_id", tenant) ||
      !get_opt_str(v[2], "context_event_id", context_arg) ||
      !get_opt_u64(v[3], "now_packed", now_packed))
    return nullptr;
  std::optional<EventId> intention = parse_event_id(intention_text);
  if (!intention || !check_tenant(tenant)) return nullptr;
  std::optional<EventId> context;
  if (!parse_opt_event_id(context_arg, context)) return nullptr;
  StorageEngine& e = engine_of(self);
  // now_packed is an optional so that an explicit 0 differs from no time at all: 0 goes to
  // evaluate_prospective_at as a timestamp, and only an omitted argument takes the other call.
  auto evaluation = without_gil([&] {
    // With an explicit time the clock is left alone.
    return now_packed ? vexl::evaluate_prospective_at(e, *intention, tenant, context,
                                                      HybridTimestamp::from_packed(*now_packed))
                      : vexl::evaluate_prospective(e, *intention, tenant, context);
  });
  if (!evaluation.ok()) return raise_vexl_error("evaluate_prospective", evaluation.error());
  return str_of(prospective_evaluation_json(*evaluation));
}

// Here the caller must supply the time, so now_packed is a plain integer and one of the two
// required arguments. limit starts at its default of 100 and is passed on with no range check
// added here.
PyObject* list_eligible_prospective(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  uint64_t now_packed = 0;
  uint64_t limit = 100;
  std::optional<std::string> context_arg;
  std::optional<EventId> context;
  if (!bind({"list_eligible_prospective", {"tenant_id", "now_packed", "context_event_id", "limit"},
             2},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_u64(v[1], "now_packed", now_packed) ||
      !get_opt_str(v[2], "context_event_id", context_arg) || !get_u64(v[3], "limit", limit) ||
      !check_tenant(tenant) || !parse_opt_event_id(context_arg, context))
    return nullptr;
  StorageEngine& e = engine_of(self);
  auto listed = without_gil([&] {
    return vexl::list_eligible_prospective(e, tenant, HybridTimestamp::from_packed(now_packed),
                                           context, limit);
  });
  if (!listed.ok()) return raise_vexl_error("list_eligible_prospective", listed.error());
  // Each element is already JSON text, so the array is joined by hand. A comma goes before each
  // element but the first: an empty list gives [], two elements give [a,b].
  std::string out = "[";
  for (size_t i = 0; i < listed->size(); ++i) {
    if (i) out += ',';
    out += prospective_evaluation_json((*listed)[i]);
  }
  out += ']';
  return str_of(out);
}

// Reads the target state for transition_prospective and sets the ValueError itself when it returns
// nothing. An unknown word and the word for Pending end in the same error: comparing an empty
// optional with Pending is simply false, so both arrive at the last test with s empty.
std::optional<ProspectiveState> requested_state(const std::string& word) {
  std::optional<ProspectiveState> s = parse_prospective_state(word);
  // Pending is where every intention starts; it is never a step.
  if (s == ProspectiveState::Pending) s.reset();
  if (!s) raise(PyExc_ValueError, "Invalid prospective state: " + shown_word(word));
  return s;
}

// Only the form of the arguments is checked here. Nothing looks up the intention or its present
// state, so a refusal on those grounds comes back from the engine and is raised through
// raise_vexl_error.
PyObject* transition_prospective(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string intention_text, tenant, state_word, actor;
  std::vector<std::string> evidence_texts;
  std::optional<std::string> context_arg, key;
  if (!bind({"transition_prospective",
             {"intention_id", "tenant_id", "new_state", "evidence", "actor", "context_event_id",
              "idempotency_key"},
             5},
            args, kwargs, v) ||
      !get_str(v[0], "intention_id", intention_text) || !get_str(v[1], "tenant_id", tenant) ||
      !get_str(v[2], "new_state", state_word) || !get_str_list(v[3], "evidence", evidence_texts) ||
      !get_str(v[4], "actor", actor) || !get_opt_str(v[5], "context_event_id", context_arg) ||
      !get_opt_str(v[6], "idempotency_key", key))
    return nullptr;
  std::optional<EventId> intention = parse_event_id(intention_text);
  if (!intention || !check_tenant(tenant)) return nullptr;
  std::optional<ProspectiveState> state = requested_state(state_word);
  if (!state) return nullptr;
  // Stays empty when the caller named no context event, and goes to the engine that way. The id
  // texts for context and evidence are parsed only after the state word passed, so a bad state is
  // reported first.
  std::optional<EventId> context;
  if (!parse_opt_event_id(context_arg, context)) return nullptr;
  std::vector<EventId> evidence;
  if (!parse_event_id_list(evidence_texts, evidence)) return nullptr;
  StorageEngine& e = engine_of(self);
  auto result = without_gil([&] {
    return vexl::transition_prospective(e, *intention, tenant, *state, evidence, std::move(actor),
                                        context, std::move(key));
  });
  if (!result.ok()) return raise_vexl_error("transition_prospective", result.error());
  return str_of(prospective_transition_json(*result));
}

}  // namespace

const std::vector<PyMethodDef>& prospective_methods() {
  // The number in each bind call, not this table, decides which arguments are required: with 5 of
  // 7 in transition_prospective the last two may be left out. The signatures below are only text,
  // so a changed argument list has to be changed in both places.
  static const std::vector<PyMethodDef> methods = {
      {"register_prospective", with_keywords(register_prospective), METH_VARARGS | METH_KEYWORDS,
       "register_prospective($self, tenant_id, scope, intention_json, evidence, actor, "
       "idempotency_key=None)\n--\n\nRegister a side-effect-free prospective intention with "
       "temporal and/or\ncontextual cues. `intention_json` uses ProspectiveIntention's schema."},
      {"evaluate_prospective", with_keywords(evaluate_prospective), METH_VARARGS | METH_KEYWORDS,
       "evaluate_prospective($self, intention_id, tenant_id, context_event_id=None, "
       "now_packed=None)\n--\n\nEvaluate one prospective intention without executing its action."},
      {"list_eligible_prospective", with_keywords(list_eligible_prospective),
       METH_VARARGS | METH_KEYWORDS,
       "list_eligible_prospective($self, tenant_id, now_packed, context_event_id=None, "
       "limit=100)\n--\n\nReturn cue-eligible intentions in deterministic registration order."},
      {"transition_prospective", with_keywords(transition_prospective),
       METH_VARARGS | METH_KEYWORDS,
       "transition_prospective($self, intention_id, tenant_id, new_state, evidence, actor, "
       "context_event_id=None, idempotency_key=None)\n--\n\nClaim, complete, cancel, or expire an "
       "intention through an immutable\ncausal lifecycle receipt. Claiming still performs no "
       "external action."},
  };
  return methods;
}

}  // namespace vexl::py
