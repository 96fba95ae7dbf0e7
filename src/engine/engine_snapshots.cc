// Named snapshots: creation, listing and rollback.
//
// A snapshot is only a descriptor (checkpoint.h): a tenant and a clock
// reading. Rollback restores nothing; it soft-deletes every live record of
// the tenant written after that reading, so the records stay stored and
// reads, recall and exports stop returning them.
#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "storage/checkpoint.h"
#include "engine/engine.h"

namespace vexl {
namespace {

// Whether the name's extension (the text after its last dot, the dot not
// leading the name) is exactly "json".
bool has_json_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

Result<std::string> StorageEngine::create_snapshot(std::string_view tenant, std::string name,
                                                   std::optional<std::string> description) {
  checkpoint::NamedSnapshot s;
  const HybridTimestamp at = clock_->now();
  s.created_at_wall_ms = at.wall_ms;
  s.created_at_logical = at.logical;
  s.record_count = total_records();
  s.snapshot_id = checkpoint::new_snapshot_id();
  s.name = std::move(name);
  s.description = std::move(description);
  s.tenant_id = std::string(tenant);
  // Durable before success is reported: a rollback named by an id the
  // caller was given must find its descriptor after a crash.
  VEXL_TRY(checkpoint::write_snapshot(*env_, data_dir_, s));
  return s.snapshot_id;
}

Result<std::vector<checkpoint::NamedSnapshot>> StorageEngine::list_snapshots() const {
  const std::string dir = join_path(data_dir_, "snapshots");
  auto present = env_->exists(dir);
  if (!present.ok() || !*present) return std::vector<checkpoint::NamedSnapshot>{};
  auto fail = [](const IoError& e) {
    return unexpected(VexlError::internal("list snapshots: " + e.to_string()));
  };
  auto names = env_->list_dir(dir);
  if (!names.ok()) return fail(names.error());
  std::vector<checkpoint::NamedSnapshot> out;
  for (const std::string& name : *names) {
    if (!has_json_extension(name)) continue;
    auto text = env_->read_file(join_path(dir, name));
    if (!text.ok()) return fail(text.error());
    // A descriptor the store cannot have written is skipped as one that
    // does not parse; a rollback to it names its fault.
    auto s = checkpoint::parse_snapshot(*text);
    if (s.ok() && !checkpoint::snapshot_fault(*s)) out.push_back(std::move(s).value());
  }
  // Newest first by the whole clock stamp: snapshots taken within one
  // millisecond differ in the logical part only, and the directory's order
  // means nothing.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_at_wall_ms, a.created_at_logical, a.snapshot_id) >
           std::tie(b.created_at_wall_ms, b.created_at_logical, b.snapshot_id);
  });
  return out;
}

Result<uint64_t> StorageEngine::rollback_to_snapshot(std::string_view snapshot_id) {
  auto loaded = checkpoint::load_snapshot(*env_, data_dir_, snapshot_id);
  if (!loaded.ok())
    return unexpected(VexlError::internal("load snapshot: " + loaded.error().to_string()));
  if (!*loaded) return unexpected(VexlError::internal("snapshot not found"));
  // Its fields are checked as it is read (a bad tenant, a time past the
  // clock's range): it names records that can be selected.
  const checkpoint::NamedSnapshot& snap = **loaded;
  const HybridTimestamp taken{snap.created_at_wall_ms, snap.created_at_logical};

  // Selected by write_ts over every stored record of the tenant, not from a
  // page of the newest timestamps: a tenant's older records must not hide
  // newer ones. The rollback covers what was written up to its own start:
  // a later write is ordered after it and stays, so a steady writer cannot
  // keep it going, and a write still in progress (not committed) is one of
  // those. Passes repeat while they delete something, to take writes that
  // were stamped before the start but still in progress at a pass. Each id
  // is tried once, whatever its delete did: a failed one is not retried,
  // and a record that a later pass still finds live is not offered again,
  // so every pass that goes on has tried a new id and the passes end.
  const HybridTimestamp started = clock_->now();
  uint64_t deleted = 0, failures = 0;
  std::optional<VexlError> first_failure;
  std::unordered_set<EventId, EventIdHash> tried;
  while (true) {
    uint64_t pass_deleted = 0;
    for (const CausalRecord& r : stored_records(snap.tenant_id)) {
      if (r.deleted_at || r.write_ts <= taken || r.write_ts > started) continue;
      if (r.commit_ts.is_not_committed() || !tried.insert(r.event_id).second) continue;
      auto d = soft_delete(r.event_id);
      if (d.ok()) {
        ++pass_deleted;
        continue;
      }
      // A log that takes no more writes refuses every later mark the same
      // way until the store is opened again: its own words say why and
      // what to do, where a count of failures would not.
      if (std::optional<std::string> refusal = wal_->refusal())
        return unexpected(VexlError::internal(
            "rollback incomplete: " + std::to_string(deleted + pass_deleted) +
            " records soft-deleted, the rest refused: " + *refusal));
      ++failures;
      if (!first_failure) first_failure = std::move(d).error();
    }
    deleted += pass_deleted;
    if (pass_deleted == 0) break;
  }
  if (first_failure)
    return unexpected(VexlError::internal("rollback incomplete: " + std::to_string(deleted) +
                                          " records soft-deleted, " + std::to_string(failures) +
                                          " soft-delete failures, the first: " +
                                          first_failure->message()));
  return deleted;
}

}  // namespace vexl
