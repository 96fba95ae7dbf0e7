/*
 * Holds the skill state machine as one table and builds on it everything a transition produces.
 * apply_transition looks the move up through next_state, then returns either an error or the
 * changed entry, a record of the move and, for supersession, a side record. The record has its own
 * JSON form, written by to_json and read back by read_transition_record, and transition_tags
 * derives its labels. No lifecycle state is kept between calls: the entry goes in by value and the
 * time is a parameter.
 */
#include "skills/lifecycle.h"

#include "core/text.h"
#include "core/typed_json.h"

namespace vexl {
namespace {
// Words stand in the order TransitionAction declares its values; a new action needs its word at
// the same position.
constexpr std::string_view kActionWords[] = {"submit",    "approve", "reject",   "activate",
                                             "deprecate", "retire",  "supersede"};
}  // namespace

template <>
const EnumNames& enum_names<skills::TransitionAction>() {
  static const EnumNames n{kActionWords, {}};
  return n;
}

namespace skills {
namespace {

using A = TransitionAction;
using S = LifecycleState;

// One allowed move. No (from, action) pair occurs twice in kTable, so the first match is the only
// one; Retired, Rejected and Superseded have no row as `from` and are final.
struct Transition {
  S from;
  A action;
  S to;
};

// Listed per state in action declaration order, so available_actions can
// walk it as it stands.
constexpr Transition kTable[] = {
    {S::Proposed, A::Submit, S::PendingApproval},
    {S::Proposed, A::Supersede, S::Superseded},
    {S::PendingApproval, A::Approve, S::Approved},
    {S::PendingApproval, A::Reject, S::Rejected},
    {S::PendingApproval, A::Supersede, S::Superseded},
    {S::Approved, A::Activate, S::Active},
    {S::Approved, A::Supersede, S::Superseded},
    {S::Active, A::Deprecate, S::Deprecated},
    {S::Deprecated, A::Retire, S::Retired},
};

constexpr std::string_view kRecordFields[] = {"skill_id", "from_state",   "to_state",
                                              "action",   "actor",        "ts",
                                              "reason",   "proposal_eid", "superseded_by_eid"};
// Six splits the names above: read_transition_record reads indices 0 to 5 as plain values and 6 to
// 8 through read_optional.
constexpr RecordShape kRecordShape{"struct TransitionRecord",
                                   "struct TransitionRecord with 9 elements", kRecordFields,
                                   json::first_fields(6), 6};

JsonValue word_value(std::string_view w) { return JsonValue(std::string(w)); }

}  // namespace

std::optional<LifecycleState> next_state(LifecycleState from, TransitionAction action) {
  // Approved with Activate gives Active; Active with Supersede meets no row and gives nullopt.
  for (const Transition& t : kTable)
    if (t.from == from && t.action == action) return t.to;
  return std::nullopt;
}

// Approved yields Activate, then Supersede; a final state yields an empty vector.
std::vector<TransitionAction> available_actions(LifecycleState state) {
  std::vector<TransitionAction> out;
  for (const Transition& t : kTable)
    if (t.from == state) out.push_back(t.action);
  return out;
}

JResult<TransitionRecord> read_transition_record(const JsonValue& v) {
  TransitionRecord r;
  VEXL_TRY(read_record(v, kRecordShape, [&](size_t f, const JsonValue& x) -> JResult<void> {
    switch (f) {
      // `f` is the position in kRecordFields, so the cases must follow that list; default is left
      // with index 8, superseded_by_eid.
      case 0: return set_from(r.skill_id, read_text(x));
      case 1: return set_from(r.from_state, read_enum<LifecycleState>(x));
      case 2: return set_from(r.to_state, read_enum<LifecycleState>(x));
      case 3: return set_from(r.action, read_enum<TransitionAction>(x));
      case 4: return set_from(r.actor, read_text(x));
      case 5: return set_from(r.ts, read_time(x));
      case 6: return read_optional(x, r.reason, read_text);
      case 7: return read_optional(x, r.proposal_eid, read_text);
      default: return read_optional(x, r.superseded_by_eid, read_text);
    }
  }));
  return r;
}

JsonValue to_json(const TransitionRecord& r) {
  JsonObject o;
  o.set("skill_id", JsonValue(r.skill_id));
  o.set("from_state", word_value(json_name(r.from_state)));
  o.set("to_state", word_value(json_name(r.to_state)));
  o.set("action", word_value(json_name(r.action)));
  o.set("actor", JsonValue(r.actor));
  o.set("ts", JsonValue(format_utc_time(r.ts)));
  // An unset optional leaves its key out instead of writing null.
  if (r.reason) o.set("reason", JsonValue(*r.reason));
  if (r.proposal_eid) o.set("proposal_eid", JsonValue(*r.proposal_eid));
  if (r.superseded_by_eid) o.set("superseded_by_eid", JsonValue(*r.superseded_by_eid));
  return JsonValue(std::move(o));
}

std::string LifecycleError::message() const {
  return "cannot " + std::string(json_name(action)) + " skill " + debug_quote(skill_id) +
         " from state " + std::string(json_name(state)) + ": no transition defined";
}

Expected<TransitionOutcome, LifecycleError> apply_transition(SkillRegistryEntry entry,
                                                             TransitionAction action,
                                                             const TransitionOptions& options,
                                                             const UtcTime& now) {
  // Kept because entry.state is overwritten below, while the record needs both ends of the move.
  const LifecycleState from = entry.state;
  const auto to = next_state(from, action);
  // Leaves before any field of the entry has changed.
  if (!to) return unexpected(LifecycleError{entry.skill_id, from, action});

  std::optional<SupersedeRecord> supersede;
  // An entry without an active event has no version to keep; its state still moves to Deprecated.
  if (action == TransitionAction::Deprecate && entry.active_event_id) {
    entry.previous_versions.push_back(PreviousVersion{
        *entry.active_event_id, entry.active_version.value_or(0.0), now, options.reason,
        std::nullopt});
  } else if (action == TransitionAction::Supersede) {
    // The fallback reason goes into this side record only; the transition record below keeps an
    // absent reason absent.
    supersede = SupersedeRecord{entry.active_event_id.value_or(""), now,
                                options.superseded_by_eid,
                                options.reason.value_or("no reason provided")};
  }
  entry.state = *to;
  entry.last_modified = now;

  // Must be built before the entry is moved out, since it copies entry.skill_id.
  TransitionRecord record{entry.skill_id,        from,
                          *to,                   action,
                          options.actor,         now,
                          options.reason,        options.proposal_eid,
                          options.superseded_by_eid};
  return TransitionOutcome{std::move(entry), std::move(record), std::move(supersede)};
}

std::vector<std::string> transition_tags(const TransitionRecord& r) {
  return {
      kLifecycleTransitionStep,
      "v1.5-REG6",
      "skill:" + r.skill_id,
      "action:" + std::string(json_name(r.action)),
      "to_state:" + std::string(json_name(r.to_state)),
      "actor:" + r.actor,
  };
}

}  // namespace skills
}  // namespace vexl
