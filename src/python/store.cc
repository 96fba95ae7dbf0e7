// The VexlStore class: the constructor and the methods that write, read,
// query, count, drain and sync. Every method parses and checks all of its
// arguments (and the tenant id) before the engine is touched, then runs the
// engine work with the interpreter lock released.
#include "python/store.h"

#include <string>

#include "core/config.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "embedding/embedding_cache.h"
#include "embedding/local_embedder.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/interpreter_objects.h"
#include "python/method_guard.h"
#include "python/recall_methods.h"
#include "python/record_args.h"
#include "engine/drain.h"
#include "vector_hnsw/bucketed.h"

namespace vexl::py {
namespace {

// Used for the comparison and for the messages alike, so the accepted word and the word shown to
// the user stay the same.
constexpr std::string_view kLocalEmbedderKeyword = "eigen";

// A plain cast with no type check: the object must be a VexlStore.
StoreObject* as_store(PyObject* self) { return reinterpret_cast<StoreObject*>(self); }

// Writes one line to sys.stderr (falls back to nothing if it is gone).
void write_stderr(const std::string& line) {
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  if (!err || err == Py_None) return;
  Ref text(str_of(line));
  // The stream may be any object the host has put there, so its write method can run Python code
  // and can raise. If the text could not be made, the call is skipped.
  Ref r(text ? PyObject_CallMethod(err, "write", "O", text.get()) : nullptr);
  // A lost notice must not fail the open: a constructor that returns an object while an exception
  // is pending would make the interpreter raise SystemError.
  if (!r) PyErr_Clear();
}

// Try loads the embedder and prints a notice if that fails, Require turns the same failure into an
// exception, and Off does not attempt the load.
enum class EmbedderChoice { Try, Require, Off };

// Opens the engine first and makes the Python object last. Until then the engine belongs to a
// local handle, so an early return or a failed allocation lets go of it without a half-built
// object to clean up.
PyObject* open_store(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"VexlStore", {"data_dir", "hnsw", "embedding"}, 1}, args, kwargs, v)) return nullptr;
  std::string data_dir;
  bool hnsw = false;
  std::optional<std::string> embedding;
  if (!get_path(v[0], "data_dir", data_dir) || !get_bool(v[1], "hnsw", hnsw) ||
      !get_opt_str(v[2], "embedding", embedding))
    return nullptr;

  // Stays in force when embedding is left out or None. The keyword selects Require, "none" selects
  // Off, and any other word is a ValueError raised before the directory is touched.
  EmbedderChoice choice = EmbedderChoice::Try;
  if (embedding) {
    if (*embedding == kLocalEmbedderKeyword)
      choice = EmbedderChoice::Require;
    else if (*embedding == "none")
      choice = EmbedderChoice::Off;
    else
      return raise(PyExc_ValueError, "unknown embedding backend: " + debug_quote(shown_word(*embedding)) +
                                         " (expected \"" + std::string(kLocalEmbedderKeyword) +
                                         "\" or \"none\")");
  }

  // The flag is false for "none" alone, so the engine knows from the start whether an embedder may
  // follow.
  VexlConfig config = VexlConfig::for_store(data_dir, choice != EmbedderChoice::Off);
  // The open (log replay, index seeding) and the model load below run
  // without the interpreter lock: they take seconds on a large store or a
  // cold model cache, and holding the lock would stall every other Python
  // thread for that long. They touch no Python object, and the new store is
  // visible to no other thread before this function returns it.
  auto opened = without_gil([&] { return StorageEngine::open(std::move(config)); });
  if (!opened.ok()) return raise(PyExc_RuntimeError, "Failed to open VExl: " + opened.error().message());
  std::shared_ptr<StorageEngine> engine = std::move(*opened);

  if (hnsw)
    without_gil([&] {
      // Takes the place of the index the engine opened with. Without hnsw=True that first index
      // stays, and vector_index_strategy() reports its name.
      engine->install_vector_index(
          std::make_shared<VectorIndex>(std::make_shared<TimeBucketedHnsw>()));
    });

  if (choice != EmbedderChoice::Off) {
    // The result holds either the embedder or the reason it could not load; which of the branches
    // below deals with a failure depends on choice.
    auto loaded = without_gil([] { return LocalEmbedder::create(); });
    if (loaded.ok()) {
      // The cache size is read from the engine's own configuration because the local config was
      // moved into open() and can no longer be relied on.
      engine->install_embedder(
          std::shared_ptr<const Embedder>(std::move(*loaded)),
          std::make_shared<EmbeddingCache>(engine->config().embedding_cache_capacity));
    } else if (choice == EmbedderChoice::Require) {
      // Letting go of the handle before raising means that a caller who catches the error can open
      // the same directory again at once, for example with embedding="none".
      without_gil([&] { engine.reset(); });  // unlocks the directory first
      std::string keyword(kLocalEmbedderKeyword);
      // Capitalises the keyword for the start of the message: 'e' - 'a' + 'A' is 'E', giving
      // "Eigen embedder init failed: ...". This holds only while the keyword begins with a
      // lower-case ASCII letter.
      keyword[0] = static_cast<char>(keyword[0] - 'a' + 'A');
      return raise(PyExc_RuntimeError, keyword + " embedder init failed: " + loaded.error().message());
    } else {
      // Every reason the embedder cannot load, a missing home directory
      // (so no model cache) included, is a notice when it was only tried:
      // the default choice must not make a store unopenable where the
      // optional model cannot be cached; "none" or the keyword decide.
      write_stderr("[vexl] embedder unavailable (" + loaded.error().message() +
                   "); recall falls back to tag+recency+causal scoring. Set VEXL_EMBEDDING=" +
                   std::string(kLocalEmbedderKeyword) +
                   " to require it, or VEXL_EMBEDDING=none to silence this notice.\n");
    }
  }

  // The allocator is fetched through PyType_GetSlot, so the type object's layout need not be known
  // here. For a type made at run time it also takes a reference to the type, which store_dealloc
  // gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  // tp_alloc returns zeroed memory and runs no C++ constructor, so the object holds a plain
  // pointer to a shared_ptr made with new; store_dealloc has the matching delete.
  as_store(self)->engine = new std::shared_ptr<StorageEngine>(std::move(engine));
  return self;
}

