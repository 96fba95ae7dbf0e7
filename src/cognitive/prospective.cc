// A listing evaluates every intention of a tenant. Read literally, each
// evaluation reads the intention twice more, the context event again and
// every effect twice; here the scan's own copy of the intention is reused,
// the context event is read once for the whole listing, and each effect
// once (live_effects). The cost is the tenant plus each intention's effects.
#include "cognitive/prospective.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "cognitive/envelopes.h"
#include "core/epistemic.h"
#include "core/text.h"
#include "core/typed_json.h"
#include "engine/engine.h"

namespace vexl {
namespace {

using json::JResult;
using json::Reader;

// The position of a name is the field number that read_prospective_cue switches on, so this order
// and the cases there must change together.
constexpr std::string_view kCueNames[] = {"not_before", "expires_at", "all_context_tags",
                                          "any_context_tags"};
// Ordered like the cases in read_prospective_intention, for the same reason.
constexpr std::string_view kIntentionNames[] = {"description", "action", "cue"};

// These texts are returned in an evaluation's reasons, so callers may see and compare them.
constexpr std::string_view kReasonNotBefore = "not_before_not_reached";
constexpr std::string_view kReasonContext = "context_cue_not_satisfied";
constexpr std::string_view kReasonExpired = "cue_window_expired";
constexpr std::string_view kReasonNotPending = "intention_not_pending";

// An explicit null reads as an absent time, which leaves that end of the window open.
JResult<std::optional<HybridTimestamp>> read_optional_time(Reader& r) {
  if (r.take_null()) return std::optional<HybridTimestamp>();
  VEXL_ASSIGN_OR_RETURN(HybridTimestamp ts, json::read_timestamp(r));
  return std::optional<HybridTimestamp>(ts);
}

// Stops at the first element that is not a string and returns the reader's error, so no partial
// list gets out.
JResult<std::vector<std::string>> read_strings(Reader& r) {
  std::vector<std::string> out;
  VEXL_TRY(r.begin_array());
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    VEXL_ASSIGN_OR_RETURN(std::string s, r.read_string());
    out.push_back(std::move(s));
  }
  return out;
}

// Runs one reader over the whole text and refuses anything left behind the value. When the value
// itself fails, its own error is returned and the end is not examined.
template <class T, class F>
JResult<T> read_whole(std::string_view text, F&& read) {
  Reader r(text);
  auto value = read(r);
  if (value.ok()) {
    if (auto end = r.expect_end(); !end.ok()) return unexpected(std::move(end).error());
  }
  return value;
}

// The source alone is not enough, because transition receipts carry it too; the kind Task is what
// sets an intention apart from its receipts.
bool is_intention_envelope(const EpistemicEnvelope& env) {
  return env.source == kProspectiveSource && env.kind == MemoryKind::Task;
}

// Cheap look at the payload's members, before any envelope is read: only a
// record holding both an envelope and an intention can be one. The
// envelope itself is left to the envelope reader, which takes each of its
// stored forms.
bool may_be_intention(const CausalRecord& r) {
  return r.payload.get(kEpistemicKey) && r.payload.get(kProspectiveKey);
}

// Whether `effect` is a receipt of the intention whose id text is `id_text`,
// and which state it records. Only a record naming the intention in its
// payload counts: a receipt of another intention that cites this one as
// evidence or context is not this intention's step.
std::optional<ProspectiveState> receipt_state(const CausalRecord& effect,
                                              std::string_view id_text) {
  // The id is compared as text, so the payload must hold it just as to_string writes it, which is
  // how transition_prospective stores it.
  const JsonValue* named = effect.payload.get("intention_event_id");
  if (!named || !named->is_string() || named->as_string() != id_text) return std::nullopt;
  const JsonValue* state = effect.payload.get("prospective_state");
  if (!state || !state->is_string()) return std::nullopt;
  std::optional<ProspectiveState> parsed = parse_prospective_state(state->as_string());
  if (!parsed) return std::nullopt;
  // The envelope is read last, after the cheap payload checks have dismissed the effects that name
  // no state of this intention.
  auto env = epistemic_envelope(effect);
  // An envelope that does not read makes the effect untyped, never an error
  // of the intention: one stray record must not lock it in place.
  if (!env.ok() || !*env || (*env)->source != kProspectiveSource) return std::nullopt;
  return parsed;
}

// Tags match exactly, including case and spaces.
bool has_tag(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Works only from its arguments and reads neither the engine nor the clock, so a listing can judge
// many intentions against one moment and one set of context tags.
ProspectiveEvaluation judge(const EventId& id, std::string_view tenant, const ProspectiveCue& cue,
                            const std::vector<std::string>& context_tags,
                            const std::optional<EventId>& context, ProspectiveState state,
                            HybridTimestamp now) {
  ProspectiveEvaluation e;
  e.intention_event_id = id;
  e.tenant_id = std::string(tenant);
  e.state = state;
  e.context_event_id = context;
  // Both ends of the window are inclusive. With not_before 100 and expires_at 200, the cue is met
  // in time from 100 on and still unexpired at 200; it expires at 201. A missing end sets no
  // bound.
  e.temporal_cue_satisfied = !cue.not_before || now >= *cue.not_before;
  e.expired = cue.expires_at && now > *cue.expires_at;
  // An empty list of required tags is met by any context, since all_of over nothing is true. For
  // the list below any_of over nothing would be false, hence its separate test for empty. With all
  // {a, b} and any {c, d}, the context {a, b, d} satisfies the cue and {a, c} does not.
  const bool all_met = std::all_of(cue.all_context_tags.begin(), cue.all_context_tags.end(),
                                   [&](const std::string& t) { return has_tag(context_tags, t); });
  const bool any_met =
      cue.any_context_tags.empty() ||
      std::any_of(cue.any_context_tags.begin(), cue.any_context_tags.end(),
                  [&](const std::string& t) { return has_tag(context_tags, t); });
  e.contextual_cue_satisfied = all_met && any_met;
  // Reasons are added in this fixed order and do not exclude one another: a completed intention
  // past its window reports both. Eligible means precisely that no reason was found.
  if (!e.temporal_cue_satisfied) e.reasons.emplace_back(kReasonNotBefore);
  if (!e.contextual_cue_satisfied) e.reasons.emplace_back(kReasonContext);
  if (e.expired) e.reasons.emplace_back(kReasonExpired);
  if (state != ProspectiveState::Pending) e.reasons.emplace_back(kReasonNotPending);
  e.eligible = e.reasons.empty();
  return e;
}

// Without a context event the tags are empty, which fails cues that ask for tags and leaves purely
// temporal ones untouched. A context that was named but cannot be read is an error, not an empty
// context.
Result<std::vector<std::string>> context_tags(const StorageEngine& engine,
                                              const std::optional<EventId>& context,
                                              std::string_view tenant) {
  if (!context) return std::vector<std::string>();
  std::optional<CausalRecord> record = engine.get_scoped(*context, tenant);
  if (!record) return unexpected(VexlError(VexlError::EventNotFound{*context}));
  return std::move(record->tags);
}

// Makes the one-member object that the links in this file carry as metadata.
JsonObject metadata(std::string_view key, JsonValue value) {
  JsonObject o;
  o.set(std::string(key), std::move(value));
  return o;
}

JsonValue id_texts(const std::vector<EventId>& ids) {
  JsonValue::Array out;
  out.reserve(ids.size());
  for (const EventId& id : ids) out.emplace_back(id.to_string());
  return JsonValue(std::move(out));
}

// Every envelope written here goes through this function and so gets kProspectiveSource, which
// both is_intention_envelope and receipt_state require when the record is read back.
EpistemicEnvelope base_envelope(MemoryKind kind, EpistemicStatus status, std::string subject,
                                HybridTimestamp now, JsonObject provenance) {
  return stamped_envelope(kind, status, kProspectiveSource, std::move(subject), now, 1.0,
                          std::move(provenance));
}

// One permitted step, with the status its receipt gets and the kind of link from the receipt to
// the intention.
struct TransitionRule {
  ProspectiveState from, to;
  EpistemicStatus status;
  RelationshipKind link;
};

// Steps not listed are refused. No row starts from Completed, Cancelled or Expired, so those
// states are final; an intention must be claimed before it can be completed, and once claimed it
// can no longer expire.
constexpr TransitionRule kTransitions[] = {
    {ProspectiveState::Pending, ProspectiveState::Claimed, EpistemicStatus::Asserted,
     RelationshipKind::TriggerWhen},
    {ProspectiveState::Pending, ProspectiveState::Cancelled, EpistemicStatus::Invalidated,
     RelationshipKind::Invalidates},
    {ProspectiveState::Pending, ProspectiveState::Expired, EpistemicStatus::Invalidated,
     RelationshipKind::Invalidates},
    {ProspectiveState::Claimed, ProspectiveState::Completed, EpistemicStatus::Validated,
     RelationshipKind::Validates},
    {ProspectiveState::Claimed, ProspectiveState::Cancelled, EpistemicStatus::Invalidated,
     RelationshipKind::Invalidates},
};

// The pointer refers to the static table and needs no release. Null means the step is not allowed,
// which includes moving to the state already held.
const TransitionRule* find_transition(ProspectiveState from, ProspectiveState to) {
  for (const TransitionRule& t : kTransitions)
    if (t.from == from && t.to == to) return &t;
  return nullptr;
}

}  // namespace

JResult<ProspectiveCue> read_prospective_cue(Reader& r) {
  static constexpr json::StructShape kShape{"struct ProspectiveCue",
                                            "struct ProspectiveCue with 4 elements", kCueNames, 0,
                                            0};
  ProspectiveCue cue;
  // The callback receives the position of the member's name in kCueNames; the default case is the
  // last one, any_context_tags.
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    switch (f) {
      case 0: {
        VEXL_ASSIGN_OR_RETURN(cue.not_before, read_optional_time(r));
        return {};
      }
      case 1: {
        VEXL_ASSIGN_OR_RETURN(cue.expires_at, read_optional_time(r));
        return {};
      }
      case 2: {
        VEXL_ASSIGN_OR_RETURN(cue.all_context_tags, read_strings(r));
        return {};
      }
      default: {
        VEXL_ASSIGN_OR_RETURN(cue.any_context_tags, read_strings(r));
        return {};
      }
    }
  }));
  return cue;
}

