#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "forked_child.h"
#include "index/vector_index.h"
#include "vector_hnsw/bucketed.h"
#include "vector_test_util.h"

namespace vexl {
namespace {

using vexl_test::clustered;
using vexl_test::vid;

constexpr uint64_t kHour = 3'600'000;

// hnswlib 0.6.2's graph insertion nests its per-node locks in an order that
// ThreadSanitizer reports as a potential deadlock (inside the library, even
// on one thread); under TSan only the tests that never build a graph run.
#if defined(__SANITIZE_THREAD__)
#define SKIP_IF_GRAPH_UNDER_TSAN() GTEST_SKIP() << "builds an hnswlib graph"
#else
#define SKIP_IF_GRAPH_UNDER_TSAN() (void)0
#endif

std::vector<SearchHit> hits(std::initializer_list<std::pair<uint32_t, float>> l) {
  std::vector<SearchHit> out;
  for (auto [id, s] : l) out.push_back({vid(id), s});
  return out;
}

std::set<EventId> ids(const std::vector<SearchHit>& h) {
  std::set<EventId> s;
  for (const auto& x : h) s.insert(x.event_id);
  return s;
}

// An exact bucket's answer by its definition: dot products summed in index
// order, clamped to [0, 1], at least `min`, stably sorted, the first k.
using Rows = std::vector<std::pair<EventId, std::vector<float>>>;
std::vector<SearchHit> one_scan(const Rows& rows, const std::vector<float>& q, size_t k,
                                float min) {
  std::vector<SearchHit> out;
  for (const auto& [id, v] : rows) {
    float s = 0;
    for (size_t j = 0; j < q.size(); ++j) s += q[j] * v[j];
    s = std::clamp(s, 0.0f, 1.0f);
    if (s >= min) out.push_back({id, s});
  }
  std::stable_sort(out.begin(), out.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.similarity > b.similarity;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

// The first vector after data[of] whose dot product with it is not positive.
size_t first_opposite(const std::vector<std::vector<float>>& data, size_t of) {
  size_t i = of + 1;
  auto dot = [&](size_t a, size_t b) {
    float s = 0;
    for (size_t j = 0; j < data[a].size(); ++j) s += data[a][j] * data[b][j];
    return s;
  };
  while (dot(of, i) > 0.0f) ++i;
  return i;
}

TEST(TimeBucketedHnsw, ExactBucketCases) {
  TimeBucketedHnsw idx;
  idx.insert("t", vid(1), {1, 0}, 10, 0);
  idx.insert("t", vid(2), {NAN, 0}, 10, 0);      // dropped at insert
  idx.insert("t", vid(3), {-1, 0}, 20, 0);       // negative dot: 0
  idx.insert("t", vid(4), {2, 0}, 30, 0);        // dot above 1: 1
  idx.insert("t", vid(5), {1, 0, 0}, 40, 0);     // other length: never in an exact bucket
  idx.insert("t", vid(6), {1, 0}, kHour + 1, 0); // next bucket, ties come after
  idx.insert("t", vid(7), {0.5f, 0}, kHour - 1, 0);
  struct Case {
    const char* name;
    const char* tenant;
    std::vector<float> q;
    size_t k;
    std::optional<TimeRange> range;
    float min;
    std::vector<SearchHit> want;
  };
  const Case cases[] = {
      {"unknown tenant", "x", {1, 0}, 5, {}, 0.0f, {}},
      {"k zero", "t", {1, 0}, 0, {}, 0.0f, {}},
      {"clamped, merged across buckets, ties in bucket order", "t", {1, 0}, 10, {}, 0.0f,
       hits({{1, 1.0f}, {4, 1.0f}, {6, 1.0f}, {7, 0.5f}, {3, 0.0f}})},
      {"min filters", "t", {1, 0}, 10, {}, 0.75f, hits({{1, 1.0f}, {4, 1.0f}, {6, 1.0f}})},
      {"range limits buckets and entries", "t", {1, 0}, 10, TimeRange{{20, 0}, {kHour + 1, 0}},
       0.0f, hits({{4, 1.0f}, {6, 1.0f}, {7, 0.5f}, {3, 0.0f}})},
      {"inverted range", "t", {1, 0}, 10, TimeRange{{kHour, 0}, {0, 0}}, 0.0f, {}},
      {"k cuts the merged list", "t", {1, 0}, 2, {}, 0.0f, hits({{1, 1.0f}, {4, 1.0f}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idx.search(c.tenant, c.q, c.k, c.range, c.min), c.want);
  }
  EXPECT_EQ(idx.as_any(), typeid(TimeBucketedHnsw));
}

// A graph bucket must find what brute force finds; 5,000 vectors keep it fast.
TEST(TimeBucketedHnsw, GraphRecallAgainstBruteForce) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  const size_t n = 5000, dim = 48;
  auto data = clustered(n + 100, dim, 40, 5);
  TimeBucketedHnsw hnsw;
  VectorIndex flat;
  for (size_t i = 0; i < n; ++i) {
    hnsw.insert("t", vid(i), data[i], 1000 + i, 0);
    flat.insert("t", vid(i), data[i], 1000 + i, 0);
  }
  // Searches answer exactly until a graph is built; this test is about the graph.
  hnsw.build_all();
  size_t found = 0, total = 0;
  for (size_t q = n; q < n + 100; ++q) {
    auto want = flat.search("t", data[q], 10, {}, 0.0f);
    auto got = hnsw.search("t", data[q], 10, {}, 0.0f);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].similarity, got[i].similarity);
    auto w = ids(want);
    for (const auto& h : got) found += w.count(h.event_id);
    total += want.size();
  }
  EXPECT_GE(double(found) / double(total), 0.95);
}

TEST(TimeBucketedHnsw, BuildThresholdAndGraphCaps) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  TimeBucketedHnsw idx(kHour, 64);
  auto data = clustered(200, 8, 4, 9);
  for (size_t i = 0; i < 63; ++i) idx.insert("t", vid(i), data[i], 0, 0);
  idx.insert("t", vid(999), {1, 0, 0}, 0, 0);  // the 64th entry, another length
  // Below the threshold: exact, so k above 100 returns all 63 matches.
  auto exact = idx.search("t", data[0], 500, {}, 0.0f);
  for (size_t i = 64; i < 200; ++i) idx.insert("t", vid(i), data[i], 0, 0);
  idx.build_all();  // a search would answer exactly until the graph is built
  auto graph = idx.search("t", data[0], 500, {}, -1.0f);
  EXPECT_LE(graph.size(), 100u);  // a graph bucket yields at most ef candidates
  EXPECT_EQ(graph.front().event_id, vid(0));
  EXPECT_EQ(ids(graph).count(vid(999)), 0u);
  // A query of the odd length is answered exactly from the same bucket.
  EXPECT_EQ(idx.search("t", {1, 0, 0}, 5, {}, 0.0f), hits({{999, 1.0f}}));
  EXPECT_GE(exact.size(), 1u);
}

TEST(TimeBucketedHnsw, ReinsertReplacesAndNeverDuplicates) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  TimeBucketedHnsw idx(kHour, 64);
  const size_t n = 2000;
  auto data = clustered(n, 16, 40, 21);
  for (size_t i = 0; i < n; ++i) idx.insert("t", vid(i), data[i], 0, 0);
  ASSERT_EQ(idx.search("t", data[5], 1, {}, 0.0f).front().event_id, vid(5));
  // A target far from id 5's old vector: a graph still holding the old
  // vector would not lead a search for the target to id 5.
  const size_t far = first_opposite(data, 5);
  idx.insert("t", vid(5), data[far], 0, 0);
  auto after = idx.search("t", data[far], 200, {}, -1.0f);
  EXPECT_EQ(ids(after).size(), after.size());
  EXPECT_EQ(ids({after.begin(), after.begin() + 2}), (std::set<EventId>{vid(5), vid(far)}));
  // Moving id 7 to another bucket removes it from the first.
  idx.insert("t", vid(7), data[7], 5 * kHour, 0);
  auto moved = idx.search("t", data[7], 500, {}, -1.0f);
  EXPECT_EQ(std::count_if(moved.begin(), moved.end(),
                          [](const SearchHit& h) { return h.event_id == vid(7); }),
            1);
  EXPECT_EQ(idx.search("t", data[7], 1, TimeRange{{5 * kHour, 0}, {5 * kHour, 0}}, 0.0f),
            hits({{7, 1.0f}}));
  auto snap = idx.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].entries.size(), n - 1);
  EXPECT_EQ(snap[1].entries.size(), 1u);
}

