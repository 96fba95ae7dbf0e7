// The JSON result forms of the cognitive functions other than replay
// selection (which lives in consolidation.h): the held-out promotion
// report, a prospective intention's evaluation and cue, and the retention
// transition receipt. Each writer produces compact text with its keys in
// declared order; an id is its 36-character text, an absent optional value
// is null (the key is always present) and a 32-bit number is written in its
// shortest form, null when it is not finite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_id.h"
#include "core/hybrid_timestamp.h"
#include "core/json_value.h"
#include "engine/recall.h"

namespace vexl {

// Prefixes of the RuntimeError texts three Python entries raise; the
// writer's or the operation's message follows.
inline constexpr std::string_view kTransitionRetentionSerializeError =
    "transition_retention serialize: ";
inline constexpr std::string_view kTransitionProspectiveSerializeError =
    "transition_prospective serialize: ";
inline constexpr std::string_view kSummarizeFailedError = "Summarize failed: ";

enum class ProspectiveState : uint8_t { Pending, Claimed, Completed, Cancelled, Expired };
std::string_view prospective_state_name(ProspectiveState state);
// Exact text of one of the five names, else none.
std::optional<ProspectiveState> parse_prospective_state(std::string_view text);

struct PromotionStats {
  uint64_t validation_events = 0;
  uint64_t successful = 0;
  uint64_t failed = 0;
  uint64_t independent_sources = 0;
  float success_rate = 0;
  float wilson_lower_bound_95 = 0;
};

struct PromotionEvaluationReport {
  std::string tenant_id;
  EventId replay_receipt_id;
  EventId proposal_id;
  std::string proposal_subject;
  std::vector<EventId> validation_event_ids;
  PromotionStats stats;
  bool eligible = false;
  std::vector<std::string> rejection_reasons;
  std::optional<EventId> already_promoted_skill;
  // Passing the gate is a statistical judgement, never a claim of equivalence.
  bool biological_equivalence_claimed = false;
};

struct ProspectiveEvaluation {
  EventId intention_event_id;
  std::string tenant_id;
  ProspectiveState state = ProspectiveState::Pending;
  bool eligible = false;
  bool temporal_cue_satisfied = false;
  bool contextual_cue_satisfied = false;
  bool expired = false;
  std::optional<EventId> context_event_id;
  std::vector<std::string> reasons;
  // Evaluating only judges the cue; it never runs the intention's action.
  bool side_effect_executed = false;
  bool biological_equivalence_claimed = false;
};

struct ProspectiveCue {
  std::optional<HybridTimestamp> not_before;
  std::optional<HybridTimestamp> expires_at;
  std::vector<std::string> all_context_tags;
  std::vector<std::string> any_context_tags;
};

struct RetentionTransitionReceipt {
  EventId transition_event_id;
  EventId target_event_id;
  RetentionState previous_state = RetentionState::Active;
  RetentionState new_state = RetentionState::Active;
  std::vector<EventId> evidence;  // as given, in the given order
};

std::string promotion_report_json(const PromotionEvaluationReport& report);
std::string prospective_evaluation_json(const ProspectiveEvaluation& evaluation);
std::string retention_transition_json(const RetentionTransitionReceipt& receipt);
// The free-form value an intention's payload keeps (so its keys come out
// sorted): an absent time is null, a present one {"logical", "wall_ms"}.
JsonValue prospective_cue_value(const ProspectiveCue& cue);

}  // namespace vexl
