#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "context/working_memory_cache.h"
#include "core/causal_record.h"
#include "core/json_reader.h"
#include "core/tenant_id.h"

namespace vexl {

// Reaches the step counter, so that the importance tie-break (which only a
// saturated counter can reach) is testable without 2^64 operations.
class WorkingMemoryCacheTestPeer {
 public:
  static void set_step(WorkingMemoryCache& c, uint64_t step) {
    std::lock_guard lock(c.mu_);
    c.step_ = step;
  }
};

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A record whose payload's compact JSON is a string of exactly 4 * tokens
// bytes (quotes included), so its estimate is `tokens`.
CausalRecord record_of(uint64_t tokens, double importance = 0.5) {
  std::string body(4 * tokens - 2, 'x');
  CausalRecord r = CausalRecord::make(TenantId::make("acme"), MemoryScope::User,
                                      MemoryType::Ephemeral, JsonValue(body));
  r.importance = importance;
  return r;
}

TEST(WorkingMemoryCache, TokenEstimateTable) {
  struct Case {
    const char* payload;  // JSON text as read; written back compact and sorted
    uint64_t tokens;
  };
  const std::vector<Case> cases = {
      {R"({})", 1},                 // 2 bytes
      {R"("")", 1},                 // 2
      {R"(null)", 1},               // 4
      {R"("abc")", 2},              // 5
      {R"({"a":12})", 2},           // 8
      {R"({"a":123})", 3},          // 9
      {R"({ "b" : 1 , "a" : 2 })", 4},  // {"a":2,"b":1}: 13, spaces dropped
      {R"("\u00e9\u00e9")", 2},     // two 2-byte UTF-8 characters + quotes: 6
      {R"("\n")", 1},               // written as "\n": 4
      {R"([1,2,3,4,5,6,7,8])", 5},  // 17
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.payload);
    ASSERT_TRUE(v.ok()) << c.payload;
    CausalRecord r = CausalRecord::make(TenantId::make("acme"), MemoryScope::User,
                                        MemoryType::Ephemeral, *v);
    EXPECT_EQ(WorkingMemoryCache::estimate_tokens(r), c.tokens) << c.payload;
  }
  EXPECT_EQ(WorkingMemoryCache::estimate_tokens(record_of(7)), 7u);
}

// One operation of a scenario: insert (with tokens and importance), get or
// evict of the record named by a letter. A re-insert of a known letter keeps
// its id and takes the new size.
struct Op {
  enum Kind { Insert, Get, Evict } kind;
  char name;
  uint64_t tokens = 0;
  double importance = 0.5;
  bool expect = true;  // get: hit; evict: removed
};
Op ins(char n, uint64_t t, double imp = 0.5) { return {Op::Insert, n, t, imp}; }
Op get(char n, bool hit = true) { return {Op::Get, n, 0, 0, hit}; }
Op evict(char n, bool removed = true) { return {Op::Evict, n, 0, 0, removed}; }

struct Scenario {
  const char* what;
  uint64_t budget;
  uint64_t start_step;
  std::vector<Op> ops;
  std::string cached;  // letters left in the cache, sorted
  WorkingMemoryStats stats;
};

