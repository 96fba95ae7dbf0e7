// Salience assessment (policy checks and reader, signals, score,
// recommendation rules), retention transitions and skill reconciliation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "cognitive/replay.h"
#include "cognitive/retention.h"
#include "core/json_writer.h"
#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

// Follows a memory record from policy and signals to a score, a recommendation and, for skills, a
// stored change of state. The rule tests build their inputs by hand with a fixed clock and need no
// engine. The engine tests write records and links through the fixture, then assess, move or
// reconcile them. A transition is itself a record caused by its target and evidence, so each move
// adds to the effects that later calls read, and the order of calls within a test matters.
constexpr uint64_t kDayMs = 86'400'000;

// Gives the validation message, or a text naming the real error when it is of another kind, so a
// failed comparison shows what came back instead of reading through a null pointer.
std::string invalid_input(const VexlError& e) {
  const auto* v = e.get_if<VexlError::InputValidation>();
  return v ? v->message : "not InputValidation: " + e.message();
}

// Provenance defaults to a null JSON value, which adds nothing to the score;
// ScoreAtTheSuppressThreshold relies on that to reach exactly 0.
EpistemicEnvelope envelope(MemoryKind kind, std::string subject = "deploys",
                           std::vector<MemoryRelationship> rels = {},
                           JsonValue provenance = JsonValue()) {
  EpistemicEnvelope e;
  e.kind = kind;
  e.status = EpistemicStatus::Observed;
  e.source = "agent";
  e.subject = std::move(subject);
  e.confidence = 0.9;
  e.provenance = std::move(provenance);
  e.relationships = std::move(rels);
  return e;
}

MemoryRelationship link(RelationshipKind kind, EventId target) {
  MemoryRelationship r;
  r.kind = kind;
  r.target = target;
  r.metadata = JsonValue::object();
  return r;
}

// ---- policy

TEST(SaliencePolicy, EngineChecksInOrder) {
  // Each case edits one default policy. By the numbers in kDefaultsObject, suppress 0.5 is within
  // [0, 1] but above consolidate 0.35, consolidate 0.7 is above retain 0.65, and a retire count of
  // 2 is below the quarantine count of 3, so these pass the range checks and fail on the relation
  // between fields.
  struct Case {
    const char* name;
    void (*edit)(SaliencePolicy&);
    const char* error;  // empty: accepted
  } cases[] = {
      {"defaults", [](SaliencePolicy&) {}, ""},
      {"NaN retain", [](SaliencePolicy& p) { p.retain_threshold = NAN; },
       "retain_threshold must be finite and in [0, 1]"},
      {"infinite rate", [](SaliencePolicy& p) { p.reactivate_success_rate = INFINITY; },
       "reactivate_success_rate must be finite and in [0, 1]"},
      {"negative suppress", [](SaliencePolicy& p) { p.suppress_threshold = -0.1f; },
       "suppress_threshold must be finite and in [0, 1]"},
      {"first field first",
       [](SaliencePolicy& p) {
         // Both fields are out of range, and the expected error names only this one, so the check
         // stops at the first bad field.
         p.consolidate_threshold = 2;
         p.retire_failure_rate = 2;
       },
       "consolidate_threshold must be finite and in [0, 1]"},
      {"thresholds out of order", [](SaliencePolicy& p) { p.suppress_threshold = 0.5f; },
       "salience thresholds must be suppress <= consolidate <= retain"},
      {"consolidate above retain", [](SaliencePolicy& p) { p.consolidate_threshold = 0.7f; },
       "salience thresholds must be suppress <= consolidate <= retain"},
      {"quarantine zero", [](SaliencePolicy& p) { p.quarantine_min_outcomes = 0; },
       "invalid outcome-count thresholds"},
      {"retire below quarantine", [](SaliencePolicy& p) { p.retire_min_outcomes = 2; },
       "invalid outcome-count thresholds"},
      {"reactivate zero", [](SaliencePolicy& p) { p.reactivate_min_outcomes = 0; },
       "invalid outcome-count thresholds"},
      {"retire rate below quarantine", [](SaliencePolicy& p) { p.retire_failure_rate = 0.3f; },
       "retire_failure_rate must be >= quarantine_failure_rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaliencePolicy p;
    c.edit(p);
    auto r = check_salience_policy(p);
    // An empty string starts with its terminating zero, which marks the case that must be
    // accepted.
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(invalid_input(r.error()), c.error);
    }
  }
}

// The key order here is also the element order of the array form. The tests below cut and replace
// parts of this text by exact match, so a change to its last field or to the spelling 0.80 must be
// carried over to them.
constexpr const char* kDefaultsObject =
    R"({"retain_threshold":0.65,"consolidate_threshold":0.35,"suppress_threshold":0.15,)"
    R"("min_age_ms_for_suppression":604800000,"quarantine_min_outcomes":3,)"
    R"("quarantine_failure_rate":0.40,"retire_min_outcomes":5,"retire_failure_rate":0.60,)"
    R"("reactivate_min_outcomes":5,"reactivate_success_rate":0.80})";

