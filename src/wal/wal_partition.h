// One log partition: the numbered segment files of one (tenant, scope) pair
// in the log directory, the highest of which is open for appending. File
// names and the checks made at open are in docs/formats/wal.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/env.h"
#include "core/hybrid_timestamp.h"
#include "wal/log_directory.h"
#include "wal/wal_entry.h"
#include "wal/wal_frame.h"

namespace vexl {

// A segment that fails the checks made at open: damage that is not a torn
// tail of the partition's newest segment, or a segment that cannot be read.
struct WalSegmentFault {
  std::string path;
  uint64_t offset = 0;
  std::string reason;
};

// A newest segment's unreadable tail, cut off at open. The rule cannot tell
// a write cut short by a crash from damage, so the bytes are never thrown
// away: they are kept in `kept`, beside the segment, before the cut.
struct WalTailCut {
  std::string segment;  // path of the segment that was cut
  uint64_t offset = 0;  // its new length
  uint64_t bytes = 0;   // how many bytes were cut
  std::string kept;     // path of the file holding them
};

// Copies `bytes` (taken from the segment at `offset`) to a new sibling file
// "<segment>.<kind>-<offset>" (".1", ".2", ... appended when taken by other
// bytes): written and flushed as "<name>.tmp", renamed to the name, the
// directory flushed, so the name never holds part of the bytes. Returns its
// path, or that of the file already holding exactly these bytes. The name
// does not end in ".wal", so no listing takes it for a segment.
IoResult<std::string> keep_beside_segment(Env& env, const std::string& segment_path,
                                          std::string_view kind, uint64_t offset,
                                          std::string_view bytes);

// Opening a partition fails with an I/O error or a faulty segment.
struct WalOpenError {
  std::optional<WalSegmentFault> fault;  // set: a faulty segment
  IoError io;                            // otherwise
};

class WalPartition {
 public:
  static constexpr uint64_t kMaxSegmentBytes = 67'108'864;  // 64 MiB

  // "<tenant>_<scope>." and "<tenant>_<scope>.<number, >= 6 digits>.wal".
  static std::string segment_prefix(const std::string& tenant, MemoryScope scope);
  static std::string segment_name(const std::string& tenant, MemoryScope scope, uint64_t number);

  // What a listing finds, before any file is renamed: the numbered segments
  // and the strays that would be adopted, each with the number it would get.
  struct Listing {
    std::vector<uint64_t> numbers;                        // ascending
    std::vector<std::pair<std::string, uint64_t>> adopt;  // stray name, number
  };
  // With `names`, from those names of the directory (listed once for every
  // partition) instead of listing it.
  static IoResult<Listing> plan_listing(Env& env, const std::string& dir,
                                        const std::string& tenant, MemoryScope scope,
                                        const WalHmacKey& key,
                                        const std::vector<std::string>* names = nullptr);
  // Lists the partition's segments, adopting strays (renaming them to the
  // next numbers). Ascending. `names` as for plan_listing.
  static IoResult<std::vector<uint64_t>> list_segments(
      Env& env, const std::string& dir, const std::string& tenant, MemoryScope scope,
      const WalHmacKey& key, const std::vector<std::string>* names = nullptr);
  // The run of frames of one segment file (entries up to the first frame
  // not accepted, and why the run stopped).
  static IoResult<FrameRun> read_segment(Env& env, const std::string& path,
                                         const WalHmacKey& key);
  static IoResult<std::vector<WalEntry>> read_all_with_hmac(Env& env, const std::string& path,
                                                            const WalHmacKey& key);

  // The result of checking every segment of a partition; opening from it
  // is the first step that changes a file.
  struct Plan {
    std::string dir, tenant;
    MemoryScope scope = MemoryScope::User;
    WalHmacKey key;
    uint64_t max_segment_bytes = kMaxSegmentBytes;
    Listing listing;
    std::vector<uint64_t> numbers;  // numbered and adopted, ascending
    // The paths of every segment but the newest, as named now (an adopted
    // stray by its own name until it is renamed).
    std::vector<std::string> closed;
    std::optional<uint64_t> cut;    // the newest segment's torn tail starts here
    uint64_t next_sequence = 0;
    // A sign that segments were lost other than by a power loss cutting the
    // newest one short (none when there is none): a gap in the numbers, or
    // an empty segment below the newest. Rolls and collection leave neither.
    std::optional<std::string> loss;
    // What the classifying read found in each segment, by number: the entries
    // before any torn tail, which is what the segment holds once it is cut.
    std::map<uint64_t, std::vector<WalEntry>> entries;
    // Shared with the log's other partitions; open_planned makes one when
    // the partition stands alone.
    std::shared_ptr<LogDirectory> log;
  };
  // Reads and classifies every segment; changes no file.
  static Expected<Plan, WalOpenError> plan_open(Env& env, const std::string& dir,
                                                const std::string& tenant, MemoryScope scope,
                                                const WalHmacKey& key,
                                                uint64_t max_segment_bytes = kMaxSegmentBytes);
  // Adopts strays, cuts a torn tail, opens (or creates) the active segment.
  static IoResult<std::shared_ptr<WalPartition>> open_planned(Env& env, Plan plan);
  static Expected<std::shared_ptr<WalPartition>, WalOpenError> open_with_full_config(
      Env& env, const std::string& dir, const std::string& tenant, MemoryScope scope,
      const WalHmacKey& key, uint64_t max_segment_bytes = kMaxSegmentBytes,
      std::shared_ptr<LogDirectory> log = nullptr);

