// Replay selection, its report forms, the receipt lookup by idempotency key
// and the replay cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "cognitive/replay.h"
#include "core/json_writer.h"
#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

// Checks how stored records are scored, chosen and recorded for replay, from pure functions up to
// a live storage engine. Signals are derived from a record, its envelope and its effects, then
// summed into a score; selection ranks and caps the scored records, and a cycle saves the chosen
// report inside a receipt record that later calls find by key. The first tests need no engine,
// while those on the fixture class write records through its helpers and read the outcome back. A
// receipt links to the records it replayed, so each cycle changes the scores the next selection
// sees, and several tests depend on that order of writes.
EpistemicEnvelope envelope(std::string subject = "deploys", MemoryKind kind = MemoryKind::Observation,
                           EpistemicStatus status = EpistemicStatus::Observed,
                           JsonValue provenance = JsonValue(),
                           std::vector<MemoryRelationship> rels = {},
                           std::string source = "agent") {
  EpistemicEnvelope e;
  e.kind = kind;
  e.status = status;
  e.source = std::move(source);
  e.subject = std::move(subject);
  e.confidence = 0.9;
  e.provenance = std::move(provenance);
  e.relationships = std::move(rels);
  return e;
}

// Sets just the kind and target; the remaining relationship fields keep their defaults. The target
// is not looked up here, so a test can point at an id that was never written.
MemoryRelationship link(RelationshipKind kind, EventId target) {
  MemoryRelationship r;
  r.kind = kind;
  r.target = target;
  return r;
}

// The parameter order differs from the order of the returned aggregate: min_score is the third
// argument but the fourth member, and scan_limit the reverse. The default minimum of 0.10 lies
// just under the 0.12 that a fresh record with no other signal scores, so plain observations pass
// until they have been accessed or replayed.
ReplaySelectionOptions opts(uint64_t max_candidates = 16, uint64_t per_subject = 2,
                            float min_score = 0.10f, uint64_t scan_limit = 50'000) {
  return {max_candidates, per_subject, scan_limit, min_score};
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// ---- signals and score (pure)

struct SignalCase {
  // The table rows fill this struct by position, so a new field must go in at the same place in
  // each row. The signals in want follow the order surprise, prediction_error, contradiction,
  // failure, consequence, novelty, rehearsal_deficit.
  const char* name;
  MemoryKind kind;
  EpistemicStatus status;
  const char* provenance;  // JSON text
  const char* payload;
  uint64_t access_count;
  // The first member says whether an effect contradicts the record, the second how many replay
  // links point at it. A row with {false, 1} and no accesses expects a deficit of 1/3.
  ReplayEffectEvidence evidence;
  // True when the record itself contradicts another one. This raises the same contradiction signal
  // as being contradicted by an effect or having the status Contested.
  bool own_contradiction;
  ReplaySignals want;
  std::vector<std::string> reasons;
};

// The expected deficits fit 1 / (1 + accesses + 2 * replays): one access gives 1/2, one replay
// 1/3, three accesses 1/4, and one of each 1/4. A signal becomes a reason from 0.5 upward, so a
// deficit of 0.5 is listed while 1/3 is not, and novelty 0.5 is listed while consequence 0.49 is
// not.
TEST(ReplaySignals, TableOfRecords) {
  const SignalCase cases[] = {
      {"plain observation", MemoryKind::Observation, EpistemicStatus::Observed, "null", "{}", 0,
       {}, false, {0, 0, 0, 0, 0, 0, 1}, {"under_rehearsed"}},
      {"one access", MemoryKind::Observation, EpistemicStatus::Observed, "null", "{}", 1, {},
       false, {0, 0, 0, 0, 0, 0, 0.5f}, {"under_rehearsed"}},
      {"one replay", MemoryKind::Observation, EpistemicStatus::Observed, "null", "{}", 0,
       {false, 1}, false, {0, 0, 0, 0, 0, 0, 1.0f / 3.0f}, {}},
      {"clamped provenance", MemoryKind::Evidence, EpistemicStatus::Observed,
       R"({"surprise":3,"risk":-1,"loss":0.7,"novelty":"high","prediction_error":0.25})", "{}",
       0, {}, false, {1, 0.25f, 0, 0, 0.7f, 0, 1},
       {"surprise", "high_consequence", "under_rehearsed"}},
      {"provenance not an object", MemoryKind::Evidence, EpistemicStatus::Observed,
       "[0.9,0.9]", "{}", 3, {}, false, {0, 0, 0, 0, 0, 0, 0.25f}, {}},
      {"failed outcome", MemoryKind::Outcome, EpistemicStatus::Observed, R"({"failure":0.2})",
       R"({"success":false})", 0, {}, false, {0, 0, 0, 1, 0, 0, 1},
       {"failure", "under_rehearsed"}},
      {"outcome status failed despite success", MemoryKind::Outcome, EpistemicStatus::Observed,
       "null", R"({"success":true,"status":"failed"})", 0, {}, false, {0, 0, 0, 1, 0, 0, 1},
       {"failure", "under_rehearsed"}},
      {"success false on another kind", MemoryKind::Evidence, EpistemicStatus::Observed,
       R"({"failure":0.2})", R"({"success":false})", 0, {}, false,
       {0, 0, 0, 0.2f, 0, 0, 1}, {"under_rehearsed"}},
      {"invalidated", MemoryKind::Plan, EpistemicStatus::Invalidated, "null", "{}", 0, {}, false,
       {0, 0, 0, 1, 0, 0, 1}, {"failure", "under_rehearsed"}},
      {"contested", MemoryKind::Plan, EpistemicStatus::Contested, "null", "{}", 0, {}, false,
       {0, 0, 1, 0, 0, 0, 1}, {"contradiction", "under_rehearsed"}},
      {"contradicted by an effect", MemoryKind::Plan, EpistemicStatus::Observed, "null", "{}",
       0, {true, 0}, false, {0, 0, 1, 0, 0, 0, 1}, {"contradiction", "under_rehearsed"}},
      {"contradicts another", MemoryKind::Plan, EpistemicStatus::Observed, "null", "{}", 0, {},
       true, {0, 0, 1, 0, 0, 0, 1}, {"contradiction", "under_rehearsed"}},
      {"half is a reason", MemoryKind::Evidence, EpistemicStatus::Observed,
       R"({"novelty":0.5,"consequence":0.49})", "{}", 1, {false, 1}, false,
       {0, 0, 0, 0, 0.49f, 0.5f, 0.25f}, {"novelty"}},
  };
  // In the clamped row, surprise 3 is cut to 1, the text value "high" counts as 0, and risk -1
  // beside loss 0.7 yields a consequence of 0.7. A failed outcome overrides the provenance value
  // 0.2 with 1, but the same payload on an Evidence record leaves 0.2 standing.
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    CausalRecord r = rec();
    r.payload = payload(c.payload);
    r.access_count = c.access_count;
    std::vector<MemoryRelationship> rels;
    // A freshly generated id names no stored record, so the signal has to come from the kind of
    // the relationship alone.
    if (c.own_contradiction) rels.push_back(link(RelationshipKind::Contradicts, EventId::generate()));
    // The payload helper serves here as a JSON parser for the provenance text, which lets the rows
    // supply null or an array as well as an object.
    EpistemicEnvelope env = envelope("s", c.kind, c.status, payload(c.provenance), rels);
    ReplaySignals s = replay_signals(r, env, c.evidence);
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(replay_reasons(s), c.reasons);
  }
}

