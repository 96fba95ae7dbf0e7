// Prospective memory: the intention and cue readers, validation, state
// derivation from receipts, evaluation, listing and transitions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cognitive/prospective.h"
#include "core/epistemic.h"
#include "core/json_writer.h"
#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

// The default description and the object action are valid, so a test that passes only a cue gets
// an intention whose fate depends on that cue.
ProspectiveIntention intention(ProspectiveCue cue, std::string description = "send invoice") {
  ProspectiveIntention i;
  i.description = std::move(description);
  i.action = payload(R"({"tool":"mail"})");
  i.cue = std::move(cue);
  return i;
}

// A cue with tags and no time bounds. The first list names tags that must all be present, the
// second tags of which one is enough.
ProspectiveCue tags_cue(std::vector<std::string> all, std::vector<std::string> any = {}) {
  ProspectiveCue c;
  c.all_context_tags = std::move(all);
  c.any_context_tags = std::move(any);
  return c;
}

// Gives the reader's message, or an empty string when the text was read, so one table can hold
// both outcomes.
std::string read_error(std::string_view text) {
  auto r = parse_prospective_intention(text);
  return r.ok() ? "" : r.error().message;
}

// ---- readers

TEST(ProspectiveForms, IntentionAndCueReadersTable) {
  struct Case {
    const char* text;
    const char* error;  // substring of the reader's message; "" for success
  };
  // The reader takes an object with its keys in any order and ignores unknown ones, or an array of
  // exactly three elements in field order. A cue array may be shorter than its field list, but a
  // fifth element is refused. A logical time of 65536 is one more than 16 bits can hold.
  const Case cases[] = {
      {R"({"description":"d","action":{},"cue":{}})", ""},
      {R"({"cue":{"not_before":null},"action":{"a":1},"description":"d","extra":[1]})", ""},
      {R"(["d",{},[{"wall_ms":5,"logical":1}]])", ""},
      {R"({"description":"d","action":{}})", "missing field `cue`"},
      {R"({"action":{},"cue":{}})", "missing field `description`"},
      {R"({"description":"d","description":"e","action":{},"cue":{}})",
       "duplicate field `description`"},
      {R"(["d",{}])", "struct ProspectiveIntention with 3 elements"},
      {R"(["d",{},{},1])", "struct ProspectiveIntention with 3 elements"},
      {R"("text")", "struct ProspectiveIntention"},
      {R"({"description":"d","action":{},"cue":7})", "struct ProspectiveCue"},
      {R"({"description":"d","action":{},"cue":[null,null,[],[],1]})", "ProspectiveCue"},
      {R"({"description":"d","action":{},"cue":{"not_before":{"wall_ms":1}}})",
       "missing field `logical`"},
      {R"({"description":"d","action":{},"cue":{"not_before":{"wall_ms":1,"logical":65536}}})",
       "65536"},
      {R"({"description":"d","action":{},"cue":{"all_context_tags":[],"all_context_tags":[]}})",
       "duplicate field `all_context_tags`"},
      {R"({"description":"d","action":{},"cue":{}} x)", "trailing"},
  };
  for (const Case& c : cases) {
    const std::string got = read_error(c.text);
    // Success needs its own branch: searching for an empty string finds it in any message, so the
    // substring check would pass on an unexpected error.
    if (std::string_view(c.error).empty())
      EXPECT_EQ(got, "") << c.text;
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " -> " << got;
  }
  // The single element of the cue array fills not_before, the first field, and the fields after it
  // stay unset.
  auto arr = parse_prospective_intention(R"(["d",{},[{"wall_ms":5,"logical":1}]])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->cue.not_before, (HybridTimestamp{5, 1}));
  EXPECT_FALSE(arr->cue.expires_at);
}

// The stored form has its keys in alphabetical order and writes an unset bound as null instead of
// leaving it out. The spaces around the description must survive both directions, since reading
// does not trim.
TEST(ProspectiveForms, StoredValueRoundTrips) {
  ProspectiveCue cue = tags_cue({"a"}, {"x", "y"});
  cue.not_before = HybridTimestamp{10, 2};
  const ProspectiveIntention i = intention(cue, "  d  ");
  const JsonValue v = prospective_intention_value(i);
  EXPECT_EQ(json::to_string(v),
            R"({"action":{"tool":"mail"},"cue":{"all_context_tags":["a"],"any_context_tags":["x","y"],)"
            R"("expires_at":null,"not_before":{"logical":2,"wall_ms":10}},"description":"  d  "})");
  auto back = prospective_intention_from_value(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->description, "  d  ");
  EXPECT_EQ(back->cue.not_before, cue.not_before);
  EXPECT_EQ(back->cue.any_context_tags, cue.any_context_tags);
}

TEST(ProspectiveForms, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    ProspectiveIntention i;
    const char* error;
  };
  // The bounds share a wall time of 100, so the logical part decides: {100,5} to {100,5} is a
  // valid window of a single instant, while ending at {100,4} runs backwards.
  ProspectiveCue timed;
  timed.not_before = HybridTimestamp{100, 5};
  ProspectiveCue equal = timed;
  equal.expires_at = HybridTimestamp{100, 5};
  ProspectiveCue earlier = timed;
  earlier.expires_at = HybridTimestamp{100, 4};
  // An expiry only closes a window and gives nothing to wait for, so it does not count as a cue by
  // itself.
  ProspectiveCue only_expiry;
  only_expiry.expires_at = HybridTimestamp{100, 5};
  ProspectiveIntention null_action = intention(timed);
  null_action.action = JsonValue(nullptr);
  ProspectiveIntention array_action = intention(timed);
  array_action.action = JsonValue(JsonValue::Array{});
  // This intention breaks three rules at once: a blank description, a null action and a cue with
  // only an expiry. The description must be the one reported.
  ProspectiveIntention blank_both = intention(only_expiry, " \t\u3000");
  blank_both.action = JsonValue(nullptr);
  const Case cases[] = {
      {"plain", intention(timed), ""},
      {"equal window", intention(equal), ""},
      {"one any tag", intention(tags_cue({}, {"x"})), ""},
      {"spaced tag kept", intention(tags_cue({" a "})), ""},
      {"blank description first", blank_both, "prospective description must not be empty"},
      {"null action", null_action, "prospective action must be a JSON object"},
      {"array action", array_action, "prospective action must be a JSON object"},
      {"window backwards", intention(earlier), "prospective expires_at must not precede not_before"},
      {"expiry alone", intention(only_expiry), "prospective memory requires a temporal or contextual cue"},
      {"blank all tag", intention(tags_cue({"a", "  "})), "prospective context tags must not be empty"},
      {"blank any tag", intention(tags_cue({"a"}, {""})), "prospective context tags must not be empty"},
  };
  for (const Case& c : cases) {
    auto got = validate_prospective_intention(c.i);
    // The validator returns no value for a valid intention, which value_or turns into the empty
    // string used in the table.
    EXPECT_EQ(got.value_or(""), c.error) << c.name;
  }
}

