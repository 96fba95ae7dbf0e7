// VexlStore's prediction book and human-in-the-loop gate: hypotheses and
// their resolutions, adaptation proposals and operators' decisions, their
// derived statuses and the listings of what is still open.
//
// The writers release the interpreter lock around their engine work; the
// status readers and the listings keep it for their whole run (a status is
// a short walk; a listing builds its dicts as it goes).
#include <string>

#include "cognitive/decisions.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/record_args.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// wall_ms * 65536 + logical as a Python int, without the 48-bit truncation
// of the packed form (an imported deadline may lie beyond it).
PyObject* packed_int(HybridTimestamp t) {
  // The common case: up to this bound the packed form loses nothing. Wall time 5 with logical 3
  // gives 5 * 65536 + 3 = 327683.
  if (t.wall_ms <= HybridTimestamp::kMaxPackedWallMs) return PyLong_FromUnsignedLongLong(t.packed());
  // Past the bound the result may need more than 64 bits, so the arithmetic is done on Python
  // ints, which have no upper limit. Wall time 2^48 with logical 1 gives 2^64 + 1, which no
  // uint64_t can hold.
  Ref wall(PyLong_FromUnsignedLongLong(t.wall_ms));
  Ref shift(PyLong_FromLong(16));
  Ref logical(PyLong_FromUnsignedLong(t.logical));
  // One test covers all three allocations; the Refs free whichever ones succeeded.
  if (!wall || !shift || !logical) return nullptr;
  Ref high(PyNumber_Lshift(wall.get(), shift.get()));
  if (!high) return nullptr;
  // The shift leaves the low 16 bits zero, so the Or equals an addition for a logical part that
  // fits in 16 bits.
  return PyNumber_Or(high.get(), logical.get());
}

// None for an absent value, else `convert(value)` (a new reference).
template <class T, class Convert>
PyObject* or_none(const std::optional<T>& v, Convert&& convert) {
  // The converter runs only when a value is present. Both paths give a new reference, so callers
  // can pass the result to set_item without caring which one was taken.
  if (v) return convert(*v);
  Py_RETURN_NONE;
}

// `found` and `status` come from the same optional, so they cannot disagree: no word gives {found:
// False, status: None}, and any word gives found True with that word.
PyObject* found_status(std::optional<std::string_view> word) {
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "found", PyBool_FromLong(word.has_value())) ||
      !set_item(d.get(), "status", or_none(word, str_of)))
    return nullptr;
  return d.release();
}

// The (tenant_id, limit=10000) arguments of a listing, the tenant checked.
bool listing_arguments(const char* function, PyObject* args, PyObject* kwargs,
                       std::string& tenant, uint64_t& limit) {
  // `limit` is both input and output: the caller puts the default in it first, and an omitted
  // argument leaves it there. False means that an exception is set.
  std::vector<PyObject*> v;
  return bind({function, {"tenant_id", "limit"}, 1}, args, kwargs, v) &&
         get_str(v[0], "tenant_id", tenant) && get_u64(v[1], "limit", limit) &&
         check_tenant(tenant);
}

// A new list holding `fill(dict, item)`'s dict for each item, in order.
template <class T, class Fill>
PyObject* dict_list(const std::vector<T>& items, Fill&& fill) {
  // `fill` returns false with an exception set when it fails, and then the whole list is dropped;
  // a caller never sees a shortened listing. No items gives an empty list, not None.
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const T& item : items) {
    // PyList_Append adds its own reference, so this Ref releases the local one at the end of each
    // turn.
    Ref d(PyDict_New());
    if (!d || !fill(d.get(), item) || PyList_Append(list.get(), d.get()) != 0) return nullptr;
  }
  return list.release();
}

// The one id argument `name` of `function`, parsed strictly.
std::optional<EventId> id_argument(const char* function, const char* name, PyObject* args,
                                   PyObject* kwargs) {
  // Serves the two status readers. An empty result means an exception is set, which must not be
  // confused with an id that no record has; that case is found later by the engine call.
  std::vector<PyObject*> v;
  std::string text;
  if (!bind({function, {name}, 1}, args, kwargs, v) || !get_str(v[0], name, text))
    return std::nullopt;
  return parse_event_id(text);
}