// Float addition is not associative, so a change in the order of the terms can alter the last bit
// of a score and with it the ranking. The comparisons are therefore exact, with no tolerance.
TEST(ReplaySignals, ScoreAddsInFixedOrderIn32Bits) {
  // All ones: the float32 sum falls one unit short of 1.
  EXPECT_EQ(bits(replay_score({1, 1, 1, 1, 1, 1, 1})), bits(0.99999994f));
  // With the other signals at zero the score is simply the deficit's weight: 1 gives 0.12 and 0.5
  // gives 0.06. The selection tests below rely on 0.12 as the score of an untouched observation.
  EXPECT_EQ(replay_score({0, 0, 0, 0, 0, 0, 1}), 0.12f);
  EXPECT_EQ(replay_score({0, 0, 0, 0, 0, 0, 0.5f}), 0.06f);
  // Recomputed here in the documented order, volatile so nothing is fused.
  const ReplaySignals s{0.3f, 0.7f, 1, 0, 0.45f, 0.9f, 1.0f / 3.0f};
  // Each product is stored in a volatile before it is added, which forces it to be rounded to 32
  // bits. A fused multiply-add would skip that rounding and could end on different bits. The
  // weights 0.18, 0.18, 0.16, 0.16, 0.12, 0.08 and 0.12 add up to 1 on paper.
  volatile float t = 0.18f * s.surprise;
  volatile float u = 0.18f * s.prediction_error;
  float sum = t + u;
  volatile float v = 0.16f * s.contradiction;
  sum = sum + v;
  v = 0.16f * s.failure;
  sum = sum + v;
  v = 0.12f * s.consequence;
  sum = sum + v;
  v = 0.08f * s.novelty;
  sum = sum + v;
  v = 0.12f * s.rehearsal_deficit;
  sum = sum + v;
  EXPECT_EQ(bits(replay_score(s)), bits(sum));
}

// ---- report forms

ReplaySelectionReport sample_report() {
  // Values are picked for what they do to the text: the quote in the tenant needs escaping, 0.1f
  // and 0.18f have no exact binary form, and 1/3 shows how many digits are printed. The two flags
  // at the end of the report are left at their defaults.
  ReplaySelectionReport r;
  r.tenant_id = "t\"1";
  r.scanned = 7;
  r.typed_current_eligible = 3;
  ReplayCandidate c;
  c.event_id = *EventId::parse("0190a5b2-0000-7000-8000-0000000000aa");
  c.subject = "deploys";
  c.kind = MemoryKind::ContextMap;
  c.score = 0.1f;
  c.signals = {0.18f, 0, 1, 0, 0.7f, 0, 1.0f / 3.0f};
  c.reasons = {"contradiction", "high_consequence"};
  r.candidates = {c};
  return r;
}

