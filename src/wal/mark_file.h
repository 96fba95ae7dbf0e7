// A mark file: a few checksummed bytes the store keeps beside its data and
// only ever rewrites whole, as the log's sync mark and the tables' purge
// and compaction marks are.
//
// Layout (little-endian): an 8-byte magic, the owner's fields, two zero
// bytes, and a CRC-32 (IEEE) of every byte before it.
//
// A mark is made whole and durable the first time (a flushed sibling
// renamed over the name, the directory flushed), then rewritten in place
// and flushed while it keeps its size and fits in the file's first sector:
// a write within one sector leaves the old or the new mark after a power
// loss, never a mix, and never a stale one once the write has returned. A
// mark that grows, or is larger than that, is made whole again through the
// sibling. So damage is the only way to a mark that does not read. What a
// missing or empty file means is the owner's to say.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"

namespace vexl {

class MarkFile {
 public:
  // The bytes of a mark of `magic` (8 bytes) holding `fields`.
  static std::string seal(std::string_view magic, std::string_view fields);
  // The fields of a mark of `magic` that is `size` bytes long, or why
  // `bytes` are no such mark.
  static Expected<std::string_view, std::string> unseal(std::string_view magic, size_t size,
                                                        std::string_view bytes);
  // The same for a mark whose fields grow: at least `min_size` bytes.
  static Expected<std::string_view, std::string> unseal_growing(std::string_view magic,
                                                                size_t min_size,
                                                                std::string_view bytes);

  // What an open found at a mark's name.
  struct Found {
    std::unique_ptr<WritableFile> file;  // open for rewrites: a non-empty regular file
    std::optional<std::string> bytes;    // none: nothing at the name
  };
  // Why an open cannot use what stands at a mark's name: damage (something
  // other than a mark stands there), or an error of the file system that
  // says nothing of the mark (it may be intact, and must be kept).
  struct Problem {
    std::string damage;            // what stands there instead of a mark
    std::optional<IoError> error;  // set instead when it could not be opened or read
    // "is damaged (...)", or "cannot be opened for writing (...), though it
    // may be intact: " and what to do.
    std::string said() const;
  };
  // Looks at `path` as the open finds it; `listed` tells whether its
  // directory lists the name (a dangling link is listed but does not open).
  // Anything in its place but a regular file is damage; nothing is changed
  // either way.
  static Expected<Found, Problem> find(Env& env, const std::string& path, bool listed);
  // Who met an error writing or opening a mark: an open, which is run
  // again once the cause is gone, or a compaction, which the next drain
  // that flushes retries by itself.
  enum class MetBy { Open, Compaction };
  // What to do about `e`: what it says of the file system (permissions, a
  // read-only or failing disk, a full one), never that the mark be given
  // up, and what happens then.
  static std::string remedy(const IoError& e, MetBy by);

  // `file` is the handle find() gave, or null while no mark is on disk.
  MarkFile(Env& env, std::string path, std::unique_ptr<WritableFile> file)
      : env_(env), path_(std::move(path)), file_(std::move(file)) {}

  const std::string& path() const { return path_; }
  // Writes `bytes` durably before it returns. Not thread-safe: owners
  // serialise their writes.
  IoResult<void> write(std::string_view bytes);
  bool on_disk() const { return file_ != nullptr; }

 private:
  Env& env_;
  const std::string path_;
  std::unique_ptr<WritableFile> file_;  // open for rewrites once a mark is on disk
};

}  // namespace vexl
