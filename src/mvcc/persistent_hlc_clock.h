// The clock's watermark file `hlc.json`: a reopened data directory starts its
// clock above the last stamp written there.
//
// File format (data directory root), UTF-8 JSON, exactly these bytes for a
// stamp (W, L), W and L in decimal, no line feed after the closing brace:
//
//   {\n
//     "wall_ms": W,\n
//     "logical": L,\n
//     "format_version": 1\n
//   }
//
// (the form Python's json.dumps(obj, indent=2) gives). Reading accepts the
// three keys in any order, each once, other keys skipped; or the array
// [wall_ms, logical, format_version]. wall_ms is an unsigned 64-bit integer,
// logical 0..65535, format_version 0..255 (read, its value ignored). A
// missing file, a 0-byte file or one holding only Unicode white space means
// "no watermark".
//
// Replacement is atomic: the text goes to `hlc.tmp`, which is flushed to
// stable storage and renamed over `hlc.json`, and then the directory is
// flushed. A crash at any step leaves the old or the new file whole. No file
// handle stays open between writes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/error.h"
#include "core/hybrid_timestamp.h"
#include "core/process_owner.h"
#include "mvcc/hlc_clock.h"

namespace vexl {

class PersistentHlcClock {
 public:
  static constexpr std::string_view kFileName = "hlc.json";
  static constexpr std::string_view kTempName = "hlc.tmp";

  // Reads `data_dir`/hlc.json (creating the directory when missing),
  // computes the start stamp, builds the clock and writes the file once.
  // Errors: Io (directory, reading, content not UTF-8, the first write);
  // Internal "HLC watermark file corrupt at {}: {}" and
  // "HLC watermark is {} ms ahead of system wall clock ...". `env` must
  // outlive the returned object; `wall` defaults to the system clock.
  static Result<std::unique_ptr<PersistentHlcClock>> load(const std::string& data_dir,
                                                          Env& env = Env::posix(),
                                                          WallClockMs wall = {});

  // Wraps an existing clock; writes nothing until `flush`.
  PersistentHlcClock(Env& env, const std::string& data_dir, std::shared_ptr<HlcClock> clock);

  // Performs flush_and_sync; every error is ignored. Writes nothing in a
  // process made by fork() after this object.
  ~PersistentHlcClock();

  PersistentHlcClock(const PersistentHlcClock&) = delete;
  PersistentHlcClock& operator=(const PersistentHlcClock&) = delete;

  // Replaces hlc.json with the clock's last stamp, or with the highest stamp
  // already written if that is greater (a concurrent flush may have copied
  // a newer stamp first). The replacement is durable when this returns.
  Result<void> flush();
  // The same as flush: the atomic replacement already forces the file and
  // the directory to stable storage.
  Result<void> flush_and_sync();
  // Makes sure the file covers every stamp issued so far: when it already
  // holds a stamp at or above the clock's last one, nothing is written;
  // otherwise it is replaced by a stamp `lead_ms` ahead of the clock. A
  // durability barrier calls this on every call, so the lead turns one
  // atomic replacement per call into about one per `lead_ms`.
  Result<void> cover(uint64_t lead_ms);

  const std::shared_ptr<HlcClock>& clock() const { return clock_; }
  const std::string& path() const { return path_; }

  // The start stamp given the watermark read and the wall clock `now_ms`:
  // one past the watermark when it is later than (now_ms, 0), else
  // (now_ms, 0).
  static HybridTimestamp start_stamp(HybridTimestamp watermark, uint64_t now_ms);
  // The exact bytes of the file for `ts`.
  static std::string render(HybridTimestamp ts);

 private:
  Env& env_;
  std::string path_;
  std::string tmp_path_;
  std::shared_ptr<HlcClock> clock_;
  ProcessOwner owner_;

  // The file lock: serialises writers of hlc.tmp / hlc.json and guards
  // highest_written_. Held across the write, flush and rename, which the
  // design needs (one temporary file). Never held together with the clock
  // mutex: the stamp is copied before it is taken.
  std::mutex file_mu_;
  bool have_written_ = false;
  HybridTimestamp highest_written_;
};

}  // namespace vexl
