// Hypotheses, adaptation proposals and human decisions: the records they
// write, the derived statuses (with an explicit clock for expiry) and which
// records may decide an item.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "cognitive/decisions.h"
#include "core/json_writer.h"
#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

constexpr uint64_t kNow = 1'800'000'000'000;  // the explicit "now" of the status tables

class DecisionsTest : public EngineTest {
 protected:
  void SetUp() override { e_ = open(); }

  EventId hypothesis(std::optional<HybridTimestamp> deadline = std::nullopt,
                     std::string tenant = "acme") {
    HypothesisInput in;
    in.prediction = "build passes";
    in.resolution_deadline = deadline;
    return write_hypothesis(*e_, TenantId::make(tenant), std::move(in)).value();
  }
  EventId plain(std::vector<EventId> causes = {}, std::string tenant = "acme") {
    CausalRecord r = rec(std::move(tenant));
    r.caused_by = std::move(causes);
    return e_->write_auto(std::move(r)).value();
  }
  // A record written by other means: any tag, payload and causes.
  EventId forged(const std::string& tag, std::string payload_text, std::vector<EventId> causes,
                 std::string tenant = "acme") {
    CausalRecord r = rec(std::move(tenant));
    r.tags = {tag};
    r.payload = payload(payload_text);
    r.caused_by = std::move(causes);
    if (r.tenant_id == "acme") return e_->write_auto(std::move(r)).value();
    // The write path refuses causes of another tenant; a restore keeps the
    // causes it is given, so that is how such a link still reaches a store.
    r.timestamp = r.write_ts = e_->clock()->now();
    const EventId id = r.event_id;
    std::vector<CausalRecord> one;
    one.push_back(std::move(r));
    EXPECT_EQ(e_->import_records(std::move(one)).value().imported, 1u);
    return id;
  }
  EventId proposal(std::vector<EventId> evidence = {}) {
    ProposalInput in;
    in.proposal = payload(R"({"kind":"recall_weights"})");
    in.evidence = std::move(evidence);
    return propose_adaptation(*e_, TenantId::make("acme"), std::move(in)).value();
  }
  std::optional<HypothesisStatus> status(const EventId& id) {
    return hypothesis_status_at(*e_, id, kNow);
  }

  std::shared_ptr<StorageEngine> e_;
};

TEST_F(DecisionsTest, HypothesisStatusTable) {
  struct Case {
    const char* name;
    std::optional<HybridTimestamp> deadline;
    std::optional<HypothesisOutcome> resolved;
    HypothesisStatus want;
  };
  const Case cases[] = {
      {"no deadline", std::nullopt, std::nullopt, HypothesisStatus::Pending},
      {"deadline in the past", HybridTimestamp{1, 0}, std::nullopt, HypothesisStatus::Expired},
      {"deadline one tick before now", HybridTimestamp{kNow - 1, 0xFFFF}, std::nullopt,
       HypothesisStatus::Expired},
      {"deadline this millisecond", HybridTimestamp{kNow, 0}, std::nullopt,
       HypothesisStatus::Pending},
      {"deadline later this millisecond", HybridTimestamp{kNow, 7}, std::nullopt,
       HypothesisStatus::Pending},
      {"deadline beyond the packed width", HybridTimestamp{uint64_t{1} << 50, 0}, std::nullopt,
       HypothesisStatus::Pending},
      {"validated", std::nullopt, HypothesisOutcome::Validated, HypothesisStatus::Validated},
      {"invalidated", std::nullopt, HypothesisOutcome::Invalidated,
       HypothesisStatus::Invalidated},
      {"resolution beats expiry", HybridTimestamp{1, 0}, HypothesisOutcome::Validated,
       HypothesisStatus::Validated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventId h = hypothesis(c.deadline);
    if (c.resolved) {
      ASSERT_TRUE(resolve_hypothesis(*e_, h, plain(), *c.resolved).ok());
    }
    EXPECT_EQ(status(h), c.want);
  }
}

TEST_F(DecisionsTest, FirstValidDirectResolutionWinsAndCountsOneTracePerStatus) {
  const EventId h = hypothesis();
  const EventId outcome = plain({h});
  // Two hops away and naming h: settles h until a direct one arrives.
  forged("hypothesis_resolution",
         R"({"status":"invalidated","resolves_hypothesis":")" + h.to_string() + "\"}", {outcome});
  EXPECT_EQ(status(h), HypothesisStatus::Invalidated);
  ASSERT_TRUE(resolve_hypothesis(*e_, h, outcome, HypothesisOutcome::Validated).ok());
  ASSERT_TRUE(resolve_hypothesis(*e_, h, outcome, HypothesisOutcome::Invalidated).ok());
  EXPECT_EQ(status(h), HypothesisStatus::Validated);

  const uint64_t before = StatsRead(e_->stats().causal_traces);
  status(h);
  status(plain());  // not a hypothesis: no walk
  hypothesis_status_at(*e_, EventId::generate(), kNow);
  EXPECT_EQ(StatsRead(e_->stats().causal_traces), before + 1);
}

