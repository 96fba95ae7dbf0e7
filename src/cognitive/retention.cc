/*
 * Assesses how a record has fared and writes the receipts that move it between retention states.
 * An assessment reads the record and its live effects, counts the links that validate or
 * invalidate it, and has the engine judge the current state from the same reads. A transition
 * leaves the target untouched: under the receipt lock it checks the rules and writes a new record
 * linked to the target. Reconciliation joins both, turning a skill's recommendation into a
 * transition that cites the counted effects as evidence.
 */
#include "cognitive/retention.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "cognitive/envelopes.h"
#include "engine/engine.h"

namespace vexl {
namespace {

constexpr std::string_view kAlreadyCurrent = "retention transition is already current";

// An assessment and the effects that carry its outcome links, in effects
// order: reconciliation's evidence comes from the same reads.
struct AssessedRecord {
  SalienceAssessment assessment;
  std::vector<EventId> outcome_effects;
};

// The record's live direct effects, each once, in first-seen order: an
// effect naming the record k times among its causes appears k times in the
// graph, and counting it k times would let one record stand for k outcomes.
std::vector<EventId> distinct_effects(const StorageEngine& engine, const EventId& id,
                                      std::string_view tenant) {
  std::vector<EventId> effects = engine.effects_of_scoped(id, tenant);
  // The set answers whether an id was seen while the vector keeps the order: A, B, A becomes A, B.
  // reconcile_skill_retention depends on that order when it trims evidence from the front.
  std::unordered_set<EventId> seen;
  seen.reserve(effects.size());
  std::vector<EventId> out;
  out.reserve(effects.size());
  for (const EventId& e : effects)
    if (seen.insert(e).second) out.push_back(e);
  return out;
}

Result<AssessedRecord> assess_record(const StorageEngine& engine, const EventId& id,
                                     std::string_view tenant, const SaliencePolicy& policy) {
  VEXL_TRY(check_salience_policy(policy));
  std::optional<CausalRecord> record = engine.get_scoped(id, tenant);
  if (!record) return unexpected(VexlError(VexlError::EventNotFound{id}));
  // An unreadable envelope on the assessed record itself is an error, while one on an effect is
  // passed over below.
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> envelope, epistemic_envelope(*record));

  const std::vector<EventId> effects = distinct_effects(engine, id, tenant);
  SalienceInputs in;
  // The inputs borrow pointers to these locals, so record and envelope must stay alive and
  // unchanged until assess_inputs has run. A null envelope stands for a record without one.
  in.record = &*record;
  in.envelope = envelope ? &*envelope : nullptr;
  // Counts each distinct effect listed, including those the loop below skips because they are gone
  // or have no readable envelope.
  in.effect_count = effects.size();

  AssessedRecord out;
  // The retention state comes from the same reads, judged by the engine.
  std::vector<EffectFacts> facts;
  facts.reserve(effects.size());
  for (const EventId& e : effects) {
    std::optional<CausalRecord> effect = engine.get_scoped(e, tenant);
    if (!effect) continue;
    auto env = epistemic_envelope(*effect);
    // One unreadable effect must not block the assessment, so it adds neither facts nor outcomes.
    // Replay selection is stricter and returns the error.
    if (!env.ok() || !*env) continue;
    // Must come before the receipt test below: the engine's judgement of the retention state
    // should see the transition receipts, although they do not count as outcomes.
    facts.push_back(EffectFacts::of(*effect, **env));
    // A receipt is never an outcome, whatever it links to.
    if ((*env)->source == kRetentionSource) continue;
    bool outcome = false;
    for (const MemoryRelationship& rel : (*env)->relationships) {
      if (rel.target != id) continue;
      if (rel.kind == RelationshipKind::Validates) {
        ++in.supporting;
        outcome = true;
      } else if (rel.kind == RelationshipKind::Invalidates) {
        ++in.invalidating;
        outcome = true;
      }
    }
    // Appended after the link loop, so an effect is listed once as evidence however many of its
    // links matched.
    if (outcome) out.outcome_effects.push_back(e);
  }
  const HybridTimestamp now = engine.clock()->now();
  in.now_wall_ms = now.wall_ms;
  // Uses the same instant as now_wall_ms, so state and salience are judged at one time.
  in.current_state = engine.currency(*record, facts, now, false).retention;

