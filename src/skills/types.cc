/*
 * Ties each value of the three registry enumerations to its word, through one enum_names
 * specialisation apiece that hands out a table built on first use.
 */
#include "skills/types.h"

namespace vexl {
namespace {
// Position decides: each list must keep the order of its enum's declaration, and a new value needs
// its word at the same index.
constexpr std::string_view kTierWords[] = {"hypothesis", "silver", "gold", "crystallized",
                                           "re_examined"};
constexpr std::string_view kLayerWords[] = {"life_skills", "professional_skills",
                                            "expert_skills"};
constexpr std::string_view kStateWords[] = {"proposed", "pending_approval", "approved",
                                            "active",   "deprecated",       "retired",
                                            "rejected", "superseded"};
}  // namespace

template <>
const EnumNames& enum_names<skills::SkillTier>() {
  static const EnumNames n{kTierWords, {}};
  return n;
}
template <>
const EnumNames& enum_names<skills::CognitiveLayer>() {
  static const EnumNames n{kLayerWords, {}};
  return n;
}
template <>
const EnumNames& enum_names<skills::LifecycleState>() {
  static const EnumNames n{kStateWords, {}};
  return n;
}

}  // namespace vexl
