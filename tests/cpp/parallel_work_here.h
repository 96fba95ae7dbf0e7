// Checking that parallel work runs on the calling thread alone, as it must
// where the pool takes none: in a child made by fork(), and once the pool has
// ended as the process exits.
#pragma once

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "core/pool.h"

namespace vexl_test {

// Every form of parallel work, checked in the process that runs it. Returns
// 0 when each finished with the right answer on the calling thread alone.
inline int parallel_work_stays_on_this_thread() {
  if (vexl::pool::usable()) return 10;
  if (vexl::pool::max_concurrency() != 1) return 11;
  if (vexl::pool::thread_index() != -1) return 17;
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<size_t> elsewhere{0};
  auto note = [&] {
    if (std::this_thread::get_id() != self) ++elsewhere;
  };

  std::vector<int> seen(10'000, 0);
  vexl::pool::parallel_for(size_t{0}, seen.size(), [&](size_t i) {
    note();
    ++seen[i];
  });
  vexl::pool::parallel_for(tbb::blocked_range<size_t>(0, seen.size(), 16),
                     [&](const tbb::blocked_range<size_t>& r) {
                       note();
                       for (size_t i = r.begin(); i != r.end(); ++i) ++seen[i];
                     });
  for (int s : seen)
    if (s != 2) return 12;

  int a = 0, b = 0;
  vexl::pool::parallel_invoke(
      [&] {
        note();
        a = 1;
      },
      [&] {
        note();
        b = 2;
      });
  if (a != 1 || b != 2) return 13;

  std::vector<int> keys(5'000);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  vexl::pool::parallel_sort(keys.begin(), keys.end(), [&](int x, int y) {
    note();
    return x > y;
  });
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] != static_cast<int>(keys.size() - 1 - i)) return 14;

  if (vexl::pool::isolate([&] {
        note();
        return 42;
      }) != 42)
    return 15;
  return elsewhere == 0 ? 0 : 16;
}

}  // namespace vexl_test
