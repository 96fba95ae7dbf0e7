// The two small descriptor files of a data directory:
//
// checkpoint.json — the last clean shutdown (written by drain, read at open):
//   {
//     "checkpoint_id": u64, "sstable_seq": u64, "hnsw_saved": bool,
//     "dag_saved": bool, "embedding_cache_saved": bool, "hwm_wall_ms": u64,
//     "hwm_logical": u16, "frozen_flushed": u64, "dag_node_count": u64,
//     "hnsw_entry_count": u64, "embedding_cache_size": u64
//   }
// snapshots/<snapshot_id>.json — one named snapshot:
//   {
//     "snapshot_id": text, "name": text, "description": text|null,
//     "created_at_wall_ms": u64, "created_at_logical": u16,
//     "tenant_id": text, "record_count": u64
//   }
// Both two-space pretty-printed, keys in this order, one per line, no line
// break after the closing brace. Readers take keys in any order, skip
// unknown ones, and also accept the array form of the field values.
// Both are replaced through a sibling ".tmp" file that is flushed, renamed
// over the target, and the directory flushed: a writer reports success only
// once the descriptor is durable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace vexl::checkpoint {

struct CheckpointManifest {
  uint64_t checkpoint_id = 0;
  uint64_t sstable_seq = 0;
  bool hnsw_saved = false;
  bool dag_saved = false;
  bool embedding_cache_saved = false;
  uint64_t hwm_wall_ms = 0;
  uint16_t hwm_logical = 0;
  uint64_t frozen_flushed = 0;
  uint64_t dag_node_count = 0;
  uint64_t hnsw_entry_count = 0;
  uint64_t embedding_cache_size = 0;
  friend bool operator==(const CheckpointManifest&, const CheckpointManifest&) = default;
};

struct NamedSnapshot {
  std::string snapshot_id;
  std::string name;
  std::optional<std::string> description;
  uint64_t created_at_wall_ms = 0;
  uint16_t created_at_logical = 0;
  std::string tenant_id;
  uint64_t record_count = 0;
  friend bool operator==(const NamedSnapshot&, const NamedSnapshot&) = default;
};

inline constexpr size_t kMaxSnapshotNameBytes = 256;
inline constexpr size_t kMaxSnapshotDescriptionBytes = 1024;

std::string render(const CheckpointManifest& m);
std::string render(const NamedSnapshot& s);
json::JResult<CheckpointManifest> parse_checkpoint(std::string_view text);
json::JResult<NamedSnapshot> parse_snapshot(std::string_view text);

// Why a parsed descriptor cannot be one the store wrote, or nullopt: a
// snapshot id that would not find its own file, a name or description over
// its limit, an invalid tenant, or a creation time beyond the clock's range
// (2^48 - 1 ms). Such a time compares later than every record, so a
// rollback to it would succeed while undoing nothing.
std::optional<std::string> snapshot_fault(const NamedSnapshot& s);

// The checkpoint of `data_dir`; nullopt when there is none (its metadata
// cannot be read). A read failure, invalid UTF-8 or a parse failure is an
// IoError carrying the reason.
Expected<std::optional<CheckpointManifest>, IoError> load_manifest(Env& env,
                                                                   const std::string& data_dir);

// Ids used to find a file: 1-256 bytes of [A-Za-z0-9_-], not "." or "..".
Expected<void, IoError> validate_snapshot_id(std::string_view id);
std::string snapshot_path(const std::string& data_dir, std::string_view id);
// A descriptor that parses but has a fault is an IoError
// "<path>: invalid snapshot descriptor: <fault>".
Expected<std::optional<NamedSnapshot>, IoError> load_snapshot(Env& env,
                                                             const std::string& data_dir,
                                                             std::string_view id);

// "snap-" + a random version 4 UUID.
std::string new_snapshot_id();

// Replaces checkpoint.json durably; writers are serialised so the file is
// always one whole record. Failure: Internal "checkpoint manifest: {}".
Result<void> write_checkpoint(Env& env, const std::string& data_dir, const CheckpointManifest& m);
// Writes snapshots/<id>.json durably (creating snapshots/). Failure:
// Internal "failed to save snapshot: {}", and no new descriptor is left
// behind, unless the error goes on to say that one stays.
Result<void> write_snapshot(Env& env, const std::string& data_dir, const NamedSnapshot& s);

}  // namespace vexl::checkpoint