JResult<ProspectiveIntention> read_prospective_intention(Reader& r) {
  static constexpr json::StructShape kShape{"struct ProspectiveIntention",
                                            "struct ProspectiveIntention with 3 elements",
                                            kIntentionNames, json::first_fields(3), 3};
  ProspectiveIntention intention;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    switch (f) {
      case 0: {
        VEXL_ASSIGN_OR_RETURN(intention.description, r.read_string());
        return {};
      }
      case 1: {
        // Any JSON value is accepted at this point. The rule that the action must be an object is
        // kept by validate_prospective_intention, at registration.
        VEXL_ASSIGN_OR_RETURN(intention.action, r.read_value());
        return {};
      }
      default: {
        VEXL_ASSIGN_OR_RETURN(intention.cue, read_prospective_cue(r));
        return {};
      }
    }
  }));
  return intention;
}

// The entry point for text holding one intention and nothing after it; the member reader above can
// also be used inside a larger document.
JResult<ProspectiveIntention> parse_prospective_intention(std::string_view text) {
  return read_whole<ProspectiveIntention>(text,
                                          [](Reader& r) { return read_prospective_intention(r); });
}

JResult<ProspectiveIntention> prospective_intention_from_value(const JsonValue& v) {
  // A held value reads exactly like its compact text.
  auto intention = parse_prospective_intention(json::to_string(v));
  if (!intention.ok()) {
    json::JsonError e = std::move(intention).error();
    // The position would point into the temporary text made above, which the caller never saw, so
    // it is cleared.
    e.line = e.column = 0;
    return unexpected(std::move(e));
  }
  return intention;
}

