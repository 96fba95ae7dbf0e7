#include "storage/checkpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/event_id.h"
#include "core/pretty_writer.h"
#include "core/process_mutex.h"
#include "core/tenant_id.h"
#include "core/text.h"
#include "core/typed_json.h"

namespace vexl::checkpoint {

using namespace json;

namespace {

constexpr std::string_view kCheckpointFields[] = {
    "checkpoint_id", "sstable_seq",    "hnsw_saved",       "dag_saved",
    "embedding_cache_saved", "hwm_wall_ms", "hwm_logical", "frozen_flushed",
    "dag_node_count", "hnsw_entry_count", "embedding_cache_size"};

constexpr std::string_view kSnapshotFields[] = {"snapshot_id",        "name",
                                                "description",        "created_at_wall_ms",
                                                "created_at_logical", "tenant_id",
                                                "record_count"};

IoError invalid_data(const JsonError& e) { return IoError{0, e.to_string()}; }

Expected<std::optional<std::string>, IoError> read_if_present(Env& env, const std::string& path) {
  // Metadata that cannot be read means "no such descriptor".
  auto size = env.file_size(path);
  if (!size.ok()) return std::optional<std::string>();
  VEXL_ASSIGN_OR_RETURN(std::string text, env.read_file(path));
  if (!is_valid_utf8(text)) return unexpected(IoError{0, "stream did not contain valid UTF-8"});
  return std::optional<std::string>(std::move(text));
}

ProcessMutex checkpoint_writer_mutex;

}  // namespace

std::string render(const CheckpointManifest& m) {
  std::string out;
  PrettyWriter w(out);
  w.begin_object();
  w.key("checkpoint_id");
  w.u64(m.checkpoint_id);
  w.key("sstable_seq");
  w.u64(m.sstable_seq);
  w.key("hnsw_saved");
  w.boolean(m.hnsw_saved);
  w.key("dag_saved");
  w.boolean(m.dag_saved);
  w.key("embedding_cache_saved");
  w.boolean(m.embedding_cache_saved);
  w.key("hwm_wall_ms");
  w.u64(m.hwm_wall_ms);
  w.key("hwm_logical");
  w.u64(m.hwm_logical);
  w.key("frozen_flushed");
  w.u64(m.frozen_flushed);
  w.key("dag_node_count");
  w.u64(m.dag_node_count);
  w.key("hnsw_entry_count");
  w.u64(m.hnsw_entry_count);
  w.key("embedding_cache_size");
  w.u64(m.embedding_cache_size);
  w.end_object();
  return out;
}

std::string render(const NamedSnapshot& s) {
  std::string out;
  PrettyWriter w(out);
  w.begin_object();
  w.key("snapshot_id");
  w.string(s.snapshot_id);
  w.key("name");
  w.string(s.name);
  w.key("description");
  if (s.description)
    w.string(*s.description);
  else
    w.null();
  w.key("created_at_wall_ms");
  w.u64(s.created_at_wall_ms);
  w.key("created_at_logical");
  w.u64(s.created_at_logical);
  w.key("tenant_id");
  w.string(s.tenant_id);
  w.key("record_count");
  w.u64(s.record_count);
  w.end_object();
  return out;
}

JResult<CheckpointManifest> parse_checkpoint(std::string_view text) {
  Reader r(text);
  CheckpointManifest m;
  static constexpr StructShape kShape{"struct CheckpointManifest",
                                     "struct CheckpointManifest with 11 elements",
                                     kCheckpointFields, first_fields(11), 11};
  VEXL_TRY(read_struct(r, kShape, [&](size_t f) -> JResult<void> {
                         switch (f) {
                           case 2: {
                             VEXL_ASSIGN_OR_RETURN(m.hnsw_saved, r.read_bool());
                             return {};
                           }
                           case 3: {
                             VEXL_ASSIGN_OR_RETURN(m.dag_saved, r.read_bool());
                             return {};
                           }
                           case 4: {
                             VEXL_ASSIGN_OR_RETURN(m.embedding_cache_saved, r.read_bool());
                             return {};
                           }
                           case 6: {
                             VEXL_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, 0xFFFF, "u16"));
                             m.hwm_logical = static_cast<uint16_t>(v);
                             return {};
                           }
                           default: break;
                         }
                         uint64_t* targets[] = {&m.checkpoint_id,  &m.sstable_seq,
                                                nullptr,           nullptr,
                                                nullptr,           &m.hwm_wall_ms,
                                                nullptr,           &m.frozen_flushed,
                                                &m.dag_node_count, &m.hnsw_entry_count,
                                                &m.embedding_cache_size};
                         VEXL_ASSIGN_OR_RETURN(*targets[f], read_unsigned(r, UINT64_MAX, "u64"));
                         return {};
                       }));
  VEXL_TRY(r.expect_end());
  return m;
}

JResult<NamedSnapshot> parse_snapshot(std::string_view text) {
  Reader r(text);
  NamedSnapshot s;
  // "description" (field 2) alone may be absent.
  static constexpr StructShape kShape{"struct NamedSnapshot",
                                     "struct NamedSnapshot with 7 elements", kSnapshotFields,
                                     first_fields(7) & ~uint64_t{1 << 2}, 7};
  VEXL_TRY(read_struct(r, kShape, [&](size_t f) -> JResult<void> {
                         switch (f) {
                           case 0: return r.read_string_into(s.snapshot_id);
                           case 1: return r.read_string_into(s.name);
                           case 2: {
                             if (r.take_null()) return {};
                             VEXL_ASSIGN_OR_RETURN(s.description, r.read_string());
                             return {};
                           }
                           case 3: {
                             VEXL_ASSIGN_OR_RETURN(s.created_at_wall_ms,
                                                   read_unsigned(r, UINT64_MAX, "u64"));
                             return {};
                           }
                           case 4: {
                             VEXL_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, 0xFFFF, "u16"));
                             s.created_at_logical = static_cast<uint16_t>(v);
                             return {};
                           }
                           case 5: return r.read_string_into(s.tenant_id);
                           default: {
                             VEXL_ASSIGN_OR_RETURN(s.record_count,
                                                   read_unsigned(r, UINT64_MAX, "u64"));
                             return {};
                           }
                         }
                       }));
  VEXL_TRY(r.expect_end());
  return s;
}

