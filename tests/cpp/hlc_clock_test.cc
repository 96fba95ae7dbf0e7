#include "mvcc/hlc_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexl {
namespace {

using TS = HybridTimestamp;
using Observe = HlcClock::Observe;

constexpr uint64_t kDay = 86'400'000;

// A wall clock the test sets by hand.
struct FakeWall {
  std::atomic<uint64_t> ms{0};
  WallClockMs fn() {
    return [this] { return ms.load(); };
  }
};

std::string str(TS ts) {
  return "(" + std::to_string(ts.wall_ms) + ", " + std::to_string(ts.logical) + ")";
}

TEST(HlcClock, NowFollowsTheWallClockOrCountsWhileItIsBehind) {
  struct Case {
    const char* name;
    TS last;
    uint64_t pt;
    TS want;
  };
  const Case cases[] = {
      {"wall clock ahead resets logical", {100, 7}, 101, {101, 0}},
      {"wall clock far ahead", {100, 65535}, 5000, {5000, 0}},
      {"wall clock equal counts", {100, 7}, 100, {100, 8}},
      {"wall clock behind counts", {100, 7}, 50, {100, 8}},
      {"last logical below the limit", {100, 65534}, 100, {100, 65535}},
      {"logical exhausted carries into wall", {100, 65535}, 100, {101, 0}},
      {"carry with the wall clock behind", {100, 65535}, 3, {101, 0}},
      {"fresh clock", {0, 0}, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    FakeWall wall;
    wall.ms = c.pt;
    HlcClock clock(c.last, wall.fn());
    TS got = clock.now();
    EXPECT_EQ(got, c.want) << c.name << ": got " << str(got);
    EXPECT_EQ(clock.last(), c.want) << c.name;
  }
}

TEST(HlcClock, ObserveMergesRemoteStamps) {
  struct Case {
    const char* name;
    TS last;
    uint64_t pt;
    TS remote;
    TS want;
  };
  const Case cases[] = {
      {"remote ahead of clock and wall", {100, 3}, 90, {200, 7}, {200, 8}},
      {"remote ahead of clock, wall further ahead keeps remote logical", {100, 3}, 300,
       {200, 7}, {300, 8}},
      {"equal wall parts take the greater logical", {100, 5}, 100, {100, 100}, {100, 101}},
      {"equal wall parts, remote logical lower", {100, 50}, 90, {100, 10}, {100, 51}},
      {"equal wall parts, equal logical", {100, 50}, 90, {100, 50}, {100, 51}},
      {"remote behind, wall behind", {100, 5}, 90, {50, 999}, {100, 6}},
      {"remote behind, wall ahead", {100, 5}, 150, {99, 9}, {150, 0}},
      {"remote equal wall, wall clock ahead", {100, 5}, 150, {100, 9000}, {150, 0}},
      {"remote logical exhausted carries", {100, 0}, 90, {200, 65535}, {201, 0}},
      {"equal wall parts, remote logical exhausted", {100, 5}, 100, {100, 65535}, {101, 0}},
      {"last logical exhausted, remote behind", {100, 65535}, 90, {50, 1}, {101, 0}},
      {"exactly one day ahead is merged", {100, 0}, 1000, {1000 + kDay, 4},
       {1000 + kDay, 5}},
  };
  for (const Case& c : cases) {
    FakeWall wall;
    wall.ms = c.pt;
    HlcClock clock(c.last, wall.fn());
    EXPECT_EQ(clock.observe(c.remote.wall_ms, c.remote.logical), Observe::Merged) << c.name;
    EXPECT_EQ(clock.last(), c.want) << c.name << ": got " << str(clock.last());
    // Whatever was merged, the next stamp is above both inputs.
    TS next = clock.now();
    EXPECT_GT(next, c.remote) << c.name;
    EXPECT_GT(next, c.last) << c.name;
  }
}

TEST(HlcClock, ObserveRefusesStampsTooFarAheadOrOutOfRange) {
  struct Case {
    const char* name;
    uint64_t pt;
    TS remote;
    Observe want;
  };
  const uint64_t limit = HlcClock::kWallLimit;
  const Case cases[] = {
      {"one ms beyond one day ahead", 1000, {1000 + kDay + 1, 0}, Observe::TooFarAhead},
      {"years ahead", 1'700'000'000'000, {1'700'000'000'000 + 400 * kDay, 0},
       Observe::TooFarAhead},
      {"wall at 2^48", limit - 10, {limit, 0}, Observe::WallOutOfRange},
      {"wall at 2^64 - 1", limit - 10, {UINT64_MAX, 0}, Observe::WallOutOfRange},
  };
  for (const Case& c : cases) {
    FakeWall wall;
    wall.ms = c.pt;
    const TS start{c.pt - 5, 3};
    HlcClock clock(start, wall.fn());
    EXPECT_EQ(clock.observe(c.remote.wall_ms, c.remote.logical), c.want) << c.name;
    EXPECT_EQ(clock.last(), start) << c.name << ": a refused stamp must not move the clock";
  }
  // The largest 48-bit wall part is merged when within a day of the clock.
  FakeWall wall;
  wall.ms = limit - 1 - 5;
  HlcClock clock({0, 0}, wall.fn());
  EXPECT_EQ(clock.observe(limit - 1, 2), Observe::Merged);
  EXPECT_EQ(clock.last(), (TS{limit - 1, 3}));
}

TEST(HlcClock, WallPartIsHeldUntilTheWallClockCatchesUp) {
  FakeWall wall;
  wall.ms = 1000;
  HlcClock clock({900, 0}, wall.fn());
  ASSERT_EQ(clock.observe(5000, 7), Observe::Merged);
  EXPECT_EQ(clock.last(), (TS{5000, 8}));
  EXPECT_EQ(clock.now(), (TS{5000, 9}));
  wall.ms = 4999;
  EXPECT_EQ(clock.now(), (TS{5000, 10}));
  wall.ms = 5001;
  EXPECT_EQ(clock.now(), (TS{5001, 0}));
}

TEST(HlcClock, StampsStayUniqueAcrossTheLogicalCarry) {
  // The wall clock frozen behind the last stamp: 2^16 + 10 stamps in a row
  // cross two carries and every one is greater than the one before.
  FakeWall wall;
  wall.ms = 10;
  HlcClock clock({100, 65530}, wall.fn());
  TS prev = clock.last();
  for (int i = 0; i < 65536 + 10; ++i) {
    TS ts = clock.now();
    ASSERT_GT(ts, prev) << "at " << i;
    prev = ts;
  }
  // 5 stamps to (100, 65535), 65,536 on wall 101, the rest on wall 102.
  EXPECT_EQ(prev, (TS{102, 4}));
}

TEST(HlcClock, SystemWallClockIsMillisecondsSinceEpoch) {
  uint64_t a = system_wall_ms();
  // 2020-01-01 and 2200-01-01 in ms: a sanity range, not a timing check.
  EXPECT_GT(a, 1'577'836'800'000u);
  EXPECT_LT(a, 7'258'118'400'000u);
  HlcClock clock;  // default source is the system clock
  EXPECT_GE(clock.now().wall_ms, a);
}

int env_count(const char* name, int dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  int n = std::atoi(v);
  return n > 0 ? n : dflt;
}

// Many threads call now(); every stamp is unique and each thread sees its
// own stamps strictly increase. Run with the system clock and with a frozen
// wall clock near the logical limit, so the carry is crossed under
// contention.
TEST(HlcClockConcurrency, ManyThreadsGetUniqueIncreasingStamps) {
  const int threads = 8;
  const int per_thread = env_count("VEXL_HLC_STAMPS_PER_THREAD", 20000);
  FakeWall frozen;
  frozen.ms = 50;
  struct Setup {
    const char* name;
    TS start;
    WallClockMs wall;
  };
  const Setup setups[] = {
      {"system clock", {0, 0}, {}},
      {"frozen wall clock across the carry", {100, 60000}, frozen.fn()},
  };
  for (const Setup& setup : setups) {
    HlcClock clock(setup.start, setup.wall);
    std::vector<std::vector<TS>> got(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        got[t].reserve(per_thread);
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        for (int i = 0; i < per_thread; ++i) got[t].push_back(clock.now());
      });
    }
    for (auto& th : pool) th.join();

    std::set<std::pair<uint64_t, uint16_t>> all;
    for (int t = 0; t < threads; ++t) {
      for (size_t i = 0; i < got[t].size(); ++i) {
        if (i > 0) {
          ASSERT_GT(got[t][i], got[t][i - 1]) << setup.name << " thread " << t;
        }
        ASSERT_GT(got[t][i], setup.start) << setup.name;
        all.emplace(got[t][i].wall_ms, got[t][i].logical);
      }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(threads) * per_thread)
        << setup.name << ": a stamp was issued twice";
    EXPECT_EQ(clock.last(), (TS{std::prev(all.end())->first, std::prev(all.end())->second}))
        << setup.name;
  }
}

}  // namespace
}  // namespace vexl
