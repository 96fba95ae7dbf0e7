// A skill's maturity: empirical support (samples and a positive headline
// edge), theoretical support (research references) and user support
// (approval state, chat approval, graduation age), and their weighted
// composite, which tier_for_score maps to a tier.
#pragma once

#include <array>

#include "core/json_value.h"
#include "skills/entry.h"
#include "skills/utc_time.h"

namespace vexl::skills {

// (empirical, theoretical, user).
using MaturityWeights = std::array<double, 3>;
inline constexpr MaturityWeights kDefaultMaturityWeights = {0.40, 0.30, 0.30};

struct MaturityScores {
  double composite = 0.0;  // NaN when the weights are NaN or infinite
  double empirical = 0.0;
  double theoretical = 0.0;
  double user = 0.0;
};

// Rounds to four decimals, halves away from zero.
double round4(double x);

// `payload` is read by path and never validated: a member that is missing or
// of another type counts as absent. `now` dates the graduation age.
MaturityScores compute_maturity(const SkillRegistryEntry& entry, const JsonValue& payload,
                                const MaturityWeights& weights, const UtcTime& now);

// {"composite", "empirical", "theoretical", "user"}; a NaN composite is
// written as null.
JsonValue to_json(const MaturityScores& m);

}  // namespace vexl::skills
