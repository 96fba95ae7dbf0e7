#include "wal/log_directory.h"

namespace vexl {

IoResult<void> LogDirectory::usable() const {
  // Every append asks: the healthy answer takes no lock.
  if (!failed_.load(std::memory_order_acquire)) return {};
  std::lock_guard l(mu_);
  if (first_) return unexpected(*first_);
  return {};
}

IoError LogDirectory::failed(const std::string& what, const IoError& e) {
  failures_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard l(mu_);
  if (!first_) {
    first_ = IoError{0,
                     "the log takes no more writes: flushing " + what + " failed: " +
                         e.to_string() +
                         ". The page cache may show bytes the disk lacks: copy the whole data "
                         "directory to a healthy disk while it still reads, and open the copy"};
    failed_.store(true, std::memory_order_release);
  }
  return *first_;
}

template <class Flush>
IoResult<void> LogDirectory::watch(const std::string& what, Flush&& flush) {
  // Held from the check to the noting of a failure: a flush let in between
  // another's failure and its noting would succeed (the directory on a
  // fresh descriptor, a file whose failed pages are clean now).
  std::lock_guard l(flush_mu_);
  VEXL_TRY(usable());
  if (auto r = flush(); !r.ok()) return unexpected(failed(what, r.error()));
  return {};
}

IoResult<void> LogDirectory::flush() {
  VEXL_TRY(usable());
  const uint64_t seen = changes_.load(std::memory_order_acquire);
  if (flushed_.load(std::memory_order_acquire) >= seen) return {};
  VEXL_TRY(watched_.sync_dir(path_));
  uint64_t done = flushed_.load(std::memory_order_acquire);
  while (done < seen && !flushed_.compare_exchange_weak(done, seen, std::memory_order_acq_rel)) {
  }
  return {};
}

class LogDirectory::WatchedFile final : public ForwardingWritableFile {
 public:
  WatchedFile(LogDirectory& log, std::unique_ptr<WritableFile> base)
      : ForwardingWritableFile(std::move(base)), log_(log) {}
  IoResult<void> sync() override {
    return log_.watch(path(), [&] { return base().sync(); });
  }

 private:
  LogDirectory& log_;
};

IoResult<std::unique_ptr<WritableFile>> LogDirectory::Watched::open_writable(
    const std::string& path, const OpenOptions& opts) {
  VEXL_ASSIGN_OR_RETURN(auto file, base().open_writable(path, opts));
  return std::unique_ptr<WritableFile>(new WatchedFile(log_, std::move(file)));
}

IoResult<void> LogDirectory::Watched::sync_dir(const std::string& path) {
  return log_.watch(path, [&] { return base().sync_dir(path); });
}

IoResult<void> LogDirectory::flush_through(uint64_t change) {
  VEXL_TRY(usable());
  if (flushed_.load(std::memory_order_acquire) >= change) return {};
  return flush();
}

}  // namespace vexl