TEST(SaliencePolicy, ReaderAcceptsObjectAndArray) {
  // Three forms must read alike: the object, the bare array with blanks around it, and the object
  // with an unknown key whose value is itself an array and has to be skipped whole.
  for (std::string text :
       {std::string(kDefaultsObject), std::string(" [0.65,0.35,0.15,604800000,3,0.4,5,0.6,5,0.8] "),
        std::string(kDefaultsObject).insert(1, R"("other":[1,2],)")}) {
    SCOPED_TRACE(text);
    auto p = read_salience_policy(text);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    // Comparing with float literals requires the parsed number to be rounded to float; the double
    // 0.65 would not equal 0.65f.
    EXPECT_EQ(p->retain_threshold, 0.65f);
    EXPECT_EQ(p->suppress_threshold, 0.15f);
    EXPECT_EQ(p->min_age_ms_for_suppression, 604800000u);
    EXPECT_EQ(p->reactivate_success_rate, 0.80f);
    EXPECT_EQ(p->retire_min_outcomes, 5u);
  }
}

TEST(SaliencePolicy, ReaderRefusals) {
  std::string missing = kDefaultsObject;
  // The 31 characters are the comma, the quoted key, the colon and 0.80. The closing brace stays,
  // so the text is still valid JSON and only the field is absent.
  missing.replace(missing.find(R"(,"reactivate_success_rate":0.80)"), 31, "");
  std::string duplicate = kDefaultsObject;
  // Inserted just after the opening brace, so the policy's own suppress_threshold becomes the
  // second one. A repeated known key is refused instead of the last value winning, while the
  // unknown novelty key before it raises no error.
  duplicate.insert(1, R"("novelty":1,"suppress_threshold":0.1,)");
  struct Case {
    std::string text;
    const char* starts;
  } cases[] = {
      {missing, "missing field `reactivate_success_rate`"},
      {duplicate, "duplicate field `suppress_threshold`"},
      {"[0.65,0.35,0.15,604800000,3,0.4,5,0.6,5]", "invalid length 9, expected struct SaliencePolicy with 10 elements"},
      {"[0.65,0.35,0.15,-1,3,0.4,5,0.6,5,0.8]", "invalid value"},
      {"7", "invalid type: integer `7`, expected struct SaliencePolicy"},
      {std::string(kDefaultsObject) + " x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = read_salience_policy(c.text);
    ASSERT_FALSE(p.ok());
    // rfind from position 0 is a starts-with test, which leaves room for text after the expected
    // beginning.
    EXPECT_EQ(p.error().to_string().rfind(c.starts, 0), 0u) << p.error().to_string();
  }
}

TEST(SaliencePolicy, HugeFloatReachesTheEngineCheck) {
  std::string text = kDefaultsObject;
  // The search text includes the closing brace, so the replacement has to put it back. 1e39 is
  // above the largest float, about 3.4e38, and turns into infinity. Reading succeeds all the same,
  // so a policy that was read still has to go through check_salience_policy.
  text.replace(text.find("0.80}"), 5, "1e39}");
  auto p = read_salience_policy(text);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_TRUE(std::isinf(p->reactivate_success_rate));
  auto r = check_salience_policy(*p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(invalid_input(r.error()), "reactivate_success_rate must be finite and in [0, 1]");
}

// ---- the pure assessment rules

struct RuleCase {
  const char* name;
  // No kind means no envelope at all: the inputs then get a null envelope pointer.
  std::optional<MemoryKind> kind;
  std::optional<double> importance;
  uint64_t age_ms;
  size_t causes;
  // Effects are given apart from the outcome counts, and nothing derives one from the other here.
  uint64_t effects;
  uint64_t supporting, invalidating;
  RetentionState state;
  RetentionRecommendation want;
  const char* reason;  // empty: none
  // Protection is reported on its own and does not decide the recommendation alone: a protected
  // skill with five failures is still retired.
  bool is_protected;
};

TEST(SalienceRules, Table) {
  using R = RetentionRecommendation;
  using S = RetentionState;
  // Skill rows turn on both a count and a rate. Three failures of 5 give 0.6, which meets the
  // retire rate at the minimum of 5 outcomes. Three of 4 give 0.75, a higher rate, but 4 outcomes
  // are too few to retire and enough to quarantine. Four successes of 5 give 0.8 and bring back a
  // retired skill, while a skill already active is just retained.
  const RuleCase cases[] = {
      {"fresh leaf", std::nullopt, {}, 0, 0, 0, 0, 0, S::Active, R::Consolidate, "", false},
      {"week-old leaf", MemoryKind::Observation, {}, 7 * kDayMs, 0, 0, 0, 0, S::Active,
       R::Suppress, "old_low_salience_leaf", false},
      {"just under a week", MemoryKind::Observation, {}, 7 * kDayMs - 1, 0, 0, 0, 0, S::Active,
       R::Consolidate, "", false},
      {"one cause never suppressed", MemoryKind::Observation, {}, 4000 * kDayMs, 1, 0, 0, 0,
       S::Active, R::Consolidate, "", false},
      {"one effect never suppressed", MemoryKind::Observation, {}, 4000 * kDayMs, 0, 1, 0, 0,
       S::Active, R::Consolidate, "", false},
      {"directive", MemoryKind::Directive, {}, 4000 * kDayMs, 0, 0, 0, 0, S::Active, R::Retain,
       "protected_memory_class_or_importance", true},
      {"hint 0.8", MemoryKind::Observation, 0.8, 4000 * kDayMs, 0, 0, 0, 0, S::Active, R::Retain,
       "protected_memory_class_or_importance", true},
      {"hint 0.79", MemoryKind::Observation, 0.79, 4000 * kDayMs, 0, 0, 0, 0, S::Active,
       R::Suppress, "old_low_salience_leaf", false},
      {"untyped hint 0.9", std::nullopt, 0.9, 0, 0, 0, 0, 0, S::Active, R::Retain,
       "protected_memory_class_or_importance", true},
      {"skill 5 failures", MemoryKind::Skill, {}, 0, 0, 5, 0, 5, S::Active, R::Retire,
       "post_promotion_failure_rate_requires_retirement", false},
      {"skill 3 of 5", MemoryKind::Skill, {}, 0, 0, 5, 2, 3, S::Active, R::Retire,
       "post_promotion_failure_rate_requires_retirement", false},
      {"skill 3 of 4", MemoryKind::Skill, {}, 0, 0, 4, 1, 3, S::Active, R::Quarantine,
       "post_promotion_failure_rate_requires_quarantine", false},
      {"protected skill still retires", MemoryKind::Skill, 0.95, 0, 0, 5, 0, 5, S::Active,
       R::Retire, "post_promotion_failure_rate_requires_retirement", true},
      {"quarantined skill validated", MemoryKind::Skill, {}, 0, 0, 5, 5, 0, S::Quarantined,
       R::Reactivate, "later_validation_supports_reactivation", false},
      {"active skill validated", MemoryKind::Skill, {}, 0, 0, 5, 5, 0, S::Active, R::Retain, "",
       false},
      {"retired skill 4 of 5 validated", MemoryKind::Skill, {}, 0, 0, 5, 4, 1, S::Retired,
       R::Reactivate, "later_validation_supports_reactivation", false},
  };
  // Later than the oldest age in the table, 4000 days, so the unsigned subtraction below cannot
  // wrap.
  const uint64_t now = 10'000 * kDayMs;
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    CausalRecord r = rec();
    r.timestamp = HybridTimestamp{now - c.age_ms, 0};
    r.importance_hint = c.importance;
    for (size_t i = 0; i < c.causes; ++i) r.caused_by.push_back(EventId::generate());
    // Declared outside the condition because the inputs hold pointers to the record and the
    // envelope, and both must outlive the assessment.
    std::optional<EpistemicEnvelope> env;
    if (c.kind) env = envelope(*c.kind);
    SalienceInputs in{&r, env ? &*env : nullptr, c.effects, c.supporting, c.invalidating, now,
                      c.state};
    SalienceAssessment a = assess_inputs(in, SaliencePolicy{});
    EXPECT_EQ(a.recommendation, c.want) << retention_recommendation_name(a.recommendation);
    EXPECT_EQ(a.reasons, *c.reason ? std::vector<std::string>{c.reason} : std::vector<std::string>{});
    EXPECT_EQ(a.is_protected, c.is_protected);
    // The score must follow from the reported signals alone, so a reader of the assessment can
    // compute it again.
    EXPECT_EQ(a.score, salience_score(a.signals));
  }
}

TEST(SalienceRules, ScoreAtTheSuppressThreshold) {
  // Years old: recency underflows to 0, so the whole score is what is set.
  CausalRecord r = rec();
  const uint64_t now = 10'000 * kDayMs;
  r.timestamp = HybridTimestamp{0, 0};
  EpistemicEnvelope env = envelope(MemoryKind::Observation, "s", {}, JsonValue());
  SalienceInputs in{&r, &env, 0, 0, 0, now, RetentionState::Active};
  SalienceSignals s = salience_signals(in);
  EXPECT_EQ(s.recency, 0.0f);
  SaliencePolicy p;
  // A score of 0 against a threshold of 0 still suppresses, so the suppress limit is inclusive.
  p.suppress_threshold = 0.0f;
  EXPECT_EQ(assess_inputs(in, p).recommendation, RetentionRecommendation::Suppress);
  p.consolidate_threshold = 0.0f;  // equal to both: not below consolidate
  EXPECT_EQ(assess_inputs(in, p).recommendation, RetentionRecommendation::Consolidate);
}

TEST(SalienceRules, ProvenanceSignals) {
  CausalRecord r = rec();
  r.timestamp = HybridTimestamp{1000, 0};
  EpistemicEnvelope env = envelope(
      MemoryKind::Evidence, "s", {},
      payload(R"({"consequence":0.2,"risk":0.9,"reward":-3,"surprise":"high","novelty":1.5,)"
              R"("prediction_error":-0.5})"));
  SalienceInputs in{&r, &env, 0, 0, 0, 1000, RetentionState::Active};
  SalienceSignals s = salience_signals(in);
  // The risk of 0.9 wins over the consequence of 0.2. The reward of -3 counts by its size and is
  // capped at 1, whereas the negative prediction error is raised to 0. A string such as "high"
  // counts as 0, and novelty 1.5 is capped at 1. A record as old as the clock has full recency.
  EXPECT_EQ(s.consequence, 0.9f);
  EXPECT_EQ(s.reward_magnitude, 1.0f);
  EXPECT_EQ(s.surprise, 0.0f);
  EXPECT_EQ(s.novelty, 1.0f);
  EXPECT_EQ(s.prediction_error, 0.0f);
  EXPECT_EQ(s.recency, 1.0f);
}

// ---- engine operations

class RetentionTest : public EngineTest {
 protected:
  void SetUp() override { e_ = open(); }

  // Writes a record without an envelope. It is assessed with no kind and can be suppressed, but
  // not quarantined or retired.
  EventId put(std::string tenant = "acme") {
    auto id = e_->write_auto(rec(std::move(tenant), "plain"));
    EXPECT_TRUE(id.ok());
    return *id;
  }
  // Writes a record with an envelope in Workspace scope. Links and causes are separate arguments,
  // so a test can name the same skill in either or both. A failed write is reported and yields a
  // default id, so the test can go on to its other checks.
  EventId typed(MemoryKind kind, std::vector<MemoryRelationship> rels = {},
                std::vector<EventId> causes = {}, std::string tenant = "acme") {
    JsonObject o;
    o.set("text", JsonValue("typed"));
    auto id = e_->write_epistemic(tenant, MemoryScope::Workspace, JsonValue(std::move(o)),
                                  envelope(kind, "deploys", std::move(rels)), "tester",
                                  std::move(causes), std::nullopt);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return id.ok() ? *id : EventId{};
  }
  // The link alone is enough to make the new record an effect of the skill: no causes are passed,
  // yet ManyOutcomesStillRetire finds 70 effects after 70 calls.
  EventId outcome(EventId skill, RelationshipKind k) {
    return typed(MemoryKind::Outcome, {link(k, skill)});
  }
  // Returns the result unopened, since many tests expect a refusal. The tenant is fixed to acme,
  // which is why a record of another tenant is reported as not found when used as evidence.
  Result<RetentionTransitionReceipt> move(EventId target, RetentionState s,
                                          std::vector<EventId> evidence,
                                          std::optional<std::string> key = std::nullopt) {
    return transition_retention(*e_, target, "acme", s, evidence, "tester", std::move(key));
  }
  RetentionState state(EventId id) { return e_->retention_state(id, "acme").value(); }
  SalienceAssessment assess(EventId id) {
    auto a = assess_salience(*e_, id, "acme", SaliencePolicy{});
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message());
    return a.ok() ? *a : SalienceAssessment{};
  }
  // Counts entries, not distinct records: an effect that names the id five times among its causes
  // appears five times.
  size_t effects(EventId id) { return e_->effects_of_scoped(id, "acme").size(); }

  std::shared_ptr<StorageEngine> e_;
};