TEST(TimeBucketedHnsw, AppendsAfterABuildAreFound) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  TimeBucketedHnsw idx(kHour, 64);
  auto data = clustered(400, 16, 8, 33);
  for (size_t i = 0; i < 200; ++i) idx.insert("t", vid(i), data[i], 0, 0);
  ASSERT_EQ(idx.search("t", data[0], 1, {}, 0.0f).size(), 1u);  // builds
  for (size_t i = 200; i < 400; ++i) {
    idx.insert("t", vid(i), data[i], 0, 0);
    if (i % 50 == 0) (void)idx.search("t", data[i], 1, {}, 0.0f);  // extends
  }
  size_t self = 0;
  for (size_t i = 200; i < 400; ++i)
    self += idx.search("t", data[i], 1, {}, 0.0f).front().event_id == vid(i);
  EXPECT_GE(self, 195u);
}

TEST(TimeBucketedHnsw, VectorIndexPassesThrough) {
  auto h = std::make_shared<TimeBucketedHnsw>();
  VectorIndex idx(h);
  idx.insert("t", vid(1), {0, 1}, 0, 0);
  EXPECT_EQ(idx.strategy_name(), "hnsw");
  EXPECT_EQ(idx.search("t", {0, 1}, 3, {}, 0.0f), hits({{1, 1.0f}}));
  EXPECT_EQ(h->snapshot().size(), 1u);
}

