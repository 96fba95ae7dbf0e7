// Skill grouping on vectors the import path refuses (non-finite components),
// the pair average of a large group, cycle verification on hand-built
// archives, the archive walk's trace counter, and summaries whose records are
// deleted while the run writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "cognitive/cycle.h"
#include "cognitive/skill_extractor.h"
#include "cognitive/summarizer.h"
#include "core/fault_env.h"
#include "engine_fixture.h"
#include "trust/chain.h"

using namespace vexl;
using namespace vexl_test;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SkillCosine, UnusablePairsAreZeroAndResultsAreClamped) {
  struct Case {
    std::vector<float> a, b;
    float want;
  };
  const Case cases[] = {
      {{}, {}, 0.0f},
      {{1, 0}, {1, 0, 0}, 0.0f},
      {{1, kNaN}, {1, 0}, 0.0f},
      {{1, 0}, {kInf, 0}, 0.0f},
      {{-kInf, 1}, {-kInf, 1}, 0.0f},
      {{0, 0}, {1, 0}, 0.0f},
      {{1e-6f, 0}, {1e-6f, 0}, 0.0f},  // norm product 1e-12, below the floor
      {{1, 0}, {0.6f, 0.8f}, 0.6f},
      {{1, 0}, {-1, 0}, -1.0f},
      {{3, 4}, {3, 4}, 1.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(skill_cosine(c.a, c.b), c.want);
  // Sums that overflow float32 give inf / inf: NaN, which no threshold meets.
  EXPECT_TRUE(std::isnan(skill_cosine(std::vector<float>{3e38f, 3e38f},
                                      std::vector<float>{3e38f, 3e38f})));
}

CausalRecord tagged(std::vector<float> v, std::vector<std::string> tags = {"decision"},
                    std::string text = "t") {
  CausalRecord r = rec("acme", std::move(text));
  r.embedding = std::move(v);
  r.tags = std::move(tags);
  return r;
}

SkillExtractorConfig config(float threshold, uint64_t min_occurrences = 1) {
  SkillExtractorConfig c;
  c.tag_filter = {"decision", "pattern", "solution"};
  c.min_occurrences = min_occurrences;
  c.similarity_threshold = threshold;
  return c;
}

TEST(SkillGrouping, NonFiniteVectorsHaveSimilarityZero) {
  const std::vector<CausalRecord> recs = {tagged({1, 0}), tagged({kNaN, 0}), tagged({kInf, 1}),
                                          tagged({0.6f, 0.8f})};
  // At threshold 0 every unusable vector joins the first group.
  auto at_zero = group_skill_candidates(recs, config(0.0f));
  ASSERT_EQ(at_zero.size(), 1u);
  EXPECT_EQ(at_zero[0].occurrence_count, 4u);
  // Pairs: seed-NaN 0, seed-inf 0, seed-(0.6,0.8) 0.6, the other three 0.
  EXPECT_EQ(at_zero[0].avg_similarity, static_cast<float>(0.6 / 6.0));
  // Above it they stay alone, and as seeds they meet nobody either.
  auto above = group_skill_candidates(recs, config(0.5f));
  ASSERT_EQ(above.size(), 3u);
  EXPECT_EQ(above[0].source_event_ids,
            (std::vector<EventId>{recs[0].event_id, recs[3].event_id}));
  EXPECT_EQ(above[1].source_event_ids, std::vector<EventId>{recs[1].event_id});
  EXPECT_EQ(above[1].avg_similarity, 1.0f);
  EXPECT_EQ(above[2].source_event_ids, std::vector<EventId>{recs[2].event_id});
}

TEST(SkillGrouping, LargeGroupAverageIsSummedInDouble) {
  // 6,000 equal vectors: 17,997,000 pairs of cosine 1. A float32 running sum
  // would stall at 2^24 and report about 0.93.
  std::vector<CausalRecord> recs;
  for (int i = 0; i < 6000; ++i) recs.push_back(tagged({1, 0}));
  auto groups = group_skill_candidates(recs, config(0.85f, 3));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].occurrence_count, 6000u);
  EXPECT_EQ(groups[0].avg_similarity, 1.0f);
}

