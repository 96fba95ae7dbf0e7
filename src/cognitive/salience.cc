/*
 * Turns what was already read about a record into ten signals, one score, a recommendation and the
 * JSON text of the result. Control runs through assess_inputs, which computes the signals, scores
 * them, and then picks either the outcome-based rules for skills or the score-based rules for
 * other records. No state is shared between calls, and the current time arrives as an input.
 * Neither read_salience_policy nor assess_inputs checks the policy's values, so
 * check_salience_policy has to run between them. The caller also sets event_id and tenant_id
 * before the assessment is written out.
 */
#include "cognitive/salience.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

#include "core/json_writer.h"
#include "core/typed_json.h"

namespace vexl {
namespace {

// Separate from the policy's min_age_ms_for_suppression, whose default is the same number:
// changing the policy does not alter how recency decays.
constexpr uint64_t kSalienceHalfLifeMs = 604'800'000;  // seven days
constexpr double kProtectingImportance = 0.8;

// Indexed by the numeric value of RetentionRecommendation, so the order must match the enum's
// declaration.
constexpr std::array<std::string_view, 6> kRecommendationNames = {
    "retain", "consolidate", "suppress", "quarantine", "retire", "reactivate"};

constexpr std::string_view kProtectedReason = "protected_memory_class_or_importance";
constexpr std::string_view kSuppressReason = "old_low_salience_leaf";
constexpr std::string_view kRetireReason = "post_promotion_failure_rate_requires_retirement";
constexpr std::string_view kQuarantineReason = "post_promotion_failure_rate_requires_quarantine";
constexpr std::string_view kReactivateReason = "later_validation_supports_reactivation";

// The position of a name here is the field index that read_salience_policy uses for its two
// pointer tables, so all three must change together.
constexpr std::string_view kPolicyFields[] = {
    "retain_threshold",        "consolidate_threshold",   "suppress_threshold",
    "min_age_ms_for_suppression", "quarantine_min_outcomes", "quarantine_failure_rate",
    "retire_min_outcomes",     "retire_failure_rate",     "reactivate_min_outcomes",
    "reactivate_success_rate"};

// Round-to-nearest narrowing that never converts an out-of-range double
// (undefined behaviour): beyond the largest float plus half its spacing a
// value becomes infinity, as the hardware conversion would make it.
float narrow(double d) {
  if (std::isnan(d) || std::fabs(d) <= FLT_MAX) return static_cast<float>(d);
  // The float spacing just below 2^128 is 2^104, so half of it is 2^103. A value exactly on this
  // midpoint becomes infinity, as ties-to-even rounding would give. For example, 3.4028235e38 lies
  // slightly above FLT_MAX and comes back as FLT_MAX, while 1e39 becomes infinity.
  const double half_ulp_above = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  const float magnitude = std::fabs(d) < half_ulp_above ? FLT_MAX : INFINITY;
  return d < 0 ? -magnitude : magnitude;
}

// The provenance number under `key` at 64 bits; 0 when the provenance is
// not an object or the value is not a number.
double provenance_f64(const EpistemicEnvelope* env, std::string_view key) {
  if (!env) return 0.0;
  const JsonValue* v = env->provenance.get(key);
  if (!v || !v->is_number()) return 0.0;
  return v->number_as_f64();
}

double unit(double v) { return std::clamp(v, 0.0, 1.0); }

// Both bounds are inclusive. The count keeps a tiny sample from deciding: one failure out of one
// is a rate of 1.0, yet it does not reach the default quarantine minimum of 3.
bool at_least(uint64_t count, uint64_t min, float rate, float min_rate) {
  return count >= min && rate >= min_rate;
}

// assess_inputs passes the same object as `a` and `out`, so this must not write a field it still
// has to read; it writes only the recommendation and reasons. Retirement is tested first because,
// under a checked policy, whatever meets its limits meets the quarantine limits too. With the
// defaults, 3 invalidating of 5 gives 0.6 and retires, while 2 of 4 gives 0.5 but has too few
// outcomes to retire, so it quarantines.
void skill_rules(const SalienceAssessment& a, uint64_t total, const SaliencePolicy& p,
                 SalienceAssessment& out) {
  const SalienceSignals& s = a.signals;
  if (at_least(total, p.retire_min_outcomes, s.invalidation_pressure, p.retire_failure_rate)) {
    out.recommendation = RetentionRecommendation::Retire;
    out.reasons = {std::string(kRetireReason)};
  } else if (at_least(total, p.quarantine_min_outcomes, s.invalidation_pressure,
                      p.quarantine_failure_rate)) {
    out.recommendation = RetentionRecommendation::Quarantine;
    out.reasons = {std::string(kQuarantineReason)};
  } else if (a.current_state != RetentionState::Active &&
             at_least(total, p.reactivate_min_outcomes, s.validation_support,
                      p.reactivate_success_rate)) {
    out.recommendation = RetentionRecommendation::Reactivate;
    out.reasons = {std::string(kReactivateReason)};
  } else {
    out.recommendation = RetentionRecommendation::Retain;
  }
}

}  // namespace

// The value is used as an index without a bounds check, so it must be one of the declared
// enumerators.
std::string_view retention_recommendation_name(RetentionRecommendation r) {
  return kRecommendationNames[static_cast<size_t>(r)];
}

Result<void> check_salience_policy(const SaliencePolicy& p) {
  const std::pair<std::string_view, float> rates[] = {
      {"retain_threshold", p.retain_threshold},
      {"consolidate_threshold", p.consolidate_threshold},
      {"suppress_threshold", p.suppress_threshold},
      {"quarantine_failure_rate", p.quarantine_failure_rate},
      {"retire_failure_rate", p.retire_failure_rate},
      {"reactivate_success_rate", p.reactivate_success_rate}};
  // The finiteness test is needed for NaN, which passes both range comparisons. Infinity can
  // arrive here from narrow.
  for (const auto& [name, v] : rates)
    if (!std::isfinite(v) || v < 0.0f || v > 1.0f)
      return unexpected(
          VexlError::input_validation(std::string(name) + " must be finite and in [0, 1]"));
  // Equal thresholds are accepted.
  if (p.consolidate_threshold > p.retain_threshold ||
      p.suppress_threshold > p.consolidate_threshold)
    return unexpected(VexlError::input_validation(
        "salience thresholds must be suppress <= consolidate <= retain"));
  // A minimum of zero would let a record with no outcomes qualify whenever the matching rate is 0.
  // The retire minimum needs no zero test of its own, since it may not be below the non-zero
  // quarantine minimum.
  if (p.quarantine_min_outcomes == 0 || p.quarantine_min_outcomes > p.retire_min_outcomes ||
      p.reactivate_min_outcomes == 0)
    return unexpected(VexlError::input_validation("invalid outcome-count thresholds"));
  if (p.retire_failure_rate < p.quarantine_failure_rate)
    return unexpected(
        VexlError::input_validation("retire_failure_rate must be >= quarantine_failure_rate"));
  return {};
}

json::JResult<SaliencePolicy> read_salience_policy(std::string_view text) {
  static constexpr json::StructShape kShape{"struct SaliencePolicy",
                                            "struct SaliencePolicy with 10 elements",
                                            kPolicyFields, json::first_fields(10), 10};
  json::Reader r(text);
  SaliencePolicy p;
  // For each field index exactly one of `floats` and `counts` holds a pointer; the null in
  // `floats` is what sends a field to the integer branch.
  float* const floats[] = {&p.retain_threshold,        &p.consolidate_threshold,
                           &p.suppress_threshold,      nullptr,
                           nullptr,                    &p.quarantine_failure_rate,
                           nullptr,                    &p.retire_failure_rate,
                           nullptr,                    &p.reactivate_success_rate};
  uint64_t* const counts[] = {nullptr, nullptr, nullptr, &p.min_age_ms_for_suppression,
                              &p.quarantine_min_outcomes, nullptr, &p.retire_min_outcomes,
                              nullptr, &p.reactivate_min_outcomes, nullptr};
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> json::JResult<void> {
    if (floats[f]) {
      VEXL_ASSIGN_OR_RETURN(double d, json::read_f64(r));
      *floats[f] = narrow(d);
    } else {
      VEXL_ASSIGN_OR_RETURN(*counts[f], json::read_unsigned(r, UINT64_MAX, "u64"));
    }
    return {};
  }));
  VEXL_TRY(r.expect_end());
  return p;
}

