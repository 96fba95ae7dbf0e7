// The newest version per event id among versions offered in place order
// (newest place first). Table records are kept by pointer while their
// readers are held; memtable records are copied only when they become the
// newest so far, so a pass over millions of table records copies none.
#pragma once

#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/record_version.h"
#include "sstable/sst_reader.h"

namespace vexl {

class NewestVersions {
 public:
  // Keeps `reader` alive for the records offered from it as stable.
  void hold(std::shared_ptr<const SstReader> reader) { readers_.push_back(std::move(reader)); }

  // `stable`: `r` outlives this object (a held table reader's record, or a
  // memtable record while its read view is held). `place` orders the places
  // newest first (0 = the active memtable); it decides between versions the
  // version rule finds equal, whatever order they are offered in.
  void offer(const CausalRecord& r, bool stable, uint32_t place = 0) {
    auto [it, fresh] = best_.try_emplace(r.event_id, Kept{nullptr, place});
    if (!fresh) {
      const CausalRecord& kept = *it->second.record;
      if (is_newer_version(kept, r)) return;
      if (!is_newer_version(r, kept) && place >= it->second.place) return;
    }
    it->second.place = place;
    if (stable) {
      it->second.record = &r;
    } else {
      owned_.push_back(r);
      it->second.record = &owned_.back();
    }
  }

  size_t size() const { return best_.size(); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, k] : best_) f(*k.record);
  }

 private:
  struct Kept {
    const CausalRecord* record;
    uint32_t place;
  };
  std::unordered_map<EventId, Kept, EventIdHash> best_;
  std::deque<CausalRecord> owned_;
  std::vector<std::shared_ptr<const SstReader>> readers_;
};

}  // namespace vexl