// This form is built straight from the 32-bit fields, so 0.1f prints as 0.1 and 1/3 as 0.33333334,
// and whole numbers keep a decimal point, as in 1.0. Fields come in declaration order, unlike the
// sorted stored form tested next.
TEST(ReplayReport, CompactTextInDeclaredOrder) {
  ReplaySelectionReport r = sample_report();
  EXPECT_EQ(replay_report_json(r),
            R"({"tenant_id":"t\"1","scanned":7,"typed_current_eligible":3,"candidates":[)"
            R"({"event_id":"0190a5b2-0000-7000-8000-0000000000aa","subject":"deploys",)"
            R"("kind":"context_map","score":0.1,"signals":{"surprise":0.18,"prediction_error":0.0,)"
            R"("contradiction":1.0,"failure":0.0,"consequence":0.7,"novelty":0.0,)"
            R"("rehearsal_deficit":0.33333334},"reasons":["contradiction","high_consequence"]}],)"
            R"("promotion_performed":false,"held_out_validation_required":true})");
  // JSON has no way to write NaN or infinity, so both must come out as null and leave the text
  // parseable.
  r.candidates[0].score = std::nanf("");
  r.candidates[0].signals.novelty = INFINITY;
  const std::string text = replay_report_json(r);
  EXPECT_NE(text.find(R"("score":null,"signals":{"surprise":0.18,)"), std::string::npos);
  EXPECT_NE(text.find(R"("novelty":null,)"), std::string::npos);

  // With only the tenant set, the flags must still read false and true: they are defaults of the
  // report and do not depend on anything having been selected.
  ReplaySelectionReport empty;
  empty.tenant_id = "t1";
  EXPECT_EQ(replay_report_json(empty),
            R"({"tenant_id":"t1","scanned":0,"typed_current_eligible":0,"candidates":[],)"
            R"("promotion_performed":false,"held_out_validation_required":true})");
}

TEST(ReplayReport, StoredValueIsSortedWidenedAndReadsBack) {
  ReplaySelectionReport r = sample_report();
  // A JSON value holds 64-bit numbers, so each float is widened on the way in and narrowed on the
  // way back. Widening is exact, which is why the whole report can be compared with plain equality
  // after the round trip.
  const JsonValue v = replay_report_value(r);
  const std::string text = json::to_string(v);
  // Keys sorted; 0.1f widened to its 64-bit value.
  EXPECT_EQ(text.rfind(R"({"candidates":[{"event_id":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("score":0.10000000149011612,)"), std::string::npos) << text;
  auto back = replay_report_from_value(v);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
  // A non-finite number is stored as null and comes back as NaN.
  r.candidates[0].score = std::nanf("");
  // NaN is unequal to itself, so comparing whole reports would fail here even when the reader is
  // right; only the one field is tested.
  back = replay_report_from_value(replay_report_value(r));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(std::isnan(back->candidates[0].score));
}

// A report may be an object with its keys in any order and unknown keys ignored, or an array
// giving the fields by position. Arrays must have the exact length: 6 for a report, 6 for a
// candidate and 7 for the signals.
TEST(ReplayReport, ReaderAcceptsArraysAndRefusesMalformedReports) {
  const std::string id = "\"0190a5b2-0000-7000-8000-0000000000aa\"";
  const std::string signals7 = "[0,0,0,0,0,0,1]";
  // A candidate in positional form: id, subject, kind, score, signals, reasons. Its kind is
  // spelled as an object with one key and a null value, which must be read the same as the bare
  // string "outcome"; the last check of this test confirms it.
  const std::string cand = "[" + id + ",\"s\",{\"outcome\":null},0.5," + signals7 + ",[]]";
  struct Case {
    std::string text;
    // Matched as a substring, so a row may give just the stable part of a message, as the
    // malformed id does with "invalid".
    std::string error;  // empty: accepted
  } cases[] = {
      {"[\"t\",1,1,[" + cand + "],false,true]", ""},
      {R"({"held_out_validation_required":true,"x":[1],"promotion_performed":false,)"
       R"("candidates":[],"typed_current_eligible":0,"scanned":2,"tenant_id":"t"})",
       ""},
      {"[\"t\",1,1,[[" + id + ",\"s\",\"outcome\",0.5,[0,0,0,0,0,0],[]]],false,true]",
       "invalid length 6, expected struct ReplaySignals with 7 elements"},
      {"[\"t\",1,1,[],false]", "invalid length 5, expected struct ReplaySelectionReport with 6 "
                               "elements"},
      {"[\"t\",1,1,[[" + id + ",\"s\",\"outcome\",0.5]],false,true]",
       "invalid length 4, expected struct ReplayCandidate with 6 elements"},
      {"\"report\"", "invalid type: string \"report\", expected struct ReplaySelectionReport"},
      {"[\"t\",1,1,[7],false,true]", "invalid type: integer `7`, expected struct ReplayCandidate"},
      {R"({"tenant_id":"t","scanned":1,"candidates":[],"promotion_performed":false,)"
       R"("held_out_validation_required":true})",
       "missing field `typed_current_eligible`"},
      {"[\"t\",1,1,[[" + id + ",\"s\",\"cooking\",0.5," + signals7 + ",[]]],false,true]",
       "unknown variant `cooking`"},
      {"[\"t\",1,1,[[\"not-a-uuid\",\"s\",\"outcome\",0.5," + signals7 + ",[]]],false,true]",
       "invalid"},
      {"[\"t\",-1,1,[],false,true]", "invalid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok());
    auto r = replay_report_from_value(*v);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      // The report is read from a value already in memory, so there is no source text to point
      // into and the line stays 0.
      EXPECT_EQ(r.error().line, 0u);
    }
  }
  // A held value cannot repeat a key; the text reader refuses a repeat.
  json::Reader dup(R"({"tenant_id":"t","tenant_id":"u"})");
  // The text also lacks most of the required fields, yet the repeated key is what gets reported:
  // it is met while reading, before the end of the object where missing fields can be known.
  auto repeated = read_replay_report(dup);
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message, "duplicate field `tenant_id`");
  auto v = json::parse("[\"t\",1,1,[" + cand + "],false,true]").value();
  EXPECT_EQ(replay_report_from_value(v)->candidates.at(0).kind, MemoryKind::Outcome);
}

// ---- selection over a store

class ReplayTest : public EngineTest {
 protected:
  void SetUp() override { e_ = open(); }