  out.assessment = assess_inputs(in, policy);
  out.assessment.event_id = id;
  out.assessment.tenant_id = std::string(tenant);
  return out;
}

// The kind rule of a transition: the refusal text, or none when allowed.
std::optional<std::string_view> kind_refusal(const std::optional<EpistemicEnvelope>& env,
                                             RetentionState to) {
  if (env && env->kind == MemoryKind::Skill) {
    // Leaves Active, Quarantined and Retired open to a skill.
    if (to == RetentionState::Suppressed)
      return "skills use quarantine/retirement, not generic suppression";
    return std::nullopt;
  }
  if (env && env->kind == MemoryKind::Directive) {
    if (to != RetentionState::Active) return "directive memories cannot be adaptively suppressed";
    return std::nullopt;
  }
  // Applies to the remaining kinds and to records without an envelope, which can move between
  // Active and Suppressed. No branch refuses Active, so a way back is open to each kind.
  if (to == RetentionState::Quarantined || to == RetentionState::Retired)
    return "only skills can be quarantined or retired";
  return std::nullopt;
}

// The receipt's own status mirrors the verdict on its target. Keep this in step with
// target_link_for, which picks the matching link.
EpistemicStatus status_for(RetentionState s) {
  switch (s) {
    case RetentionState::Active: return EpistemicStatus::Validated;
    case RetentionState::Quarantined: return EpistemicStatus::Contested;
    case RetentionState::Suppressed:
    case RetentionState::Retired: return EpistemicStatus::Invalidated;
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new state is not handled.
  return EpistemicStatus::Invalidated;
}

RelationshipKind target_link_for(RetentionState s) {
  switch (s) {
    case RetentionState::Active: return RelationshipKind::Validates;
    // Replay selection treats Contradicts and Invalidates alike, so a live receipt for any
    // non-active state sets its target's contradiction signal to 1, if that target is still
    // eligible there.
    case RetentionState::Quarantined: return RelationshipKind::Contradicts;
    case RetentionState::Suppressed:
    case RetentionState::Retired: return RelationshipKind::Invalidates;
  }
  return RelationshipKind::Invalidates;
}

JsonValue one_member(std::string_view key, JsonValue value) {
  JsonObject o;
  o.set(std::string(key), std::move(value));
  return JsonValue(std::move(o));
}

EpistemicEnvelope receipt_envelope(const EventId& target,
                                   const std::optional<EpistemicEnvelope>& target_env,
                                   RetentionState to, const std::vector<EventId>& evidence,
                                   HybridTimestamp at) {
  JsonObject provenance;
  provenance.set("biological_equivalence_claimed", JsonValue(false));
  provenance.set("retrieval_inhibition", JsonValue(true));
  // The receipt takes the target's subject, or "event:" plus the target's id when the target has
  // no envelope. As a ContextMap it stays out of replay selection.
  EpistemicEnvelope env = stamped_envelope(
      MemoryKind::ContextMap, status_for(to), kRetentionSource,
      target_env ? target_env->subject : "event:" + target.to_string(), at, 1.0,
      std::move(provenance));
  env.relationships.reserve(1 + evidence.size());
  // One link for the target, then one for each evidence record. reconcile_skill_retention sets
  // aside a place for this first link when it limits the evidence.
  env.relationships.push_back(MemoryRelationship{
      target_link_for(to), target, at, one_member("retention_transition", JsonValue(true))});
  for (const EventId& e : evidence)
    env.relationships.push_back(derived_from(e, "retention_evidence", at));
  return env;
}

// Records both states by name and the ids as text, so the payload tells the whole transition
// without reading the links.
JsonValue receipt_payload(const EventId& target, RetentionState from, RetentionState to,
                          const std::vector<EventId>& evidence) {
  JsonValue::Array ids;
  ids.reserve(evidence.size());
  for (const EventId& e : evidence) ids.emplace_back(e.to_string());
  JsonObject payload;
  payload.set("evidence", JsonValue(std::move(ids)));
  payload.set("previous_state", JsonValue(std::string(retention_state_name(from))));
  payload.set("privacy_deletion", JsonValue(false));
  payload.set("retention_state", JsonValue(std::string(retention_state_name(to))));
  payload.set("reversible", JsonValue(true));
  payload.set("target_event_id", JsonValue(target.to_string()));
  return JsonValue(std::move(payload));
}

std::optional<RetentionState> state_for(RetentionRecommendation r) {
  switch (r) {
    case RetentionRecommendation::Quarantine: return RetentionState::Quarantined;
    case RetentionRecommendation::Retire: return RetentionState::Retired;
    case RetentionRecommendation::Reactivate: return RetentionState::Active;
    // The other recommendations call for no change and make reconciliation a no-op. Suppressed is
    // never produced, since kind_refusal denies it to skills.
    default: return std::nullopt;
  }
}

}  // namespace

Result<SalienceAssessment> assess_salience(const StorageEngine& engine, const EventId& id,
                                           std::string_view tenant,
                                           const SaliencePolicy& policy) {
  // Takes no receipt lock and writes nothing; the outcome effects, needed only for reconciliation,
  // are dropped here.
  VEXL_ASSIGN_OR_RETURN(AssessedRecord assessed, assess_record(engine, id, tenant, policy));
  return std::move(assessed.assessment);
}

Result<RetentionTransitionReceipt> transition_retention(StorageEngine& engine,
                                                        const EventId& target,
                                                        std::string_view tenant,
                                                        RetentionState new_state,
                                                        const std::vector<EventId>& evidence,
                                                        std::string actor,
                                                        std::optional<std::string> idempotency_key) {
  // Held from the state read to the write: two transitions of one record
  // cannot both pass the "already current" check against the same state.
  std::lock_guard lock(engine.receipt_lock());
  std::optional<CausalRecord> record = engine.get_scoped(target, tenant);
  if (!record) return unexpected(VexlError(VexlError::EventNotFound{target}));
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> target_env,
                        epistemic_envelope(*record));
  // Tested before the state is read, so a disallowed move is refused for its kind even if the
  // record is already in that state.
  if (auto refusal = kind_refusal(target_env, new_state))
    return unexpected(VexlError::input_validation(std::string(*refusal)));
  VEXL_ASSIGN_OR_RETURN(RetentionState previous, engine.retention_state(target, tenant));
  if (new_state == previous)
    return unexpected(VexlError::input_validation(std::string(kAlreadyCurrent)));
  // Returning to Active is the one move that may cite nothing.
  if (new_state != RetentionState::Active && evidence.empty())
    return unexpected(
        VexlError::input_validation("non-active retention transitions require evidence"));
  // Each cited id must be readable by this tenant. The first that is not ends the call before
  // anything is written.
  for (const EventId& e : evidence)
    if (!engine.get_scoped(e, tenant)) return unexpected(VexlError(VexlError::EventNotFound{e}));

