// The log's sync mark, `wal/sync.mark`: the newest stamp a completed `sync`
// (or a clean close) covered. Every record the write path stamped at or
// before it was in a segment on stable storage, in every partition, when the
// mark was written. Recovery reads it to tell a record whose chain
// predecessor was lost by damage or by hand (the record itself was
// acknowledged) from one that a power loss kept while dropping its
// unacknowledged predecessor.
//
// A stamp mark (wal/stamp_mark.h; docs/formats/wal.md) with the magic
// "VEXLSYNC". Damage is the only way to a mark that does not read, and it
// is refused rather than taken for "nothing was ever synced", which would
// leave acknowledged records out. A missing mark (or an empty file, which is
// what a power loss leaves of a first write that was never flushed) says
// nothing at all; recovery then takes every record it finds as synced, and
// the open writes a mark that says so.
#pragma once

#include <memory>
#include <string>

#include "wal/stamp_mark.h"

namespace vexl {

class SyncMark : public StampMark {
 public:
  static constexpr std::string_view kFileName = "sync.mark";
  static constexpr std::string_view kMagic = "VEXLSYNC";

  static std::string encode(HybridTimestamp through) { return StampMark::encode(kMagic, through); }
  // The stamp `bytes` hold, or why they are no mark.
  static Expected<HybridTimestamp, std::string> decode(std::string_view bytes) {
    return StampMark::decode(kMagic, bytes);
  }

  // The mark of the log directory `dir` as the open finds it; `listed`
  // tells whether the directory lists the name (a dangling link is listed
  // but does not open). Anything in its place but a regular file that is
  // empty or holds a mark that checks is an error saying what was found;
  // nothing is changed either way. current() is none while no mark is on
  // disk (absent or empty at open, and not raised since).
  static Expected<std::unique_ptr<SyncMark>, MarkFile::Problem> open(Env& env, const std::string& dir,
                                                               bool listed);

 private:
  using StampMark::StampMark;
};

}  // namespace vexl
