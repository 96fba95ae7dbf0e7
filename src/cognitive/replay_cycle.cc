/*
 * Makes a replay selection durable and answers repeated requests from what was stored. A run takes
 * the engine's receipt lock, looks for a receipt under the caller's key, and without one selects,
 * builds envelope and payload from the same report, writes them and reads the record back. New and
 * repeated calls both decode the selection from the stored payload, so the two paths return the
 * same form.
 */
#include "cognitive/replay_cycle.h"

#include <cmath>
#include <mutex>

#include "cognitive/replay_selection.h"
#include "engine/engine.h"

namespace vexl {
namespace {

// The selection a receipt persisted, read back as it was stored (never
// recomputed: its candidates keep their stored scores and order).
Result<ReplaySelectionReport> persisted_selection(const CausalRecord& receipt) {
  const JsonValue* selection = receipt.payload.get("selection");
  if (!selection)
    return unexpected(
        VexlError::input_validation("replay receipt is missing its persisted selection"));
  auto report = replay_report_from_value(*selection);
  // Rewrapped as Serialization, which lets a caller tell a selection that does not decode from one
  // that is absent.
  if (!report.ok()) return unexpected(VexlError::serialization(std::move(report).error()));
  return std::move(report).value();
}

MemoryRelationship replayed_from(const ReplayCandidate& c, HybridTimestamp at) {
  JsonObject metadata;
  // JSON has no NaN or infinity, so a non-finite score is kept as null and the link itself
  // survives.
  metadata.set("score", std::isfinite(c.score) ? JsonValue(static_cast<double>(c.score))
                                                : JsonValue(nullptr));
  return MemoryRelationship{RelationshipKind::ReplayedFrom, c.event_id, at,
                            JsonValue(std::move(metadata))};
}

EpistemicEnvelope receipt_envelope(std::string_view tenant, const ReplaySelectionReport& report,
                                   HybridTimestamp at) {
  EpistemicEnvelope env;
  // select_replay_candidates skips this kind, which keeps receipts from being replayed themselves.
  env.kind = MemoryKind::ContextMap;
  env.status = EpistemicStatus::Observed;
  // Kind and source together are how replay_receipt_by_idempotency_key recognises a receipt;
  // change either here and there together.
  env.source = std::string(kReplaySelectorSource);
  env.subject = "replay-cycle:" + std::string(tenant);
  env.observed_at = at;
  env.confidence = 1.0;
  env.validity = ValidityWindow{at, std::nullopt};
  JsonObject provenance;
  provenance.set("algorithm", JsonValue("weighted-salience-with-subject-cap"));
  provenance.set("held_out_validation_required", JsonValue(true));
  provenance.set("promotion_performed", JsonValue(false));
  env.provenance = JsonValue(std::move(provenance));
  env.relationships.reserve(report.candidates.size());
  // effect_evidence counts these links when it meets the receipt among a candidate's effects, so
  // being selected lowers that record's later rehearsal deficit.
  for (const ReplayCandidate& c : report.candidates) env.relationships.push_back(replayed_from(c, at));
  return env;
}

JsonValue receipt_payload(const ReplaySelectionReport& report) {
  JsonObject payload;
  payload.set("held_out_validation_required", JsonValue(true));
  payload.set("operation", JsonValue("episodic_replay"));
  payload.set("promotion_performed", JsonValue(false));
  // persisted_selection reads this same key back; the two must stay in step.
  payload.set("selection", replay_report_value(report));
  return JsonValue(std::move(payload));
}

}  // namespace

Result<std::optional<ReplayCycleOutcome>> replay_receipt_by_idempotency_key(
    const StorageEngine& engine, std::string_view tenant, std::string_view key) {
  std::optional<CausalRecord> record = engine.find_by_idempotency_key(tenant, key);
  // An unused key is a success with an empty value, not an error.
  if (!record) return std::optional<ReplayCycleOutcome>();
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> env, epistemic_envelope(*record));
  if (!env)
    return unexpected(
        VexlError::input_validation("idempotency key belongs to a non-epistemic record"));
  // The kind alone would not do: retention transitions also write ContextMap receipts, under their
  // own source.
  if (env->kind != MemoryKind::ContextMap || env->source != kReplaySelectorSource)
    return unexpected(VexlError::input_validation("idempotency key belongs to a non-replay record"));
  VEXL_ASSIGN_OR_RETURN(ReplaySelectionReport selection, persisted_selection(*record));
  return std::optional<ReplayCycleOutcome>(ReplayCycleOutcome{record->event_id, std::move(selection)});
}

Result<ReplayCycleOutcome> run_replay_cycle(StorageEngine& engine, std::string_view tenant,
                                            const ReplaySelectionOptions& options,
                                            std::string actor,
                                            std::optional<std::string> idempotency_key) {
  // Taken before the lookup, because two calls with one key could otherwise both find nothing.
  // transition_retention takes the same lock.
  std::lock_guard receipt(engine.receipt_lock());

  if (idempotency_key) {
    VEXL_ASSIGN_OR_RETURN(auto existing,
                          replay_receipt_by_idempotency_key(engine, tenant, *idempotency_key));
    // Returns before the options are looked at, so a retry with different options still gets the
    // first selection.
    if (existing) return std::move(*existing);
  }

  VEXL_ASSIGN_OR_RETURN(ReplaySelectionReport report,
                        select_replay_candidates(engine, tenant, options));
  // One reading shared by the observation, the validity start and every link.
  const HybridTimestamp at = engine.clock()->now();
  const EpistemicEnvelope envelope = receipt_envelope(tenant, report, at);

  // The key is passed without a move because the conflict branch below needs it again; the actor
  // is not used after this.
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
    // The same checks run again, so a key taken by a record of another kind ends as
    // InputValidation.
    VEXL_ASSIGN_OR_RETURN(auto existing,
                          replay_receipt_by_idempotency_key(engine, tenant, *idempotency_key));
    if (existing) return std::move(*existing);
    // Reached when the write met a conflict but the lookup finds no record under the key any more.
    return unexpected(
        VexlError::input_validation("replay-cycle idempotency conflict could not be resolved"));
  }

  const EventId id = *written;
  std::optional<CausalRecord> stored = engine.get(id);
  // The read by id takes no tenant, so ownership and deletion are checked by hand.
  if (!stored || stored->tenant_id != tenant || stored->deleted_at)
    return unexpected(VexlError(VexlError::EventNotFound{id}));
  VEXL_ASSIGN_OR_RETURN(ReplaySelectionReport selection, persisted_selection(*stored));
  return ReplayCycleOutcome{id, std::move(selection)};
}

}  // namespace vexl
