// A stamp mark: a mark file (wal/mark_file.h) holding one stamp that is
// only ever raised. The log's sync mark (wal/sync.mark) and the
// compactions' purge mark (sstables/purge.mark) are two of them, each with
// its own magic.
//
// Format (24 bytes, little-endian):
//   0   8  magic ("VEXLSYNC", "VEXLPURG")
//   8   8  wall_ms
//   16  2  logical
//   18  2  zero
//   20  4  CRC-32 (IEEE) of bytes [0, 20)
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/hybrid_timestamp.h"
#include "core/result.h"
#include "wal/mark_file.h"

namespace vexl {

class StampMark {
 public:
  static constexpr size_t kBytes = 24;

  // `magic` is 8 bytes.
  static std::string encode(std::string_view magic, HybridTimestamp stamp);
  // The stamp `bytes` hold, or why they are no mark of `magic`.
  static Expected<HybridTimestamp, std::string> decode(std::string_view magic,
                                                       std::string_view bytes);

  // None while no mark is on disk and none was given at open.
  std::optional<HybridTimestamp> current() const;
  // Raises the mark to the greater of `through` and current(), durably
  // before it returns (created whole when no mark is on disk yet); a stamp
  // no higher than one already on disk writes nothing.
  IoResult<void> raise(HybridTimestamp through);

 protected:
  // What an open found at a mark's name.
  struct Found {
    std::unique_ptr<WritableFile> file;  // open for rewrites: a mark that checks
    std::optional<HybridTimestamp> stamp;
    bool empty = false;  // an empty file stands at the name
  };
  // MarkFile::find, and the stamp of what it found; a file that is neither
  // empty nor a mark of `magic` that checks is damage.
  static Expected<Found, MarkFile::Problem> find(std::string_view magic, Env& env,
                                                 const std::string& path, bool listed);

  // `current` is what the mark stands for until it is raised: the stamp
  // found, or what the owner takes a missing or empty file for.
  StampMark(std::string_view magic, Env& env, std::string path, std::unique_ptr<WritableFile> file,
            std::optional<HybridTimestamp> current)
      : magic_(magic), file_(env, std::move(path), std::move(file)), current_(current) {}

 private:
  const std::string_view magic_;
  mutable std::mutex mu_;  // guards file_ and current_
  MarkFile file_;
  std::optional<HybridTimestamp> current_;
};

}  // namespace vexl