// Writes the same three members that read_prospective_intention takes, so a stored intention can
// be read back. A new field has to be added on both sides.
JsonValue prospective_intention_value(const ProspectiveIntention& intention) {
  JsonObject o;
  o.set("action", intention.action);
  o.set("cue", prospective_cue_value(intention.cue));
  o.set("description", JsonValue(intention.description));
  return JsonValue(std::move(o));
}

// Returns the text of the first rule broken, or nullopt when the intention is acceptable. Only
// registration calls it here, so a rule added later does not affect intentions already stored.
std::optional<std::string> validate_prospective_intention(const ProspectiveIntention& intention) {
  if (is_blank(intention.description)) return "prospective description must not be empty";
  if (!intention.action.is_object()) return "prospective action must be a JSON object";
  const ProspectiveCue& cue = intention.cue;
  // A start time is enough of a cue by itself, and tags are then optional. Without one, at least
  // one tag is needed, even if expires_at is set.
  if (cue.not_before) {
    // Equal times are allowed and give a window of a single moment: 100 to 100 can be met only at
    // 100.
    if (cue.expires_at && *cue.expires_at < *cue.not_before)
      return "prospective expires_at must not precede not_before";
  } else if (cue.all_context_tags.empty() && cue.any_context_tags.empty()) {
    // An end of the window alone says nothing about when to fire.
    return "prospective memory requires a temporal or contextual cue";
  }
  for (const auto* tags : {&cue.all_context_tags, &cue.any_context_tags})
    for (const std::string& tag : *tags)
      if (is_blank(tag)) return "prospective context tags must not be empty";
  return std::nullopt;
}