// ---------------------------------------------------------------- replay

HybridTimestamp at(uint64_t wall, uint16_t logical = 0) { return {wall, logical}; }

CausalRecord node(uint64_t wall, std::vector<EventId> causes = {}) {
  CausalRecord r = rec("acme", "n" + std::to_string(wall));
  r.write_ts = at(wall);
  r.caused_by = std::move(causes);
  r.chain_hash = compute_record_hash(r);
  return r;
}

CycleArchive archive_of(std::vector<CausalRecord> records, EventId root) {
  CycleArchive a;
  a.root_event_id = root;
  a.tenant_id = "acme";
  a.records = std::move(records);
  return a;
}

std::string packed(const CausalRecord& r) { return std::to_string(r.write_ts.packed()); }

TEST(ReplayCycle, IssueTextsInStepOrder) {
  const EventId gone = EventId::generate(), far = EventId::generate();
  CausalRecord root = node(10, {far});                    // root's missing cause: listed only
  CausalRecord late = node(30, {root.event_id});
  CausalRecord early = node(20, {late.event_id, gone});   // parent written after it
  CausalRecord twin = node(40, {gone, late.event_id});    // same missing cause again
  CausalRecord stray = node(50);                          // unreachable
  CausalRecord edited = node(60, {root.event_id});
  edited.payload = payload(R"({"text":"edited"})");
  CausalRecord edited2 = node(70, {root.event_id});
  edited2.payload = payload(R"({"text":"edited too"})");
  const std::string g = gone.to_string();
  CycleArchive a = archive_of({root, early, late, twin, stray, edited, edited2}, root.event_id);
  ReplayResult r = replay_cycle(a);
  const std::vector<std::string> issues = {
      "causal order violation: parent " + late.event_id.to_string() + " ts " + packed(late) +
          " >= child " + early.event_id.to_string() + " ts " + packed(early),
      "record " + early.event_id.to_string() + " references caused_by parent " + g +
          " which is not in the archive",
      "record " + twin.event_id.to_string() + " references caused_by parent " + g +
          " which is not in the archive",
      "record " + edited.event_id.to_string() + " chain_hash mismatch (record fields tampered)",
      "1 orphan record(s) not reachable from root via the in-archive DAG",
  };
  EXPECT_EQ(r.integrity_issues, issues);
  EXPECT_EQ(r.missing_parents, (std::vector<std::string>{far.to_string(), g}));
  EXPECT_EQ(r.orphan_records, std::vector<std::string>{stray.event_id.to_string()});
  EXPECT_EQ(r.total_records, 7u);
  EXPECT_FALSE(r.intact);
  EXPECT_FALSE(r.dag_intact);
  EXPECT_FALSE(r.causal_order_valid);
  EXPECT_EQ(r.chain_intact, std::optional<bool>(false));
}

TEST(ReplayCycle, ChainVerdictNeedsEveryHash) {
  CausalRecord root = node(10);
  CausalRecord child = node(20, {root.event_id});
  CausalRecord bare = child;
  bare.chain_hash.reset();
  CausalRecord edited = child;
  edited.payload = payload(R"({"text":"x"})");
  struct Case {
    std::vector<CausalRecord> records;
    std::optional<bool> chain;
    bool intact;
  };
  const Case cases[] = {
      {{}, true, true},
      {{root, child}, true, true},
      {{root, bare}, std::nullopt, true},  // an unchecked record vouches for nothing
      {{root, edited}, false, false},
  };
  for (const Case& c : cases) {
    ReplayResult r = replay_cycle(archive_of(c.records, root.event_id));
    EXPECT_EQ(r.chain_intact, c.chain);
    EXPECT_EQ(r.intact, c.intact);
    EXPECT_EQ(r.integrity_issues.size(), c.chain == false ? 1u : 0u);
  }
}

