// The file layer of the engine crash harness's child and reader
// (vexl_engine_crash.cc). It forwards to the POSIX layer, and:
//
// - writes a line to a log file before each flush: "F <path> <size>" for a
//   file (its size when the flush began: every byte below it is on stable
//   storage once the flush returns) and "D <path>" for a directory. The
//   harness kills the process and then plays a power loss that keeps, of
//   each file, at least what the log says was flushed; a line written
//   before a flush the kill cut short only makes that power loss milder.
// - while armed, kills the process with SIGKILL at its Nth write or flush,
//   before doing it, so that the harness can stop an open at any step.
// - once asked (fail_next_segment_flush), fails the next flush of a log
//   segment with EIO, writing "E <path> <size>" instead of its F line. A
//   kernel that reports a failed write-back marks the pages clean, so the
//   bytes past the file's last good flush may never reach the disk and a
//   later flush of the file reports success all the same: the harness's
//   power loss keeps of such a file only what its flushes before the
//   failure covered.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/env.h"

namespace vexl {

class FlushLogEnv final : public ForwardingEnv {
 public:
  // `log_path` empty: no log. `kill_at` 0: never kills.
  FlushLogEnv(const std::string& log_path, uint64_t kill_at);
  ~FlushLogEnv() override;
  FlushLogEnv(const FlushLogEnv&) = delete;
  FlushLogEnv& operator=(const FlushLogEnv&) = delete;

  // Only the steps taken while armed count towards the kill.
  void arm(bool on) { armed_.store(on); }

  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                         const OpenOptions& opts) override;
  IoResult<void> sync_dir(const std::string& path) override;
  IoResult<void> sync_file(const std::string& path) override;

  // The next flush of a log segment (a *.wal file) fails once, with EIO.
  void fail_next_segment_flush() { fail_next_.store(true); }

  // A flush of `path`, `size` bytes long, is about to happen: logs it, and
  // says whether it is the one to fail.
  bool flush_fails(const std::string& path, std::string_view size);

  // A write or flush is about to happen: counts it (armed), and kills the
  // process when it is the one to stop at.
  void step();
  void note_flush(std::string_view kind, const std::string& path, std::string_view size);

 private:
  int log_fd_ = -1;
  const uint64_t kill_at_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> fail_next_{false};
  std::atomic<uint64_t> steps_{0};
};

}  // namespace vexl