// Indexed by the enum's numeric value with no range check, so the names must stay in the order of
// the enum and a new state needs a new entry. The capitalised names serve the error message of a
// refused transition; the payload uses prospective_state_name.
std::string_view prospective_state_display(ProspectiveState state) {
  static constexpr std::string_view kNames[] = {"Pending", "Claimed", "Completed", "Cancelled",
                                                "Expired"};
  return kNames[static_cast<size_t>(state)];
}

// Tells apart three failures: an envelope that does not read, a record that is no intention, and
// an intention whose stored form is missing or broken. The listing skips on each of them, while
// the calls for a single intention return the error.
Result<ProspectiveIntention> intention_of_record(const CausalRecord& record) {
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> env, epistemic_envelope(record));
  if (!env || !is_intention_envelope(*env))
    return unexpected(VexlError::input_validation("event is not a prospective intention"));
  const JsonValue* stored = record.payload.get(kProspectiveKey);
  if (!stored)
    return unexpected(VexlError::input_validation("prospective intention payload is missing"));
  auto intention = prospective_intention_from_value(*stored);
  if (!intention.ok()) return unexpected(VexlError::serialization(std::move(intention).error()));
  // Trusted as accepted at registration: not validated again.
  return std::move(intention).value();
}

Result<ProspectiveIntention> prospective_intention(const StorageEngine& engine, const EventId& id,
                                                   std::string_view tenant) {
  std::optional<CausalRecord> record = engine.get_scoped(id, tenant);
  if (!record) return unexpected(VexlError(VexlError::EventNotFound{id}));
  return intention_of_record(*record);
}

// There is no stored state field: the state is that of the newest receipt among the effects, and
// Pending when there is none. The receipts may come in any order; Claimed at 10 and Completed at
// 20 give Completed either way.
ProspectiveState prospective_state_from_effects(const EventId& id, const std::vector<CausalRecord>& effects) {
  const std::string id_text = id.to_string();
  std::optional<std::pair<std::pair<HybridTimestamp, EventId>, ProspectiveState>> latest;
  for (const CausalRecord& effect : effects) {
    std::optional<ProspectiveState> state = receipt_state(effect, id_text);
    if (!state) continue;
    // The event id breaks ties between receipts with equal timestamps, so the answer does not
    // depend on the order of the effects.
    std::pair key{effect.timestamp, effect.event_id};
    if (!latest || key > latest->first) latest = {key, *state};
  }
  return latest ? latest->second : ProspectiveState::Pending;
}