// ---- state derivation (pure)

EpistemicEnvelope prospective_envelope(MemoryKind kind, std::string subject) {
  // Marks a record with the source the prospective code uses for its own writes. The tests can
  // then hand-build records that differ from real ones in one chosen respect.
  EpistemicEnvelope e;
  e.kind = kind;
  e.status = EpistemicStatus::Provisional;
  e.source = std::string(kProspectiveSource);
  e.subject = std::move(subject);
  e.confidence = 1.0;
  return e;
}

// Makes a receipt without an engine, so its stamp can be chosen freely. Clearing name_intention
// leaves out the id of the intention, which gives a record that has a state but belongs to
// nothing.
CausalRecord receipt_record(const EventId& intention, HybridTimestamp ts, std::string state,
                            bool name_intention = true) {
  CausalRecord r = rec();
  r.timestamp = ts;
  JsonObject p;
  if (name_intention) p.set("intention_event_id", JsonValue(intention.to_string()));
  p.set("prospective_state", JsonValue(std::move(state)));
  p.set(std::string(kEpistemicKey), prospective_envelope(MemoryKind::ContextMap, "x").to_value());
  r.payload = JsonValue(std::move(p));
  return r;
}

TEST(ProspectiveState, EqualTimestampsDecidedByGreaterId) {
  const EventId intention = EventId::generate();
  CausalRecord a = receipt_record(intention, {50, 3}, "claimed");
  CausalRecord b = receipt_record(intention, {50, 3}, "cancelled");
  // The ids are generated, so which of the two is greater is not known beforehand, and the
  // expected state is worked out from them. Both input orders must agree, or the state would
  // depend on the order in which effects are read.
  const bool a_greater = a.event_id > b.event_id;
  const ProspectiveState want = a_greater ? ProspectiveState::Claimed : ProspectiveState::Cancelled;
  EXPECT_EQ(prospective_state_from_effects(intention, {a, b}), want);
  EXPECT_EQ(prospective_state_from_effects(intention, {b, a}), want);
  // A later timestamp wins whatever the ids.
  CausalRecord later = receipt_record(intention, {50, 4}, "completed");
  // {50,4} follows {50,3} by its logical part alone, which is enough to settle the matter before
  // ids are compared.
  EXPECT_EQ(prospective_state_from_effects(intention, {later, a, b}), ProspectiveState::Completed);
  // Not a receipt: unknown state name, another intention, no name at all.
  EXPECT_EQ(prospective_state_from_effects(intention, {receipt_record(intention, {60, 0}, "Claimed")}),
            ProspectiveState::Pending);
  EXPECT_EQ(prospective_state_from_effects(
                intention, {receipt_record(EventId::generate(), {60, 0}, "claimed")}),
            ProspectiveState::Pending);
  EXPECT_EQ(prospective_state_from_effects(intention,
                                           {receipt_record(intention, {60, 0}, "claimed", false)}),
            ProspectiveState::Pending);
  EXPECT_EQ(prospective_state_from_effects(intention, {}), ProspectiveState::Pending);
}

