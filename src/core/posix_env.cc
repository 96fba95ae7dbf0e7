#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/env.h"
#include "core/process_owner.h"

namespace vexl {
namespace {

IoError err(int e, const std::string& what) { return IoError::from_errno(e, what); }

IoResult<void> write_all(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(err(errno, "write " + path));
    }
    if (n == 0) return unexpected(IoError{0, "write " + path + ": wrote zero bytes"});
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Writes all bytes at `offset` with pwrite, so appends need no seek; on a
// failure `written` says how many bytes did reach the file.
IoResult<void> pwrite_all(int fd, std::string_view data, uint64_t offset, const std::string& path,
                          size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + written, data.size() - written,
                         static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(err(errno, "write " + path));
    }
    if (n == 0) return unexpected(IoError{0, "write " + path + ": wrote zero bytes"});
    written += static_cast<size_t>(n);
  }
  return {};
}

// Files: fdatasync forces the data and the metadata needed to read it back
// (the size of an appended file) without waiting for times to be written;
// every durability barrier of the store is a file's contents.
IoResult<void> data_sync(int fd, const std::string& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return unexpected(err(errno, "fdatasync " + path));
  }
  return {};
}

// Every data file is opened with O_NONBLOCK, so that a FIFO or a device put
// in its place cannot block the open (a FIFO without a writer blocks a
// reader forever); a file that is not a regular file is then refused by
// name, and a regular file is switched back to blocking I/O. On error the
// descriptor is closed.
IoResult<uint64_t> regular_file_size(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return unexpected(err(e, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(not_a_regular_file(path));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return unexpected(err(e, "fcntl " + path));
  }
  return static_cast<uint64_t>(st.st_size);
}

// A FIFO opened for writing without a reader fails with ENXIO under
// O_NONBLOCK: it is no data file either.
IoError open_error(int e, const std::string& path) {
  if (e == ENXIO) return not_a_regular_file(path);
  return err(e, "open " + path);
}

IoResult<void> change_mode(int fd, mode_t mode, const std::string& path) {
  if (::fchmod(fd, mode) != 0) return unexpected(err(errno, "chmod " + path));
  return {};
}

// Directories: fsync, so that created and renamed names are durable.
IoResult<void> full_sync(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(err(errno, "fsync " + path));
  }
  return {};
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path, uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  ~PosixWritableFile() override { ::close(fd_); }

  // The file is ours alone (the store holds its directory lock), so the
  // size we track is the end of the file: one pwrite per append.
  IoResult<void> append(std::string_view data) override {
    size_t written = 0;
    auto r = pwrite_all(fd_, data, size_, path_, written);
    size_ += written;
    return r;
  }
  IoResult<void> write_at(uint64_t offset, std::string_view data) override {
    size_t written = 0;
    auto r = pwrite_all(fd_, data, offset, path_, written);
    size_ = std::max(size_, offset + written);
    return r;
  }
  IoResult<void> rewrite(std::string_view data) override {
    VEXL_TRY(truncate(0));
    if (::lseek(fd_, 0, SEEK_SET) < 0) return unexpected(err(errno, "seek " + path_));
    VEXL_TRY(write_all(fd_, data, path_));
    size_ = data.size();
    return {};
  }
  IoResult<void> truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      if (errno != EINTR) return unexpected(err(errno, "truncate " + path_));
    size_ = size;
    return {};
  }
  IoResult<void> sync() override { return data_sync(fd_, path_); }
  IoResult<void> set_permissions(mode_t mode) override { return change_mode(fd_, mode, path_); }
  uint64_t size() const override { return size_; }
  const std::string& path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
  uint64_t size_;
};

// The descriptors of the locks this process holds. A child made by fork()
// shares each lock's open file description; were it to keep its copies,
// the directory would stay locked until the child exits, even after the
// parent released it. The child closes them as it starts (closing never
// unlocks a description that the parent still holds).
class HeldLocks {
 public:
  static HeldLocks& instance() { return *held_; }
  void add(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }

 private:
  // The list is taken across the fork, so the child finds it whole.
  static void prepare() { instance().mu_.lock(); }
  static void resume() { instance().mu_.unlock(); }
  static void in_child() {
    HeldLocks& h = instance();
    for (int fd : h.fds_) ::close(fd);
    h.fds_.clear();
    h.mu_.unlock();
  }

  std::mutex mu_;
  std::vector<int> fds_;
  static HeldLocks* const held_;
};

// Made, and its handlers registered, as the library loads: made at a first
// call instead, it could be half made when another thread forks, and the
// child would wait for it for ever. Never destroyed: fork handlers outlive
// statics.
HeldLocks* const HeldLocks::held_ = [] {
  auto* h = new HeldLocks;
  ::pthread_atfork(&prepare, &resume, &in_child);
  return h;
}();

