#include "engine/time_keys.h"

#include <algorithm>

#include "core/pool.h"

namespace vexl {
namespace {

// Past this many runs the merge's levels cost more than the pool's sort.
constexpr size_t kMaxMergedRuns = 32;

}  // namespace

void sort_oldest_first(std::vector<TimeKey>& keys) {
  // bounds[r] is where run r begins; the last entry is the end.
  std::vector<size_t> bounds{0};
  for (size_t i = 1; i < keys.size(); ++i) {
    if (!older_key(keys[i], keys[i - 1])) continue;
    if (bounds.size() == kMaxMergedRuns) {
      pool::parallel_sort(keys.begin(), keys.end(), older_key);
      return;
    }
    bounds.push_back(i);
  }
  bounds.push_back(keys.size());
  std::vector<TimeKey> merged;
  while (bounds.size() > 2) {
    merged.resize(keys.size());
    const size_t runs = bounds.size() - 1;
    // Runs 2j and 2j + 1 merge into one; an odd last run is copied over.
    pool::parallel_for(size_t{0}, (runs + 1) / 2, [&](size_t j) {
      const auto at = [&](size_t r) { return static_cast<ptrdiff_t>(bounds[std::min(r, runs)]); };
      std::merge(keys.begin() + at(2 * j), keys.begin() + at(2 * j + 1),
                 keys.begin() + at(2 * j + 1), keys.begin() + at(2 * j + 2),
                 merged.begin() + at(2 * j), older_key);
    });
    std::vector<size_t> next;
    for (size_t r = 0; r < runs; r += 2) next.push_back(bounds[r]);
    next.push_back(keys.size());
    bounds = std::move(next);
    keys.swap(merged);
  }
}

}  // namespace vexl