// ---- engine

class ProspectiveEngine : public EngineTest {
 protected:
  void SetUp() override { e_ = open(); }
  // Writes an ordinary record with no envelope. The tests use it as outcome evidence, as a context
  // event whose tags a cue can match, or as filler between intentions.
  EventId plain(std::vector<std::string> tags = {}, std::string tenant = "acme") {
    CausalRecord r = rec(tenant);
    r.tags = std::move(tags);
    auto id = e_->write_auto(std::move(r));
    EXPECT_TRUE(id.ok());
    return *id;
  }
  // Registers an intention through the real entry point. The message is printed on failure because
  // the id is taken from the result straight afterwards.
  EventId reg(ProspectiveCue cue, std::vector<EventId> evidence = {}) {
    auto id = register_prospective(*e_, "acme", MemoryScope::Workspace, intention(std::move(cue)),
                                   evidence, "agent", std::nullopt);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return *id;
  }
  // Returns the whole result without checking it, since many tests expect a refusal and compare
  // its message. Evidence and a context event are separate arguments and are not interchangeable.
  Result<ProspectiveTransitionResult> step(const EventId& id, ProspectiveState to,
                                           std::vector<EventId> evidence = {},
                                           std::optional<EventId> context = std::nullopt) {
    return transition_prospective(*e_, id, "acme", to, evidence, "agent", context, std::nullopt);
  }
  // Asks the engine each time, so a test sees the state that follows from the receipts stored at
  // that moment.
  ProspectiveState state(const EventId& id) { return *prospective_state(*e_, id, "acme"); }
  std::shared_ptr<StorageEngine> e_;
};

