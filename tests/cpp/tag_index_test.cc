#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/event_id.h"
#include "index/event_id_set.h"
#include "index/tag_index.h"

namespace vexl {
namespace {

EventId id_of(uint8_t n) {
  EventId::Bytes b{};
  b[15] = n;
  return EventId(b);
}

std::vector<EventId> sorted(std::vector<EventId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TagIndex, LookupsFollowTenantAndExactTag) {
  TagIndex idx;
  idx.insert("t1", id_of(1), {"red", "blue"});
  idx.insert("t1", id_of(2), {"red", "red"});
  idx.insert("t1", id_of(1), {"red"});
  idx.insert("t2", id_of(3), {"red"});
  idx.insert("t1", id_of(4), {"Red"});
  idx.insert("t1", id_of(5), {});
  idx.insert("a", id_of(6), {"bc"});
  struct Case {
    const char* tenant;
    const char* tag;
    std::vector<EventId> want;
  };
  const Case cases[] = {
      {"t1", "red", {id_of(1), id_of(2)}},  // repeats stored once
      {"t1", "blue", {id_of(1)}},
      {"t1", "Red", {id_of(4)}},            // case-sensitive
      {"t2", "red", {id_of(3)}},            // tenants kept apart
      {"t3", "red", {}},                    // unknown tenant
      {"t1", "green", {}},                  // unknown tag
      {"ab", "c", {}},                      // no key collision across the split
      {"a", "bc", {id_of(6)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tenant) + "/" + c.tag);
    EXPECT_EQ(sorted(idx.get(c.tenant, c.tag)), c.want);
  }
}

// A bulk insert, below and past the size where it splits the keys among
// tasks, leaves every key's ids in the order one-by-one inserts leave them:
// repeated ids, repeated tags in one item, tenants sharing tags, an empty tag.
// Counts and lists from an offset agree with the whole list, which holds
// each id once in the order it was first added.
TEST(TagIndex, CountAndTheIdsFromAnOffset) {
  TagIndex idx;
  for (uint8_t n : {5, 3, 5, 9, 1}) idx.insert("t", id_of(n), {"x"});
  const std::vector<EventId> all{id_of(5), id_of(3), id_of(9), id_of(1)};
  ASSERT_EQ(idx.get("t", "x"), all);
  EXPECT_EQ(idx.count("t", "x"), all.size());
  EXPECT_EQ(idx.count("t", "y"), 0u);
  EXPECT_EQ(idx.count("u", "x"), 0u);
  for (size_t from = 0; from <= all.size() + 1; ++from) {
    const std::vector<EventId> want(all.begin() + std::min(from, all.size()), all.end());
    EXPECT_EQ(idx.get("t", "x", from), want) << from;
  }
  EXPECT_TRUE(idx.get("t", "y", 0).empty());
}

TEST(TagIndex, BulkInsertKeepsTheOrderOfInsertsOneByOne) {
  for (const size_t n : {size_t{1000}, size_t{70'000}}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(n);
    const std::vector<std::string> tenants{"t1", "t2", "a", "ab"};
    std::vector<std::string> tags{"", "c", "bc", "hot"};
    for (int k = 0; k < 40; ++k) tags.push_back("tag" + std::to_string(k));
    struct Stored {
      std::string tenant;
      EventId id;
      std::vector<std::string> tags;
    };
    std::vector<Stored> items;
    for (size_t i = 0; i < n; ++i) {
      EventId::Bytes b{};
      const uint64_t x = rng() % (n / 2);  // about half the ids repeat
      std::memcpy(b.data(), &x, sizeof x);
      Stored s{tenants[rng() % tenants.size()], EventId(b), {}};
      for (size_t t = rng() % 4; t > 0; --t) s.tags.push_back(tags[rng() % tags.size()]);
      items.push_back(std::move(s));
    }
    TagIndex one_by_one, bulk;
    for (const Stored& s : items) one_by_one.insert(s.tenant, s.id, s.tags);
    bulk.insert_each(items.size(), [&](size_t i) {
      return TagIndex::Item{items[i].tenant, items[i].id, items[i].tags};
    });
    size_t compared = 0;
    for (const std::string& tenant : tenants)
      for (const std::string& tag : tags) {
        ASSERT_EQ(bulk.get(tenant, tag), one_by_one.get(tenant, tag)) << tenant << "/" << tag;
        compared += one_by_one.get(tenant, tag).size();
      }
    EXPECT_GT(compared, n / 2);
  }
}

TEST(EventIdSet, KeepsFirstInsertionOrderAndAgreesWithAnOrderedSet) {
  // Ids that share all but a few bytes stress the probing; the count crosses
  // several growths.
  std::mt19937_64 rng(3);
  EventIdSet set;
  std::set<EventId> oracle;
  std::vector<EventId> order;
  for (int i = 0; i < 20000; ++i) {
    EventId::Bytes b{};
    b[0] = 0x01;
    b[15] = static_cast<uint8_t>(rng() % 64);
    b[9] = static_cast<uint8_t>(rng() % 64);
    b[3] = static_cast<uint8_t>(rng() % 4);
    const EventId id(b);
    const bool fresh = oracle.insert(id).second;
    EXPECT_EQ(set.insert(id), fresh);
    if (fresh) order.push_back(id);
  }
  EXPECT_EQ(set.ids(), order);
  EXPECT_EQ(set.size(), oracle.size());
  for (const EventId& id : oracle) EXPECT_TRUE(set.contains(id));
  EXPECT_FALSE(set.contains(EventId{}));
  EXPECT_FALSE(EventIdSet{}.contains(EventId{}));
}

TEST(TagIndexConcurrency, ParallelInsertsAndReadsLoseNothing) {
  TagIndex idx;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        idx.insert("tenant", id_of(static_cast<uint8_t>(t * 50 + i)),
                   {"shared", "tag" + std::to_string(i % 5)});
        (void)idx.get("tenant", "shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(idx.get("tenant", "shared").size(), 200u);
  EXPECT_EQ(idx.get("tenant", "tag0").size(), 40u);
}

}  // namespace
}  // namespace vexl
