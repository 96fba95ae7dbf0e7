// The purge mark, `sstables/purge.mark`: the latest time any compaction of
// this directory has purged deleted records by (the time it measured a
// deletion's age against). A compaction raises it, durably, before it drops
// anything, so recovery and the chain check can tell a record a purge may
// have removed from one that was lost: only a deletion a retention period
// older than the mark can have been purged.
//
// A stamp mark (wal/stamp_mark.h; docs/formats/sstable.md) with the magic
// "VEXLPURG" and logical 0. It is the store's own record, apart from the
// clock: no import, clock stamp, clock step or lost hlc.json moves it.
//
// What the open finds at the name:
// - a mark that checks: its time;
// - an empty file: "unknown", the largest time there is, so every deletion
//   counts as old enough to have been purged (what to put in place of a
//   mark that was lost; the store never leaves one empty, as it creates the
//   file whole);
// - nothing: no compaction of this build ran. Whether that can be so is the
//   manifest's to say (its version 2 says a mark was made), not the mark's;
// - anything else: damage, refused, nothing changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wal/stamp_mark.h"

namespace vexl {

class PurgeMark : public StampMark {
 public:
  static constexpr std::string_view kFileName = "purge.mark";
  static constexpr std::string_view kMagic = "VEXLPURG";
  // What an empty file stands for.
  static constexpr uint64_t kUnknown = UINT64_MAX;

  // The mark of the tables directory `dir` as the open finds it, or what
  // stands at its name instead.
  static Expected<std::unique_ptr<PurgeMark>, MarkFile::Problem> open(Env& env, const std::string& dir);

  // The latest time recorded (kUnknown for an empty file); none while no
  // file is there.
  std::optional<uint64_t> purged_by() const;
  // Raises the mark to `purge_ms`, durably before it returns.
  IoResult<void> raise_to(uint64_t purge_ms) { return raise(HybridTimestamp{purge_ms, 0}); }

 private:
  using StampMark::StampMark;
};

}  // namespace vexl
