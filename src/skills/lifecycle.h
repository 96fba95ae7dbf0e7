// The skill lifecycle: the transition table, applying one action to an
// entry, and the tags under which the host stores a transition record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "core/result.h"
#include "skills/entry.h"
#include "skills/json_fields.h"
#include "skills/types.h"
#include "skills/utc_time.h"

namespace vexl::skills {

enum class TransitionAction : uint8_t {
  Submit,
  Approve,
  Reject,
  Activate,
  Deprecate,
  Retire,
  Supersede,
};

// The state `action` leads to from `from`, or none when the table has no
// such transition. The table is the lifecycle's single rule.
std::optional<LifecycleState> next_state(LifecycleState from, TransitionAction action);
// The actions allowed from `state`, in declaration order.
std::vector<TransitionAction> available_actions(LifecycleState state);

struct TransitionRecord {
  std::string skill_id;
  LifecycleState from_state = LifecycleState::Proposed;
  LifecycleState to_state = LifecycleState::Proposed;
  TransitionAction action = TransitionAction::Submit;
  std::string actor;
  UtcTime ts;
  std::optional<std::string> reason;
  std::optional<std::string> proposal_eid;
  std::optional<std::string> superseded_by_eid;
};

JResult<TransitionRecord> read_transition_record(const JsonValue& v);
JsonValue to_json(const TransitionRecord& r);

// A transition the table does not allow.
struct LifecycleError {
  std::string skill_id;
  LifecycleState state;
  TransitionAction action;

  // "cannot {action} skill {skill id quoted} from state {state}: no
  // transition defined"
  std::string message() const;
};

struct TransitionOptions {
  std::string actor;
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::string> proposal_eid = std::nullopt;
  std::optional<std::string> superseded_by_eid = std::nullopt;
};

struct TransitionOutcome {
  SkillRegistryEntry entry;
  TransitionRecord record;
  std::optional<SupersedeRecord> supersede;  // only for "supersede"
};

// Applies `action` to `entry` at time `now`: every time the call writes is
// `now`. Deprecation keeps the active version among the previous versions;
// supersession builds the side record.
Expected<TransitionOutcome, LifecycleError> apply_transition(SkillRegistryEntry entry,
                                                             TransitionAction action,
                                                             const TransitionOptions& options,
                                                             const UtcTime& now);

// The six tags of a stored transition record: the step name, the registry
// version marker, then skill, action, target state and actor (verbatim).
std::vector<std::string> transition_tags(const TransitionRecord& r);

inline constexpr const char* kRegistryStep = "skill_registry";
inline constexpr const char* kLifecycleTransitionStep = "lifecycle_transition";

}  // namespace vexl::skills

namespace vexl {
template <>
const EnumNames& enum_names<skills::TransitionAction>();
}  // namespace vexl
