// Held-out consolidation: the Wilson bound, the gate's options and
// classification, proposals, promotion and its three guarded faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "cognitive/promotion.h"
#include "cognitive/replay.h"
#include "core/record_check.h"
#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

// Builds gate options with defaults that five straight successes from two sources pass: five
// events, two sources, a success rate of 0.80 and a Wilson bound of 0.50. Each test overrides only
// what it needs, in the order events, sources, rate, bound.
PromotionGateOptions gate(uint64_t events = 5, uint64_t sources = 2, float rate = 0.80f,
                          float wilson = 0.50f) {
  return {events, sources, rate, wilson};
}

// With no failures the bound reduces to n / (n + z²), where z² is about 3.84. So 5 of 5 gives 5 /
// 8.84 = 0.5655 and 70 of 70 gives 70 / 73.84 = 0.9479. It grows with the number of events and,
// even at 10000 of 10000, has to stay below 1.
TEST(WilsonBound, KnownValuesAndClamp) {
  EXPECT_NEAR(wilson_lower_bound_95(5, 5), 0.5655, 1e-4);
  EXPECT_NEAR(wilson_lower_bound_95(4, 5), 0.3755, 1e-4);
  // Computed as written, no successes leave only rounding noise.
  EXPECT_NEAR(wilson_lower_bound_95(0, 7), 0.0f, 1e-12);
  EXPECT_NEAR(wilson_lower_bound_95(70, 70), 0.9479, 1e-4);
  EXPECT_LT(wilson_lower_bound_95(10000, 10000), 1.0f);
}

// The checks run in the order events, sources, rate, bound, and the first one that fails supplies
// the message. The last three rows break several rules at once to pin that order: with 0 events, 9
// sources and two NaNs, the message is about the events.
TEST(PromotionOptions, CheckedInOrder) {
  struct Case {
    // A null error marks options that must be accepted. Those rows sit on the inclusive limits:
    // 10000 events with as many sources and both thresholds at 1, and one event from one source
    // with both thresholds at 0.
    PromotionGateOptions o;
    const char* error;
  } cases[] = {
      {gate(0), "min_validation_events must be in 1..=10000"},
      {gate(10001), "min_validation_events must be in 1..=10000"},
      {gate(10000, 10000, 1, 1), nullptr},
      {gate(1, 1, 0, 0), nullptr},
      {gate(3, 4), "min_independent_sources must be in 1..=min_validation_events"},
      {gate(3, 0), "min_independent_sources must be in 1..=min_validation_events"},
      {gate(5, 2, std::nanf("")), "min_success_rate must be finite and in [0, 1]"},
      {gate(5, 2, 1.01f), "min_success_rate must be finite and in [0, 1]"},
      {gate(5, 2, -0.0001f), "min_success_rate must be finite and in [0, 1]"},
      {gate(5, 2, 0.5f, INFINITY), "min_wilson_lower_bound must be finite and in [0, 1]"},
      {gate(5, 2, 0.5f, -1), "min_wilson_lower_bound must be finite and in [0, 1]"},
      {gate(0, 9, NAN, NAN), "min_validation_events must be in 1..=10000"},
      {gate(5, 9, NAN, NAN), "min_independent_sources must be in 1..=min_validation_events"},
      {gate(5, 2, NAN, NAN), "min_success_rate must be finite and in [0, 1]"},
  };
  for (const Case& c : cases) {
    auto r = check_promotion_options(c.o);
    if (!c.error) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("Input validation failed: ") + c.error);
  }
}

// Builds one typed link to a target event. The metadata carries the held-out flag, so the caller
// decides whether the link can count as validation.
MemoryRelationship held_link(RelationshipKind kind, EventId target, JsonValue metadata) {
  MemoryRelationship r;
  r.kind = kind;
  r.target = target;
  r.metadata = std::move(metadata);
  return r;
}

// The flag must be the JSON boolean true. ClassificationTable shows that the string "true", a
// false value and a missing flag all leave the event out of the count.
JsonValue held_true() { return payload(R"({"held_out":true})"); }

