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

  // `stable`: `r` outlives this object (a held table reader's record).
  void offer(const CausalRecord& r, bool stable) {
    auto [it, fresh] = best_.try_emplace(r.event_id, nullptr);
    if (!fresh && !is_newer_version(r, *it->second)) return;
    if (stable) {
      it->second = &r;
    } else {
      owned_.push_back(r);
      it->second = &owned_.back();
    }
  }

  size_t size() const { return best_.size(); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, r] : best_) f(*r);
  }

 private:
  std::unordered_map<EventId, const CausalRecord*, EventIdHash> best_;
  std::deque<CausalRecord> owned_;
  std::vector<std::shared_ptr<const SstReader>> readers_;
};

}  // namespace vexl
