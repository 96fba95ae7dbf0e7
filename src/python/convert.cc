/*
 * Turns engine records and recall hits into Python dictionaries and lists, and Python-supplied
 * words and event ids into engine types. Builders nest: a hit's dictionary starts as the plain
 * record's dictionary and gains score keys, and the list functions append one dictionary per
 * element. Each value is created as a new reference and handed straight to the insert helper,
 * which reports a failed conversion and a failed insert alike. A half-built container is held by a
 * Ref, so an early return drops it and the null result carries the Python error.
 */
#include "python/convert.h"

#include "core/json_writer.h"
#include "core/text.h"
#include "python/args.h"
#include "python/exceptions.h"

namespace vexl::py {
// PyDict_SetItemString takes a reference of its own, so the one passed in is dropped whether or
// not the insert worked. The null check lets callers nest a conversion directly in the call.
bool set_item(PyObject* dict, const char* key, PyObject* owned) {
  if (!owned) return false;
  const int r = PyDict_SetItemString(dict, key, owned);
  Py_DECREF(owned);
  return r == 0;
}

namespace {

// Only an absent value becomes None; a present but empty string stays an empty str. None comes
// back as a new reference, which set_item may release like any other.
PyObject* opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return str_of(*s);
}

PyObject* opt_f64(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

PyObject* opt_u64(const std::optional<uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}


}  // namespace

std::optional<MemoryScope> parse_scope(std::string_view word) {
  auto s = enum_from_name<MemoryScope>(word);
  if (!s) raise(PyExc_ValueError, "Invalid scope: " + shown_word(word));
  return s;
}

std::optional<MemoryType> parse_mem_type(std::string_view word) {
  auto t = enum_from_name<MemoryType>(word);
  if (!t) raise(PyExc_ValueError, "Invalid mem_type: " + shown_word(word));
  return t;
}

std::optional<EventId> parse_event_id(std::string_view text) {
  std::string why;
  auto id = EventId::parse(text, &why);
  if (!id) raise(PyExc_ValueError, "Invalid event_id: " + why);
  return id;
}

// Passes no reason string and raises nothing, so a skipped text leaves no Python error behind.
// Positions may shift: with the second of three texts bad, the third text's id lands at index 1.
std::vector<EventId> parse_event_ids_lenient(const std::vector<std::string>& texts) {
  std::vector<EventId> out;
  for (const std::string& t : texts)
    if (auto id = EventId::parse(t)) out.push_back(*id);
  return out;
}

// On failure `out` keeps the ids parsed before the bad text: for good, bad, good it holds one id,
// so use it only after true.
bool parse_event_id_list(const std::vector<std::string>& texts, std::vector<EventId>& out) {
  out.clear();
  for (const std::string& t : texts) {
    auto id = parse_event_id(t);
    if (!id) return false;
    out.push_back(*id);
  }
  return true;
}

PyObject* str_list(const std::vector<std::string>& items) {
  // PyList_New with a size leaves the slots null, so the list must not reach Python code until the
  // loop has filled each one.
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = str_of(items[i]);
    if (!s) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals
  }
  return list.release();
}

std::optional<EventId> parse_event_id_argument(const char* function, PyObject* args,
                                               PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string text;
  if (!bind({function, {"event_id"}, 1}, args, kwargs, v) || !get_str(v[0], "event_id", text))
    return std::nullopt;
  return parse_event_id(text);
}

PyObject* record_to_pydict(const CausalRecord& r) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  std::vector<std::string> causes;
  causes.reserve(r.caused_by.size());
  for (const EventId& c : r.caused_by) causes.push_back(c.to_string());
  // The && chain stops at the first failure, and later values are then never created, so nothing
  // is left to release. The order of the lines is the key order of the dictionary.
  const bool ok =
      set_item(d.get(), "event_id", str_of(r.event_id.to_string())) &&
      set_item(d.get(), "tenant_id", str_of(r.tenant_id)) &&
      set_item(d.get(), "run_id", opt_str(r.run_id)) &&
      set_item(d.get(), "scope", str_of(json_name(r.scope))) &&
      set_item(d.get(), "mem_type", str_of(json_name(r.mem_type))) &&
      set_item(d.get(), "pack_id", opt_str(r.pack_id)) &&
      set_item(d.get(), "payload", str_of(json::to_string(r.payload))) &&
      set_item(d.get(), "tags", str_list(r.tags)) &&
      set_item(d.get(), "actor", str_of(r.actor)) &&
      set_item(d.get(), "caused_by", str_list(causes)) &&
      set_item(d.get(), "risk_score", opt_f64(r.risk_score)) &&
      set_item(d.get(), "importance", PyFloat_FromDouble(r.importance)) &&
      set_item(d.get(), "deleted_at",
               opt_u64(r.deleted_at ? std::optional<uint64_t>(r.deleted_at->wall_ms) : std::nullopt)) &&
      set_item(d.get(), "ts", PyLong_FromUnsignedLongLong(r.timestamp.wall_ms));
  return ok ? d.release() : nullptr;
}

PyObject* records_to_pylist(const std::vector<CausalRecord>& records) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const CausalRecord& r : records) {
    // PyList_Append adds its own reference, unlike PyList_SetItem, so the Ref still has to release
    // this one.
    Ref d(record_to_pydict(r));
    if (!d || PyList_Append(list.get(), d.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* ranked_memory_to_pydict(const RecallHit& hit) {
  Ref d(record_to_pydict(hit.record));
  Ref breakdown(PyDict_New());
  if (!d || !breakdown) return nullptr;
  const ScoreBreakdown& b = hit.breakdown;
  const std::pair<const char*, float> parts[] = {
      {"similarity", b.similarity}, {"recency", b.recency}, {"causal_proximity", b.causal_proximity},
      {"importance", b.importance}, {"tag_overlap", b.tag_overlap},
  };
  // The parts are floats widened to double, so 0.1f shows in Python as about 0.10000000149.
  for (const auto& [key, value] : parts)
    if (!set_item(breakdown.get(), key, PyFloat_FromDouble(value))) return nullptr;
  // The breakdown is released from its Ref only when the chain reaches that call; if an earlier
  // insert fails, the Ref still owns and frees it.
  const bool ok = set_item(d.get(), "score", PyFloat_FromDouble(hit.score)) &&
                  set_item(d.get(), "pinned", PyBool_FromLong(hit.pinned)) &&
                  set_item(d.get(), "score_breakdown", breakdown.release());
  return ok ? d.release() : nullptr;
}

PyObject* hits_to_pylist(const std::vector<RecallHit>& hits) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const RecallHit& h : hits) {
    Ref d(ranked_memory_to_pydict(h));
    if (!d || PyList_Append(list.get(), d.get()) != 0) return nullptr;
  }
  return list.release();
}

}  // namespace vexl::py
