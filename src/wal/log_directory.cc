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

uint64_t LogDirectory::UnderWay::begin() {
  std::lock_guard l(mu_);
  running_.insert(next_);
  return next_++;
}

void LogDirectory::UnderWay::end(uint64_t flush) {
  std::lock_guard l(mu_);
  const bool oldest = running_.begin() != running_.end() && *running_.begin() == flush;
  running_.erase(flush);
  // Waiters wait only for the oldest flush under way to end.
  if (oldest) oldest_ended_.notify_all();
}

void LogDirectory::UnderWay::wait_before(uint64_t flush) {
  std::unique_lock l(mu_);
  oldest_ended_.wait(l, [&] { return running_.empty() || *running_.begin() >= flush; });
}

void LogDirectory::UnderWay::wait_all() {
  uint64_t begun = 0;
  {
    std::lock_guard l(mu_);
    begun = next_;
  }
  wait_before(begun);
}

template <class Flush>
IoResult<void> LogDirectory::watch(std::mutex& same, const std::string& what, Flush&& flush) {
  uint64_t mine = 0;
  {
    // Held from the check to the noting of a failure: a flush of the same
    // file let in between another's failure and its noting would succeed
    // (the directory on a fresh descriptor, a file whose failed pages are
    // clean now).
    std::lock_guard l(same);
    VEXL_TRY(usable());
    mine = under_way_.begin();
    auto r = flush();
    if (!r.ok()) r = unexpected(failed(what, r.error()));
    under_way_.end(mine);
    VEXL_TRY(r);
  }
  // A flush of another file that began before this one may have failed,
  // its failure not noted yet, and this one may have started after that
  // failure: it must not answer success. Those flushes end within a
  // flush's time, needing no lock this thread's caller may hold.
  under_way_.wait_before(mine);
  return usable();
}

IoResult<void> LogDirectory::settled() {
  under_way_.wait_all();
  return usable();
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
    return log_.watch(mu_, path(), [&] { return base().sync(); });
  }

 private:
  LogDirectory& log_;
  // The log opens each of its files once, so the flushes of one file are
  // those of one handle.
  std::mutex mu_;
};

IoResult<std::unique_ptr<WritableFile>> LogDirectory::Watched::open_writable(
    const std::string& path, const OpenOptions& opts) {
  VEXL_ASSIGN_OR_RETURN(auto file, base().open_writable(path, opts));
  return std::unique_ptr<WritableFile>(new WatchedFile(log_, std::move(file)));
}

IoResult<void> LogDirectory::Watched::sync_dir(const std::string& path) {
  return log_.watch(log_.dir_mu_, path, [&] { return base().sync_dir(path); });
}

IoResult<void> LogDirectory::flush_through(uint64_t change) {
  VEXL_TRY(usable());
  if (flushed_.load(std::memory_order_acquire) >= change) return {};
  return flush();
}

}  // namespace vexl
