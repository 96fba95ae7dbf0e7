// VexlStore's import, the garbage-collection sweep, the observed-time query,
// introspection and stored summaries.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "cognitive/decisions.h"
#include "core/env.h"
#include "core/epistemic.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "engine/export.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"
#include "trust/chain.h"

namespace vexl::py {
namespace {

// ------------------------------------------------------------ summaries

PyObject* get_summaries(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  // This initial value stands when the caller leaves the argument out, so it must agree with the
  // limit=20 shown in the signature text of maintenance_methods.
  uint64_t limit = 20;
  if (!bind({"get_summaries", {"tenant_id", "limit"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_u64(v[1], "limit", limit) ||
      !check_tenant(tenant))
    return nullptr;
  // Capping k first keeps 10 * k from overflowing for a huge limit.
  const uint64_t k = std::min<uint64_t>(limit, 10'000);
  // Summaries are filtered out of a general scan, so ten records are examined for each one wanted,
  // up to a ceiling. A limit of 20 examines 200 records; a limit of 8,000 examines 50,000 rather
  // than 80,000. Fewer than limit summaries may therefore come back even when older ones exist.
  const uint64_t window = std::min<uint64_t>(10 * k, 50'000);
  StorageEngine& e = engine_of(self);
  // Nothing in this lambda touches a Python object, which is what allows it to run without the
  // interpreter lock. The conversion to a list waits until the lock is held again.
  auto summaries = without_gil([&] {
    std::vector<CausalRecord> kept;
    for (CausalRecord& r : e.scan(tenant, std::nullopt, std::nullopt, window)) {
      // Testing before the push makes a limit of 0 return an empty list. The kept records stay in
      // the order the scan delivered them.
      if (kept.size() == k) break;
      if (r.mem_type == MemoryType::Summary) kept.push_back(std::move(r));
    }
    return kept;
  });
  return records_to_pylist(summaries);
}

// ------------------------------------------------------------ GC sweep

constexpr double kProtectedImportanceHint = 0.8;

// Records that derived state rests on (replay, retention, prospective and
// other cognitive receipts, hypothesis resolutions, human decisions), and
// the open items those decide (hypotheses, adaptation proposals): collecting
// one would silently change a retention state or a status, or drop an open
// prediction or a pending approval, so the sweep never scores them.
bool is_receipt(const CausalRecord& r) {
  if (is_hypothesis_record(r) || is_adaptation_proposal(r)) return true;
  for (const std::string& tag : r.tags)
    if (tag == "hypothesis_resolution" || tag == "hitl_decision") return true;
  // Read in whichever form it is stored, but not validated: a receipt's
  // source marks it, even where another field breaks a rule.
  const JsonValue* member = r.payload.get(kEpistemicKey);
  // A record with no epistemic member carries no source to judge by, so only the kind and tag
  // tests above could have protected it.
  if (!member) return false;
  auto envelope = envelope_from_value(*member);
  return envelope.ok() && envelope->source.starts_with("vexl:");
}

// Adds four weighted parts, where a lower total means closer to collection: the importance hint,
// the record's own number of causes (at most 0.3), its accesses (at most 0.2) and the recency of
// its last access (at most 0.3). A record with no hint, no causes and no accesses, last touched
// exactly one half-life ago, scores 0.1 + 0 + 0 + 0.15 = 0.25.
double gc_score(const CausalRecord& r, uint64_t now_ms, double half_life_hours) {
  // A missing hint counts the same as a hint of 0.5, because 0.2 * 0.5 = 0.1.
  const double importance = r.importance_hint ? 0.2 * *r.importance_hint : 0.1;
  // Grows linearly and stops at ten causes: 5 causes give 0.15, while 10 and 40 both give 0.3.
  // These are the causes this record names, not the records that cite it; gc_sweep handles the
  // latter separately.
  const double causal = 0.3 * std::min(static_cast<double>(r.caused_by.size()) / 10.0, 1.0);
  // Saturates at 100 accesses, so 25 accesses add 0.05 and anything from 100 up adds 0.2.
  const double access = 0.2 * std::min(static_cast<double>(r.access_count) / 100.0, 1.0);
  const double h = half_life_hours * 3600.0 * 1000.0;
  double recency = 0.3;
  // A half-life of zero or less switches decay off: the full 0.3 stays, and the division by h is
  // never reached.
  if (h > 0) {
    const uint64_t seen = r.last_accessed.wall_ms;
    // A last access later than now_ms counts as age zero. Subtracting the unsigned values directly
    // would wrap to an enormous age and wipe out the recency part.
    const double age = seen > now_ms ? 0.0 : static_cast<double>(now_ms - seen);
    // This is 0.3 * 2^(-age / h): 0.3 at age zero, 0.15 after one half-life, 0.075 after two.
    recency = 0.3 * std::exp(-std::log(2.0) * age / h);
  }
  // Floating-point addition depends on grouping, so rearranging this sum can change the last bit
  // and tip a record that sits right at the collection threshold.
  return importance + (causal + (access + recency));
}

// Tests each scanned record against the protections in a fixed order and scores only what none of
// them covers. The order decides the report: a record that is both important and cited counts
// under protected_by_importance alone. Records left alone, or scoring at or above the threshold,
// appear in no counter but scanned, so the other figures need not add up to it.
PyObject* gc_sweep(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  // Deleting has to be asked for: a call that leaves dry_run out only reports.
  bool dry_run = true;
  if (!bind({"gc_sweep", {"tenant_id", "dry_run"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_bool(v[1], "dry_run", dry_run) ||
      !check_tenant(tenant))
    return nullptr;
  StorageEngine& e = engine_of(self);
  struct Report {
    uint64_t scanned = 0, deleted = 0, by_causal = 0, by_importance = 0, failed = 0;
  } rep;
  without_gil([&] {
    // One reading of the clock serves the whole sweep, so every record is aged against the same
    // instant.
    const uint64_t now_ms = e.clock()->now().wall_ms;
    // The sweep works on its own vector of at most 10,000 records, so soft-deleting along the way
    // does not disturb the iteration. A larger tenant is not covered in full by one call.
    const std::vector<CausalRecord> records = e.scan(tenant, std::nullopt, std::nullopt, 10'000);
    rep.scanned = records.size();
    for (const CausalRecord& r : records) {
      // A record is cited when the causal graph lists at least one effect of it; collecting it
      // would remove a cause that another record points to.
      const bool cited = !e.dag()->effects_of(r.event_id).empty();
      if (r.importance_hint && *r.importance_hint >= kProtectedImportanceHint) {
        ++rep.by_importance;
      } else if (cited) {
        ++rep.by_causal;
      } else if ((!r.caused_by.empty() && r.access_count > 0) || is_receipt(r)) {
        // left alone
      } else if (gc_score(r, now_ms, e.config().gc_half_life_hours) <
                 e.config().gc_collect_threshold) {
        // With dry_run set, the short circuit skips soft_delete, so deleted then means "would be
        // deleted" and failed stays 0. In a real run a refused deletion is counted and the sweep
        // goes on to the next record.
        if (dry_run || e.soft_delete(r.event_id).ok())
          ++rep.deleted;
        else
          ++rep.failed;
      }
    }
    // The results leave through the captured rep; this value is not used.
    return 0;
  });
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // The chain stops at the first insertion that fails, and the dict is handed to the caller only
  // when every key is in place.
  const bool ok = set_item(d.get(), "scanned", PyLong_FromUnsignedLongLong(rep.scanned)) &&
                  set_item(d.get(), "deleted", PyLong_FromUnsignedLongLong(rep.deleted)) &&
                  set_item(d.get(), "protected_by_causal",
                           PyLong_FromUnsignedLongLong(rep.by_causal)) &&
                  set_item(d.get(), "protected_by_importance",
                           PyLong_FromUnsignedLongLong(rep.by_importance)) &&
                  set_item(d.get(), "failed", PyLong_FromUnsignedLongLong(rep.failed)) &&
                  set_item(d.get(), "dry_run", PyBool_FromLong(dry_run));
  return ok ? d.release() : nullptr;
}

// ------------------------------------------------------------ observed-time query

constexpr uint64_t kMaxObservedDays = 36'600;

// Only an unsigned integer counts as an availability time. A string, a fraction or a negative
// number is treated like a missing member, which query_observed_time then excludes if an
// availability cutoff was given.
std::optional<uint64_t> available_at_ms(const JsonValue& payload) {
  const JsonValue* v = payload.get("available_at_ms");
  if (!v || v->type() != JsonValue::Type::U64) return std::nullopt;
  return v->as_u64();
}

// Works in two stages. The day buckets of the observed-time index supply candidates, which are
// deduplicated by event id and sorted newest first; then each candidate's record is fetched and
// tested against every filter until limit records are accepted. The index only nominates: the
// record's own payload decides whether it belongs in the window.
PyObject* query_observed_time(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"query_observed_time",
             {"tenant_id", "observed_start_ms", "observed_end_ms", "scope", "available_as_of_ms",
              "tags", "limit"},
             3},
            args, kwargs, v))
    return nullptr;
  std::string tenant;
  uint64_t start = 0, end = 0, limit = 100;
  std::optional<std::string> scope;
  std::optional<uint64_t> available_as_of;
  std::optional<std::vector<std::string>> tags;
  if (!get_str(v[0], "tenant_id", tenant) || !get_u64(v[1], "observed_start_ms", start) ||
      !get_u64(v[2], "observed_end_ms", end) || !get_opt_str(v[3], "scope", scope) ||
      !get_opt_u64(v[4], "available_as_of_ms", available_as_of) ||
      !get_opt_str_list(v[5], "tags", tags) || !get_u64(v[6], "limit", limit))
    return nullptr;
  // Both ends are inclusive, so equal values are valid and select a single millisecond.
  if (start > end) return raise(PyExc_ValueError, "observed_start_ms must be <= observed_end_ms");
  if (!check_tenant(tenant)) return nullptr;
  std::optional<MemoryScope> scope_v;
  if (scope) {
    scope_v = parse_scope(*scope);
    // Returning nullptr without a message relies on parse_scope having set the Python error, as
    // CPython requires of a failing call.
    if (!scope_v) return nullptr;
  }
  // An empty tag list means no filter, the same as None. Without the emptiness test, no record
  // could match any tag and the result would always be empty.
  const bool tag_filter = tags && !tags->empty();

  StorageEngine& e = engine_of(self);
  auto accepted = without_gil([&] {
    // The read is counted before the limit test, so a query with limit 0 still shows up in the
    // statistics.
    EngineStats::add(e.stats().reads_scan);
    std::vector<CausalRecord> out;
    if (limit == 0) return out;
    const uint64_t first_day = ObservedTimeIndex::day_of(start);
    // Bounds the walk, since an arbitrarily large observed_end_ms would otherwise visit a bucket
    // for each day up to it. The loop includes both ends, so at most 36,601 buckets are visited,
    // and days beyond that are not searched.
    const uint64_t last_day = std::min(first_day + kMaxObservedDays, ObservedTimeIndex::day_of(end));
    std::vector<ObservedEntry> candidates;
    std::unordered_set<EventId, EventIdHash> seen;
    for (uint64_t day = first_day; day <= last_day; ++day)
      e.observed_time_index().visit_bucket(tenant, day, [&](std::span<const ObservedEntry> b) {
        // A bucket holds a whole day, so the first and last ones can contain entries outside the
        // window. The insertion into seen comes last on purpose: an entry rejected for its time
        // must not mark its event id as taken and shut out a later entry of the same event that
        // does fit.
        for (const ObservedEntry& entry : b)
          if (entry.observed_ms >= start && entry.observed_ms <= end &&
              seen.insert(entry.event_id).second)
            candidates.push_back(entry);
      });
    // Sorting has to precede the limit, or the cut would drop whichever days were visited last,
    // which are the newest. Entries with equal times keep the order in which the buckets gave
    // them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ObservedEntry& a, const ObservedEntry& b) {
                       return a.observed_ms > b.observed_ms;
                     });
    for (const ObservedEntry& c : candidates) {
      // The limit counts accepted records, not candidates, so filtered-out ones do not use it up.
      if (out.size() == limit) break;
      auto r = e.get_visible_scoped_at(c.event_id, tenant, e.clock()->now());
      // An index entry whose record cannot be fetched for this tenant, or is not committed, is
      // passed over without raising an error.
      if (!r || !r->is_committed()) continue;
      if (scope_v && r->scope != *scope_v) continue;
      // One shared tag is enough: a filter of a and b accepts a record tagged only b.
      if (tag_filter && std::none_of(r->tags.begin(), r->tags.end(), [&](const std::string& t) {
            return std::find(tags->begin(), tags->end(), t) != tags->end();
          }))
        continue;
      // The time is derived again from the payload and held to the same inclusive window, so an
      // index entry that disagrees with its record cannot bring it into the result.
      const auto observed = observed_time_ms(r->payload);
      if (!observed || *observed < start || *observed > end) continue;
      // The cutoff is inclusive: with a cutoff of 1000, a record available at 1000 passes and one
      // at 1001 does not. A record that states no usable availability time is dropped rather than
      // assumed available.
      if (available_as_of) {
        const auto available = available_at_ms(r->payload);
        if (!available || *available > *available_as_of) continue;
      }
      out.push_back(std::move(*r));
    }
    return out;
  });
  return records_to_pylist(accepted);
}

// ------------------------------------------------------------ import

constexpr std::string_view kImportNote =
    "Records restored with original event_id, timestamps, and causal + chain links preserved; "
    "re-import is idempotent by event_id.";

// The whole file, or why it cannot be read: the operating system's reason,
// or that it is no regular file (a FIFO would block the read forever, a
// device would never end it). Read by the data files' own reader, which
// refuses those without blocking.
std::optional<std::string> read_file(const std::string& path, std::string& out) {
  // The return value is a failure reason, so nullopt means success and callers test for a value to
  // detect an error.
  auto bytes = Env::posix().read_file(path);
  if (!bytes.ok()) {
    const IoError& e = bytes.error();
    if (is_not_a_regular_file(e)) return std::string("not a regular file");
    return e.os_code != 0 ? std::string(std::strerror(e.os_code)) : e.text;
  }
  // The output is filled before the encoding check, so it may hold invalid text when a reason is
  // returned; callers must look at the return value first.
  out = std::move(bytes).value();
  if (!is_valid_utf8(out)) return std::string("stream did not contain valid UTF-8");
  return std::nullopt;
}

// The engine's chain verdict for each imported tenant, over every record
// the import may have added (the cap is the export's).
std::map<std::string, bool> chains_intact(const StorageEngine& e,
                                          const std::set<std::string>& tenants) {
  // With no tenants the map stays empty, which import_memory reads as intact.
  std::map<std::string, bool> intact;
  for (const std::string& t : tenants)
    intact[t] = e.recall_consistency_check(t, StorageEngine::kExportScanLimit).intact;
  return intact;
}

// Reads and parses both files and joins them into one list before calling the engine, so a
// malformed second file stops the import while the store is still untouched. Only after a
// successful import are the chains of the affected tenants checked, and the outcome is returned as
// JSON text.
PyObject* import_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string in_dir;
  if (!bind({"import_memory", {"in_dir"}, 1}, args, kwargs, v) || !get_path(v[0], "in_dir", in_dir))
    return nullptr;
  // An empty directory stays empty, so the path becomes the relative records.json; adding the
  // slash regardless would point at the root directory. Both /data/x and /data/x/ lead to
  // /data/x/records.json.
  const std::string dir = in_dir.empty() || in_dir.ends_with('/') ? in_dir : in_dir + "/";
  const std::string path = dir + "records.json";
  std::string text;
  if (auto why = without_gil([&] { return read_file(path, text); }))
    return raise(PyExc_RuntimeError,
                 "import_memory: reading " + debug_quote(path) + " failed: " + *why +
                     " (expected a VEXL export directory containing records.json)");
  auto records = parse_record_list(text);
  if (!records.ok())
    return raise(PyExc_ValueError, "import_memory: records.json is not a valid VEXL export array: " +
                                       records.error().to_string());
  // The soft-deleted links of the exported chains, when the export carries
  // them (exports made before it did, and hand-made ones, do not).
  const std::string deleted_path = dir + std::string(kDeletedRecordsFile);
  std::string deleted_text;
  struct stat st;
  // Only ENOENT counts as "the export has no such file". Any other stat failure, such as a denied
  // permission, goes on to the read and raises, since skipping it would import the chains without
  // their deleted links and say nothing.
  if (::stat(deleted_path.c_str(), &st) == 0 || errno != ENOENT) {
    if (auto why = without_gil([&] { return read_file(deleted_path, deleted_text); }))
      return raise(PyExc_RuntimeError,
                   "import_memory: reading " + debug_quote(deleted_path) + " failed: " + *why);
    auto deleted = parse_record_list(deleted_text);
    if (!deleted.ok())
      return raise(PyExc_ValueError, "import_memory: " + std::string(kDeletedRecordsFile) +
                                         " is not a valid VEXL export array: " +
                                         deleted.error().to_string());
    for (size_t i = 0; i < deleted->size(); ++i) {
      // Only deleted links travel in this file: a live record in it would
      // come back without ever having been part of the projection.
      CausalRecord& r = (*deleted)[i];
      // One live record here refuses the whole import. The position in the message counts from 0
      // within this file, not within the joined list.
      if (!r.deleted_at)
        return raise(PyExc_ValueError, "import_memory: " + std::string(kDeletedRecordsFile) +
                                           " record " + std::to_string(i) + " (" +
                                           r.event_id.to_string() + ") is not soft-deleted");
      // Deleted links follow the live records in the same list, so the engine receives them in a
      // single import call.
      records->push_back(std::move(r));
    }
  }

  StorageEngine& e = engine_of(self);
  struct Outcome {
    Result<StorageEngine::ImportCounts> counts;
    std::map<std::string, bool> intact;
  };
  Outcome done = without_gil([&] {
    // The records are moved into the engine, so the list must not be read after this point.
    Outcome o{e.import_records(std::move(*records)), {}};
    // Verdicts are gathered only for an import that succeeded; on failure the map stays empty and
    // the error is raised below, once the interpreter lock is held again.
    if (o.counts.ok()) o.intact = chains_intact(e, o.counts->tenants);
    return o;
  });
  if (!done.counts.ok()) {
    // Refusals of the checks that run before anything is written are bad
    // input, not engine failures.
    if (auto refused = done.counts.error().get_if<VexlError::InputValidation>())
      return raise(PyExc_ValueError, "import_memory: " + refused->message);
    return raise_vexl_error("import_memory", done.counts.error());
  }
  const StorageEngine::ImportCounts& c = *done.counts;
  // Starts true, so one broken tenant makes the overall answer false, and an import that touched
  // no tenant reports true.
  bool all_intact = true;
  for (const auto& [tenant, ok] : done.intact) all_intact = all_intact && ok;
  std::string out = "{\"imported\":" + std::to_string(c.imported) +
                    ",\"skipped_duplicates\":" + std::to_string(c.skipped_duplicates) +
                    ",\"reembedded\":" + std::to_string(c.reembedded) + ",\"tenants\":[";
  bool first = true;
  for (const std::string& t : c.tenants) {
    if (!first) out += ',';
    first = false;
    // Tenant names come from the imported data and go through the JSON writer to be quoted and
    // escaped; the counts are plain digits and can be appended directly.
    json::write_string(out, t);
  }
  out += "],\"chain_intact_after\":";
  out += all_intact ? "true" : "false";
  out += ",\"chain_feature_enabled\":";
  // This reflects whether the import reported any tenants, not a setting read from the engine.
  out += c.tenants.empty() ? "false" : "true";
  out += ",\"note\":";
  json::write_string(out, kImportNote);
  out += '}';
  return str_of(out);
}

// ------------------------------------------------------------ introspection

constexpr uint64_t kIntrospectHeadroomBytes = 10 * 1024 * 1024;
constexpr uint64_t kDayMs = 86'400'000;

// Names with a count of zero are left out of the dict, so readers must take a missing key as 0.
PyObject* count_dict(const std::vector<std::pair<std::string_view, uint64_t>>& counts) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, n] : counts)
    if (n != 0 && !set_item(d.get(), std::string(name).c_str(), PyLong_FromUnsignedLongLong(n)))
      return nullptr;
  return d.release();
}

// Tallies records by the numeric value of an enum field. N has to exceed the largest enumerator,
// and the json names must be in enumerator order, because both are indexed by that value without a
// bounds check. Adding an enumerator means raising N at the call in introspect.
template <class E, size_t N>
PyObject* distribution(const std::vector<CausalRecord>& records, E CausalRecord::*field) {
  std::vector<uint64_t> counts(N, 0);
  for (const CausalRecord& r : records) ++counts[static_cast<size_t>(r.*field)];
  std::vector<std::pair<std::string_view, uint64_t>> named;
  for (size_t i = 0; i < N; ++i) named.emplace_back(enum_names<E>().json[i], counts[i]);
  return count_dict(named);
}

// A list of two-key dicts {key_a: str, key_b: int}.
PyObject* pair_list(const char* key_a, const char* key_b,
                    const std::vector<std::pair<std::string, uint64_t>>& rows) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [a, b] : rows) {
    // PyList_Append takes its own reference, so this one is dropped at the end of each round
    // without freeing the dict.
    Ref d(PyDict_New());
    if (!d || !set_item(d.get(), key_a, str_of(a)) ||
        !set_item(d.get(), key_b, PyLong_FromUnsignedLongLong(b)) ||
        PyList_Append(list.get(), d.get()) != 0)
      return nullptr;
  }
  return list.release();
}

