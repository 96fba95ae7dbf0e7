// The Session class: a working-memory cache for one agent turn over the
// store's engine. Instances come only from VexlStore.open_session; the cache
// has its own mutex, never held across engine work.
#include <string>

#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/interpreter_objects.h"
#include "python/method_guard.h"
#include "python/recall_methods.h"
#include "python/record_args.h"
#include "python/store.h"
#include "engine/session.h"

namespace vexl::py {
namespace {

// The memory comes from the type's tp_alloc, which runs no C++ constructor, so the object holds a
// plain pointer to a shared_ptr on the heap. `open_session` sets it and `session_dealloc` deletes
// it.
struct SessionObject {
  PyObject_HEAD
  std::shared_ptr<Session>* session;
};

// Dereferences without a null check, so it is only for objects that `open_session` has completed.
Session& session_of(PyObject* self) { return **reinterpret_cast<SessionObject*>(self)->session; }

PyObject* session_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyType_GetName(type));
  std::string text = "Session";
  // A failed name lookup must not hide the TypeError raised next: its error is cleared and the
  // text stays "Session".
  if (!name || !utf8_of(name.get(), text)) PyErr_Clear();
  return raise(PyExc_TypeError, "No constructor defined for " + text);
}

// The receiver check of every Session method (method_guard.h).
bool session_usable_here(PyObject* self, const char* context) {
  const StorageEngine& e = *session_of(self).engine();
  if (e.in_opening_process()) return true;
  raise_foreign_process(context, e.opening_process_id());
  return false;
}

void session_dealloc(PyObject* self) {
  // Read before the object is freed, since `self` is gone by the time the type's reference is
  // dropped. Each instance of a heap type owns one reference to its type; without the Py_DECREF at
  // the end the type would never be freed.
  PyTypeObject* type = Py_TYPE(self);
  std::shared_ptr<Session>* session = reinterpret_cast<SessionObject*>(self)->session;
  // Let go without releasing in a child made by fork(), as VexlStore does.
  if (session && (*session)->engine()->in_opening_process()) delete session;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyObject* session_repr(PyObject* self) {
  // Type slots are not in the method table, so `guard_methods` does not cover this one and it goes
  // through the door itself.
  return guarded_call("Session.__repr__", self, session_usable_here, [self] {
    const WorkingMemoryCache& c = *session_of(self).cache();
    // One snapshot supplies all three numbers, so they belong together. Two entries using 300 of
    // 16000 print as "entries=2 used=300/16000 tokens".
    const WorkingMemoryStats s = c.stats();
    return str_of("<Session tenant=" + c.tenant_id() + " trace=" + c.trace_id() +
                  " entries=" + std::to_string(s.entries) +
                  " used=" + std::to_string(s.used_tokens) + "/" +
                  std::to_string(s.budget_tokens) + " tokens>");
  });
}

PyObject* tenant_id(PyObject* self, PyObject*) { return str_of(session_of(self).cache()->tenant_id()); }
PyObject* trace_id(PyObject* self, PyObject*) { return str_of(session_of(self).cache()->trace_id()); }

PyObject* cache_stats(PyObject* self, PyObject*) {
  const WorkingMemoryStats s = session_of(self).cache()->stats();
  const std::pair<const char*, uint64_t> items[] = {
      {"entries", s.entries}, {"used_tokens", s.used_tokens}, {"budget_tokens", s.budget_tokens},
      {"hits", s.hits},       {"misses", s.misses},           {"evictions", s.evictions},
      {"step", s.step},
  };
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [key, value] : items) {
    // PyDict_SetItemString takes a reference of its own, so `v` gives up this one at the end of
    // each round. On an early return `d` frees the half-filled dict.
    Ref v(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(d.get(), key, v.get()) != 0) return nullptr;
  }
  return d.release();
}

PyObject* session_evict(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto id = parse_event_id_argument("evict", args, kwargs);
  if (!id) return nullptr;
  // Only the cache is touched here, and the interpreter lock is kept throughout.
  return PyBool_FromLong(session_of(self).cache()->evict(*id));
}