// Passes null for both the store and its check because no store exists yet that could belong to
// another process; store_repr passes both.
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_call("VexlStore", nullptr, nullptr, [&] { return open_store(type, args, kwargs); });
}

// Drops this object's share of the engine. The engine itself ends when the last shared handle
// goes, so a copy taken through engine_handle() keeps it running after the Python object is gone.
void store_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::shared_ptr<StorageEngine>* engine = as_store(self)->engine;
  // In a child made by fork() the handle is let go without releasing the
  // engine: its teardown would run over state that other threads of the
  // parent may have been changing at the fork, and the files are the
  // parent's (the engine writes nothing there either; this also spares
  // freeing structures that may be half-changed).
  if (engine && (*engine)->in_opening_process()) delete engine;
  // The order counts: the engine handle goes first, then the object's memory, and the type last.
  // Each instance of a type made at run time owns a reference to it, and giving that back earlier
  // could free the type while it is still in use.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Guarded by hand because repr is a type slot and not an entry of the method table, so
// guard_methods() in store_type() does not cover it.
PyObject* store_repr(PyObject* self) {
  return guarded_call("VexlStore.__repr__", self, store_usable_here, [self] {
    StorageEngine& e = engine_of(self);
    // Two versions in memory, no tables and one partition give "<VexlStore mem=2 sstables=0
    // total=2 partitions=1>".
    const std::string text = "<VexlStore mem=" + std::to_string(e.total_memory_records()) +
                             " sstables=" + std::to_string(e.sstable_count()) +
                             " total=" + std::to_string(e.total_records()) +
                             " partitions=" + std::to_string(e.wal_partition_count()) + ">";
    return str_of(text);
  });
}

// Dereferences the index without a test, so it relies on the engine holding one even when the
// constructor installed none.
PyObject* vector_index_strategy(PyObject* self, PyObject*) {
  return str_of(engine_of(self).vector_index()->strategy_name());
}

// Relies likewise on an embedder being present when none was loaded; by the method's docstring its
// id is then "noop".
PyObject* embedder_model_id(PyObject* self, PyObject*) {
  return str_of(engine_of(self).embedder()->model_id());
}

// All arguments are parsed into one value first, and a failure there returns before the engine is
// reached. The engine call is handed over as a function, so write_parsed_record decides how it is
// run and how its outcome becomes a Python result.
PyObject* store_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::optional<WriteArguments> a = parse_write_arguments("write", args, kwargs, std::nullopt);
  if (!a) return nullptr;
  StorageEngine& e = engine_of(self);
  return write_parsed_record(std::move(*a), "write_auto",
                             [&](CausalRecord rec) { return e.write_auto(std::move(rec)); });
}