// ------------------------------------------------------------ hypotheses

PyObject* write_hypothesis(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Checks run in a fixed order: argument types, confidence, scope, JSON, then tenant. The first
  // failure decides the exception, and nothing is written unless all of them pass.
  std::vector<PyObject*> v;
  if (!bind({"write_hypothesis",
             {"tenant_id", "prediction", "expected_outcome_json", "scope",
              "resolution_deadline_packed", "confidence"},
             2},
            args, kwargs, v))
    return nullptr;
  // expected_text and scope_word start out as the defaults. The signature text shows them as
  // `...`, and the description in the table names the real values.
  std::string tenant, prediction, expected_text = "{}", scope_word = "workspace";
  // Optional rather than zero by default, because 0 is a possible timestamp and a possible
  // confidence; absence has to stay distinct from both.
  std::optional<uint64_t> deadline;
  std::optional<double> confidence;
  // check_finite comes last in the chain, once confidence has been read. An omitted confidence
  // passes it.
  if (!get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "prediction", prediction) ||
      !get_str(v[2], "expected_outcome_json", expected_text) ||
      !get_str(v[3], "scope", scope_word) ||
      !get_opt_u64(v[4], "resolution_deadline_packed", deadline) ||
      !get_opt_f64(v[5], "confidence", confidence) || !check_finite(confidence, "confidence"))
    return nullptr;
  // parse_scope sets its own exception for an unknown word, so null is returned directly;
  // json::parse below knows nothing of Python and needs an explicit raise.
  const std::optional<MemoryScope> scope = parse_scope(scope_word);
  if (!scope) return nullptr;
  auto expected = json::parse(expected_text);
  if (!expected.ok())
    return raise(PyExc_ValueError, "invalid expected_outcome_json: " + expected.error().to_string());
  // Must come before TenantId::make, so that the typed id is built only from a name that passed
  // the check.
  if (!check_tenant(tenant)) return nullptr;
  const TenantId tenant_id = TenantId::make(tenant);

  HypothesisInput input;
  input.scope = *scope;
  input.prediction = std::move(prediction);
  input.expected_outcome = std::move(*expected);
  // Splits the packed number back into its parts: 327683 becomes wall time 5 and logical 3. With
  // no deadline given the field is left unset.
  if (deadline) input.resolution_deadline = HybridTimestamp::from_packed(*deadline);
  input.confidence = confidence;
  StorageEngine& e = engine_of(self);
  // `input` is moved into the engine call and is not to be read afterwards. It holds only C++
  // values, so the call can run without the interpreter lock.
  auto written = without_gil([&] { return vexl::write_hypothesis(e, tenant_id, std::move(input)); });
  if (!written.ok()) return raise_vexl_error("write_hypothesis", written.error());
  return str_of(written->to_string());
}

// Takes no tenant: the two ids and the status word are all that the engine gets. The return value
// is the id of the new resolution record, not that of the hypothesis.
PyObject* resolve_hypothesis(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string hyp_text, outcome_text, status;
  if (!bind({"resolve_hypothesis", {"hypothesis_id", "outcome_id", "status"}, 3}, args, kwargs,
            v) ||
      !get_str(v[0], "hypothesis_id", hyp_text) || !get_str(v[1], "outcome_id", outcome_text) ||
      !get_str(v[2], "status", status))
    return nullptr;
  // Each id is tested on its own, so with two malformed ids the hypothesis id is the one reported.
  const std::optional<EventId> hyp = parse_event_id(hyp_text);
  if (!hyp) return nullptr;
  const std::optional<EventId> outcome = parse_event_id(outcome_text);
  if (!outcome) return nullptr;
  // An unknown word gives an empty result without an exception, so the message is raised here. It
  // quotes the caller's word, which makes stray spaces or an empty word visible.
  const std::optional<HypothesisOutcome> word = parse_hypothesis_outcome(status);
  if (!word)
    return raise(PyExc_ValueError,
                 "status must be 'validated' or 'invalidated', got: " + debug_quote(shown_word(status)));
  StorageEngine& e = engine_of(self);
  auto written = without_gil([&] { return vexl::resolve_hypothesis(e, *hyp, *outcome, *word); });
  if (!written.ok()) return raise_vexl_error("resolve_hypothesis", written.error());
  return str_of(written->to_string());
}

