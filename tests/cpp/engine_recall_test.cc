// Recall through the engine: vector hits, completions, the pinned rule,
// validity, retention and the budget. Vectors are given with the records
// and the query's vector comes from a table, so every similarity is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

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
  ASSERT_TRUE(e_->write_epistemic("acme", MemoryScope::User, payload(R"({"retention_state":"suppressed","target_event_id":")" +
                                                          suppressed.to_string() + R"("})"),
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

// Tag-filtered recall over a tenant large enough for its tag to get a view
// of the tables, checked after each step of a store's life against recall
// worked out from the tenant's scan: the vector hits (scripted) first, then
// every visible record carrying a filter tag, newest first, each scored on
// its own by score_record; sorted by score (stable), records superseded by
// the effective time (or, with as_of, stamped after it) dropped, then the
// budget. Ids, order, scores, breakdowns and the versions returned must
// agree, on the first recall after a step and on the next (the view cached).
class TaggedRecallTest : public RecallTest {
 protected:
  static constexpr size_t kTagged = 1300;  // above the view's threshold

  EventId write(size_t i, std::vector<std::string> tags, std::optional<std::vector<float>> vec) {
    CausalRecord r = rec("acme", "note " + std::to_string(i) + (i % 7 == 0 ? " east" : ""));
    r.tags = std::move(tags);
    r.embedding = std::move(vec);
    r.importance = static_cast<double>(i % 11) / 10.0;
    if (i % 97 == 0) r.importance_hint = 0.97;
    return e_->write_auto(std::move(r)).value();
  }

  // The scripted index answers with these; the embedder gives "east" a
  // vector, so recall is in vector mode.
  void install_index() {
    auto scripted = std::make_shared<ScriptedHnsw>();
    scripted->answer = script_;
    e_->install_vector_index(std::make_shared<VectorIndex>(scripted));
  }

  std::vector<RecallHit> expected(const std::vector<std::string>& filter, bool pinned,
                                  uint64_t budget, std::optional<HybridTimestamp> as_of) {
    const HybridTimestamp now = e_->clock()->now();
    const HybridTimestamp effective = as_of.value_or(now);
    const std::vector<std::string> words = query_words("east");
    std::map<EventId, CausalRecord> visible;
    std::vector<const CausalRecord*> newest_first;
    for (CausalRecord& r : e_->scan("acme", std::nullopt, std::nullopt, SIZE_MAX)) {
      auto [it, fresh] = visible.emplace(r.event_id, std::move(r));
      EXPECT_TRUE(fresh);
      newest_first.push_back(&it->second);
    }
    auto carries = [&](const CausalRecord& r) {
      return std::any_of(r.tags.begin(), r.tags.end(), [&](const std::string& t) {
        return std::find(filter.begin(), filter.end(), t) != filter.end();
      });
    };
    std::vector<RecallHit> out;
    std::set<EventId> seen;
    auto admit = [&](const CausalRecord& r, float similarity) {
      if (!carries(r) || !seen.insert(r.event_id).second) return;
      const ScoreBreakdown b = score_record(r, now.wall_ms, words, similarity);
      const std::optional<float> pin = pinned_score(r, pinned);
      out.push_back(RecallHit{r, pin ? *pin : b.total(), b, pin.has_value()});
    };
    std::vector<SearchHit> hits = script_;
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.similarity > b.similarity; });
    for (const SearchHit& h : hits)
      if (auto it = visible.find(h.event_id); h.similarity > 0.0f && it != visible.end())
        admit(it->second, h.similarity);
    for (const CausalRecord* r : newest_first) admit(*r, 0.0f);
    std::stable_sort(out.begin(), out.end(),
                     [](const RecallHit& a, const RecallHit& b) { return a.score > b.score; });
    std::erase_if(out, [&](const RecallHit& h) {
      if (as_of && h.record.timestamp > effective) return true;
      if (!h.record.superseded_by) return false;
      auto by = visible.find(*h.record.superseded_by);
      return by != visible.end() && by->second.timestamp <= effective;
    });
    apply_budget(out, budget);
    return out;
  }

  void check(const std::string& step, std::optional<HybridTimestamp> as_of = std::nullopt) {
    struct Query {
      std::vector<std::string> filter;
      bool pinned;
      uint64_t budget;
    } queries[] = {{{"hot"}, true, 1'000'000},
                   {{"hot"}, false, 1'000'000},
                   {{"hot"}, true, 300},
                   {{"hot", "east-wing"}, true, 1'000'000}};
    for (const Query& q : queries) {
      for (int round = 0; round < 2; ++round) {
        const std::string what = step + ", tags " + std::to_string(q.filter.size()) + ", pinned " +
                                 std::to_string(q.pinned) + ", budget " +
                                 std::to_string(q.budget) + ", round " + std::to_string(round);
        const std::vector<RecallHit> want = expected(q.filter, q.pinned, q.budget, as_of);
        const std::vector<RecallHit> got =
            e_->recall("east", "acme", 10, q.budget, q.filter, q.pinned, as_of);
        ASSERT_GT(want.size(), 3u) << what;
        ASSERT_EQ(ids(got), ids(want)) << what;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].score, want[i].score) << what << " hit " << i;
          EXPECT_EQ(got[i].breakdown, want[i].breakdown) << what << " hit " << i;
          EXPECT_EQ(got[i].pinned, want[i].pinned) << what << " hit " << i;
          EXPECT_EQ(record_to_json(got[i].record), record_to_json(want[i].record))
              << what << " hit " << i;
        }
      }
    }
  }

  std::vector<SearchHit> script_;
};

