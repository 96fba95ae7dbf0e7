// Salience: how much one record still matters, and the retention step the
// store recommends for it. The thresholds (SaliencePolicy), their JSON
// reader and checks, the ten signals, the score, the recommendation rules
// and the JSON form of an assessment. Reading the record and its effects is
// retention.h's; everything here is computed from what was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/epistemic.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "engine/recall.h"

namespace vexl {

enum class RetentionRecommendation : uint8_t {
  Retain, Consolidate, Suppress, Quarantine, Retire, Reactivate,
};
std::string_view retention_recommendation_name(RetentionRecommendation r);

struct SaliencePolicy {
  float retain_threshold = 0.65f;
  float consolidate_threshold = 0.35f;
  float suppress_threshold = 0.15f;
  uint64_t min_age_ms_for_suppression = 604'800'000;  // seven days
  uint64_t quarantine_min_outcomes = 3;
  float quarantine_failure_rate = 0.40f;
  uint64_t retire_min_outcomes = 5;
  float retire_failure_rate = 0.60f;
  uint64_t reactivate_min_outcomes = 5;
  float reactivate_success_rate = 0.80f;
};

// The first broken rule as InputValidation: each rate and threshold finite
// and in [0, 1], the thresholds ordered, the outcome counts consistent, and
// retirement no easier than quarantine.
Result<void> check_salience_policy(const SaliencePolicy& policy);

// One JSON document (white space around it, nothing after it): an object
// with all ten fields (others ignored) or an array of the ten values in
// field order. Floats are read at 64 bits and then narrowed, so a value
// beyond the 32-bit range reaches the policy check as infinity rather than
// being refused here. Values are not checked.
json::JResult<SaliencePolicy> read_salience_policy(std::string_view text);

struct SalienceSignals {
  float surprise = 0;
  float prediction_error = 0;
  float novelty = 0;
  float consequence = 0;
  float reward_magnitude = 0;
  float access_utility = 0;
  float causal_centrality = 0;
  float recency = 0;
  float validation_support = 0;
  float invalidation_pressure = 0;
};

struct SalienceAssessment {
  EventId event_id;
  std::string tenant_id;
  std::optional<MemoryKind> kind;  // none for a record without an envelope
  RetentionState current_state = RetentionState::Active;
  RetentionRecommendation recommendation = RetentionRecommendation::Retain;
  float score = 0;
  SalienceSignals signals;
  uint64_t supporting_outcomes = 0;
  uint64_t invalidating_outcomes = 0;
  bool is_protected = false;
  std::vector<std::string> reasons;  // empty or one reason word
  // A score is an engineering heuristic, never a claim about brains.
  bool biological_equivalence_claimed = false;
};

// What an assessment is computed from, besides the policy.
struct SalienceInputs {
  const CausalRecord* record = nullptr;
  const EpistemicEnvelope* envelope = nullptr;  // null: untyped record
  uint64_t effect_count = 0;                    // distinct live direct effects
  uint64_t supporting = 0;
  uint64_t invalidating = 0;
  uint64_t now_wall_ms = 0;
  RetentionState current_state = RetentionState::Active;
};

SalienceSignals salience_signals(const SalienceInputs& in);
// Weighted sum in a fixed order at 32 bits, clamped to [0, 1].
float salience_score(const SalienceSignals& s);
// Fills everything but event_id and tenant_id.
SalienceAssessment assess_inputs(const SalienceInputs& in, const SaliencePolicy& policy);

std::string salience_assessment_json(const SalienceAssessment& a);

}  // namespace vexl
