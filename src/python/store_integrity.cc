// VexlStore's consistency checks, named snapshots and rollback, export.
#include <set>

#include "core/json_writer.h"
#include "core/text.h"
#include "python/args.h"
#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// Fixed text that verify_rebuildable copies into its report. It is the same for every tenant and
// does not depend on what the check found.
constexpr std::string_view kRebuildableNote =
    "Derived indexes (vector/tag/temporal/causal) are rebuilt from the WAL on open(); the durable "
    "WAL + causal store are the source of truth. Deleting the .index directory loses no memory.";

// A new dict filled in key order; the first failed insertion sticks.
class Dict {
 public:
  // ok_ is initialised from d_, which works because d_ is declared first and members are built in
  // declaration order. If PyDict_New fails, ok_ starts false and every later put skips its
  // insertion.
  Dict() : d_(PyDict_New()), ok_(d_) {}
  Dict& put(const char* key, PyObject* owned) {
    // Once ok_ is false no further insertion is tried. A null value counts as a failure too, so a
    // conversion such as str_of can be passed straight in without its own check.
    if (ok_ && (!owned || PyDict_SetItemString(d_.get(), key, owned) != 0)) ok_ = false;
    // PyDict_SetItemString takes its own reference, so the one handed over is dropped whether or
    // not the insertion worked. The X form accepts the null left by a failed conversion.
    Py_XDECREF(owned);
    return *this;
  }
  // An empty optional becomes None, so the key is present in the dict either way. Py_NewRef is
  // needed because the other overload gives up one reference to whatever it receives.
  Dict& put(const char* key, const std::optional<std::string>& text) {
    return put(key, text ? str_of(*text) : Py_NewRef(Py_None));
  }
  Dict& put_u64(const char* key, uint64_t v) { return put(key, PyLong_FromUnsignedLongLong(v)); }
  Dict& put_bool(const char* key, bool v) { return put(key, PyBool_FromLong(v)); }
  // Ends the chain by passing the dict to the caller. After a failure it returns null with the
  // Python error still set, and the half-filled dict is freed along with d_.
  PyObject* release() { return ok_ ? d_.release() : nullptr; }

 private:
  // Must stay above ok_, since the constructor reads d_ to set it.
  Ref d_;
  bool ok_;
};