TEST_F(DecisionsTest, OnlyALiveSameTenantResolutionNamingTheHypothesisDecides) {
  enum class Names { Self, SelfUpper, Another, Nothing };
  struct Case {
    const char* name;
    const char* tag;
    const char* status_json;  // the payload's "status" member
    Names names;
    const char* tenant;
    bool deletes;
    HypothesisStatus want;
  };
  const HypothesisStatus kPending = HypothesisStatus::Pending;
  const Case cases[] = {
      {"valid", "hypothesis_resolution", R"("validated")", Names::Self, "acme", false,
       HypothesisStatus::Validated},
      {"upper-case id still names it", "hypothesis_resolution", R"("invalidated")",
       Names::SelfUpper, "acme", false, HypothesisStatus::Invalidated},
      {"other tenant", "hypothesis_resolution", R"("validated")", Names::Self, "other", false,
       kPending},
      {"soft-deleted", "hypothesis_resolution", R"("validated")", Names::Self, "acme", true,
       kPending},
      {"names another", "hypothesis_resolution", R"("validated")", Names::Another, "acme", false,
       kPending},
      {"names nothing", "hypothesis_resolution", R"("validated")", Names::Nothing, "acme", false,
       kPending},
      {"upper-case word", "hypothesis_resolution", R"("VALIDATED")", Names::Self, "acme", false,
       kPending},
      {"status pending", "hypothesis_resolution", R"("pending")", Names::Self, "acme", false,
       kPending},
      {"status not text", "hypothesis_resolution", "1", Names::Self, "acme", false, kPending},
      {"other tag", "resolution", R"("validated")", Names::Self, "acme", false, kPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventId h = hypothesis();
    std::string text = std::string(R"({"status":)") + c.status_json;
    std::string named = h.to_string();
    if (c.names == Names::SelfUpper)
      for (char& ch : named) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c.names == Names::Another) named = EventId::generate().to_string();
    if (c.names != Names::Nothing) text += R"(,"resolves_hypothesis":")" + named + "\"";
    text += "}";
    const EventId r = forged(c.tag, text, {h}, c.tenant);
    if (c.deletes) {
      ASSERT_TRUE(e_->soft_delete(r).ok());
    }
    EXPECT_EQ(status(h), c.want);
  }
}

TEST_F(DecisionsTest, ResolvingADescendantLeavesItsAncestorPending) {
  const EventId a = hypothesis();
  const EventId b = hypothesis();
  const EventId outcome_b = plain({plain({a})});  // two hops below a
  ASSERT_TRUE(resolve_hypothesis(*e_, b, outcome_b, HypothesisOutcome::Validated).ok());
  EXPECT_EQ(status(b), HypothesisStatus::Validated);
  EXPECT_EQ(status(a), HypothesisStatus::Pending);
  const auto pending = list_pending_hypotheses_at(*e_, "acme", 100, kNow);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].event_id, a);
}

TEST_F(DecisionsTest, NonFiniteConfidenceIsAbsentEverywhere) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double c : {std::nan(""), inf, -inf, 1.5}) {
    HypothesisInput in;
    in.prediction = "p";
    in.confidence = c;
    const EventId id = write_hypothesis(*e_, TenantId::make("acme"), std::move(in)).value();
    const CausalRecord r = e_->get(id).value();
    const std::optional<double> want = std::isfinite(c) ? std::optional(c) : std::nullopt;
    EXPECT_EQ(r.hypothesis->confidence, want);
    EXPECT_EQ(json::to_string(*r.payload.get("confidence")),
              want ? json::to_string(JsonValue(*want)) : "null");
  }
}

