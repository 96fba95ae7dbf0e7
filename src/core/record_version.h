// Which of two stored versions of one record is the newer.
//
// A record can be stored several times at once: its memtable copy, its table
// copies, the marked copy a soft delete or supersession leaves in a newer
// memtable, a re-embedded copy. Every copy keeps the record's write_ts (it is
// a chain-hash input), so write_ts alone cannot tell them apart; the marks a
// later operation adds can. One rule picks the version that reads, flushes,
// compaction and recovery use, so a record looks the same wherever its
// versions happen to live.
#pragma once

#include <tuple>

#include "core/causal_record.h"

namespace vexl {

// The order key of a version: a later write, then a deletion mark, then a
// supersession mark, then a commit stamp, then a vector (a re-embedded
// copy). Larger is newer.
inline auto version_rank(const CausalRecord& r) {
  return std::make_tuple(r.write_ts, r.deleted_at.has_value(), r.superseded_by.has_value(),
                         r.is_committed(), r.embedding.has_value());
}

// True when `candidate` should replace `kept`. Ties keep `kept`: callers
// visit places newest first (active memtable, frozen memtables newest
// first, L0 newest first, then L1 newest first), so the newer place wins.
inline bool is_newer_version(const CausalRecord& candidate, const CausalRecord& kept) {
  return version_rank(candidate) > version_rank(kept);
}

}  // namespace vexl
