// Dicts pass into and out of the registry through the interpreter's own
// `json` module: whatever json.dumps accepts (its defaults: non-string keys of
// the basic types turned into texts, NaN written as a bare word that our
// reader then refuses) is what a registry function accepts, and results come
// back as json.loads builds them.
#include "python/skills_bindings.h"

#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "skills/conviction.h"
#include "skills/entry.h"
#include "skills/lifecycle.h"
#include "skills/maturity.h"
#include "skills/tier.h"

namespace vexl::py {
namespace {

using skills::UtcTime;

// Calls json.<function>(argument); a failure raises the host's exception.
Ref call_json(const char* function, PyObject* argument) {
  // Both lookups run on each call; once json has been imported, the import is just a lookup in the
  // interpreter's module table. Every step hands a new reference to a Ref, so an early return
  // drops what was already fetched. An empty Ref means that a Python exception is pending, and
  // callers must return without raising another one over it.
  Ref module(PyImport_ImportModule("json"));
  if (!module) return Ref();
  Ref callable(PyObject_GetAttrString(module.get(), function));
  if (!callable) return Ref();
  // The trailing nullptr ends the variable argument list. If the call itself fails, the null
  // result becomes an empty Ref and the exception json raised stays set.
  return Ref(PyObject_CallFunctionObjArgs(callable.get(), argument, nullptr));
}

// Goes by way of text: the dict is dumped by the interpreter, and that text is parsed by the
// registry's own reader. The dict {1: 2} therefore arrives with the key "1". An empty result means
// that the Python exception is already set, whichever of the three steps failed.
std::optional<JsonValue> pydict_to_json_value(PyObject* object) {
  Ref text = call_json("dumps", object);
  if (!text) return std::nullopt;
  std::string utf8;
  if (!get_str(text.get(), "json.dumps", utf8)) return std::nullopt;
  auto value = json::parse(utf8);
  if (!value.ok()) {
    // The parser reports failure through its result and sets no Python exception, so one has to be
    // raised here before the empty return.
    raise(PyExc_ValueError,
          "parsing the dict into a JSON value failed: " + value.error().to_string());
    return std::nullopt;
  }
  // Moving the result first lets the parsed tree be taken out of it instead of copied.
  return std::move(value).value();
}

// The way back: the value is written as JSON text and json.loads builds new Python objects from
// it, which share nothing with the value passed in. Returns a new reference, or null with the
// exception set.
PyObject* json_value_to_py(const JsonValue& value) {
  std::string text;
  // A starting capacity that spares small results some regrowth; longer text still grows the
  // string.
  text.reserve(128);
  json::write_value(text, value);
  Ref str(str_of(text));
  if (!str) return nullptr;
  // release() passes the reference on to the caller. If the call failed, the Ref is empty and null
  // comes out, which is what the interpreter expects beside a pending exception.
  return call_json("loads", str.get()).release();
}

// Converts a dict and reads it as a record; a read failure raises ValueError
// "<what> parse failed: <reader's text>".
template <class T, class Read>
std::optional<T> read_dict(PyObject* dict, const char* what, Read&& read) {
  // The two failures are handled differently: a failed conversion has already set its exception
  // and is passed on as it is, while a failed read carries its own error text and is raised below.
  auto value = pydict_to_json_value(dict);
  if (!value) return std::nullopt;
  auto record = read(*value);
  if (!record.ok()) {
    raise(PyExc_ValueError, std::string(what) + " parse failed: " + record.error().to_string());
    return std::nullopt;
  }
  return std::move(record).value();
}

// Shows the pattern the other functions here follow: bind() lays the arguments out in v in the
// order of the names, the get_ helpers check and convert them, and a null return means that the
// exception is set.
PyObject* tier_for_score(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  double score = 0;
  // The order matters: || stops at the first failure, so v[0] is looked at only once bind() has
  // succeeded and filled v.
  if (!bind({"skill_tier_for_score", {"score"}, 1}, args, kwargs, v) ||
      !get_f64(v[0], "score", score))
    return nullptr;
  return str_of(json_name(skills::tier_for_score(score)));
}

// The arguments are not interchangeable, since a fall is measured from the previous score to the
// current one. Going by the docstring, 0.70 followed by 0.60 counts although the fall is only
// 0.10, because it crosses the 0.65 boundary.
PyObject* reexamine_threshold_breached(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  double previous = 0, current = 0;
  if (!bind({"skill_reexamine_threshold_breached", {"previous_score", "current_score"}, 2}, args,
            kwargs, v) ||
      !get_f64(v[0], "previous_score", previous) || !get_f64(v[1], "current_score", current))
    return nullptr;
  return PyBool_FromLong(skills::reexamine_threshold_breached(previous, current));
}

PyObject* available_actions(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string word;
  if (!bind({"skill_available_actions", {"state"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "state", word))
    return nullptr;
  // The word has to match a state name; an unknown one gives an empty optional, which must be
  // caught here because *state is read below.
  const auto state = enum_from_name<skills::LifecycleState>(word);
  if (!state) return raise(PyExc_ValueError, "unknown LifecycleState " + debug_quote(shown_word(word)));
  std::vector<std::string> words;
  // The list keeps the order in which the actions are returned, so a host may rely on it as far as
  // that function's order holds.
  for (skills::TransitionAction a : skills::available_actions(*state))
    words.emplace_back(json_name(a));
  return str_list(words);
}

// Checks the arguments and weights first, then converts both dicts, then reads the entry. The
// payload is handed on as a plain JSON value and is not read into a record, so "entry parse
// failed" is the one parse error with a prefix of its own here.
PyObject* compute_maturity(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  PyObject *entry_dict = nullptr, *payload_dict = nullptr, *weights_tuple = nullptr;
  if (!bind({"skill_compute_maturity", {"entry_dict", "payload_dict", "weights"}, 2}, args,
            kwargs, v) ||
      !get_dict(v[0], "entry_dict", entry_dict) || !get_dict(v[1], "payload_dict", payload_dict) ||
      !get_opt_tuple(v[2], "weights", weights_tuple))
    return nullptr;
  // A local copy, so weights from the caller do not alter the defaults. It is either kept whole or
  // replaced whole: a wrong length or a bad item ends the call before any score is computed.
  skills::MaturityWeights weights = skills::kDefaultMaturityWeights;
  if (weights_tuple) {
    const Py_ssize_t n = PyTuple_Size(weights_tuple);
    // Checked before the loop, which reads the indices 0 to 2 without a test of its own. The tuple
    // (0.5, 0.5) ends here with "got tuple of length 2".
    if (n != 3)
      return raise(PyExc_ValueError,
                   "expected tuple of length 3, but got tuple of length " + std::to_string(n));
    // Position decides the meaning: empirical, theoretical, user. PyTuple_GetItem gives a borrowed
    // reference, which is enough because the tuple is held by the call's arguments.
    for (Py_ssize_t i = 0; i < 3; ++i)
      if (!get_f64(PyTuple_GetItem(weights_tuple, i), "weights", weights[i])) return nullptr;
  }
  // Both conversions come before the entry is read, so a payload that cannot be turned into JSON
  // is reported ahead of an entry with wrong fields.
  auto entry_value = pydict_to_json_value(entry_dict);
  if (!entry_value) return nullptr;
  auto payload = pydict_to_json_value(payload_dict);
  if (!payload) return nullptr;
  auto entry = skills::read_entry(*entry_value);
  if (!entry.ok())
    return raise(PyExc_ValueError, "entry parse failed: " + entry.error().to_string());
  const skills::MaturityScores scores =
      skills::compute_maturity(*entry, *payload, weights, UtcTime::now());
  return json_value_to_py(skills::to_json(scores));
}

// Works on a record read from the dict's JSON text, so the caller's dict is left as it was. The
// host has to store the "entry" that comes back for the transition to take effect on its side.
PyObject* apply_transition(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  PyObject* entry_dict = nullptr;
  std::string action_word;
  skills::TransitionOptions options;
  if (!bind({"skill_apply_transition",
             {"entry_dict", "action", "actor", "reason", "proposal_eid", "superseded_by_eid"},
             3},
            args, kwargs, v) ||
      !get_dict(v[0], "entry_dict", entry_dict) || !get_str(v[1], "action", action_word) ||
      !get_str(v[2], "actor", options.actor) || !get_opt_str(v[3], "reason", options.reason) ||
      !get_opt_str(v[4], "proposal_eid", options.proposal_eid) ||
      !get_opt_str(v[5], "superseded_by_eid", options.superseded_by_eid))
    return nullptr;
  // The entry is read before the action is looked at: a bad entry is
  // reported even when the action is bad too.
  auto entry = read_dict<skills::SkillRegistryEntry>(entry_dict, "entry", skills::read_entry);
  // read_dict has already raised the "entry parse failed" error, so nothing is added here.
  if (!entry) return nullptr;
  const auto action = enum_from_name<skills::TransitionAction>(action_word);
  if (!action)
    return raise(PyExc_ValueError,
                 "unknown TransitionAction " + debug_quote(shown_word(action_word)) +
                     " \xe2\x80\x94 valid: submit/approve/reject/activate/deprecate/retire/"
                     "supersede");
  // The entry is moved in and must not be used after this line; the changed one is in
  // outcome->entry. A refused action comes back as a failed outcome, and its message is raised
  // without a prefix.
  auto outcome = skills::apply_transition(std::move(*entry), *action, options, UtcTime::now());
  if (!outcome.ok()) return raise(PyExc_ValueError, outcome.error().message());

  Ref result(PyDict_New());
  if (!result) return nullptr;
  // Takes over the reference in owned. PyDict_SetItemString adds a reference of its own, so ours
  // is dropped on return whether or not the insert worked. A null from a failed conversion gives
  // false, with that conversion's exception still pending.
  auto put = [&](const char* key, PyObject* owned) {
    Ref value(owned);
    return value && PyDict_SetItemString(result.get(), key, value.get()) == 0;
  };
  if (!put("entry", json_value_to_py(skills::to_json(outcome->entry))) ||
      !put("record", json_value_to_py(skills::to_json(outcome->record))))
    return nullptr;
  // The key is set in both cases, so a host can read result["supersede"] without testing for it.
  // None goes through Py_NewRef because put() gives up one reference.
  if (outcome->supersede) {
    if (!put("supersede", json_value_to_py(skills::to_json(*outcome->supersede)))) return nullptr;
  } else if (!put("supersede", Py_NewRef(Py_None))) {
    return nullptr;
  }
  return result.release();
}

// The tags are worked out from the record as read back from the dict, so a dict the reader refuses
// gives "record parse failed: ..." and no tags.
PyObject* transition_tags(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  PyObject* record_dict = nullptr;
  if (!bind({"skill_transition_tags", {"record_dict"}, 1}, args, kwargs, v) ||
      !get_dict(v[0], "record_dict", record_dict))
    return nullptr;
  auto record = read_dict<skills::TransitionRecord>(record_dict, "record",
                                                    skills::read_transition_record);
  if (!record) return nullptr;
  return str_list(skills::transition_tags(*record));
}

PyObject* registry_step(PyObject*, PyObject*) { return str_of(skills::kRegistryStep); }

PyObject* lifecycle_transition_step(PyObject*, PyObject*) {
  return str_of(skills::kLifecycleTransitionStep);
}

// Components are read before weights, so when both dicts are bad the error names the components.
PyObject* compute_conviction(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  PyObject *components_dict = nullptr, *weights_dict = nullptr;
  if (!bind({"skill_compute_conviction", {"components_dict", "weights_dict"}, 1}, args, kwargs,
            v) ||
      !get_dict(v[0], "components_dict", components_dict) ||
      !get_opt_dict(v[1], "weights_dict", weights_dict))
    return nullptr;
  auto components = read_dict<skills::ConvictionComponents>(components_dict, "components",
                                                            skills::read_components);
  if (!components) return nullptr;
  // Default construction gives the same weights that default_conviction_weights() returns; they
  // stand when no weights_dict is passed.
  skills::ConvictionWeights weights;
  if (weights_dict) {
    auto given = read_dict<skills::ConvictionWeights>(weights_dict, "weights",
                                                      skills::read_weights);
    if (!given) return nullptr;
    // Replaces the whole set, not single fields: what a weight left out of the dict becomes is
    // settled by read_weights, not by the defaults above.
    weights = *given;
  }
  return json_value_to_py(skills::to_json(skills::compute_conviction(*components, weights)));
}

// Gathers the dicts of the list, in list order, and works out one set of weights from them. The
// order has to be kept because, by the docstring, a later payload wins over an earlier one.
PyObject* load_weights_from_payloads(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  PyObject* list = nullptr;
  if (!bind({"skill_load_weights_from_payloads", {"payloads"}, 1}, args, kwargs, v) ||
      !get_list(v[0], "payloads", list))
    return nullptr;
  std::vector<JsonValue> payloads;
  // json.dumps may run the host's code, which may change the list: the size
  // is asked again on each turn and each item held while it is converted.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!item) return nullptr;
    // Items that are not dicts are passed over without an error, while a dict that cannot be
    // converted fails the whole call. A list of a dict, the number 5 and another dict thus yields
    // two payloads.
    if (!PyDict_Check(item.get())) continue;
    auto value = pydict_to_json_value(item.get());
    if (!value) return nullptr;
    payloads.push_back(std::move(*value));
  }
  return json_value_to_py(skills::to_json(skills::load_weights_from_payloads(payloads)));
}

PyObject* default_conviction_weights(PyObject*, PyObject*) {
  return json_value_to_py(skills::to_json(skills::ConvictionWeights{}));
}

// These functions take three arguments, but the table's field has the two-argument type. The step
// through void (*)() makes the change of type explicit and keeps compilers from warning about it.
// The interpreter calls the function correctly only if its entry also carries METH_KEYWORDS.
#define KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace

// All 11 places are taken and no null entry closes the table, so code that walks it must go by the
// array size; adding a function means changing the size in the header too. In the texts, the
// signature line followed by "--" and a blank line is the form from which CPython makes
// __text_signature__.
PyMethodDef kSkillFunctions[11] = {
    {"skill_tier_for_score", KW(tier_for_score), METH_VARARGS | METH_KEYWORDS,
     "skill_tier_for_score(score)\n--\n\nThe tier a composite maturity score reaches: "
     "\"crystallized\" from 0.85, \"gold\" from 0.65, \"silver\" from 0.40, else "
     "\"hypothesis\" (NaN included). No range check."},
    {"skill_reexamine_threshold_breached", KW(reexamine_threshold_breached),
     METH_VARARGS | METH_KEYWORDS,
     "skill_reexamine_threshold_breached(previous_score, current_score)\n--\n\nWhether a "
     "change of score calls for re-examination: a fall of 0.20 or more, or a fall from at or "
     "above a tier boundary to below it. A rise, or NaN, never does."},
    {"skill_available_actions", KW(available_actions), METH_VARARGS | METH_KEYWORDS,
     "skill_available_actions(state)\n--\n\nThe lifecycle actions allowed from a state word, "
     "in action order; ValueError for an unknown state."},
    {"skill_compute_maturity", KW(compute_maturity), METH_VARARGS | METH_KEYWORDS,
     "skill_compute_maturity(entry_dict, payload_dict, weights=None)\n--\n\nEmpirical, "
     "theoretical and user maturity of a registry entry and its payload, and their composite "
     "under the (empirical, theoretical, user) weights, default (0.40, 0.30, 0.30). Returns "
     "{\"composite\", \"empirical\", \"theoretical\", \"user\"}."},
    {"skill_apply_transition", KW(apply_transition), METH_VARARGS | METH_KEYWORDS,
     "skill_apply_transition(entry_dict, action, actor, reason=None, proposal_eid=None, "
     "superseded_by_eid=None)\n--\n\nApplies one lifecycle action to a registry entry. Returns "
     "{\"entry\": the changed entry, \"record\": the transition record, \"supersede\": the "
     "supersede record or None}; ValueError when the action is unknown or not allowed."},
    {"skill_transition_tags", KW(transition_tags), METH_VARARGS | METH_KEYWORDS,
     "skill_transition_tags(record_dict)\n--\n\nThe six tags under which a transition record "
     "is stored."},
    {"skill_registry_step", registry_step, METH_NOARGS,
     "skill_registry_step()\n--\n\nThe step name of registry events: \"skill_registry\"."},
    {"skill_lifecycle_transition_step", lifecycle_transition_step, METH_NOARGS,
     "skill_lifecycle_transition_step()\n--\n\nThe step name of lifecycle-transition events: "
     "\"lifecycle_transition\"."},
    {"skill_compute_conviction", KW(compute_conviction), METH_VARARGS | METH_KEYWORDS,
     "skill_compute_conviction(components_dict, weights_dict=None)\n--\n\nWeighted supports "
     "minus weighted penalties, clamped to [0, 1]. Returns {\"clamped\", \"components\", "
     "\"raw\", \"score\", \"weights_used\"}."},
    {"skill_load_weights_from_payloads", KW(load_weights_from_payloads),
     METH_VARARGS | METH_KEYWORDS,
     "skill_load_weights_from_payloads(payloads)\n--\n\nConviction weights from stored weight "
     "payloads: each dict whose enforce_rules names a weight and gives a number sets it, later "
     "ones winning; the rest keep their defaults."},
    {"skill_default_conviction_weights", default_conviction_weights, METH_NOARGS,
     "skill_default_conviction_weights()\n--\n\nThe default conviction weights."},
};

}  // namespace vexl::py