// Inserts and searches from several threads over two tenants; buckets stay
// below the build size so the run checks the index's own locking.
TEST(TimeBucketedHnswConcurrency, ParallelInsertsAndSearchesLoseNothing) {
  TimeBucketedHnsw idx;
  auto data = clustered(400, 8, 4, 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const char* tenant = t % 2 ? "odd" : "even";
      for (size_t i = 0; i < 100; ++i) {
        size_t n = t * 100 + i;
        idx.insert(tenant, vid(n), data[n], (n % 3) * kHour, 0);
        (void)idx.search(tenant, data[n], 5, {}, 0.0f);
        (void)idx.snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  for (const auto& r : idx.snapshot()) total += r.entries.size();
  EXPECT_EQ(total, 400u);
  EXPECT_EQ(idx.search("odd", data[150], 1, {}, 0.0f), hits({{150, 1.0f}}));
}

// A bucket too large to build inside a search is scanned exactly, in parts
// on the pool: the parts' merge must give one scan's list, tie order
// included (vectors repeat, so most similarities tie).
TEST(TimeBucketedHnsw, LargeExactScanMatchesOneScan) {
  const size_t n = 10'000, dim = 8;
  auto distinct = clustered(40, dim, 4, 17);
  TimeBucketedHnsw idx(kHour, SIZE_MAX);
  Rows rows;
  for (size_t i = 0; i < n; ++i) {
    idx.insert("t", vid(i), distinct[(i * 7) % 40], 1000, 0);
    rows.emplace_back(vid(i), distinct[(i * 7) % 40]);
  }
  for (size_t k : {1, 10, 300, 5000, 20'000}) {
    for (size_t q = 0; q < 5; ++q) {
      SCOPED_TRACE(testing::Message() << "k " << k << " query " << q);
      EXPECT_EQ(idx.search("t", distinct[q], k, {}, -1.0f), one_scan(rows, distinct[q], k, -1.0f));
      EXPECT_EQ(idx.search("t", distinct[q], k, TimeRange{{1000, 0}, {1000, 0}}, 0.5f),
                one_scan(rows, distinct[q], k, 0.5f));
    }
  }
}

// Inserts data[i] under vid(first + i) into tenant "t" at time 0.
Rows insert_rows(TimeBucketedHnsw& idx, const std::vector<std::vector<float>>& data,
                 size_t first) {
  Rows rows;
  for (size_t i = 0; i < data.size(); ++i) {
    idx.insert("t", vid(first + i), data[i], 0, 0);
    rows.emplace_back(vid(first + i), data[i]);
  }
  return rows;
}

// Background builds kept by a test and run when it says. The guard goes
// after the index: jobs left unrun (a failed assertion) are then dropped
// before the index waits for them.
struct KeptJobs {
  std::vector<std::function<void()>> jobs;
  BuildRunner runner() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  struct DropUnrun {
    KeptJobs& kept;
    ~DropUnrun() { kept.jobs.clear(); }
  };
};

// Background builds, run when the test says: until a bucket's graph is
// published its searches are exact, one build runs per bucket, and a build
// of entries since replaced is thrown away.
TEST(TimeBucketedHnsw, BackgroundBuildIsPublishedOnlyForCurrentEntries) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  HnswParams params;
  params.background_build_size = 1000;
  KeptJobs kept;
  TimeBucketedHnsw idx(kHour, 64, params, kept.runner());
  KeptJobs::DropUnrun drop{kept};
  auto& jobs = kept.jobs;
  const size_t n = 2000;
  auto data = clustered(n, 16, 40, 5);
  Rows rows = insert_rows(idx, data, 0);
  // An exact answer holds 500 entries; a graph's at most ef (100).
  auto is_exact = [&](size_t q) {
    auto got = idx.search("t", data[q], 500, {}, -1.0f);
    EXPECT_EQ(got.size() == 500, got == one_scan(rows, data[q], 500, -1.0f));
    return got.size() == 500;
  };
  EXPECT_TRUE(is_exact(0));
  EXPECT_TRUE(is_exact(1));
  ASSERT_EQ(jobs.size(), 1u);

  // Id 5 moves far away while the build waits: that build must not be
  // published, and the next search starts another.
  const size_t far = first_opposite(data, 5);
  idx.insert("t", vid(5), data[far], 0, 0);
  rows[5].second = data[far];
  jobs[0]();
  EXPECT_TRUE(is_exact(2));
  ASSERT_EQ(jobs.size(), 2u);

  // Entries appended before the build runs are in its graph.
  auto more = clustered(50, 16, 40, 99);
  for (size_t i = n; i < n + 50; ++i) idx.insert("t", vid(i), more[i - n], 0, 0);
  jobs[1]();
  EXPECT_FALSE(is_exact(3));
  auto after = idx.search("t", data[far], 2, {}, -1.0f);
  EXPECT_EQ(ids(after), (std::set<EventId>{vid(5), vid(far)}));
  EXPECT_EQ(jobs.size(), 2u);  // nothing left to extend
  EXPECT_EQ(idx.snapshot().front().entries.size(), n + 50);
}

// With the default parameters no search builds or extends a graph, whatever
// the bucket's size: the first search at the build size is exact and hands
// the build over; appends to a published graph are scored exactly until the
// handed-over job adds them.
TEST(TimeBucketedHnsw, SearchesHandEveryBuildAndExtensionOver) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  KeptJobs kept;
  TimeBucketedHnsw idx(kHour, 64, HnswParams{}, kept.runner());
  KeptJobs::DropUnrun drop{kept};
  auto& jobs = kept.jobs;
  auto data = clustered(2100, 16, 40, 15);
  Rows rows = insert_rows(idx, {data.begin(), data.begin() + 64}, 0);
  // An exact answer holds every entry (min -1); a graph's at most ef (100).
  EXPECT_EQ(idx.search("t", data[0], 500, {}, -1.0f), one_scan(rows, data[0], 500, -1.0f));
  ASSERT_EQ(jobs.size(), 1u);
  const Rows more = insert_rows(idx, {data.begin() + 64, data.begin() + 2000}, 64);
  rows.insert(rows.end(), more.begin(), more.end());
  EXPECT_EQ(idx.search("t", data[1], 500, {}, -1.0f), one_scan(rows, data[1], 500, -1.0f));
  EXPECT_EQ(jobs.size(), 1u);  // one job per bucket at a time
  jobs[0]();
  EXPECT_LE(idx.search("t", data[2], 500, {}, -1.0f).size(), 100u);

  // More appended than one batch of the job adds: the graph's candidates
  // plus every appended entry, scored exactly.
  const Rows appended = insert_rows(idx, {data.begin() + 2000, data.end()}, 2000);
  auto mixed = idx.search("t", data[2050], 500, {}, -1.0f);
  EXPECT_EQ(mixed.front().event_id, vid(2050));
  EXPECT_GT(mixed.size(), 100u);
  for (const SearchHit& h : one_scan(appended, data[2050], 500, -1.0f))
    EXPECT_EQ(std::count(mixed.begin(), mixed.end(), h), 1) << h.event_id.to_string();
  ASSERT_EQ(jobs.size(), 2u);
  jobs[1]();
  EXPECT_LE(idx.search("t", data[2050], 500, {}, -1.0f).size(), 100u);
  size_t self = 0;
  for (size_t i = 2000; i < data.size(); ++i)
    self += idx.search("t", data[i], 1, {}, 0.0f).front().event_id == vid(i);
  EXPECT_GE(self, 95u);
  EXPECT_EQ(jobs.size(), 2u);  // nothing left to add
}

// A bucket emptied by moves and filled again is another bucket: a build
// started on the first is not published into the second (part-way through,
// its positions would name the first one's entries).
TEST(TimeBucketedHnsw, BuildOfAnEmptiedBucketIsNotPublishedIntoItsSuccessor) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  HnswParams params;
  params.background_build_size = 1000;
  KeptJobs kept;
  TimeBucketedHnsw idx(kHour, 64, params, kept.runner());
  KeptJobs::DropUnrun drop{kept};
  auto& jobs = kept.jobs;
  const size_t n = 2000;
  auto first = clustered(n, 16, 40, 6);
  auto second = clustered(n, 16, 40, 7);
  for (size_t i = 0; i < n; ++i) idx.insert("t", vid(i), first[i], 0, 0);
  const TimeRange first_hour{{0, 0}, {kHour - 1, 0}};
  (void)idx.search("t", first[0], 1, first_hour, 0.0f);
  ASSERT_EQ(jobs.size(), 1u);

  for (size_t i = 0; i < n; ++i) idx.insert("t", vid(i), first[i], kHour, 0);
  const Rows rows = insert_rows(idx, second, n);
  jobs[0]();
  // An exact answer holds 500 entries; a graph's at most ef (100).
  auto got = idx.search("t", second[0], 500, first_hour, -1.0f);
  EXPECT_EQ(got, one_scan(rows, second[0], 500, -1.0f));
  ASSERT_EQ(jobs.size(), 2u);

  jobs[1]();
  EXPECT_LE(idx.search("t", second[0], 500, first_hour, -1.0f).size(), 100u);
  EXPECT_EQ(idx.search("t", second[9], 1, first_hour, 0.0f).front().event_id, vid(n + 9));
}