// Tells two cases apart: an id that does not parse raises, while a well-formed id with no record
// gives None. No tenant is asked for or checked.
PyObject* store_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto id = parse_event_id_argument("get", args, kwargs);
  if (!id) return nullptr;
  StorageEngine& e = engine_of(self);
  // The reference e stays valid with the lock released because the running call holds a reference
  // to self. The record is turned into a dict only after the lock is held again, since that step
  // creates Python objects.
  auto rec = without_gil([&] { return e.get(*id); });
  if (!rec) Py_RETURN_NONE;
  return record_to_pydict(*rec);
}

PyObject* store_get_scoped(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string text, tenant;
  if (!bind({"get_scoped", {"event_id", "tenant_id"}, 2}, args, kwargs, v) ||
      !get_str(v[0], "event_id", text) || !get_str(v[1], "tenant_id", tenant))
    return nullptr;
  auto id = parse_event_id(text);
  // The id is parsed before the tenant is checked, so when both are bad the error is about the id.
  // Either helper leaves its exception set.
  if (!id || !check_tenant(tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  // The tenant goes into the lookup itself, and an empty result is all that comes back for a
  // refusal, so the caller cannot learn from it that another tenant owns the id.
  auto rec = without_gil([&] { return e.get_scoped(*id, tenant); });
  if (!rec) Py_RETURN_NONE;
  return record_to_pydict(*rec);
}

// Only tenant_id is required. Scope and window stay as empty optionals when not given, and the
// scan receives them in that form.
PyObject* store_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"query", {"tenant_id", "scope", "limit", "start_ms", "end_ms"}, 1}, args, kwargs, v))
    return nullptr;
  std::string tenant;
  std::optional<std::string> scope;
  uint64_t limit = 100;
  std::optional<uint64_t> start, end;
  if (!get_str(v[0], "tenant_id", tenant) || !get_opt_str(v[1], "scope", scope) ||
      !get_u64(v[2], "limit", limit) || !get_opt_u64(v[3], "start_ms", start) ||
      !get_opt_u64(v[4], "end_ms", end))
    return nullptr;
  std::optional<MemoryScope> scope_v;
  if (scope) {
    scope_v = parse_scope(*scope);
    // parse_scope has raised for the unknown word; going on would turn a mistyped scope into a
    // query over no particular scope.
    if (!scope_v) return nullptr;
  }
  std::optional<TimeRange> window;
  if (start && end) {
    // Equal bounds are allowed and select a single millisecond.
    if (*start > *end) return raise(PyExc_ValueError, "start_ms must be <= end_ms");
    // Each bound is a pair of milliseconds and a counter within that millisecond. The end takes
    // the largest 16-bit counter so that the whole last millisecond is included: start_ms=1000
    // with end_ms=1000 covers {1000, 0} to {1000, 65535}.
    window = TimeRange{{*start, 0}, {*end, 0xFFFF}};
  } else if (start || end) {
    // One bound alone is refused instead of being filled in, so a caller who forgets the other
    // does not get an unexpectedly wide result.
    return raise(PyExc_ValueError, "start_ms and end_ms must be provided together");
  }
  if (!check_tenant(tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  // The scan returns its own collection of records, so the list can be built from it afterwards
  // with the lock held.
  auto records = without_gil([&] { return e.scan(tenant, scope_v, window, limit); });
  return records_to_pylist(records);
}

// This and the next three methods take no arguments and read a single figure, so they keep the
// interpreter lock instead of releasing it.
PyObject* record_count(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(engine_of(self).total_memory_records());
}
PyObject* partition_count(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(engine_of(self).wal_partition_count());
}
PyObject* sstable_count(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(engine_of(self).sstable_count());
}
// Unlike record_count(), this also counts what is stored in tables, so a flush that moves versions
// from memory to a table lowers that figure without by itself lowering this one.
PyObject* total_records(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(engine_of(self).total_records());
}

// The figures are read one after another while engine work of other threads may be going on
// without the interpreter lock. Each is a value of its own moment, and sums across keys need not
// agree exactly.
PyObject* store_stats(PyObject* self, PyObject*) {
  StorageEngine& e = engine_of(self);
  const EngineStats& s = e.stats();
  // The counters are read together first; the derived figures follow. Keys
  // of this store's own (the log's failed flushes, what the open did to the
  // log) come last, so every key that any store reports keeps its place.
  const std::pair<const char*, uint64_t> counters[] = {
      {"writes_accepted", EngineStats::read(s.writes_accepted)},
      {"writes_rejected_budget", EngineStats::read(s.writes_rejected_budget)},
      {"writes_rejected_idempotency", EngineStats::read(s.writes_rejected_idempotency)},
      {"writes_rejected_other", EngineStats::read(s.writes_rejected_other)},
      {"txns_committed", EngineStats::read(s.txns_committed)},
      {"txns_aborted", EngineStats::read(s.txns_aborted)},
      {"reads_get", EngineStats::read(s.reads_get)},
      {"reads_scan", EngineStats::read(s.reads_scan)},
      {"rotations_total", EngineStats::read(s.rotations_total)},
      {"rotations_threshold", EngineStats::read(s.rotations_threshold)},
      {"rotations_pressure", EngineStats::read(s.rotations_pressure)},
      {"sstable_flushes", EngineStats::read(s.sstable_flushes)},
      {"wal_appends", EngineStats::read(s.wal_appends)},
      {"wal_recovery_records", EngineStats::read(s.wal_recovery_records)},
      {"causal_traces", EngineStats::read(s.causal_traces)},
      {"hlc_persists", EngineStats::read(s.hlc_persists)},
  };
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // Uses up the reference it is given, also when the insert fails, because PyDict_SetItemString
  // takes its own. A null means that making the value failed, and its exception is left in place.
  auto put = [&](const char* key, PyObject* owned) {
    if (!owned) return false;
    const int r = PyDict_SetItemString(d.get(), key, owned);
    Py_DECREF(owned);
    return r == 0;
  };
  // Python dicts keep insertion order, so the order of the table above is the order in which a
  // host sees the keys.
  for (const auto& [key, value] : counters)
    if (!put(key, PyLong_FromUnsignedLongLong(value))) return nullptr;
  // The && chain runs from left to right, which fixes the order of these keys, and stops at the
  // first failure, so no further Python call is made while an exception is pending.
  const bool ok =
      put("record_count", PyLong_FromUnsignedLongLong(e.total_memory_records())) &&
      put("sstable_count", PyLong_FromUnsignedLongLong(e.sstable_count())) &&
      put("sstable_record_count", PyLong_FromUnsignedLongLong(e.sstable_record_count())) &&
      put("total_records", PyLong_FromUnsignedLongLong(e.total_records())) &&
      put("partition_count", PyLong_FromUnsignedLongLong(e.wal_partition_count())) &&
      put("vector_index_strategy", str_of(e.vector_index()->strategy_name())) &&
      put("embedder_model_id", str_of(e.embedder()->model_id())) &&
      put("has_policy", PyBool_FromLong(e.has_policy())) &&
      put("tenant_policy_count", PyLong_FromUnsignedLongLong(e.tenant_policy_count())) &&
      put("wal_flush_failures", PyLong_FromUnsignedLongLong(e.wal_flush_failures())) &&
      put("compaction_failures",
          PyLong_FromUnsignedLongLong(EngineStats::read(s.compaction_failures))) &&
      put("wal_tail_cuts", PyLong_FromUnsignedLongLong(EngineStats::read(s.wal_tail_cuts))) &&
      put("wal_tail_cut_bytes",
          PyLong_FromUnsignedLongLong(EngineStats::read(s.wal_tail_cut_bytes))) &&
      put("wal_recovery_orphans",
          PyLong_FromUnsignedLongLong(EngineStats::read(s.wal_recovery_orphans)));
  // After a failure the partly filled dict is freed with d and the caller gets the exception
  // alone.
  return ok ? d.release() : nullptr;
}

// Waits for the disk without the interpreter lock, so other Python threads go on running. The
// failure is turned into an exception only once the lock is held again.
PyObject* store_sync(PyObject* self, PyObject*) {
  StorageEngine& e = engine_of(self);
  auto r = without_gil([&] { return sync_store(e); });
  if (!r.ok()) return raise(PyExc_RuntimeError, "Sync failed: " + r.error().message());
  Py_RETURN_NONE;
}

// The engine handle is kept, so the object is not closed by this call. The count is read from the
// result after the check, as a failed drain has no count to give.
PyObject* store_drain(PyObject* self, PyObject*) {
  StorageEngine& e = engine_of(self);
  auto r = without_gil([&] { return drain_store(e); });
  if (!r.ok()) return raise(PyExc_RuntimeError, "Drain failed: " + r.error().message());
  return PyLong_FromUnsignedLongLong(r->tables_flushed);
}

// Has no closing null entry because it is copied into a longer list; store_type() adds the
// terminator at the end. The flags must match the function: entries with METH_KEYWORDS take three
// arguments, those with METH_NOARGS take two.
PyMethodDef store_methods[] = {
    {"vector_index_strategy", vector_index_strategy, METH_NOARGS,
     "vector_index_strategy($self)\n--\n\n\"hnsw\" or \"brute_force\": the vector-index strategy "
     "chosen at open."},
    {"embedder_model_id", embedder_model_id, METH_NOARGS,
     "embedder_model_id($self)\n--\n\nThe installed embedder's model id (\"noop\" when semantic "
     "embedding is off)."},
    {"write", with_keywords(store_write), METH_VARARGS | METH_KEYWORDS,
     "write($self, run_id=None, tenant_id=None, mem_type=None, scope=None, payload=None, "
     "tags=None, caused_by=None, idempotency_key=None, actor=None, pack_id=None, risk_score=None, "
     "importance_hint=None)\n--\n\nWrites one record (payload is JSON text) through the full "
     "write path and commits it; returns its event id. Durable after sync() or drain()."},
    {"get", with_keywords(store_get), METH_VARARGS | METH_KEYWORDS,
     "get($self, event_id)\n--\n\nThe newest stored version of a record, whatever its tenant or "
     "state, as a record dict; None when no record has the id."},
    {"get_scoped", with_keywords(store_get_scoped), METH_VARARGS | METH_KEYWORDS,
     "get_scoped($self, event_id, tenant_id)\n--\n\nThe record when it belongs to the tenant and "
     "is not soft-deleted; None otherwise, exactly as for an unknown id."},
    {"query", with_keywords(store_query), METH_VARARGS | METH_KEYWORDS,
     "query($self, tenant_id, scope=None, limit=100, start_ms=None, end_ms=None)\n--\n\nThe "
     "tenant's visible records, newest first, optionally one scope and an inclusive window of "
     "write time in milliseconds."},
    {"record_count", record_count, METH_NOARGS,
     "record_count($self)\n--\n\nRecord versions held in memory (active and frozen memtables)."},
    {"partition_count", partition_count, METH_NOARGS,
     "partition_count($self)\n--\n\nOpen log partitions (one per tenant and scope)."},
    {"sstable_count", sstable_count, METH_NOARGS,
     "sstable_count($self)\n--\n\nTables listed in the manifest, level 0 and level 1."},
    {"total_records", total_records, METH_NOARGS,
     "total_records($self)\n--\n\nStored record versions in memory and in every table (levels 0 "
     "and 1); a record with several versions counts once per version."},
    {"stats", store_stats, METH_NOARGS,
     "stats($self)\n--\n\nThe engine counters and derived figures as a dict, keys in a fixed "
     "order, then the store's own: wal_flush_failures (flushes of the log that failed since the "
     "open; after the first, the log takes no more writes until the store is opened again), "
     "compaction_failures (compactions that could not run since the open, each left for a "
     "later flush; a drain that meets one fails saying why), and three that describe what the open did to the log: wal_tail_cuts (newest "
     "segments whose unreadable tail was cut off, the bytes kept beside them), "
     "wal_tail_cut_bytes (how many bytes) and wal_recovery_orphans (log records not replayed "
     "because the record before them in their tenant's chain was lost by a power loss before "
     "any sync covered it; their frames are kept in wal/<segment>.orphans-<offset>)."},
    {"sync", store_sync, METH_NOARGS,
     "sync($self)\n--\n\nSyncs the log to disk: a durability barrier. Every write accepted "
     "before the call survives a crash after it."},
    {"drain", store_drain, METH_NOARGS,
     "drain($self)\n--\n\nThe clean shut-down step for a host's termination-signal handler: "
     "flushes memory to SSTables, snapshots the HNSW vector index, the causal graph and the "
     "embedding cache so recall and lineage survive a restart, cleans up the log so the next "
     "open replays almost nothing. Returns the number of memtables flushed."},
};

// Joins the methods defined here with the tables of the other parts, once, at the first call. The
// static vector is also the memory the finished type points into: its method objects refer to
// these entries, so the vector must live as long as the type and must not grow after the type is
// made.
std::vector<PyMethodDef>& all_store_methods() {
  static std::vector<PyMethodDef> all = [] {
    std::vector<PyMethodDef> m(std::begin(store_methods), std::end(store_methods));
    m.push_back({"open_session", with_keywords(open_session), METH_VARARGS | METH_KEYWORDS,
                 "open_session($self, tenant_id, trace_id, budget_tokens=16000)\n--\n\nA new "
                 "session: a working-memory cache of budget_tokens tokens over this store."});
    for (const PyMethodDef& d : policy_methods()) m.push_back(d);
    for (const PyMethodDef& d : recall_methods()) m.push_back(d);
    // Holds pointers to the tables so that the loop copies the entries one time only, straight
    // into m.
    for (const auto* table : {&update_methods(), &lineage_methods(), &integrity_methods(),
                              &maintenance_methods(), &replay_methods(), &analysis_methods(),
                              &decision_methods(), &prospective_methods(),
                              &retention_methods(),
                              &consolidation_methods(),
                              &executive_methods()})
      for (const PyMethodDef& d : *table) m.push_back(d);
    return m;
  }();
  return all;
}

// Not const, because the method table is known only at run time and store_type() writes its
// address into the Py_tp_methods slot. The zero entry ends the list.
PyType_Slot store_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(store_repr)},
    {Py_tp_methods, nullptr},  // filled by store_type()
    {Py_tp_doc,
     const_cast<char*>("VexlStore(data_dir, hnsw=False, embedding=None)\n--\n\n"
                       "Python wrapper around the StorageEngine.")},
    {0, nullptr},
};