// An unknown id is answered with found False and raises nothing; only a malformed id or a bad
// argument list raises.
PyObject* hypothesis_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  const std::optional<EventId> id = id_argument("hypothesis_status", "hypothesis_id", args, kwargs);
  if (!id) return nullptr;
  const std::optional<HypothesisStatus> status = vexl::hypothesis_status(engine_of(self), *id);
  // Turns an optional status into an optional word. The explicit std::optional gives the two arms
  // of the conditional a common type. A pending hypothesis gives found True with "pending"; an
  // empty status gives found False with None.
  return found_status(status ? std::optional(status_word(*status)) : std::nullopt);
}

PyObject* list_pending_hypotheses(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string tenant;
  // The default for an omitted limit; it must match limit=10000 in the signature text.
  uint64_t limit = 10'000;
  if (!listing_arguments("list_pending_hypotheses", args, kwargs, tenant, limit)) return nullptr;
  // The limit counts scanned records and not results: with limit=10 and ten newer records of other
  // kinds, the list is empty even if older hypotheses are pending. The returned vector is a
  // temporary that lives until dict_list has finished.
  return dict_list(vexl::list_pending_hypotheses(engine_of(self), tenant, limit),
                   [](PyObject* d, const PendingHypothesis& h) {
                     // Both timestamps go through packed_int, so a far deadline keeps its full
                     // value. The keys for confidence and deadline are always present and hold
                     // None when unset, so callers need no key test.
                     return set_item(d, "event_id", str_of(h.event_id.to_string())) &&
                            set_item(d, "write_ts_packed", packed_int(h.write_ts)) &&
                            set_item(d, "prediction", str_of(h.prediction)) &&
                            set_item(d, "confidence", or_none(h.confidence, PyFloat_FromDouble)) &&
                            set_item(d, "resolution_deadline_packed",
                                     or_none(h.resolution_deadline, packed_int));
                   });
}

// ------------------------------------------------------------ proposals

PyObject* propose_adaptation(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Follows write_hypothesis in shape: every argument is parsed and checked first, then one engine
  // call without the interpreter lock writes the record.
  std::vector<PyObject*> v;
  if (!bind({"propose_adaptation",
             {"tenant_id", "proposal_json", "scope", "evidence_event_ids", "confidence"}, 2},
            args, kwargs, v))
    return nullptr;
  std::string tenant, proposal_text, scope_word = "workspace";
  // The list is copied into C++ strings here, so later changes to the Python list by another
  // thread cannot affect the call.
  std::optional<std::vector<std::string>> evidence_texts;
  std::optional<double> confidence;
  if (!get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "proposal_json", proposal_text) ||
      !get_str(v[2], "scope", scope_word) ||
      !get_opt_str_list(v[3], "evidence_event_ids", evidence_texts) ||
      !get_opt_f64(v[4], "confidence", confidence) || !check_finite(confidence, "confidence"))
    return nullptr;
  const std::optional<MemoryScope> scope = parse_scope(scope_word);
  if (!scope) return nullptr;
  auto proposal = json::parse(proposal_text);
  if (!proposal.ok())
    return raise(PyExc_ValueError, "invalid proposal_json: " + proposal.error().to_string());
  // Declared this early because the evidence ids are parsed straight into it.
  ProposalInput input;
  // One malformed id refuses the whole proposal rather than being skipped. With no list given,
  // `evidence` stays empty.
  if (evidence_texts && !parse_event_id_list(*evidence_texts, input.evidence)) return nullptr;
  if (!check_tenant(tenant)) return nullptr;
  // Made only after check_tenant has accepted the text.
  const TenantId tenant_id = TenantId::make(tenant);

  input.scope = *scope;
  input.proposal = std::move(*proposal);
  input.confidence = confidence;
  StorageEngine& e = engine_of(self);
  // `input` is given up to the engine here; only `written` is used below.
  auto written =
      without_gil([&] { return vexl::propose_adaptation(e, tenant_id, std::move(input)); });
  if (!written.ok()) return raise_vexl_error("propose_adaptation", written.error());
  return str_of(written->to_string());
}