TEST_F(RetentionTest, FreshLeafAndJsonForm) {
  EventId id = put();
  SalienceAssessment a = assess(id);
  // With the other signals at 0, a recency of 1.0 alone adds 0.08. That is below the suppress
  // threshold of 0.15, but the record is too young to be suppressed. The exact comparison relies
  // on recency still being 1.0 moments after the write.
  EXPECT_EQ(a.score, 0.08f);
  EXPECT_EQ(a.recommendation, RetentionRecommendation::Consolidate);
  EXPECT_EQ(a.kind, std::nullopt);
  // Whole floats keep their decimal, as in 0.0, while the counts are plain integers. An absent
  // kind is written as null rather than left out.
  EXPECT_EQ(salience_assessment_json(a),
            R"({"event_id":")" + id.to_string() +
                R"(","tenant_id":"acme","kind":null,"current_state":"active",)"
                R"("recommendation":"consolidate","score":0.08,"signals":{"surprise":0.0,)"
                R"("prediction_error":0.0,"novelty":0.0,"consequence":0.0,"reward_magnitude":0.0,)"
                R"("access_utility":0.0,"causal_centrality":0.0,"recency":1.0,)"
                R"("validation_support":0.0,"invalidation_pressure":0.0},)"
                R"("supporting_outcomes":0,"invalidating_outcomes":0,"protected":false,)"
                R"("reasons":[],"biological_equivalence_claimed":false})");
}