PyObject* session_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto id = parse_event_id_argument("get", args, kwargs);
  if (!id) return nullptr;
  Session& s = session_of(self);
  // The block yields a plain optional, and the dict or None is made from it afterwards, when the
  // lock is held again.
  auto rec = without_gil([&]() -> std::optional<CausalRecord> {
    // A cached copy is returned at once, without asking the store or repeating the checks below;
    // those guard what this method puts into the cache.
    if (auto hit = s.cache()->get(*id)) return hit;
    auto stored = s.engine()->get(*id);
    // An unknown id, another tenant's record and a soft-deleted one all give the same None, so the
    // caller cannot tell them apart. None of them is cached.
    if (!stored || stored->tenant_id != s.cache()->tenant_id() || stored->deleted_at)
      return std::nullopt;
    s.cache()->insert(*stored);
    return stored;
  });
  if (!rec) Py_RETURN_NONE;
  return record_to_pydict(*rec);
}

PyObject* session_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  Session& s = session_of(self);
  // The session's tenant selects the form without tenant_id and becomes the record's tenant, so a
  // caller cannot write for another one.
  std::optional<WriteArguments> a =
      parse_write_arguments("write", args, kwargs, s.cache()->tenant_id());
  if (!a) return nullptr;
  // The lambda runs with the interpreter lock released and must touch no Python object. Engine
  // errors are raised under "session.write_auto", not under the Python method's name.
  return write_parsed_record(std::move(*a), "session.write_auto",
                             [&](CausalRecord rec) { return s.write_auto(std::move(rec)); });
}

// Every recalled record enters the cache, best first, so when the budget
// cannot hold them all the older entries go first.
void cache_hits(Session& s, const std::vector<RecallHit>& hits) {
  // Called from inside the recalls' `without_gil` blocks, so nothing here may touch a Python
  // object. The hits are only read and remain whole for the list returned to Python.
  for (const RecallHit& h : hits) s.cache()->insert(h.record);

}

PyObject* session_recall(PyObject* self, PyObject* args, PyObject* kwargs) {
  Session& s = session_of(self);
  RecallArguments a;
  if (!parse_recall_arguments("recall", false, args, kwargs, a)) return nullptr;
  // The parser left the tenant empty for this form. It must be set before `run_recall`, which
  // passes it to the engine as it stands.
  a.tenant = s.cache()->tenant_id();
  auto hits = without_gil([&] {
    auto found = run_recall(*s.engine(), a);
    // Caching happens before the lock is taken back, so other Python threads can run meanwhile.
    cache_hits(s, found);
    return found;
  });
  return hits_to_pylist(hits);
}

PyObject* session_recall_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  Session& s = session_of(self);
  RecallArguments a;
  if (!parse_recall_skills_arguments("recall_skills", false, args, kwargs, a)) return nullptr;
  // Passed to the engine directly; `a.tenant` stays empty in this method and is not read.
  const std::string& tenant = s.cache()->tenant_id();
  auto hits = without_gil([&] {
    auto found = s.engine()->recall_skills(a.query, tenant, a.budget_tokens);
    cache_hits(s, found);
    return found;
  });
  return hits_to_pylist(hits);
}

PyObject* session_enter(PyObject* self, PyObject*) {
  // A method returns a reference its caller will drop, so `self` needs one more.
  Py_INCREF(self);
  return self;
}