  // Writes a record with an envelope. The list of causes is passed empty, so tests that tie
  // records together with this helper do so through the envelope's relationships alone. Each call
  // is expected to succeed, since the value is taken without a check.
  EventId typed(EpistemicEnvelope env, std::string tenant = "acme",
                std::string body = "{}", std::optional<std::string> key = std::nullopt) {
    return e_->write_epistemic(tenant, MemoryScope::User, payload(body), env, "agent", {}, key)
        .value();
  }
  // Writes a record with no envelope. Selection counts it as scanned but never as eligible, and a
  // receipt lookup that hits its key has to refuse it.
  EventId plain(std::string tenant = "acme", std::optional<std::string> key = std::nullopt) {
    CausalRecord r = rec(std::move(tenant));
    r.idempotency_key = std::move(key);
    return e_->write_auto(std::move(r)).value();
  }
  // Returns a value, so it cannot use the ASSERT macros, which return void. A failure is recorded
  // and an empty report handed back, letting the calling test go on to its own checks.
  ReplaySelectionReport select(ReplaySelectionOptions o = opts(), std::string tenant = "acme") {
    auto r = select_replay_candidates(*e_, tenant, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : ReplaySelectionReport{};
  }
  static std::vector<EventId> ids(const ReplaySelectionReport& r) {
    std::vector<EventId> out;
    for (const auto& c : r.candidates) out.push_back(c.event_id);
    return out;
  }

  std::shared_ptr<StorageEngine> e_;
};

// Limits are inclusive at both ends: 1 and 1000 candidates, and scores 0 and 1, are accepted.
// Values out of range are refused rather than clamped, and max_per_subject is measured against the
// given max_candidates, so 5 is wrong beside 4 though fine beside 5.
TEST_F(ReplayTest, OptionChecksInOrder) {
  struct Case {
    ReplaySelectionOptions o;
    const char* error;  // null: accepted
  } cases[] = {
      {opts(0), "max_candidates must be in 1..=1000"},
      {opts(1001), "max_candidates must be in 1..=1000"},
      {opts(1000, 1000), nullptr},
      {opts(1, 1, 0.0f, 1), nullptr},
      {opts(4, 5), "max_per_subject must be in 1..=max_candidates"},
      {opts(4, 0), "max_per_subject must be in 1..=max_candidates"},
      {opts(4, 4, 1.0f), nullptr},
      {opts(4, 4, 1.01f), "min_score must be finite and in [0, 1]"},
      {opts(4, 4, -0.01f), "min_score must be finite and in [0, 1]"},
      {opts(4, 4, std::nanf("")), "min_score must be finite and in [0, 1]"},
      {opts(4, 4, INFINITY), "min_score must be finite and in [0, 1]"},
      {opts(4, 4, 0.5f, 0), "scan_limit must be greater than zero"},
      // Several faults: only the first in check order.
      {opts(0, 9, std::nanf(""), 0), "max_candidates must be in 1..=1000"},
      {opts(3, 9, std::nanf(""), 0), "max_per_subject must be in 1..=max_candidates"},
      {opts(3, 3, std::nanf(""), 0), "min_score must be finite and in [0, 1]"},
  };
  // The store is empty throughout, so an accepted row shows that valid options over no records
  // give a report and not an error.
  for (const Case& c : cases) {
    auto r = select_replay_candidates(*e_, "acme", c.o);
    if (!c.error) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), VexlError::Code::InputValidation);
    EXPECT_EQ(r.error().message(), std::string("Input validation failed: ") + c.error);
  }
}

TEST_F(ReplayTest, EligibilityCountsAndExclusions) {
  ReplaySelectionReport empty = select();
  EXPECT_EQ(empty.scanned, 0u);
  EXPECT_EQ(empty.typed_current_eligible, 0u);
  EXPECT_TRUE(empty.candidates.empty());
  EXPECT_FALSE(empty.promotion_performed);
  EXPECT_TRUE(empty.held_out_validation_required);

  // Six records go to "acme" in all: this plain one, the observation, the skill, the map, the
  // superseded record and its successor. The two written to "other" must not show up in any count.
  plain();
  plain("other");
  typed(envelope("x"), "other");
  const EventId obs = typed(envelope("a"));
  typed(envelope("skills", MemoryKind::Skill));
  typed(envelope("map", MemoryKind::ContextMap));
  const EventId old = typed(envelope("b"));
  typed(envelope("b", MemoryKind::Observation, EpistemicStatus::Observed, JsonValue(),
                 {link(RelationshipKind::Supersedes, old)}));
  ReplaySelectionReport r = select();
  EXPECT_EQ(r.scanned, 6u);  // the other tenant's records are not scanned
  // obs, the superseding record; not the plain one, the skill, the map or
  // the superseded record.
  EXPECT_EQ(r.typed_current_eligible, 2u);
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(r.candidates[0].event_id, obs);  // equal scores: older id first
  EXPECT_EQ(r.candidates[0].score, 0.12f);
  EXPECT_EQ(r.candidates[0].reasons, std::vector<std::string>{"under_rehearsed"});
  EXPECT_EQ(r.tenant_id, "acme");

  // A record scoring 0.12 fails a minimum of 0.13 but still counts as eligible: the eligible total
  // is taken before the score filter, so it can exceed the number of candidates even when no cap
  // applies.
  EXPECT_EQ(select(opts(16, 2, 0.13f)).candidates.size(), 0u);
  EXPECT_EQ(select(opts(16, 2, 0.13f)).typed_current_eligible, 2u);
  EXPECT_EQ(select(opts(16, 2, 1.0f)).candidates.size(), 0u);
  // The scan limit bounds what is read, newest first.
  ReplaySelectionReport limited = select(opts(16, 2, 0.1f, 2));
  // The two newest records are the successor and the one it supersedes. Both are read but just the
  // successor is eligible, hence 2 and 1.
  EXPECT_EQ(limited.scanned, 2u);
  EXPECT_EQ(limited.typed_current_eligible, 1u);
}