// Each test gets a newly opened engine and builds the same chain: a replay receipt, a proposal
// derived from it, then events linked to the proposal. The evaluator and the promotion read that
// chain back from the engine, so the events must be written before they run.
class PromotionTest : public vexl_test::EngineTest {
 protected:
  void SetUp() override { e_ = open(); }

  // A replay receipt naming `candidates` (ids chosen by the test).
  EventId receipt(std::vector<EventId> candidates = {}, std::string tenant = "acme") {
    // The evaluator takes the replayed memories from this stored selection. An event whose id is
    // among the candidates cannot serve as held-out evidence, which is why a test can choose the
    // ids itself. With no candidates, nothing is excluded on that ground.
    ReplaySelectionReport sel;
    sel.tenant_id = tenant;
    for (const EventId& id : candidates) {
      ReplayCandidate c;
      c.event_id = id;
      c.subject = "s";
      sel.candidates.push_back(c);
    }
    EpistemicEnvelope env;
    // The kind and the source together make the record a replay receipt.
    // ReceiptAndProposalRefusals writes a ContextMap with another source, and a proposal may not
    // derive from it.
    env.kind = MemoryKind::ContextMap;
    env.source = std::string(kReplaySelectorSource);
    env.subject = "replay";
    env.confidence = 1;
    JsonObject body;
    body.set("selection", replay_report_value(sel));
    return e_->write_epistemic(tenant, MemoryScope::Workspace, JsonValue(std::move(body)), env,
                               "agent", {}, std::nullopt)
        .value();
  }
  // Writes a proposal through the real entry point, so its checks on the receipt and the subject
  // apply here too. The fixed subject is the one DefaultGateOnFiveOfFiveAndFourOfFive expects back
  // in the report.
  EventId propose(EventId receipt_id, std::string tenant = "acme") {
    auto r = propose_consolidated_skill(*e_, tenant, receipt_id, "deploy rollback",
                                        payload(R"({"steps":["drain","flip"]})"), "agent",
                                        std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.value();
  }
  // Turns each pair of link kind and metadata into a relationship aimed at the proposal. One event
  // can thus hold several links, including contradictory ones, or none.
  EpistemicEnvelope event_env(EventId proposal, EpistemicStatus status,
                              std::vector<std::pair<RelationshipKind, JsonValue>> links,
                              std::string source, MemoryKind kind = MemoryKind::Evidence) {
    EpistemicEnvelope env;
    env.kind = kind;
    env.status = status;
    env.source = std::move(source);
    env.subject = "deploy rollback";
    env.confidence = 0.9;
    for (auto& [k, meta] : links) env.relationships.push_back(held_link(k, proposal, meta));
    return env;
  }
  // Stores one event and returns its id. The causes are empty by default: the link to the proposal
  // is enough for the evaluator to find the event, and the tests that use validates and
  // invalidates depend on that.
  EventId event(EventId proposal, EpistemicStatus status,
                std::vector<std::pair<RelationshipKind, JsonValue>> links, std::string source,
                MemoryKind kind = MemoryKind::Evidence, std::vector<EventId> causes = {}) {
    return e_
        ->write_epistemic("acme", MemoryScope::Workspace, payload("{}"),
                          event_env(proposal, status, std::move(links), std::move(source), kind),
                          "agent", std::move(causes), std::nullopt)
        .value();
  }
  // A well-formed success: the Validated status agrees with a Validates link that is marked held
  // out. The source decides how many independent sources the gate sees.
  EventId validates(EventId proposal, std::string source) {
    return event(proposal, EpistemicStatus::Validated,
                 {{RelationshipKind::Validates, held_true()}}, std::move(source));
  }
  // The mirror of validates: status and link kind both say that the proposal failed. Such an event
  // counts towards the number of events and sources but lowers the success rate and the bound.
  EventId invalidates(EventId proposal, std::string source) {
    return event(proposal, EpistemicStatus::Invalidated,
                 {{RelationshipKind::Invalidates, held_true()}}, std::move(source));
  }
  // A failed evaluation is recorded without ending the test, and an empty report is returned, so
  // the caller's own expectations still run and show what is missing.
  PromotionEvaluationReport evaluate(EventId r, EventId p, PromotionGateOptions o = gate()) {
    auto rep = evaluate_skill_promotion(*e_, "acme", r, p, o);
    EXPECT_TRUE(rep.ok()) << (rep.ok() ? "" : rep.error().message());
    return rep.ok() ? *rep : PromotionEvaluationReport{};
  }
  // Tests compare this engine counter before and after a call to show that a refused or repeated
  // promotion wrote nothing.
  uint64_t accepted() const { return e_->stats().writes_accepted.load(); }

  std::shared_ptr<StorageEngine> e_;
};

using Reasons = std::vector<std::string>;

TEST_F(PromotionTest, DefaultGateOnFiveOfFiveAndFourOfFive) {
  const EventId r = receipt();
  const EventId p = propose(r);
  PromotionEvaluationReport none = evaluate(r, p);
  // With no events all four thresholds fail, and the reasons come back in alphabetical order. The
  // expected list is compared as a whole, so a change of order fails the test as well.
  EXPECT_EQ(none.rejection_reasons,
            (Reasons{"insufficient_independent_sources", "insufficient_validation_events",
                     "success_rate_below_threshold", "wilson_lower_bound_below_threshold"}));
  // Zero events must give a rate of 0, not the NaN that dividing zero by zero would leave in the
  // report.
  EXPECT_EQ(none.stats.success_rate, 0.0f);
  // The sources alternate b, a, b, a, b, which makes exactly the two independent sources the
  // default gate asks for.
  for (int i = 0; i < 5; ++i) validates(p, i % 2 ? "a" : "b");
  PromotionEvaluationReport five = evaluate(r, p);
  EXPECT_TRUE(five.eligible);
  EXPECT_EQ(five.stats.wilson_lower_bound_95, wilson_lower_bound_95(5, 5));
  EXPECT_EQ(five.proposal_subject, "deploy rollback");
  EXPECT_EQ(five.validation_event_ids.size(), 5u);
  EXPECT_TRUE(std::is_sorted(five.validation_event_ids.begin(), five.validation_event_ids.end()));

  const EventId p2 = propose(r);
  for (int i = 0; i < 4; ++i) validates(p2, i % 2 ? "a" : "b");
  invalidates(p2, "c");
  PromotionEvaluationReport four = evaluate(r, p2);
  // Four of five is a rate of exactly 0.8, which meets the threshold because the limit is
  // inclusive. The bound is 0.3755, below 0.50, so it is the only reason left.
  EXPECT_EQ(four.rejection_reasons, Reasons{"wilson_lower_bound_below_threshold"});
  EXPECT_EQ(four.stats.success_rate, 0.8f);
  EXPECT_EQ(four.stats.failed, 1u);
  EXPECT_EQ(four.stats.independent_sources, 3u);
}

// One proposal receives every sort of event, and the final totals show which were counted. The
// sources differ by group, so a wrongly counted event would also change the number of sources:
// only "a" and "c" belong to counted events.
TEST_F(PromotionTest, ClassificationTable) {
  const EventId candidate = EventId::generate();
  const EventId r = receipt({candidate});
  const EventId p = propose(r);
  using K = RelationshipKind;
  using S = EpistemicStatus;
  validates(p, "a");                                                       // counted
  event(p, S::Validated, {{K::Validates, payload(R"({"held_out":"true"})")}}, "b");  // ignored
  event(p, S::Validated, {{K::Validates, payload(R"({"held_out":false})")}}, "b");   // ignored
  event(p, S::Validated, {{K::Validates, payload("{}")}}, "b");                      // ignored
  // An event that both validates and invalidates contradicts itself. It is malformed: it adds to
  // neither total but gives the gate a reason to refuse. A second copy shows that the reason is
  // listed once, however many such events there are.
  event(p, S::Validated, {{K::Validates, held_true()}, {K::Invalidates, held_true()}}, "m");
  event(p, S::Validated, {{K::Validates, held_true()}, {K::Invalidates, held_true()}}, "m");
  // A held-out Validates link on an event whose status is only Provisional is malformed too, since
  // status and link must agree.
  event(p, S::Provisional, {{K::Validates, held_true()}}, "m");             // malformed
  event(p, S::Validated, {{K::Validates, held_true()}}, "a", MemoryKind::Outcome);  // counted
  event(p, S::Validated, {{K::Validates, held_true()}}, "z", MemoryKind::Plan);     // other kind
  invalidates(p, "c");                                                     // counted, failed
  // An effect whose envelope does not read is neither counted nor a reason.
  e_->write_epistemic("acme", MemoryScope::Workspace, payload("{}"),
                      event_env(p, S::Validated, {}, "x"), "agent", {p}, std::nullopt)
      .value();
  // Here the envelope key is present but holds a number, so it cannot be read. The record reaches
  // the proposal only through its cause and must not make the evaluation fail.
  CausalRecord broken = rec();
  broken.payload = payload(R"({"_vexl_epistemic":1})");
  broken.caused_by = {p};
  e_->write_auto(std::move(broken)).value();

  // A replayed memory, and one stamped exactly at the proposal, restored
  // with their own ids and stamps; both carry held-out links and are ignored.
  const CausalRecord proposal = *e_->get(p);
  std::vector<CausalRecord> restored;
  // Each record tests one exclusion by itself. The first is stamped 5 ms after the proposal, so
  // only its id among the replay candidates rules it out. The second has a new id, so only its
  // stamp does: evidence must be strictly later than the proposal.
  for (auto [id, ts] : {std::pair{candidate, HybridTimestamp{proposal.timestamp.wall_ms + 5, 0}},
                        std::pair{EventId::generate(), proposal.timestamp}}) {
    CausalRecord x = rec();
    x.event_id = id;
    x.timestamp = ts;
    x.write_ts = ts;
    x.caused_by = {p};
    JsonObject body;
    // The envelope is written into the payload by hand because an import takes whole records. It
    // is a well-formed validation from source "q", so nothing but the id or the stamp can explain
    // its absence from the totals.
    body.set(std::string(kEpistemicKey),
             event_env(p, S::Validated, {{K::Validates, held_true()}}, "q").to_value());
    x.payload = JsonValue(std::move(body));
    restored.push_back(std::move(x));
  }
  ASSERT_TRUE(e_->import_records(std::move(restored)).ok());

  // The thresholds are chosen so that rate and bound pass: 2 of 3 is 0.67 against 0.5, with a
  // bound of about 0.21 against 0.1. Three counted events meet the minimum, which leaves the
  // sources, 2 against 3, and the malformed events as reasons.
  PromotionEvaluationReport rep = evaluate(r, p, gate(3, 3, 0.5f, 0.1f));
  EXPECT_EQ(rep.stats.successful, 2u);
  EXPECT_EQ(rep.stats.failed, 1u);
  EXPECT_EQ(rep.stats.independent_sources, 2u);  // "a" twice, "c"
  EXPECT_EQ(rep.rejection_reasons,
            (Reasons{"insufficient_independent_sources", "malformed_held_out_validation"}));
}

// The proposal appears once as a link target and five times as a cause. Events must be counted by
// id, or this single success would fill the five-event minimum. A source minimum of 1 and a bound
// of 0 leave the event count as the only reason.
TEST_F(PromotionTest, OneEventNamingTheProposalFiveTimesCountsOnce) {
  const EventId r = receipt();
  const EventId p = propose(r);
  const EventId v = event(p, EpistemicStatus::Validated,
                          {{RelationshipKind::Validates, held_true()}}, "a", MemoryKind::Evidence,
                          {p, p, p, p, p});
  PromotionEvaluationReport rep = evaluate(r, p, gate(5, 1, 0.8f, 0.0f));
  EXPECT_EQ(rep.stats.successful, 1u);
  EXPECT_EQ(rep.validation_event_ids, std::vector<EventId>{v});
  EXPECT_EQ(rep.rejection_reasons, Reasons{"insufficient_validation_events"});
}

TEST_F(PromotionTest, ReceiptAndProposalRefusals) {
  const EventId r = receipt();
  const EventId p = propose(r);
  const EventId other_r = receipt({}, "beta");
  // Returns the refusal as text, or "ok", so that each case below changes one id and compares one
  // message.
  auto err = [&](EventId rid, EventId pid) {
    auto rep = evaluate_skill_promotion(*e_, "acme", rid, pid, gate());
    return rep.ok() ? std::string("ok") : rep.error().message();
  };
  // A receipt of another tenant is reported exactly like an id that does not exist, so the message
  // does not reveal that the event is there.
  EXPECT_EQ(err(other_r, p), VexlError(VexlError::EventNotFound{other_r}).message());
  const EventId r2 = receipt();
  // Both events exist and belong to the tenant, but the proposal was derived from the first
  // receipt. A proposal can be judged only against the receipt it was made from.
  EXPECT_EQ(err(r2, p), "Input validation failed: proposal is not frozen from the supplied "
                        "replay receipt");
  // A proposal cannot predate its receipt when both are written in order, so
  // one restored with an older stamp stands in for it.
  {
    // The restored proposal is complete in every other respect: kind, status, source and a
    // DerivedFrom link to the receipt. Its stamp is 1 ms before the receipt's, so the order in
    // time is the only ground for refusal.
    const CausalRecord receipt_rec = *e_->get(r);
    EpistemicEnvelope env;
    env.kind = MemoryKind::Hypothesis;
    env.status = EpistemicStatus::Provisional;
    env.source = std::string(kConsolidationProposalSource);
    env.subject = "early";
    MemoryRelationship from;
    from.kind = RelationshipKind::DerivedFrom;
    from.target = r;
    env.relationships.push_back(from);
    CausalRecord early = rec();
    early.timestamp = HybridTimestamp{receipt_rec.timestamp.wall_ms - 1, 0};
    early.write_ts = early.timestamp;
    early.caused_by = {r};
    JsonObject body;
    body.set(std::string(kEpistemicKey), env.to_value());
    early.payload = JsonValue(std::move(body));
    const EventId early_id = early.event_id;
    std::vector<CausalRecord> batch;
    batch.push_back(std::move(early));
    ASSERT_TRUE(e_->import_records(std::move(batch)).ok());
    EXPECT_EQ(err(r, early_id), "Input validation failed: proposal predates its replay receipt");
    // Equal stamps pass.
    EXPECT_EQ(err(r, p), "ok");
  }
  const EventId p3 = propose(r);
  ASSERT_TRUE(e_->supersede(p3, propose(r)).ok());
  EXPECT_EQ(err(r, p3), "Input validation failed: promotion proposal is not current");
  // An authoritative successor among the effects hides it too, as it does
  // for the engine's visibility test; a mere contradiction does not.
  for (auto [kind, current] : {std::pair{RelationshipKind::Contradicts, true},
                               std::pair{RelationshipKind::Corrects, false}}) {
    const EventId p4 = propose(r);
    // The event is the same in both rounds except for its link kind. The visibility test and the
    // evaluator are checked against the same expectation, so the two cannot drift apart unnoticed.
    event(p4, EpistemicStatus::Observed, {{kind, JsonValue()}}, "fix", MemoryKind::Correction);
    const CausalRecord stored = *e_->get(p4);
    EXPECT_EQ(e_->tv_visible(stored, e_->clock()->now(), false), current);
    EXPECT_EQ(err(r, p4), current ? "ok"
                                  : "Input validation failed: promotion proposal is not current");
  }
  ASSERT_TRUE(e_->soft_delete(r2).ok());
  EXPECT_EQ(err(r2, p), VexlError(VexlError::EventNotFound{r2}).message());
  // Proposal side: a blank subject, a receipt that is not a replay receipt.
  auto proposal_error = [&](EventId rid, std::string subject) {
    auto w = propose_consolidated_skill(*e_, "acme", rid, subject, payload("{}"), "a",
                                        std::nullopt);
    return w.ok() ? std::string("ok") : w.error().message();
  };
  // The subject holds a space, a tab and the ideographic space U+3000, so blankness is not judged
  // by ASCII whitespace alone. Leading spaces before real text are accepted, as the last case
  // shows.
  EXPECT_EQ(proposal_error(r, " \t\u3000"),
            "Input validation failed: promotion proposal subject must not be empty");
  EpistemicEnvelope map;
  map.kind = MemoryKind::ContextMap;
  map.source = "someone";
  map.subject = "m";
  const EventId not_replay =
      e_->write_epistemic("acme", MemoryScope::Workspace, payload("{}"), map, "a", {},
                          std::nullopt)
          .value();
  EXPECT_EQ(proposal_error(not_replay, "s"),
            "Input validation failed: promotion proposal must derive from a replay receipt");
  EXPECT_EQ(proposal_error(other_r, "s"), VexlError(VexlError::EventNotFound{other_r}).message());
  EXPECT_EQ(proposal_error(r, "  lead"), "ok");
}

TEST_F(PromotionTest, PromoteWritesOneSkillAndRepeatsReturnIt) {
  const EventId r = receipt();
  const EventId p = propose(r);
  // Three of three has a perfect rate and two sources, but its bound is 3 / 6.84 = 0.44. Both the
  // count and the bound therefore fail, and the message joins the two reasons with a comma.
  for (int i = 0; i < 3; ++i) validates(p, i % 2 ? "a" : "b");
  const uint64_t before = accepted();
  auto rejected = promote_consolidated_skill(*e_, "acme", r, p, gate(), "agent", std::nullopt);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(),
            "Input validation failed: held-out promotion rejected: "
            "insufficient_validation_events,wilson_lower_bound_below_threshold");
  EXPECT_EQ(accepted(), before);
  for (int i = 0; i < 2; ++i) validates(p, "c");

