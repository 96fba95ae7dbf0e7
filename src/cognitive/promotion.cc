// The gate is one pass over the proposal's effects with hash sets for the
// effect ids, the replay candidates and the sources, so it costs what it
// reads.
#include "cognitive/promotion.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cognitive/envelopes.h"
#include "cognitive/replay.h"
#include "core/event_id_map.h"
#include "core/record_check.h"
#include "core/text.h"
#include "engine/engine.h"

namespace vexl {
namespace {

VexlError not_found(const EventId& id) { return VexlError(VexlError::EventNotFound{id}); }

// Only the kind and the target decide; the link's metadata is not looked at, so the role a link
// carries makes no difference here.
bool has_link(const EpistemicEnvelope& env, RelationshipKind kind, const EventId& target) {
  return std::any_of(env.relationships.begin(), env.relationships.end(),
                     [&](const MemoryRelationship& r) { return r.kind == kind && r.target == target; });
}

// The flag must be the JSON boolean true. A missing key, the text "true" or the number 1 all count
// as not held out, and the link is then ignored by the judge.
bool is_held_out(const JsonValue& metadata) {
  const JsonValue* flag = metadata.get("held_out");
  return flag && flag->is_bool() && flag->as_bool();
}

// The replay receipt, checked, and the ids of the memories it replayed.
Result<EventIdMap<char>> replayed_candidates(const StorageEngine& engine, std::string_view tenant,
                                             const EventId& receipt_id, CausalRecord& receipt) {
  // A receipt that is absent, belongs to another tenant or is deleted gives the same not-found
  // error, so the caller learns nothing about other tenants' records.
  std::optional<CausalRecord> read = engine.get(receipt_id);
  if (!read || read->tenant_id != tenant || read->deleted_at)
    return unexpected(not_found(receipt_id));
  // The record moves to the caller's variable before the checks below, because the gate needs its
  // timestamp later. On an error the caller returns without using it.
  receipt = std::move(*read);
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> env, epistemic_envelope(receipt));
  if (!env) return unexpected(VexlError::input_validation("promotion requires a typed replay receipt"));
  // Both halves are needed: the kind alone also fits other records, such as the receipts that
  // prospective transitions write.
  if (env->kind != MemoryKind::ContextMap || env->source != kReplaySelectorSource)
    return unexpected(VexlError::input_validation("promotion requires a replay-selector receipt"));
  const JsonValue* selection = receipt.payload.get("selection");
  if (!selection)
    return unexpected(VexlError::input_validation("replay receipt is missing selection evidence"));
  auto report = replay_report_from_value(*selection);
  if (!report.ok()) return unexpected(VexlError::serialization(std::move(report).error()));
  EventIdMap<char> candidates;
  // The map serves as a set: the char value carries no meaning, and try_emplace leaves the first
  // entry in place when the selection lists a memory twice.
  for (const ReplayCandidate& c : report->candidates) candidates.try_emplace(c.event_id, 0);
  return candidates;
}

// One effect's verdict on the proposal.
enum class HeldOut { Ignored, Successful, Failed, Malformed };

// Gathers every held-out link from the event to this proposal before deciding, so the order of the
// links does not matter. A single held-out Validates link with status Validated is Successful; the
// same link with status Provisional is Malformed; links of both kinds are Malformed whatever the
// status.
HeldOut judge(const EpistemicEnvelope& env, const EventId& proposal_id) {
  bool validates = false, invalidates = false;
  for (const MemoryRelationship& r : env.relationships) {
    // Links to other proposals and links without the held-out flag are passed over, so one event
    // may testify about several proposals and is judged for each on its own links.
    if (r.target != proposal_id || !is_held_out(r.metadata)) continue;
    if (r.kind == RelationshipKind::Validates) validates = true;
    if (r.kind == RelationshipKind::Invalidates) invalidates = true;
  }
  if (!validates && !invalidates) return HeldOut::Ignored;
  if (validates && !invalidates && env.status == EpistemicStatus::Validated)
    return HeldOut::Successful;
  if (invalidates && !validates && env.status == EpistemicStatus::Invalidated)
    return HeldOut::Failed;
  return HeldOut::Malformed;
}

}  // namespace

