#include "skills/tier.h"

namespace vexl::skills {

SkillTier tier_for_score(double score) {
  if (score >= kCrystallizedAt) return SkillTier::Crystallized;
  if (score >= kGoldAt) return SkillTier::Gold;
  if (score >= kSilverAt) return SkillTier::Silver;
  return SkillTier::Hypothesis;
}

bool reexamine_threshold_breached(double previous_score, double current_score) {
  // The difference is rounded once, then compared: 0.5 - 0.3 is exactly 0.2
  // and triggers, 0.6 - 0.4 falls just short.
  const double drop = previous_score - current_score;
  if (drop >= kReexamineDrop) return true;
  for (double boundary : {kCrystallizedAt, kGoldAt, kSilverAt})
    if (previous_score >= boundary && current_score < boundary) return true;
  return false;
}

}  // namespace vexl::skills