TEST_F(ProspectiveEngine, TransitionTableEveryPair) {
  using S = ProspectiveState;
  // Five starting states and four requested ones give 20 pairs, of which five are allowed. Pending
  // is missing from the second list because it is where an intention starts, not a step asked for
  // here.
  const S all[] = {S::Pending, S::Claimed, S::Completed, S::Cancelled, S::Expired};
  const S requestable[] = {S::Claimed, S::Completed, S::Cancelled, S::Expired};
  auto allowed = [](S from, S to) {
    return (from == S::Pending && (to == S::Claimed || to == S::Cancelled || to == S::Expired)) ||
           (from == S::Claimed && (to == S::Completed || to == S::Cancelled));
  };
  const EventId outcome = plain();
  for (S from : all) {
    for (S to : requestable) {
      // Past its window only where expiry is asked of a pending intention.
      ProspectiveCue cue = tags_cue({}, {});
      // Wall time 1 is long past, so the cue has already opened and a claim is never refused for
      // being early.
      cue.not_before = HybridTimestamp{1, 0};
      // A window from 1 to 2 has long closed, so the intention can expire but can no longer be
      // claimed. Every path that passes through Claimed therefore needs a cue with no expiry.
      const bool past = from == S::Expired || (from == S::Pending && to == S::Expired);
      cue.expires_at = past ? std::optional(HybridTimestamp{2, 0}) : std::nullopt;
      const EventId id = reg(cue);
      // Reach `from` through the allowed path.
      if (from == S::Claimed || from == S::Completed) {
        ASSERT_TRUE(step(id, S::Claimed).ok());
      }
      if (from == S::Completed) {
        ASSERT_TRUE(step(id, S::Completed, {outcome}).ok());
      }
      if (from == S::Cancelled) {
        ASSERT_TRUE(step(id, S::Cancelled).ok());
      }
      if (from == S::Expired) {
        ASSERT_TRUE(step(id, S::Expired).ok());
      }
      ASSERT_EQ(state(id), from);
      // Evidence is passed for every target, so a refused completion can only be due to the
      // transition itself and not to missing evidence.
      auto got = step(id, to, {outcome});
      if (allowed(from, to)) {
        ASSERT_TRUE(got.ok()) << prospective_state_name(from) << "->" << prospective_state_name(to)
                              << ": " << got.error().message();
        EXPECT_EQ(got->previous_state, from);
        EXPECT_EQ(state(id), to);
      } else {
        // The pair must be judged before the window. Claimed to Expired, for one, has no expiry
        // set, yet the message must name the invalid transition and not say that the intention has
        // not expired.
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(),
                  "Input validation failed: invalid prospective transition: " +
                      std::string(prospective_state_display(from)) + " -> " +
                      std::string(prospective_state_display(to)));
      }
    }
  }
}

TEST_F(ProspectiveEngine, RefusalsBeforeTheWrite) {
  const HybridTimestamp clock = e_->clock()->now();
  // An hour in milliseconds. It is far larger than the time the test takes, so the clock cannot
  // cross a bound while the cases run.
  const uint64_t hour = 3'600'000;
  ProspectiveCue future;
  future.not_before = HybridTimestamp{clock.wall_ms + hour, 0};
  ProspectiveCue past;
  past.not_before = HybridTimestamp{1, 0};
  past.expires_at = HybridTimestamp{clock.wall_ms - hour, 0};
  ProspectiveCue open_ended;
  open_ended.not_before = HybridTimestamp{1, 0};
  ProspectiveCue later_window = open_ended;
  later_window.expires_at = HybridTimestamp{clock.wall_ms + hour, 0};
  // The tag differs from the "kind:task" that one cue below asks for, so that claim has a context
  // event which exists but does not match.
  const EventId ctx = plain({"kind:note"});
  struct Case {
    const char* name;
    EventId id;
    ProspectiveState to;
    std::optional<EventId> context;
    const char* error;
  };
  // The intentions are registered while this table is built, before the write counter is read. The
  // loop then contains nothing but refused steps, and the counter must not move.
  const Case cases[] = {
      {"not yet", reg(future), ProspectiveState::Claimed, std::nullopt,
       "prospective intention is not currently eligible"},
      {"window passed", reg(past), ProspectiveState::Claimed, std::nullopt,
       "prospective intention is not currently eligible"},
      {"context unmet", reg(tags_cue({"kind:task"})), ProspectiveState::Claimed, ctx,
       "prospective intention is not currently eligible"},
      {"expire without window", reg(open_ended), ProspectiveState::Expired, std::nullopt,
       "prospective intention has not expired"},
      {"expire before window", reg(later_window), ProspectiveState::Expired, std::nullopt,
       "prospective intention has not expired"},
  };
  const uint64_t before = e_->stats().writes_accepted.load();
  for (const Case& c : cases) {
    auto got = step(c.id, c.to, {}, c.context);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), std::string("Input validation failed: ") + c.error) << c.name;
    EXPECT_EQ(state(c.id), ProspectiveState::Pending) << c.name;
  }
  EXPECT_EQ(e_->stats().writes_accepted.load(), before);
  // Completion needs evidence beyond a context event.
  const EventId claimed = reg(open_ended);
  ASSERT_TRUE(step(claimed, ProspectiveState::Claimed).ok());
  // The context event is a real record, but it is passed as context and the evidence list is
  // empty. Context explains when an intention became due; it does not show an outcome.
  auto no_evidence = step(claimed, ProspectiveState::Completed, {}, ctx);
  ASSERT_FALSE(no_evidence.ok());
  EXPECT_EQ(no_evidence.error().message(),
            "Input validation failed: completion requires outcome evidence");
  // The expired one can still be expired, the open one cancelled.
  EXPECT_TRUE(step(cases[1].id, ProspectiveState::Expired).ok());
  EXPECT_TRUE(step(cases[3].id, ProspectiveState::Cancelled).ok());
}