Result<PromotionEvaluationReport> evaluate_skill_promotion(const StorageEngine& engine,
                                                           std::string_view tenant,
                                                           const EventId& receipt_id,
                                                           const EventId& proposal_id,
                                                           const PromotionGateOptions& options) {
  VEXL_TRY(check_promotion_options(options));
  CausalRecord receipt;
  // The call fills receipt as well as the candidates; the test that compares the proposal's time
  // with the receipt's relies on that.
  VEXL_ASSIGN_OR_RETURN(EventIdMap<char> candidates,
                        replayed_candidates(engine, tenant, receipt_id, receipt));

  std::optional<CausalRecord> proposal = engine.get_scoped(proposal_id, tenant);
  if (!proposal) return unexpected(not_found(proposal_id));
  const HybridTimestamp now = engine.clock()->now();

  // One pass over the proposal's effects serves both the visibility test
  // (an authoritative successor is one of them) and the count, so the
  // checks on the proposal below come after it, in their own order.
  PromotionEvaluationReport report;
  std::vector<EventId> promoted;
  // Distinct source texts of the counted events. Five validations from one source add five to the
  // event count but one to the independent sources.
  std::unordered_set<std::string> sources;
  bool malformed = false;
  const std::vector<EventId> effect_ids = engine.effects_of_scoped(proposal_id, tenant);
  std::vector<EffectFacts> facts;
  facts.reserve(effect_ids.size());
  // An event that names the proposal several times among its causes is
  // listed once per naming; it is still one event, judged once.
  EventIdMap<char> seen;
  for (const EventId& id : effect_ids) {
    if (!seen.try_emplace(id, 0).second) continue;
    std::optional<CausalRecord> effect = engine.get_scoped(id, tenant);
    if (!effect) continue;
    // An effect whose envelope does not read cannot testify either way; it
    // must not make a sound proposal impossible to judge.
    auto env = epistemic_envelope(*effect);
    if (!env.ok() || !*env) continue;
    const EpistemicEnvelope& e = **env;
    // Facts are taken from every typed effect, before the filters below drop any, because the
    // currency test must also see successors that are neither evidence nor outcomes.
    facts.push_back(EffectFacts::of(*effect, e));
    // A skill already promoted from this proposal is set aside here and never counted as
    // validation of it. Kind, source and link must all match what skill_envelope writes.
    if (e.kind == MemoryKind::Skill && e.source == kHeldOutPromotionSource &&
        has_link(e, RelationshipKind::DerivedFrom, proposal_id)) {
      promoted.push_back(id);
      continue;
    }
    if (e.kind != MemoryKind::Evidence && e.kind != MemoryKind::Outcome) continue;
    // The comparison is strict: an event stamped at the very time of the proposal does not count
    // as later. Replayed memories are left out because the proposal was drawn from them, so they
    // cannot test it.
    if (!(proposal->timestamp < effect->timestamp) || candidates.find(id)) continue;
    // Inside the switch, continue moves on to the next effect while break falls through to the two
    // lines below. Only Successful and Failed reach them, so the listed ids always number
    // successful plus failed.
    switch (judge(e, proposal_id)) {
      case HeldOut::Ignored: continue;
      case HeldOut::Malformed: malformed = true; continue;
      case HeldOut::Successful: ++report.stats.successful; break;
      case HeldOut::Failed: ++report.stats.failed; break;
    }
    report.validation_event_ids.push_back(id);
    sources.insert(e.source);
  }

  // Must follow the loop, since it judges the proposal from the facts collected there.
  if (!engine.currency(*proposal, facts, now, false).valid)
    return unexpected(VexlError::input_validation("promotion proposal is not current"));
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> proposal_env,
                        epistemic_envelope(*proposal));
  if (!proposal_env)
    return unexpected(VexlError::input_validation("promotion proposal must be typed"));
  // The link must name the supplied receipt. With another receipt, the candidates excluded above
  // would not be the memories this proposal was drawn from.
  if (proposal_env->kind != MemoryKind::Hypothesis ||
      proposal_env->source != kConsolidationProposalSource ||
      !has_link(*proposal_env, RelationshipKind::DerivedFrom, receipt_id))
    return unexpected(
        VexlError::input_validation("proposal is not frozen from the supplied replay receipt"));
  // Equal timestamps pass here, unlike in the test on validation events, which must be strictly
  // later than the proposal.
  if (proposal->timestamp < receipt.timestamp)
    return unexpected(VexlError::input_validation("proposal predates its replay receipt"));

  report.tenant_id = std::string(tenant);
  report.replay_receipt_id = receipt_id;
  report.proposal_id = proposal_id;
  report.proposal_subject = std::move(proposal_env->subject);

  // Sorting makes the report independent of the order in which the engine lists effects. It also
  // makes the front of promoted the smallest id, so repeated calls name the same skill.
  std::sort(report.validation_event_ids.begin(), report.validation_event_ids.end());
  std::sort(promoted.begin(), promoted.end());
  std::vector<std::string>& reasons = report.rejection_reasons;
  if (malformed) reasons.emplace_back("malformed_held_out_validation");
  // A single existing skill is no reason for rejection; it is reported through
  // already_promoted_skill instead.
  if (promoted.size() >= 2) reasons.emplace_back("multiple_promoted_skills");

  PromotionStats& stats = report.stats;
  const uint64_t n = stats.successful + stats.failed;
  stats.validation_events = n;
  stats.independent_sources = sources.size();
  // With no counted event the division is skipped and both rates keep their initial values. With 3
  // successes and 1 failure the success rate is 0.75, while the 95 % Wilson bound is only about
  // 0.30, since four events prove little.
  if (n > 0) {
    stats.success_rate = static_cast<float>(stats.successful) / static_cast<float>(n);
    stats.wilson_lower_bound_95 = wilson_lower_bound_95(stats.successful, n);
  }
  // Each threshold is tested on its own, so a rejected proposal lists all its shortfalls at once.
  // Meeting a threshold exactly is enough: a minimum of 5 events accepts 5 and rejects 4.
  if (n < options.min_validation_events) reasons.emplace_back("insufficient_validation_events");
  if (stats.independent_sources < options.min_independent_sources)
    reasons.emplace_back("insufficient_independent_sources");
  if (options.min_success_rate > stats.success_rate)
    reasons.emplace_back("success_rate_below_threshold");
  if (options.min_wilson_lower_bound > stats.wilson_lower_bound_95)
    reasons.emplace_back("wilson_lower_bound_below_threshold");
  // The sort gives the reasons a fixed order and puts equal ones side by side, which unique needs
  // because it removes only adjacent repeats.
  std::stable_sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  report.eligible = reasons.empty();
  if (!promoted.empty()) report.already_promoted_skill = promoted.front();
  return report;
}