// With the default runner: writes while the build runs join the graph, and
// destroying the index stops a build under way or waits for it.
TEST(TimeBucketedHnsw, BackgroundBuildsOnThePool) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  HnswParams params;
  params.background_build_size = 1000;
  const size_t n = 3000;
  auto data = clustered(n, 16, 40, 8);
  {
    TimeBucketedHnsw idx(kHour, 64, params);
    for (size_t i = 0; i < 2000; ++i) idx.insert("t", vid(i), data[i], 0, 0);
    (void)idx.search("t", data[0], 1, {}, 0.0f);  // starts the build
    for (size_t i = 2000; i < n; ++i) idx.insert("t", vid(i), data[i], 0, 0);
    idx.build_all();
    auto graph = idx.search("t", data[0], 500, {}, -1.0f);
    EXPECT_LE(graph.size(), 100u);
    size_t self = 0;
    for (size_t i = 0; i < n; i += 10)
      self += idx.search("t", data[i], 1, {}, 0.0f).front().event_id == vid(i);
    EXPECT_GE(self, 295u);
  }
  TimeBucketedHnsw idx(kHour, 64, params);
  for (size_t i = 0; i < n; ++i) idx.insert("t", vid(i), data[i], 0, 0);
  EXPECT_EQ(idx.search("t", data[7], 1, {}, 0.0f), hits({{7, 1.0f}}));
}

