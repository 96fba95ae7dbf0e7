// The retention lifecycle: a record is active, suppressed, quarantined or
// retired, and the state is never stored in the record. It is the state of
// the newest retention receipt naming the record (StorageEngine::
// retention_state), so every change is a new, evidenced, reversible
// receipt and nothing is deleted; recall leaves non-active records out.
//
// Salience assessment reads the record and each of its distinct live
// effects once; reconciliation reuses that same pass for its evidence, so
// both cost in proportion to the record's effects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cognitive/report_forms.h"
#include "cognitive/salience.h"
#include "core/error.h"

namespace vexl {

class StorageEngine;

// Read-only. Checks the policy first; EventNotFound when the record is not
// live in the tenant; the record's own envelope error is returned. An
// effect whose envelope does not read, that has none, or that is a
// retention receipt counts as no outcome. Each effect counts once however
// often it names the record among its causes; each of its validates or
// invalidates links to the record counts.
Result<SalienceAssessment> assess_salience(const StorageEngine& engine, const EventId& id,
                                           std::string_view tenant, const SaliencePolicy& policy);

// Writes one retention receipt moving `target` to `new_state`, under the
// engine's receipt lock (taken here, held to the end): checks the kind
// rules, that the state changes and that a non-active state has evidence,
// reads every evidence record, then writes a receipt of kind context_map
// caused by the target and the evidence. Nothing is written on refusal; an
// idempotency conflict is returned as it is.
Result<RetentionTransitionReceipt> transition_retention(StorageEngine& engine,
                                                        const EventId& target,
                                                        std::string_view tenant,
                                                        RetentionState new_state,
                                                        const std::vector<EventId>& evidence,
                                                        std::string actor,
                                                        std::optional<std::string> idempotency_key);

// Assesses a skill and, when the recommendation is quarantine, retire or
// reactivate and names a state other than the current one, transitions it
// with the effects that validate or invalidate it as evidence: the most
// recent ones, as many as a receipt can cite beside its target. None when
// no transition is called for. InputValidation "skill retention
// reconciliation requires a Skill record" (after the assessment) for any
// other record.
Result<std::optional<RetentionTransitionReceipt>> reconcile_skill_retention(
    StorageEngine& engine, const EventId& skill, std::string_view tenant,
    const SaliencePolicy& policy, std::string actor, std::optional<std::string> idempotency_key);

}  // namespace vexl