TEST(WorkingMemoryCache, BudgetAndEvictionTable) {
  const std::vector<Scenario> cases = {
      {"budget 0 keeps only the last record", 0, 0,
       {ins('A', 1), ins('B', 2), ins('C', 3)}, "C",
       {1, 3, 0, 0, 0, 2, 3}},
      {"least recently used goes first: a read refreshes", 10, 0,
       {ins('A', 4), ins('B', 4), get('A'), ins('C', 4)}, "AC",
       {2, 8, 10, 1, 0, 1, 4}},
      {"exactly at the budget evicts nothing", 8, 0,
       {ins('A', 4), ins('B', 4)}, "AB",
       {2, 8, 8, 0, 0, 0, 2}},
      {"evicts until the sum fits, oldest first", 12, 0,
       {ins('A', 4), ins('B', 4), ins('C', 4), get('A'), get('B'), ins('D', 4), ins('E', 4)},
       "BDE", {3, 12, 12, 2, 0, 2, 7}},
      {"one large record evicts several", 12, 0,
       {ins('A', 4), ins('B', 4), ins('C', 4), ins('D', 6)}, "CD",
       {2, 10, 12, 0, 0, 2, 4}},
      {"a record larger than the budget empties the cache and goes in", 5, 0,
       {ins('A', 2), ins('B', 2), ins('C', 9)}, "C",
       {1, 9, 5, 0, 0, 2, 3}},
      {"replacing a cached id may exceed the budget, without eviction", 10, 0,
       {ins('A', 4), ins('B', 4), ins('A', 8)}, "AB",
       {2, 12, 10, 0, 0, 0, 3}},
      {"the next new id then evicts until the sum fits", 10, 0,
       {ins('A', 4), ins('B', 4), ins('A', 8), ins('C', 1)}, "AC",
       {2, 9, 10, 0, 0, 1, 4}},
      {"replacing with a smaller record lowers the sum", 10, 0,
       {ins('A', 4), ins('A', 1)}, "A",
       {1, 1, 10, 0, 0, 0, 2}},
      {"a re-insert refreshes recency", 8, 0,
       {ins('A', 4), ins('B', 4), ins('A', 4), ins('C', 4)}, "AC",
       {2, 8, 8, 0, 0, 1, 4}},
      {"misses and hits count and advance the step", 100, 0,
       {get('A', false), ins('A', 1), get('A'), get('B', false)}, "A",
       {1, 1, 100, 1, 2, 0, 4}},
      {"evict of an unknown id changes nothing", 100, 0,
       {ins('A', 3), evict('B', false)}, "A",
       {1, 3, 100, 0, 0, 0, 1}},
      {"evict of a cached id counts and frees its tokens", 100, 0,
       {ins('A', 3), ins('B', 2), evict('A'), evict('A', false)}, "B",
       {1, 2, 100, 0, 0, 1, 2}},
      {"a saturated step ties; the lower importance goes first", 8, kMax - 1,
       {ins('A', 4, 0.9), ins('B', 4, 0.1), ins('C', 4, 0.5)}, "AC",
       {2, 8, 8, 0, 0, 1, kMax}},
      {"with ticks tied, a read no longer protects", 8, kMax - 2,
       {ins('A', 4, 0.2), ins('B', 4, 0.7), get('A'), ins('C', 4, 0.5)}, "BC",
       {2, 8, 8, 1, 0, 1, kMax}},
      {"below saturation recency wins over importance", 8, 0,
       {ins('A', 4, 0.9), ins('B', 4, 0.1), ins('C', 4, 0.5)}, "BC",
       {2, 8, 8, 0, 0, 1, 3}},
  };
  for (const Scenario& s : cases) {
    SCOPED_TRACE(s.what);
    WorkingMemoryCache cache("acme", "trace-1", s.budget);
    WorkingMemoryCacheTestPeer::set_step(cache, s.start_step);
    std::map<char, EventId> ids;
    std::map<char, CausalRecord> last;
    for (const Op& op : s.ops) {
      switch (op.kind) {
        case Op::Insert: {
          CausalRecord r = record_of(op.tokens, op.importance);
          if (ids.count(op.name)) r.event_id = ids[op.name];
          ids[op.name] = r.event_id;
          last.insert_or_assign(op.name, r);
          cache.insert(std::move(r));
          break;
        }
        case Op::Get: {
          EventId id = ids.count(op.name) ? ids[op.name] : EventId::generate();
          auto got = cache.get(id);
          EXPECT_EQ(got.has_value(), op.expect) << "get " << op.name;
          if (got && last.count(op.name)) {
            EXPECT_EQ(*got, last.at(op.name));
          }
          break;
        }
        case Op::Evict: {
          EventId id = ids.count(op.name) ? ids[op.name] : EventId::generate();
          EXPECT_EQ(cache.evict(id), op.expect) << "evict " << op.name;
          break;
        }
      }
    }
    // Probing with get changes the counters: compare them first.
    const WorkingMemoryStats st = cache.stats();
    EXPECT_EQ(st, s.stats) << "entries " << st.entries << " used " << st.used_tokens
                           << " budget " << st.budget_tokens << " hits " << st.hits
                           << " misses " << st.misses << " evictions " << st.evictions
                           << " step " << st.step;
    std::string cached;
    for (const auto& [name, id] : ids)
      if (cache.get(id).has_value()) cached.push_back(name);
    EXPECT_EQ(cached, s.cached);
  }
}

TEST(WorkingMemoryCache, HoldsCopiesAndKeepsItsTexts) {
  WorkingMemoryCache cache("acme", "turn 7: \u00e9", 100);
  EXPECT_EQ(cache.tenant_id(), "acme");
  EXPECT_EQ(cache.trace_id(), "turn 7: \u00e9");
  EXPECT_EQ(cache.stats(), (WorkingMemoryStats{0, 0, 100, 0, 0, 0, 0}));
  CausalRecord r = record_of(2);
  const EventId id = r.event_id;
  CausalRecord original = r;
  cache.insert(std::move(r));
  auto got = cache.get(id);
  ASSERT_TRUE(got.has_value());
  got->importance = 0.99;
  got->tags.push_back("changed");
  EXPECT_EQ(*cache.get(id), original);
}

// Run under ThreadSanitizer with
//   cmake -B build-tsan -DVEXL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug &&
//   build-tsan/tests/cpp/vexl_core_tests --gtest_filter='WorkingMemoryCache*'
TEST(WorkingMemoryCache, ConcurrentUseKeepsTheAccounts) {
  WorkingMemoryCache cache("acme", "t", 40);
  constexpr int kThreads = 4, kOps = 400;
  std::vector<std::vector<EventId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        CausalRecord r = record_of(1 + (i % 5));
        ids[t].push_back(r.event_id);
        cache.insert(std::move(r));
        (void)cache.get(ids[t][i / 2]);
        if (i % 7 == 0) (void)cache.evict(ids[t][i / 3]);
      }
    });
  }
  for (auto& th : threads) th.join();
  const WorkingMemoryStats st = cache.stats();
  EXPECT_EQ(st.step, uint64_t{2 * kThreads * kOps});
  EXPECT_EQ(st.hits + st.misses, uint64_t{kThreads * kOps});
  // The sum of the cached records' estimates is the used count, within budget
  // (every insert here is of a new id).
  uint64_t sum = 0, entries = 0;
  for (const auto& list : ids) {
    for (const EventId& id : list) {
      if (auto r = cache.get(id)) {
        sum += WorkingMemoryCache::estimate_tokens(*r);
        ++entries;
      }
    }
  }
  EXPECT_EQ(entries, st.entries);
  EXPECT_EQ(sum, st.used_tokens);
  EXPECT_LE(st.used_tokens, st.budget_tokens);
}

}  // namespace
}  // namespace vexl