TEST_F(ReplayTest, EffectsContradictAndReplayLinksLowerTheDeficit) {
  const EventId a = typed(envelope("a"));
  const EventId b = typed(envelope("b"));
  const EventId c = typed(envelope("c"));
  // a: contradicted by a live effect; b: contradicted by an effect later
  // soft-deleted; c: named twice by one replay receipt.
  typed(envelope("x", MemoryKind::Evidence, EpistemicStatus::Observed, JsonValue(),
                 {link(RelationshipKind::Contradicts, a)}));
  const EventId gone = typed(envelope("y", MemoryKind::Evidence, EpistemicStatus::Observed,
                                      JsonValue(), {link(RelationshipKind::Invalidates, b)}));
  ASSERT_TRUE(e_->soft_delete(gone).ok());
  typed(envelope("z", MemoryKind::ContextMap, EpistemicStatus::Observed, JsonValue(),
                 {link(RelationshipKind::ReplayedFrom, c), link(RelationshipKind::ReplayedFrom, c)},
                 "vexl:replay-selector:v1"));
  // The minimum is 0 because c, with a deficit of 1/5, scores only 0.12 * 0.2 = 0.024 and would be
  // dropped by the default of 0.10.
  ReplaySelectionReport r = select(opts(16, 2, 0.0f));
  auto find = [&](EventId id) {
    for (const auto& cand : r.candidates)
      if (cand.event_id == id) return cand;
    ADD_FAILURE() << "missing candidate";
    return ReplayCandidate{};
  };
  EXPECT_EQ(find(a).signals.contradiction, 1.0f);
  EXPECT_EQ(find(b).signals.contradiction, 0.0f);
  // Replay links are counted one by one, even when a single receipt holds them: two links give 1 /
  // (1 + 2 * 2) = 1/5. That is below 0.5, so the list of reasons is empty.
  EXPECT_EQ(find(c).signals.rehearsal_deficit, 1.0f / 5.0f);
  EXPECT_EQ(find(c).reasons, std::vector<std::string>{});
  // a, b, c and the contradicting effect (which itself contradicts); not
  // the deleted effect nor the receipt.
  EXPECT_EQ(r.typed_current_eligible, 4u);
}

TEST_F(ReplayTest, SortAndSubjectCap) {
  // Builds a provenance with one signal so that a row's rank follows from a single number.
  // Surprise 0.9 scores 0.18 * 0.9 + 0.12 = 0.282, and 0.6 scores 0.228, well above the 0.12 of
  // the records without provenance.
  auto prov = [](double surprise) {
    JsonObject o;
    o.set("surprise", JsonValue(surprise));
    return JsonValue(std::move(o));
  };
  // Subject "hot" holds the three best; "warm" the fourth; "cold" the rest.
  const EventId h1 = typed(envelope("hot", MemoryKind::Evidence, EpistemicStatus::Observed, prov(0.9)));
  const EventId h2 = typed(envelope("hot", MemoryKind::Evidence, EpistemicStatus::Observed, prov(0.8)));
  typed(envelope("hot", MemoryKind::Evidence, EpistemicStatus::Observed, prov(0.7)));
  const EventId w = typed(envelope("warm", MemoryKind::Evidence, EpistemicStatus::Observed, prov(0.6)));
  const EventId c1 = typed(envelope("cold"));
  const EventId c2 = typed(envelope("cold"));
  const EventId upper = typed(envelope("Hot"));  // subjects compare case-sensitively
  // The cap applies while walking down the ranking, not after cutting it to four. Cutting first
  // would keep three "hot" and one "warm", then drop to three results; passing over the third
  // "hot" leaves its place to the first "cold".
  ReplaySelectionReport r = select(opts(4, 2));
  ASSERT_EQ(r.candidates.size(), 4u);
  EXPECT_EQ(ids(r)[0], h1);
  EXPECT_EQ(ids(r)[1], h2);
  EXPECT_EQ(ids(r)[2], w);  // the third "hot" is passed over
  EXPECT_EQ(ids(r)[3], c1);  // equal scores: id order
  r = select(opts(5, 5));
  EXPECT_EQ(r.candidates.size(), 5u);
  r = select(opts(16, 1));
  // One per subject leaves four of the seven records although 16 are allowed: a full subject is
  // skipped, and nothing is taken from it to fill up the list.
  EXPECT_EQ(ids(r), (std::vector<EventId>{h1, w, c1, upper}));
  // Confirms what the expectations above assume, that the record written earlier has the smaller
  // id and so wins a tie.
  EXPECT_LT(c1, c2);
}