PyObject* recall_consistency_check(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  std::optional<uint64_t> cap;
  if (!bind({"recall_consistency_check", {"tenant_id", "max_records"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_opt_u64(v[1], "max_records", cap) ||
      !check_tenant(tenant))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // An omitted max_records reaches the engine as an empty optional, leaving the limit to it. The
  // result is a plain verdict, not a Result, so a broken chain comes back as intact=False with
  // broken_at and reason filled from the verdict instead of raising.
  const ChainVerdict verdict = without_gil([&] { return e.recall_consistency_check(tenant, cap); });
  return Dict()
      .put_bool("feature_enabled", verdict.feature_enabled)
      .put("tenant_id", str_of(verdict.tenant_id))
      .put_bool("intact", verdict.intact)
      .put_u64("total", verdict.total)
      .put_bool("partial", verdict.partial)
      .put("broken_at", verdict.broken_at)
      .put("reason", verdict.reason)
      .release();
}

PyObject* verify_rebuildable(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  if (!bind({"verify_rebuildable", {"tenant_id"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !check_tenant(tenant))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // Holds just the two counts and the verdict, so the rendered export files need not outlive the
  // lambda below.
  struct Report {
    uint64_t records, roots;
    ChainVerdict verdict;
  };
  // The projection is rendered in memory for its counts and nothing is written to disk. The bundle
  // is destroyed when the lambda ends, still without the interpreter lock, so freeing a large one
  // does not hold up other Python threads.
  const Report r = without_gil([&] {
    const ExportBundle b = e.export_projection(TenantId::make(tenant), ExportFormat::Json);
    return Report{b.record_count, b.root_count, e.recall_consistency_check(tenant)};
  });
  // The JSON is put together by hand in a fixed key order. The tenant and the note go through
  // write_string to be quoted and escaped; numbers and booleans need neither. For tenant "acme"
  // with 3 records and 1 root, the text starts
  // {"tenant_id":"acme","record_count":3,"root_count":1.
  std::string out = "{\"tenant_id\":";
  json::write_string(out, tenant);
  out += ",\"record_count\":" + std::to_string(r.records);
  out += ",\"root_count\":" + std::to_string(r.roots);
  out += std::string(",\"chain_intact\":") + (r.verdict.intact ? "true" : "false");
  out += std::string(",\"chain_feature_enabled\":") + (r.verdict.feature_enabled ? "true" : "false");
  out += ",\"note\":";
  json::write_string(out, kRebuildableNote);
  out += "}";
  return str_of(out);
}

PyObject* create_snapshot(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, name;
  std::optional<std::string> description;
  if (!bind({"create_snapshot", {"tenant_id", "name", "description"}, 2}, args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "name", name) ||
      !get_opt_str(v[2], "description", description))
    return nullptr;
  // size() counts bytes, so a letter that takes two bytes in UTF-8 uses up two of the limit. A
  // name exactly at the limit passes. Both length checks come before the name and description are
  // moved into the engine call.
  if (name.size() > checkpoint::kMaxSnapshotNameBytes)
    return raise(PyExc_ValueError, "snapshot name must be <= 256 chars");
  if (description && description->size() > checkpoint::kMaxSnapshotDescriptionBytes)
    return raise(PyExc_ValueError, "snapshot description must be <= 1024 chars");
  if (!check_tenant(tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  // name and description are moved from inside the lambda and are empty or unspecified afterwards,
  // so code added below must not read them.
  auto id = without_gil(
      [&] { return e.create_snapshot(tenant, std::move(name), std::move(description)); });
  if (!id.ok()) return raise(PyExc_RuntimeError, "Snapshot failed: " + id.error().message());
  return str_of(*id);
}

PyObject* list_snapshots(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::optional<std::string> tenant;
  if (!bind({"list_snapshots", {"tenant_id"}, 0}, args, kwargs, v) ||
      !get_opt_str(v[0], "tenant_id", tenant) || (tenant && !check_tenant(*tenant)))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // The engine call takes no tenant and its result is narrowed in the loop below. The loop keeps
  // the engine's order, so the order callers see is decided there.
  auto listed = without_gil([&] { return e.list_snapshots(); });
  if (!listed.ok())
    return raise(PyExc_RuntimeError, "List snapshots failed: " + listed.error().message());
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (const checkpoint::NamedSnapshot& s : *listed) {
    // Without a tenant argument nothing is skipped. With one, a tenant that has no snapshots gets
    // an empty list rather than an error.
    if (tenant && s.tenant_id != *tenant) continue;
    Ref item(Dict()
                 .put("snapshot_id", str_of(s.snapshot_id))
                 .put("name", str_of(s.name))
                 .put("description", s.description)
                 .put_u64("created_at_wall_ms", s.created_at_wall_ms)
                 .put("tenant_id", str_of(s.tenant_id))
                 .put_u64("record_count", s.record_count)
                 .release());
    // PyList_Append takes its own reference, so item can drop its one at the end of each pass. On
    // failure the partly built list is freed by out.
    if (!item || PyList_Append(out.get(), item.get()) != 0) return nullptr;
  }
  return out.release();
}

PyObject* rollback_to_snapshot(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string snapshot_id;
  std::optional<std::string> tenant;
  if (!bind({"rollback_to_snapshot", {"snapshot_id", "tenant_id"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "snapshot_id", snapshot_id) || !get_opt_str(v[1], "tenant_id", tenant) ||
      (tenant && !check_tenant(*tenant)))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // The ownership check and the rollback share one stretch without the interpreter lock. The
  // return type is spelled out because the branches return different types, an unexpected error
  // and the engine's own result.
  auto deleted = without_gil([&]() -> Result<uint64_t> {
    if (tenant) {
      // Another tenant's snapshot reads as a missing one, so its id tells
      // the caller nothing.
      auto s = checkpoint::load_snapshot(e.env(), e.config().data_dir, snapshot_id);
      if (!s.ok()) return unexpected(VexlError::internal("load snapshot: " + s.error().to_string()));
      // The load has two layers: the outer result fails when the snapshot could not be read, and
      // the inner value is empty when there is none. The empty test must come first, as the tenant
      // comparison dereferences that value.
      if (!*s || (*s)->tenant_id != *tenant)
        return unexpected(VexlError::internal("snapshot not found"));
    }
    return e.rollback_to_snapshot(snapshot_id);
  });
  if (!deleted.ok()) return raise(PyExc_RuntimeError, "Rollback failed: " + deleted.error().message());
  return PyLong_FromUnsignedLongLong(*deleted);
}

// Lower-cases ASCII letters by arithmetic, so the process locale has no effect: 'M' is 77, 77 - 65
// + 97 = 109, which is 'm', and "MD" is read as "md". Other bytes are left as they are. An unknown
// word gives nullopt and the caller raises the error.
std::optional<ExportFormat> parse_format(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "md" || lower == "markdown") return ExportFormat::Markdown;
  if (lower == "json") return ExportFormat::Json;
  if (lower == "both") return ExportFormat::Both;
  return std::nullopt;
}

// The operating system's own text, without the file layer's context (the
// message names the path itself).
std::string os_error_text(const IoError& e) {
  // A zero os_code means there is no system error number to describe, so the error's full text is
  // used instead.
  return e.os_code ? IoError::from_errno(e.os_code).to_string() : e.to_string();
}

// Text before the last '/', so "out/lineage/a.md" gives "out/lineage". A bare "a.json" and a path
// directly under the root such as "/a.json" both give an empty string, which the caller takes as
// no directory to create.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

PyObject* store_export(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string out_dir, tenant, format_text = "both";
  if (!bind({"export", {"out_dir", "tenant_id", "format"}, 2}, args, kwargs, v) ||
      !get_path(v[0], "out_dir", out_dir) || !get_str(v[1], "tenant_id", tenant) ||
      !get_str(v[2], "format", format_text))
    return nullptr;
  // The format is settled before the engine is asked for anything, so a misspelt word costs no
  // export work. An omitted format keeps the "both" set above, which has to match the default
  // shown in the doc string.
  const std::optional<ExportFormat> format = parse_format(format_text);
  if (!format)
    return raise(PyExc_ValueError, "format must be 'markdown', 'json', or 'both', got: " +
                                       debug_quote(shown_word(format_text)));
  if (!check_tenant(tenant)) return nullptr;
  StorageEngine& e = engine_of(self);
  const ExportBundle bundle =
      without_gil([&] { return e.export_projection(TenantId::make(tenant), *format); });

  // Written with the interpreter lock held, as the bundle is already in
  // memory and no engine lock is involved. Counted by distinct path, so a
  // path given twice counts as the one file it leaves on disk.
  Env& env = e.env();
  std::set<std::string> written;
  for (const auto& [relative, text] : bundle.files) {
    const std::string path = join_path(out_dir, relative);
    if (const std::string parent = parent_of(path); !parent.empty()) {
      if (auto r = env.create_dirs(parent); !r.ok())
        return raise(PyExc_RuntimeError, "export: create_dir " + debug_quote(parent) +
                                             " failed: " + os_error_text(r.error()));
    }
    // Written to a fresh temporary file and renamed over the path: neither
    // step follows a symlink planted in the output folder (an exclusive
    // create refuses one, a rename replaces the link itself), so an export
    // never writes outside it.
    const std::string temp = path + ".export-tmp";
    (void)env.remove(temp);  // one left by an interrupted export, or a planted link
    OpenOptions opts;
    // With exclusive set, opening fails if the temporary file exists. That is why the removal
    // comes first: without it, a leftover from an interrupted run would block later exports of the
    // same path.
    opts.exclusive = true;
    // Keeps the first error from opening, appending or renaming, so that cleanup and reporting
    // happen in one place below.
    std::optional<IoError> failure;
    {
      // The enclosing braces end the file object's lifetime before the rename, so the temporary
      // file is no longer held open here when it takes its final name.
      auto file = env.open_writable(temp, opts);
      if (!file.ok())
        failure = file.error();
      else if (auto r = (*file)->append(text); !r.ok())
        failure = r.error();
    }
    // Runs only after a complete append, so a partly written file does not replace one from an
    // earlier export. The temporary name is the target plus a suffix, which keeps both in the same
    // directory, as a rename cannot move a file between file systems.
    if (!failure)
      if (auto r = env.rename(temp, path); !r.ok()) failure = r.error();
    // The result of this removal is ignored so that the error raised is the original cause. Files
    // finished in earlier passes of the loop stay on disk when the call fails here.
    if (failure) (void)env.remove(temp);
    if (failure)
      return raise(PyExc_RuntimeError,
                   "export: write " + debug_quote(path) + " failed: " + os_error_text(*failure));
    written.insert(path);
  }
  return Dict()
      .put("out_dir", str_of(out_dir))
      .put_u64("files_written", written.size())
      .put_u64("record_count", bundle.record_count)
      .put_u64("root_count", bundle.root_count)
      .put_bool("chain_intact", bundle.chain_intact)
      .release();
}

}  // namespace

const std::vector<PyMethodDef>& integrity_methods() {
  static const std::vector<PyMethodDef> methods = {
      {"recall_consistency_check", with_keywords(recall_consistency_check),
       METH_VARARGS | METH_KEYWORDS,
       "recall_consistency_check($self, tenant_id, max_records=None)\n--\n\nVerifies the "
       "tenant's tamper-evident hash chain over every stored record (soft-deleted ones "
       "included), in write order. max_records caps the records examined (default 100,000; the "
       "newest are taken). Returns a dict: feature_enabled (bool, always True), tenant_id (str, "
       "the tenant checked), intact (bool, no break found), total (int, records inspected), "
       "partial (bool, the cap was reached), broken_at (str or None, the first event id where "
       "the chain broke), reason (str or None, why it broke)."},
      {"verify_rebuildable", with_keywords(verify_rebuildable), METH_VARARGS | METH_KEYWORDS,
       "verify_rebuildable($self, tenant_id)\n--\n\nVerifies for a tenant the invariant that the "
       "index is derived and the causal store is the source of truth: renders the tenant's live "
       "records as an export projection in memory and checks the chain. Returns a JSON report "
       "with tenant_id, record_count, root_count, chain_intact, chain_feature_enabled and note."},
      {"create_snapshot", with_keywords(create_snapshot), METH_VARARGS | METH_KEYWORDS,
       "create_snapshot($self, tenant_id, name, description=None)\n--\n\nCreates a named memory "
       "snapshot of the tenant: a descriptor recording the current clock time, written durably "
       "before the id is returned. name at most 256 bytes, description at most 1024 bytes of "
       "UTF-8. Returns the snapshot id (\"snap-\" + a UUID). A call that fails creates no "
       "snapshot, unless its error names a descriptor that stays listed."},
      {"list_snapshots", with_keywords(list_snapshots), METH_VARARGS | METH_KEYWORDS,
       "list_snapshots($self, tenant_id=None)\n--\n\nThe named snapshots, newest first, as dicts "
       "(snapshot_id, name, description, created_at_wall_ms, tenant_id, record_count). With a "
       "tenant id only that tenant's snapshots are returned; without one, every tenant's "
       "(internal, administrative use)."},
      {"rollback_to_snapshot", with_keywords(rollback_to_snapshot), METH_VARARGS | METH_KEYWORDS,
       "rollback_to_snapshot($self, snapshot_id, tenant_id=None)\n--\n\nSoft-deletes every live "
       "record of the snapshot's tenant written after the snapshot; returns how many. With a "
       "tenant id the snapshot must belong to that tenant or it is reported as not found, so a "
       "caller cannot roll back another tenant's memory by naming its snapshot id; without one "
       "the call is tenant-agnostic (internal, administrative use). A soft delete that fails "
       "makes the call fail, naming how many records were deleted, how many failed and the "
       "first failure; once the log takes no more writes, the call stops there, naming the "
       "log's error."},
      {"export", with_keywords(store_export), METH_VARARGS | METH_KEYWORDS,
       "export($self, out_dir, tenant_id, format=\"both\")\n--\n\nWrites the tenant's live "
       "memory under out_dir (created when missing): one Markdown lineage file per causal root "
       "under lineage/, records.json (live records), deleted_records.json (the soft-deleted "
       "records, links of the tenant's chain) and MANIFEST.json. format is \"markdown\" (or \"md\"), "
       "\"json\" or \"both\", in any letter case. Returns a dict: out_dir, files_written (distinct "
       "files written), record_count, root_count, chain_intact."},
  };
  return methods;
}

}  // namespace vexl::py
