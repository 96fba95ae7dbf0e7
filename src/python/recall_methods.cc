// VexlStore.recall / recall_skills and their Session forms: argument
// checks, then the engine's recall with the interpreter lock released.
#include "python/recall_methods.h"

#include "core/text.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"
#include "engine/neuro_recall.h"

namespace vexl::py {

// Both call forms are brought to one seven-slot layout of `v`, so a single chain of getters reads
// either. The store form requires query and tenant_id (the 2 given to `bind`), the session form
// only query. On false a Python error is set and `out` may be partly filled, so the caller must
// drop it.
bool parse_recall_arguments(const char* function, bool with_tenant, PyObject* args,
                            PyObject* kwargs, RecallArguments& out) {
  std::vector<PyObject*> v;
  if (with_tenant) {
    if (!bind({function,
               {"query", "tenant_id", "budget_tokens", "top_k", "tag_filter", "include_pinned",
                "as_of_ms"},
               2},
              args, kwargs, v))
      return false;
  } else {
    if (!bind({function, {"query", "budget_tokens", "top_k", "tag_filter", "include_pinned"}, 1},
              args, kwargs, v))
      return false;
    // A null marks an argument this form does not have. [query, budget, top_k, tags, pinned]
    // becomes [query, null, budget, top_k, tags, pinned, null], so v[2] is the budget in both
    // forms. A parameter added to one list must shift the other in step.
    v.insert(v.begin() + 1, nullptr);
    v.push_back(nullptr);
  }
  std::optional<int64_t> as_of;
  // The chain stops at the first argument that fails, so with several bad ones the error names the
  // earliest in this order.
  if (!get_str(v[0], "query", out.query) || !get_str(v[1], "tenant_id", out.tenant) ||
      !get_u64(v[2], "budget_tokens", out.budget_tokens) || !get_u64(v[3], "top_k", out.top_k) ||
      !get_opt_str_list(v[4], "tag_filter", out.tag_filter) ||
      !get_bool(v[5], "include_pinned", out.include_pinned) ||
      !get_opt_i64(v[6], "as_of_ms", as_of))
    return false;
  // A negative millisecond count keeps its bit pattern: a time after every
  // stored record.
  if (as_of) out.as_of = HybridTimestamp{static_cast<uint64_t>(*as_of), 0xFFFF};
  // The session form leaves `out.tenant` unset; its caller fills it in with the session's own
  // tenant before the recall.
  return !with_tenant || check_tenant(out.tenant);
}

bool parse_recall_skills_arguments(const char* function, bool with_tenant, PyObject* args,
                                   PyObject* kwargs, RecallArguments& out) {
  std::vector<PyObject*> v;
  // Replaces the struct's default of 4000, which is recall's. It has to come before the getters
  // run, or it would overwrite a budget the caller gave.
  out.budget_tokens = 2000;
  if (with_tenant) {
    if (!bind({function, {"query", "tenant_id", "budget_tokens"}, 2}, args, kwargs, v)) return false;
  } else {
    if (!bind({function, {"query", "budget_tokens"}, 1}, args, kwargs, v)) return false;
    // [query, budget] becomes [query, null, budget], the order of the store form.
    v.insert(v.begin() + 1, nullptr);
  }
  return get_str(v[0], "query", out.query) && get_str(v[1], "tenant_id", out.tenant) &&
         get_u64(v[2], "budget_tokens", out.budget_tokens) &&
         (!with_tenant || check_tenant(out.tenant));
}

// Touches no Python object, so callers run it with the interpreter lock released. `a.tenant` must
// be filled by then, and `a.as_of` stays empty for the session form.
std::vector<RecallHit> run_recall(StorageEngine& engine, const RecallArguments& a) {
  return engine.recall(a.query, a.tenant, static_cast<size_t>(a.top_k), a.budget_tokens,
                       a.tag_filter, a.include_pinned, a.as_of);
}

namespace {

PyObject* store_recall(PyObject* self, PyObject* args, PyObject* kwargs) {
  RecallArguments a;
  if (!parse_recall_arguments("recall", true, args, kwargs, a)) return nullptr;
  StorageEngine& e = engine_of(self);
  // The references captured here stay valid because `without_gil` runs the work on this thread
  // before it returns. The lock is taken back even when the engine throws, so the door's handler
  // may then set a Python error.
  auto hits = without_gil([&] { return run_recall(e, a); });
  return hits_to_pylist(hits);
}

PyObject* store_recall_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  RecallArguments a;
  if (!parse_recall_skills_arguments("recall_skills", true, args, kwargs, a)) return nullptr;
  StorageEngine& e = engine_of(self);
  auto hits = without_gil([&] { return e.recall_skills(a.query, a.tenant, a.budget_tokens); });
  return hits_to_pylist(hits);
}

PyObject* store_recall_epistemic(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"recall_epistemic", {"cue", "tenant_id", "subject", "kind", "top_k", "budget_tokens"}, 2},
            args, kwargs, v))
    return nullptr;
  EpistemicRecallQuery q;
  std::optional<std::string> kind;
  if (!get_str(v[0], "cue", q.cue) || !get_str(v[1], "tenant_id", q.tenant) ||
      !get_opt_str(v[2], "subject", q.subject) || !get_opt_str(v[3], "kind", kind) ||
      !get_u64(v[4], "top_k", q.top_k) || !get_u64(v[5], "budget_tokens", q.budget_tokens))
    return nullptr;
  // Checked before the kind is looked up, so a bad tenant is reported ahead of an unknown kind.
  if (!check_tenant(q.tenant)) return nullptr;
  // Without a kind `q.kind` stays as it was built; a word that names no kind is a ValueError and
  // never reaches the engine.
  if (kind) {
    q.kind = enum_from_name<MemoryKind>(*kind);
    if (!q.kind) return raise(PyExc_ValueError, "Invalid memory kind: " + shown_word(*kind));
  }
  StorageEngine& e = engine_of(self);
  // The JSON text is built with the lock released too. A failure leaves the block as a value,
  // since a Python error may be set only once the lock is held again.
  auto report = without_gil([&]() -> Result<std::string> {
    VEXL_ASSIGN_OR_RETURN(EpistemicRecallReport r, recall_epistemic(e, q));
    return epistemic_report_to_json(r);
  });
  if (!report.ok()) return raise_vexl_error("recall_epistemic", report.error());
  return str_of(*report);
}

}  // namespace

