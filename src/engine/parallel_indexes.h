// Work over many independent items, split across the worker pool when
// there is enough of it to pay for the split.
#pragma once

#include <cstddef>

#include "core/pool.h"

namespace vexl {

// Calls fn(i) for every i in [0, n): on the calling thread when n is below
// two chunks of `grain`, else in chunks on the pool. fn may write only what
// belongs to its own i, so the result does not depend on the split.
template <class F>
void for_each_index(size_t n, size_t grain, const F& fn) {
  auto run = [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) fn(i);
  };
  const tbb::blocked_range<size_t> all(0, n, grain);
  if (n < 2 * grain) run(all);
  else pool::parallel_for(all, run);
}

}  // namespace vexl
