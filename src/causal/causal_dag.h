// CausalDag: the in-memory graph of cause and effect between records, and
// `dag.snap`, the file the graph is saved to at drain and loaded from at open.
//
// dag.snap format. All integers little-endian; fields follow each other with
// no gaps, and there is no checksum or trailer.
//
//   offset  size  field
//   0       8     magic, the ASCII bytes "VEXLCDAG"
//   8       4     format version, u32, 1
//   12      8     generation, u64 (chosen by the saver, ignored by the loader)
//   20      4     node count N, u32
//   24      ...   N node records, back to back
//
// Node record (relative offsets; E and C are the two list lengths):
//
//   0        16      id, the raw 16 bytes
//   16       8       timestamp.wall_ms, u64
//   24       2       timestamp.logical, u16
//   26       4       E, u32
//   30       16*E    the effect ids, in list order
//   30+16E   4       C, u32
//   34+16E   16*C    the cause ids, in list order
//
// Node records are written in ascending order of their 16 id bytes. An empty
// graph is 24 bytes; a node with no effects or causes adds 34.
//
// Reading: fewer bytes than a field needs (a count the remaining bytes cannot
// satisfy included) is "failed to fill whole buffer", and nothing read so far
// is returned. Every count is checked against the bytes left before anything
// is allocated for it, so a forged count costs no memory. Bytes after the
// N-th node record are ignored. docs/formats/dag_snap.md has the same layout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/event_id.h"
#include "core/event_id_map.h"
#include "core/hybrid_timestamp.h"

namespace vexl {

struct DagNodeSnapshot {
  EventId id;
  HybridTimestamp timestamp;
  std::vector<EventId> effects;
  std::vector<EventId> causes;

  friend bool operator==(const DagNodeSnapshot&, const DagNodeSnapshot&) = default;
};

struct DagSnapshot {
  std::vector<DagNodeSnapshot> nodes;
  uint64_t generation = 0;
};

enum class TraceDirection : uint8_t {
  Backward,  // follows each record's causes
  Forward,   // follows each record's effects
};

// Inclusive bounds on the timestamps of the records a trace may step onto.
struct TraceWindow {
  HybridTimestamp from;
  HybridTimestamp to;
};

struct DagEdge {
  EventId from;
  EventId to;
  uint32_t depth = 0;

  friend bool operator==(const DagEdge&, const DagEdge&) = default;
};

class CausalDag {
 public:
  CausalDag() = default;
  CausalDag(const CausalDag&) = delete;
  CausalDag& operator=(const CausalDag&) = delete;

  // Sets the node's timestamp; with a non-empty `causes`, replaces its causes
  // list and appends `id` to each cause's effects (duplicates are kept). An
  // empty `causes` leaves an earlier causes list in place. One shard lock at
  // a time, so a concurrent reader may see the node before its edges.
  void register_record(const EventId& id, const std::vector<EventId>& causes,
                       HybridTimestamp ts);

  // Copies of the stored lists; empty when the id has none.
  std::vector<EventId> causes_of(const EventId& id) const;
  std::vector<EventId> effects_of(const EventId& id) const;
  std::optional<HybridTimestamp> timestamp_of(const EventId& id) const;
  size_t node_count() const;

  // Breadth-first walk from `root`; every record is reached by at most one
  // edge and the root by none, so cycles terminate. Nothing is expanded from
  // depth `max_depth` on. A neighbour whose known timestamp lies outside
  // `window` is skipped (not marked visited); one with no timestamp passes.
  std::vector<DagEdge> trace(const EventId& root, TraceDirection direction, uint32_t max_depth,
                             const std::optional<TraceWindow>& window = std::nullopt) const;

  // One node per registered timestamp, with copies of its lists, sorted by
  // id. Consistent per node, not as a whole, while writers run.
  DagSnapshot snapshot(uint64_t generation) const;

  // Registers every loaded node in file order from its causes; the effects
  // lists are rebuilt by registration, not taken from the file.
  void restore(const std::vector<DagNodeSnapshot>& nodes);

 private:
  static constexpr size_t kShards = 16;

  template <class V>
  struct Shard {
    mutable std::shared_mutex mu;
    EventIdMap<V> map;
  };
  template <class V>
  using ShardedMap = std::array<Shard<V>, kShards>;

  static size_t shard_of(const EventId& id);
  static std::vector<EventId> copy_list(const ShardedMap<std::vector<EventId>>& m,
                                        const EventId& id);

  ShardedMap<HybridTimestamp> nodes_;
  ShardedMap<std::vector<EventId>> causes_;
  ShardedMap<std::vector<EventId>> effects_;
};

inline constexpr std::string_view kDagMagic = "VEXLCDAG";
inline constexpr uint32_t kDagFormatVersion = 1;
inline constexpr std::string_view kDagTruncated = "failed to fill whole buffer";

// The file's bytes. A snapshot whose node count or a list length exceeds
// 2^32 - 1 cannot be represented: an InvalidInput-style error (os_code 0).
IoResult<std::string> serialize_dag(const DagSnapshot& snapshot);

// Serialises, creates the parent directories, writes the sibling temporary
// file (the target with its extension replaced by "tmp"), flushes it,
// renames it over `path` and flushes the directory. A temporary file written
// in part stays behind; the next save truncates it.
IoResult<void> save_dag(Env& env, const std::string& path, const DagSnapshot& snapshot);
IoResult<void> save_dag(const std::string& path, const DagSnapshot& snapshot);

// The temporary sibling `save_dag` writes: "dir/dag.snap" -> "dir/dag.tmp".
inline std::string dag_temp_path(const std::string& path) { return tmp_extension_sibling(path); }

// Parses the file's bytes; the nodes in file order, or the error (os_code 0)
// "failed to fill whole buffer", "invalid DAG magic: expected VEXLCDAG, got
// [b0, ..., b7]" or "unsupported DAG version: N".
IoResult<std::vector<DagNodeSnapshot>> parse_dag(std::string_view bytes);

// Reads the whole file and parses it; a read failure keeps its OS error.
IoResult<std::vector<DagNodeSnapshot>> load_dag(Env& env, const std::string& path);
IoResult<std::vector<DagNodeSnapshot>> load_dag(const std::string& path);

}  // namespace vexl
