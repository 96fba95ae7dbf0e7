// The newest version per event id among versions offered in place order
// (newest place first). Table records are kept by pointer while their
// readers are held; memtable records are copied only when they become the
// newest so far, so a pass over millions of table records copies none.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "core/event_id_map.h"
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
    auto [kept, fresh] = best_.try_emplace(r.event_id, Kept{nullptr, place});
    if (!fresh) {
      if (is_newer_version(*kept->record, r)) return;
      if (!is_newer_version(r, *kept->record) && place >= kept->place) return;
    }
    kept->place = place;
    if (stable) {
      kept->record = &r;
    } else {
      owned_.push_back(r);
      kept->record = &owned_.back();
    }
  }

  // Room for `n` ids without growing.
  void reserve(size_t n) { best_.reserve(n); }
  size_t size() const { return best_.size(); }

  // Whether `r`, offered as stable, is the version kept for its id.
  bool is_kept(const CausalRecord& r) const {
    const Kept* kept = best_.find(r.event_id);
    return kept && kept->record == &r;
  }

  // Every kept version, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    best_.for_each([&](const EventId&, const Kept& k) { f(*k.record); });
  }

 private:
  struct Kept {
    const CausalRecord* record;
    uint32_t place;
  };
  EventIdMap<Kept> best_;
  std::deque<CausalRecord> owned_;
  std::vector<std::shared_ptr<const SstReader>> readers_;
};

}  // namespace vexl
