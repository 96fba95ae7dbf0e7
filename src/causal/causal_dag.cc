#include "causal/causal_dag.h"
#include "core/byte_io.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace vexl {

// ------------------------------------------------------------------ graph

size_t CausalDag::shard_of(const EventId& id) { return EventIdHash{}(id) % kShards; }

std::vector<EventId> CausalDag::copy_list(const ShardedMap<std::vector<EventId>>& m,
                                          const EventId& id) {
  const auto& shard = m[shard_of(id)];
  std::shared_lock lock(shard.mu);
  const std::vector<EventId>* list = shard.map.find(id);
  if (!list) return {};
  return *list;
}

void CausalDag::register_record(const EventId& id, const std::vector<EventId>& causes,
                                HybridTimestamp ts) {
  {
    auto& shard = nodes_[shard_of(id)];
    std::unique_lock lock(shard.mu);
    shard.map[id] = ts;
  }
  if (causes.empty()) return;
  {
    auto& shard = causes_[shard_of(id)];
    std::unique_lock lock(shard.mu);
    shard.map[id] = causes;
  }
  for (const EventId& c : causes) {
    auto& shard = effects_[shard_of(c)];
    std::unique_lock lock(shard.mu);
    shard.map[c].push_back(id);
  }
}

std::vector<EventId> CausalDag::causes_of(const EventId& id) const {
  return copy_list(causes_, id);
}

std::vector<EventId> CausalDag::effects_of(const EventId& id) const {
  return copy_list(effects_, id);
}

std::optional<HybridTimestamp> CausalDag::timestamp_of(const EventId& id) const {
  const auto& shard = nodes_[shard_of(id)];
  std::shared_lock lock(shard.mu);
  const HybridTimestamp* ts = shard.map.find(id);
  if (!ts) return std::nullopt;
  return *ts;
}

size_t CausalDag::node_count() const {
  size_t n = 0;
  for (const auto& shard : nodes_) {
    std::shared_lock lock(shard.mu);
    n += shard.map.size();
  }
  return n;
}

std::vector<DagEdge> CausalDag::trace(const EventId& root, TraceDirection direction,
                                      uint32_t max_depth,
                                      const std::optional<TraceWindow>& window) const {
  const auto& lists = direction == TraceDirection::Backward ? causes_ : effects_;
  std::vector<DagEdge> edges;
  std::deque<std::pair<EventId, uint32_t>> queue;
  std::unordered_set<EventId, EventIdHash> visited;
  queue.emplace_back(root, 0);
  visited.insert(root);
  while (!queue.empty()) {
    auto [cur, d] = queue.front();
    queue.pop_front();
    if (d >= max_depth) continue;
    // A copy, so no lock is held while the walk goes on.
    const std::vector<EventId> neighbours = copy_list(lists, cur);
    for (const EventId& n : neighbours) {
      if (visited.count(n)) continue;
      if (window) {
        std::optional<HybridTimestamp> ts = timestamp_of(n);
        if (ts && (*ts < window->from || *ts > window->to)) continue;
      }
      visited.insert(n);
      edges.push_back(DagEdge{cur, n, d + 1});
      queue.emplace_back(n, d + 1);
    }
  }
  return edges;
}

DagSnapshot CausalDag::snapshot(uint64_t generation) const {
  DagSnapshot snap;
  snap.generation = generation;
  for (const auto& shard : nodes_) {
    std::vector<std::pair<EventId, HybridTimestamp>> entries;
    {
      std::shared_lock lock(shard.mu);
      entries.reserve(shard.map.size());
      shard.map.for_each(
          [&](const EventId& id, const HybridTimestamp& ts) { entries.emplace_back(id, ts); });
    }
    // The lists are copied under their own shard locks, never while a nodes
    // shard is held: one lock at a time, as in register_record.
    for (const auto& [id, ts] : entries) {
      snap.nodes.push_back(DagNodeSnapshot{id, ts, effects_of(id), causes_of(id)});
    }
  }
  std::sort(snap.nodes.begin(), snap.nodes.end(),
            [](const DagNodeSnapshot& a, const DagNodeSnapshot& b) { return a.id < b.id; });
  return snap;
}

void CausalDag::restore(const std::vector<DagNodeSnapshot>& nodes) {
  for (const DagNodeSnapshot& n : nodes) register_record(n.id, n.causes, n.timestamp);
}

// ------------------------------------------------------------- dag.snap

