// VexlStore's soft delete, causal lookups, current head, supersede, revoke
// and reconsolidate.
#include <mutex>

#include "core/epistemic.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"
#include "engine/reconsolidation.h"
#include "engine/revocation.h"

namespace vexl::py {
namespace {

// Keeps order and duplicates, and an empty input gives an empty list. Order matters to callers
// such as resolve_current_head, whose chain is an ordered lineage.
std::vector<std::string> id_texts(const std::vector<EventId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const EventId& id : ids) out.push_back(id.to_string());
  return out;
}

// Sets `key` to the owned value (null: the error is already set).
bool put(PyObject* dict, const char* key, PyObject* owned) {
  // Passing null through as false lets callers nest a conversion inside put and join the calls
  // with &&, stopping at the first failure with its error still set.
  if (!owned) return false;
  const int r = PyDict_SetItemString(dict, key, owned);
  // The dict holds its own reference after a successful insertion, so this one is released in both
  // outcomes.
  Py_DECREF(owned);
  return r == 0;
}

PyObject* soft_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto id = parse_event_id_argument("soft_delete", args, kwargs);
  if (!id) return nullptr;
  StorageEngine& e = engine_of(self);
  // The record is found by id alone, with no tenant involved. The engine returns the time of the
  // deletion, and its milliseconds go back as decimal text, not as a Python int.
  auto at = without_gil([&] { return e.soft_delete(*id); });
  if (!at.ok()) return raise(PyExc_RuntimeError, "Soft delete failed: " + at.error().message());
  return str_of(std::to_string(at->wall_ms));
}

