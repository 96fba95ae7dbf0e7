#include "flush_log_env.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vexl {
namespace {

IoError injected(const std::string& path) {
  return IoError::from_errno(EIO, "fsync " + path + " (injected)");
}

class FlushLogFile final : public ForwardingWritableFile {
 public:
  FlushLogFile(FlushLogEnv& env, std::unique_ptr<WritableFile> base)
      : ForwardingWritableFile(std::move(base)), env_(env) {}

  IoResult<void> append(std::string_view data) override {
    env_.step();
    return base().append(data);
  }
  IoResult<void> write_at(uint64_t offset, std::string_view data) override {
    env_.step();
    return base().write_at(offset, data);
  }
  IoResult<void> rewrite(std::string_view data) override {
    env_.step();
    return base().rewrite(data);
  }
  IoResult<void> truncate(uint64_t size) override {
    env_.step();
    return base().truncate(size);
  }
  IoResult<void> sync() override {
    env_.step();
    if (env_.flush_fails(path(), std::to_string(size()))) return unexpected(injected(path()));
    return base().sync();
  }

 private:
  FlushLogEnv& env_;
};

}  // namespace

FlushLogEnv::FlushLogEnv(const std::string& log_path, uint64_t kill_at) : kill_at_(kill_at) {
  if (!log_path.empty())
    log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

FlushLogEnv::~FlushLogEnv() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

void FlushLogEnv::step() {
  if (kill_at_ == 0 || !armed_.load()) return;
  if (steps_.fetch_add(1) + 1 == kill_at_) ::kill(::getpid(), SIGKILL);
}

void FlushLogEnv::note_flush(std::string_view kind, const std::string& path,
                             std::string_view size) {
  if (log_fd_ < 0) return;
  std::string line(kind);
  line += ' ';
  line += path;
  if (!size.empty()) {
    line += ' ';
    line += size;
  }
  line += '\n';
  // One write of a short line to a file opened for appending: lines of
  // concurrent flushes never mix.
  (void)!::write(log_fd_, line.data(), line.size());
}

bool FlushLogEnv::flush_fails(const std::string& path, std::string_view size) {
  const bool fail = path.ends_with(".wal") && fail_next_.exchange(false);
  note_flush(fail ? "E" : "F", path, size);
  return fail;
}

IoResult<std::unique_ptr<WritableFile>> FlushLogEnv::open_writable(const std::string& path,
                                                                    const OpenOptions& opts) {
  VEXL_ASSIGN_OR_RETURN(auto f, base().open_writable(path, opts));
  return std::unique_ptr<WritableFile>(new FlushLogFile(*this, std::move(f)));
}

IoResult<void> FlushLogEnv::sync_dir(const std::string& path) {
  step();
  note_flush("D", path, "");
  return base().sync_dir(path);
}

IoResult<void> FlushLogEnv::sync_file(const std::string& path) {
  step();
  auto size = base().file_size(path);
  if (flush_fails(path, size.ok() ? std::to_string(*size) : "0")) return unexpected(injected(path));
  return base().sync_file(path);
}

}  // namespace vexl
