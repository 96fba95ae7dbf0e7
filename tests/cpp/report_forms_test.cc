// The JSON forms of the promotion report, the prospective evaluation and
// cue, and the retention transition receipt.
#include <gtest/gtest.h>

#include <cmath>

#include "cognitive/report_forms.h"
#include "core/json_writer.h"

using namespace vexl;

namespace {

// Compares whole output strings of the JSON writers, so key order, number format and the use of
// null all count as part of the form. The report, evaluation and receipt tests fill a struct,
// leave some fields at their defaults and expect exact text, then set one optional or list field
// and search for the part that changes. The ids differ only in their last digit, so a swapped id
// still shows in the text.
EventId id(const char* text) { return EventId::parse(text).value(); }

constexpr const char* kA = "01890a5d-ac96-7abc-8def-0123456789ab";
constexpr const char* kB = "01890a5d-ac96-7abc-8def-0123456789ac";
constexpr const char* kC = "01890a5d-ac96-7abc-8def-0123456789ad";

TEST(ReportForms, PromotionReportKeyOrderNullsAndFloats) {
  PromotionEvaluationReport r;
  r.tenant_id = "acme";
  r.replay_receipt_id = id(kA);
  r.proposal_id = id(kB);
  r.proposal_subject = "deploys";
  r.validation_event_ids = {id(kC), id(kA)};
  // The float 0.8f must print as 0.8 and not as its widened double 0.800000011920929. JSON has no
  // NaN, so the NaN bound is written as null.
  r.stats = {5, 4, 1, 3, 0.8f, std::nanf("")};
  r.rejection_reasons = {"too_few_sources"};
  EXPECT_EQ(promotion_report_json(r),
            std::string(R"({"tenant_id":"acme","replay_receipt_id":")") + kA +
                R"(","proposal_id":")" + kB +
                R"(","proposal_subject":"deploys","validation_event_ids":[")" + kC + R"(",")" +
                kA +
                R"("],"stats":{"validation_events":5,"successful":4,"failed":1,)"
                R"("independent_sources":3,"success_rate":0.8,"wilson_lower_bound_95":null},)"
                R"("eligible":false,"rejection_reasons":["too_few_sources"],)"
                R"("already_promoted_skill":null,"biological_equivalence_claimed":false})");
  r.already_promoted_skill = id(kC);
  EXPECT_NE(promotion_report_json(r).find(std::string(R"("already_promoted_skill":")") + kC),
            std::string::npos);
}

TEST(ReportForms, ProspectiveEvaluationWithoutContext) {
  ProspectiveEvaluation e;
  e.intention_event_id = id(kA);
  e.tenant_id = "acme";
  e.state = ProspectiveState::Claimed;
  e.temporal_cue_satisfied = true;
  e.reasons = {"context_missing"};
  EXPECT_EQ(prospective_evaluation_json(e),
            std::string(R"({"intention_event_id":")") + kA +
                R"(","tenant_id":"acme","state":"claimed","eligible":false,)"
                R"("temporal_cue_satisfied":true,"contextual_cue_satisfied":false,"expired":false,)"
                R"("context_event_id":null,"reasons":["context_missing"],)"
                R"("side_effect_executed":false,"biological_equivalence_claimed":false})");
  e.context_event_id = id(kB);
  EXPECT_NE(prospective_evaluation_json(e).find(std::string(R"("context_event_id":")") + kB),
            std::string::npos);
}

TEST(ReportForms, ProspectiveStateNamesRoundTrip) {
  const char* names[] = {"pending", "claimed", "completed", "cancelled", "expired"};
  // The cast ties each name to the enumerator's numeric value, so reordering the states or
  // inserting one before the last fails here.
  for (size_t i = 0; i < 5; ++i) {
    const auto state = static_cast<ProspectiveState>(i);
    EXPECT_EQ(prospective_state_name(state), names[i]);
    EXPECT_EQ(parse_prospective_state(names[i]), state);
  }
  // Parsing is exact: a capital letter or an empty text gives no state rather than a default one.
  EXPECT_FALSE(parse_prospective_state("Pending"));
  EXPECT_FALSE(parse_prospective_state(""));
}

TEST(ReportForms, ProspectiveCueValueIsSortedWithNullTimes) {
  ProspectiveCue cue;
  // The braces hold wall time first and the logical counter second. Object keys come out sorted,
  // so logical precedes wall_ms and expires_at precedes not_before, while the tags keep the given
  // order b, a.
  cue.expires_at = HybridTimestamp{1700000000123, 4};
  cue.all_context_tags = {"b", "a"};
  EXPECT_EQ(json::to_string(prospective_cue_value(cue)),
            R"({"all_context_tags":["b","a"],"any_context_tags":[],)"
            R"("expires_at":{"logical":4,"wall_ms":1700000000123},"not_before":null})");
}

TEST(ReportForms, RetentionTransitionReceipt) {
  RetentionTransitionReceipt r;
  r.transition_event_id = id(kA);
  r.target_event_id = id(kB);
  r.previous_state = RetentionState::Quarantined;
  r.new_state = RetentionState::Active;
  EXPECT_EQ(retention_transition_json(r),
            std::string(R"({"transition_event_id":")") + kA + R"(","target_event_id":")" + kB +
                R"(","previous_state":"quarantined","new_state":"active","evidence":[]})");
  // kC sorts after kA, so finding it first proves that the list keeps the caller's order. The
  // closing brace in the search text also pins evidence as the last key.
  r.evidence = {id(kC), id(kA)};
  EXPECT_NE(retention_transition_json(r).find(std::string(R"("evidence":[")") + kC + R"(",")" +
                                              kA + R"("]})"),
            std::string::npos);
}

TEST(ReportForms, ErrorPrefixes) {
  // The prefixes carry their own colon and space, so the detail is appended directly.
  EXPECT_EQ(std::string(kTransitionRetentionSerializeError) + "x",
            "transition_retention serialize: x");
  EXPECT_EQ(std::string(kTransitionProspectiveSerializeError) + "x",
            "transition_prospective serialize: x");
  EXPECT_EQ(std::string(kSummarizeFailedError) + "x", "Summarize failed: x");
}

}  // namespace
