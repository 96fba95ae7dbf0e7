// The pure parts of recall: words, score components, the pinned rule, the
// token budget and the token-overlap measure. Expected
// scores are worked by hand in float32 (weights times exact fractions);
// tests/python/test_recall_scores.py checks the same code against numpy.
#include "engine/recall.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json_reader.h"
#include "engine/words.h"

using namespace vexl;

namespace {

constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kNow = 1'700'000'000'000;

CausalRecord record(std::string payload_json, std::vector<std::string> tags = {},
                    double importance = 0.5, uint64_t age_ms = 0) {
  CausalRecord r = CausalRecord::make(TenantId::make("acme"), MemoryScope::User,
                                      MemoryType::Session, json::parse(payload_json).value());
  r.tags = std::move(tags);
  r.importance = importance;
  r.timestamp = {kNow - age_ms, 0};
  return r;
}

using Words = std::vector<std::string>;

TEST(RecallWords, QueryWordsNeedThreeBytesAndAreFoldedAndDistinct) {
  struct Case {
    const char* query;
    Words words;
  } cases[] = {
      {"", {}},
      {"a an to", {}},                             // all under 3 bytes
      {"Deploy the deploy DEPLOY", {"deploy", "the"}},
      {"\xC3\x89t", {"\xC3\xA9t"}},                // "Ét": 3 bytes, folded to "ét"
      {"\xC3\xA9", {}},                            // one 2-byte letter
      {"foo-bar_baz.qux", {"bar", "baz", "foo", "qux"}},
      {"v12 x9 2024", {"2024", "v12"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC", {"\xE6\x97\xA5\xE6\x9C\xAC"}},  // CJK run
      {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},  // U+0130 folds to two code points
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},  // final sigma
  };
  for (const Case& c : cases) EXPECT_EQ(query_words(c.query), c.words) << c.query;
}

TEST(RecallWords, LowerFullKeepsInvalidBytes) {
  EXPECT_EQ(lower_full("AB\xFF" "C"), "ab\xFF" "c");
  EXPECT_EQ(lower_full("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // sigma not final
}

TEST(RecallScores, ComponentsMatchHandWorkedValues) {
  struct Case {
    const char* name;
    CausalRecord r;
    Words words;
    float similarity;
    ScoreBreakdown expected;
  } cases[] = {
      {"fresh, half similar", record(R"({"t":1})", {}, 0.5, 0), {}, 0.5f,
       {0.40f * 0.5f, 0.20f * 1.0f, 0, 0.15f * 0.5f, 0}},
      {"one day old", record(R"({"t":1})", {}, 1.0, kDay), {}, 1.0f,
       {0.40f, 0.20f * 0.5f, 0, 0.15f, 0}},
      {"two days old", record(R"({"t":1})", {}, 0.0, 2 * kDay), {}, 0.0f,
       {0, 0.20f * 0.25f, 0, 0, 0}},
      {"clamped", record(R"({"t":1})", {}, 7.0, 0), {}, 2.0f, {0.40f, 0.20f, 0, 0.15f, 0}},
      {"negative clamped", record(R"({"t":1})", {}, -3.0, 0), {}, -0.5f, {0, 0.20f, 0, 0, 0}},
      {"NaN similarity", record(R"({"t":1})", {}, 0.0, 0), {}, NAN, {0, 0.20f, 0, 0, 0}},
      {"tags: 2 of 3 words, substring and case",
       record(R"({"t":1})", {"Concatenate", "DEPLOY-prod"}, 0.0, 0), {"cat", "deploy", "zzz"}, 0,
       {0, 0.20f, 0, 0, 0.10f * (2.0f / 3.0f)}},
  };
  for (const Case& c : cases) {
    ScoreBreakdown b = score_record(c.r, kNow, c.words, c.similarity);
    EXPECT_EQ(b, c.expected) << c.name;
    EXPECT_EQ(b.total(),
              (((c.expected.similarity + c.expected.recency) + 0.0f) + c.expected.importance) +
                  c.expected.tag_overlap)
        << c.name;
  }
}

TEST(RecallScores, FutureTimestampHasFullRecency) {
  CausalRecord r = record(R"({"t":1})");
  r.timestamp = {kNow + kDay, 0};
  EXPECT_EQ(recency_score(r, kNow), 1.0f);
}

TEST(RecallScores, LexicalModeMatchesPayloadTextAndTags) {
  struct Case {
    const char* name;
    CausalRecord r;
    Words words;
    float lexical;
  } cases[] = {
      {"payload value", record(R"({"text":"Rollback of the DEPLOY"})"), {"deploy", "rollback"}, 1},
      {"keys count too", record(R"({"deployment":1})"), {"deploy", "zzz"}, 0.5f},
      {"tag", record(R"({"x":1})", {"Incident"}), {"incident", "outage", "pager"}, 1.0f / 3.0f},
      {"no words", record(R"({"x":1})"), {}, 0},
      {"no match", record(R"({"x":1})"), {"zzz"}, 0},
      // Pieces are lower-cased each on its own, ASCII or not.
      {"greek payload, final sigma", record(R"({"w":"\u039f\u0394\u039f\u03a3"})"),
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}, 1},
      {"non-ASCII tag after an ASCII payload", record(R"({"x":1})", {"\xC3\x89tat", "B"}),
       {"\xC3\xA9tat", "b"}, 1},
      {"a word across the payload and a tag", record(R"({"x":"ab"})", {"cd"}), {"abcd"}, 0},
      // Scoring reuses its texts: a long one leaves nothing for the next.
      {"a long payload", record(R"({"x":"needle )" + std::string(70'000, 'a') + R"("})"),
       {"needle"}, 1},
      {"a short one after it", record(R"({"x":1})"), {"needle"}, 0},
      {"a short one after a short one", record(R"({"neEdle":1})", {}), {"needle"}, 1},
      {"and another", record(R"({"x":1})", {"ne"}), {"needle"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lexical_score(c.r, c.words), c.lexical) << c.name;
    ScoreBreakdown b = score_lexical(c.r, kNow, c.words);
    EXPECT_EQ(b, (ScoreBreakdown{0, 0.25f, 0, 0.15f * 0.5f, 0.60f * c.lexical})) << c.name;
  }
}

TEST(RecallScores, PinnedRule) {
  struct Case {
    std::optional<double> hint;
    bool include;
    std::optional<float> score;
  } cases[] = {
      {0.95, true, 1.1425f},
      {1.0, true, 1.15f},
      {0.9499, true, std::nullopt},
      {0.95, false, std::nullopt},
      {std::nullopt, true, std::nullopt},
      {NAN, true, std::nullopt},
  };
  for (const Case& c : cases) {
    CausalRecord r = record(R"({"t":1})");
    r.importance_hint = c.hint;
    EXPECT_EQ(pinned_score(r, c.include), c.score) << c.hint.value_or(-1) << " " << c.include;
  }
  // Computed in float32 one step at a time.
  CausalRecord r = record(R"({"t":1})");
  r.importance_hint = 0.97;
  EXPECT_EQ(pinned_score(r, true), static_cast<float>(0.97) * 0.15f + 1.0f);
}

TEST(RecallBudget, FirstHitAlwaysThenWhileTheTotalFits) {
  // Payloads of 10, 20 and 30 bytes of compact JSON.
  auto hit = [](size_t bytes) {
    RecallHit h;
    h.record = record("{\"p\":\"" + std::string(bytes - 8, 'x') + "\"}");
    return h;
  };
  struct Case {
    uint64_t tokens;
    size_t kept;
  } cases[] = {
      {0, 1},   // the first hit whatever its cost
      {2, 1},   // 8 bytes: not even the first fits, still kept
      {7, 1},   // 28 < 30
      {8, 2},   // 32 >= 30
      {14, 2},  // 56 < 60
      {15, 3},  // exactly 60 fits
      {UINT64_MAX, 3},  // saturates
  };
  for (const Case& c : cases) {
    std::vector<RecallHit> hits{hit(10), hit(20), hit(30)};
    apply_budget(hits, c.tokens);
    EXPECT_EQ(hits.size(), c.kept) << c.tokens;
  }
  std::vector<RecallHit> none;
  apply_budget(none, 0);
  EXPECT_TRUE(none.empty());
}

TEST(TokenOverlap, SharesOfTheFirstTextsWords) {
  struct Case {
    const char* a;
    const char* b;
    float overlap;
  } cases[] = {
      {"", "anything here", 0},
      {"a b c", "a b c", 0},                        // one-letter words do not count
      {"Deploy service", "service ROLLBACK", 0.5f},
      {"service ROLLBACK", "Deploy service", 0.5f},
      {"alpha beta alpha", "alpha", 0.5f},           // repeats collapse
      {"a1 b2", "A1", 0.5f},                         // letter-digit words, folded
      {"up-to", "to up", 1.0f},                      // punctuation splits
      {"\xC3\xA9", "\xC3\x89", 1.0f},               // one 2-byte letter is a word
      {"alpha beta gamma", "gamma", 1.0f / 3.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(token_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
  EXPECT_EQ(tokens("Ab ab AB x"), (Words{"ab"}));
}

TEST(RetentionStateNames, RoundTripExactly) {
  for (auto s : {RetentionState::Active, RetentionState::Suppressed, RetentionState::Quarantined,
                 RetentionState::Retired})
    EXPECT_EQ(parse_retention_state(retention_state_name(s)), s);
  EXPECT_EQ(parse_retention_state("Suppressed"), std::nullopt);
  EXPECT_EQ(parse_retention_state("suppressed "), std::nullopt);
}

}  // namespace
