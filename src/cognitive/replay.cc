// Selection reads every effect of a candidate, and a receipt names up to 64
// candidates: read literally, one receipt is fetched and its envelope parsed
// once per record it names, and again inside the visibility test. Here each
// effect is read once per call and kept as the little the selection needs:
// its links, for the evidence, and the engine's facts of it, from which the
// engine judges visibility (StorageEngine::currency).
#include "cognitive/replay.h"

#include <algorithm>
#include <deque>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "cognitive/envelopes.h"
#include "core/event_id_map.h"
#include "engine/engine.h"

namespace vexl {
namespace {

// One effect as read by `get`: usable when it is live in the tenant and
// carries an envelope that reads.
struct EffectRead {
  bool usable = false;
  EffectFacts facts;
  std::vector<std::pair<RelationshipKind, EventId>> links;
};

class EffectReads {
 public:
  EffectReads(const StorageEngine& engine, std::string_view tenant)
      : engine_(engine), tenant_(tenant) {}

  const EffectRead& read(const EventId& id) {
    auto [slot, fresh] = index_.try_emplace(id, static_cast<uint32_t>(reads_.size()));
    if (!fresh) return reads_[*slot];
    EffectRead& out = reads_.emplace_back();
    std::optional<CausalRecord> effect = engine_.get(id);
    if (!effect || effect->tenant_id != tenant_ || effect->deleted_at) return out;
    auto envelope = epistemic_envelope(*effect);
    // An envelope that does not read makes the effect untyped, as it is for
    // the engine's own lineage tests.
    if (!envelope.ok() || !*envelope) return out;
    out.usable = true;
    out.facts = EffectFacts::of(*effect, **envelope);
    out.links.reserve((*envelope)->relationships.size());
    for (const MemoryRelationship& rel : (*envelope)->relationships)
      out.links.emplace_back(rel.kind, rel.target);
    return out;
  }

 private:
  const StorageEngine& engine_;
  std::string_view tenant_;
  EventIdMap<uint32_t> index_;
  std::deque<EffectRead> reads_;  // references stay valid as it grows
};

// The record's distinct usable effects, each once in first-seen order: a
// record that names a candidate several times among its causes is still
// one effect.
std::vector<const EffectRead*> distinct_effects(const StorageEngine& engine, const EventId& id,
                                                std::string_view tenant, EffectReads& reads) {
  std::vector<EventId> ids = engine.effects_of_scoped(id, tenant);
  std::vector<const EffectRead*> out;
  out.reserve(ids.size());
  EventIdMap<char> seen;
  for (const EventId& effect : ids)
    if (seen.try_emplace(effect, 0).second)
      if (const EffectRead& r = reads.read(effect); r.usable) out.push_back(&r);
  return out;
}

bool valid_at(const StorageEngine& engine, const CausalRecord& record, HybridTimestamp at,
              const std::vector<const EffectRead*>& effects) {
  std::vector<EffectFacts> facts;
  facts.reserve(effects.size());
  for (const EffectRead* e : effects) facts.push_back(e->facts);
  return engine.currency(record, facts, at, false).valid;
}

ReplayEffectEvidence effect_evidence(const EventId& id,
                                     const std::vector<const EffectRead*>& effects) {
  ReplayEffectEvidence evidence;
  for (const EffectRead* e : effects) {
    for (const auto& [kind, target] : e->links) {
      if (target != id) continue;
      if (kind == RelationshipKind::Contradicts || kind == RelationshipKind::Invalidates)
        evidence.contradicted = true;
      // Links within one effect each count: a receipt may name a record twice.
      if (kind == RelationshipKind::ReplayedFrom) ++evidence.replay_links;
    }
  }
  return evidence;
}

// The selection a receipt persisted, read back as it was stored (never
// recomputed: its candidates keep their stored scores and order).
Result<ReplaySelectionReport> persisted_selection(const CausalRecord& receipt) {
  const JsonValue* selection = receipt.payload.get("selection");
  if (!selection)
    return unexpected(
        VexlError::input_validation("replay receipt is missing its persisted selection"));
  auto report = replay_report_from_value(*selection);
  if (!report.ok()) return unexpected(VexlError::serialization(std::move(report).error()));
  return std::move(report).value();
}

MemoryRelationship replayed_from(const ReplayCandidate& c, HybridTimestamp at) {
  JsonObject metadata;
  metadata.set("score", std::isfinite(c.score) ? JsonValue(static_cast<double>(c.score))
                                                : JsonValue(nullptr));
  return MemoryRelationship{RelationshipKind::ReplayedFrom, c.event_id, at,
                            JsonValue(std::move(metadata))};
}

EpistemicEnvelope receipt_envelope(std::string_view tenant, const ReplaySelectionReport& report,
                                   HybridTimestamp at) {
  JsonObject provenance;
  provenance.set("algorithm", JsonValue("weighted-salience-with-subject-cap"));
  provenance.set("held_out_validation_required", JsonValue(true));
  provenance.set("promotion_performed", JsonValue(false));
  EpistemicEnvelope env = stamped_envelope(
      MemoryKind::ContextMap, EpistemicStatus::Observed, kReplaySelectorSource,
      "replay-cycle:" + std::string(tenant), at, 1.0, std::move(provenance));
  env.relationships.reserve(report.candidates.size());
  for (const ReplayCandidate& c : report.candidates)
    env.relationships.push_back(replayed_from(c, at));
  return env;
}

JsonValue receipt_payload(const ReplaySelectionReport& report) {
  JsonObject payload;
  payload.set("held_out_validation_required", JsonValue(true));
  payload.set("operation", JsonValue("episodic_replay"));
  payload.set("promotion_performed", JsonValue(false));
  payload.set("selection", replay_report_value(report));
  return JsonValue(std::move(payload));
}

}  // namespace

Result<ReplaySelectionReport> select_replay_candidates(const StorageEngine& engine,
                                                       std::string_view tenant,
                                                       const ReplaySelectionOptions& options) {
  VEXL_TRY(check_replay_options(options));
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

  EffectReads reads(engine, tenant);
  for (const CausalRecord& record : typed) {
    // Every condition below only passes a record over, so they may be
    // tested in the order that reads least: the envelope before the effects.
    auto env = epistemic_envelope(record);
    if (!env.ok() || !*env) continue;
    if ((*env)->kind == MemoryKind::Skill || (*env)->kind == MemoryKind::ContextMap) continue;
    const std::vector<const EffectRead*> effects =
        distinct_effects(engine, record.event_id, tenant, reads);
    if (!valid_at(engine, record, now, effects)) continue;
    ++report.typed_current_eligible;

    ReplayCandidate c;
    c.signals = replay_signals(record, **env, effect_evidence(record.event_id, effects));
    c.score = replay_score(c.signals);
    if (!(c.score >= options.min_score)) continue;
    c.event_id = record.event_id;
    c.subject = std::move((*env)->subject);
    c.kind = (*env)->kind;
    c.reasons = replay_reasons(c.signals);
    report.candidates.push_back(std::move(c));
  }

  std::stable_sort(report.candidates.begin(), report.candidates.end(),
                   [](const ReplayCandidate& a, const ReplayCandidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     return a.event_id < b.event_id;
                   });

  std::unordered_map<std::string, uint64_t> per_subject;
  std::vector<ReplayCandidate> taken;
  for (ReplayCandidate& c : report.candidates) {
    if (taken.size() >= options.max_candidates) break;
    uint64_t& count = per_subject[c.subject];
    if (count >= options.max_per_subject) continue;
    ++count;
    taken.push_back(std::move(c));
  }
  report.candidates = std::move(taken);
  return report;
}

Result<std::optional<ReplayCycleOutcome>> replay_receipt_by_idempotency_key(
    const StorageEngine& engine, std::string_view tenant, std::string_view key) {
  std::optional<CausalRecord> record = engine.find_by_idempotency_key(tenant, key);
  if (!record) return std::optional<ReplayCycleOutcome>();
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> env, epistemic_envelope(*record));
  if (!env)
    return unexpected(
        VexlError::input_validation("idempotency key belongs to a non-epistemic record"));
  if (env->kind != MemoryKind::ContextMap || env->source != kReplaySelectorSource)
    return unexpected(
        VexlError::input_validation("idempotency key belongs to a non-replay record"));
  VEXL_ASSIGN_OR_RETURN(ReplaySelectionReport selection, persisted_selection(*record));
  return std::optional<ReplayCycleOutcome>(
      ReplayCycleOutcome{record->event_id, std::move(selection)});
}