// The decision is stored as a record of its own, and its id is returned, not the proposal's.
PyObject* record_hitl_decision(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"record_hitl_decision", {"proposal_id", "decision", "operator", "rationale"}, 3},
            args, kwargs, v))
    return nullptr;
  // The variable is operator_name because `operator` is a C++ keyword; the Python argument keeps
  // the name "operator", and renaming that one would break keyword callers.
  std::string proposal_text, decision, operator_name;
  // Empty when the argument is omitted or None, which keeps "no reason given" apart from an empty
  // text.
  std::optional<std::string> rationale;
  if (!get_str(v[0], "proposal_id", proposal_text) || !get_str(v[1], "decision", decision) ||
      !get_str(v[2], "operator", operator_name) || !get_opt_str(v[3], "rationale", rationale))
    return nullptr;
  const std::optional<EventId> proposal = parse_event_id(proposal_text);
  if (!proposal) return nullptr;
  // Only the parser decides which words are accepted. The words in the message are written out by
  // hand and must be changed together with it.
  const std::optional<HitlDecision> word = parse_hitl_decision(decision);
  if (!word)
    return raise(PyExc_ValueError,
                 "decision must be 'approved' or 'rejected', got: " + debug_quote(shown_word(decision)));
  StorageEngine& e = engine_of(self);
  // operator_name and rationale are moved out; the error path below does not use them.
  auto written = without_gil([&] {
    return vexl::record_hitl_decision(e, *proposal, *word, std::move(operator_name),
                                      std::move(rationale));
  });
  if (!written.ok()) return raise_vexl_error("record_hitl_decision", written.error());
  return str_of(written->to_string());
}

PyObject* adaptation_decision_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  const std::optional<EventId> id =
      id_argument("adaptation_decision_status", "proposal_id", args, kwargs);
  if (!id) return nullptr;
  // Unlike hypothesis_status, this engine call has no optional result: an unknown proposal comes
  // back as the enum value NotFound.
  const AdaptationDecisionStatus status = vexl::adaptation_decision_status(engine_of(self), *id);
  // NotFound has to be turned into the empty optional here. Passed on as a word, it would make
  // found_status answer found True for a proposal that does not exist.
  if (status == AdaptationDecisionStatus::NotFound) return found_status(std::nullopt);
  return found_status(status_word(status));
}

// Shares its argument handling and list building with list_pending_hypotheses, so a change in
// listing_arguments or dict_list affects both.
PyObject* list_pending_adaptations(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string tenant;
  uint64_t limit = 10'000;
  if (!listing_arguments("list_pending_adaptations", args, kwargs, tenant, limit)) return nullptr;
  return dict_list(vexl::list_pending_adaptations(engine_of(self), tenant, limit),
                   [](PyObject* d, const PendingAdaptation& p) {
                     // The chain stops at the first key that cannot be set, and dict_list then
                     // drops the list. proposal_kind is None when the proposal has no text kind,
                     // so callers must allow for None before comparing it.
                     return set_item(d, "event_id", str_of(p.event_id.to_string())) &&
                            set_item(d, "write_ts_packed", packed_int(p.write_ts)) &&
                            set_item(d, "confidence", or_none(p.confidence, PyFloat_FromDouble)) &&
                            set_item(d, "proposal_kind",
                                     or_none(p.proposal_kind, [](const std::string& k) {
                                       return str_of(k);
                                     }));
                   });
}

}  // namespace

