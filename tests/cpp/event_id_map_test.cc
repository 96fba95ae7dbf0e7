#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/event_id.h"
#include "core/event_id_map.h"
#include "env_size.h"

namespace vexl {
namespace {

using vexl_test::env_size;

// A value that owns heap memory and counts its live instances, so that a
// slot destroyed twice, never, or read after a move shows up (under ASan as
// well as in the count).
struct Tracked {
  static inline int live = 0;
  std::vector<EventId> ids;

  Tracked() { ++live; }
  explicit Tracked(std::vector<EventId> v) : ids(std::move(v)) { ++live; }
  Tracked(const Tracked& o) : ids(o.ids) { ++live; }
  Tracked(Tracked&& o) noexcept : ids(std::move(o.ids)) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { --live; }
};

// Ids drawn from a pool that differ in a few chosen bytes only, so that
// overwrites and erases of present ids are common and hashes crowd.
struct Pool {
  std::vector<int> varying;  // byte positions that vary
  int values;                // each varying byte takes values 0..values-1
};

EventId draw(std::mt19937_64& rng, const Pool& pool) {
  EventId::Bytes b{};
  for (int pos : pool.varying) b[pos] = static_cast<uint8_t>(rng() % pool.values);
  return EventId(b);
}

std::map<EventId, std::vector<EventId>> contents(const EventIdMap<Tracked>& m) {
  std::map<EventId, std::vector<EventId>> out;
  m.for_each([&](const EventId& id, const Tracked& v) {
    EXPECT_TRUE(out.emplace(id, v.ids).second) << "visited twice: " << id.to_string();
  });
  return out;
}

void expect_agrees(const EventIdMap<Tracked>& m, const std::map<EventId, std::vector<EventId>>& oracle,
                   const std::vector<EventId>& absent_probes) {
  ASSERT_EQ(m.size(), oracle.size());
  ASSERT_EQ(m.empty(), oracle.empty());
  ASSERT_EQ(contents(m), oracle);
  for (const auto& [id, v] : oracle) {
    const Tracked* found = m.find(id);
    ASSERT_NE(found, nullptr) << id.to_string();
    ASSERT_EQ(found->ids, v);
  }
  for (const EventId& id : absent_probes) {
    if (oracle.count(id)) continue;
    ASSERT_EQ(m.find(id), nullptr) << id.to_string();
  }
}

// Operation counts are the long run's (VEXL_ID_MAP_OPS_PERCENT=100); CI runs
// a tenth of each, which still wraps the small tables thousands of times and
// grows the large ones through every doubling up to thousands of ids.
TEST(EventIdMap, RandomOperationsAgreeWithAnOrderedMap) {
  const uint64_t percent = env_size("VEXL_ID_MAP_OPS_PERCENT", 10);
  struct Case {
    const char* name;
    Pool pool;
    int ops;
    int check_every;
    unsigned erase_percent;
  };
  const Case cases[] = {
      // A dozen live ids at most: the table stays at its smallest size, and
      // runs wrap past its end over and over while erases shift them back.
      {"tiny pool, last byte", {{15}, 12}, 200000, 1, 45},
      {"tiny pool, first byte", {{0}, 12}, 200000, 1, 45},
      {"two bytes, mid pool", {{7, 8}, 24}, 100000, 97, 40},
      // Grows across several doublings, then shrinks through erases.
      {"many ids, growth", {{3, 9, 15}, 40}, 300000, 4999, 20},
      {"one byte per half", {{0, 8}, 256}, 200000, 4999, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(std::hash<std::string>{}(c.name));
    {
      EventIdMap<Tracked> m;
      std::map<EventId, std::vector<EventId>> oracle;
      std::vector<EventId> probes;
      for (int i = 0; i < 64; ++i) probes.push_back(draw(rng, c.pool));
      // Full checks keep their number: the interval shrinks with the count.
      const int ops = static_cast<int>(std::max<uint64_t>(1, c.ops * percent / 100));
      const int check_every =
          static_cast<int>(std::max<uint64_t>(1, c.check_every * percent / 100));
      for (int i = 0; i < ops; ++i) {
        const EventId id = draw(rng, c.pool);
        const unsigned roll = rng() % 100;
        if (roll < c.erase_percent) {
          ASSERT_EQ(m.erase(id), oracle.erase(id) == 1);
        } else if (roll < c.erase_percent + 20) {
          std::vector<EventId> v(rng() % 4, draw(rng, c.pool));
          m.insert_or_assign(id, Tracked(v));
          oracle[id] = std::move(v);
        } else if (roll < c.erase_percent + 35) {
          const EventId extra = draw(rng, c.pool);
          m[id].ids.push_back(extra);
          oracle[id].push_back(extra);
        } else if (roll < c.erase_percent + 50) {
          std::vector<EventId> v{draw(rng, c.pool)};
          auto [stored, inserted] = m.try_emplace(id, v);
          auto [want, want_inserted] = oracle.try_emplace(id, v);
          ASSERT_EQ(inserted, want_inserted);
          ASSERT_EQ(stored->ids, want->second);
        } else {
          const Tracked* found = m.find(id);
          auto want = oracle.find(id);
          ASSERT_EQ(found != nullptr, want != oracle.end());
          if (found) {
            ASSERT_EQ(found->ids, want->second);
          }
        }
        if (i % check_every == 0) expect_agrees(m, oracle, probes);
        ASSERT_EQ(Tracked::live, static_cast<int>(oracle.size()));
      }
      expect_agrees(m, oracle, probes);
      m.clear();
      oracle.clear();
      EXPECT_EQ(Tracked::live, 0);
      expect_agrees(m, oracle, probes);
      // Usable again after a clear.
      m[probes[0]].ids.push_back(probes[1]);
      oracle[probes[0]].push_back(probes[1]);
      expect_agrees(m, oracle, probes);
    }
    EXPECT_EQ(Tracked::live, 0) << "the destructor leaves entries alive";
  }
}

TEST(EventIdMap, TheAllZeroIdAndIdsOneByteApartAreDistinctKeys) {
  EventIdMap<int> m;
  EXPECT_EQ(m.find(EventId{}), nullptr);
  EXPECT_FALSE(m.erase(EventId{}));
  m[EventId{}] = -1;
  std::vector<EventId> ids{EventId{}};
  for (int pos = 0; pos < 16; ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      EventId::Bytes b{};
      b[pos] = static_cast<uint8_t>(1u << bit);
      ids.emplace_back(b);
      EXPECT_TRUE(m.try_emplace(ids.back(), pos * 8 + bit).second);
    }
  }
  ASSERT_EQ(m.size(), 129u);
  ASSERT_NE(m.find(EventId{}), nullptr);
  EXPECT_EQ(*m.find(EventId{}), -1);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(*m.find(ids[i]), static_cast<int>(i - 1));
  // Erasing the zero id keeps every neighbour reachable.
  EXPECT_TRUE(m.erase(EventId{}));
  EXPECT_EQ(m.find(EventId{}), nullptr);
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_NE(m.find(ids[i]), nullptr);
  m.insert_or_assign(EventId{}, 7);
  m.insert_or_assign(EventId{}, 8);
  EXPECT_EQ(*m.find(EventId{}), 8);
  EXPECT_EQ(m.size(), 129u);
}

TEST(EventIdMap, MovedFromMapIsEmptyAndReusable) {
  EventIdMap<Tracked> a;
  EventId::Bytes b{};
  for (int i = 0; i < 100; ++i) {
    b[15] = static_cast<uint8_t>(i);
    a[EventId(b)].ids.push_back(EventId(b));
  }
  EventIdMap<Tracked> moved(std::move(a));
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.find(EventId(b)), nullptr);
  a[EventId{}];
  EXPECT_EQ(a.size(), 1u);
  a = std::move(moved);
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(Tracked::live, 100);
  a.reserve(10000);
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(a.find(EventId(b))->ids, std::vector<EventId>{EventId(b)});
}

}  // namespace
}  // namespace vexl