TEST_F(RetentionTest, BadPolicyRefusedBeforeTheRecordIsRead) {
  SaliencePolicy p;
  p.quarantine_min_outcomes = 0;
  // The random id belongs to no record, so a lookup would fail with EventNotFound, as the second
  // call shows. Getting the policy error instead proves that the policy is checked first.
  auto a = assess_salience(*e_, EventId::generate(), "acme", p);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(invalid_input(a.error()), "invalid outcome-count thresholds");
  auto missing = assess_salience(*e_, EventId::generate(), "acme", SaliencePolicy{});
  EXPECT_EQ(missing.error().code(), VexlError::Code::EventNotFound);
}

// Mend: an effect naming the record several times among its causes is one
// effect and one outcome.
TEST_F(RetentionTest, RepeatedCausesCountOnce) {
  EventId skill = typed(MemoryKind::Skill);
  typed(MemoryKind::Outcome, {link(RelationshipKind::Invalidates, skill)},
        {skill, skill, skill, skill, skill});
  // The index itself returns five entries, so the assessment has to remove the repeats. Counted
  // five times, one failure would be 5 of 5 and retire the skill.
  ASSERT_EQ(effects(skill), 5u);
  SalienceAssessment a = assess(skill);
  EXPECT_EQ(a.invalidating_outcomes, 1u);
  // One distinct effect is worth 0.1; ReceiptsAreNoOutcomes shows two giving 0.2.
  EXPECT_EQ(a.signals.causal_centrality, 0.1f);
  EXPECT_EQ(a.recommendation, RetentionRecommendation::Retain);
  auto r = reconcile_skill_retention(*e_, skill, "acme", SaliencePolicy{}, "t", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(RetentionTest, SeveralLinksInOneEffectEachCount) {
  EventId skill = typed(MemoryKind::Skill);
  // Repeated links inside one effect are not merged, unlike repeated causes. Two failures and one
  // success make 3 outcomes, with DerivedFrom left out. The failure rate of about 0.67 is above
  // 0.40, and 3 outcomes are enough to quarantine but not to retire.
  typed(MemoryKind::Outcome,
        {link(RelationshipKind::Invalidates, skill), link(RelationshipKind::Invalidates, skill),
         link(RelationshipKind::Validates, skill), link(RelationshipKind::DerivedFrom, skill)});
  SalienceAssessment a = assess(skill);
  EXPECT_EQ(a.invalidating_outcomes, 2u);
  EXPECT_EQ(a.supporting_outcomes, 1u);
  EXPECT_EQ(a.recommendation, RetentionRecommendation::Quarantine);
}

TEST_F(RetentionTest, MalformedEffectEnvelopeIsSkipped) {
  EventId skill = typed(MemoryKind::Skill);
  CausalRecord bad = rec();
  // The envelope key holds a number instead of an object, so decoding fails. Naming the skill as a
  // cause puts this record among its effects, where one bad record must not block the whole
  // assessment.
  bad.payload = payload(R"({"_vexl_epistemic":1})");
  bad.caused_by = {skill};
  ASSERT_TRUE(e_->write_auto(std::move(bad)).ok());
  for (int i = 0; i < 3; ++i) outcome(skill, RelationshipKind::Invalidates);
  SalienceAssessment a = assess(skill);
  EXPECT_EQ(a.invalidating_outcomes, 3u);
  auto r = reconcile_skill_retention(*e_, skill, "acme", SaliencePolicy{}, "t", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->new_state, RetentionState::Quarantined);
  // The skipped record is not cited as evidence either.
  EXPECT_EQ((*r)->evidence.size(), 3u);
  // The record's own bad envelope is an error of both operations.
  CausalRecord own = rec();
  own.payload = payload(R"({"_vexl_epistemic":1})");
  EventId own_id = *e_->write_auto(std::move(own));
  // A live evidence record, so the refusal below cannot come from the evidence.
  EventId ev = put();
  EXPECT_FALSE(assess_salience(*e_, own_id, "acme", SaliencePolicy{}).ok());
  EXPECT_FALSE(move(own_id, RetentionState::Suppressed, {ev}).ok());
}

TEST_F(RetentionTest, TransitionKindTable) {
  EventId skill = typed(MemoryKind::Skill);
  EventId directive = typed(MemoryKind::Directive);
  EventId observation = typed(MemoryKind::Observation);
  EventId untyped = put();
  EventId ev = put();
  using S = RetentionState;
  // The messages also fix the order of the checks. Retiring a directive gives the directive
  // message and not the skills-only one, so the directive rule comes first. Asking for Active on
  // an active record passes the kind rules and fails only because nothing would change.
  struct Case {
    EventId target;
    S to;
    const char* error;
  } cases[] = {
      {skill, S::Suppressed, "skills use quarantine/retirement, not generic suppression"},
      {directive, S::Suppressed, "directive memories cannot be adaptively suppressed"},
      {directive, S::Retired, "directive memories cannot be adaptively suppressed"},
      {directive, S::Active, "retention transition is already current"},
      {observation, S::Quarantined, "only skills can be quarantined or retired"},
      {untyped, S::Retired, "only skills can be quarantined or retired"},
      {untyped, S::Active, "retention transition is already current"},
      {observation, S::Suppressed, "non-active retention transitions require evidence"},
  };
  const uint64_t before = StatsRead(e_->stats().writes_accepted);
  for (const Case& c : cases) {
    // Only the observation being suppressed gets an empty evidence list; the others get a live id,
    // so that their own rule is what refuses them.
    auto r = move(c.target, c.to, c.to == S::Suppressed && c.target == observation
                                      ? std::vector<EventId>{}
                                      : std::vector<EventId>{ev});
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(invalid_input(r.error()), c.error);
  }
  // An unchanged count of accepted writes shows that a refused transition leaves no record behind.
  EXPECT_EQ(StatsRead(e_->stats().writes_accepted), before);
  EXPECT_TRUE(move(skill, S::Quarantined, {ev}).ok());
  // Retiring starts from Quarantined here, so a skill need not return to Active in between.
  EXPECT_TRUE(move(skill, S::Retired, {ev}).ok());
  EXPECT_TRUE(move(untyped, S::Suppressed, {ev}).ok());
  auto again = move(untyped, S::Suppressed, {ev});
  EXPECT_EQ(invalid_input(again.error()), "retention transition is already current");
  EXPECT_TRUE(move(untyped, S::Active, {}).ok());  // no evidence needed back to active
}

TEST_F(RetentionTest, EvidenceMustBeLiveInTheTenant) {
  EventId target = put();
  EventId mine = put();
  EventId foreign = put("other");
  // The valid id comes first, so the second must also be looked up before anything is written.
  auto r = move(target, RetentionState::Suppressed, {mine, foreign});
  ASSERT_FALSE(r.ok());
  const auto* nf = r.error().get_if<VexlError::EventNotFound>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->event_id, foreign);
  // A receipt would be an effect of both the target and the evidence, so two zero counts mean none
  // was stored.
  EXPECT_EQ(effects(target), 0u);
  EXPECT_EQ(effects(mine), 0u);
}

TEST_F(RetentionTest, ReceiptReadBack) {
  EventId target = typed(MemoryKind::Skill);
  EventId e1 = put(), e2 = put();
  // The evidence is passed newest first, which shows below that it is neither sorted nor put back
  // in order of creation.
  auto r = move(target, RetentionState::Quarantined, {e2, e1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->previous_state, RetentionState::Active);
  EXPECT_EQ(r->evidence, (std::vector<EventId>{e2, e1}));
  std::optional<CausalRecord> receipt = e_->get(r->transition_event_id);
  ASSERT_TRUE(receipt);
  // The typed target was written in Workspace scope and its receipt has the same; the receipt for
  // the plain record at the end has User scope.
  EXPECT_EQ(receipt->scope, MemoryScope::Workspace);
  // The target is always the first cause, followed by the evidence, so it takes up one of the
  // causes a record may have.
  EXPECT_EQ(receipt->caused_by, (std::vector<EventId>{target, e2, e1}));
  auto env = epistemic_envelope(*receipt).value().value();
  EXPECT_EQ(env.kind, MemoryKind::ContextMap);
  EXPECT_EQ(env.status, EpistemicStatus::Contested);
  EXPECT_EQ(env.subject, "deploys");
  EXPECT_EQ(env.source, "vexl:retention-lifecycle:v1");
  // One link goes to the target and one to each evidence record, in the same order as the causes.
  ASSERT_EQ(env.relationships.size(), 3u);
  EXPECT_EQ(env.relationships[0].kind, RelationshipKind::Contradicts);
  EXPECT_EQ(env.relationships[0].target, target);
  EXPECT_EQ(env.relationships[1].kind, RelationshipKind::DerivedFrom);
  EXPECT_EQ(env.relationships[1].target, e2);
  EXPECT_EQ(env.relationships[2].target, e1);
  EXPECT_EQ(*env.relationships[2].metadata.get("role"), JsonValue("retention_evidence"));
  // The links, the envelope and the start of validity share one time, so nothing in a receipt
  // appears to predate its own observation.
  for (const auto& rel : env.relationships) EXPECT_EQ(rel.asserted_at, env.observed_at);
  EXPECT_EQ(env.validity.valid_from, env.observed_at);
  std::string text;
  json::write_value(text, receipt->payload);
  const std::string want_prefix =
      R"({"_vexl_epistemic":)";
  // Payload keys are sorted, and an underscore sorts before lowercase letters, so the envelope key
  // comes first. For the same reason the search text below can run from evidence through
  // target_event_id to the closing brace.
  EXPECT_EQ(text.rfind(want_prefix, 0), 0u);
  EXPECT_NE(text.find(R"("evidence":[")" + e2.to_string() + R"(",")" + e1.to_string() +
                      R"("],"previous_state":"active","privacy_deletion":false,)"
                      R"("retention_state":"quarantined","reversible":true,"target_event_id":")" +
                      target.to_string() + "\"}"),
            std::string::npos)
      << text;
  // Untyped target: subject from its id.
  EventId plain = put();
  auto s = move(plain, RetentionState::Suppressed, {e1});
  auto senv = epistemic_envelope(*e_->get(s->transition_event_id)).value().value();
  EXPECT_EQ(senv.subject, "event:" + plain.to_string());
  // Suppression uses the same status and target link as retirement, so the two are told apart by
  // retention_state in the payload.
  EXPECT_EQ(senv.status, EpistemicStatus::Invalidated);
  EXPECT_EQ(senv.relationships[0].kind, RelationshipKind::Invalidates);
  EXPECT_EQ(e_->get(s->transition_event_id)->scope, MemoryScope::User);
}