Result<ProspectiveState> prospective_state(const StorageEngine& engine, const EventId& id,
                                           std::string_view tenant) {
  // Confirms that the id names a readable intention of the tenant. Without this, any event that
  // has no receipts would be reported as Pending.
  VEXL_TRY(prospective_intention(engine, id, tenant));
  return prospective_state_from_effects(id, engine.live_effects(id, tenant));
}

// Takes the time from the caller, so an intention can be judged for a chosen moment. The intention
// is read before the context, so its error comes first when both are bad.
Result<ProspectiveEvaluation> evaluate_prospective_at(const StorageEngine& engine,
                                                      const EventId& intention_id,
                                                      std::string_view tenant,
                                                      const std::optional<EventId>& context,
                                                      HybridTimestamp now) {
  VEXL_ASSIGN_OR_RETURN(ProspectiveIntention intention,
                        prospective_intention(engine, intention_id, tenant));
  VEXL_ASSIGN_OR_RETURN(std::vector<std::string> tags, context_tags(engine, context, tenant));
  const ProspectiveState state =
      prospective_state_from_effects(intention_id, engine.live_effects(intention_id, tenant));
  return judge(intention_id, tenant, intention.cue, tags, context, state, now);
}

Result<ProspectiveEvaluation> evaluate_prospective(const StorageEngine& engine,
                                                   const EventId& intention_id,
                                                   std::string_view tenant,
                                                   const std::optional<EventId>& context) {
  return evaluate_prospective_at(engine, intention_id, tenant, context, engine.clock()->now());
}

Result<EventId> register_prospective(StorageEngine& engine, std::string_view tenant,
                                     MemoryScope scope, const ProspectiveIntention& intention,
                                     const std::vector<EventId>& evidence, std::string actor,
                                     std::optional<std::string> idempotency_key) {
  if (auto broken = validate_prospective_intention(intention))
    return unexpected(VexlError::input_validation(std::move(*broken)));
  // All evidence is checked before the write, so one missing event means that nothing is stored.
  for (const EventId& id : evidence)
    if (!engine.get_scoped(id, tenant)) return unexpected(VexlError(VexlError::EventNotFound{id}));

  const HybridTimestamp now = engine.clock()->now();
  JsonObject provenance;
  provenance.set("biological_equivalence_claimed", JsonValue(false));
  provenance.set("prospective_memory", JsonValue(true));
  provenance.set("side_effect_free", JsonValue(true));
  EpistemicEnvelope env = base_envelope(MemoryKind::Task, EpistemicStatus::Provisional,
                                        intention.description, now, std::move(provenance));
  // Each piece of evidence becomes a DerivedFrom link here and is also passed to the write below
  // as a cause.
  env.relationships.reserve(evidence.size());
  for (const EventId& id : evidence)
    env.relationships.push_back(MemoryRelationship{
        RelationshipKind::DerivedFrom, id, now,
        JsonValue(metadata("role", JsonValue("intention_basis")))});

  JsonObject payload;
  // intention_of_record reads this member only. The action, cue and description set below are
  // copies at the top level of the payload, so a change to the stored form must keep the two in
  // step.
  payload.set(std::string(kProspectiveKey), prospective_intention_value(intention));
  payload.set("action", intention.action);
  payload.set("cue", prospective_cue_value(intention.cue));
  payload.set("description", JsonValue(intention.description));
  payload.set("side_effect_executed", JsonValue(false));
  return engine.write_epistemic(tenant, scope, JsonValue(std::move(payload)), env,
                                std::move(actor), evidence, std::move(idempotency_key));
}