// Built on the first call and kept until the process ends, since CPython's method objects point
// into method tables instead of copying them.
const std::vector<PyMethodDef>& decision_methods() {
  // The status words and defaults in these texts are typed by hand. They have to follow the
  // parsers, status_word and the initial values in the methods above.
  static const std::vector<PyMethodDef> methods = {
      {"write_hypothesis", with_keywords(write_hypothesis), METH_VARARGS | METH_KEYWORDS,
       "write_hypothesis($self, tenant_id, prediction, expected_outcome_json=..., scope=..., "
       "resolution_deadline_packed=None, confidence=None)\n--\n\n"
       "Write a hypothesis (typed prediction node). expected_outcome_json is any JSON text "
       "(default \"{}\"), scope a scope word (default \"workspace\"), "
       "resolution_deadline_packed a deadline as wall_ms * 65536 + logical, confidence any "
       "finite number (a NaN or infinite one is refused with ValueError). Returns the new "
       "event id."},
      {"resolve_hypothesis", with_keywords(resolve_hypothesis), METH_VARARGS | METH_KEYWORDS,
       "resolve_hypothesis($self, hypothesis_id, outcome_id, status)\n--\n\n"
       "Resolve a pending hypothesis with a terminal status. status is \"validated\" or "
       "\"invalidated\"; outcome_id names the record that observed the outcome. Returns the "
       "resolution's event id. Every resolution is stored; the status follows the first valid "
       "one met walking forward from the hypothesis, so a second direct one changes nothing."},
      {"hypothesis_status", with_keywords(hypothesis_status), METH_VARARGS | METH_KEYWORDS,
       "hypothesis_status($self, hypothesis_id)\n--\n\n"
       "Read the current resolution status of a hypothesis. Returns {\"found\": bool, \"status\": "
       "\"pending\" | \"validated\" | \"invalidated\" | \"expired\" | None}. Only a live "
       "resolution of the hypothesis's own tenant that names it counts; expiry follows the "
       "system clock."},
      {"list_pending_hypotheses", with_keywords(list_pending_hypotheses),
       METH_VARARGS | METH_KEYWORDS,
       "list_pending_hypotheses($self, tenant_id, limit=10000)\n--\n\n"
       "The tenant's pending hypotheses (the open prediction book), newest first. limit caps "
       "the records scanned, of every kind (default 10000), so older pending hypotheses can "
       "fall outside it. Each dict: event_id, write_ts_packed, prediction, confidence (float or "
       "None), resolution_deadline_packed (int or None)."},
      {"propose_adaptation", with_keywords(propose_adaptation), METH_VARARGS | METH_KEYWORDS,
       "propose_adaptation($self, tenant_id, proposal_json, scope=\"workspace\", "
       "evidence_event_ids=None, confidence=None)\n--\n\n"
       "Record an adaptation proposal for a human to approve or reject, citing its evidence "
       "records (live records of the tenant). confidence, when given, is a finite number (a "
       "NaN or infinite one is refused with ValueError). The store never applies it. Returns "
       "the proposal's event id."},
      {"record_hitl_decision", with_keywords(record_hitl_decision), METH_VARARGS | METH_KEYWORDS,
       "record_hitl_decision($self, proposal_id, decision, operator, rationale=None)\n--\n\n"
       "Record an operator's decision (\"approved\" or \"rejected\") on an adaptation proposal. "
       "Returns the decision's event id; the first decision stands."},
      {"adaptation_decision_status", with_keywords(adaptation_decision_status),
       METH_VARARGS | METH_KEYWORDS,
       "adaptation_decision_status($self, proposal_id)\n--\n\n"
       "{\"found\": bool, \"status\": \"pending_approval\" | \"approved\" | \"rejected\" | None}. "
       "Only a live decision of the proposal's own tenant that names it counts."},
      {"list_pending_adaptations", with_keywords(list_pending_adaptations),
       METH_VARARGS | METH_KEYWORDS,
       "list_pending_adaptations($self, tenant_id, limit=10000)\n--\n\n"
       "The tenant's proposals still awaiting a decision, newest first. limit caps the records "
       "scanned, of every kind. Each dict: event_id, write_ts_packed, confidence (float or "
       "None), proposal_kind (the proposal's text kind, or None)."},
  };
  return methods;
}

}  // namespace vexl::py