// `in.record` must not be null; a null envelope simply leaves the provenance signals at 0.
SalienceSignals salience_signals(const SalienceInputs& in) {
  const CausalRecord& record = *in.record;
  SalienceSignals s;
  const uint64_t total = in.supporting + in.invalidating;
  // Without outcomes both rates stay 0, which avoids dividing 0 by 0 and a NaN in the score.
  if (total > 0) {
    s.validation_support = static_cast<float>(in.supporting) / static_cast<float>(total);
    s.invalidation_pressure = static_cast<float>(in.invalidating) / static_cast<float>(total);
  }
  const uint64_t written = record.timestamp.wall_ms;
  // A record stamped later than now gets age 0; the unsigned subtraction would otherwise wrap to a
  // huge age.
  const uint64_t age = in.now_wall_ms > written ? in.now_wall_ms - written : 0;
  // Rises quickly and then levels off: 0 accesses give 0, 5 give about 0.63.
  s.access_utility = 1.0f - std::exp(-static_cast<float>(record.access_count) / 5.0f);
  // Causes and effects count alike and level off at ten: 3 causes and 4 effects give 0.7.
  const uint64_t links = record.caused_by.size() + in.effect_count;
  s.causal_centrality = std::min(static_cast<float>(links) / 10.0f, 1.0f);
  // Seven days give 0.5, fourteen give 0.25.
  s.recency = std::exp2(-static_cast<float>(age) / static_cast<float>(kSalienceHalfLifeMs));
  s.surprise = static_cast<float>(unit(provenance_f64(in.envelope, "surprise")));
  s.prediction_error = static_cast<float>(unit(provenance_f64(in.envelope, "prediction_error")));
  s.novelty = static_cast<float>(unit(provenance_f64(in.envelope, "novelty")));
  // The larger of the two provenance numbers is used, so either one alone can raise the signal.
  s.consequence = static_cast<float>(std::max(unit(provenance_f64(in.envelope, "consequence")),
                                              unit(provenance_f64(in.envelope, "risk"))));
  // The sign is dropped, so a reward of -0.5 weighs as much as 0.5.
  s.reward_magnitude =
      static_cast<float>(std::min(std::fabs(provenance_f64(in.envelope, "reward")), 1.0));
  return s;
}

