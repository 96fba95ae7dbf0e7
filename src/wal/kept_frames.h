// The frames recovery left out of the log, kept in files beside the
// segments that held them: "<segment>.orphans-<offset>[.<n>]", the frames'
// exact bytes back to back (docs/formats/wal.md, "Replay and tenant
// chains"). Every open reads them, to know which entries an earlier open
// left out and to judge those again; an open retires the frames of records
// that are back, so that nothing takes them up again.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/hybrid_timestamp.h"
#include "wal/wal_entry.h"
#include "wal/wal_frame.h"
#include "wal/wal_partition.h"

namespace vexl {

class KeptFrames {
 public:
  // `env` is the log's layer (LogDirectory::watched): the kept files are
  // files of the log, so a failed flush of one, or of the directory after
  // one was renamed or removed, is the log's own.
  KeptFrames(Env& env, std::string dir, WalHmacKey key)
      : env_(env), dir_(std::move(dir)), key_(std::move(key)) {}

  // Reads the files of kept frames among `names` (the log directory's
  // listing). Each must read to its end, whatever its segment: the file
  // alone says which frames an earlier open left out (and once its segment
  // is gone, it holds their only copy). One that does not (or cannot be
  // read) is returned as a fault naming the file, the offset where reading
  // stopped and why.
  Expected<void, WalSegmentFault> read_files(const std::vector<std::string>& names);
  // Removes the temporaries of replacements that a crash interrupted before
  // their rename (the files they would have replaced are still there,
  // whole). Called once the log's checks have passed.
  void remove_temps();

  // Whether the entry's frame is in a file of kept frames: an earlier open
  // left it out.
  bool aside(const WalEntry& e) const;
  // The frames of the kept files as the open read them, less those retired
  // since (one copy of each frame).
  const std::vector<WalEntry>& entries() const { return entries_; }

  // Copies the frames of `entries` (read from this log's segments since it
  // was opened) into files beside their segments, flushed with their
  // directory before this returns: "<segment>.orphans-<offset of the first
  // frame>". A file of that name holding exactly those bytes is kept as it
  // is. Returns the paths written or found.
  IoResult<std::vector<std::string>> keep(const std::vector<const WalEntry*>& entries);
  // Retires the kept frames of the records `retire` says: each file of kept
  // frames whose segment is gone is replaced (written beside it, flushed,
  // renamed over it, the directory flushed) by one without those records'
  // frames, or removed when none is left, so that neither recovery nor a
  // reader of the files ever takes those records up again. A file whose
  // segment is still there stays whole: the segment holds the same frames,
  // and without the file recovery would judge them as records no open had
  // left out. A crash at any step leaves each file old or new, whole.
  // Returns how many frames went; the first failure ends it, with the files
  // replaced until then retired.
  IoResult<uint64_t> retire(const std::function<bool(const EventId&)>& retire);

  // What identifies a frame within the log.
  using FrameId = std::tuple<std::string, MemoryScope, uint64_t, HybridTimestamp, EventId>;
  static FrameId frame_id(const WalEntry& e);

 private:
  // How a name of the log directory counts.
  enum class Name { Other, File, Temp };
  static Name classify(std::string_view name);
  std::string segment_of(const std::string& name) const;

  Env& env_;
  const std::string dir_;
  const WalHmacKey key_;
  // Identity of every frame found in a file of kept frames at open, and
  // those frames' entries.
  std::set<FrameId> aside_;
  std::vector<WalEntry> entries_;
  // The files of kept frames found at open, and the temporaries beside them.
  std::vector<std::string> files_, temps_;
};

}  // namespace vexl
