// The compactions mark, `sstables/compactions.mark`: what the store
// recorded about the compactions of this directory, for the chain check and
// recovery to tell a record a purge removed from one that was lost.
//
// It records two things, each only ever raised (but for the one reach an
// earlier build recorded for every tenant, which the open replaces by each
// tenant's own):
// - `l1_seq`, the sequence number of the newest level-1 table whose
//   compaction it accounts for. Every compaction writes one level-1 table
//   and raises this before the manifest lists it, so a listed level-1 table
//   with a higher number was made by a compaction it does not account for:
//   an earlier build's, which records none, or one whose record was lost.
// - per tenant, its purge reach: the newest write time of any record of
//   that tenant a recorded compaction purged. Only a record written at or
//   before it can have been purged, so a record missing from the tenant's
//   chain after a record written at or after it was not purged: it was
//   lost. One stamp a tenant holds all that the compactions say on this
//   question, however many ran: the records a gap can follow and still be
//   a purge are those written before some compaction's newest purge of the
//   tenant, which are those written before the latest of them. Every
//   tenant has a chain of its own, so another tenant's purge says nothing
//   of it; the mark grows with the tenants, never with the compactions.
//
// A mark file (wal/mark_file.h), little-endian:
//   0   8  "VEXLCOMP"
//   8   8  l1_seq
//   16  8  wall_ms of the reach of every tenant the list below does not name
//   24  2  its logical
//   26  .  per tenant, in ascending byte order of the ids, none twice:
//          4 the id's length n, n the id's bytes, 8 wall_ms, 2 logical
//   ..  2  zero
//   ..  4  CRC-32 (IEEE) of every byte before it
// The reach of the tenants not listed is zero in every mark this build
// writes. An earlier build, whose reach was one stamp for the whole store,
// wrote it there with no tenant listed (32 bytes): it stands for every
// tenant's reach until the open records it tenant by tenant.
//
// What the open finds at the name:
// - a mark that checks: what it records;
// - an empty file: nothing recorded (what to put in place of a mark that
//   was lost): every listed level-1 table then counts as made by a
//   compaction it does not account for;
// - nothing: the same, unless the manifest's version says a compaction of
//   this build made the mark (then it was lost, and the open is refused);
// - anything else: damage, refused, nothing changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/hybrid_timestamp.h"
#include "wal/mark_file.h"

namespace vexl {

class CompactionsMark {
 public:
  static constexpr std::string_view kFileName = "compactions.mark";
  static constexpr std::string_view kMagic = "VEXLCOMP";
  // The size of a mark that lists no tenant.
  static constexpr size_t kBytes = 32;

  struct Record {
    uint64_t l1_seq = 0;
    // The reach of every tenant `reach` does not name.
    HybridTimestamp unlisted_reach{};
    std::map<std::string, HybridTimestamp, std::less<>> reach;
    friend bool operator==(const Record&, const Record&) = default;

    HybridTimestamp reach_of(std::string_view tenant) const;
    // Raises the tenant's reach to `through` (never lowers it); a tenant
    // whose reach stays zero is not listed.
    void raise(std::string_view tenant, HybridTimestamp through);
  };
  static std::string encode(const Record& r);
  static Expected<Record, std::string> decode(std::string_view bytes);

  // The mark of the tables directory `dir` as the open finds it.
  static Expected<std::unique_ptr<CompactionsMark>, MarkFile::Problem> open(Env& env,
                                                                      const std::string& dir);

  // Whether a file stood at the name when the store opened (an empty one
  // included), or was written since.
  bool exists() const;
  // What the mark records (nothing, for a missing or empty file).
  Record current() const;
  // The purge reach of `tenant` it records.
  HybridTimestamp reach_of(std::string_view tenant) const;
  // Writes `r` durably before it returns; callers raise, never lower.
  IoResult<void> record(const Record& r);

 private:
  CompactionsMark(MarkFile file, bool exists, Record current)
      : file_(std::move(file)), exists_(exists), current_(current) {}

  mutable std::mutex mu_;  // guards everything below
  MarkFile file_;
  bool exists_;
  Record current_;
};

}  // namespace vexl