TEST_F(ProspectiveEngine, ReceiptOfAnotherIntentionIsNotThisOnesStep) {
  const EventId task_ctx = plain({"kind:task"});
  ProspectiveCue a_cue;
  a_cue.not_before = HybridTimestamp{1, 0};
  const EventId a = reg(a_cue);
  const EventId b = reg(tags_cue({"kind:task"}));
  // B claimed in the context of A, then completed with A as evidence: both
  // receipts cite A as a cause.
  ASSERT_TRUE(step(b, ProspectiveState::Claimed, {}, task_ctx).ok());
  // This receipt cancels B and cites A as evidence. Together with C's claim and completion, three
  // receipts about other intentions now hang under A.
  auto claim_with_a = step(b, ProspectiveState::Cancelled, {a});
  ASSERT_TRUE(claim_with_a.ok());
  const EventId c = reg(tags_cue({"kind:task"}));
  ASSERT_TRUE(step(c, ProspectiveState::Claimed, {a}, task_ctx).ok());
  ASSERT_TRUE(step(c, ProspectiveState::Completed, {a}).ok());
  // A stays Pending because a receipt counts only for the intention its payload names, not for
  // each event it cites as a cause. If causes decided, C's completion would have finished A.
  EXPECT_EQ(state(a), ProspectiveState::Pending);
  EXPECT_EQ(state(b), ProspectiveState::Cancelled);
  EXPECT_EQ(state(c), ProspectiveState::Completed);
  auto listed = list_eligible_prospective(*e_, "acme", e_->clock()->now(), std::nullopt, 100);
  ASSERT_TRUE(listed.ok());
  // B and C have reached final states, so A is the only intention left to list. A borrowed receipt
  // would have removed it as well.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].intention_event_id, a);
}

TEST_F(ProspectiveEngine, BadEnvelopesAreSkipped) {
  ProspectiveCue cue;
  cue.not_before = HybridTimestamp{1, 0};
  const EventId a = reg(cue);
  // A plain record caused by the intention whose envelope does not read.
  CausalRecord bad = rec();
  // The payload has the right source and a valid state name, and the next lines add the right
  // intention and cause. The envelope that does not read is all that keeps this record from
  // completing the intention.
  bad.payload = payload(R"({"_vexl_epistemic":{"source":"vexl:prospective-memory:v1","kind":"task"},)"
                        R"("prospective_state":"completed"})");
  bad.payload.as_object().set("intention_event_id", JsonValue(a.to_string()));
  bad.caused_by = {a};
  ASSERT_TRUE(e_->write_auto(std::move(bad)).ok());
  // An intention envelope without the intention itself.
  auto hollow = e_->write_epistemic("acme", MemoryScope::User, JsonValue::object(),
                                    prospective_envelope(MemoryKind::Task, "hollow"), "agent",
                                    {}, std::nullopt);
  ASSERT_TRUE(hollow.ok());

  EXPECT_EQ(state(a), ProspectiveState::Pending);
  auto listed = list_eligible_prospective(*e_, "acme", e_->clock()->now(), std::nullopt, 100);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].intention_event_id, a);
  // The listing passes over the hollow record, but asking for it by id must give an error, because
  // the caller named that one event and needs to know why it has no answer.
  auto named = evaluate_prospective(*e_, *hollow, "acme", std::nullopt);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().message(),
            "Input validation failed: prospective intention payload is missing");
  // The step is judged from Pending. Had the unreadable receipt counted as a completion, this
  // cancel would be an invalid transition.
  EXPECT_TRUE(step(a, ProspectiveState::Cancelled).ok());
}

