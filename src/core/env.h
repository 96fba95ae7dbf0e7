// The one interface through which the store touches the file system. The
// POSIX implementation serves production; tests swap in FaultEnv, which
// injects failed writes and flushes, torn writes and crashes that drop
// whatever was not flushed to stable storage.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace vexl {

template <class T>
using IoResult = Expected<T, IoError>;

// A file opened for writing. Appends go to the end; `write_at` positions.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all bytes, retrying short and interrupted writes.
  virtual IoResult<void> append(std::string_view data) = 0;
  // Writes all bytes at `offset`, over what is there (the file grows when
  // they pass its end); nothing is truncated.
  virtual IoResult<void> write_at(uint64_t offset, std::string_view data) = 0;
  // Replaces the content: truncate to 0 then write from offset 0.
  virtual IoResult<void> rewrite(std::string_view data) = 0;
  virtual IoResult<void> truncate(uint64_t size) = 0;
  // Forces data to stable storage (the platform's full flush).
  virtual IoResult<void> sync() = 0;
  // Changes the mode of the opened file itself, whatever its name has come
  // to point at since.
  virtual IoResult<void> set_permissions(mode_t mode) = 0;
  virtual uint64_t size() const = 0;
  virtual const std::string& path() const = 0;
};

// A file that hands every call to another: the base of the layers that
// watch or change what some of the calls do (as ForwardingEnv, below).
class ForwardingWritableFile : public WritableFile {
 public:
  explicit ForwardingWritableFile(std::unique_ptr<WritableFile> base) : base_(std::move(base)) {}

  IoResult<void> append(std::string_view data) override { return base_->append(data); }
  IoResult<void> write_at(uint64_t offset, std::string_view data) override {
    return base_->write_at(offset, data);
  }
  IoResult<void> rewrite(std::string_view data) override { return base_->rewrite(data); }
  IoResult<void> truncate(uint64_t size) override { return base_->truncate(size); }
  IoResult<void> sync() override { return base_->sync(); }
  IoResult<void> set_permissions(mode_t mode) override { return base_->set_permissions(mode); }
  uint64_t size() const override { return base_->size(); }
  const std::string& path() const override { return base_->path(); }

 protected:
  WritableFile& base() { return *base_; }

 private:
  std::unique_ptr<WritableFile> base_;
};

// An exclusive advisory lock held on an open file; released on destruction.
class FileLock {
 public:
  virtual ~FileLock() = default;
  virtual void release() = 0;
  // Replaces the locked file's content (it stays locked).
  virtual IoResult<void> rewrite(std::string_view data) = 0;
  // Changes the mode of the locked file itself.
  virtual IoResult<void> set_permissions(mode_t mode) = 0;
};

struct OpenOptions {
  bool create = true;
  bool exclusive = false;  // fail with EEXIST when the file exists
  bool truncate = false;
  mode_t mode = 0666;      // before the umask
};

// Data files are regular files: opening or reading anything else (a FIFO,
// a device, a socket put in place of a data file) fails at once with an
// error naming the path, and never blocks. A file opened for writing or
// locked is never reached through a symbolic link in its own name: a link
// put in place of a data file would have the store overwrite, truncate or
// narrow whatever it points at, so the open fails instead. Directories on
// the way may be links (a data directory reached through one is fine).
class Env {
 public:
  virtual ~Env() = default;
  static Env& posix();