// Stops at 0 instead of wrapping: (7, 5) gives 2 and (5, 7) gives 0.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Derives all its figures from one scan of at most 10,000 records, so total_records and the
// averages describe that scan and not necessarily the whole tenant.
PyObject* introspect(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  if (!bind({"introspect", {"tenant_id"}, 1}, args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !check_tenant(tenant))
    return nullptr;
  StorageEngine& e = engine_of(self);
  const uint64_t budget = e.config().total_memory_budget_bytes;
  const uint64_t used = e.total_memory_bytes();
  // The scan copies many records, so the call is refused unless 10 MiB of the memory budget is
  // free: with a budget of 100 MiB it fails once more than 90 MiB is in use. A budget of 0 turns
  // the check off.
  if (budget != 0 && used + kIntrospectHeadroomBytes > budget)
    return raise(PyExc_RuntimeError,
                 "Introspect failed: " +
                     VexlError(VexlError::MemoryBudgetExceeded{used, budget, 250}).message());
  const std::vector<CausalRecord> records = e.scan(tenant, std::nullopt, std::nullopt, 10'000);
  const uint64_t n = records.size();

  double importance_sum = 0, skill_importance_sum = 0;
  uint64_t at_risk = 0, skills = 0, pinned = 0, with_causes = 0, parents = 0;
  uint64_t anchor = 0;
  // Tags in the order first met, so equal counts come out in a fixed order.
  std::vector<std::pair<std::string, uint64_t>> tag_counts;
  std::unordered_map<std::string, size_t> tag_slot;
  for (const CausalRecord& r : records) {
    importance_sum += r.importance;
    // Compares the stored importance with the threshold, whereas gc_sweep compares gc_score and
    // applies its protections first. The count is therefore no forecast of what a sweep would
    // delete.
    if (r.importance < e.config().gc_collect_threshold) ++at_risk;
    for (const std::string& t : r.tags) {
      // tag_slot maps a tag to its position in tag_counts. For a new tag, the size before the
      // append is exactly the position the next line fills.
      auto [it, fresh] = tag_slot.try_emplace(t, tag_counts.size());
      if (fresh) tag_counts.emplace_back(t, 0);
      ++tag_counts[it->second].second;
    }
    if (std::find(r.tags.begin(), r.tags.end(), "skill") != r.tags.end()) {
      ++skills;
      skill_importance_sum += r.importance;
      // Pinned skills are a subset of skills; a high hint on a record without the skill tag is not
      // counted here.
      if (r.importance_hint && *r.importance_hint >= 0.95) ++pinned;
    }
    if (!r.caused_by.empty()) {
      ++with_causes;
      // Parents are averaged only over records that have causes: among ten records, two with 3 and
      // 1 causes give 2.0, not 0.4.
      parents += r.caused_by.size();
    }
    // The day windows are measured back from the newest record rather than from the present, so a
    // tenant that has been idle for months still shows its last active week.
    anchor = std::max(anchor, r.timestamp.wall_ms);
  }
  if (n == 0) anchor = system_wall_ms();
  std::stable_sort(tag_counts.begin(), tag_counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // The cut must follow the sort, or it would keep the first 20 tags met instead of the 20 most
  // frequent.
  if (tag_counts.size() > 20) tag_counts.resize(20);

  // Entry 0 closes its upper bound: the newest record (t == anchor) belongs
  // to the most recent day, not to no day at all.
  std::vector<std::pair<std::string, uint64_t>> days;
  // Each window includes its lower edge, so a record exactly one day older than the anchor falls
  // in day-0 and not also in day-1. With an anchor only five hours above zero, day-0 runs from 0
  // to the anchor, while day-1 onwards shrink to 0..0 and stay empty. Records older than seven
  // days appear in no entry.
  for (uint64_t i = 0; i < 7; ++i) {
    const uint64_t lo = saturating_sub(anchor, (i + 1) * kDayMs);
    const uint64_t hi = saturating_sub(anchor, i * kDayMs);
    uint64_t count = 0;
    for (const CausalRecord& r : records) {
      const uint64_t t = r.timestamp.wall_ms;
      if (t >= lo && (i == 0 ? t <= hi : t < hi)) ++count;
    }
    days.emplace_back("day-" + std::to_string(i), count);
  }

  std::vector<std::pair<std::string, uint64_t>> accessed;
  for (const CausalRecord& r : records) accessed.emplace_back(r.event_id.to_string(), r.access_count);
  // Records with equal access counts keep the scan's order, which makes the ten that survive the
  // cut predictable.
  std::stable_sort(accessed.begin(), accessed.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (accessed.size() > 10) accessed.resize(10);

  // An empty group averages 0.0; dividing would give NaN.
  auto mean = [](double sum, uint64_t count) { return count == 0 ? 0.0 : sum / count; };
  Ref skill(PyDict_New()), causal(PyDict_New()), d(PyDict_New());
  if (!skill || !causal || !d) return nullptr;
  // Evaluation stops at the first failure, so the two nested dicts are released from their owners
  // only if the chain gets that far; otherwise their Ref objects still free them. The subtraction
  // for root_events cannot go below zero, since with_causes counts a subset of the n records.
  const bool ok =
      set_item(skill.get(), "total_skills", PyLong_FromUnsignedLongLong(skills)) &&
      set_item(skill.get(), "pinned_skills", PyLong_FromUnsignedLongLong(pinned)) &&
      set_item(skill.get(), "avg_skill_importance",
               PyFloat_FromDouble(mean(skill_importance_sum, skills))) &&
      set_item(causal.get(), "records_with_causes", PyLong_FromUnsignedLongLong(with_causes)) &&
      set_item(causal.get(), "avg_causal_parents",
               PyFloat_FromDouble(mean(static_cast<double>(parents), with_causes))) &&
      set_item(causal.get(), "root_events", PyLong_FromUnsignedLongLong(n - with_causes)) &&
      set_item(d.get(), "tenant_id", str_of(tenant)) &&
      set_item(d.get(), "total_records", PyLong_FromUnsignedLongLong(n)) &&
      set_item(d.get(), "avg_importance", PyFloat_FromDouble(mean(importance_sum, n))) &&
      set_item(d.get(), "at_risk_count", PyLong_FromUnsignedLongLong(at_risk)) &&
      set_item(d.get(), "tag_frequency", pair_list("tag", "count", tag_counts)) &&
      set_item(d.get(), "type_distribution",
               distribution<MemoryType, 6>(records, &CausalRecord::mem_type)) &&
      set_item(d.get(), "scope_distribution",
               distribution<MemoryScope, 4>(records, &CausalRecord::scope)) &&
      set_item(d.get(), "skill_stats", skill.release()) &&
      set_item(d.get(), "temporal_distribution", pair_list("label", "count", days)) &&
      set_item(d.get(), "causal_stats", causal.release()) &&
      set_item(d.get(), "most_accessed", pair_list("event_id", "access_count", accessed));
  return ok ? d.release() : nullptr;
}

}  // namespace

// The table is a function-local static because CPython keeps pointers to method definitions and
// their strings, so they must outlive every use. It has no terminating null entry; whoever passes
// it to a type has to supply one. The text before the "--" line is what CPython shows as the
// signature, so its defaults have to be kept in step with the initial values in each function.
const std::vector<PyMethodDef>& maintenance_methods() {
  static const std::vector<PyMethodDef> methods = {
      {"get_summaries", with_keywords(get_summaries), METH_VARARGS | METH_KEYWORDS,
       "get_summaries($self, tenant_id, limit=20)\n--\n\nThe tenant's most recent summary records "
       "(memory type summary), newest first, at most limit (capped at 10,000); only the newest "
       "10 x limit records (at most 50,000) are examined."},
      {"gc_sweep", with_keywords(gc_sweep), METH_VARARGS | METH_KEYWORDS,
       "gc_sweep($self, tenant_id, dry_run=True)\n--\n\nRun a GC sweep for a tenant and return a "
       "report dict: scanned, deleted, protected_by_causal, protected_by_importance, failed, "
       "dry_run. Faded records (uncited, rarely used, unimportant, long untouched) are "
       "soft-deleted unless dry_run; cognitive receipts, human decisions, hypotheses and "
       "adaptation proposals are never collected."},
      {"query_observed_time", with_keywords(query_observed_time), METH_VARARGS | METH_KEYWORDS,
       "query_observed_time($self, tenant_id, observed_start_ms, observed_end_ms, scope=None, "
       "available_as_of_ms=None, tags=None, limit=100)\n--\n\nAn index-backed query over source "
       "observation time (the payload's observed_at_ms or the envelope's observed_at), newest "
       "observation first, in an inclusive window of milliseconds. Unlike query(start_ms=..., "
       "end_ms=...), which filters on the store's write time."},
      {"import_memory", with_keywords(import_memory), METH_VARARGS | METH_KEYWORDS,
       "import_memory($self, in_dir)\n--\n\nRestores a memory export (in_dir/records.json "
       "and, when present, in_dir/deleted_records.json): "
       "records keep their event id, timestamps and causal and chain links. The whole file is "
       "checked before anything is written. Re-importing is idempotent: records already present "
       "by event id are skipped. To migrate between machines, export on the old one, copy the "
       "directory, import on the new one. Returns a JSON report: imported, skipped_duplicates, "
       "reembedded, tenants, chain_intact_after, chain_feature_enabled, note."},
      {"introspect", with_keywords(introspect), METH_VARARGS | METH_KEYWORDS,
       "introspect($self, tenant_id)\n--\n\nIntrospect a tenant's memory patterns."},
  };
  return methods;
}

}  // namespace vexl::py
