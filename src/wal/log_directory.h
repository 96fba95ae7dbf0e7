// What every partition of one log shares: the directory its segments are
// named in, whether a name changed since the directory was last flushed,
// and whether the log's flushes can still be trusted at all.
//
// A failed flush is final. Linux reports a write-back error once per open
// file description and marks the pages whose write failed clean, so a flush
// retried after a failure succeeds although those bytes never reached the
// disk. Once a flush of a segment, of the sync mark, of a file of bytes kept
// beside a segment (a torn tail cut off, frames an open left out) or of the
// temporary it is written through, or of the directory fails, the whole log
// refuses every later append, flush, roll and collection with that first
// error, until the store is opened again and reads back what the disk
// holds. The whole log rather than the one partition: the sync mark and a
// memtable flush's table vouch for every partition at once, and the
// directory holds all their names.
//
// No flush that starts after a failed one may succeed, on any thread, not
// even before the failing thread has noted its failure. Every flush of the
// log goes through watched() and runs under one lock, from its check of
// usable() to the noting of its failure: flushes of the log run one at a
// time. An append takes that lock only when it rolls its segment (a roll
// flushes); otherwise it asks usable(), which takes no lock while the log
// is healthy.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/env.h"

namespace vexl {

class LogDirectory {
 public:
  LogDirectory(Env& env, std::string path) : path_(std::move(path)), watched_(*this, env) {}

  const std::string& path() const { return path_; }
  // Fails with the first flush failure once there was one.
  IoResult<void> usable() const;
  // How many flushes of the log failed (each attempt counts).
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }

  // A segment was created, renamed or removed: its name is durable only
  // once the directory is flushed. Returns the change's number.
  uint64_t name_changed() { return changes_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Flushes the directory when a name changed since its last flush.
  IoResult<void> flush();
  // Flushes the directory when change `change` is not yet flushed: a roll
  // needs only its own segment's name durable, so rolling every partition
  // flushes the directory once, not once per partition.
  IoResult<void> flush_through(uint64_t change);

  // The file layer for every file of the log (its segments, the sync mark,
  // the files of cut and kept bytes and their temporaries) and for the
  // directory: a failed flush through it is the log's own. The open's flush
  // of the closed segments alone does without: its failure refuses the open
  // on the spot, so nothing of the log is flushed after it.
  Env& watched() { return watched_; }

 private:
  class WatchedFile;
  class Watched final : public ForwardingEnv {
   public:
    Watched(LogDirectory& log, Env& base) : ForwardingEnv(base), log_(log) {}
    IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                           const OpenOptions& opts) override;
    IoResult<void> sync_dir(const std::string& path) override;

   private:
    LogDirectory& log_;
  };

  // Runs `flush`, a flush of `what` (a file of the log, or the directory),
  // under flush_mu_ unless the log already failed; a failure is the log's.
  template <class Flush>
  IoResult<void> watch(const std::string& what, Flush&& flush);
  // Notes that flushing `what` failed with `e`; returns the error every
  // later call reports, which names the first failure whichever came first.
  IoError failed(const std::string& what, const IoError& e);

  const std::string path_;
  // Held across each flush of the log and the noting of its failure; only
  // mu_ is taken under it.
  std::mutex flush_mu_;
  mutable std::mutex mu_;  // guards first_
  std::optional<IoError> first_;
  std::atomic<bool> failed_{false};  // first_ is set
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> changes_{1};  // the names an open found count once
  std::atomic<uint64_t> flushed_{0};  // the changes the last flush covered
  Watched watched_;
};

}  // namespace vexl