TEST_F(ReplayTest, MalformedEnvelopeIsUntypedAndSkipped) {
  const EventId c = typed(envelope("a"));
  // Taken before the malformed records exist, so the final comparison can show that they changed
  // neither the score, the signals nor the reasons of the candidate they name as their cause.
  const ReplaySelectionReport before = select(opts(16, 2, 0.0f));
  ASSERT_EQ(before.candidates.size(), 1u);
  // A plain write stores the member unchecked; it names the candidate as
  // its cause, so it is both a scanned record and one of c's effects.
  CausalRecord bad = rec();
  bad.payload = payload(R"({"_vexl_epistemic":1})");
  bad.caused_by = {c};
  e_->write_auto(bad).value();
  // This one has an envelope of the right JSON type but with fields absent, where the first has a
  // number in its place. Both must be passed over without failing the whole selection.
  CausalRecord half = rec();
  half.payload = payload(R"({"_vexl_epistemic":{"kind":"observation"}})");
  half.caused_by = {c};
  e_->write_auto(half).value();
  const ReplaySelectionReport after = select(opts(16, 2, 0.0f));
  EXPECT_EQ(after.scanned, 3u);
  EXPECT_EQ(after.typed_current_eligible, 1u);
  ASSERT_EQ(after.candidates.size(), 1u);
  EXPECT_EQ(after.candidates[0], before.candidates[0]);
}

// Two kinds of repeat are kept apart: links inside one effect add up, while repeated causes of
// that effect do not. Listed three times with one link, the effect must give 1/3; counting each
// listing would give 1 / (1 + 2 * 3) = 1/7.
TEST_F(ReplayTest, AnEffectNamingARecordSeveralTimesCountsOnce) {
  struct Case {
    int links;
    float deficit;
  } cases[] = {{1, 1.0f / 3.0f}, {2, 1.0f / 5.0f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.links);
    const EventId c = typed(envelope("s" + std::to_string(k.links)));
    std::vector<MemoryRelationship> rels(k.links, link(RelationshipKind::ReplayedFrom, c));
    auto effect = e_->write_epistemic(
        "acme", MemoryScope::User, payload("{}"),
        envelope("e", MemoryKind::ContextMap, EpistemicStatus::Observed, JsonValue(), rels),
        "agent", {c, c, c}, std::nullopt);
    ASSERT_TRUE(effect.ok()) << effect.error().message();
    ASSERT_EQ(e_->effects_of_scoped(c, "acme").size(), 3u);  // repeats kept by the graph
    bool found = false;
    // Both rounds share one store, so the limits are raised to 1000 and the minimum lowered to 0
    // to keep any cap or filter from hiding the record looked for.
    for (const ReplayCandidate& cand : select(opts(1000, 1000, 0.0f)).candidates) {
      if (cand.event_id != c) continue;
      found = true;
      EXPECT_EQ(bits(cand.signals.rehearsal_deficit), bits(k.deficit));
    }
    // Without this flag the test would pass silently if the record were absent from the
    // candidates, as the check inside the loop would then never run.
    EXPECT_TRUE(found);
  }
}

// ---- receipt lookup and the cycle