// Built on the first call and then shared. `guard_methods` replaces functions in place, so this
// constant list must be copied into a writable table first, and it carries no null end entry.
const std::vector<PyMethodDef>& recall_methods() {
  static const std::vector<PyMethodDef> methods = {
      {"recall", with_keywords(store_recall), METH_VARARGS | METH_KEYWORDS,
       "recall($self, query, tenant_id, budget_tokens=4000, top_k=50, tag_filter=None, "
       "include_pinned=True, as_of_ms=None)\n--\n\nThe tenant's records most relevant to the "
       "query (similarity, recency, causal proximity, importance, tag overlap, with a lexical "
       "fallback), best first, within budget_tokens of payload (the best hit always)."},
      {"recall_skills", with_keywords(store_recall_skills), METH_VARARGS | METH_KEYWORDS,
       "recall_skills($self, query, tenant_id, budget_tokens=2000)\n--\n\nrecall of the records "
       "tagged \"skill\", pinned ones included."},
      {"recall_epistemic", with_keywords(store_recall_epistemic), METH_VARARGS | METH_KEYWORDS,
       "recall_epistemic($self, cue, tenant_id, subject=None, kind=None, top_k=10, "
       "budget_tokens=4000)\n--\n\n0.2.14 subject-aware episodic recall. Returns a JSON report "
       "containing\nranked current episodes, per-result explanations, coverage, and\n"
       "missing/ambiguous-context warnings."},
  };
  return methods;
}

}  // namespace vexl::py