  auto first = promote_consolidated_skill(*e_, "acme", r, p, gate(), "agent", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The returned report names the new skill, while the copy stored inside the skill has null
  // there, since it records the evaluation as it stood before the skill existed.
  EXPECT_EQ(first->evaluation.already_promoted_skill, first->skill_event_id);
  const CausalRecord skill = *e_->get(first->skill_event_id);
  auto env = epistemic_envelope(skill).value().value();
  EXPECT_EQ(env.confidence, static_cast<double>(wilson_lower_bound_95(5, 5)));
  // The seven links are the proposal, the receipt and the five validation events, with the first
  // two in fixed places.
  ASSERT_EQ(env.relationships.size(), 7u);
  EXPECT_EQ(env.relationships[0].target, p);
  EXPECT_EQ(env.relationships[1].target, r);
  const JsonValue* stored = skill.payload.get("promotion_evaluation");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->get("already_promoted_skill")->is_null());
  EXPECT_TRUE(stored->get("eligible")->as_bool());

  // Two failures bring the result to 5 of 7, a rate of 0.71, so the gate no longer passes. The
  // repeated call must still return the existing skill and write nothing: a promotion is looked up
  // before the gate can refuse.
  invalidates(p, "d");
  invalidates(p, "e");
  const uint64_t after = accepted();
  auto again = promote_consolidated_skill(*e_, "acme", r, p, gate(), "agent", std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->skill_event_id, first->skill_event_id);
  EXPECT_FALSE(again->evaluation.eligible);
  EXPECT_EQ(accepted(), after);
}

