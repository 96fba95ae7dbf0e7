// VexlStore's batch analyses over a tenant's history: summaries, skill
// detection, and cycle archives with their structural verification.
#include <cmath>

#include "cognitive/cycle.h"
#include "cognitive/report_forms.h"
#include "cognitive/skill_extractor.h"
#include "cognitive/summarizer.h"
#include "core/enums.h"
#include "core/text.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// The result is a new reference, or null with an error set. The dict builders pass it straight to
// set_item and keep no other hold on it.
PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// All arguments become C++ values and pass their range checks before the engine is touched, so a
// bad call raises without starting any work. The numeric defaults come from SummarizationConfig
// itself; only gc_strategy gets its default here. The signature text in analysis_methods repeats
// them all and has to be changed along with them.
PyObject* summarize(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, strategy = "additive_overlay";
  SummarizationConfig config;
  // The trailing 1 is the number of required arguments: tenant_id alone. The indexes into v follow
  // the name list, so a new name in the middle shifts each index after it.
  if (!bind({"summarize",
             {"tenant_id", "bucket_hours", "min_records", "min_total_records",
              "summarize_after_hours", "gc_strategy"},
             1},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_u64(v[1], "bucket_hours", config.bucket_hours) ||
      !get_u64(v[2], "min_records", config.min_records) ||
      !get_u64(v[3], "min_total_records", config.min_total_records) ||
      !get_u64(v[4], "summarize_after_hours", config.summarize_after_hours) ||
      !get_str(v[5], "gc_strategy", strategy))
    return nullptr;
  // Both ends are accepted: 1 and 8760 pass, 0 and 8761 raise.
  if (config.bucket_hours < 1 || config.bucket_hours > 8760)
    return raise(PyExc_ValueError, "bucket_hours must be 1-8760");
  if (config.min_records > 10'000) return raise(PyExc_ValueError, "min_records must be <= 10000");
  // Zero is allowed here, unlike bucket_hours.
  if (config.summarize_after_hours > 8760)
    return raise(PyExc_ValueError, "summarize_after_hours must be <= 8760");
  // parse_gc_strategy reports an unknown word by an empty result and no Python exception, so the
  // ValueError has to be raised here.
  auto gc = parse_gc_strategy(strategy);
  if (!gc) return raise(PyExc_ValueError, "unknown gc_strategy: " + shown_word(strategy));
  config.gc_strategy = *gc;
  // The tenant is checked after the options, so a call with both a bad bucket_hours and a bad
  // tenant reports bucket_hours.
  if (!check_tenant(tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  // The lambda may touch only C++ values, because other Python threads run while the lock is
  // released. That is why the strings and numbers were copied out of the argument objects first.
  auto report = without_gil([&] { return summarize_tenant(e, tenant, config); });
  // This method raises a plain RuntimeError with a fixed prefix, where the consolidation and
  // decision methods go through raise_vexl_error.
  if (!report.ok())
    return raise(PyExc_RuntimeError,
                 std::string(kSummarizeFailedError) + report.error().message());
  // The && chain stops at the first failure. Ref then drops the half-filled dict and null goes
  // back to Python with the exception set; on success release() hands the one reference to the
  // caller.
  Ref d(PyDict_New());
  const bool ok = d && set_item(d.get(), "buckets_processed", u64(report->buckets_processed)) &&
                  set_item(d.get(), "buckets_skipped", u64(report->buckets_skipped)) &&
                  set_item(d.get(), "records_summarized", u64(report->records_summarized)) &&
                  set_item(d.get(), "summaries_created", u64(report->summaries_created));
  return ok ? d.release() : nullptr;
}

// Turns ids into a Python list of their text forms, keeping order and duplicates. The result is a
// new reference.
PyObject* id_list(const std::vector<EventId>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const EventId& id : ids) texts.push_back(id.to_string());
  return str_list(texts);
}

// Wraps the extractor of the same name and returns a list of dicts, empty when there are no
// candidates. Only the window, the threshold and the occurrence count can be set from Python; the
// rest of the configuration is fixed below.
PyObject* detect_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  // These initial values are the method's defaults and must agree with the signature text in the
  // table.
  uint64_t hours = 168, min_occurrences = 3;
  double threshold = 0.85;
  if (!bind({"detect_skills", {"tenant_id", "hours", "similarity_threshold", "min_occurrences"}, 1},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_u64(v[1], "hours", hours) ||
      !get_f64(v[2], "similarity_threshold", threshold) ||
      !get_u64(v[3], "min_occurrences", min_occurrences))
    return nullptr;
  // The threshold is narrowed before its range check, so the value tested is the very one the
  // extractor gets. For example 1.00000001 rounds to 1.0f and passes, while 1.1 stays above 1 and
  // raises.
  const float narrowed = static_cast<float>(threshold);
  if (hours < 1 || hours > 8760) return raise(PyExc_ValueError, "hours must be 1-8760");
  // The test is written as a negated "in range" so that NaN is refused: NaN fails both
  // comparisons. Testing `narrowed < 0 || narrowed > 1` instead would let it through.
  if (!(narrowed >= 0.0f && narrowed <= 1.0f))
    return raise(PyExc_ValueError, "similarity_threshold must be 0.0-1.0");
  if (min_occurrences < 1 || min_occurrences > 1000)
    return raise(PyExc_ValueError, "min_occurrences must be 1-1000");
  SkillExtractorConfig config;
  // The tag filter and the candidate limit are not arguments, so changing them changes the results
  // for every Python caller.
  config.tag_filter = {"decision", "pattern", "solution"};
  config.min_occurrences = min_occurrences;
  config.max_candidates = 5;
  config.similarity_threshold = narrowed;
  if (!check_tenant(tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  // The vexl:: prefix names the engine-side function rather than this wrapper. It returns the
  // candidates directly, with no error result to test.
  auto candidates = without_gil([&] { return vexl::detect_skills(e, tenant, hours, config); });
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const SkillCandidate& c : candidates) {
    // PyList_Append takes a reference of its own, so each turn's Ref still has to drop the one it
    // owns. A failure in any turn gives up the whole list rather than returning part of it.
    Ref d(PyDict_New());
    if (!d || !set_item(d.get(), "suggested_name", str_of(c.suggested_name)) ||
        !set_item(d.get(), "description", str_of(c.description)) ||
        !set_item(d.get(), "source_event_ids", id_list(c.source_event_ids)) ||
        !set_item(d.get(), "avg_similarity", PyFloat_FromDouble(c.avg_similarity)) ||
        !set_item(d.get(), "occurrence_count", u64(c.occurrence_count)) ||
        PyList_Append(list.get(), d.get()) != 0)
      return nullptr;
  }
  return list.release();
}

// The arguments of load_cycle / replay_cycle; the caller's text is kept for
// the not-found answer.
struct CycleCall {
  // Kept exactly as the caller wrote it. A found answer instead formats the parsed id, so its
  // spelling can differ from the input.
  std::string text;
  EventId root;
  // The default for both methods; their signature texts repeat it as max_depth=10.
  uint32_t depth = 10;
};

// An empty result means that a Python exception is already set, so callers just return null. `fn`
// is the Python method name handed to bind.
std::optional<CycleCall> cycle_arguments(const char* fn, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  CycleCall call;
  // The depth is read into 64 bits first so that an oversized number can be seen and refused
  // instead of being cut down.
  uint64_t wide = call.depth;
  if (!bind({fn, {"root_event_id", "max_depth"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "root_event_id", call.text) || !get_u64(v[1], "max_depth", wide))
    return std::nullopt;
  // Without this test the cast below would wrap: 4294967296 would become depth 0 and the call
  // would quietly walk nothing like what was asked. 4294967295 still passes.
  if (wide > UINT32_MAX) {
    // raise() is called only to set the exception; its null result does not fit this function's
    // return type and is dropped.
    raise(PyExc_OverflowError, "max_depth does not fit in 32 bits");
    return std::nullopt;
  }
  // parse_event_id sets its own exception, so nothing is raised here. The depth was tested earlier
  // and wins when both arguments are bad.
  auto parsed = parse_event_id(call.text);
  if (!parsed) return std::nullopt;
  call.root = *parsed;
  call.depth = static_cast<uint32_t>(wide);
  return call;
}

// An unknown root is an ordinary answer and not an exception: callers test `found` before reading
// any other key, since the remaining keys are absent.
PyObject* not_found(const std::string& text) {
  Ref d(PyDict_New());
  const bool ok = d && set_item(d.get(), "found", PyBool_FromLong(0)) &&
                  set_item(d.get(), "root_event_id", str_of(text));
  return ok ? d.release() : nullptr;
}

// Builds the short per-record dict for load_cycle's `records` list. Returns a new reference, or
// null with an error set.
PyObject* record_summary(const CausalRecord& r) {
  Ref d(PyDict_New());
  const bool ok = d && set_item(d.get(), "event_id", str_of(r.event_id.to_string())) &&
                  set_item(d.get(), "write_ts_packed", u64(r.write_ts.packed())) &&
                  set_item(d.get(), "actor", str_of(r.actor)) &&
                  set_item(d.get(), "tags", str_list(r.tags)) &&
                  set_item(d.get(), "mem_type", str_of(json_name(r.mem_type)));
  return ok ? d.release() : nullptr;
}

// The graph walk runs without the interpreter lock; the archive is then turned into Python objects
// after the lock is taken back, since creating those needs it.
PyObject* load_cycle(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto call = cycle_arguments("load_cycle", args, kwargs);
  if (!call) return nullptr;
  StorageEngine& e = engine_of(self);
  auto archive = without_gil([&] { return vexl::load_cycle(e, call->root, call->depth); });
  // An empty optional means that no record has the root id.
  if (!archive) return not_found(call->text);
  Ref records(PyList_New(0));
  if (!records) return nullptr;
  for (const CausalRecord& r : archive->records) {
    // One failed record fails the whole call, so `records` is never shorter than the `total`
    // reported beside it.
    Ref one(record_summary(r));
    if (!one || PyList_Append(records.get(), one.get()) != 0) return nullptr;
  }
  Ref d(PyDict_New());
  // records.release() comes last in the chain on purpose: if an earlier step fails, the list is
  // still owned by its Ref and is freed with it. `total` is the size of the same vector the list
  // was built from.
  const bool ok =
      d && set_item(d.get(), "found", PyBool_FromLong(1)) &&
      set_item(d.get(), "root_event_id", str_of(archive->root_event_id.to_string())) &&
      set_item(d.get(), "tenant_id", str_of(archive->tenant_id)) &&
      set_item(d.get(), "total", u64(archive->records.size())) &&
      set_item(d.get(), "span_start_packed", u64(archive->span_start.packed())) &&
      set_item(d.get(), "span_end_packed", u64(archive->span_end.packed())) &&
      set_item(d.get(), "cross_tenant_excluded", u64(archive->cross_tenant_excluded)) &&
      set_item(d.get(), "max_depth_used", u64(archive->max_depth_used)) &&
      set_item(d.get(), "records", records.release());
  return ok ? d.release() : nullptr;
}

// Loads the archive as load_cycle does, then returns only the verdict on it, never the records.
// Both steps share one release of the interpreter lock.
PyObject* replay_cycle(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto call = cycle_arguments("replay_cycle", args, kwargs);
  if (!call) return nullptr;
  StorageEngine& e = engine_of(self);
  // Carries just what the answer needs out of the lambda. The archive with all its records is
  // local to the lambda and is destroyed before the lock is taken back.
  struct Verdict {
    std::string tenant;
    ReplayResult result;
  };
  // The return type is spelled out because the two returns, nullopt and Verdict, would otherwise
  // deduce different types and not compile.
  auto verdict = without_gil([&]() -> std::optional<Verdict> {
    auto archive = vexl::load_cycle(e, call->root, call->depth);
    if (!archive) return std::nullopt;
    // The verification gets only the loaded archive, so it judges the records within max_depth and
    // not the tenant's whole history.
    return Verdict{archive->tenant_id, vexl::replay_cycle(*archive)};
  });
  if (!verdict) return not_found(call->text);
  // A reference into `verdict`, which lives until the function returns.
  const ReplayResult& r = verdict->result;
  Ref d(PyDict_New());
  // chain_intact has three states: True, False, and None when it could not be checked. Python code
  // must not treat None as a failure. Py_NewRef gives None a reference of its own, so both arms
  // hand set_item a new reference.
  const bool ok = d && set_item(d.get(), "found", PyBool_FromLong(1)) &&
                  set_item(d.get(), "root_event_id", str_of(call->root.to_string())) &&
                  set_item(d.get(), "tenant_id", str_of(verdict->tenant)) &&
                  set_item(d.get(), "intact", PyBool_FromLong(r.intact)) &&
                  set_item(d.get(), "total_records", u64(r.total_records)) &&
                  set_item(d.get(), "chain_intact",
                           r.chain_intact ? PyBool_FromLong(*r.chain_intact)
                                          : Py_NewRef(Py_None)) &&
                  set_item(d.get(), "dag_intact", PyBool_FromLong(r.dag_intact)) &&
                  set_item(d.get(), "causal_order_valid", PyBool_FromLong(r.causal_order_valid)) &&
                  set_item(d.get(), "missing_parents", str_list(r.missing_parents)) &&
                  set_item(d.get(), "orphan_records", str_list(r.orphan_records)) &&
                  set_item(d.get(), "integrity_issues", str_list(r.integrity_issues));
  return ok ? d.release() : nullptr;
}

}  // namespace

// The table is built on the first call and lives until the process ends. It has to, because
// CPython's method objects keep pointers to their PyMethodDef entries and do not copy them. There
// is no empty end row, which CPython's array form needs, so the vector cannot be passed to it as
// it stands.
const std::vector<PyMethodDef>& analysis_methods() {
  // CPython takes the text before the `--` marker as the method's __text_signature__ and the rest
  // as its __doc__, so the marker and the blank line after it must stay. The defaults written
  // there are text only: changing one does not change what the method does.
  static const std::vector<PyMethodDef> methods = {
      {"summarize", with_keywords(summarize), METH_VARARGS | METH_KEYWORDS,
       "summarize($self, tenant_id, bucket_hours=24, min_records=20, min_total_records=100, "
       "summarize_after_hours=72, gc_strategy=\"additive_overlay\")\n--\n\nSummarize old records "
       "for a tenant."},
      {"detect_skills", with_keywords(detect_skills), METH_VARARGS | METH_KEYWORDS,
       "detect_skills($self, tenant_id, hours=168, similarity_threshold=0.85, "
       "min_occurrences=3)\n--\n\nDetect recurring patterns that could be saved as skills."},
      {"load_cycle", with_keywords(load_cycle), METH_VARARGS | METH_KEYWORDS,
       "load_cycle($self, root_event_id, max_depth=10)\n--\n\nLoad a cycle archive rooted at "
       "`root_event_id`.\n\nWalks the causal DAG in both directions up to `max_depth`,\nreturns a "
       "dict with the archive metadata + a record summary\nlist. Tenant-scoped (any cross-tenant "
       "lineage is filtered out\nand counted in `cross_tenant_excluded`).\n\nArgs:\n    "
       "root_event_id: the root event id (UUID text).\n    max_depth: hops in each direction.\n\n"
       "Returns: found, root_event_id, tenant_id, total, span_start_packed, span_end_packed, "
       "cross_tenant_excluded, max_depth_used, records (event_id, write_ts_packed, actor, tags, "
       "mem_type), or {found: False, root_event_id} when no record has the id."},
      {"replay_cycle", with_keywords(replay_cycle), METH_VARARGS | METH_KEYWORDS,
       "replay_cycle($self, root_event_id, max_depth=10)\n--\n\nReplay a cycle (load + "
       "structurally verify).\n\nConvenience: combines `load_cycle` + `replay_cycle` into "
       "one\nMCP-friendly call. Returns the ReplayResult fields directly.\n\nArgs:\n    "
       "root_event_id: the root event id (UUID text).\n    max_depth: hops in each direction.\n\n"
       "Returns: found, root_event_id, tenant_id, intact, total_records, chain_intact (None when "
       "some record carries no chain hash to check), dag_intact, causal_order_valid, "
       "missing_parents, orphan_records, integrity_issues, or {found: False, root_event_id} when "
       "no record has the id."},
  };
  return methods;
}

}  // namespace vexl::py