TEST_F(RetentionTest, StatusAndTargetLinkPerState) {
  using S = RetentionState;
  // The cases form a chain and depend on their order: Active to Quarantined, to Retired, and back
  // to Active. Active cannot come first, because the skill already starts there. Suppressed is not
  // listed, since a skill refuses it.
  struct Case {
    S to;
    EpistemicStatus status;
    RelationshipKind target_link;
  } cases[] = {
      {S::Quarantined, EpistemicStatus::Contested, RelationshipKind::Contradicts},
      {S::Retired, EpistemicStatus::Invalidated, RelationshipKind::Invalidates},
      {S::Active, EpistemicStatus::Validated, RelationshipKind::Validates},
  };
  EventId skill = typed(MemoryKind::Skill);
  EventId ev = put();
  S previous = S::Active;
  for (const Case& c : cases) {
    auto r = move(skill, c.to, {ev});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->previous_state, previous);
    auto env = epistemic_envelope(*e_->get(r->transition_event_id)).value().value();
    EXPECT_EQ(env.status, c.status);
    EXPECT_EQ(env.relationships[0].kind, c.target_link);
    // Marks the link as part of a transition, which sets it apart from the same kind of link made
    // by a real outcome.
    EXPECT_EQ(*env.relationships[0].metadata.get("retention_transition"), JsonValue(true));
    EXPECT_EQ(env.provenance, payload(R"({"biological_equivalence_claimed":false,)"
                                      R"("retrieval_inhibition":true})"));
    EXPECT_EQ(state(skill), c.to);
    previous = c.to;
  }
}