// The part of the name before the dot becomes the type's __module__ and the rest its __name__.
// Without Py_TPFLAGS_BASETYPE in the flags, Python code cannot derive a class from it.
PyType_Spec store_spec = {
    "vexl_store.VexlStore",
    sizeof(StoreObject),
    0,
    Py_TPFLAGS_DEFAULT,
    store_slots,
};

}  // namespace

// Two steps: from the object to its heap-held shared_ptr, and from there to the engine. It tests
// neither, so the store must have come out of open_store() complete. The reference is good for as
// long as something keeps the engine alive.
StorageEngine& engine_of(PyObject* store) { return **as_store(store)->engine; }

// Returns a reference to the store's own handle. Code that needs the engine to outlive the Python
// object must copy the shared_ptr, since the reference itself ends with the store.
const std::shared_ptr<StorageEngine>& engine_handle(PyObject* store) {
  return *as_store(store)->engine;
}

// The check that runs ahead of guarded calls: true in the process that opened the store, otherwise
// false with an exception set that names the call from context and the opening process. It stops a
// child made by fork() from working on the engine it inherited.
bool store_usable_here(PyObject* store, const char* context) {
  const StorageEngine& e = engine_of(store);
  if (e.in_opening_process()) return true;
  raise_foreign_process(context, e.opening_process_id());
  return false;
}

