// The registry's enumerations of tier, cognitive layer and lifecycle state.
// Each is written as its word; codes follow declaration order.
#pragma once

#include <cstdint>

#include "core/enums.h"

namespace vexl::skills {

enum class SkillTier : uint8_t { Hypothesis, Silver, Gold, Crystallized, ReExamined };
enum class CognitiveLayer : uint8_t { LifeSkills, ProfessionalSkills, ExpertSkills };
enum class LifecycleState : uint8_t {
  Proposed,
  PendingApproval,
  Approved,
  Active,
  Deprecated,
  Retired,
  Rejected,
  Superseded,
};

}  // namespace vexl::skills

namespace vexl {
template <>
const EnumNames& enum_names<skills::SkillTier>();
template <>
const EnumNames& enum_names<skills::CognitiveLayer>();
template <>
const EnumNames& enum_names<skills::LifecycleState>();
}  // namespace vexl