Result<ReplayCycleOutcome> run_replay_cycle(StorageEngine& engine, std::string_view tenant,
                                            const ReplaySelectionOptions& options,
                                            std::string actor,
                                            std::optional<std::string> idempotency_key) {
  std::lock_guard receipt(engine.receipt_lock());

  if (idempotency_key) {
    VEXL_ASSIGN_OR_RETURN(auto existing,
                          replay_receipt_by_idempotency_key(engine, tenant, *idempotency_key));
    if (existing) return std::move(*existing);
  }

  VEXL_ASSIGN_OR_RETURN(ReplaySelectionReport report,
                        select_replay_candidates(engine, tenant, options));
  // One reading shared by the observation, the validity start and every link.
  const HybridTimestamp at = engine.clock()->now();
  const EpistemicEnvelope envelope = receipt_envelope(tenant, report, at);

  Result<EventId> written =
      engine.write_epistemic(tenant, MemoryScope::Workspace, receipt_payload(report), envelope,
                             std::move(actor), {}, idempotency_key);
  if (!written.ok()) {
    if (written.error().code() != VexlError::Code::IdempotencyConflict)
      return unexpected(std::move(written).error());
    // Another writer took the key between the lookup and the write (a
    // record of another kind, or a receipt written outside this lock).
    if (!idempotency_key)
      return unexpected(
          VexlError::input_validation("idempotency conflict without a replay-cycle key"));
    VEXL_ASSIGN_OR_RETURN(auto existing,
                          replay_receipt_by_idempotency_key(engine, tenant, *idempotency_key));
    if (existing) return std::move(*existing);
    return unexpected(
        VexlError::input_validation("replay-cycle idempotency conflict could not be resolved"));
  }

  const EventId id = *written;
  std::optional<CausalRecord> stored = engine.get(id);
  if (!stored || stored->tenant_id != tenant || stored->deleted_at)
    return unexpected(VexlError(VexlError::EventNotFound{id}));
  VEXL_ASSIGN_OR_RETURN(ReplaySelectionReport selection, persisted_selection(*stored));
  return ReplayCycleOutcome{id, std::move(selection)};
}

}  // namespace vexl