TEST(ReplayCycle, CyclesAndSelfCitationTerminate) {
  CausalRecord a = node(10), b = node(20);
  a.caused_by = {b.event_id};
  b.caused_by = {a.event_id, b.event_id};
  a.chain_hash = compute_record_hash(a);
  b.chain_hash = compute_record_hash(b);
  ReplayResult r = replay_cycle(archive_of({a, b}, a.event_id));
  EXPECT_FALSE(r.causal_order_valid);
  EXPECT_TRUE(r.dag_intact);
  EXPECT_TRUE(r.orphan_records.empty());
  EXPECT_EQ(r.integrity_issues.size(), 2u);  // b before a, and b before itself
}

// ---------------------------------------------------------------- engine

class AnalysesEngineTest : public EngineTest {};

TEST_F(AnalysesEngineTest, LoadCycleCountsTwoTracesAndFindsNoneForUnknownRoots) {
  auto e = open();
  ASSERT_TRUE(e);
  auto root = e->write_auto(rec());
  ASSERT_TRUE(root.ok());
  CausalRecord child = rec();
  child.caused_by = {*root};
  auto c = e->write_auto(child);
  ASSERT_TRUE(c.ok());
  const uint64_t before = StatsRead(e->stats().causal_traces);
  auto archive = load_cycle(*e, *c, 0);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->records.size(), 1u);
  EXPECT_EQ(StatsRead(e->stats().causal_traces), before + 2);
  auto whole = load_cycle(*e, *root, 3);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->records.size(), 2u);
  EXPECT_EQ(whole->records[0].event_id, *root);
  EXPECT_TRUE(replay_cycle(*whole).intact);
  EXPECT_FALSE(load_cycle(*e, EventId::generate(), 3));
}

TEST_F(AnalysesEngineTest, SummaryOfALargeBucketNamesItsFirstRecords) {
  std::vector<CausalRecord> scanned;
  for (int i = 0; i < 100; ++i) {
    CausalRecord r = rec();
    r.timestamp = at(86'400'000 + 1000 - i);
    scanned.push_back(r);
  }
  SummarizationConfig c;
  c.min_records = 100;
  SummaryPlan plan = plan_summaries(scanned, "acme", c, 400'000'000, 64);
  ASSERT_EQ(plan.summaries.size(), 1u);
  const CausalRecord& s = plan.summaries[0];
  ASSERT_EQ(s.caused_by.size(), 64u);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(s.caused_by[i], scanned[i].event_id);
  EXPECT_EQ(s.payload.get("summary")->get("event_count")->as_u64(), 100u);
  EXPECT_EQ(plan.report.records_summarized, 100u);
}

TEST_F(AnalysesEngineTest, SummaryCutOffAndBucketEdges) {
  constexpr uint64_t kDay = 86'400'000;
  const uint64_t now = 10 * kDay;
  auto at_ms = [](uint64_t wall) {
    CausalRecord r = rec();
    r.timestamp = {wall, 0};
    return r;
  };
  struct Case {
    std::vector<uint64_t> stamps;  // newest first
    uint64_t after_hours;
    std::vector<uint64_t> bucket_sizes;  // oldest bucket first
  };
  const Case cases[] = {
      {{9 * kDay, 9 * kDay - 1}, 24, {1}},          // at the cut-off: left out
      {{now, now - 1}, 0, {1}},                      // after 0 hours the cut-off is now
      {{5 * kDay, 5 * kDay - 1, 4 * kDay}, 24, {2, 1}},  // midnight starts a bucket
      {{1}, 8760, {}},                                // cut-off clamps to 0
  };
  for (const Case& c : cases) {
    std::vector<CausalRecord> scanned;
    for (uint64_t s : c.stamps) scanned.push_back(at_ms(s));
    SummarizationConfig config;
    config.min_records = 1;
    config.min_total_records = 0;
    config.summarize_after_hours = c.after_hours;
    SummaryPlan plan = plan_summaries(scanned, "acme", config, now, 64);
    std::vector<uint64_t> sizes;
    for (const CausalRecord& s : plan.summaries)
      sizes.push_back(s.payload.get("summary")->get("event_count")->as_u64());
    EXPECT_EQ(sizes, c.bucket_sizes);
  }
}