Result<std::vector<ProspectiveEvaluation>> list_eligible_prospective(
    const StorageEngine& engine, std::string_view tenant, HybridTimestamp now,
    const std::optional<EventId>& context, uint64_t limit) {
  // The visitor may not call the engine: collect the candidates first.
  std::vector<CausalRecord> candidates;
  // Matching records are copied, since they are used after the scan has ended. The scan is not cut
  // short by the caller's limit, because that limit counts eligible intentions and these have not
  // been judged yet.
  engine.visit_scan(tenant, std::nullopt, std::nullopt, SIZE_MAX, [&](const CausalRecord& r) {
    if (may_be_intention(r)) candidates.push_back(r);
  });

  struct Kept {
    HybridTimestamp timestamp;
    ProspectiveEvaluation evaluation;
  };
  std::vector<Kept> kept;
  // Filled when the first readable intention turns up and then shared by the rest. A tenant
  // without intentions therefore gets an empty list even if the context event does not exist.
  std::optional<std::vector<std::string>> tags;
  for (const CausalRecord& record : candidates) {
    // A record that does not read as an intention is passed over: one bad
    // record must never stop the tenant's listing.
    auto intention = intention_of_record(record);
    if (!intention.ok()) continue;
    if (!tags) {
      // Unlike a bad record, a context event that cannot be read ends the whole listing, because
      // every remaining judgement would depend on it.
      VEXL_ASSIGN_OR_RETURN(std::vector<std::string> read, context_tags(engine, context, tenant));
      tags = std::move(read);
    }
    const ProspectiveState state =
        prospective_state_from_effects(record.event_id, engine.live_effects(record.event_id, tenant));
    ProspectiveEvaluation e =
        judge(record.event_id, tenant, intention->cue, *tags, context, state, now);
    // The timestamp is kept beside the evaluation because the evaluation has no such field and the
    // sort below needs it.
    if (e.eligible) kept.push_back(Kept{record.timestamp, std::move(e)});
  }

  // Oldest intention first, with the event id deciding between equal timestamps, so the same data
  // gives the same order each time.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.evaluation.intention_event_id < b.evaluation.intention_event_id;
  });
  std::vector<ProspectiveEvaluation> out;
  // The limit applies after the sort, so it keeps the oldest: with 5 eligible and a limit of 2,
  // the two oldest are returned. Taking the minimum in 64 bits before the cast keeps a huge limit
  // from being truncated where size_t is narrower.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, kept.size()));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(kept[i].evaluation));
  return out;
}

// Written by hand, so the members come out in the order of these lines and without spaces. The
// states use prospective_state_name, the same names as the receipt's payload.
std::string prospective_transition_json(const ProspectiveTransitionResult& r) {
  std::string out = "{";
  json::write_string(out, "transition_event_id");
  out += ':';
  json::write_event_id(out, r.transition_event_id);
  out += ',';
  json::write_string(out, "intention_event_id");
  out += ':';
  json::write_event_id(out, r.intention_event_id);
  out += ',';
  json::write_string(out, "previous_state");
  out += ':';
  json::write_string(out, prospective_state_name(r.previous_state));
  out += ',';
  json::write_string(out, "new_state");
  out += ':';
  json::write_string(out, prospective_state_name(r.new_state));
  out += ',';
  json::write_string(out, "evidence");
  out += ":[";
  for (size_t i = 0; i < r.evidence.size(); ++i) {
    if (i) out += ',';
    json::write_event_id(out, r.evidence[i]);
  }
  out += "]}";
  return out;
}