TEST_F(ProspectiveEngine, ExplicitTimeLeavesTheClockAlone) {
  ProspectiveCue cue;
  cue.not_before = HybridTimestamp{1, 0};
  const EventId id = reg(cue);
  // last() looks at the clock without moving it, so it can be read around a call to see whether
  // that call took a new time.
  const HybridTimestamp before = e_->clock()->last();
  // The given time equals not_before, so the opening bound is inclusive. The variant without a
  // time reads the engine's clock and thereby advances it.
  auto at = evaluate_prospective_at(*e_, id, "acme", std::nullopt, HybridTimestamp{1, 0});
  ASSERT_TRUE(at.ok());
  EXPECT_TRUE(at->eligible);
  EXPECT_EQ(e_->clock()->last(), before);
  ASSERT_TRUE(evaluate_prospective(*e_, id, "acme", std::nullopt).ok());
  EXPECT_GT(e_->clock()->last(), before);
}

TEST_F(ProspectiveEngine, SoftDeletingLatestReceiptFallsBack) {
  ProspectiveCue cue;
  cue.not_before = HybridTimestamp{1, 0};
  const EventId id = reg(cue);
  auto claim = step(id, ProspectiveState::Claimed);
  ASSERT_TRUE(claim.ok());
  auto cancel = step(id, ProspectiveState::Cancelled);
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(state(id), ProspectiveState::Cancelled);
  // The state is worked out from the receipts still visible, so removing the newest uncovers the
  // one before it. With cancel and claim both gone, the intention is Pending again, as if neither
  // step had been taken.
  ASSERT_TRUE(e_->soft_delete(cancel->transition_event_id).ok());
  EXPECT_EQ(state(id), ProspectiveState::Claimed);
  ASSERT_TRUE(e_->soft_delete(claim->transition_event_id).ok());
  EXPECT_EQ(state(id), ProspectiveState::Pending);
}

TEST_F(ProspectiveEngine, ListingReadsTablesAndOrdersByRegistration) {
  ProspectiveCue cue;
  cue.not_before = HybridTimestamp{1, 0};
  std::vector<EventId> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(reg(cue));
    plain();
    // Draining after the third intention puts the first three on one side of it and the last three
    // on the other. The listing must join both parts in order of registration and pass over the
    // plain records between them.
    if (i == 2) drain(*e_);
  }
  ASSERT_TRUE(step(ids[1], ProspectiveState::Cancelled).ok());
  // The limit counts eligible intentions and not those examined. The second is cancelled, so the
  // three results are the first, third and fourth; cutting to three before filtering would have
  // given only two.
  auto listed = list_eligible_prospective(*e_, "acme", e_->clock()->now(), std::nullopt, 3);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].intention_event_id, ids[0]);
  EXPECT_EQ((*listed)[1].intention_event_id, ids[2]);
  EXPECT_EQ((*listed)[2].intention_event_id, ids[3]);
  // A context event naming nothing fails once an intention is there.
  auto missing = list_eligible_prospective(*e_, "acme", e_->clock()->now(), EventId::generate(), 3);
  ASSERT_FALSE(missing.ok());
  // This tenant has no intentions, so the context id is never needed and the answer is an empty
  // list, although the same kind of unknown id fails for a tenant that has one.
  auto empty = list_eligible_prospective(*e_, "other", e_->clock()->now(), EventId::generate(), 3);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Named for scripts/tsan.sh's concurrency filter.
class ProspectiveConcurrency : public ProspectiveEngine {};

TEST_F(ProspectiveConcurrency, EightClaimsWriteOneReceipt) {
  ProspectiveCue cue;
  cue.not_before = HybridTimestamp{1, 0};
  const EventId id = reg(cue);
  std::atomic<int> ok{0};
  // Each thread writes only its own slot, and an empty string means that its claim succeeded. The
  // strings are read after the join.
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto got = step(id, ProspectiveState::Claimed);
      if (got.ok())
        ++ok;
      else
        errors[t] = got.error().message();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  int refused = 0;
  for (const std::string& e : errors)
    if (!e.empty()) {
      ++refused;
      // Every loser must see the winner's claim as the current state. That holds only if checking
      // the state and writing the receipt happen as one step; two threads that both read Pending
      // would both succeed.
      EXPECT_EQ(e, "Input validation failed: invalid prospective transition: Claimed -> Claimed");
    }
  EXPECT_EQ(refused, 7);
  // Counting the stored effects checks the engine itself and not just the replies: the seven
  // refused claims must have left no receipt behind.
  EXPECT_EQ(e_->effects_of_scoped(id, "acme").size(), 1u);
}

}  // namespace