// A child made by fork() after the pool has run gets no pool threads: its
// builds run on threads of their own, and finish.
TEST(TimeBucketedHnsw, BackgroundBuildsInAForkedChild) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  ASSERT_TRUE(pool::usable());
  HnswParams params;
  params.background_build_size = 1000;
  const size_t n = 2000;
  const auto data = clustered(n, 16, 40, 8);
  const int status = vexl_test::exit_status_in_child([&] {
    TimeBucketedHnsw idx(kHour, 64, params);
    for (size_t i = 0; i < n; ++i) idx.insert("t", vid(i), data[i], 0, 0);
    (void)idx.search("t", data[0], 1, {}, 0.0f);  // starts the build
    idx.build_all();                               // waits for it
    if (idx.search("t", data[0], 500, {}, -1.0f).size() > 100) return 1;  // not the graph
    size_t self = 0;
    for (size_t i = 0; i < n; i += 10)
      self += idx.search("t", data[i], 1, {}, 0.0f).front().event_id == vid(i);
    return self >= 195 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

// Writes (appends and replacements) and searches from several threads while
// background builds start, get abandoned and publish: whatever the order,
// every id ends up once, with its last vector, and searches never fail.
TEST(TimeBucketedHnsw, WritesAndSearchesBesideBackgroundBuilds) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  HnswParams params;
  params.background_build_size = 500;
  TimeBucketedHnsw idx(kHour, 64, params);
  const size_t n = 2400;
  auto data = clustered(n + 400, 16, 40, 12);
  // Each thread replaces ids it wrote itself, so the last vectors are known.
  std::set<EventId> replaced;
  for (size_t i = 4; i < n; ++i)
    if (i % 97 == 0) replaced.insert(vid(i - 4));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < n; i += 4) {
        idx.insert("t", vid(i), data[i], 0, 0);
        if (i % 97 == 0 && i >= 4) idx.insert("t", vid(i - 4), data[n + i % 400], 0, 0);
        if (i % 16 == 0) {
          EXPECT_FALSE(idx.search("t", data[i], 3, {}, 0.0f).empty());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  idx.build_all();
  auto snap = idx.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  std::set<EventId> seen;
  for (const auto& e : snap[0].entries) EXPECT_TRUE(seen.insert(e.event_id).second);
  EXPECT_EQ(seen.size(), n);
  // Each vector finds itself (a graph's search is approximate, so nearly
  // all); a replaced one always, or the graph kept its old vector.
  size_t found = 0;
  for (const auto& e : snap[0].entries) {
    auto top = idx.search("t", e.vector, 1, {}, 0.0f);
    ASSERT_EQ(top.size(), 1u);
    found += top.front().similarity >= 0.9999f;
    if (replaced.contains(e.event_id)) {
      EXPECT_GE(top.front().similarity, 0.9999f);
    }
  }
  EXPECT_GE(found, n * 99 / 100);
}

// A build the runner refuses to take (out of memory) fails no search: the
// bucket is scanned exactly, and the next search hands the build over again.
TEST(TimeBucketedHnsw, RefusedBackgroundBuildIsOfferedAgain) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  HnswParams params;
  params.background_build_size = 1000;
  KeptJobs kept;
  bool refuse = true;
  TimeBucketedHnsw idx(kHour, 64, params, [&](std::function<void()> job) {
    if (refuse) throw std::bad_alloc();
    kept.jobs.push_back(std::move(job));
  });
  KeptJobs::DropUnrun drop{kept};
  const size_t n = 2000;
  auto data = clustered(n, 16, 40, 12);
  const Rows rows = insert_rows(idx, data, 0);
  EXPECT_EQ(idx.search("t", data[3], 500, {}, -1.0f), one_scan(rows, data[3], 500, -1.0f));
  EXPECT_TRUE(kept.jobs.empty());
  refuse = false;
  EXPECT_EQ(idx.search("t", data[4], 500, {}, -1.0f), one_scan(rows, data[4], 500, -1.0f));
  ASSERT_EQ(kept.jobs.size(), 1u);
  kept.jobs[0]();
  EXPECT_LE(idx.search("t", data[4], 500, {}, -1.0f).size(), 100u);
}

// A runner that drops its jobs unrun must not leave the index waiting.
TEST(TimeBucketedHnsw, DroppedBackgroundBuildDoesNotHold) {
  SKIP_IF_GRAPH_UNDER_TSAN();
  HnswParams params;
  params.background_build_size = 100;
  TimeBucketedHnsw idx(kHour, 64, params, [](std::function<void()>) {});
  auto data = clustered(200, 8, 4, 2);
  for (size_t i = 0; i < 200; ++i) idx.insert("t", vid(i), data[i], 0, 0);
  EXPECT_EQ(idx.search("t", data[3], 1, {}, 0.0f), hits({{3, 1.0f}}));
  idx.build_all();  // waits for no build, then builds here
}

// Searches beside writes, over buckets growing past the build size, with a
// runner that keeps every job unrun: no search builds anything itself, each
// bucket hands one build over, and every answer is the exact one. Builds no
// graph, so it runs under ThreadSanitizer too.
TEST(TimeBucketedHnswConcurrency, SearchesBesideWritesOnlyHandBuildsOver) {
  KeptJobs kept;
  std::mutex jobs_mu;
  TimeBucketedHnsw idx(kHour, 64, HnswParams{}, [&](std::function<void()> job) {
    std::lock_guard lock(jobs_mu);
    kept.jobs.push_back(std::move(job));
  });
  KeptJobs::DropUnrun drop{kept};
  const size_t per_thread = 150, threads_n = 4;
  auto data = clustered(per_thread * threads_n, 8, 6, 4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < threads_n; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < per_thread; ++i) {
        const size_t n = t * per_thread + i;
        idx.insert("t", vid(n), data[n], (n % 2) * kHour, 0);
        EXPECT_FALSE(idx.search("t", data[n], 3, {}, 0.0f).empty());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kept.jobs.size(), 2u);  // one per bucket
  // The threads' inserts interleave, so equal similarities may come in any
  // order: both sides are compared in (similarity, id) order.
  auto ordered = [](std::vector<SearchHit> h) {
    std::sort(h.begin(), h.end(), [](const SearchHit& a, const SearchHit& b) {
      return a.similarity != b.similarity ? a.similarity > b.similarity : a.event_id < b.event_id;
    });
    return h;
  };
  std::vector<Rows> by_hour(2);
  for (size_t n = 0; n < data.size(); ++n) by_hour[n % 2].emplace_back(vid(n), data[n]);
  for (size_t hour = 0; hour < 2; ++hour) {
    const TimeRange r{{hour * kHour, 0}, {hour * kHour + kHour - 1, 0}};
    for (size_t q : {0, 1, 299}) {
      SCOPED_TRACE(testing::Message() << "hour " << hour << " query " << q);
      EXPECT_EQ(ordered(idx.search("t", data[q], 400, r, -1.0f)),
                ordered(one_scan(by_hour[hour], data[q], 400, -1.0f)));
    }
  }
}

}  // namespace
}  // namespace vexl