// Checks the subject, the receipt and the nesting first, then writes a Hypothesis whose source and
// DerivedFrom link are exactly what evaluate_skill_promotion later demands of a proposal. Changing
// either side alone would make new proposals impossible to promote.
Result<EventId> propose_consolidated_skill(StorageEngine& engine, std::string_view tenant,
                                           const EventId& receipt_id, std::string subject,
                                           JsonValue proposal, std::string actor,
                                           std::optional<std::string> idempotency_key) {
  if (is_blank(subject))
    return unexpected(
        VexlError::input_validation("promotion proposal subject must not be empty"));
  std::optional<CausalRecord> receipt = engine.get_scoped(receipt_id, tenant);
  if (!receipt) return unexpected(not_found(receipt_id));
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> receipt_env,
                        epistemic_envelope(*receipt));
  if (!receipt_env)
    return unexpected(VexlError::input_validation("promotion requires a typed replay receipt"));
  // The same kind and source test as in the gate. The selection inside the receipt is not parsed
  // here; the gate reads it when the proposal is evaluated.
  if (receipt_env->kind != MemoryKind::ContextMap || receipt_env->source != kReplaySelectorSource)
    return unexpected(
        VexlError::input_validation("promotion proposal must derive from a replay receipt"));
  // A skill keeps the proposal's payload one level below its own payload,
  // so a proposal the record check takes at the last level could never be
  // promoted. The envelope the write adds reaches only five levels, far
  // above this limit. Non-objects are left to the write's own refusal.
  if (proposal.is_object() && !nests_within(proposal, kMaxRecordNesting - 2))
    return unexpected(
        VexlError::input_validation("promotion proposal nests too deep to be promoted"));

  const HybridTimestamp now = engine.clock()->now();
  JsonObject provenance;
  provenance.set("promotion_performed", JsonValue(false));
  provenance.set("requires_held_out_validation", JsonValue(true));
  // A proposal starts at 0.0 in the place where skill_envelope passes the Wilson lower bound, as
  // nothing has been validated yet.
  EpistemicEnvelope env =
      stamped_envelope(MemoryKind::Hypothesis, EpistemicStatus::Provisional,
                       kConsolidationProposalSource, std::move(subject), now, 0.0,
                       std::move(provenance));
  JsonObject frozen;
  frozen.set("frozen_before_validation", JsonValue(true));
  // The gate finds this link by kind and target; the frozen flag in its metadata is a record for
  // readers and is not tested by the gate.
  env.relationships.push_back(
      MemoryRelationship{RelationshipKind::DerivedFrom, receipt_id, now, JsonValue(std::move(frozen))});
  return engine.write_epistemic(tenant, MemoryScope::Workspace, std::move(proposal), env,
                                std::move(actor), {}, std::move(idempotency_key));
}