Expected<std::optional<CheckpointManifest>, IoError> load_manifest(Env& env,
                                                                   const std::string& data_dir) {
  VEXL_ASSIGN_OR_RETURN(auto text, read_if_present(env, join_path(data_dir, "checkpoint.json")));
  if (!text) return std::optional<CheckpointManifest>();
  auto m = parse_checkpoint(*text);
  if (!m.ok()) return unexpected(invalid_data(m.error()));
  return std::optional<CheckpointManifest>(*m);
}

Expected<void, IoError> validate_snapshot_id(std::string_view id) {
  if (id.empty() || id.size() > 256)
    return unexpected(IoError{0, "snapshot_id must be 1-256 characters"});
  if (id == "." || id == "..") return unexpected(IoError{0, "invalid snapshot_id"});
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok)
      return unexpected(IoError{
          0, "snapshot_id may only contain alphanumeric characters, hyphens, and underscores"});
  }
  return {};
}

std::string snapshot_path(const std::string& data_dir, std::string_view id) {
  return join_path(join_path(data_dir, "snapshots"), std::string(id) + ".json");
}

std::optional<std::string> snapshot_fault(const NamedSnapshot& s) {
  if (auto r = validate_snapshot_id(s.snapshot_id); !r.ok()) return r.error().to_string();
  if (s.name.size() > kMaxSnapshotNameBytes)
    return "name is " + std::to_string(s.name.size()) + " bytes (at most " +
           std::to_string(kMaxSnapshotNameBytes) + ")";
  if (s.description && s.description->size() > kMaxSnapshotDescriptionBytes)
    return "description is " + std::to_string(s.description->size()) + " bytes (at most " +
           std::to_string(kMaxSnapshotDescriptionBytes) + ")";
  if (auto why = TenantId::validate(s.tenant_id)) return "tenant_id: " + *why;
  if (s.created_at_wall_ms > HybridTimestamp::kMaxPackedWallMs)
    return "created_at_wall_ms " + std::to_string(s.created_at_wall_ms) +
           " is beyond the clock's range (at most 2^48 - 1)";
  return std::nullopt;
}

Expected<std::optional<NamedSnapshot>, IoError> load_snapshot(Env& env,
                                                             const std::string& data_dir,
                                                             std::string_view id) {
  VEXL_TRY(validate_snapshot_id(id));
  const std::string path = snapshot_path(data_dir, id);
  VEXL_ASSIGN_OR_RETURN(auto text, read_if_present(env, path));
  if (!text) return std::optional<NamedSnapshot>();
  auto s = parse_snapshot(*text);
  if (!s.ok()) return unexpected(invalid_data(s.error()));
  if (auto fault = snapshot_fault(*s))
    return unexpected(IoError{0, path + ": invalid snapshot descriptor: " + *fault});
  return std::optional<NamedSnapshot>(std::move(s).value());
}

std::string new_snapshot_id() {
  EventId::Bytes b{};
  fill_system_random(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return "snap-" + EventId(b).to_string();
}

Result<void> write_checkpoint(Env& env, const std::string& data_dir,
                              const CheckpointManifest& m) {
  std::lock_guard<ProcessMutex> lock(checkpoint_writer_mutex);
  auto r = write_file_atomic(env, join_path(data_dir, "checkpoint.json"), render(m),
                             join_path(data_dir, "checkpoint.tmp"));
  if (!r.ok()) return unexpected(VexlError::internal("checkpoint manifest: " + r.error().to_string()));
  return {};
}

Result<void> write_snapshot(Env& env, const std::string& data_dir, const NamedSnapshot& s) {
  auto fail = [](const IoError& e) {
    return unexpected(VexlError::internal("failed to save snapshot: " + e.to_string()));
  };
  if (auto v = validate_snapshot_id(s.snapshot_id); !v.ok()) return fail(v.error());
  std::string dir = join_path(data_dir, "snapshots");
  if (auto d = env.create_dirs(dir, 0777); !d.ok()) return fail(d.error());
  std::string tmp = join_path(dir, s.snapshot_id + ".tmp");
  const std::string path = snapshot_path(data_dir, s.snapshot_id);
  auto present = [&] {
    auto p = env.exists(path);
    return p.ok() && *p;
  };
  const bool is_new = !present();
  auto r = write_file_atomic(env, path, render(s), tmp);
  if (r.ok()) return {};
  if (env.exists(tmp).ok() && *env.exists(tmp)) (void)env.remove(tmp);
  if (!is_new || !present()) return fail(r.error());
  // Renamed into place, then the directory's flush failed, so the name may
  // not survive a power loss. A failed call leaves no snapshot listed: its
  // caller got no id, and a retry would list a second snapshot of the same
  // name. Only when the descriptor cannot be removed does the error say
  // that it stays.
  if (auto gone = env.remove(path); !gone.ok())
    return unexpected(VexlError::internal(
        "failed to save snapshot: " + r.error().to_string() + "; " + path +
        " stays listed but may not survive a power loss (removing it failed: " +
        gone.error().to_string() + ")"));
  return unexpected(VexlError::internal("failed to save snapshot: " + r.error().to_string() +
                                        "; the snapshot was not created"));
}

}  // namespace vexl::checkpoint