Result<ProspectiveTransitionResult> transition_prospective(
    StorageEngine& engine, const EventId& intention_id, std::string_view tenant,
    ProspectiveState new_state, const std::vector<EventId>& evidence, std::string actor,
    const std::optional<EventId>& context, std::optional<std::string> idempotency_key) {
  // Held from the state read to the receipt write: the check of the current
  // state and the write of the next are one step for every receipt writer.
  std::lock_guard receipt(engine.receipt_lock());

  // The record is kept, not just checked, because the receipt is written later in the intention's
  // own scope.
  std::optional<CausalRecord> record = engine.get_scoped(intention_id, tenant);
  if (!record) return unexpected(VexlError(VexlError::EventNotFound{intention_id}));
  VEXL_TRY(intention_of_record(*record));
  const ProspectiveState current =
      prospective_state_from_effects(intention_id, engine.live_effects(intention_id, tenant));
  // The table is consulted before the context and the evidence, so a forbidden step is reported as
  // such even when those are bad too.
  const TransitionRule* rule = find_transition(current, new_state);
  if (!rule)
    return unexpected(VexlError::input_validation(
        "invalid prospective transition: " + std::string(prospective_state_display(current)) +
        " -> " + std::string(prospective_state_display(new_state))));

  // Every permitted step evaluates first, so a context event that is not
  // live ends even a cancellation.
  VEXL_ASSIGN_OR_RETURN(ProspectiveEvaluation evaluation,
                        evaluate_prospective(engine, intention_id, tenant, context));
  // Each target state has its own condition: claiming needs every cue met, expiring needs the
  // window to have passed, completing needs evidence. Cancelling needs none of these.
  if (new_state == ProspectiveState::Claimed && !evaluation.eligible)
    return unexpected(
        VexlError::input_validation("prospective intention is not currently eligible"));
  if (new_state == ProspectiveState::Expired && !evaluation.expired)
    return unexpected(VexlError::input_validation("prospective intention has not expired"));
  // Tests the caller's evidence before the context is added to the cited events, so a context
  // event alone does not prove completion.
  if (new_state == ProspectiveState::Completed && evidence.empty())
    return unexpected(VexlError::input_validation("completion requires outcome evidence"));

  // The context joins the evidence unless it is already there: evidence {A} with context B cites A
  // and B, while evidence {A} with context A cites A once.
  std::vector<EventId> cited = evidence;
  if (context && std::find(cited.begin(), cited.end(), *context) == cited.end())
    cited.push_back(*context);
  // Every cited event must be readable for the tenant before anything is written, just as at
  // registration.
  for (const EventId& id : cited)
    if (!engine.get_scoped(id, tenant)) return unexpected(VexlError(VexlError::EventNotFound{id}));

  const HybridTimestamp now = engine.clock()->now();
  JsonObject provenance;
  provenance.set("biological_equivalence_claimed", JsonValue(false));
  provenance.set("side_effect_free", JsonValue(true));
  // The receipt is a ContextMap, not a Task, so it is never taken for an intention itself,
  // although both share the same source.
  EpistemicEnvelope env = base_envelope(MemoryKind::ContextMap, rule->status,
                                        "prospective:" + intention_id.to_string(), now,
                                        std::move(provenance));
  env.relationships.reserve(cited.size() + 1);
  // This link ties the receipt to the intention as one of its effects, which is where the next
  // state read looks for it. The intention is not in cited, so the link must not be dropped.
  env.relationships.push_back(MemoryRelationship{
      rule->link, intention_id, now, JsonValue(metadata("prospective_transition", JsonValue(true)))});
  for (const EventId& id : cited)
    env.relationships.push_back(MemoryRelationship{
        RelationshipKind::DerivedFrom, id, now,
        JsonValue(metadata("role", JsonValue("prospective_evidence")))});

  JsonObject payload;
  payload.set("context_event_id", context ? JsonValue(context->to_string()) : JsonValue(nullptr));
  payload.set("evidence", id_texts(cited));
  // receipt_state reads back this member and prospective_state. Renaming either would make the
  // receipt invisible, and the intention would seem to stay in its previous state.
  payload.set("intention_event_id", JsonValue(intention_id.to_string()));
  payload.set("previous_state", JsonValue(std::string(prospective_state_name(current))));
  payload.set("prospective_state", JsonValue(std::string(prospective_state_name(new_state))));
  payload.set("side_effect_executed", JsonValue(false));
  VEXL_ASSIGN_OR_RETURN(EventId written,
                        engine.write_epistemic(tenant, record->scope,
                                               JsonValue(std::move(payload)), env,
                                               std::move(actor), cited,
                                               std::move(idempotency_key)));
  // The result returns the cited events, so its evidence includes the context event when one was
  // given.
  return ProspectiveTransitionResult{written, intention_id, current, new_state, std::move(cited)};
}

}  // namespace vexl
