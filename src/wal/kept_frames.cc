#include "wal/kept_frames.h"

#include <map>
#include <optional>

#include "wal/wal_manager.h"
#include "wal/wal_partition.h"

namespace vexl {
namespace {

// Files of frames recovery left out: "<segment>.orphans-<offset>[.<n>]".
constexpr std::string_view kKeptFramesKind = "orphans";
constexpr std::string_view kKeptFramesInfix = ".wal.orphans-";
// A kept file is replaced through this sibling, which no listing takes for
// a kept file.
constexpr std::string_view kKeptTempSuffix = ".tmp";

}  // namespace

KeptFrames::Name KeptFrames::classify(std::string_view name) {
  const size_t at = name.find(kKeptFramesInfix);
  if (at == std::string_view::npos || !parse_segment_name(name.substr(0, at + 4)))
    return Name::Other;
  return name.ends_with(kKeptTempSuffix) ? Name::Temp : Name::File;
}

std::string KeptFrames::segment_of(const std::string& name) const {
  return join_path(dir_, name.substr(0, name.find(kKeptFramesInfix) + 4));
}

Expected<void, WalSegmentFault> KeptFrames::read_files(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    switch (classify(name)) {
      case Name::Other:
        continue;
      case Name::Temp:
        temps_.push_back(name);
        continue;
      case Name::File:
        files_.push_back(name);
        break;
    }
    // The file alone says that an earlier open left its frames out: a
    // segment still holding them says nothing of the kind, and would have
    // them judged as frames no open had left out. So what the file held
    // must never change without a word, whatever its segment: one that does
    // not read to its end is refused here. Once its segment is gone it is
    // also its frames' only copy.
    const std::string path = join_path(dir_, name);
    auto segment_there = env_.exists(segment_of(name));
    const bool only_copy = !segment_there.ok() || !*segment_there;
    auto refused = [&](uint64_t offset, std::string what) {
      return unexpected(WalSegmentFault{
          path, offset,
          std::move(what) + (only_copy ? " in a file of kept frames whose segment is gone"
                                       : " in a file of kept frames beside its segment")});
    };
    auto bytes = env_.read_file(path);
    if (!bytes.ok()) return refused(0, bytes.error().to_string());
    // The store writes every such file whole, with at least one frame, and
    // removes one it leaves without any: an empty one lost what it held.
    if (bytes->empty()) return refused(0, std::string(frame_stop_name(FrameStop::Incomplete)));
    FrameRun run = read_frame_run(*bytes, key_);
    if (run.stop != FrameStop::End) return refused(run.end, std::string(frame_stop_name(run.stop)));
    for (WalEntry& e : run.entries)
      if (aside_.insert(frame_id(e)).second) entries_.push_back(std::move(e));
  }
  return {};
}

void KeptFrames::remove_temps() {
  // A replacement that a crash interrupted before its rename: the file it
  // would have replaced is still there, whole.
  for (const std::string& name : temps_) (void)env_.remove(join_path(dir_, name));
  temps_.clear();
}

KeptFrames::FrameId KeptFrames::frame_id(const WalEntry& e) {
  return {e.tenant_id, e.scope, e.sequence, e.timestamp, e.event_id};
}

bool KeptFrames::aside(const WalEntry& e) const {
  return !aside_.empty() && aside_.contains(frame_id(e));
}

IoResult<std::vector<std::string>> KeptFrames::keep(const std::vector<const WalEntry*>& entries) {
  // Frames are found again by what identifies an entry within its
  // partition, so the files hold the bytes as the segments have them.
  using Key = std::pair<std::string, MemoryScope>;
  using Id = std::tuple<uint64_t, HybridTimestamp, EventId, WalOperation>;
  std::map<Key, std::set<Id>> wanted;
  for (const WalEntry* e : entries)
    wanted[{e->tenant_id, e->scope}].emplace(e->sequence, e->timestamp, e->event_id,
                                               e->operation);
  std::vector<std::string> kept;
  for (const auto& [k, ids] : wanted) {
    VEXL_ASSIGN_OR_RETURN(std::vector<uint64_t> numbers,
                          WalPartition::list_segments(env_, dir_, k.first, k.second, key_));
    for (uint64_t n : numbers) {
      const std::string path = join_path(dir_, WalPartition::segment_name(k.first, k.second, n));
      VEXL_ASSIGN_OR_RETURN(std::string bytes, env_.read_file(path));
      const FrameRun run = read_frame_run(bytes, key_);
      std::string frames;
      std::optional<uint64_t> first;
      for (size_t i = 0; i < run.entries.size(); ++i) {
        const WalEntry& e = run.entries[i];
        if (!ids.contains(Id{e.sequence, e.timestamp, e.event_id, e.operation})) continue;
        if (!first) first = run.offsets[i];
        frames.append(run.frame(bytes, i));
      }
      if (!first) continue;
      VEXL_ASSIGN_OR_RETURN(std::string at,
                            keep_beside_segment(env_, path, kKeptFramesKind, *first, frames));
      kept.push_back(std::move(at));
    }
  }
  return kept;
}

IoResult<uint64_t> KeptFrames::retire(const std::function<bool(const EventId&)>& retire) {
  std::set<FrameId> retired;
  auto retire_in = [&](const std::string& name) -> IoResult<void> {
    const std::string path = join_path(dir_, name);
    VEXL_ASSIGN_OR_RETURN(bool segment_there, env_.exists(segment_of(name)));
    if (segment_there) return {};
    // The open read it to its end (or refused it); one that no longer
    // reads keeps its frames until a later open.
    auto bytes = env_.read_file(path);
    if (!bytes.ok()) return {};
    const FrameRun run = read_frame_run(*bytes, key_);
    std::string rest;
    std::vector<FrameId> going;
    for (size_t i = 0; i < run.entries.size(); ++i) {
      if (retire(run.entries[i].event_id)) going.push_back(frame_id(run.entries[i]));
      else rest.append(run.frame(*bytes, i));
    }
    if (going.empty()) return {};
    // Bytes past the last frame that reads stay as they were: evidence.
    rest.append(*bytes, run.end);
    if (rest.empty()) {
      VEXL_TRY(env_.remove(path));
      VEXL_TRY(env_.sync_dir(dir_));
    } else {
      VEXL_TRY(write_file_atomic(env_, path, rest, path + std::string(kKeptTempSuffix), 0600));
    }
    retired.insert(going.begin(), going.end());
    return {};
  };
  IoResult<void> done;
  for (const std::string& name : files_)
    if (done = retire_in(name); !done.ok()) break;
  std::erase_if(entries_, [&](const WalEntry& e) { return retired.contains(frame_id(e)); });
  for (const FrameId& id : retired) aside_.erase(id);
  if (!done.ok()) return unexpected(std::move(done).error());
  return retired.size();
}

}  // namespace vexl