// Mend: a receipt changes the state of its target only, not of its evidence.
TEST_F(RetentionTest, EvidenceKeepsItsOwnState) {
  EventId x = put();
  EventId y = put();
  // The receipt has both x and y as causes and so is an effect of both. Reading the state of y
  // must check which record the receipt targets, or y would look suppressed too.
  ASSERT_TRUE(move(x, RetentionState::Suppressed, {y}).ok());
  EXPECT_EQ(state(x), RetentionState::Suppressed);
  EXPECT_EQ(state(y), RetentionState::Active);
  EXPECT_EQ(assess(y).current_state, RetentionState::Active);
  EXPECT_EQ(assess(x).current_state, RetentionState::Suppressed);
  // With the roles swapped, x serves as evidence although it is suppressed. The move would be
  // refused as already current if the first receipt had counted for y.
  auto again = move(y, RetentionState::Suppressed, {x});
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again->previous_state, RetentionState::Active);
}

TEST_F(RetentionTest, IdempotencyConflictIsReturned) {
  EventId x = put(), y = put(), ev = put();
  ASSERT_TRUE(move(x, RetentionState::Suppressed, {ev}, "k").ok());
  // The same key with another target is a conflict. Returning the first receipt would make the
  // caller believe that y had been moved.
  auto r = move(y, RetentionState::Suppressed, {ev}, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), VexlError::Code::IdempotencyConflict);
  EXPECT_EQ(state(y), RetentionState::Active);
}

