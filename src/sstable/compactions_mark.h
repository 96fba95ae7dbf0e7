// The compactions mark, `sstables/compactions.mark`: what the store
// recorded about the compactions of this directory, for the chain check and
// recovery to tell a record a purge removed from one that was lost.
//
// It records two things, each only ever raised:
// - `l1_seq`, the sequence number of the newest level-1 table whose
//   compaction it accounts for. Every compaction writes one level-1 table
//   and raises this before the manifest lists it, so a listed level-1 table
//   with a higher number was made by a compaction it does not account for:
//   an earlier build's, which records none, or one whose record was lost.
// - `purge_reach`, the newest write time of any record a recorded
//   compaction purged. Only a record written at or before it can have been
//   purged, so a record missing from a tenant's chain after a record
//   written at or after it was not purged: it was lost. One stamp holds all
//   that the compactions say on this question, however many ran: the
//   records a gap can follow and still be a purge are those written before
//   some compaction's newest purge, which are those written before the
//   latest of them.
//
// A mark file (wal/mark_file.h) of 32 bytes, little-endian:
//   0   8  "VEXLCOMP"
//   8   8  l1_seq
//   16  8  purge_reach wall_ms
//   24  2  purge_reach logical
//   26  2  zero
//   28  4  CRC-32 (IEEE) of bytes [0, 28)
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
  static constexpr size_t kBytes = 32;

  struct Record {
    uint64_t l1_seq = 0;
    HybridTimestamp purge_reach{};
    friend bool operator==(const Record&, const Record&) = default;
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