  // One reading for the observation, the validity start and every link.
  const HybridTimestamp at = engine.clock()->now();
  // Written in the target's own scope, not a fixed one as replay receipts are.
  VEXL_ASSIGN_OR_RETURN(
      EventId written,
      engine.write_epistemic(tenant, record->scope,
                             receipt_payload(target, previous, new_state, evidence),
                             receipt_envelope(target, target_env, new_state, evidence, at),
                             std::move(actor), {}, std::move(idempotency_key)));
  return RetentionTransitionReceipt{written, target, previous, new_state, evidence};
}

// An empty result means that nothing had to change; it is not a failure.
Result<std::optional<RetentionTransitionReceipt>> reconcile_skill_retention(
    StorageEngine& engine, const EventId& skill, std::string_view tenant,
    const SaliencePolicy& policy, std::string actor, std::optional<std::string> idempotency_key) {
  // Runs before the lock is taken. transition_retention reads the state again under it, so if
  // another call has made the same move meanwhile, the "already current" refusal comes back as an
  // error.
  VEXL_ASSIGN_OR_RETURN(AssessedRecord assessed, assess_record(engine, skill, tenant, policy));
  const SalienceAssessment& a = assessed.assessment;
  if (a.kind != MemoryKind::Skill)
    return unexpected(
        VexlError::input_validation("skill retention reconciliation requires a Skill record"));
  std::optional<RetentionState> to = state_for(a.recommendation);
  if (!to || *to == a.current_state) return std::optional<RetentionTransitionReceipt>();

  // The receipt cites the skill and each evidence record, and a record may
  // cite only so many: a much-used skill keeps its most recent outcomes as
  // evidence instead of becoming impossible to transition.
  std::vector<EventId> evidence = std::move(assessed.outcome_effects);
  const uint64_t limit = engine.config().max_causal_parents;
  // One place goes to the link to the skill itself. The test for zero matters because the limit is
  // unsigned and subtracting from 0 would wrap to a huge number.
  const size_t room = limit > 0 ? static_cast<size_t>(limit - 1) : 0;
  // Drops from the front, where the earliest effects stand. With a limit of 8 there is room for 7,
  // so of ten outcomes the first three go. With no room the list ends up empty, and a non-active
  // transition is then refused for lack of evidence.
  if (evidence.size() > room)
    evidence.erase(evidence.begin(), evidence.end() - static_cast<std::ptrdiff_t>(room));
  VEXL_ASSIGN_OR_RETURN(RetentionTransitionReceipt receipt,
                        transition_retention(engine, skill, tenant, *to, evidence,
                                             std::move(actor), std::move(idempotency_key)));
  return std::optional(std::move(receipt));
}

}  // namespace vexl
