/*
 * Pins down the arithmetic that grades skills: a score maps to a tier, a registry entry plus JSON
 * evidence maps to maturity scores, and seven weighted components map to a conviction score. The
 * tests are mostly tables of inputs and expected doubles, compared exactly, so a change in
 * rounding or in the order of additions can make them fail. Evidence text goes through parse
 * first, and the current time is passed in as kNow, so that no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "skills/conviction.h"
#include "skills/maturity.h"
#include "skills/tier.h"

namespace vexl::skills {
namespace {

// NaN is unequal even to itself, so a result that should be NaN is checked with std::isnan and not
// with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Text that does not parse is recorded as a failure without stopping the test; the caller then
// gets a default JsonValue, because a failed result must not be dereferenced.
JsonValue parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JsonValue();
}

// A boundary belongs to the tier above it: 0.85 is Crystallized and 0.8499 still Gold, and
// likewise at 0.65 and 0.40. Scores outside 0 to 1 are not refused: 1.7 and infinity land in the
// top tier, -3 and NaN in the bottom one.
TEST(SkillTier, BoundariesAndValuesOutsideTheUnitRange) {
  const struct {
    double score;
    SkillTier tier;
  } cases[] = {
      {0.85, SkillTier::Crystallized}, {0.8499, SkillTier::Gold},   {1.7, SkillTier::Crystallized},
      {0.65, SkillTier::Gold},         {0.70, SkillTier::Gold},     {0.6499, SkillTier::Silver},
      {0.40, SkillTier::Silver},       {0.3999, SkillTier::Hypothesis},
      {0.0, SkillTier::Hypothesis},    {-3.0, SkillTier::Hypothesis},
      {kNaN, SkillTier::Hypothesis},
      {std::numeric_limits<double>::infinity(), SkillTier::Crystallized},
  };
  for (const auto& c : cases) EXPECT_EQ(tier_for_score(c.score), c.tier) << c.score;
}

TEST(SkillTier, ReexaminationOnLargeDropsAndBoundaryCrossings) {
  const struct {
    double previous, current;
    bool breached;
  } cases[] = {
      {0.90, 0.70, true},    // drop 0.20000000000000007, also crosses 0.85
      {0.50, 0.30, true},    // drop exactly 0.2
      {0.60, 0.40, false},   // drop 0.19999999999999996; 0.40 is not below 0.40
      {0.30, 0.10, false},   // drop 0.19999999999999998, no boundary between
      {0.86, 0.84, true},    // crosses 0.85
      {0.66, 0.64, true},    // crosses 0.65
      {0.40, 0.3999, true},  // crosses 0.40
      {0.84, 0.66, false},   // stays gold
      {0.70, 0.90, false},   // a rise
      {0.39, 0.20, false},
      {kNaN, 0.1, false},
      {0.9, kNaN, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reexamine_threshold_breached(c.previous, c.current), c.breached)
        << c.previous << " -> " << c.current;
}

TEST(SkillMaturity, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(round4(0.12345), 0.1235);
  // Rounding halves towards positive infinity would give -0.1234 here, so the sign has to be taken
  // into account.
  EXPECT_EQ(round4(-0.12345), -0.1235);
  EXPECT_EQ(round4(0.99995), 1.0);
  EXPECT_EQ(round4(0.6000000000000001), 0.6);
  EXPECT_TRUE(std::isnan(round4(kNaN)));
}

// The half second of nanos leaves room to shift a graduation time by a nanosecond without a carry
// into the seconds.
const UtcTime kNow{1'710'000'000, 500'000'000};

SkillRegistryEntry entry(LifecycleState state, size_t refs = 0,
                         std::optional<UtcTime> graduated = std::nullopt) {
  SkillRegistryEntry e;
  e.skill_id = "s";
  e.state = state;
  // The keys r0, r1 and so on are distinct, so the map ends up with exactly refs entries.
  for (size_t i = 0; i < refs; ++i) e.research_references["r" + std::to_string(i)] = "x";
  e.graduated_at = graduated;
  return e;
}

// The score is piecewise linear in the sample count n: n/200 below 100, 0.5 + (n-100)/1000 up to
// 500, 0.9 + (n-500)/5000 up to 1000, then 1. So 37 gives 0.185, 123 gives 0.523 and 750 gives
// 0.95. A headline containing "edge=+" in exactly that case adds 0.1 once, however many match, and
// the sum stops at 1.
TEST(SkillMaturity, EmpiricalPiecesAndHeadlineBonus) {
  const struct {
    std::string payload;
    double empirical;
  } cases[] = {
      {R"({})", 0.0},
      {R"([])", 0.0},
      {R"({"empirical_evidence":{}})", 0.0},
      {R"({"empirical_evidence":5})", 0.0},
      {R"({"empirical_evidence":{"samples_total":0}})", 0.0},
      {R"({"empirical_evidence":{"samples_total":-5}})", 0.0},
      {R"({"empirical_evidence":{"samples_total":37}})", 0.185},
      {R"({"empirical_evidence":{"samples_total":99}})", 0.495},
      // 99.99 / 200 lies just below 0.49995 in binary.
      {R"({"empirical_evidence":{"samples_total":99.99}})", 0.4999},
      {R"({"empirical_evidence":{"samples_total":100}})", 0.5},
      {R"({"empirical_evidence":{"samples_total":123}})", 0.523},
      {R"({"empirical_evidence":{"samples_total":300}})", 0.7},
      {R"({"empirical_evidence":{"samples_total":499}})", 0.899},
      {R"({"empirical_evidence":{"samples_total":500}})", 0.9},
      {R"({"empirical_evidence":{"samples_total":750}})", 0.95},
      {R"({"empirical_evidence":{"samples_total":999}})", 0.9998},
      {R"({"empirical_evidence":{"samples_total":1000}})", 1.0},
      {R"({"empirical_evidence":{"samples_total":18446744073709551615}})", 1.0},
      {R"({"empirical_evidence":{"samples_total":"500"}})", 0.0},
      {R"({"empirical_evidence":{"samples_total":500,"headline_results":["a edge=+3% b"]}})", 1.0},
      {R"({"empirical_evidence":{"samples_total":1000,"headline_results":["edge=+"]}})", 1.0},
      {R"({"empirical_evidence":{"samples_total":300,"headline_results":["edge=-1","EDGE=+2"]}})",
       0.7},
      {R"({"empirical_evidence":{"headline_results":[1,null,"x edge=+"]}})", 0.1},
      {R"({"empirical_evidence":{"headline_results":"edge=+"}})", 0.0},
      {R"({"empirical_evidence":{"samples_total":99,"headline_results":["edge=+","edge=+"]}})",
       0.595},
  };
  for (const auto& c : cases) {
    const MaturityScores m = compute_maturity(entry(LifecycleState::Proposed), parse(c.payload),
                                              kDefaultMaturityWeights, kNow);
    EXPECT_EQ(m.empirical, c.empirical) << c.payload;
    EXPECT_EQ(m.user, 0.0) << c.payload;
  }
}

TEST(SkillMaturity, TheoreticalByReferenceCount) {
  // The index is the number of references; the last two entries check that more than three add
  // nothing.
  const double expected[] = {0.0, 0.4, 0.7, 1.0, 1.0, 1.0};
  for (size_t k = 0; k < std::size(expected); ++k)
    EXPECT_EQ(compute_maturity(entry(LifecycleState::Active, k), JsonValue::object(),
                               kDefaultMaturityWeights, kNow)
                  .theoretical,
              expected[k])
        << k;
}

// Approved and Active start at 0.4, a chat date adds 0.4, and a graduation more than 604800 whole
// seconds ago adds 0.2; the other states tested get 0 whatever else is set. The chat date counts
// when its key is present and not null, so even false and "" add to the score.
TEST(SkillMaturity, UserScoreFromStateChatApprovalAndGraduationAge) {
  const UtcTime seven_days{kNow.seconds - 604800, kNow.nanos};
  // Ages are cut to whole seconds before the comparison: this one becomes 604800, which is not
  // over the limit, while just_over reaches 604801 and earns the 0.2.
  const UtcTime just_under{kNow.seconds - 604801, kNow.nanos + 1};  // 604800.999999999 s
  const UtcTime just_over{kNow.seconds - 604801, kNow.nanos};
  const UtcTime future{kNow.seconds + 30 * 86400, 0};
  const std::string chat = R"({"user_validation":{"tavrin_approval_chat_date":"2024-01-01"}})";
  const struct {
    LifecycleState state;
    std::optional<UtcTime> graduated;
    std::string payload;
    double user;
  } cases[] = {
      {LifecycleState::Approved, std::nullopt, "{}", 0.4},
      {LifecycleState::Active, std::nullopt, chat, 0.8},
      {LifecycleState::Approved, UtcTime{kNow.seconds - 8 * 86400, 0}, "{}", 0.6},
      {LifecycleState::Approved, UtcTime{kNow.seconds - 8 * 86400, 0}, chat, 1.0},
      {LifecycleState::Active, seven_days, "{}", 0.4},
      {LifecycleState::Active, just_under, "{}", 0.4},
      {LifecycleState::Active, just_over, "{}", 0.6},
      {LifecycleState::Active, future, chat, 0.8},
      {LifecycleState::Deprecated, UtcTime{0, 0}, chat, 0.0},
      {LifecycleState::Proposed, UtcTime{0, 0}, chat, 0.0},
      {LifecycleState::PendingApproval, std::nullopt, chat, 0.0},
      {LifecycleState::Active, std::nullopt,
       R"({"user_validation":{"tavrin_approval_chat_date":null}})", 0.4},
      {LifecycleState::Active, std::nullopt,
       R"({"user_validation":{"tavrin_approval_chat_date":false}})", 0.8},
      {LifecycleState::Active, std::nullopt,
       R"({"user_validation":{"tavrin_approval_chat_date":""}})", 0.8},
      {LifecycleState::Active, std::nullopt, R"({"user_validation":"yes"})", 0.4},
      {LifecycleState::Active, std::nullopt, R"({"tavrin_approval_chat_date":1})", 0.4},
  };
  for (const auto& c : cases) {
    const MaturityScores m = compute_maturity(entry(c.state, 0, c.graduated), parse(c.payload),
                                              kDefaultMaturityWeights, kNow);
    EXPECT_EQ(m.user, c.user) << json_name(c.state) << " " << c.payload;
  }
}

TEST(SkillMaturity, CompositeUnderNormalizedWeights) {
  // empirical 0.9 (500 samples), theoretical 0.7 (2 refs), user 0.8 (chat).
  const JsonValue payload = parse(
      R"({"empirical_evidence":{"samples_total":500},)"
      R"("user_validation":{"tavrin_approval_chat_date":"d"}})");
  const SkillRegistryEntry e = entry(LifecycleState::Active, 2);
  // The defaults give 0.9*0.40 + 0.7*0.30 + 0.8*0.30 = 0.81. Other weights are divided by their
  // sum, so {2, 1, 1} gives 0.45 + 0.175 + 0.2 = 0.825. A sum that is not positive selects the
  // defaults; dividing {-1, 0, 0} by -1 would give 0.9 instead.
  const struct {
    MaturityWeights weights;
    double composite;
  } cases[] = {
      {{0.40, 0.30, 0.30}, 0.81},
      {{2, 1, 1}, 0.825},        // (0.5, 0.25, 0.25)
      {{0, 0, 0}, 0.81},         // defaults
      {{-1, 0, 0}, 0.81},        // defaults
      {{1, -0.5, 0.5}, 0.95},    // sums to 1: kept as given
      {{0, 1, 0}, 0.7},
      {{0, 0, 5}, 0.8},
  };
  for (const auto& c : cases) {
    const MaturityScores m = compute_maturity(e, payload, c.weights, kNow);
    EXPECT_EQ(m.empirical, 0.9);
    EXPECT_EQ(m.theoretical, 0.7);
    EXPECT_EQ(m.user, 0.8);
    EXPECT_EQ(m.composite, c.composite)
        << c.weights[0] << "," << c.weights[1] << "," << c.weights[2];
  }
  // A NaN weight does not select the defaults but carries through to the composite, which JSON,
  // having no NaN, shows as null. The three parts do not depend on the weights and keep their
  // values.
  const MaturityScores nan = compute_maturity(e, payload, {kNaN, 0.3, 0.3}, kNow);
  EXPECT_TRUE(std::isnan(nan.composite));
  EXPECT_EQ(json::to_string(to_json(nan)),
            R"({"composite":null,"empirical":0.9,"theoretical":0.7,"user":0.8})");
}

TEST(SkillConviction, WeightedSupportsMinusPenalties) {
  // The five support weights add up to 0.8 and the two penalty weights to 0.15. The score is raw
  // limited to 0 to 1. A negative penalty adds: -10 at weight 0.1 gives raw 1.0, which is on the
  // limit and so not clamped.
  const ConvictionWeights defaults;
  const struct {
    std::array<double, 7> components;
    // Expected values such as 0.7999999999999999 include the rounding error of the additions, so
    // summing in another order may change the last digit.
    double raw, score;
    bool clamped;
  } cases[] = {
      {{1, 1, 1, 1, 1, 0, 0}, 0.7999999999999999, 0.7999999999999999, false},
      {{1, 1, 1, 1, 1, 1, 1}, 0.6499999999999999, 0.6499999999999999, false},
      {{0, 0, 0, 0, 0, 1, 1}, -0.15000000000000002, 0.0, true},
      {{2, 2, 2, 2, 2, 0, 0}, 1.5999999999999999, 1.0, true},
      {{2, 2, 2, 2, 2, 2, 2}, 1.2999999999999998, 1.0, true},
      {{0, 0, 0, 0, 0, 0, 0}, 0.0, 0.0, false},
      {{0, 0, 0, 0, 0, 0, -10}, 1.0, 1.0, false},
  };
  for (const auto& c : cases) {
    const ConvictionResult r = compute_conviction({c.components}, defaults);
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.clamped, c.clamped);
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity minus infinity is NaN; the limits do not turn it into a number, and the clamped flag
  // is set for it too.
  const ConvictionResult nan = compute_conviction({{inf, 0, 0, 0, 0, inf, 0}}, defaults);
  EXPECT_TRUE(std::isnan(nan.raw));
  EXPECT_TRUE(std::isnan(nan.score));
  EXPECT_TRUE(nan.clamped);
}

TEST(SkillConviction, ReadsSevenNumbersAndWritesSortedKeys) {
  const std::string all =
      R"({"posterior":1,"dtw_density":0.5,"maturity":-2,"refs_depth":0,"recency":1e300,)"
      R"("causal_contradiction":0,"freshness_penalty":0.25,"extra":"x"})";
  auto c = read_components(parse(all));
  ASSERT_TRUE(c.ok());
  // Positions line up with the weights: five supports first, then the two penalties at 5 and 6.
  // Values are taken without a range check, and the unknown key is skipped.
  EXPECT_EQ((c->values), (std::array<double, 7>{1, 0.5, -2, 0, 1e300, 0, 0.25}));
  // A wrong type is reported before missing fields: {"posterior":null} lacks six of them, yet the
  // error names the null. An array is read as a sequence of the fields, so one with two elements
  // fails on its length.
  const struct {
    std::string in;
    std::string error;
  } refusals[] = {
      {R"({"posterior":1,"dtw_density":1,"maturity":1,"refs_depth":1,)"
       R"("causal_contradiction":0,"freshness_penalty":0})",
       "missing field `recency`"},
      {R"({"posterior":"1","dtw_density":1,"maturity":1,"refs_depth":1,"recency":1,)"
       R"("causal_contradiction":0,"freshness_penalty":0})",
       "invalid type: string \"1\", expected f64"},
      {R"({"posterior":null})", "invalid type: null, expected f64"},
      {"[1,2]", "invalid length 2, expected struct ConvictionComponents with 7 elements"},
  };
  for (const auto& r : refusals) {
    auto bad = read_components(parse(r.in));
    ASSERT_FALSE(bad.ok()) << r.in;
    EXPECT_EQ(bad.error().to_string(), r.error) << r.in;
  }
  auto w = read_weights(parse(R"({"w1_posterior":1})"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "missing field `w2_dtw_density`");
  // Keys are written in sorted order, so the penalties come first here although they hold the last
  // two positions in values.
  EXPECT_EQ(json::to_string(to_json(ConvictionWeights{})),
            R"({"p1_causal_contradiction":0.05,"p2_freshness_penalty":0.1,"w1_posterior":0.05,)"
            R"("w2_dtw_density":0.2,"w3_maturity":0.35,"w4_refs_depth":0.1,"w5_recency":0.1})");
}

TEST(SkillConviction, WeightsLoadedFromPayloadsByPointer) {
  // Both arguments are pasted in as JSON text, so a string must bring its own quotes; a value of
  // "0.5" with quotes is a string and not a weight.
  auto payload = [](const std::string& component, const std::string& value) {
    return parse(R"({"enforce_rules":{"component":)" + component + R"(,"value":)" + value + "}}");
  };
  const ConvictionWeights defaults;
  // The last payload for a component wins: 0.5 and then 0.6 leaves 0.6. Names must match in case
  // and blanks, and both keys must sit inside an enforce_rules object. Payloads that do not fit
  // are skipped, while numbers are taken without limits, as -3 and 7 show.
  const struct {
    std::vector<JsonValue> payloads;
    size_t index;  // the weight that changes, 7 for none
    double value;
  } cases[] = {
      {{}, 7, 0},
      {{payload(R"("w3_maturity")", "0.5"), payload(R"("w3_maturity")", "0.6")}, 2, 0.6},
      {{payload(R"("p2_freshness_penalty")", "-3")}, 6, -3.0},
      {{payload(R"("w1_posterior")", "7")}, 0, 7.0},
      {{payload(R"("W3_MATURITY")", "0.5")}, 7, 0},
      {{payload(R"(" w3_maturity")", "0.5")}, 7, 0},
      {{payload(R"("w3_maturity")", R"("0.5")")}, 7, 0},
      {{payload("3", "0.5")}, 7, 0},
      {{parse(R"({"enforce_rules":[{"component":"w3_maturity","value":1}]})")}, 7, 0},
      {{parse(R"({"enforce_rules":{"component":"w3_maturity"}})")}, 7, 0},
      {{parse(R"({"component":"w3_maturity","value":1})")}, 7, 0},
      {{parse("[]"), parse("null")}, 7, 0},
  };
  for (const auto& c : cases) {
    ConvictionWeights expected = defaults;
    // Index 7 is one past the last weight, so such a case is compared with the unchanged defaults.
    if (c.index < 7) expected.values[c.index] = c.value;
    EXPECT_EQ(load_weights_from_payloads(c.payloads).values, expected.values) << c.index;
  }
}

}  // namespace
}  // namespace vexl::skills