// The nine positive weights add up to 1.00 and invalidation takes off up to 0.20, so the lower
// clamp matters for weak records with failures. A brand-new record with no other signal scores
// 0.08 from recency alone.
float salience_score(const SalienceSignals& s) {
  // One sum in this order, each product rounded: the order is part of the
  // result, so it is kept exactly.
  float score = 0.13f * s.surprise + 0.13f * s.prediction_error;
  score += 0.08f * s.novelty;
  score += 0.13f * s.consequence;
  score += 0.08f * s.reward_magnitude;
  score += 0.10f * s.access_utility;
  score += 0.10f * s.causal_centrality;
  score += 0.08f * s.recency;
  score += 0.17f * s.validation_support;
  score -= 0.20f * s.invalidation_pressure;
  return std::clamp(score, 0.0f, 1.0f);
}

SalienceAssessment assess_inputs(const SalienceInputs& in, const SaliencePolicy& policy) {
  SalienceAssessment a;
  a.kind = in.envelope ? std::optional(in.envelope->kind) : std::nullopt;
  a.current_state = in.current_state;
  a.signals = salience_signals(in);
  a.score = salience_score(a.signals);
  a.supporting_outcomes = in.supporting;
  a.invalidating_outcomes = in.invalidating;
  const uint64_t total = in.supporting + in.invalidating;
  const bool skill = a.kind == MemoryKind::Skill;
  const bool important =
      in.record->importance_hint && *in.record->importance_hint >= kProtectingImportance;

  // For a skill, importance only sets the flag: outcomes still decide, so a protected skill can be
  // retired. The score is reported but plays no part.
  if (skill) {
    a.is_protected = important;
    skill_rules(a, total, policy, a);
  } else if (important || a.kind == MemoryKind::Directive) {
    a.is_protected = true;
    a.recommendation = RetentionRecommendation::Retain;
    a.reasons = {std::string(kProtectedReason)};
  } else if (a.score >= policy.retain_threshold) {
    a.recommendation = RetentionRecommendation::Retain;
  } else {
    const uint64_t written = in.record->timestamp.wall_ms;
    const uint64_t age = in.now_wall_ms > written ? in.now_wall_ms - written : 0;
    const bool leaf = in.record->caused_by.empty() && in.effect_count == 0;
    // All conditions must hold, so a low score alone never suppresses. With the defaults, an
    // unlinked record exactly seven days old with only recency scores 0.04 and is suppressed; the
    // same record one day old is consolidated. The strict consolidate test matters when both
    // thresholds are equal: a score exactly on them consolidates.
    if (a.score < policy.consolidate_threshold && a.score <= policy.suppress_threshold && leaf &&
        age >= policy.min_age_ms_for_suppression) {
      a.recommendation = RetentionRecommendation::Suppress;
      a.reasons = {std::string(kSuppressReason)};
    } else {
      // Takes the scores below the retain threshold that were not suppressed, including very low
      // ones on linked or young records. No reason is given.
      a.recommendation = RetentionRecommendation::Consolidate;
    }
  }
  return a;
}

