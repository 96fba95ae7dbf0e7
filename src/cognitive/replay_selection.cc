/*
 * Scans a tenant's records, turns each eligible one into seven signals and a score, and returns a
 * ranked, capped list. The scan merely counts and copies; a second loop then checks visibility,
 * decodes the envelope, gathers evidence from effects and scores. Ranking comes before the subject
 * cap, so the cap keeps the best of each subject. A decoding error ends the run without a partial
 * report.
 */
#include "cognitive/replay_selection.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "engine/engine.h"

namespace vexl {
namespace {

// The provenance number under `key`, clamped to [0, 1]; 0 when provenance
// is not an object, the key is absent or its value is not a number.
double provenance_number(const EpistemicEnvelope& env, std::string_view key) {
  const JsonValue* v = env.provenance.get(key);
  if (!v || !v->is_number()) return 0.0;
  // The clamp stops a stray value from outweighing its signal's share of the score: 7 counts as 1
  // and -2 as 0.
  return std::clamp(v->number_as_f64(), 0.0, 1.0);
}

bool names_contradiction(RelationshipKind k) {
  return k == RelationshipKind::Contradicts || k == RelationshipKind::Invalidates;
}

// Hard evidence gives a full 1: an invalidated status, or an outcome whose payload reports
// failure. Otherwise the graded provenance number decides.
float failure_signal(const CausalRecord& record, const EpistemicEnvelope& env) {
  if (env.status == EpistemicStatus::Invalidated) return 1.0f;
  if (env.kind == MemoryKind::Outcome) {
    const JsonValue* success = record.payload.get("success");
    // The type test keeps a missing or non-boolean value from reading as failure. A true value
    // does not end the search: a status of "failed" still gives 1.
    if (success && success->is_bool() && !success->as_bool()) return 1.0f;
    const JsonValue* status = record.payload.get("status");
    if (status && status->is_string() && status->as_string() == "failed") return 1.0f;
  }
  return static_cast<float>(provenance_number(env, "failure"));
}

Result<ReplayEffectEvidence> effect_evidence(const StorageEngine& engine, const EventId& id,
                                             std::string_view tenant) {
  ReplayEffectEvidence evidence;
  for (const EventId& effect_id : engine.effects_of_scoped(id, tenant)) {
    // Read again: the effect may have gone since the graph listed it.
    std::optional<CausalRecord> effect = engine.get(effect_id);
    if (!effect || effect->tenant_id != tenant || effect->deleted_at) continue;
    VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> env, epistemic_envelope(*effect));
    // A plain record among the effects has no links to read, so it adds no evidence.
    if (!env) continue;
    for (const MemoryRelationship& rel : env->relationships) {
      // An effect may link to several records; links to others say nothing about this one.
      if (rel.target != id) continue;
      if (names_contradiction(rel.kind)) evidence.contradicted = true;
      if (rel.kind == RelationshipKind::ReplayedFrom) ++evidence.replay_links;
    }
  }
  return evidence;
}

Result<void> check_options(const ReplaySelectionOptions& o) {
  if (o.max_candidates == 0 || o.max_candidates > 1000)
    return unexpected(VexlError::input_validation("max_candidates must be in 1..=1000"));
  // max_candidates is known to be at least 1 here, so the allowed range is never empty.
  if (o.max_per_subject == 0 || o.max_per_subject > o.max_candidates)
    return unexpected(VexlError::input_validation("max_per_subject must be in 1..=max_candidates"));
  // NaN compares false with both bounds and would slip through them, hence the separate finiteness
  // test.
  if (!std::isfinite(o.min_score) || o.min_score < 0.0f || o.min_score > 1.0f)
    return unexpected(VexlError::input_validation("min_score must be finite and in [0, 1]"));
  if (o.scan_limit == 0)
    return unexpected(VexlError::input_validation("scan_limit must be greater than zero"));
  return {};
}

}  // namespace

ReplaySignals replay_signals(const CausalRecord& record, const EpistemicEnvelope& env,
                             const ReplayEffectEvidence& evidence) {
  ReplaySignals s;
  s.surprise = static_cast<float>(provenance_number(env, "surprise"));
  s.prediction_error = static_cast<float>(provenance_number(env, "prediction_error"));
  const bool own_contradiction = std::any_of(
      env.relationships.begin(), env.relationships.end(),
      [](const MemoryRelationship& rel) { return names_contradiction(rel.kind); });
  // Three sources raise this signal: the record's own status, a live effect that contradicts or
  // invalidates it, or such a link the record itself carries towards another.
  s.contradiction =
      env.status == EpistemicStatus::Contested || evidence.contradicted || own_contradiction
          ? 1.0f
          : 0.0f;
  s.failure = failure_signal(record, env);
  // Takes the largest, not the sum, so the signal stays within [0, 1]: consequence 0.3, risk 0.8
  // and loss 0.1 give 0.8.
  s.consequence = static_cast<float>(std::max({provenance_number(env, "consequence"),
                                               provenance_number(env, "risk"),
                                               provenance_number(env, "loss")}));
  s.novelty = static_cast<float>(provenance_number(env, "novelty"));
  // A replay link weighs as much as two accesses. An untouched record gets 1, one access gives
  // 1/2, one replay link 1/3, and one of each 1/4. The leading 1 keeps the denominator from
  // reaching zero.
  s.rehearsal_deficit =
      1.0f / (1.0f + static_cast<float>(record.access_count) +
              2.0f * static_cast<float>(evidence.replay_links));
  return s;
}