  virtual IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                                 const OpenOptions& opts) = 0;
  virtual IoResult<std::string> read_file(const std::string& path) = 0;
  virtual IoResult<bool> exists(const std::string& path) = 0;
  virtual IoResult<uint64_t> file_size(const std::string& path) = 0;
  // Names (not paths) of the directory's entries, without "." and "..".
  virtual IoResult<std::vector<std::string>> list_dir(const std::string& path) = 0;
  // Creates the directory and any missing parents; existing ones are fine.
  virtual IoResult<void> create_dirs(const std::string& path, mode_t mode = 0777) = 0;
  // Follows symbolic links: it serves directories. Files are narrowed
  // through their open handle instead.
  virtual IoResult<void> set_permissions(const std::string& path, mode_t mode) = 0;
  virtual IoResult<void> rename(const std::string& from, const std::string& to) = 0;
  virtual IoResult<void> remove(const std::string& path) = 0;
  virtual IoResult<void> sync_dir(const std::string& path) = 0;
  // Forces an existing file's data to stable storage without writing to
  // it, so it needs only what reading the file needs: read access, and a
  // link in its name is followed as a read follows it. A file the store
  // reads but never writes (a log segment put back from a read-only copy,
  // a link to one, an immutable one) can be made durable all the same.
  virtual IoResult<void> sync_file(const std::string& path) = 0;
  // Opens (creating, mode `mode`) and takes an exclusive non-blocking lock.
  // Already held elsewhere: an IoError with os_code EWOULDBLOCK.
  virtual IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path,
                                                        mode_t mode) = 0;

  // Named places between two steps of an operation where a test layer may
  // run something (another operation, a fault) before the caller goes on,
  // to force one interleaving of concurrent work. The caller holds no lock
  // there. Production layers do nothing.
  virtual void pause_point(std::string_view /*where*/) {}
};

// Forwards every operation to another Env. Test layers derive from it and
// override only the operations they change.
class ForwardingEnv : public Env {
 public:
  explicit ForwardingEnv(Env& base = Env::posix()) : base_(base) {}

  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                         const OpenOptions& opts) override {
    return base_.open_writable(path, opts);
  }
  IoResult<std::string> read_file(const std::string& path) override {
    return base_.read_file(path);
  }
  IoResult<bool> exists(const std::string& path) override { return base_.exists(path); }
  IoResult<uint64_t> file_size(const std::string& path) override {
    return base_.file_size(path);
  }
  IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    return base_.list_dir(path);
  }
  IoResult<void> create_dirs(const std::string& path, mode_t mode) override {
    return base_.create_dirs(path, mode);
  }
  IoResult<void> set_permissions(const std::string& path, mode_t mode) override {
    return base_.set_permissions(path, mode);
  }
  IoResult<void> rename(const std::string& from, const std::string& to) override {
    return base_.rename(from, to);
  }
  IoResult<void> remove(const std::string& path) override { return base_.remove(path); }
  IoResult<void> sync_dir(const std::string& path) override { return base_.sync_dir(path); }
  IoResult<void> sync_file(const std::string& path) override { return base_.sync_file(path); }
  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path, mode_t mode) override {
    return base_.lock_file(path, mode);
  }
  void pause_point(std::string_view where) override { base_.pause_point(where); }

 protected:
  Env& base() { return base_; }

 private:
  Env& base_;
};

// Writes `data` to a sibling temporary file, flushes it, renames it over
// `path` and flushes the directory: a reader sees the old or the new file,
// never a mix. A failed write, flush or rename removes the temporary. With
// `mode`, the file gets exactly that mode (set through its handle, whatever
// the umask).
IoResult<void> write_file_atomic(Env& env, const std::string& path, std::string_view data,
                                 const std::string& tmp_path,
                                 std::optional<mode_t> mode = std::nullopt);

// How a path that is no regular file is refused (os_code EINVAL), and
// whether an error is that refusal.
IoError not_a_regular_file(const std::string& path);
bool is_not_a_regular_file(const IoError& e);

std::string parent_dir(const std::string& path);
// The sibling whose extension is "tmp" ("dir/dag.snap" -> "dir/dag.tmp"),
// through which snapshot-style files are replaced. The extension follows
// the file name's last '.', unless that dot opens the name (".snap" has
// none); without one, ".tmp" is appended.
std::string tmp_extension_sibling(const std::string& path);
std::string join_path(const std::string& dir, std::string_view name);

}  // namespace vexl
