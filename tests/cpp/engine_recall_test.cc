// Recall through the engine: vector hits, completions, the pinned rule,
// validity, retention and the budget. Vectors are given with the records
// and the query's vector comes from a table, so every similarity is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

class TableEmbedder final : public Embedder {
 public:
  explicit TableEmbedder(std::map<std::string, std::vector<float>> table)
      : table_(std::move(table)) {}
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    auto it = table_.find(std::string(text));
    if (it == table_.end()) return unexpected(EmbeddingError::inference("unknown text"));
    return it->second;
  }
  size_t dimension() const override { return 2; }
  std::string_view model_id() const override { return "table"; }

 private:
  std::map<std::string, std::vector<float>> table_;
};

// An approximate index that answers every search with a fixed list, as an
// index may: repeats and zero similarities included.
class ScriptedHnsw final : public HnswIndex {
 public:
  std::vector<SearchHit> answer;
  void insert(std::string_view, const EventId&, std::vector<float>, uint64_t, uint16_t) override {}
  std::vector<SearchHit> search(std::string_view, const std::vector<float>&, size_t,
                                const std::optional<TimeRange>&, float) override {
    return answer;
  }
  const std::type_info& as_any() const override { return typeid(ScriptedHnsw); }
};

class RecallTest : public EngineTest {
 protected:
  void SetUp() override {
    e_ = open();
    e_->install_embedder(std::make_shared<TableEmbedder>(std::map<std::string, std::vector<float>>{
                             {"east", {1, 0}}, {"north", {0, 1}}, {"zero", {0, 0}}}),
                         std::make_shared<EmbeddingCache>(16));
  }
  EventId put(std::string text, std::optional<std::vector<float>> vec = std::nullopt,
              std::vector<std::string> tags = {}, std::optional<double> hint = std::nullopt,
              std::string tenant = "acme") {
    CausalRecord r = rec(std::move(tenant), std::move(text));
    r.embedding = std::move(vec);
    r.tags = std::move(tags);
    r.importance_hint = hint;
    return e_->write_auto(std::move(r)).value();
  }
  std::vector<RecallHit> recall(std::string_view query, size_t top_k = 10,
                                std::optional<std::vector<std::string>> tags = std::nullopt,
                                bool pinned = true, uint64_t budget = 100000,
                                std::optional<HybridTimestamp> as_of = std::nullopt) {
    return e_->recall(query, "acme", top_k, budget, tags, pinned, as_of);
  }
  static std::vector<EventId> ids(const std::vector<RecallHit>& hits) {
    std::vector<EventId> out;
    for (const RecallHit& h : hits) out.push_back(h.record.event_id);
    return out;
  }
  // For hits of equal score, whose order the test does not assert.
  static std::vector<EventId> sorted(std::vector<EventId> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::vector<EventId> sorted_ids(const std::vector<RecallHit>& hits) {
    return sorted(ids(hits));
  }

  std::shared_ptr<StorageEngine> e_;
};

TEST_F(RecallTest, VectorHitsRankBySimilarityWithTheirBreakdown) {
  EventId east = put("sunrise", std::vector<float>{1, 0});
  EventId diag = put("sunrise too", std::vector<float>{1, 1});
  put("sunset", std::vector<float>{0, 1});  // similarity 0: no hit
  put("other tenant", std::vector<float>{1, 0}, {}, std::nullopt, "other");
  auto hits = recall("east");
  ASSERT_EQ(ids(hits), (std::vector<EventId>{east, diag}));
  EXPECT_EQ(hits[0].breakdown.similarity, 0.40f * 1.0f);
  const float diag_sim = 1.0f / (std::sqrt(1.0f) * std::sqrt(2.0f));
  EXPECT_EQ(hits[1].breakdown.similarity, 0.40f * diag_sim);
  EXPECT_EQ(hits[0].breakdown.causal_proximity, 0.0f);
  EXPECT_EQ(hits[0].score, hits[0].breakdown.total());
  EXPECT_FALSE(hits[0].pinned);
}

TEST_F(RecallTest, ZeroQueryOrZeroSimilarityHitsFallBackToLexical) {
  EventId stored_zero = put("deploy notes", std::vector<float>{0, 0});
  EventId north = put("deploy north", std::vector<float>{0, 1});
  EventId none = put("nothing in common");
  // The caller's zero vector is stored as given.
  EXPECT_EQ(e_->get(stored_zero)->embedding, (std::vector<float>{0, 0}));
  for (const char* query : {"zero", "east", "unknown text"}) {
    // "zero": zero query; "east": only similarity-0 hits; unknown: embed fails.
    std::string q = std::string(query) + " deploy";
    e_->install_embedder(std::make_shared<TableEmbedder>(std::map<std::string, std::vector<float>>{
                             {"zero deploy", {0, 0}}, {"east deploy", {1, 0}}}),
                         std::make_shared<EmbeddingCache>(16));
    auto hits = recall(q);
    ASSERT_EQ(hits.size(), 3u) << query;
    for (const RecallHit& h : hits) EXPECT_EQ(h.breakdown.similarity, 0.0f) << query;
    // Lexical: the two records that contain "deploy" first.
    EXPECT_EQ(hits[2].record.event_id, none) << query;
    EXPECT_GT(hits[0].breakdown.tag_overlap, 0.0f) << query;
    (void)north;
  }
}

TEST_F(RecallTest, AVectorHitSuppressesTheLexicalCompletion) {
  EventId east = put("alpha", std::vector<float>{1, 0});
  put("east east east");  // would match lexically
  EXPECT_EQ(ids(recall("east")), std::vector<EventId>{east});
}

TEST_F(RecallTest, TopKZeroGivesNoVectorHits) {
  EventId a = put("east words", std::vector<float>{1, 0});
  auto hits = recall("east", 0);
  ASSERT_EQ(ids(hits), std::vector<EventId>{a});
  EXPECT_EQ(hits[0].breakdown.similarity, 0.0f);  // lexical mode
}

TEST_F(RecallTest, RepeatedAndZeroHitsOfAnIndexAreDroppedOrMerged) {
  EventId a = put("a", std::vector<float>{1, 0}), b = put("b", std::vector<float>{1, 0});
  auto scripted = std::make_shared<ScriptedHnsw>();
  scripted->answer = {{a, 0.5f}, {b, 0.4f}, {a, 0.9f}, {b, 0.0f}};
  e_->install_vector_index(std::make_shared<VectorIndex>(scripted));
  auto hits = recall("east");
  ASSERT_EQ(ids(hits), (std::vector<EventId>{a, b}));
  EXPECT_EQ(hits[0].breakdown.similarity, 0.40f * 0.9f);  // the best hit of a
  EXPECT_EQ(hits[1].breakdown.similarity, 0.40f * 0.4f);
}

TEST_F(RecallTest, PinnedRecords) {
  EventId hit = put("plain", std::vector<float>{1, 0});
  EventId pinned = put("pinned", std::nullopt, {}, 0.95);
  EventId almost = put("almost", std::nullopt, {}, 0.9499);
  auto hits = recall("east");
  ASSERT_EQ(ids(hits), (std::vector<EventId>{pinned, hit}));
  EXPECT_TRUE(hits[0].pinned);
  EXPECT_EQ(hits[0].score, 1.1425f);
  EXPECT_EQ(hits[0].breakdown.similarity, 0.0f);
  EXPECT_EQ(ids(recall("east", 10, std::nullopt, false)), std::vector<EventId>{hit});
  (void)almost;
  // A pinned vector hit keeps its breakdown; only the score is replaced.
  EventId both = put("both", std::vector<float>{1, 0}, {}, 1.0);
  auto again = recall("east");
  ASSERT_EQ(again[0].record.event_id, both);
  EXPECT_EQ(again[0].score, 1.15f);
  EXPECT_EQ(again[0].breakdown.similarity, 0.40f);
}

TEST_F(RecallTest, TagFilter) {
  EventId tagged = put("t", std::vector<float>{1, 0}, {"ops"});
  put("u", std::vector<float>{1, 0}, {"Ops"});  // case-sensitive: no match
  EventId completion = put("v", std::vector<float>{0, 1}, {"ops", "x"});
  put("pinned", std::nullopt, {"misc"}, 1.0);
  auto hits = recall("east", 10, std::vector<std::string>{"ops"});
  ASSERT_EQ(ids(hits), (std::vector<EventId>{tagged, completion}));
  EXPECT_EQ(hits[1].breakdown.similarity, 0.0f);  // vector mode, similarity 0
  EXPECT_GT(hits[1].breakdown.recency, 0.20f * 0.99f);
  // Present but empty: no tag condition, no completion.
  EXPECT_EQ(recall("east", 10, std::vector<std::string>{}).size(), 2u);
  EXPECT_EQ(recall("north", 10, std::vector<std::string>{}).size(), 1u);
}

TEST_F(RecallTest, AsOfDropsRecordsStampedLater) {
  EventId early = put("early", std::vector<float>{1, 0});
  const HybridTimestamp between = e_->clock()->now();
  EventId late = put("late", std::vector<float>{1, 0});
  // Equal similarity and recency: which comes first is not the point here.
  EXPECT_EQ(sorted_ids(recall("east")), sorted({early, late}));
  EXPECT_EQ(ids(recall("east", 10, std::nullopt, true, 100000, between)),
            std::vector<EventId>{early});
}

// Recency decays with the engine clock's age of a record, halving every
// day; the clock only moves when the test moves it.
TEST_F(RecallTest, RecencyHalvesPerDayOfTheEnginesClock) {
  EventId old = put("old", std::vector<float>{1, 0});
  wall_ms_ += kRecencyHalfLifeMs;
  EventId fresh = put("fresh", std::vector<float>{1, 0});
  auto hits = recall("east");
  ASSERT_EQ(ids(hits), (std::vector<EventId>{fresh, old}));
  EXPECT_EQ(hits[0].breakdown.recency, 0.20f * 1.0f);
  EXPECT_EQ(hits[1].breakdown.recency, 0.20f * 0.5f);
  wall_ms_ += 2 * kRecencyHalfLifeMs;
  hits = recall("east");
  ASSERT_EQ(ids(hits), (std::vector<EventId>{fresh, old}));
  EXPECT_EQ(hits[0].breakdown.recency, 0.20f * 0.25f);
  EXPECT_EQ(hits[1].breakdown.recency, 0.20f * 0.125f);
}

TEST_F(RecallTest, RetentionStateAndDeletionFilter) {
  EventId kept = put("kept", std::vector<float>{1, 0});
  EventId suppressed = put("suppressed", std::vector<float>{1, 0});
  EventId deleted = put("deleted", std::vector<float>{1, 0});
  EventId cited = put("cited by a malformed record", std::vector<float>{1, 0});
  EpistemicEnvelope env;
  env.source = std::string(kRetentionSource);
  env.subject = "retention";
  env.kind = MemoryKind::Decision;
  ASSERT_TRUE(e_->write_epistemic("acme", MemoryScope::User, payload(R"({"retention_state":"suppressed"})"),
                                  env, "x", {suppressed}, std::nullopt)
                  .ok());
  ASSERT_TRUE(e_->soft_delete(deleted).ok());
  CausalRecord bad = rec("acme", "bad");
  bad.payload = payload(R"({"_vexl_epistemic":7})");
  bad.caused_by = {cited};
  ASSERT_TRUE(e_->write_auto(std::move(bad)).ok());
  EXPECT_EQ(sorted_ids(recall("east")), sorted({kept, cited}));
}

TEST_F(RecallTest, BudgetKeepsTheFirstHitAlways) {
  EventId a = put(std::string(100, 'a'), std::vector<float>{1, 0});
  EventId b = put("b", std::vector<float>{1, 1});
  EXPECT_EQ(ids(recall("east", 10, std::nullopt, true, 0)), std::vector<EventId>{a});
  // 111 + 12 payload bytes: 30 tokens (120 bytes) hold only the first.
  EXPECT_EQ(ids(recall("east", 10, std::nullopt, true, 30)), std::vector<EventId>{a});
  EXPECT_EQ(ids(recall("east", 10, std::nullopt, true, 31)), (std::vector<EventId>{a, b}));
}

TEST_F(RecallTest, ScanCapComesFromTheEnvironmentAtEachCall) {
  for (int i = 0; i < 3; ++i) put("deploy " + std::to_string(i));
  struct Case {
    const char* env;
    size_t hits;
  } cases[] = {{"+2", 2}, {"0", 0}, {"-1", 3}, {" 1", 3}, {nullptr, 3}};
  for (const Case& c : cases) {
    if (c.env)
      setenv("VEXL_RECALL_COMPLETION_SCAN_CAP", c.env, 1);
    else
      unsetenv("VEXL_RECALL_COMPLETION_SCAN_CAP");
    EXPECT_EQ(recall("deploy").size(), c.hits) << (c.env ? c.env : "unset");
  }
  unsetenv("VEXL_RECALL_COMPLETION_SCAN_CAP");
}

TEST_F(RecallTest, RecallSkillsKeepsToSkillRecords) {
  EventId skill = put("how to deploy", std::nullopt, {"skill"});
  put("deploy log");
  EXPECT_EQ(ids(e_->recall_skills("deploy", "acme", 1000)), std::vector<EventId>{skill});
}

}  // namespace
