// Cycle archives: the records the causal graph connects to one root event
// within a number of hops (causes and effects, the root's tenant only), and
// their structural verification, to audit one agent cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/causal_record.h"

namespace vexl {

class StorageEngine;

struct CycleArchive {
  EventId root_event_id;
  std::string tenant_id;
  // Whole copies, ascending by packed write_ts; equal write times by
  // ascending id.
  std::vector<CausalRecord> records;
  HybridTimestamp span_start;
  HybridTimestamp span_end;
  uint32_t cross_tenant_excluded = 0;  // connected records of other tenants
  uint32_t max_depth_used = 0;
};

struct ReplayResult {
  bool intact = true;
  uint64_t total_records = 0;
  // false: a stored chain hash does not match its record. true: every
  // record carried a hash and each matched (or the archive is empty).
  // Absent: no mismatch, but some record carried no hash to check, so the
  // archive cannot be vouched for.
  std::optional<bool> chain_intact;
  bool dag_intact = true;
  bool causal_order_valid = true;
  std::vector<std::string> missing_parents;
  std::vector<std::string> orphan_records;
  std::vector<std::string> integrity_issues;
};

// None exactly when no stored record has the root id. The graph walks (one
// per direction, each counted in causal_traces) pass through other tenants'
// records; those records are counted, not archived. Soft-deleted records
// are archived.
std::optional<CycleArchive> load_cycle(StorageEngine& engine, const EventId& root,
                                       uint32_t max_depth);

// A pure function of the archive: causes present and written earlier, each
// record's own chain hash, every record reachable from the root through
// links inside the archive. Terminates on any graph.
ReplayResult replay_cycle(const CycleArchive& archive);

}  // namespace vexl
