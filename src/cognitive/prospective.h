// Prospective memory: an intention to act later, stored as an epistemic
// record of kind task (source "vexl:prospective-memory:v1") whose payload
// keeps the intention under "_vexl_prospective", with cues saying when it
// may fire. The store never runs the action. Each lifecycle step (claimed,
// completed, cancelled, expired) is an immutable receipt that cites the
// intention; the current state is never stored, it is derived from the
// latest receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cognitive/report_forms.h"
#include "core/causal_record.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace vexl {

class StorageEngine;

inline constexpr std::string_view kProspectiveSource = "vexl:prospective-memory:v1";
inline constexpr std::string_view kProspectiveKey = "_vexl_prospective";

struct ProspectiveIntention {
  std::string description;
  JsonValue action;  // validation requires an object
  ProspectiveCue cue;
};

// Readers of the two typed forms (object with keys in any order, or the
// array form in declaration order).
json::JResult<ProspectiveCue> read_prospective_cue(json::Reader& r);
json::JResult<ProspectiveIntention> read_prospective_intention(json::Reader& r);
// One intention from text; only white space may follow it.
json::JResult<ProspectiveIntention> parse_prospective_intention(std::string_view text);
// One intention held as a free-form value; errors carry no position.
json::JResult<ProspectiveIntention> prospective_intention_from_value(const JsonValue& v);
// The stored form {"action", "cue", "description"}.
JsonValue prospective_intention_value(const ProspectiveIntention& intention);

// The message of the first rule the intention breaks, or none. Nothing is
// trimmed: a blank test only decides.
std::optional<std::string> validate_prospective_intention(const ProspectiveIntention& intention);

// "Pending", "Claimed", ...: the names the invalid-transition message uses.
std::string_view prospective_state_display(ProspectiveState state);

// The intention a live record of the tenant registers. EventNotFound when
// the record is not live in the tenant; the envelope's own error when it
// does not read; InputValidation when it is not an intention or its
// payload lacks "_vexl_prospective"; Serialization when that does not read.
Result<ProspectiveIntention> prospective_intention(const StorageEngine& engine, const EventId& id,
                                                   std::string_view tenant);
// Same, from a record already read (liveness is the caller's).
Result<ProspectiveIntention> intention_of_record(const CausalRecord& record);

// The state of the latest receipt (by timestamp, then id) among the
// intention's live direct effects, or pending. A receipt carries the
// prospective source, a payload "prospective_state" naming one of the five
// states and a payload "intention_event_id" naming this intention; an
// effect whose envelope does not read is no receipt.
Result<ProspectiveState> prospective_state(const StorageEngine& engine, const EventId& id,
                                           std::string_view tenant);

// The same derivation over effects already read (live, in the tenant).
ProspectiveState prospective_state_from_effects(const EventId& id,
                                                const std::vector<CausalRecord>& effects);

// Judges one intention at `now` against the context event's tags. Writes
// nothing. Failures in order: the intention, the context event (not live
// in the tenant: EventNotFound), the state.
Result<ProspectiveEvaluation> evaluate_prospective_at(const StorageEngine& engine,
                                                      const EventId& intention_id,
                                                      std::string_view tenant,
                                                      const std::optional<EventId>& context,
                                                      HybridTimestamp now);
// evaluate_prospective_at at one tick of the engine clock.
Result<ProspectiveEvaluation> evaluate_prospective(const StorageEngine& engine,
                                                   const EventId& intention_id,
                                                   std::string_view tenant,
                                                   const std::optional<EventId>& context);

// Validates the intention, checks every evidence id is live in the tenant
// and writes the intention record citing them (repeats kept). Returns its id.
Result<EventId> register_prospective(StorageEngine& engine, std::string_view tenant,
                                     MemoryScope scope, const ProspectiveIntention& intention,
                                     const std::vector<EventId>& evidence, std::string actor,
                                     std::optional<std::string> idempotency_key);

// The tenant's intentions eligible at `now`, ordered by the intention
// record's timestamp then id, at most `limit`. Reads the tenant once; a
// record whose envelope or intention does not read is passed over. The
// context event is read once, at the first intention: with no intention
// in the tenant an unknown context event is no error.
Result<std::vector<ProspectiveEvaluation>> list_eligible_prospective(
    const StorageEngine& engine, std::string_view tenant, HybridTimestamp now,
    const std::optional<EventId>& context, uint64_t limit);

struct ProspectiveTransitionResult {
  EventId transition_event_id;
  EventId intention_event_id;
  ProspectiveState previous_state = ProspectiveState::Pending;
  ProspectiveState new_state = ProspectiveState::Pending;
  // The caller's evidence in order, then the context event when not among them.
  std::vector<EventId> evidence;
};
std::string prospective_transition_json(const ProspectiveTransitionResult& result);

// One lifecycle step, checked and written as one step under the engine's
// receipt lock (taken here). Pending may go to claimed (when eligible now),
// cancelled or expired (when past expires_at); claimed to completed (with
// evidence) or cancelled.
Result<ProspectiveTransitionResult> transition_prospective(
    StorageEngine& engine, const EventId& intention_id, std::string_view tenant,
    ProspectiveState new_state, const std::vector<EventId>& evidence, std::string actor,
    const std::optional<EventId>& context, std::optional<std::string> idempotency_key);

}  // namespace vexl
