// The log's sync mark, `wal/sync.mark`: the newest stamp a completed `sync`
// covered. Every record the write path stamped at or before it was in a
// segment on stable storage, in every partition, when the mark was written.
// Recovery reads it to tell a record whose chain predecessor was lost by
// damage or by hand (the record itself was acknowledged) from one that a
// power loss kept while dropping its unacknowledged predecessor.
//
// Format (24 bytes, little-endian; docs/formats/wal.md):
//   0   8  "VEXLSYNC"
//   8   8  wall_ms
//   16  2  logical
//   18  2  zero
//   20  4  CRC-32 (IEEE) of bytes [0, 20)
//
// The mark is written in place once the partitions were flushed, and is not
// flushed itself: whenever its bytes reach the disk, what they vouch for
// already has. A mark that does not read (absent, torn, damaged) vouches for
// nothing, which is the state before the first sync.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/hybrid_timestamp.h"

namespace vexl {

class SyncMark {
 public:
  static constexpr std::string_view kFileName = "sync.mark";
  static constexpr std::string_view kMagic = "VEXLSYNC";
  static constexpr size_t kBytes = 24;

  // The mark of the log directory `dir` as it is on disk.
  static std::optional<HybridTimestamp> read(Env& env, const std::string& dir);
  static std::string encode(HybridTimestamp through);

  // Starts from what `dir` holds.
  SyncMark(Env& env, const std::string& dir)
      : env_(env), path_(join_path(dir, kFileName)), current_(read(env, dir)) {}

  std::optional<HybridTimestamp> current() const;
  // Raises the mark to `through`; a lower or equal stamp writes nothing.
  IoResult<void> raise(HybridTimestamp through);

 private:
  Env& env_;
  const std::string path_;
  mutable std::mutex mu_;  // guards file_ and current_
  std::unique_ptr<WritableFile> file_;
  std::optional<HybridTimestamp> current_;
};

}  // namespace vexl
