/*
 * Gathers the records that the causal graph links to one root event into an archive, and verifies
 * such an archive by itself. load_cycle walks the graph from the root in both directions, reads
 * each id it met, keeps the records of the root's tenant and sorts them by write time.
 * replay_cycle works on that archive without the engine, checking causes, then hashes, then
 * reachability, and combines the findings into one verdict.
 */
#include "cognitive/cycle.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine.h"
#include "trust/chain.h"

namespace vexl {

std::optional<CycleArchive> load_cycle(StorageEngine& engine, const EventId& root,
                                       uint32_t max_depth) {
  const std::optional<CausalRecord> root_record = engine.get(root);
  if (!root_record) return std::nullopt;
  CycleArchive archive;
  archive.root_event_id = root;
  archive.tenant_id = root_record->tenant_id;
  archive.max_depth_used = max_depth;

  // Seeded with the root, so a root without edges still gives an archive of one record. Being a
  // set, it keeps a record met by both walks from being archived twice.
  std::unordered_set<EventId> ids{root};
  for (TraceDirection direction : {TraceDirection::Forward, TraceDirection::Backward}) {
    EngineStats::add(engine.stats().causal_traces);
    for (const DagEdge& edge : engine.dag()->trace(root, direction, max_depth)) {
      ids.insert(edge.from);
      ids.insert(edge.to);
    }
  }
  archive.records.reserve(ids.size());
  for (const EventId& id : ids) {
    std::optional<CausalRecord> r = engine.get(id);
    if (!r) continue;
    if (r->tenant_id == archive.tenant_id)
      archive.records.push_back(std::move(*r));
    else
      ++archive.cross_tenant_excluded;
  }
  // The ids leave the hash set in no fixed order, so this sort makes the archive repeatable. The
  // span below relies on it too, reading the first and last records.
  std::sort(archive.records.begin(), archive.records.end(),
            [](const CausalRecord& a, const CausalRecord& b) {
              const uint64_t pa = a.write_ts.packed(), pb = b.write_ts.packed();
              return pa != pb ? pa < pb : a.event_id < b.event_id;
            });
  // No record kept happens only when the root was removed meanwhile.
  archive.span_start = archive.span_end = root_record->write_ts;
  if (!archive.records.empty()) {
    archive.span_start = archive.records.front().write_ts;
    archive.span_end = archive.records.back().write_ts;
  }
  return archive;
}

ReplayResult replay_cycle(const CycleArchive& archive) {
  ReplayResult out;
  const std::vector<CausalRecord>& records = archive.records;
  out.total_records = records.size();
  std::unordered_map<EventId, size_t> index;
  index.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) index.emplace(records[i].event_id, i);

  // Causes: present in the archive and written strictly before the effect.
  std::unordered_set<EventId> listed;
  for (const CausalRecord& child : records) {
    const uint64_t child_ts = child.write_ts.packed();
    for (const EventId& cause : child.caused_by) {
      if (auto it = index.find(cause); it != index.end()) {
        const CausalRecord& parent = records[it->second];
        const uint64_t parent_ts = parent.write_ts.packed();
        // Equal times count as a violation: parent 7 with child 7 fails, parent 6 with child 7
        // passes. A record naming itself as its cause therefore fails here.
        if (parent_ts >= child_ts) {
          out.causal_order_valid = false;
          out.integrity_issues.push_back(
              "causal order violation: parent " + parent.event_id.to_string() + " ts " +
              std::to_string(parent_ts) + " >= child " + child.event_id.to_string() + " ts " +
              std::to_string(child_ts));
        }
        continue;
      }
      // An absent cause is listed once however many records name it, while the gap below is
      // reported for each of them.
      if (listed.insert(cause).second) out.missing_parents.push_back(cause.to_string());
      // The root's own causes lie outside the archive by construction when
      // the walk stopped at it; only other records' missing causes are gaps.
      if (child.event_id != archive.root_event_id) {
        out.dag_intact = false;
        out.integrity_issues.push_back("record " + child.event_id.to_string() +
                                       " references caused_by parent " + cause.to_string() +
                                       " which is not in the archive");
      }
    }
  }

  // Each record's own hash. A record without one cannot be checked, so the
  // archive is vouched for only when every record carried one.
  if (records.empty()) {
    out.chain_intact = true;
  } else {
    bool all_hashed = true, mismatch = false;
    for (const CausalRecord& r : records) {
      // A missing hash does not end the loop, because a later record may still mismatch. A
      // mismatch does end it, so at most one is reported.
      if (!r.chain_hash) {
        all_hashed = false;
      } else if (compute_record_hash(r) != *r.chain_hash) {
        out.integrity_issues.push_back("record " + r.event_id.to_string() +
                                       " chain_hash mismatch (record fields tampered)");
        mismatch = true;
        break;
      }
    }
    if (mismatch)
      out.chain_intact = false;
    else if (all_hashed)
      out.chain_intact = true;
  }

  // Reachability from the root over in-archive links, both directions.
  std::unordered_map<EventId, std::vector<size_t>> children;
  // Records hold links to their causes only, so the direction from cause to effect is built here
  // before the walk can follow it.
  for (size_t i = 0; i < records.size(); ++i)
    for (const EventId& cause : records[i].caused_by)
      if (index.count(cause)) children[cause].push_back(i);
  std::unordered_set<EventId> visited;
  std::vector<EventId> stack{archive.root_event_id};
  while (!stack.empty()) {
    const EventId id = stack.back();
    stack.pop_back();
    // An id can be pushed several times before it is first popped. Dropping the repeats here is
    // what ends the walk on a cyclic graph.
    if (!visited.insert(id).second) continue;
    if (auto it = children.find(id); it != children.end())
      for (size_t c : it->second)
        if (!visited.count(records[c].event_id)) stack.push_back(records[c].event_id);
    if (auto it = index.find(id); it != index.end())
      for (const EventId& cause : records[it->second].caused_by)
        if (index.count(cause) && !visited.count(cause)) stack.push_back(cause);
  }
  for (const CausalRecord& r : records)
    if (!visited.count(r.event_id)) out.orphan_records.push_back(r.event_id.to_string());
  if (!out.orphan_records.empty())
    out.integrity_issues.push_back(std::to_string(out.orphan_records.size()) +
                                   " orphan record(s) not reachable from root via the in-archive DAG");

  // An absent chain_intact compares unequal to false, so records without a hash do not fail the
  // archive by themselves; a found mismatch does.
  out.intact = out.dag_intact && out.causal_order_valid && out.chain_intact != false &&
               out.orphan_records.empty();
  return out;
}

}  // namespace vexl
