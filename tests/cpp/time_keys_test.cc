#include "engine/time_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vexl {
namespace {

EventId id_of(uint32_t n) {
  EventId::Bytes b{};
  for (size_t i = 0; i < 4; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return EventId(b);
}

// Keys whose order is known: key n is older than key n + 1. Pairs of keys
// share a timestamp so that the id decides between them.
TimeKey key_of(uint32_t n) { return TimeKey{HybridTimestamp{1000 + n / 2, 0}, id_of(n), nullptr}; }

// `runs` ascending runs of about equal length over the keys 0..n-1,
// interleaved so that every run spans the whole range (as tables written
// over the same hours do).
std::vector<TimeKey> in_runs(uint32_t n, uint32_t runs) {
  std::vector<TimeKey> keys;
  for (uint32_t r = 0; r < runs; ++r)
    for (uint32_t k = r; k < n; k += runs) keys.push_back(key_of(k));
  return keys;
}

std::vector<uint32_t> order_of(const std::vector<TimeKey>& keys) {
  std::vector<uint32_t> out;
  for (const TimeKey& k : keys) {
    uint32_t n = 0;
    for (size_t i = 12; i < 16; ++i) n = n << 8 | k.id.bytes()[i];
    out.push_back(n);
  }
  return out;
}

TEST(TimeKeys, SortOldestFirstGivesTheOrderOfAFullSort) {
  std::mt19937 rng(7);
  std::vector<TimeKey> shuffled = in_runs(5000, 1);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<TimeKey> descending = in_runs(300, 1);
  std::reverse(descending.begin(), descending.end());
  struct Case {
    const char* name;
    std::vector<TimeKey> keys;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one key", in_runs(1, 1)},
      {"sorted already", in_runs(1000, 1)},
      {"two runs", in_runs(1000, 2)},
      {"four runs of unequal length", in_runs(1001, 4)},
      {"an odd number of runs", in_runs(999, 7)},
      {"the most runs merged", in_runs(3200, 32)},
      {"one run more than merged", in_runs(3300, 33)},
      {"descending, a run per key", descending},
      {"shuffled", shuffled},
  };
  for (const Case& c : cases) {
    std::vector<TimeKey> expected = c.keys;
    std::sort(expected.begin(), expected.end(), older_key);
    std::vector<TimeKey> got = c.keys;
    sort_oldest_first(got);
    EXPECT_EQ(order_of(got), order_of(expected)) << c.name;
  }
}

}  // namespace
}  // namespace vexl
