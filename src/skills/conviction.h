// Conviction in a candidate skill: five weighted supports minus two
// weighted penalties, clamped to [0, 1]; and the weights, by default or as
// the host's stored weight payloads set them.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "skills/json_fields.h"

namespace vexl::skills {

// posterior, dtw_density, maturity, refs_depth, recency (supports), then
// causal_contradiction, freshness_penalty (penalties). No range is checked.
struct ConvictionComponents {
  std::array<double, 7> values{};
};

// w1_posterior .. w5_recency, p1_causal_contradiction, p2_freshness_penalty,
// each applying to the component at the same index.
struct ConvictionWeights {
  std::array<double, 7> values{0.05, 0.20, 0.35, 0.10, 0.10, 0.05, 0.10};
};

inline constexpr std::string_view kComponentNames[7] = {
    "posterior", "dtw_density",          "maturity",         "refs_depth",
    "recency",   "causal_contradiction", "freshness_penalty"};
inline constexpr std::string_view kWeightNames[7] = {
    "w1_posterior", "w2_dtw_density",          "w3_maturity",         "w4_refs_depth",
    "w5_recency",   "p1_causal_contradiction", "p2_freshness_penalty"};

struct ConvictionResult {
  double score = 0.0;  // raw clamped to [0, 1]; NaN when raw is
  double raw = 0.0;
  bool clamped = false;  // raw not within [0, 1]
  ConvictionComponents components;
  ConvictionWeights weights_used;
};

// All seven members required, each any JSON number.
JResult<ConvictionComponents> read_components(const JsonValue& v);
JResult<ConvictionWeights> read_weights(const JsonValue& v);

ConvictionResult compute_conviction(const ConvictionComponents& c, const ConvictionWeights& w);

// Starts from the defaults; each payload whose /enforce_rules/component is
// exactly a weight name and whose /enforce_rules/value is a number sets that
// weight, later payloads overriding earlier ones. Anything else is ignored.
ConvictionWeights load_weights_from_payloads(const std::vector<JsonValue>& payloads);

JsonValue to_json(const ConvictionWeights& w);
JsonValue to_json(const ConvictionResult& r);

}  // namespace vexl::skills
