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
// log goes through watched(). A flush of a file (or of the directory) waits
// for one of that same file under way: each has its own lock, held from
// the check of usable() to the noting of its failure, so no flush retries
// the pages a failed one left clean before that failure is noted. Flushes
// of different files run at once, so syncs of different tenants overlap; a
// flush that succeeded answers only once every flush that began before it
// has ended, its failure noted, and the log is still usable. A flush that starts after another failed
// thus fails whichever file it flushed, and waits at most for the flushes
// already under way when it began. The sync mark, which vouches for every
// partition, is raised only once the flushes under way have ended
// (settled()): a raise that starts after a failure leaves the mark as it
// was. An append flushes only when it rolls its segment; otherwise it asks
// usable(), which takes no lock while the log is healthy.
//
// No deadlock: a flush counts as under way only while it holds its file's
// lock, and meanwhile takes no lock but two leaves (the first failure's,
// the flushes under way's), so it ends whatever locks its waiters hold (a
// partition's file lock, the sync mark's); and it waits for others only
// after it has ended, its file's lock released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/env.h"

namespace vexl {

class LogDirectory {
 public:
  LogDirectory(Env& env, std::string path) : path_(std::move(path)), watched_(*this, env) {}

  const std::string& path() const { return path_; }
  // Fails with the first flush failure once there was one.
  IoResult<void> usable() const;
  // Waits until every flush of the log under way has ended, then fails as
  // usable() does: what vouches for every partition (the sync mark) is
  // written only after it, so never once a flush that began before it
  // failed.
  IoResult<void> settled();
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

  // The flushes of the log under way, in the order they began.
  class UnderWay {
   public:
    uint64_t begin();
    void end(uint64_t flush);
    // Until every flush that began before `flush` (a number begin() gave)
    // has ended.
    void wait_before(uint64_t flush);
    // Until every flush that has begun has ended.
    void wait_all();

   private:
    std::mutex mu_;
    std::condition_variable oldest_ended_;
    uint64_t next_ = 0;
    std::set<uint64_t> running_;
  };

  // Runs `flush`, a flush of `what` (a file of the log, or the directory),
  // under `same`, the lock of the flushes of that file, unless the log
  // already failed; a failure is the log's. A success is answered once the
  // flushes that began before it have ended.
  template <class Flush>
  IoResult<void> watch(std::mutex& same, const std::string& what, Flush&& flush);
  // Notes that flushing `what` failed with `e`; returns the error every
  // later call reports, which names the first failure whichever came first.
  IoError failed(const std::string& what, const IoError& e);

  const std::string path_;
  // Held across each flush of the directory and the noting of its failure
  // (a file's is its WatchedFile's).
  std::mutex dir_mu_;
  UnderWay under_way_;
  mutable std::mutex mu_;  // guards first_
  std::optional<IoError> first_;
  std::atomic<bool> failed_{false};  // first_ is set
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> changes_{1};  // the names an open found count once
  std::atomic<uint64_t> flushed_{0};  // the changes the last flush covered
  Watched watched_;
};

}  // namespace vexl
