// The write-ahead log as the engine sees it: the log directory, the log key
// and one partition per (tenant, scope), found at open or created by the
// first append.
//
// Lock order: a partition-map shard lock before a partition's file lock. An
// append never holds a shard lock while it takes a file lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/hybrid_timestamp.h"
#include "wal/kept_frames.h"
#include "wal/log_directory.h"
#include "wal/wal_entry.h"
#include "wal/wal_frame.h"
#include "wal/wal_partition.h"
#include "wal/sync_mark.h"

namespace vexl {

// An error of the log, with the path of the segment file it concerns (empty
// when it concerns none) so that the caller can name the file.
struct WalError {
  VexlError error;
  std::string path;
};

template <class T>
using WalResult = Expected<T, WalError>;

struct WalOptions {
  // Tests lower it to exercise rolling without writing 64 MiB.
  uint64_t max_segment_bytes = WalPartition::kMaxSegmentBytes;
};

class WalManager {
 public:
  // The log of a data directory: builds the key from its hexadecimal text
  // (Internal "WAL HMAC key: {}"), creates `<data_dir>/wal` with mode 0700
  // (Io) and discovers its partitions.
  static WalResult<std::unique_ptr<WalManager>> open_log(Env& env, const std::string& data_dir,
                                                         const std::optional<std::string>& key_hex,
                                                         WalOptions options = {});
  // One open partition per (tenant, scope) named by the directory's segment
  // files. Every segment of every partition is checked before any file is
  // changed; a faulty one fails the open with WalCorruption and its path.
  static WalResult<std::unique_ptr<WalManager>> discover_existing(Env& env, const std::string& dir,
                                                                  const WalHmacKey& key,
                                                                  WalOptions options = {});

  // Writes the entry (its sequence replaced) to its partition's active
  // segment, not flushed; returns the sequence number. A tenant that is not
  // a valid TenantId is refused before any file is touched.
  WalResult<uint64_t> append(const WalEntry& e);
  uint64_t total_bytes() const;
  // Deletes each partition's oldest closed segments, in order, while they
  // read cleanly to their end and their newest entry is at or before
  // `watermark`; the first that does not stops its partition, so what a
  // partition keeps is always an unbroken run of numbers. The directory is
  // flushed before the first deletion (a drain's roll has just created the
  // segments that take over) and nothing is deleted when that fails.
  // Returns how many were deleted.
  Result<uint64_t> gc_segments_before(HybridTimestamp watermark);
  // Flushes the active segment of every partition that was appended to
  // since its last flush, and the directory once when a name changed since
  // its last flush; the first failure ends it, and every later call of the
  // log fails with it (LogDirectory).
  Result<void> sync_all();
  // How many flushes of the log failed since it was opened.
  uint64_t flush_failures() const { return log_->failures(); }
  // Why the log takes no more writes, once a flush of it failed.
  std::optional<std::string> refusal() const;
  // Closes every active segment that holds frames and starts the next one,
  // so that a later collection may delete it. A partition whose roll fails
  // stays as it was; returns how many rolled.
  uint64_t roll_active_segments();
  size_t partition_count() const;
  // The unreadable tails cut off newest segments when the log was opened
  // (their bytes kept beside the segments), ordered by segment path.
  std::vector<WalTailCut> tail_cuts() const;
  // The sync mark as the open found it: every entry the write path stamped
  // at or before it was on stable storage in every partition. None when no
  // mark was found (see mark_found).
  std::optional<HybridTimestamp> synced_at_open() const { return synced_at_open_; }
  // Whether the open found a mark. A directory has one from its first open
  // on, so a missing one was lost, and says nothing about what was synced.
  bool mark_found() const { return synced_at_open_.has_value(); }
  // Raises the sync mark to `through`, durably. The caller has just flushed
  // every partition, and every write-path entry stamped at or before
  // `through` had been appended before that flush began. Waits first for
  // the log's flushes under way, and fails without writing when one failed
  // (LogDirectory::settled).
  IoResult<void> note_synced(HybridTimestamp through);
  // Tenants whose partitions showed, when the log was opened, that
  // segments were lost other than by a power loss: each with the first
  // sign found.
  const std::map<std::string, std::string>& tenants_with_lost_segments() const {
    return losses_;
  }
  bool has_partition(const std::string& tenant, MemoryScope scope) const;
  // The frames earlier opens left out, kept in files beside the log and
  // flushed through it: a failed flush of them is the log's (LogDirectory).
  KeptFrames& kept_frames() { return kept_; }
  const KeptFrames& kept_frames() const { return kept_; }
  void for_each_partition(const std::function<void(WalPartition&)>& fn) const;
  // Every entry recovery may replay, in replay order: each partition's
  // segments in ascending number, its entries in ascending sequence, and
  // the entries of the files of kept frames whose segment is gone; then all
  // of them in ascending timestamp (stable). The first call takes the
  // entries that opening the log read from the partitions unchanged since
  // (the engine replays before it writes) instead of reading and decoding
  // every segment a second time.
  std::vector<WalEntry> log_entries() const;

  const std::string& directory() const { return dir_; }
  const WalHmacKey& key() const { return key_; }

 private:
  WalManager(Env& env, std::string dir, WalHmacKey key, WalOptions options,
             std::shared_ptr<LogDirectory> log)
      : env_(env), dir_(std::move(dir)), key_(std::move(key)), options_(options),
        log_(std::move(log)), kept_(log_->watched(), dir_, key_) {}


  using Key = std::pair<std::string, MemoryScope>;
  struct Shard {
    mutable std::shared_mutex mu;
    std::map<Key, std::shared_ptr<WalPartition>> parts;
  };
  static constexpr size_t kShards = 16;
  Shard& shard_for(const Key& k) const;
  // The directory's names, listed once, by the segment prefix they would
  // belong to ("<tenant>_<scope>."): what each partition's own listing
  // would read, without listing the directory once per partition.
  IoResult<std::map<std::string, std::vector<std::string>>> names_by_prefix() const;
  // Flushes every closed segment the plans list, then the directory.
  static WalResult<void> flush_closed_segments(Env& env, const std::string& dir,
                                               const std::vector<WalPartition::Plan>& plans);
  WalResult<std::shared_ptr<WalPartition>> partition_for(const std::string& tenant,
                                                         MemoryScope scope);

  Env& env_;
  const std::string dir_;
  const WalHmacKey key_;
  const WalOptions options_;
  const std::shared_ptr<LogDirectory> log_;
  mutable std::array<Shard, kShards> shards_;
  // Newest entry stamp of each closed segment that read cleanly to its end.
  // Closed segments never change, so each is read once, not at every flush.
  std::mutex closed_mu_;
  std::map<std::string, HybridTimestamp> closed_newest_;
  std::unique_ptr<SyncMark> sync_mark_;
  std::optional<HybridTimestamp> synced_at_open_;
  std::map<std::string, std::string> losses_;
  KeptFrames kept_;
  // What the open read of each partition's segments, by segment number,
  // until log_entries takes it.
  mutable std::mutex opened_mu_;
  mutable std::map<Key, std::map<uint64_t, std::vector<WalEntry>>> opened_entries_;
};

// Splits a segment file name into tenant, scope and number; nothing when the
// name is not one (wrong shape, or a tenant part that is not a TenantId).
struct SegmentName {
  std::string tenant;
  MemoryScope scope;
  uint64_t number;
};
std::optional<SegmentName> parse_segment_name(std::string_view name);

}  // namespace vexl
