// Held-out consolidation: an agent freezes a skill hypothesis drawn from a
// replay receipt as a proposal, and the store promotes it to a skill only
// on evidence gathered after the proposal was frozen, not taken from the
// replayed memories, from enough independent sources, with a high enough
// 95 % Wilson lower bound. Proposals, skills and validation events are
// ordinary typed records linked in the causal graph: validation events and
// skills are direct effects of the proposal, which is how the gate finds
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cognitive/consolidation.h"
#include "core/error.h"
#include "core/event_id.h"
#include "core/json_value.h"

namespace vexl {

class StorageEngine;

inline constexpr std::string_view kConsolidationProposalSource = "vexl:consolidation-proposal:v1";
inline constexpr std::string_view kHeldOutPromotionSource = "vexl:held-out-promotion:v1";

// The gate: reads only, takes no lock of its own. Refuses bad options
// before reading anything; errors in the receipt's or the proposal's own
// envelope are returned as they are. Effects of the proposal that cannot be
// judged (gone, untyped, or with an envelope that does not read) are
// skipped; held-out events whose links contradict each other or their
// status become the reason "malformed_held_out_validation".
Result<PromotionEvaluationReport> evaluate_skill_promotion(const StorageEngine& engine,
                                                           std::string_view tenant,
                                                           const EventId& replay_receipt_id,
                                                           const EventId& proposal_id,
                                                           const PromotionGateOptions& options);

// Writes a provisional hypothesis frozen from the replay receipt and
// returns its id. Refuses a blank subject, a receipt that is not a live
// replay receipt of the tenant, and a proposal too deep for a skill to
// hold, before writing anything.
Result<EventId> propose_consolidated_skill(StorageEngine& engine, std::string_view tenant,
                                           const EventId& replay_receipt_id, std::string subject,
                                           JsonValue proposal, std::string actor,
                                           std::optional<std::string> idempotency_key);

// Gate, write, gate again, all under the engine's receipt lock (taken
// here), so one proposal gets at most one skill however many callers race.
// A proposal that already has a skill returns it and writes nothing.
Result<PromotionOutcome> promote_consolidated_skill(StorageEngine& engine, std::string_view tenant,
                                                    const EventId& replay_receipt_id,
                                                    const EventId& proposal_id,
                                                    const PromotionGateOptions& options,
                                                    std::string actor,
                                                    std::optional<std::string> idempotency_key);

}  // namespace vexl