TEST_F(DecisionsTest, ResolveAndDecideRefuseWhatTheyCannotDecide) {
  const EventId plain_id = plain();
  CausalRecord bare = rec();
  bare.mem_type = MemoryType::Hypothesis;  // no hypothesis data
  const EventId bare_id = e_->write_auto(std::move(bare)).value();
  CausalRecord summary = rec();
  summary.mem_type = MemoryType::Summary;
  summary.tags = {"adaptation_proposal", "loop2"};
  const EventId summary_id = e_->write_auto(std::move(summary)).value();
  const EventId missing = EventId::generate();

  struct Case {
    std::string got, want;
  };
  auto text = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  const Case cases[] = {
      {text(resolve_hypothesis(*e_, missing, plain_id, HypothesisOutcome::Validated)),
       "Internal error: resolve_hypothesis: hypothesis " + missing.to_string() + " not found"},
      {text(resolve_hypothesis(*e_, plain_id, plain_id, HypothesisOutcome::Validated)),
       "Internal error: resolve_hypothesis: event " + plain_id.to_string() +
           " is not a hypothesis (mem_type = Session)"},
      {text(resolve_hypothesis(*e_, bare_id, plain_id, HypothesisOutcome::Validated)),
       "Internal error: resolve_hypothesis: event " + bare_id.to_string() +
           " is not a hypothesis (mem_type = Hypothesis)"},
      {text(record_hitl_decision(*e_, missing, HitlDecision::Approved, "op", std::nullopt)),
       "Internal error: record_hitl_decision: proposal " + missing.to_string() + " not found"},
      {text(record_hitl_decision(*e_, summary_id, HitlDecision::Approved, "op", std::nullopt)),
       "Internal error: record_hitl_decision: event " + summary_id.to_string() +
           " is not an adaptation_proposal"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(hypothesis_status_at(*e_, bare_id, kNow), std::nullopt);
  EXPECT_EQ(adaptation_decision_status(*e_, summary_id), AdaptationDecisionStatus::NotFound);
  EXPECT_TRUE(list_pending_adaptations(*e_, "acme", 100).empty());
}

TEST_F(DecisionsTest, ProposalStatusFollowsTheFirstLiveDecisionNamingIt) {
  const EventId a = proposal();
  const EventId b = proposal({a});
  ASSERT_TRUE(record_hitl_decision(*e_, b, HitlDecision::Approved, "op", std::nullopt).ok());
  EXPECT_EQ(adaptation_decision_status(*e_, b), AdaptationDecisionStatus::Approved);
  EXPECT_EQ(adaptation_decision_status(*e_, a), AdaptationDecisionStatus::PendingApproval);

  const EventId first =
      record_hitl_decision(*e_, a, HitlDecision::Rejected, "op", "no").value();
  ASSERT_TRUE(record_hitl_decision(*e_, a, HitlDecision::Approved, "op2", std::nullopt).ok());
  EXPECT_EQ(adaptation_decision_status(*e_, a), AdaptationDecisionStatus::Rejected);
  ASSERT_TRUE(e_->soft_delete(first).ok());
  EXPECT_EQ(adaptation_decision_status(*e_, a), AdaptationDecisionStatus::Approved);

  const auto pending = list_pending_adaptations(*e_, "acme", 100);
  EXPECT_TRUE(pending.empty());
  const EventId c = proposal();
  const auto open_items = list_pending_adaptations(*e_, "acme", 100);
  ASSERT_EQ(open_items.size(), 1u);
  EXPECT_EQ(open_items[0].event_id, c);
  EXPECT_EQ(open_items[0].proposal_kind, std::optional<std::string>("recall_weights"));
  EXPECT_EQ(open_items[0].confidence, std::nullopt);
}

TEST_F(DecisionsTest, StatusesSurviveAFlushToTables) {
  const EventId h = hypothesis();
  const EventId p = proposal();
  const EventId open_h = hypothesis();
  ASSERT_TRUE(resolve_hypothesis(*e_, h, plain(), HypothesisOutcome::Invalidated).ok());
  ASSERT_TRUE(record_hitl_decision(*e_, p, HitlDecision::Approved, "", "").ok());
  drain(*e_);
  EXPECT_EQ(status(h), HypothesisStatus::Invalidated);
  EXPECT_EQ(status(open_h), HypothesisStatus::Pending);
  EXPECT_EQ(adaptation_decision_status(*e_, p), AdaptationDecisionStatus::Approved);
}

}  // namespace

namespace {

using DecisionsConcurrency = DecisionsTest;

// Eight operators decide one proposal while a reader keeps deriving its
// status: every decision is stored, the reader always finds the proposal,
// and the status settles on the first decision in graph order.
TEST_F(DecisionsConcurrency, EightDecidersAndAReader) {
  const EventId p = proposal();
  std::atomic<bool> done{false};
  std::atomic<int> odd_status{0};
  std::thread reader([&] {
    while (!done.load()) {
      const AdaptationDecisionStatus s = adaptation_decision_status(*e_, p);
      if (s == AdaptationDecisionStatus::NotFound) ++odd_status;
    }
  });
  std::vector<std::thread> deciders;
  std::vector<std::optional<EventId>> written(8);
  for (int i = 0; i < 8; ++i)
    deciders.emplace_back([&, i] {
      auto r = record_hitl_decision(*e_, p, i % 2 ? HitlDecision::Rejected : HitlDecision::Approved,
                                    "op" + std::to_string(i), std::nullopt);
      if (r.ok()) written[i] = *r;
    });
  for (std::thread& t : deciders) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(odd_status.load(), 0);
  std::vector<EventId> effects = e_->dag()->effects_of(p);
  std::vector<EventId> ids;
  for (const auto& w : written) {
    ASSERT_TRUE(w.has_value());
    ids.push_back(*w);
  }
  std::sort(effects.begin(), effects.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(effects, ids);
  // The first effect in graph order decides.
  const CausalRecord first = e_->get(e_->dag()->effects_of(p).front()).value();
  const std::string word = first.payload.get("decision")->as_string();
  EXPECT_EQ(status_word(adaptation_decision_status(*e_, p)), word);
}

}  // namespace
