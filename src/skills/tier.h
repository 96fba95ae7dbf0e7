// Tiers of a composite maturity score, and when a falling score calls for
// the skill to be examined again.
#pragma once

#include "skills/types.h"

namespace vexl::skills {

// Lowest score of each tier; below the silver boundary is "hypothesis".
inline constexpr double kCrystallizedAt = 0.85;
inline constexpr double kGoldAt = 0.65;
inline constexpr double kSilverAt = 0.40;
// A fall by at least this much calls for re-examination within a tier.
inline constexpr double kReexamineDrop = 0.20;

// No clamping: any score maps, and NaN (failing every comparison) is a
// hypothesis. Never yields ReExamined, which only the host assigns.
SkillTier tier_for_score(double score);

// True when the score fell by kReexamineDrop or more, or fell from at or
// above a tier boundary to strictly below it. A rise, or NaN anywhere, never
// triggers.
bool reexamine_threshold_breached(double previous_score, double current_score);

}  // namespace vexl::skills