TEST_F(PromotionTest, SeventyEventsFitTheCausalParentLimit) {
  const EventId r = receipt();
  const EventId p = propose(r);
  for (int i = 0; i < 70; ++i) validates(p, i % 2 ? "a" : "b");
  auto out = promote_consolidated_skill(*e_, "acme", r, p, gate(70, 2), "agent", std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const CausalRecord skill = *e_->get(out->skill_event_id);
  // Proposal, receipt and 70 events make 72 possible parents, more than the 64 a skill cites here.
  // The full list of validation ids is kept in the payload, so the cap loses no evidence, and a
  // repeat still finds the skill.
  EXPECT_EQ(skill.caused_by.size(), 64u);
  EXPECT_EQ(skill.payload.get("promotion_evaluation")->get("validation_event_ids")->as_array().size(),
            70u);
  EXPECT_EQ(out->evaluation.validation_event_ids.size(), 70u);
  auto again = promote_consolidated_skill(*e_, "acme", r, p, gate(70, 2), "agent", std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->skill_event_id, out->skill_event_id);
}

JsonValue nested(int depth) {  // an object `depth` levels deep
  // Builds from the inside out: depth 1 is an empty object, and depth 3 is {"a":{"a":{}}}.
  JsonValue v = JsonValue::object();
  for (int i = 1; i < depth; ++i) {
    JsonObject o;
    o.set("a", std::move(v));
    v = JsonValue(std::move(o));
  }
  return v;
}

TEST_F(PromotionTest, ADeepestAcceptedProposalIsPromotable) {
  const EventId r = receipt();
  // Two levels below the record limit is the deepest content a proposal may have. The test carries
  // it through to promotion, because being accepted as a proposal must mean that the later skill
  // record can hold it.
  auto deepest = propose_consolidated_skill(*e_, "acme", r, "s", nested(kMaxRecordNesting - 2),
                                            "agent", std::nullopt);
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  for (int i = 0; i < 5; ++i) validates(*deepest, i % 2 ? "a" : "b");
  auto promoted =
      promote_consolidated_skill(*e_, "acme", r, *deepest, gate(), "agent", std::nullopt);
  ASSERT_TRUE(promoted.ok()) << promoted.error().message();

  const uint64_t before = accepted();
  // One level more is refused when it is proposed, before anything is written. Otherwise a
  // proposal could gather its evidence and then prove impossible to promote.
  auto deeper = propose_consolidated_skill(*e_, "acme", r, "s", nested(kMaxRecordNesting - 1),
                                           "agent", std::nullopt);
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message(),
            "Input validation failed: promotion proposal nests too deep to be promoted");
  EXPECT_EQ(accepted(), before);
  // The plain typed write takes it: only a promotion could not hold it.
  EpistemicEnvelope env;
  env.kind = MemoryKind::Hypothesis;
  env.source = "x";
  env.subject = "s";
  EXPECT_TRUE(e_->write_epistemic("acme", MemoryScope::Workspace, nested(kMaxRecordNesting - 1),
                                  env, "a", {}, std::nullopt)
                  .ok());
}

TEST_F(PromotionTest, RacingPromotionsWriteOneSkill) {
  const EventId r = receipt();
  const EventId p = propose(r);
  for (int i = 0; i < 5; ++i) validates(p, i % 2 ? "a" : "b");
  // Each thread writes only its own slot, so the vector needs no lock, and it is read only after
  // all threads have joined. A call that fails leaves its slot at the default id.
  std::vector<EventId> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto out = promote_consolidated_skill(*e_, "acme", r, p, gate(), "agent", std::nullopt);
      if (out.ok()) got[t] = out->skill_event_id;
    });
  for (auto& th : threads) th.join();
  for (const EventId& id : got) EXPECT_EQ(id, got[0]);
  // Agreement among the slots alone would also hold if every call had failed and all were still
  // default. Comparing with the skill the engine reports rules that out.
  EXPECT_EQ(evaluate(r, p).already_promoted_skill, got[0]);
  EXPECT_TRUE(evaluate(r, p).eligible);  // one skill: no "multiple_promoted_skills"
}

}  // namespace