class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    HeldLocks::instance().add(fd_);
  }
  ~PosixFileLock() override { release(); }
  void release() override {
    if (fd_ < 0) return;
    if (owner_.is_current()) {
      HeldLocks::instance().remove(fd_);
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
    // In a child made by fork() the descriptor was closed as the child
    // started and its number may name another file by now; an unlock would
    // have freed the directory under the parent.
    fd_ = -1;
  }
  IoResult<void> rewrite(std::string_view data) override {
    if (fd_ < 0) return unexpected(IoError{0, "lock on " + path_ + " already released"});
    if (!owner_.is_current())
      return unexpected(IoError{0, "lock on " + path_ + " belongs to process " +
                                       std::to_string(owner_.pid())});
    if (::ftruncate(fd_, 0) != 0) return unexpected(err(errno, "truncate " + path_));
    if (::lseek(fd_, 0, SEEK_SET) < 0) return unexpected(err(errno, "seek " + path_));
    return write_all(fd_, data, path_);
  }
  IoResult<void> set_permissions(mode_t mode) override {
    if (fd_ < 0) return unexpected(IoError{0, "lock on " + path_ + " already released"});
    return change_mode(fd_, mode, path_);
  }

 private:
  int fd_;
  std::string path_;
  ProcessOwner owner_;
};

class PosixEnv final : public Env {
 public:
  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                         const OpenOptions& o) override {
    // O_NOFOLLOW: see Env; the link fails the open with ELOOP.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    if (o.create) flags |= O_CREAT;
    if (o.exclusive) flags |= O_EXCL;
    if (o.truncate) flags |= O_TRUNC;
    int fd = ::open(path.c_str(), flags | O_NONBLOCK, o.mode);
    if (fd < 0) return unexpected(open_error(errno, path));
    VEXL_ASSIGN_OR_RETURN(uint64_t size, regular_file_size(fd, path));
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, path, size));
  }

  IoResult<std::string> read_file(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unexpected(open_error(errno, path));
    if (auto r = regular_file_size(fd, path); !r.ok()) return unexpected(std::move(r).error());
    // Closed on every way out, also when the buffer cannot grow.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::string out;
    char buf[1 << 16];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(err(errno, "read " + path));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  IoResult<bool> exists(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return unexpected(err(errno, "stat " + path));
  }

  IoResult<uint64_t> file_size(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return unexpected(err(errno, "stat " + path));
    return static_cast<uint64_t>(st.st_size);
  }

  IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return unexpected(err(errno, "list " + path));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
  }

  IoResult<void> create_dirs(const std::string& path, mode_t mode) override {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return unexpected(err(ENOTDIR, "create directory " + path));
    }
    std::string parent = parent_dir(path);
    if (!parent.empty() && parent != path) VEXL_TRY(create_dirs(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
      return unexpected(err(errno, "create directory " + path));
    return {};
  }

  IoResult<void> set_permissions(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return unexpected(err(errno, "chmod " + path));
    return {};
  }

  IoResult<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return unexpected(err(errno, "rename " + from + " to " + to));
    return {};
  }

  IoResult<void> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return unexpected(err(errno, "remove " + path));
    return {};
  }

  IoResult<void> sync_dir(const std::string& path) override {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return unexpected(err(errno, "open directory " + path));
    auto r = full_sync(fd, path);
    ::close(fd);
    return r;
  }

  IoResult<void> sync_file(const std::string& path) override {
    // fdatasync needs no write access on a descriptor opened for reading.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unexpected(open_error(errno, path));
    if (auto r = regular_file_size(fd, path); !r.ok()) return unexpected(std::move(r).error());
    auto r = data_sync(fd, path);
    // A file system that takes no writes (squashfs, erofs, a read-only
    // mount) has nothing of the file left to write back, and some have no
    // flush at all (EINVAL): the file is as durable as it will ever be.
    struct statvfs fs {};
    if (!r.ok() && (r.error().os_code == EINVAL || r.error().os_code == EROFS) &&
        ::fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
      r = {};
    ::close(fd);
    return r;
  }

  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path, mode_t mode) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
    if (fd < 0) return unexpected(open_error(errno, path));
    if (auto r = regular_file_size(fd, path); !r.ok()) return unexpected(std::move(r).error());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      return unexpected(err(e, "lock " + path));
    }
    return std::unique_ptr<FileLock>(new PosixFileLock(fd, path));
  }
};

}  // namespace

Env& Env::posix() {
  // Never destroyed: at exit the process runs its static destructors while
  // threads the exiting interpreter left running may still be inside engine
  // calls that reach the file system through it.
  static PosixEnv* const env = new PosixEnv;
  return *env;
}

namespace {
constexpr std::string_view kNotRegular = "not a regular file: ";
}  // namespace

IoError not_a_regular_file(const std::string& path) {
  return IoError{EINVAL, std::string(kNotRegular) + path};
}

bool is_not_a_regular_file(const IoError& e) {
  return e.os_code == EINVAL && e.text.starts_with(kNotRegular);
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string tmp_extension_sibling(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot > name_start && path.substr(name_start) != "..")
    return path.substr(0, dot) + ".tmp";
  return path + ".tmp";
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

IoResult<void> write_file_atomic(Env& env, const std::string& path, std::string_view data,
                                 const std::string& tmp_path, std::optional<mode_t> mode) {
  {
    OpenOptions o{true, false, true};
    if (mode) o.mode = *mode;
    VEXL_ASSIGN_OR_RETURN(auto f, env.open_writable(tmp_path, o));
    // A failed write (a full disk) must not leave the temporary behind.
    IoResult<void> written;
    if (mode) written = f->set_permissions(*mode);
    if (written.ok()) written = f->append(data);
    if (written.ok()) written = f->sync();
    if (!written.ok()) {
      f.reset();
      (void)env.remove(tmp_path);
      return written;
    }
  }
  if (auto r = env.rename(tmp_path, path); !r.ok()) {
    (void)env.remove(tmp_path);
    return r;
  }
  return env.sync_dir(parent_dir(path));
}

}  // namespace vexl
