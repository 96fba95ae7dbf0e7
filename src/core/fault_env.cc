/*
 * File and directory operations here first pass through check(), which may answer with an injected
 * error, then go to the base layer, and afterwards record what is now flushed. That record,
 * synced_size_ bounded by sync_cap_, is what crash() later cuts files back to. FaultFile does this
 * for open files, FaultEnv for paths. One non-recursive mutex guards the shared state, so the
 * helpers take it themselves and callers must not hold it when calling them or the base layer.
 */
#include "core/fault_env.h"

#include <algorithm>
#include <cerrno>

namespace vexl {
namespace {

// Keeps a reference to the FaultEnv that opened it, so the environment must outlive the file.
class FaultFile final : public ForwardingWritableFile {
 public:
  FaultFile(FaultEnv& env, std::unique_ptr<WritableFile> base)
      : ForwardingWritableFile(std::move(base)), env_(env) {}

  IoResult<void> append(std::string_view data) override {
    VEXL_TRY(env_.check(FaultEnv::Op::Write, path()));
    // Taken only after check() passes, so an injected write failure leaves the tear armed. With
    // keep 3, a 10-byte append stores 3 bytes and returns EIO; the unarmed value SIZE_MAX is never
    // below data.size().
    size_t keep = env_.take_tear();
    if (keep < data.size()) {
      VEXL_TRY(base().append(data.substr(0, keep)));
      env_.note_size(path(), size(), false);
      return unexpected(IoError::from_errno(EIO, "write " + path()));
    }
    VEXL_TRY(base().append(data));
    env_.note_size(path(), size(), false);
    return {};
  }
  IoResult<void> write_at(uint64_t offset, std::string_view data) override {
    VEXL_TRY(env_.check(FaultEnv::Op::Write, path()));
    VEXL_TRY(base().write_at(offset, data));
    // Bytes written in place over flushed ones cannot be cut back by a
    // simulated power loss; only growth past the flushed length is.
    env_.note_size(path(), size(), false);
    return {};
  }
  IoResult<void> rewrite(std::string_view data) override {
    // Both checks come before the base call, so a fault on either op leaves the file's old content
    // in place.
    VEXL_TRY(env_.check(FaultEnv::Op::Truncate, path()));
    VEXL_TRY(env_.check(FaultEnv::Op::Write, path()));
    VEXL_TRY(base().rewrite(data));
    env_.note_size(path(), 0, true);  // durable content is now unknown: none
    return {};
  }
  IoResult<void> truncate(uint64_t size) override {
    VEXL_TRY(env_.check(FaultEnv::Op::Truncate, path()));
    VEXL_TRY(base().truncate(size));
    env_.note_size(path(), size, false);
    return {};
  }
  IoResult<void> sync() override {
    auto r = env_.check(FaultEnv::Op::Sync, path());
    if (r.ok()) r = base().sync();
    // Injected and real failures are recorded alike.
    if (!r.ok()) {
      env_.note_failed_sync(path());
      return r;
    }
    env_.note_size(path(), size(), true);
    return {};
  }

 private:
  FaultEnv& env_;
};

}  // namespace

void FaultEnv::fail(Op op, int err, int count, std::string path_part, int pass) {
  std::lock_guard<std::mutex> l(mu_);
  // One fault per op: a second call for the same op replaces the first, including its remaining
  // count.
  faults_[op] = Fault{err, count, std::move(path_part), pass};
}

void FaultEnv::tear_next_write(size_t keep) {
  std::lock_guard<std::mutex> l(mu_);
  tear_keep_ = keep;
}

void FaultEnv::clear_faults() {
  // The flushed lengths, their caps and the call log stay, so crash() still works after the faults
  // are cleared.
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
  tear_keep_ = SIZE_MAX;
  pause_hooks_.clear();
}

void FaultEnv::forget(const std::string& path_part) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(synced_size_,
                [&](const auto& kv) { return kv.first.find(path_part) != std::string::npos; });
  std::erase_if(sync_cap_,
                [&](const auto& kv) { return kv.first.find(path_part) != std::string::npos; });
}

void FaultEnv::on_pause_point(std::string where, std::function<void()> hook) {
  std::lock_guard<std::mutex> l(mu_);
  pause_hooks_[std::move(where)] = std::move(hook);
}

void FaultEnv::pause_point(std::string_view where) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pause_hooks_.find(where);
    if (it == pause_hooks_.end()) return;
    // Taken out and erased before it runs: the hook fires once, and can call back into this layer
    // without deadlock.
    hook = std::move(it->second);
    pause_hooks_.erase(it);
  }
  hook();
}

void FaultEnv::log_calls(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  logging_ = on;
  if (on) calls_.clear();
}

std::vector<std::pair<FaultEnv::Op, std::string>> FaultEnv::calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

