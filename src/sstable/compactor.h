// Level-0 to level-1 compaction: every L0 table listed at the start becomes
// one new L1 table holding the newest version of each record, without the
// records whose deletion mark has aged past the retention period.
//
// Nothing is lost on the way:
// - the inputs are the tables as the catalogue holds them, records already
//   decoded and checked when they were opened or written, so a file damaged
//   or lost on disk since cannot take records out of the merge; a table the
//   catalogue has not opened is read from its file, and when that fails the
//   compaction stops with its records still where they are;
// - a deletion mark is purged only when no older version of the record can
//   survive it: when an L1 table holds the id (its records say so, or its
//   bloom filter may, for a table not opened), the marked version is kept,
//   or that older version would show through again; and a mark the
//   caller says to keep (`keep_mark`) stays whatever its age;
// - the manifest lists the new L1 table and forgets the compacted L0 tables
//   in one persisted change, and the L0 files are deleted only after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/env.h"
#include "core/error.h"
#include "sstable/manifest.h"

namespace vexl {

// The records a merge purged: how many, and per tenant the newest write
// time among that tenant's (no entry for a tenant it purged nothing of).
struct Purged {
  uint64_t count = 0;
  std::map<std::string, HybridTimestamp, std::less<>> newest;
};

struct CompactionResult {
  std::string l1_filename;
  uint64_t records_in = 0;   // versions read from the L0 tables
  uint64_t records_out = 0;  // versions written to the L1 table
  Purged purged;
};

class Compactor {
 public:
  // Deletion marks at least this old (ms) are purged.
  static constexpr uint64_t kDefaultRetentionMs = 86'400'000;

  // Merges tables given newest first into one version per event id (the
  // rule of is_newer_version; ties go to the newer table), drops deletion
  // marks aged `retention_ms` or more at `now_ms` unless
  // `older_version_may_exist(id)`, and orders the rest by tenant bytes, then
  // write_ts, then event id.
  static std::vector<CausalRecord> merge(
      std::vector<std::vector<CausalRecord>> tables_newest_first, uint64_t now_ms,
      uint64_t retention_ms, const std::function<bool(const EventId&)>& older_version_may_exist,
      Purged* purged = nullptr);

  // Compacts exactly `l0` (the manifest's L0 list at one moment, newest
  // first) into a new L1 table of `manifest`, listed with its records. Must
  // not run concurrently with another change of the manifest's lists (the
  // engine holds its flush lock). Once the merge has decided, and before
  // anything is written, `before_writing` hears the new table's sequence
  // number and what the merge purged; its error stops the compaction with
  // nothing changed on disk. Errors: that one, Internal "sstable read: {}"
  // for an unopened input whose file cannot be read (nothing changed),
  // "sstable write: {}" (nothing listed) or "sstable manifest: {}" (the
  // lists changed in memory, the inputs stay on disk).
  using BeforeWriting = std::function<Result<void>(uint64_t l1_seq, const Purged& purged)>;
  static Result<CompactionResult> compact_level0(
      Manifest& manifest, const std::vector<TableLevels::Table>& l0, uint64_t now_ms,
      uint64_t retention_ms, Env& env = Env::posix(),
      const std::function<bool(const CausalRecord&)>& keep_mark = {},
      const BeforeWriting& before_writing = {});
};

}  // namespace vexl