// Keys are written by hand in a fixed order, so a new assessment field appears in the output only
// if it is added here.
std::string salience_assessment_json(const SalienceAssessment& a) {
  std::string out;
  out += "{\"event_id\":";
  json::write_event_id(out, a.event_id);
  out += ",\"tenant_id\":";
  json::write_string(out, a.tenant_id);
  out += ",\"kind\":";
  if (a.kind)
    json::write_enum(out, *a.kind);
  else
    out += "null";
  out += ",\"current_state\":";
  json::write_string(out, retention_state_name(a.current_state));
  out += ",\"recommendation\":";
  json::write_string(out, retention_recommendation_name(a.recommendation));
  out += ",\"score\":";
  json::write_f32(out, a.score);
  const SalienceSignals& s = a.signals;
  // Lists the signals separately from the struct; a signal added there must be added here as well.
  const std::pair<std::string_view, float> signals[] = {
      {"surprise", s.surprise},
      {"prediction_error", s.prediction_error},
      {"novelty", s.novelty},
      {"consequence", s.consequence},
      {"reward_magnitude", s.reward_magnitude},
      {"access_utility", s.access_utility},
      {"causal_centrality", s.causal_centrality},
      {"recency", s.recency},
      {"validation_support", s.validation_support},
      {"invalidation_pressure", s.invalidation_pressure}};
  out += ",\"signals\":{";
  for (size_t i = 0; i < std::size(signals); ++i) {
    if (i) out += ',';
    json::write_string(out, signals[i].first);
    out += ':';
    json::write_f32(out, signals[i].second);
  }
  out += "},\"supporting_outcomes\":";
  json::write_u64(out, a.supporting_outcomes);
  out += ",\"invalidating_outcomes\":";
  json::write_u64(out, a.invalidating_outcomes);
  out += ",\"protected\":";
  out += a.is_protected ? "true" : "false";
  out += ",\"reasons\":[";
  for (size_t i = 0; i < a.reasons.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, a.reasons[i]);
  }
  out += "],\"biological_equivalence_claimed\":";
  out += a.biological_equivalence_claimed ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace vexl