TEST_F(RetentionTest, ReceiptsAreNoOutcomes) {
  EventId skill = typed(MemoryKind::Skill);
  EventId ev = put();
  // The retired receipt links to the skill with Invalidates and the active one with Validates,
  // just as outcomes do. If they counted, each transition would feed the next assessment and the
  // lifecycle would drive itself.
  ASSERT_TRUE(move(skill, RetentionState::Retired, {ev}).ok());
  ASSERT_TRUE(move(skill, RetentionState::Active, {ev}).ok());
  SalienceAssessment a = assess(skill);
  EXPECT_EQ(a.supporting_outcomes + a.invalidating_outcomes, 0u);
  EXPECT_EQ(a.signals.causal_centrality, 0.2f);  // receipts are still effects
}

TEST_F(RetentionTest, ReconciliationTable) {
  SaliencePolicy p;
  // Retain: "null", nothing written.
  EventId skill = typed(MemoryKind::Skill);
  outcome(skill, RelationshipKind::Validates);
  const uint64_t before = StatsRead(e_->stats().writes_accepted);
  auto none = reconcile_skill_retention(*e_, skill, "acme", p, "t", std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The recommendation to retain yields an empty optional as a success, so callers have to tell it
  // apart from both an error and a receipt.
  EXPECT_EQ(StatsRead(e_->stats().writes_accepted), before);

  // Three failures of four: quarantined; two more: retired from quarantined.
  for (int i = 0; i < 3; ++i) outcome(skill, RelationshipKind::Invalidates);
  auto q = reconcile_skill_retention(*e_, skill, "acme", p, "t", std::nullopt);
  ASSERT_TRUE(q.ok() && q->has_value());
  // Three failures of 4 are a rate of 0.75, which is above the retire rate, but 4 outcomes are
  // below the retire minimum of 5.
  EXPECT_EQ((*q)->new_state, RetentionState::Quarantined);
  // The evidence holds the success as well as the three failures, so the receipt shows the whole
  // basis of the rate.
  EXPECT_EQ((*q)->evidence.size(), 4u);
  for (int i = 0; i < 2; ++i) outcome(skill, RelationshipKind::Invalidates);
  // Now 5 of 6 outcomes are failures, about 0.83, and the count is high enough to retire.
  auto r = reconcile_skill_retention(*e_, skill, "acme", p, "t", std::nullopt);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->previous_state, RetentionState::Quarantined);
  EXPECT_EQ((*r)->new_state, RetentionState::Retired);
  // Still "retire" while retired: nothing.
  auto still = reconcile_skill_retention(*e_, skill, "acme", p, "t", std::nullopt);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());

  // Enough validation: back to active, every outcome as evidence, in order.
  for (int i = 0; i < 24; ++i) outcome(skill, RelationshipKind::Validates);
  // The totals cover the whole history: 25 successes of 30 are about 0.83, above the 0.80 needed.
  // Earlier failures are never forgotten, so it takes many successes to outweigh them.
  auto back = reconcile_skill_retention(*e_, skill, "acme", p, "t", std::nullopt);
  ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "" : back.error().message());
  EXPECT_EQ((*back)->new_state, RetentionState::Active);
  // Thirty outcomes and no more: the quarantine and retirement receipts are also effects of the
  // skill but are not cited.
  EXPECT_EQ((*back)->evidence.size(), 30u);
  EXPECT_EQ(state(skill), RetentionState::Active);

  // Other kinds fail after the assessment ran (a bad id still fails first).
  for (EventId other : {typed(MemoryKind::Directive), put(), typed(MemoryKind::Hypothesis)}) {
    auto bad = reconcile_skill_retention(*e_, other, "acme", p, "t", std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(invalid_input(bad.error()), "skill retention reconciliation requires a Skill record");
  }
}