TEST_F(ReplayTest, ReceiptLookupRefusesRecordsThatAreNotReceipts) {
  // Each of the five records gets one step further through the lookup: no envelope, a foreign
  // source, a source differing only in its version, the right source without a selection, and a
  // selection that cannot be read. The last one fails with a Serialization error, the others with
  // InputValidation.
  plain("acme", "plain-key");
  typed(envelope("s", MemoryKind::Decision, EpistemicStatus::Observed, JsonValue(), {},
                 std::string(kRetentionSource)),
        "acme", "{}", "retention-key");
  typed(envelope("s", MemoryKind::ContextMap, EpistemicStatus::Observed, JsonValue(), {},
                 "vexl:replay-selector:v2"),
        "acme", "{}", "v2-key");
  typed(envelope("s", MemoryKind::ContextMap, EpistemicStatus::Observed, JsonValue(), {},
                 std::string(kReplaySelectorSource)),
        "acme", "{}", "bare-key");
  typed(envelope("s", MemoryKind::ContextMap, EpistemicStatus::Observed, JsonValue(), {},
                 std::string(kReplaySelectorSource)),
        "acme", R"({"selection":{"tenant_id":"acme"}})", "bad-selection-key");
  struct Case {
    const char* key;
    VexlError::Code code;
    const char* text;
  } cases[] = {
      {"plain-key", VexlError::Code::InputValidation,
       "Input validation failed: idempotency key belongs to a non-epistemic record"},
      {"retention-key", VexlError::Code::InputValidation,
       "Input validation failed: idempotency key belongs to a non-replay record"},
      {"v2-key", VexlError::Code::InputValidation,
       "Input validation failed: idempotency key belongs to a non-replay record"},
      {"bare-key", VexlError::Code::InputValidation,
       "Input validation failed: replay receipt is missing its persisted selection"},
      {"bad-selection-key", VexlError::Code::Serialization,
       "Serialization error: missing field `scanned`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = replay_receipt_by_idempotency_key(*e_, "acme", c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.text);
    // The cycle passes the error on and writes nothing.
    const uint64_t before = e_->total_records();
    auto cycle = run_replay_cycle(*e_, "acme", opts(), "agent", std::string(c.key));
    ASSERT_FALSE(cycle.ok());
    EXPECT_EQ(cycle.error().message(), c.text);
    EXPECT_EQ(e_->total_records(), before);
  }
  // An unused key is a success holding an empty optional, which is what lets a cycle tell "go
  // ahead and write" from "this key is taken by something else".
  EXPECT_FALSE(replay_receipt_by_idempotency_key(*e_, "acme", "unknown").value().has_value());
  // Another tenant's key is no error and no receipt.
  EXPECT_FALSE(replay_receipt_by_idempotency_key(*e_, "other", "plain-key").value().has_value());
}

TEST_F(ReplayTest, CycleWritesOneReceiptPerKeyAndReadsItBack) {
  auto prov = [](double v) {
    JsonObject o;
    o.set("prediction_error", JsonValue(v));
    return JsonValue(std::move(o));
  };
  // A prediction error of 1 makes this record score 0.18 + 0.12 = 0.30 against 0.12 for the other,
  // which fixes the order a, b that the receipt's causes and relationships are checked against.
  const EventId a = typed(envelope("a", MemoryKind::Evidence, EpistemicStatus::Observed, prov(1)));
  const EventId b = typed(envelope("b"));
  auto first = run_replay_cycle(*e_, "acme", opts(), "planner", std::string("k1"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(ids(first->selection), (std::vector<EventId>{a, b}));

  // The receipt: a typed context map citing the candidates in order.
  const CausalRecord receipt = *e_->get(first->receipt_event_id);
  EXPECT_EQ(receipt.actor, "planner");
  EXPECT_EQ(receipt.scope, MemoryScope::Workspace);
  EXPECT_EQ(receipt.mem_type, MemoryType::Artifact);
  EXPECT_EQ(receipt.idempotency_key, std::optional<std::string>("k1"));
  EXPECT_EQ(receipt.caused_by, (std::vector<EventId>{a, b}));
  const EpistemicEnvelope env = *epistemic_envelope(receipt).value();
  EXPECT_EQ(env.kind, MemoryKind::ContextMap);
  EXPECT_EQ(env.source, "vexl:replay-selector:v1");
  EXPECT_EQ(env.subject, "replay-cycle:acme");
  EXPECT_EQ(env.confidence, 1.0);
  EXPECT_EQ(env.validity.valid_from, env.observed_at);
  EXPECT_FALSE(env.validity.valid_until);
  EXPECT_EQ(json::to_string(env.provenance),
            R"({"algorithm":"weighted-salience-with-subject-cap",)"
            R"("held_out_validation_required":true,"promotion_performed":false})");
  ASSERT_EQ(env.relationships.size(), 2u);
  // Relationships run parallel to the candidates, one each and in rank order. The link time must
  // equal the envelope's observation time, and the score is stored as a 64-bit number, so the
  // float is widened before an exact comparison.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(env.relationships[i].kind, RelationshipKind::ReplayedFrom);
    EXPECT_EQ(env.relationships[i].target, first->selection.candidates[i].event_id);
    EXPECT_EQ(env.relationships[i].asserted_at, env.observed_at);
    EXPECT_EQ(env.relationships[i].metadata.get("score")->as_f64(),
              static_cast<double>(first->selection.candidates[i].score));
  }
  EXPECT_EQ(receipt.payload.get("operation")->as_string(), "episodic_replay");
  // Compared through the sorted, widened form, since that is what the payload holds; the compact
  // text of the same report would differ in key order and digits.
  EXPECT_EQ(json::to_string(*receipt.payload.get("selection")),
            json::to_string(replay_report_value(first->selection)));

  // The receipt is no candidate; it lowers a's and b's rehearsal deficit.
  ReplaySelectionReport now = select(opts(16, 2, 0.0f));
  EXPECT_EQ(now.typed_current_eligible, 2u);
  // One link from the receipt gives 1 / (1 + 2) = 1/3. The second record now scores about 0.04,
  // under the default minimum, so the selection above has to use 0 to count it as a candidate.
  EXPECT_EQ(now.candidates[0].signals.rehearsal_deficit, 1.0f / 3.0f);

  // The same key with other options: the first receipt and selection.
  const uint64_t before = e_->total_records();
  // These options would choose nothing if applied: after the first cycle the best record scores
  // about 0.22, below 0.5. Getting the first selection back therefore proves it was read from the
  // receipt and not computed again.
  auto again = run_replay_cycle(*e_, "acme", opts(1, 1, 0.5f), "someone", std::string("k1"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->receipt_event_id, first->receipt_event_id);
  EXPECT_EQ(again->selection, first->selection);
  EXPECT_EQ(e_->total_records(), before);

  // Found the same after the memtable holding it is flushed.
  drain(*e_);
  auto flushed = replay_receipt_by_idempotency_key(*e_, "acme", "k1");
  ASSERT_TRUE(flushed.ok());
  ASSERT_TRUE(flushed->has_value());
  EXPECT_EQ((*flushed)->receipt_event_id, first->receipt_event_id);
  EXPECT_EQ((*flushed)->selection, first->selection);
  // Nor is it another tenant's.
  EXPECT_FALSE(replay_receipt_by_idempotency_key(*e_, "other", "k1").value().has_value());

  // Without a key every call writes a new receipt.
  auto x = run_replay_cycle(*e_, "acme", opts(), "a", std::nullopt);
  auto y = run_replay_cycle(*e_, "acme", opts(), "a", std::nullopt);
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_NE(x->receipt_event_id, y->receipt_event_id);
}

// A cycle that finds nothing is still an event worth a receipt, with no causes and no
// relationships. The single plain record is scanned but not eligible.
TEST_F(ReplayTest, EmptySelectionStillWritesAReceipt) {
  plain();
  auto r = run_replay_cycle(*e_, "acme", opts(), "agent", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->selection.candidates.empty());
  EXPECT_EQ(r->selection.scanned, 1u);
  const CausalRecord receipt = *e_->get(r->receipt_event_id);
  EXPECT_TRUE(receipt.caused_by.empty());
  EXPECT_TRUE(epistemic_envelope(receipt).value()->relationships.empty());
}

TEST_F(ReplayTest, OptionErrorWritesNothingAndReleasesTheLock) {
  typed(envelope("a"));
  const uint64_t before = e_->total_records();
  auto bad = run_replay_cycle(*e_, "acme", opts(16, 2, 0.1f, 0), "agent", std::string("k"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Input validation failed: scan_limit must be greater than zero");
  EXPECT_EQ(e_->total_records(), before);
  // Succeeds only if the failed cycle let go of the lock on its early return. It must be unlocked
  // again at once, because the cycle that follows needs the same lock.
  EXPECT_TRUE(e_->receipt_lock().try_lock());
  e_->receipt_lock().unlock();
  // The refused call left no record behind, so its key is still free and can be used with valid
  // options.
  EXPECT_TRUE(run_replay_cycle(*e_, "acme", opts(), "agent", std::string("k")).ok());
}

TEST_F(ReplayTest, AReceiptCitesAtMostTheCausalParentLimit) {
  // The receipt's causes are its candidates, so a cycle over more than the
  // write path's 64 parents is refused whole rather than cut short.
  for (int i = 0; i < 65; ++i) typed(envelope("s" + std::to_string(i)));
  const uint64_t before = e_->total_records();
  auto over = run_replay_cycle(*e_, "acme", opts(65, 1), "agent", std::string("k"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "Input validation failed: causal parent count 65 exceeds limit of 64");
  EXPECT_EQ(e_->total_records(), before);
  auto at_limit = run_replay_cycle(*e_, "acme", opts(64, 1), "agent", std::string("k"));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(e_->get(at_limit->receipt_event_id)->caused_by.size(), 64u);
}

TEST_F(ReplayTest, DeletedReceiptsAreNotFoundBeforeOrAfterAFlush) {
  // Walks one deletion through each place a record can be: in the memtable, flushed with its mark,
  // marked in memory above an unmarked table copy, and finally both copies in separate tables. The
  // lookup must come back empty in every one.
  typed(envelope("a"));
  auto before_flush = run_replay_cycle(*e_, "acme", opts(), "agent", std::string("k1"));
  ASSERT_TRUE(before_flush.ok());
  ASSERT_TRUE(e_->soft_delete(before_flush->receipt_event_id).ok());
  EXPECT_FALSE(replay_receipt_by_idempotency_key(*e_, "acme", "k1").value().has_value());
  drain(*e_);
  EXPECT_FALSE(replay_receipt_by_idempotency_key(*e_, "acme", "k1").value().has_value());

  // Deleted after it reached a table: the older table copy without the
  // mark must not bring it back.
  auto flushed = run_replay_cycle(*e_, "acme", opts(), "agent", std::string("k2"));
  ASSERT_TRUE(flushed.ok());
  drain(*e_);
  ASSERT_TRUE(replay_receipt_by_idempotency_key(*e_, "acme", "k2").value().has_value());
  ASSERT_TRUE(e_->soft_delete(flushed->receipt_event_id).ok());
  EXPECT_FALSE(replay_receipt_by_idempotency_key(*e_, "acme", "k2").value().has_value());
  // The key stays taken: a new cycle cannot reuse it, says so and writes
  // nothing.
  auto refused = [&](const std::string& key) {
    const uint64_t count = e_->total_records();
    auto retry = run_replay_cycle(*e_, "acme", opts(), "agent", key);
    ASSERT_FALSE(retry.ok());
    EXPECT_EQ(retry.error().message(),
              "Input validation failed: replay-cycle idempotency conflict could not be resolved");
    EXPECT_EQ(e_->total_records(), count);
  };
  refused("k2");
  // Drained again: the unmarked copy sits in an older table beside the
  // marked one in a newer table.
  drain(*e_);
  // Guards the setup: with a single table the marked and unmarked copies would not lie side by
  // side, and the checks below would pass without testing that case.
  ASSERT_GE(e_->sstable_count(), 2u);
  EXPECT_FALSE(replay_receipt_by_idempotency_key(*e_, "acme", "k2").value().has_value());
  refused("k2");
}

TEST_F(ReplayTest, ReceiptsSurviveReopen) {
  typed(envelope("a"));
  auto first = run_replay_cycle(*e_, "acme", opts(), "agent", std::string("k"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(e_->sync().ok());
  // Dropped before open() is called. Assigning directly would run open() first, creating the
  // second engine while this reference still kept the first one alive.
  e_.reset();
  e_ = open();
  // Other options are given on purpose, so that an equal selection can be put down to the stored
  // receipt.
  auto again = run_replay_cycle(*e_, "acme", opts(3, 1), "agent", std::string("k"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->receipt_event_id, first->receipt_event_id);
  EXPECT_EQ(again->selection, first->selection);
}

// All threads may find the key unused at the start, so the lookup and the write have to act as one
// step. Every call must succeed, with the later ones returning the first one's receipt instead of
// a conflict error.
TEST_F(ReplayTest, ConcurrentCyclesWithOneKeyWriteOneReceipt) {
  typed(envelope("a"));
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes only its own slot; no lock is needed and the vector
  // never reallocates. A failed call leaves its slot empty, which is checked after the join.
  std::vector<std::optional<ReplayCycleOutcome>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = run_replay_cycle(*e_, "acme", opts(), "agent", std::string("shared"));
      if (r.ok()) got[i] = std::move(*r);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(got[i]->receipt_event_id, got[0]->receipt_event_id);
    EXPECT_EQ(got[i]->selection, got[0]->selection);
  }
  size_t receipts = 0;
  // Counts in the store itself, because equal ids in the results would not reveal an extra receipt
  // written and then ignored. The limit of 100 is far above the two records expected here.
  for (const CausalRecord& r : e_->scan("acme", std::nullopt, std::nullopt, 100))
    receipts += r.idempotency_key == std::optional<std::string>("shared");
  EXPECT_EQ(receipts, 1u);
}

}  // namespace