namespace {

// Stored inside the skill so that a reader can tell which thresholds it passed. The float
// thresholds are widened to double, so 0.8 is kept as roughly 0.800000012.
JsonValue promotion_policy(const PromotionGateOptions& o) {
  JsonObject policy;
  policy.set("min_independent_sources", JsonValue(o.min_independent_sources));
  policy.set("min_success_rate", JsonValue(static_cast<double>(o.min_success_rate)));
  policy.set("min_validation_events", JsonValue(o.min_validation_events));
  policy.set("min_wilson_lower_bound", JsonValue(static_cast<double>(o.min_wilson_lower_bound)));
  return JsonValue(std::move(policy));
}

// Builds the envelope that the gate later recognises as a promoted skill: kind Skill, the held-out
// source and a DerivedFrom link to the proposal.
EpistemicEnvelope skill_envelope(const StorageEngine& engine, const PromotionEvaluationReport& r,
                                 const PromotionGateOptions& options, HybridTimestamp now) {
  JsonObject provenance;
  provenance.set("biological_equivalence_claimed", JsonValue(false));
  provenance.set("held_out_validation", JsonValue(true));
  provenance.set("promotion_policy", promotion_policy(options));
  EpistemicEnvelope env = stamped_envelope(
      MemoryKind::Skill, EpistemicStatus::Validated, kHeldOutPromotionSource,
      r.proposal_subject, now, static_cast<double>(r.stats.wilson_lower_bound_95),
      std::move(provenance));
  // Every link becomes a cause, and the write refuses more causes than its
  // limit: the skill cites as many events as fit after the proposal and the
  // receipt, while its stored evaluation still lists every counted event.
  const uint64_t limit = engine.config().max_causal_parents;
  // Testing limit > 2 first keeps the unsigned subtraction from wrapping. With a limit of 16 and
  // 20 counted events, 14 are cited; with a limit of 2 or less, none are.
  const size_t room = static_cast<size_t>(
      std::min<uint64_t>(limit > 2 ? limit - 2 : 0, r.validation_event_ids.size()));
  env.relationships.reserve(2 + room);
  env.relationships.push_back(derived_from(r.proposal_id, "frozen_proposal", now));
  env.relationships.push_back(derived_from(r.replay_receipt_id, "replay_receipt", now));
  // The ids were sorted by the gate, so when not all fit the smallest ones are cited.
  for (size_t i = 0; i < room; ++i)
    env.relationships.push_back(derived_from(r.validation_event_ids[i], "held_out_validation", now));
  return env;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ',';
    out += w;
  }
  return out;
}

}  // namespace

Result<PromotionOutcome> promote_consolidated_skill(StorageEngine& engine, std::string_view tenant,
                                                    const EventId& receipt_id,
                                                    const EventId& proposal_id,
                                                    const PromotionGateOptions& options,
                                                    std::string actor,
                                                    std::optional<std::string> idempotency_key) {
  // Held until return. The gate takes no lock of its own, so it can be called twice beneath this
  // one.
  std::lock_guard receipts(engine.receipt_lock());
  VEXL_ASSIGN_OR_RETURN(PromotionEvaluationReport first,
                        evaluate_skill_promotion(engine, tenant, receipt_id, proposal_id, options));
  // Tested before eligibility, so a repeated call still gets its skill when the options have since
  // become stricter or the evidence has changed.
  if (first.already_promoted_skill) {
    // The id is copied out before the report that holds it is moved into the result.
    const EventId skill = *first.already_promoted_skill;
    return PromotionOutcome{skill, std::move(first)};
  }
  if (!first.eligible)
    return unexpected(VexlError::input_validation("held-out promotion rejected: " +
                                                  joined(first.rejection_reasons)));
  // Read again because the report carries the proposal's subject but not its payload, which the
  // skill must hold.
  std::optional<CausalRecord> proposal = engine.get_scoped(proposal_id, tenant);
  if (!proposal) return unexpected(not_found(proposal_id));

  const HybridTimestamp now = engine.clock()->now();
  const EpistemicEnvelope env = skill_envelope(engine, first, options, now);
  JsonObject payload;
  // This is the evaluation that justified the write, so its already_promoted_skill is still unset.
  // The proposal's payload goes one level down beside it, which is why propose_consolidated_skill
  // limits the nesting.
  payload.set("promotion_evaluation", promotion_report_value(first));
  payload.set("proposal", std::move(proposal->payload));
  VEXL_ASSIGN_OR_RETURN(EventId skill,
                        engine.write_epistemic(tenant, MemoryScope::Workspace,
                                               JsonValue(std::move(payload)), env, std::move(actor),
                                               {}, std::move(idempotency_key)));
  // Evaluated again so that the returned report describes the proposal with its new skill in
  // place. An error here comes after the write, so the skill remains stored.
  VEXL_ASSIGN_OR_RETURN(PromotionEvaluationReport second,
                        evaluate_skill_promotion(engine, tenant, receipt_id, proposal_id, options));
  return PromotionOutcome{skill, std::move(second)};
}

}  // namespace vexl