// Mend: reconciliation cites at most as many outcomes as a record may have
// causes beside the skill, the most recent ones.
TEST_F(RetentionTest, ManyOutcomesStillRetire) {
  EventId skill = typed(MemoryKind::Skill);
  for (int i = 0; i < 70; ++i) outcome(skill, RelationshipKind::Invalidates);
  std::vector<EventId> all = e_->effects_of_scoped(skill, "acme");
  ASSERT_EQ(all.size(), 70u);
  auto r = reconcile_skill_retention(*e_, skill, "acme", SaliencePolicy{}, "t", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->new_state, RetentionState::Retired);
  // A record may have 64 causes and the skill takes one, leaving 63. The effects are listed oldest
  // first, so of the 70 the first 7 are dropped. The recommendation still rests on all the
  // outcomes; only the citation is cut.
  EXPECT_EQ((*r)->evidence, std::vector<EventId>(all.end() - 63, all.end()));
  EXPECT_EQ(e_->get((*r)->transition_event_id)->caused_by.size(), 64u);
  // Directly, too many evidence ids stay the write path's refusal.
  auto direct = move(skill, RetentionState::Active, all);
  // With the skill, the 70 ids would make 71 causes. The list is refused whole rather than
  // shortened as in reconciliation, and the state stays Retired.
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().code(), VexlError::Code::InputValidation);
  EXPECT_EQ(state(skill), RetentionState::Retired);
}

TEST_F(RetentionTest, SoftDeletedNewestReceiptFallsBack) {
  EventId x = put(), ev = put();
  auto first = move(x, RetentionState::Suppressed, {ev});
  auto second = move(x, RetentionState::Active, {});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(state(x), RetentionState::Active);
  // The state comes from the newest receipt that is still live, not from a stored field, so
  // deleting a receipt undoes its transition and the one before it applies again.
  ASSERT_TRUE(e_->soft_delete(second->transition_event_id).ok());
  EXPECT_EQ(state(x), RetentionState::Suppressed);
}

TEST_F(RetentionTest, ConcurrentSuppressionsWriteOneReceipt) {
  EventId x = put(), ev = put();
  // The threads only count, and the expectations run after the joins. An error of any other kind
  // raises neither counter, so the totals would fall short of 8.
  std::atomic<int> ok{0}, current{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto r = transition_retention(*e_, x, "acme", RetentionState::Suppressed, {ev}, "t",
                                    std::nullopt);
      if (r.ok())
        ++ok;
      else if (invalid_input(r.error()) == "retention transition is already current")
        ++current;
    });
  for (auto& t : threads) t.join();
  // Reading the current state and writing the receipt must happen as one step. Otherwise several
  // threads could see Active together and each write a receipt; here exactly one wins and the
  // other 7 find the state already current.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(current.load(), 7);
  EXPECT_EQ(effects(x), 1u);
}

TEST_F(RetentionTest, TransitionsRaceReplayCycles) {
  std::vector<EventId> targets;
  // Observations may be suppressed and brought back freely, so no kind rule gets in the way of the
  // race.
  for (int i = 0; i < 4; ++i) targets.push_back(typed(MemoryKind::Observation));
  EventId ev = put();
  std::atomic<int> done{0};
  std::thread replay([&] {
    for (int i = 0; i < 6; ++i)
      if (run_replay_cycle(*e_, "acme", ReplaySelectionOptions{16, 2, 50'000, 0.0f}, "r",
                           std::nullopt)
              .ok())
        ++done;
  });
  std::thread moves([&] {
    // Only this thread moves the targets, and each goes to Suppressed and back within a round, so
    // every move starts from a state that allows it. A failure could then only come from running
    // beside the replay cycles.
    for (int round = 0; round < 3; ++round)
      for (EventId t : targets) {
        if (move(t, RetentionState::Suppressed, {ev}).ok()) ++done;
        if (move(t, RetentionState::Active, {}).ok()) ++done;
      }
  });
  replay.join();
  moves.join();
  // Six replay cycles plus 3 rounds of 4 targets with 2 moves each make 30, so not a single call
  // on either side may fail.
  EXPECT_EQ(done.load(), 6 + 24);
}

}  // namespace
