// Which log entries recovery takes up.
//
// The manifest's flush watermark says that every entry stamped at or before
// it has its effect in a table, and recovery used to skip those entries on
// that word alone. But manifest.json has no checksum: a watermark raised by
// a damaged digit or an edit would have every synced record behind it
// skipped, and the next collection would delete their segments. So an entry
// at or below the watermark is still taken up when the tables show that its
// effect is not there:
// - an Insert whose record no table holds, unless compaction can have
//   purged that record (it was written no later than the newest record of
//   its tenant a compaction purged, and the log holds its deletion mark, or
//   an Insert entry of the record already deleted, a retention period old
//   at the latest time a compaction can have purged by);
// - a deletion or supersession mark that the table version lacks, or that
//   applies to a record taken up here.
// Field updates of a record a table holds (an Insert entry under a later
// stamp) are taken as flushed: the table's version may be the update's or
// a later one, and an older one replayed over it would win.
//
// Entries an earlier open left out (their frames kept beside the log, see
// chain_gaps.h) are taken up again unless their record is back by another
// way (a table or another Insert entry holds it): their tenant chain is
// judged again at every open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/hybrid_timestamp.h"
#include "wal/wal_entry.h"

namespace vexl {

struct ReplayInputs {
  // Every entry of the log (segments, and kept frames whose segment is
  // gone), in replay order.
  const std::vector<WalEntry>& entries;
  HybridTimestamp flush_watermark;
  // The newest version of the record the tables hold, or null.
  std::function<const CausalRecord*(const EventId&)> table_version;
  // Whether an earlier open left the entry out (and kept its frame).
  std::function<bool(const WalEntry&)> kept_aside;
  // The latest time a compaction can have purged by (none: none ever ran),
  // how old a deletion mark must be for compaction to purge its record, and
  // per tenant the newest write time of a record any compaction can have
  // purged.
  std::optional<uint64_t> purged_by_wall_ms;
  uint64_t purge_retention_ms = 0;
  std::function<HybridTimestamp(std::string_view tenant)> purge_reach;
};

// Per entry, whether recovery takes it up (before the chain check of
// chain_gaps.h decides which records to leave out).
std::vector<bool> entries_to_replay(const ReplayInputs& in);

}  // namespace vexl
