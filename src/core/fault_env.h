// A file layer for tests: forwards to the POSIX layer and injects faults on
// request — a failed write, flush, rename, open or truncate; a torn write
// that stores only part of its bytes; and a simulated power loss that cuts
// every file written through it back to what it last flushed. A file whose
// flush failed once is never flushed past that point again, as on Linux.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"

namespace vexl {

class FaultEnv final : public ForwardingEnv {
 public:
  enum class Op { Open, Write, Sync, Truncate, Rename, Remove, SyncDir };

  explicit FaultEnv(Env& base = Env::posix()) : ForwardingEnv(base) {}

  // The next `count` calls of `op` whose path contains `path_part` fail with
  // `err` (an errno value), after the first `pass` such calls succeed.
  void fail(Op op, int err, int count = 1, std::string path_part = "", int pass = 0);
  // The next append stores only its first `keep` bytes, then fails with EIO.
  void tear_next_write(size_t keep);
  // Cuts every file written through this layer back to its last flushed
  // length, as a power loss would. With `path_part`, only the files whose
  // path contains it: the page cache writes files back one by one, so a
  // power loss may keep the unflushed bytes of some and not of others.
  // What the layer knows of a path is forgotten when the layer removes it
  // or creates it anew, so a file removed outside the layer (a test's
  // fresh directory under the same name) is never cut to another file's
  // flushed length.
  void crash(const std::string& path_part = "");
  void clear_faults();
  // Forgets what the layer knows of every path that contains `path_part`:
  // for files removed behind its back (a test's directory removed whole).
  void forget(const std::string& path_part);
  // While on, notes every call a fault could hit (each op and its path),
  // in order: what an operation did, so that a test can aim a fault at one
  // of its steps. Turning it on forgets what was noted.
  void log_calls(bool on);
  std::vector<std::pair<Op, std::string>> calls();
  // The next arrival at pause point `where` runs `hook` (on the arriving
  // thread, with no lock of this layer held) before the caller goes on.
  void on_pause_point(std::string where, std::function<void()> hook);

  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                         const OpenOptions& opts) override;
  IoResult<void> rename(const std::string& from, const std::string& to) override;
  IoResult<void> remove(const std::string& path) override;
  IoResult<void> sync_dir(const std::string& path) override;
  // Fails as a file's flush (Op::Sync) does; once done, the whole file
  // counts as flushed.
  IoResult<void> sync_file(const std::string& path) override;
  void pause_point(std::string_view where) override;

  // Fault hooks used by the files this layer opens.
  IoResult<void> check(Op op, const std::string& path);
  size_t take_tear();
  void note_size(const std::string& path, uint64_t size, bool synced);
  // A failed flush of `path`: as Linux does, the bytes past its last
  // successful flush are taken as written back (the pages marked clean)
  // though they never reached the disk, so no later flush makes them
  // durable, and a power loss still cuts the file back to that length.
  void note_failed_sync(const std::string& path);

 private:
  struct Fault {
    int err = 0;
    int count = 0;
    std::string path_part;
    int pass = 0;
  };
  std::mutex mu_;
  std::map<Op, Fault> faults_;
  size_t tear_keep_ = SIZE_MAX;
  std::map<std::string, uint64_t> synced_size_;
  // Per file: the flushed length at its first failed flush (note_failed_sync).
  std::map<std::string, uint64_t> sync_cap_;
  std::map<std::string, std::function<void()>, std::less<>> pause_hooks_;
  bool logging_ = false;
  std::vector<std::pair<Op, std::string>> calls_;
};

}  // namespace vexl