// The weights add up to 1, so signals in [0, 1] give a score in that range, up to rounding. A
// record with surprise 1, failure 1 and deficit 1 scores 0.18 + 0.16 + 0.12 = 0.46; an untouched
// one with no other signal scores 0.12.
float replay_score(const ReplaySignals& s) {
  // One addition at a time, in this order: the score is compared against
  // thresholds and persisted, so its rounding is part of the result.
  float score = 0.18f * s.surprise + 0.18f * s.prediction_error;
  score = score + 0.16f * s.contradiction;
  score = score + 0.16f * s.failure;
  score = score + 0.12f * s.consequence;
  score = score + 0.08f * s.novelty;
  score = score + 0.12f * s.rehearsal_deficit;
  return score;
}

std::vector<std::string> replay_reasons(const ReplaySignals& s) {
  // The words are stored with the receipt, and two of them differ from their field names. At the
  // 0.5 threshold, one access without a replay still reads as under_rehearsed, while one replay
  // link (1/3) does not.
  const std::pair<float, const char*> tests[] = {
      {s.surprise, "surprise"},       {s.prediction_error, "prediction_error"},
      {s.contradiction, "contradiction"}, {s.failure, "failure"},
      {s.consequence, "high_consequence"}, {s.novelty, "novelty"},
      {s.rehearsal_deficit, "under_rehearsed"},
  };
  std::vector<std::string> reasons;
  for (const auto& [value, word] : tests)
    if (value >= 0.5f) reasons.emplace_back(word);
  return reasons;
}

Result<ReplaySelectionReport> select_replay_candidates(const StorageEngine& engine,
                                                       std::string_view tenant,
                                                       const ReplaySelectionOptions& options) {
  VEXL_TRY(check_options(options));
  // One reading for the whole run, so each record's visibility is judged at the same instant.
  const HybridTimestamp now = engine.clock()->now();

  ReplaySelectionReport report;
  report.tenant_id = std::string(tenant);
  // Only records whose payload names an envelope can become candidates, so
  // only those are copied out of the scan; the rest are counted.
  std::vector<CausalRecord> typed;
  engine.visit_scan(tenant, std::nullopt, std::nullopt, options.scan_limit,
                    [&](const CausalRecord& r) {
                      ++report.scanned;
                      if (r.payload.get(kEpistemicKey)) typed.push_back(r);
                    });

  for (const CausalRecord& record : typed) {
    // Checked before decoding, so a hidden record with an unreadable envelope cannot fail the run.
    if (!engine.tv_visible(record, now, false)) continue;
    VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> env, epistemic_envelope(record));
    if (!env || env->kind == MemoryKind::Skill || env->kind == MemoryKind::ContextMap) continue;
    // Counted before the score threshold and the caps, so this can exceed the number of candidates
    // returned.
    ++report.typed_current_eligible;

    VEXL_ASSIGN_OR_RETURN(ReplayEffectEvidence evidence,
                          effect_evidence(engine, record.event_id, tenant));
    ReplayCandidate c;
    c.signals = replay_signals(record, *env, evidence);
    c.score = replay_score(c.signals);
    // Written as a negation so that a NaN score is dropped too; the sort below relies on that for
    // a consistent order.
    if (!(c.score >= options.min_score)) continue;
    c.event_id = record.event_id;
    c.subject = std::move(env->subject);
    c.kind = env->kind;
    c.reasons = replay_reasons(c.signals);
    report.candidates.push_back(std::move(c));
  }

  std::stable_sort(report.candidates.begin(), report.candidates.end(),
                   [](const ReplayCandidate& a, const ReplayCandidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     // Equal scores fall back to the event id, which makes the ranking independent
                     // of scan order.
                     return a.event_id < b.event_id;
                   });

  std::unordered_map<std::string, uint64_t> per_subject;
  std::vector<ReplayCandidate> taken;
  for (ReplayCandidate& c : report.candidates) {
    // With room for 2 and one per subject, a ranking of A 0.9, A 0.8, B 0.7 yields A 0.9 and B
    // 0.7.
    if (taken.size() >= options.max_candidates) break;
    uint64_t& count = per_subject[c.subject];
    // Skips rather than stops: a lower-ranked record of another subject may still take the place.
    if (count >= options.max_per_subject) continue;
    ++count;
    taken.push_back(std::move(c));
  }
  // The old list holds moved-from entries by now and is replaced whole.
  report.candidates = std::move(taken);
  return report;
}

}  // namespace vexl