PyObject* session_exit(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  // The three arguments are bound only so that a call with the wrong ones fails; their values are
  // not used.
  if (!bind({"__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 3}, args, kwargs, v)) return nullptr;
  Py_RETURN_FALSE;
}

// Not const, because `guard_methods` overwrites the function of each entry. The null entry ends
// the table for the interpreter.
PyMethodDef session_methods[] = {
    {"tenant_id", tenant_id, METH_NOARGS, "tenant_id($self)\n--\n\nThe session's tenant id."},
    {"trace_id", trace_id, METH_NOARGS, "trace_id($self)\n--\n\nThe session's trace id."},
    {"cache_stats", cache_stats, METH_NOARGS,
     "cache_stats($self)\n--\n\nThe working-memory cache's counters: entries, used_tokens, "
     "budget_tokens, hits, misses, evictions, step."},
    {"evict", with_keywords(session_evict), METH_VARARGS | METH_KEYWORDS,
     "evict($self, event_id)\n--\n\nDrops one cached record; True when it was cached. Never "
     "touches the store."},
    {"get", with_keywords(session_get), METH_VARARGS | METH_KEYWORDS,
     "get($self, event_id)\n--\n\nA read-through cache read: the cached record, else the stored "
     "record of the session's tenant (not soft-deleted), which is then cached; None otherwise."},
    {"write", with_keywords(session_write), METH_VARARGS | METH_KEYWORDS,
     "write($self, run_id=None, mem_type=None, scope=None, payload=None, tags=None, "
     "caused_by=None, idempotency_key=None, actor=None, pack_id=None, risk_score=None, "
     "importance_hint=None)\n--\n\nWrites one record for the session's tenant, as "
     "VexlStore.write does, and caches the stored record; returns its event id."},
    {"recall", with_keywords(session_recall), METH_VARARGS | METH_KEYWORDS,
     "recall($self, query, budget_tokens=4000, top_k=50, tag_filter=None, "
     "include_pinned=True)\n--\n\nVexlStore.recall for the session's tenant; every hit "
     "enters the session's cache."},
    {"recall_skills", with_keywords(session_recall_skills), METH_VARARGS | METH_KEYWORDS,
     "recall_skills($self, query, budget_tokens=2000)\n--\n\nVexlStore.recall_skills for the "
     "session's tenant; every hit enters the session's cache."},
    {"__enter__", session_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturns the session."},
    {"__exit__", with_keywords(session_exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nLeaves the session as it is; returns "
     "False, so an exception propagates."},
    {nullptr, nullptr, 0, nullptr},
};

// Without a tp_new of its own the type would inherit object's, and Session() would make an object
// whose session pointer is null.
PyType_Slot session_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(session_repr)},
    {Py_tp_methods, session_methods},
    {Py_tp_doc,
     const_cast<char*>("Python wrapper around a `vexl_storage::Session`.\n\n"
                       "Implements the Python context manager protocol so callers can use\n"
                       "`with db.open_session(tenant, trace) as sess: ...`, which drops the\n"
                       "cache on exit.")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is not set, so Python code cannot subclass Session.
PyType_Spec session_spec = {"vexl_store.Session", sizeof(SessionObject), 0, Py_TPFLAGS_DEFAULT,
                            session_slots};

}  // namespace

PyObject* session_type() {
  PyObject*& type = g_interpreter_objects.session_type;
  // The method table lives as long as the process, while `type` is reset when an interpreter ends.
  // The flag therefore stays set for the next interpreter; guarding again would wrap the
  // trampolines in trampolines.
  static bool guarded = false;
  if (!guarded) {
    // The - 1 leaves out the null end entry, which has no function to wrap.
    if (!guard_methods(session_methods, std::size(session_methods) - 1, "Session.",
                       session_usable_here))
      return nullptr;
    guarded = true;
  }
  // The type is made once per interpreter. The reference stays with `g_interpreter_objects`, so
  // callers borrow the result and take their own if they keep it. After a failure `type` is still
  // null and the next call tries again.
  if (!type) type = PyType_FromSpec(&session_spec);
  return type;
}

PyObject* open_session(PyObject* store, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, trace;
  uint64_t budget = 16000;
  if (!bind({"open_session", {"tenant_id", "trace_id", "budget_tokens"}, 2}, args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "trace_id", trace) ||
      !get_u64(v[2], "budget_tokens", budget))
    return nullptr;
  // Later calls on the session rely on this check and do not repeat it.
  if (!check_tenant(tenant)) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(session_type());
  if (!type) return nullptr;
  // Allocates through the type's slot because `session_new` always raises. tp_alloc zeroes the
  // memory, so the session pointer is null until the assignment below.
  PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
  if (!self) return nullptr;
  reinterpret_cast<SessionObject*>(self)->session = new std::shared_ptr<Session>(
      std::make_shared<Session>(engine_handle(store),
                                std::make_shared<WorkingMemoryCache>(tenant, trace, budget)));
  return self;
}

}  // namespace vexl::py
