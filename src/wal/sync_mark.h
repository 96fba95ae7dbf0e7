// The log's sync mark, `wal/sync.mark`: the newest stamp a completed `sync`
// (or a clean close) covered. Every record the write path stamped at or
// before it was in a segment on stable storage, in every partition, when the
// mark was written. Recovery reads it to tell a record whose chain
// predecessor was lost by damage or by hand (the record itself was
// acknowledged) from one that a power loss kept while dropping its
// unacknowledged predecessor.
//
// Format (24 bytes, little-endian; docs/formats/wal.md):
//   0   8  "VEXLSYNC"
//   8   8  wall_ms
//   16  2  logical
//   18  2  zero
//   20  4  CRC-32 (IEEE) of bytes [0, 20)
//
// The mark is made whole and durable (a flushed sibling renamed over the
// name, the directory flushed) the first time, then rewritten in place and
// flushed at each raise: a 24-byte write inside one block leaves the old or
// the new mark after a power loss, never a mix, and never a stale one once
// the raise has returned. So damage is the only way to a mark that does not
// read, and it is refused rather than taken for "nothing was ever synced",
// which would leave acknowledged records out. A missing mark (or an empty
// file, which is what a power loss leaves of a first write that was never
// flushed) says nothing at all; recovery then takes every record it finds
// as synced, and the open writes a mark that says so.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/hybrid_timestamp.h"
#include "core/result.h"

namespace vexl {

class SyncMark {
 public:
  static constexpr std::string_view kFileName = "sync.mark";
  static constexpr std::string_view kMagic = "VEXLSYNC";
  static constexpr size_t kBytes = 24;

  static std::string encode(HybridTimestamp through);
  // The stamp `bytes` hold, or why they are no mark.
  static Expected<HybridTimestamp, std::string> decode(std::string_view bytes);

  // The mark of the log directory `dir` as the open finds it; `listed`
  // tells whether the directory lists the name (a dangling link is listed
  // but does not open). Anything in its place but a regular file that is
  // empty or holds a mark that checks is an error saying what was found;
  // nothing is changed either way.
  static Expected<std::unique_ptr<SyncMark>, std::string> open(Env& env, const std::string& dir,
                                                               bool listed);

  // None while no mark is on disk (absent or empty at open, and not raised
  // since).
  std::optional<HybridTimestamp> current() const;
  // Raises the mark to `through`, durably before it returns (created whole
  // the first time); a lower or equal stamp writes nothing.
  IoResult<void> raise(HybridTimestamp through);

 private:
  SyncMark(Env& env, std::string path, std::unique_ptr<WritableFile> file,
           std::optional<HybridTimestamp> current)
      : env_(env), path_(std::move(path)), file_(std::move(file)), current_(current) {}
  IoResult<void> create_locked(HybridTimestamp through);

  Env& env_;
  const std::string path_;
  mutable std::mutex mu_;  // guards file_ and current_
  std::unique_ptr<WritableFile> file_;  // open for rewrites once a mark is on disk
  std::optional<HybridTimestamp> current_;
};

}  // namespace vexl
