// Log records whose place in their tenant's chain did not survive.
//
// A tenant's records link into one chain across its scopes, but each scope
// has its own log partition, and a power loss keeps or drops the unflushed
// tail of each partition on its own. It can keep a record and drop the one
// it links to. Such a record was never acknowledged: it was stamped after
// the record it links to had been appended, and `sync` flushes every
// partition, so any sync that covered it covered its predecessor too.
// Replaying it would leave a gap the chain check reports as tampering, for
// good. So recovery leaves out every record whose chain, followed back,
// reaches a link that a power loss took.
//
// A predecessor can also be missing for another reason: compaction purges a
// record soft-deleted more than a retention period ago, and a record linked
// to it may still be in the log. That record may have been acknowledged, so
// it is left out only when the predecessor cannot have been purged:
// - it was stamped after the flush watermark (no table ever held it, and a
//   segment holding such an entry is never collected, so only a power loss
//   removes it): the case when nothing was ever flushed, or when a stored
//   record of the tenant older than the record is itself at or after the
//   watermark (the predecessor lies between the two);
// - or that stored record was written at or after the newest record of the
//   tenant any compaction purged (the tenant's purge reach): no compaction
//   purged a record after it, and the chain check, which asks the same,
//   would report the gap;
// - or it was stamped less than a retention period before the record (a
//   purge needs the deletion mark to be that old when the table is
//   compacted, before the record is written).
// Otherwise the record is replayed as it stands.
//
// Nor is a record left out when its predecessor was lost other than by a
// power loss, for then the record may have been acknowledged:
// - the record is at or before the log's sync mark: a sync that covered it
//   covered its predecessor, so the predecessor was lost after it was on
//   stable storage (a segment removed, emptied or cut by damage);
// - its tenant's log shows segments lost by other means (a gap in a
//   partition's segment numbers, an empty segment below the newest), or
//   a partition of one of the scopes the tenant's tables hold records of
//   is missing altogether (a partition keeps a segment for good once it
//   has been written).
// The chain check then reports the gap.
//
// A record an earlier open left out (its frame kept beside the log) is
// judged again at every open, by its chain alone: it is replayed once its
// predecessor is back (replayed, or in a table), and otherwise stays out
// whatever the sync mark or the segments say now, since a sync made since
// vouches for the log as it then was, not for records that no sync had
// covered before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/hybrid_timestamp.h"
#include "wal/wal_entry.h"

namespace vexl {

struct ChainGapInputs {
  // Replay order (ascending timestamp), and for each Insert entry its
  // decoded record (nothing for other entries).
  const std::vector<WalEntry>& entries;
  const std::vector<std::optional<CausalRecord>>& records;
  // The records each table holds.
  const std::vector<std::span<const CausalRecord>>& tables;
  HybridTimestamp flush_watermark;
  uint64_t purge_retention_ms;
  // Per tenant, the newest write time of a record any compaction can have
  // purged.
  std::function<HybridTimestamp(std::string_view tenant)> purge_reach;
  // The log's sync mark when it was opened (none: nothing vouched for; the
  // greatest stamp: everything, when no mark was found).
  std::optional<HybridTimestamp> synced;
  // Whether the tenant's log shows segments lost by hand or by damage.
  std::function<bool(const std::string& tenant)> lost_segments;
  // Whether the log has a partition for the tenant and scope.
  std::function<bool(const std::string& tenant, MemoryScope scope)> has_partition;
  // Whether an earlier open left the entry out (and kept its frame aside).
  std::function<bool(const WalEntry&)> kept_aside;
  // Whether the entry (by index), an Insert, may not come back whatever its
  // chain says: its idempotency key is another record's (replay_keys.h).
  std::function<bool(size_t)> refused;
};

// Per entry, whether recovery leaves it out: every Insert entry of a record
// refused for its key, and of a record linked by the write path (its entry
// stamped with its own write_ts) whose predecessor is neither replayed (and
// kept) nor in a table, and was lost as described above, or that an earlier
// open left out and whose predecessor is still missing. Records that
// arrived otherwise (imports, field updates) are never left out for their
// chain: their links were made elsewhere, and they may have been
// acknowledged. A record already in a table is never left out for its
// chain. The tables are walked only when some predecessor is not among the
// replayed records.
std::vector<bool> find_chain_orphans(const ChainGapInputs& in);

// Whether compaction can have purged the records missing from a tenant's
// chain just after its stored record `before`. A purged one was written
// after `before`, so `before` lies below the tenant's `purge_reach`. Only a
// table's record is compacted, so a purged one was flushed: it lies at or
// below the flush watermark, and `before`, older than it, below. And its
// deletion mark, stamped after `before`, was a retention period old when
// its table was compacted, which was no later than `purged_by_wall_ms`
// (none: no compaction can have run).
bool purge_can_explain_gap(HybridTimestamp before, HybridTimestamp purge_reach,
                           std::optional<uint64_t> purged_by_wall_ms,
                           HybridTimestamp flush_watermark, uint64_t retention_ms);

}  // namespace vexl