// Records soft-deleted after the run's scan and before its writes: each
// summary leaves them out of its causes, names the bucket's other records
// (newest first), and still counts every record of the bucket as scanned.
TEST_F(AnalysesEngineTest, SummaryLeavesOutCausesDeletedAfterTheScan) {
  constexpr uint64_t kHourMs = 3'600'000;
  constexpr size_t kOlder = 4, kNewer = 3;  // records per bucket, older bucket written first
  struct Case {
    const char* name;
    std::set<size_t> deleted;  // indexes in write order: older bucket 0..3, newer 4..6
  };
  const Case cases[] = {
      {"nothing deleted", {}},
      {"two of the older bucket", {1, 2}},
      {"one of each bucket", {0, 6}},
      {"every record of the newer bucket", {4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv fault;
    VexlConfig conf = config();
    conf.data_dir = dir_.path() + "/" + std::to_string(&c - cases);
    EngineOptions options;
    options.env = &fault;
    auto e = open(conf, options);
    ASSERT_TRUE(e);
    // Two one-hour buckets, both before the cut-off of the run.
    wall_ms_ = (wall_ms_ / kHourMs + 1) * kHourMs;
    std::vector<EventId> ids;
    for (size_t n : {kOlder, kNewer}) {
      for (size_t i = 0; i < n; ++i) {
        auto id = e->write_auto(rec("acme", "r" + std::to_string(ids.size())));
        ASSERT_TRUE(id.ok());
        ids.push_back(*id);
      }
      wall_ms_ += kHourMs;
    }
    fault.on_pause_point(std::string(kSummarizeScanned), [&] {
      for (size_t i : c.deleted) EXPECT_TRUE(e->soft_delete(ids[i]).ok());
    });

    SummarizationConfig sc;
    sc.bucket_hours = 1;
    sc.min_records = 1;
    sc.min_total_records = 0;
    sc.summarize_after_hours = 0;
    auto report = summarize_tenant(*e, "acme", sc);
    ASSERT_TRUE(report.ok()) << error_text(report.error());
    EXPECT_EQ(report->summaries_created, 2u);
    EXPECT_EQ(report->records_summarized, kOlder + kNewer);

    std::vector<CausalRecord> summaries;
    for (CausalRecord& r : e->scan("acme", std::nullopt, std::nullopt, 100))
      if (r.mem_type == MemoryType::Summary) summaries.push_back(std::move(r));
    ASSERT_EQ(summaries.size(), 2u);
    std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
      return a.payload.get("summary")->get("bucket_start_ms")->as_u64() <
             b.payload.get("summary")->get("bucket_start_ms")->as_u64();
    });
    const std::pair<size_t, size_t> buckets[] = {{0, kOlder}, {kOlder, kOlder + kNewer}};
    for (size_t b = 0; b < 2; ++b) {
      std::vector<EventId> expected;  // newest first, as the scan lists them
      for (size_t i = buckets[b].second; i-- > buckets[b].first;)
        if (!c.deleted.contains(i)) expected.push_back(ids[i]);
      EXPECT_EQ(summaries[b].caused_by, expected) << "bucket " << b;
      EXPECT_EQ(summaries[b].payload.get("summary")->get("event_count")->as_u64(),
                buckets[b].second - buckets[b].first);
    }
  }
}

}  // namespace