TEST_F(TaggedRecallTest, MatchesRecallWorkedOutFromTheScanThroughAStoresLife) {
  // Records a few milliseconds apart, some sharing a millisecond; a fifth
  // untagged, some tagged "east-wing" too (overlapping the query's word).
  std::vector<EventId> tagged, plain;
  for (size_t i = 0; tagged.size() < kTagged; ++i) {
    if (i % 3 != 0) wall_ms_ += 1 + i % 5;
    if (i % 5 == 4) {
      plain.push_back(write(i, {"other"}, std::nullopt));
      continue;
    }
    std::vector<std::string> tags{"hot"};
    if (i % 4 == 0) tags.push_back("east-wing");
    tagged.push_back(write(i, std::move(tags), std::vector<float>{1, 0}));
  }
  script_ = {{tagged[5], 0.9f}, {plain[2], 0.95f}, {tagged[700], 0.5f}, {tagged[5], 0.7f},
             {tagged[40], 0.6f}, {tagged[41], 0.0f}};
  install_index();
  const HybridTimestamp middle = e_->clock()->now();
  wall_ms_ += 1000;
  for (size_t i = 0; i < 20; ++i) tagged.push_back(write(5000 + i, {"hot"}, std::nullopt));
  wall_ms_ += 60'000;

  auto update = [&](const EventId& id, const std::function<void(CausalRecord&)>& f) {
    ASSERT_TRUE(e_->update_record(id, std::string("acme"), [&](CausalRecord& r) {
                    f(r);
                    return true;
                  }).value());
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    bool as_of_middle = false;
  } steps[] = {
      {"memtable only", [] {}},
      {"after a flush", [&] { drain(*e_); }},
      {"versions in the memtable over the view",
       [&] {
         update(tagged[3], [](CausalRecord& r) { r.importance = 1.0; });
         update(tagged[8], [](CausalRecord& r) { r.tags = {"other"}; });
         update(tagged[12], [](CausalRecord& r) { r.importance_hint = 0.99; });
         ASSERT_TRUE(e_->soft_delete(tagged[5]).ok());
         ASSERT_TRUE(e_->soft_delete(tagged[30]).ok());
         ASSERT_TRUE(e_->supersede(tagged[9], tagged[10]).ok());
       }},
      {"records listed after the view", [&] {
         for (size_t i = 0; i < 5; ++i) tagged.push_back(write(6000 + i, {"hot"}, std::nullopt));
       }},
      {"after a second flush", [&] { drain(*e_); }},
      {"a record in two tables and the memtable",
       [&] {
         update(tagged[3], [](CausalRecord& r) { r.importance = 0.0; });
         drain(*e_);
         update(tagged[3], [](CausalRecord& r) { r.importance = 0.5; });
       }},
      {"after a compaction",
       [&] {
         update(tagged[20], [](CausalRecord& r) { r.tags = {"hot", "east-wing"}; });
         drain(*e_);
         drain(*e_);
         ASSERT_TRUE(e_->soft_delete(tagged[21]).ok());
       }},
      {"as of an earlier time", [] {}, true},
      {"after a reopen",
       [&] {
         e_.reset();
         e_ = open();
         e_->install_embedder(std::make_shared<TableEmbedder>(
                                  std::map<std::string, std::vector<float>>{{"east", {1, 0}}}),
                              std::make_shared<EmbeddingCache>(16));
         install_index();
       }},
  };
  for (const Step& step : steps) {
    step.change();
    ASSERT_FALSE(HasFatalFailure()) << step.name;
    check(step.name, step.as_of_middle ? std::optional(middle) : std::nullopt);
    ASSERT_FALSE(HasFatalFailure()) << step.name;
  }
}

}  // namespace