  // Draws the next sequence number, writes the entry's frame (rolling a full
  // segment first) and returns the number; all under the file lock, so that
  // file order is sequence order. `builder` is scratch space.
  IoResult<uint64_t> append(const WalEntry& e, FrameBuilder& builder);
  // Appends one encoded frame. A failed write is cut back to the last good
  // frame; when that cut fails too the partition refuses every later append.
  IoResult<void> write_frame(std::string_view frame);
  // Flushes the active segment and starts the next number.
  IoResult<void> roll_segment();
  // Flushes the active segment when bytes were appended since its last
  // flush, and the directory when a name changed since its last flush.
  IoResult<void> sync();

  const std::string& tenant() const { return tenant_; }
  MemoryScope scope() const { return scope_; }
  const std::string& directory() const { return dir_; }
  const WalHmacKey& key() const { return key_; }
  std::string segment_path(uint64_t number) const;
  uint64_t active_segment() const { return active_segment_.load(std::memory_order_acquire); }
  uint64_t next_sequence() const { return next_sequence_.load(std::memory_order_acquire); }
  uint64_t active_bytes() const { return active_bytes_.load(std::memory_order_acquire); }
  // Whether no byte of a segment has changed since the partition was opened:
  // no frame written (a failed write cut back changes nothing), no segment
  // rolled. Segments other than the active one never change.
  bool unchanged_since_open() const;
  uint64_t total_bytes() const { return total_bytes_.load(std::memory_order_acquire); }
  uint64_t max_segment_bytes() const { return max_segment_bytes_; }
  // The tail this partition cut off its newest segment when it opened.
  const std::optional<WalTailCut>& tail_cut() const { return tail_cut_; }
  // A failed write that could not be cut back, or a failed flush of the
  // log, refuses every later append.
  bool refuses_appends() const;
  // Lowers the total bytes after a closed segment was deleted (not below 0).
  void subtract_total_bytes(uint64_t n);
  // The lowest segment number this partition may still have: the lowest
  // at open, raised as collection deletes segments. Equal to the active
  // segment's, there is no closed segment to collect.
  uint64_t oldest_segment() const { return oldest_segment_.load(std::memory_order_acquire); }
  void note_collected(uint64_t number);
  // The newest entry stamp of a segment this object closed itself, all of
  // whose frames it wrote and flushed; none for other segments (they must
  // be read to be known).
  std::optional<HybridTimestamp> closed_newest(uint64_t number) const;

 private:
  WalPartition(Plan& plan, std::unique_ptr<WritableFile> file, uint64_t active);
  // Flushes the active file when it grew since its last flush and, after a
  // segment was created, renamed or removed, the directory, so that a
  // flushed segment keeps its name after a power loss. The directory is not
  // flushed at creation: that would slow every later write to the new file
  // (a journal commit of a fresh inode). A failure is final for the whole
  // log (LogDirectory).
  IoResult<void> flush_locked();
  // The active file alone, when it grew since its last flush.
  IoResult<void> flush_file_locked();
  IoResult<void> roll_locked();
  IoResult<void> write_locked(std::string_view frame);

  const std::string dir_;
  const std::string tenant_;
  const MemoryScope scope_;
  const WalHmacKey key_;
  const uint64_t max_segment_bytes_;

  // Guards file_ and broken_: every write, flush, truncation and replacement
  // of the active segment, and the drawing of sequence numbers.
  mutable std::mutex file_mu_;
  std::unique_ptr<WritableFile> file_;
  std::optional<IoError> broken_;  // a failed write could not be cut back
  // Under file_mu_: the newest stamp written to the active segment (none
  // when it holds frames this object did not write), and the same for the
  // segments it rolled.
  std::optional<HybridTimestamp> active_newest_;
  bool active_only_ours_ = false;
  std::map<uint64_t, HybridTimestamp> closed_newest_;
  std::shared_ptr<LogDirectory> log_;
  // The active segment's length at its last flush; none until the first
  // flush of this process (a crashed writer may have left bytes unflushed).
  std::optional<uint64_t> flushed_bytes_;
  // The directory change that named the active segment (LogDirectory); one
  // found at open counts as the open's first change.
  uint64_t name_change_ = 1;
  std::optional<WalTailCut> tail_cut_;  // set at open, then constant
  uint64_t opened_segment_ = 0;         // the active segment and its size at open
  uint64_t opened_bytes_ = 0;

  std::atomic<uint64_t> active_segment_{0};
  std::atomic<uint64_t> next_sequence_{0};
  std::atomic<uint64_t> active_bytes_{0};
  std::atomic<uint64_t> total_bytes_{0};
  std::atomic<uint64_t> oldest_segment_{0};
};

// Creates segment `first` of a partition exclusively (mode 0600), moving on
// to the next number while a file of that name exists. Returns the number.
// The caller flushes the directory before it relies on the name.
IoResult<std::pair<uint64_t, std::unique_ptr<WritableFile>>> create_segment_exclusive(
    Env& env, const std::string& dir, const std::string& tenant, MemoryScope scope,
    uint64_t first);

}  // namespace vexl