// The id and optional tenant of causes_of / effects_of; false with an error.
bool id_and_tenant(const char* fn, PyObject* args, PyObject* kwargs, EventId& id,
                   std::optional<std::string>& tenant) {
  // id and tenant are outputs, to be used only when the function returns true. fn is the Python
  // method name, passed to bind so that the two callers can share this parsing.
  std::vector<PyObject*> v;
  std::string text;
  if (!bind({fn, {"event_id", "tenant_id"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "event_id", text) || !get_opt_str(v[1], "tenant_id", tenant))
    return false;
  auto parsed = parse_event_id(text);
  if (!parsed) return false;
  id = *parsed;
  // No tenant is valid and selects the unscoped lookup. An invalid one makes check_tenant set the
  // error, which the callers pass on by returning null.
  return !tenant || check_tenant(*tenant);
}

PyObject* causes_of(PyObject* self, PyObject* args, PyObject* kwargs) {
  EventId id;
  std::optional<std::string> tenant;
  if (!id_and_tenant("causes_of", args, kwargs, id, tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  // The causes are read from the graph without regard to tenant and narrowed afterwards, while
  // effects_of hands the scoped case to the engine.
  std::vector<EventId> causes = e.dag()->causes_of(id);
  if (tenant) {
    // A record not visible in the tenant gives an empty list, the same answer as a record without
    // causes, so the caller cannot tell the two apart.
    if (!e.get_scoped(id, *tenant)) return str_list({});
    // Each cause is looked up in the tenant and dropped when absent, with the rest kept in order:
    // causes A, B and C with B outside the tenant become A and C.
    std::erase_if(causes, [&](const EventId& c) { return !e.get_scoped(c, *tenant); });
  }
  return str_list(id_texts(causes));
}

PyObject* effects_of(PyObject* self, PyObject* args, PyObject* kwargs) {
  EventId id;
  std::optional<std::string> tenant;
  if (!id_and_tenant("effects_of", args, kwargs, id, tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  return str_list(id_texts(tenant ? e.effects_of_scoped(id, *tenant) : e.dag()->effects_of(id)));
}

PyObject* trace_cause(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  // These initial values stand when the arguments are omitted, so they must agree with
  // direction="backward" and max_depth=5 in the method's doc string.
  std::string text, direction = "backward";
  uint64_t depth = 5;
  std::optional<std::string> tenant;
  if (!bind({"trace_cause", {"event_id", "direction", "max_depth", "tenant_id"}, 1}, args, kwargs,
            v) ||
      !get_str(v[0], "event_id", text) || !get_str(v[1], "direction", direction) ||
      !get_u64(v[2], "max_depth", depth) || !get_opt_str(v[3], "tenant_id", tenant))
    return nullptr;
  // Must come before the cast to 32 bits below. 4294967295 is accepted, while 4294967296 would be
  // cut to 0 by the cast and quietly ask for a walk of no depth.
  if (depth > UINT32_MAX) return raise(PyExc_OverflowError, "max_depth does not fit in 32 bits");
  auto id = parse_event_id(text);
  if (!id) return nullptr;
  // Left unset here because each path below either assigns it or returns. The comparison is exact,
  // so "Backward" is refused, unlike the export format, which ignores letter case.
  TraceDirection dir;
  if (direction == "backward")
    dir = TraceDirection::Backward;
  else if (direction == "forward")
    dir = TraceDirection::Forward;
  else
    return raise(PyExc_ValueError,
                 "direction must be 'forward' or 'backward', got: " + debug_quote(shown_word(direction)));
  if (tenant && !check_tenant(*tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  const auto max_depth = static_cast<uint32_t>(depth);
  // With a tenant the walk goes through the engine's scoped method. Without one it goes straight
  // to the graph, so the causal_traces counter is raised here by hand. Both returns must have the
  // same type, since the lambda's return type is deduced.
  auto edges = without_gil([&] {
    if (tenant) return e.trace_scoped(*id, *tenant, dir, max_depth);
    EngineStats::add(e.stats().causal_traces);
    return e.dag()->trace(*id, dir, max_depth);
  });
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  // One dict per edge, in the order the walk produced them. Any failure returns null, and the Ref
  // objects free both the current dict and the unfinished list.
  for (const DagEdge& edge : edges) {
    Ref d(PyDict_New());
    if (!d || !put(d.get(), "from", str_of(edge.from.to_string())) ||
        !put(d.get(), "to", str_of(edge.to.to_string())) ||
        !put(d.get(), "depth", PyLong_FromUnsignedLong(edge.depth)) ||
        PyList_Append(list.get(), d.get()) != 0)
      return nullptr;
  }
  return list.release();
}

PyObject* resolve_current_head(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string text, tenant;
  if (!bind({"resolve_current_head", {"event_id", "tenant_id"}, 2}, args, kwargs, v) ||
      !get_str(v[0], "event_id", text) || !get_str(v[1], "tenant_id", tenant))
    return nullptr;
  auto id = parse_event_id(text);
  if (!id || !check_tenant(tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  auto r = without_gil([&] { return e.resolve_current_head(*id, tenant); });
  if (!r.ok()) return raise_vexl_error("resolve_current_head", r.error());
  Ref d(PyDict_New());
  // The && chain stops at the first failure, so no later conversion runs while a Python error is
  // pending. Testing d first keeps a failed PyDict_New from reaching put.
  const bool ok = d && put(d.get(), "requested", str_of(r->requested.to_string())) &&
                  put(d.get(), "current_head", str_of(r->current_head.to_string())) &&
                  put(d.get(), "chain", str_list(id_texts(r->chain))) &&
                  put(d.get(), "tenant_id", str_of(r->tenant_id)) &&
                  put(d.get(), "supporting_evidence", str_list(id_texts(r->supporting_evidence))) &&
                  put(d.get(), "dissent", str_list(id_texts(r->dissent)));
  return ok ? d.release() : nullptr;
}

PyObject* supersede(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string old_text, by_text;
  if (!bind({"supersede", {"old_event_id", "by_event_id"}, 2}, args, kwargs, v) ||
      !get_str(v[0], "old_event_id", old_text) || !get_str(v[1], "by_event_id", by_text))
    return nullptr;
  // Parsed one after the other with a return between them, so when both ids are malformed the
  // error is about old_event_id and the second parse does not run with an exception already set.
  auto old_id = parse_event_id(old_text);
  if (!old_id) return nullptr;
  auto by = parse_event_id(by_text);
  if (!by) return nullptr;
  StorageEngine& e = engine_of(self);
  auto at = without_gil([&] {
    // Taken after the interpreter lock has been let go, so a thread waiting here does not stall
    // the rest of Python, or deadlock with a holder that needs the interpreter. The guard covers
    // the whole engine call and is released when the lambda ends, before the interpreter lock is
    // taken back.
    std::lock_guard receipts(e.receipt_lock());
    return e.supersede(*old_id, *by);
  });
  if (!at.ok()) return raise(PyExc_RuntimeError, "Supersede failed: " + at.error().message());
  return str_of(std::to_string(at->wall_ms));
}

PyObject* revoke_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto id = parse_event_id_argument("revoke", args, kwargs);
  if (!id) return nullptr;
  StorageEngine& e = engine_of(self);
  // Calls the free function revoke from the engine layer; the wrapper has the name revoke_method
  // to keep the two apart. It returns a certificate, which is unpacked field by field below.
  auto cert = without_gil([&] { return revoke(e, *id); });
  if (!cert.ok()) return raise(PyExc_RuntimeError, "Revoke failed: " + cert.error().message());
  Ref d(PyDict_New());
  // The three 64-bit numbers are converted as unsigned, so values above the signed range, which a
  // digest can reach, stay positive in Python.
  const bool ok =
      d && put(d.get(), "revoked", str_of(cert->revoked.to_string())) &&
      put(d.get(), "closure", str_list(id_texts(cert->closure))) &&
      put(d.get(), "tombstoned", str_list(id_texts(cert->tombstoned))) &&
      put(d.get(), "residual_direct_references",
          PyLong_FromUnsignedLongLong(cert->residual_direct_references)) &&
      put(d.get(), "at_ms", PyLong_FromUnsignedLongLong(cert->at_ms)) &&
      put(d.get(), "digest", PyLong_FromUnsignedLongLong(cert->digest));
  return ok ? d.release() : nullptr;
}

// Everything that can be judged from the arguments is checked before the engine is called: types,
// ids, tenant, payload, envelope and then evidence. A malformed argument is therefore refused
// before the receipt lock is taken.
PyObject* reconsolidate_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"reconsolidate",
             {"event_id", "tenant_id", "payload_json", "envelope_json", "evidence", "actor",
              "idempotency_key"},
             6},
            args, kwargs, v))
    return nullptr;
  std::string text, tenant, payload, envelope_text, actor;
  std::vector<std::string> evidence_texts;
  std::optional<std::string> idem;
  if (!get_str(v[0], "event_id", text) || !get_str(v[1], "tenant_id", tenant) ||
      !get_str(v[2], "payload_json", payload) || !get_str(v[3], "envelope_json", envelope_text) ||
      !get_str_list(v[4], "evidence", evidence_texts) || !get_str(v[5], "actor", actor) ||
      !get_opt_str(v[6], "idempotency_key", idem))
    return nullptr;
  auto id = parse_event_id(text);
  if (!id || !check_tenant(tenant)) return nullptr;
  // The payload only has to be well-formed JSON at this point; the parsed value, not the text, is
  // handed to the engine. The envelope has its own parser, which can refuse text that is valid
  // JSON but not an envelope.
  auto body = json::parse(payload);
  if (!body.ok()) return raise(PyExc_ValueError, "invalid payload_json: " + body.error().to_string());
  auto envelope = parse_envelope(envelope_text);
  if (!envelope.ok())
    return raise(PyExc_ValueError, "invalid envelope_json: " + envelope.error().to_string());
  std::vector<EventId> evidence;
  if (!parse_event_id_list(evidence_texts, evidence)) return nullptr;

  StorageEngine& e = engine_of(self);
  auto done = without_gil([&] {
    // The same lock as in supersede, taken in the same order after giving up the interpreter lock,
    // so the two calls cannot overlap in their engine work.
    std::lock_guard receipts(e.receipt_lock());
    // body, envelope, actor and idem are moved away here and must not be used again. evidence is
    // passed without a move, and the list returned to Python comes from the result instead.
    return reconsolidate(e, *id, tenant, std::move(*body), std::move(*envelope), evidence,
                         std::move(actor), std::move(idem));
  });
  if (!done.ok()) return raise_vexl_error("reconsolidate", done.error());
  Ref d(PyDict_New());
  const bool ok = d && put(d.get(), "requested", str_of(done->requested.to_string())) &&
                  put(d.get(), "previous_head", str_of(done->previous_head.to_string())) &&
                  put(d.get(), "replacement", str_of(done->replacement.to_string())) &&
                  put(d.get(), "evidence", str_list(id_texts(done->evidence))) &&
                  put(d.get(), "tenant_id", str_of(done->tenant_id));
  return ok ? d.release() : nullptr;
}

}  // namespace

// Python names are the strings in the first column, so revoke_method and reconsolidate_method
// appear to callers as revoke and reconsolidate. with_keywords goes together with METH_VARARGS |
// METH_KEYWORDS: CPython uses those flags to decide to pass the third, kwargs argument, so a new
// entry needs both.
const std::vector<PyMethodDef>& lineage_methods() {
  static const std::vector<PyMethodDef> methods = {
      {"soft_delete", with_keywords(soft_delete), METH_VARARGS | METH_KEYWORDS,
       "soft_delete($self, event_id)\n--\n\nMarks the record deleted: it leaves recall and query "
       "while the causal chain stays intact for audit. Returns the delete time's wall-clock "
       "milliseconds as text."},
      {"causes_of", with_keywords(causes_of), METH_VARARGS | METH_KEYWORDS,
       "causes_of($self, event_id, tenant_id=None)\n--\n\nOne hop backward: the record's causes "
       "as event id strings. Without a tenant, the causal graph as registered; with one, only "
       "records live in that tenant (nothing when the record itself is not)."},
      {"effects_of", with_keywords(effects_of), METH_VARARGS | METH_KEYWORDS,
       "effects_of($self, event_id, tenant_id=None)\n--\n\nOne hop forward: the record's "
       "effects as event id strings, in the same two modes as causes_of."},
      {"trace_cause", with_keywords(trace_cause), METH_VARARGS | METH_KEYWORDS,
       "trace_cause($self, event_id, direction=\"backward\", max_depth=5, tenant_id=None)\n--\n\n"
       "Breadth-first walk over causes (\"backward\") or effects (\"forward\") up to max_depth "
       "hops; each edge as {from, to, depth}. With a tenant only edges between records live in "
       "it are kept."},
      {"resolve_current_head", with_keywords(resolve_current_head), METH_VARARGS | METH_KEYWORDS,
       "resolve_current_head($self, event_id, tenant_id)\n--\n\nResolves a claim to its "
       "deterministic current head, keeping the ordered supersession lineage; tenant-scoped; "
       "fails on dangling, cyclic or cross-tenant authority chains."},
      {"supersede", with_keywords(supersede), METH_VARARGS | METH_KEYWORDS,
       "supersede($self, old_event_id, by_event_id)\n--\n\nMarks the old record as superseded by "
       "the new one: the old record is kept but demoted from current-truth recall (it still "
       "surfaces in recall as of a time before the supersession). Returns the supersession "
       "time in milliseconds as text."},
      {"revoke", with_keywords(revoke_method), METH_VARARGS | METH_KEYWORDS,
       "revoke($self, event_id)\n--\n\nRevokes a belief and its direct derivations; returns a "
       "revocation certificate {revoked, closure, tombstoned, residual_direct_references, "
       "at_ms, digest}."},
      {"reconsolidate", with_keywords(reconsolidate_method), METH_VARARGS | METH_KEYWORDS,
       "reconsolidate($self, event_id, tenant_id, payload_json, envelope_json, evidence, actor, "
       "idempotency_key=None)\n--\n\nAtomically writes one immutable correction episode that "
       "cites the retrieved current claim and new evidence; envelope_json must decode to a "
       "validated epistemic envelope with kind correction."},
  };
  return methods;
}

}  // namespace vexl::py