// Makes the type at the first call and hands out the same one afterwards. The result is borrowed
// from g_interpreter_objects, so a caller that stores it must take a reference of its own. Null
// means failure with the exception set.
PyObject* store_type() {
  // A reference to the stored pointer, so the assignment further down fills it. If making the type
  // fails, it stays null and a later call tries again.
  PyObject*& type = g_interpreter_objects.store_type;
  if (!type) {
    std::vector<PyMethodDef>& methods = all_store_methods();
    // The closing null entry doubles as a mark that the table is finished. If the type has to be
    // made again, for instance after PyType_FromSpec failed, the last name is null and the methods
    // are not guarded a second time.
    if (methods.empty() || methods.back().ml_name) {
      if (!guard_methods(methods.data(), methods.size(), "VexlStore.", store_usable_here))
        return nullptr;
      // Added after guarding, so that guard_methods() is given real methods only. The interpreter
      // needs this entry to find the end of the table.
      methods.push_back({nullptr, nullptr, 0, nullptr});
    }
    // The address is taken here, after the last push_back, because adding the terminator may have
    // moved the vector's memory.
    for (PyType_Slot& slot : store_slots)
      if (slot.slot == Py_tp_methods) slot.pfunc = methods.data();
    type = PyType_FromSpec(&store_spec);
  }
  return type;
}

}  // namespace vexl::py