namespace {

constexpr size_t kHeaderSize = 24;
constexpr size_t kIdSize = 16;

IoError format_error(std::string text) { return IoError{0, std::move(text)}; }

void put_u16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_ids(std::string& out, const std::vector<EventId>& ids) {
  for (const EventId& id : ids)
    out.append(reinterpret_cast<const char*>(id.bytes().data()), kIdSize);
}

bool fits_u32(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

// A cursor over the file's bytes; every take checks what is left first.

}  // namespace

IoResult<std::string> serialize_dag(const DagSnapshot& snapshot) {
  if (!fits_u32(snapshot.nodes.size()))
    return unexpected(format_error("DAG too large to save: " +
                                   std::to_string(snapshot.nodes.size()) + " nodes"));
  size_t total = kHeaderSize;
  for (const DagNodeSnapshot& n : snapshot.nodes) {
    if (!fits_u32(n.effects.size()) || !fits_u32(n.causes.size()))
      return unexpected(format_error("DAG too large to save: node " + n.id.to_string() +
                                     " has a list longer than 4294967295"));
    total += 34 + kIdSize * (n.effects.size() + n.causes.size());
  }
  std::string out;
  out.reserve(total);
  out.append(kDagMagic);
  put_u32(out, kDagFormatVersion);
  put_u64(out, snapshot.generation);
  put_u32(out, static_cast<uint32_t>(snapshot.nodes.size()));
  for (const DagNodeSnapshot& n : snapshot.nodes) {
    out.append(reinterpret_cast<const char*>(n.id.bytes().data()), kIdSize);
    put_u64(out, n.timestamp.wall_ms);
    put_u16(out, n.timestamp.logical);
    put_u32(out, static_cast<uint32_t>(n.effects.size()));
    put_ids(out, n.effects);
    put_u32(out, static_cast<uint32_t>(n.causes.size()));
    put_ids(out, n.causes);
  }
  return out;
}

IoResult<void> save_dag(Env& env, const std::string& path, const DagSnapshot& snapshot) {
  VEXL_ASSIGN_OR_RETURN(std::string bytes, serialize_dag(snapshot));
  // A path naming no file (empty, "/" or only slashes) has no parent.
  if (path.find_first_not_of('/') == std::string::npos)
    return unexpected(format_error("path has no parent"));
  std::string parent = parent_dir(path);
  if (!parent.empty()) VEXL_TRY(env.create_dirs(parent, 0777));
  return write_file_atomic(env, path, bytes, tmp_extension_sibling(path));
}

IoResult<void> save_dag(const std::string& path, const DagSnapshot& snapshot) {
  return save_dag(Env::posix(), path, snapshot);
}

IoResult<std::vector<DagNodeSnapshot>> parse_dag(std::string_view bytes) {
  const auto truncated = [] { return unexpected(format_error(std::string(kDagTruncated))); };
  if (bytes.size() < kDagMagic.size()) return truncated();
  if (bytes.substr(0, kDagMagic.size()) != kDagMagic) {
    std::string got = "[";
    for (size_t i = 0; i < kDagMagic.size(); ++i) {
      if (i) got += ", ";
      got += std::to_string(static_cast<uint8_t>(bytes[i]));
    }
    got += "]";
    return unexpected(
        format_error("invalid DAG magic: expected VEXLCDAG, got " + got));
  }
  ByteReader c(bytes);
  c.skip(kDagMagic.size());
  uint32_t version = 0;
  if (!c.take_le(version)) return truncated();
  if (version != kDagFormatVersion)
    return unexpected(format_error("unsupported DAG version: " + std::to_string(version)));
  uint32_t count = 0;
  if (!c.skip(8) || !c.take_le(count)) return truncated();

  std::vector<DagNodeSnapshot> nodes;
  // Each node takes at least 34 bytes, which bounds the reservation by the
  // file's size rather than by the count it claims.
  nodes.reserve(std::min<size_t>(count, c.left() / 34));
  for (uint32_t i = 0; i < count; ++i) {
    DagNodeSnapshot n;
    uint32_t e = 0, k = 0;
    if (!c.take_id(n.id) || !c.take_le(n.timestamp.wall_ms) ||
        !c.take_le(n.timestamp.logical) || !c.take_le(e) || !c.take_ids(e, n.effects) ||
        !c.take_le(k) || !c.take_ids(k, n.causes))
      return truncated();
    nodes.push_back(std::move(n));
  }
  return nodes;
}

IoResult<std::vector<DagNodeSnapshot>> load_dag(Env& env, const std::string& path) {
  VEXL_ASSIGN_OR_RETURN(std::string bytes, env.read_file(path));
  return parse_dag(bytes);
}

IoResult<std::vector<DagNodeSnapshot>> load_dag(const std::string& path) {
  return load_dag(Env::posix(), path);
}

}  // namespace vexl