// Calls are logged whether or not they fail. Only calls whose path matches use up `pass` and then
// `count`: with pass 1 and count 2, the first match succeeds, the next two fail and the fourth
// succeeds.
IoResult<void> FaultEnv::check(Op op, const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  if (logging_) calls_.emplace_back(op, path);
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.count <= 0) return {};
  if (!it->second.path_part.empty() && path.find(it->second.path_part) == std::string::npos)
    return {};
  if (it->second.pass > 0) {
    --it->second.pass;
    return {};
  }
  --it->second.count;
  return unexpected(IoError::from_errno(it->second.err, "injected fault on " + path));
}

size_t FaultEnv::take_tear() {
  std::lock_guard<std::mutex> l(mu_);
  size_t keep = tear_keep_;
  // Reading the tear disarms it, so it affects one append.
  tear_keep_ = SIZE_MAX;
  return keep;
}

void FaultEnv::note_failed_sync(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = synced_size_.find(path);
  // try_emplace keeps the cap of the first failure. Flushed to 100, then a failed flush at 150:
  // the cap is 100, and a later good flush at 200 still records 100.
  sync_cap_.try_emplace(path, it == synced_size_.end() ? 0 : it->second);
}

// Growth without a flush changes nothing: with 100 flushed, an unsynced size of 160 leaves 100,
// while a truncation to 40 lowers it to 40. A path first seen unsynced starts at 0.
void FaultEnv::note_size(const std::string& path, uint64_t size, bool synced) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = synced_size_.find(path);
  if (synced) {
    auto cap = sync_cap_.find(path);
    synced_size_[path] = cap == sync_cap_.end() ? size : std::min(size, cap->second);
  } else if (it == synced_size_.end()) {
    synced_size_[path] = 0;
  } else if (size < it->second) {
    it->second = size;  // a truncation below the flushed length is kept
  }
}

void FaultEnv::crash(const std::string& path_part) {
  std::map<std::string, uint64_t> sizes;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Work on a copy, so that the base layer is called without the lock.
    sizes = synced_size_;
    // After the power loss the disk is all there is: a file's page cache
    // holds only what is on it, so its flushes are trusted again.
    sync_cap_.clear();
  }
  for (const auto& [path, size] : sizes) {
    if (path.find(path_part) == std::string::npos) continue;
    auto exists = base().exists(path);
    if (!exists.ok() || !*exists) continue;
    auto f = base().open_writable(path, OpenOptions{false, false, false});
    // A power loss takes unflushed bytes; it never adds any.
    if (f.ok() && (*f)->size() > size) (void)(*f)->truncate(size);
  }
}

IoResult<std::unique_ptr<WritableFile>> FaultEnv::open_writable(const std::string& path,
                                                                 const OpenOptions& opts) {
  VEXL_TRY(check(Op::Open, path));
  // Asked before opening, because the open itself may create the file. A failed query counts as a
  // new file.
  auto existed = base().exists(path);
  VEXL_ASSIGN_OR_RETURN(auto f, base().open_writable(path, opts));
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!existed.ok() || !*existed || opts.truncate) {
      // A new file (whatever the layer knew of an earlier one under the
      // name, removed behind its back) or an emptied one: nothing of it is
      // flushed yet.
      synced_size_[path] = 0;
      sync_cap_.erase(path);
    } else {
      // A file that existed before this layer saw it counts as flushed.
      synced_size_.try_emplace(path, f->size());
    }
  }
  return std::unique_ptr<WritableFile>(new FaultFile(*this, std::move(f)));
}

IoResult<void> FaultEnv::rename(const std::string& from, const std::string& to) {
  VEXL_TRY(check(Op::Rename, from));
  VEXL_TRY(base().rename(from, to));
  std::lock_guard<std::mutex> l(mu_);
  auto it = synced_size_.find(from);
  if (it != synced_size_.end()) {
    // The flushed length and the cap belong to the file, so they follow it to the new name and
    // replace those of the file it overwrote.
    synced_size_[to] = it->second;
    synced_size_.erase(from);
  } else {
    synced_size_.erase(to);
  }
  sync_cap_.erase(to);
  if (auto cap = sync_cap_.find(from); cap != sync_cap_.end()) {
    sync_cap_[to] = cap->second;
    sync_cap_.erase(cap);
  }
  return {};
}

IoResult<void> FaultEnv::remove(const std::string& path) {
  VEXL_TRY(check(Op::Remove, path));
  VEXL_TRY(base().remove(path));
  std::lock_guard<std::mutex> l(mu_);
  // A later file of the same name must not inherit this one's lengths.
  synced_size_.erase(path);
  sync_cap_.erase(path);
  return {};
}

IoResult<void> FaultEnv::sync_dir(const std::string& path) {
  VEXL_TRY(check(Op::SyncDir, path));
  return base().sync_dir(path);
}

IoResult<void> FaultEnv::sync_file(const std::string& path) {
  auto r = check(Op::Sync, path);
  if (r.ok()) r = base().sync_file(path);
  if (!r.ok()) {
    note_failed_sync(path);
    return r;
  }
  // If the size cannot be read, the older flushed length stands.
  auto size = base().file_size(path);
  if (size.ok()) note_size(path, *size, true);
  return {};
}

}  // namespace vexl
