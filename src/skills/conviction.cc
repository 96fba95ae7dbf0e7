/*
 * Scores a skill by a weighted sum and converts the inputs and the outcome from and to JSON.
 * Components and weights are both arrays of seven doubles, paired purely by index, and the name
 * tables in the header fix which index a JSON name means. Weights come either from a complete
 * record, through read_weights, or from the defaults with single values replaced by stored
 * payloads. The result carries its inputs along, so its JSON shows what the score was made from.
 * Nothing is kept between calls.
 */
#include "skills/conviction.h"

#include "core/typed_json.h"

namespace vexl::skills {
namespace {

// All seven fields are required in object form, and the array form needs all seven values, so a
// partial record is an error and is never filled up with defaults.
constexpr RecordShape kComponentsShape{"struct ConvictionComponents",
                                       "struct ConvictionComponents with 7 elements",
                                       kComponentNames, json::first_fields(7), 7};
constexpr RecordShape kWeightsShape{"struct ConvictionWeights",
                                    "struct ConvictionWeights with 7 elements", kWeightNames,
                                    json::first_fields(7), 7};

// read_record passes the position f of the matched name, so out is in table order whatever the
// order of the object's members. The first value that isn't a number ends the read with its error.
JResult<std::array<double, 7>> read_seven(const JsonValue& v, const RecordShape& shape) {
  std::array<double, 7> out{};
  VEXL_TRY(read_record(v, shape, [&](size_t f, const JsonValue& x) -> JResult<void> {
    VEXL_ASSIGN_OR_RETURN(out[f], read_f64(x));
    return {};
  }));
  return out;
}

// Taking the names as a reference to an array of exactly seven makes a table of another length
// fail to compile.
JsonValue seven_to_json(const std::array<double, 7>& values,
                        const std::string_view (&names)[7]) {
  JsonObject o;
  for (size_t i = 0; i < 7; ++i) o.set(std::string(names[i]), JsonValue(values[i]));
  return JsonValue(std::move(o));
}

}  // namespace

JResult<ConvictionComponents> read_components(const JsonValue& v) {
  VEXL_ASSIGN_OR_RETURN(auto values, read_seven(v, kComponentsShape));
  return ConvictionComponents{values};
}

JResult<ConvictionWeights> read_weights(const JsonValue& v) {
  VEXL_ASSIGN_OR_RETURN(auto values, read_seven(v, kWeightsShape));
  return ConvictionWeights{values};
}

// With the default weights and all components at 1, raw is 0.80 - 0.15 = 0.65. With only the two
// penalties at 1 it is -0.15, which gives score 0 and clamped true.
ConvictionResult compute_conviction(const ConvictionComponents& c, const ConvictionWeights& w) {
  const auto& x = c.values;
  const auto& k = w.values;
  // Left to right, each product rounded on its own (the build forbids
  // contraction into fused multiply-adds): the score is part of the contract.
  const double raw = k[0] * x[0] + k[1] * x[1] + k[2] * x[2] + k[3] * x[3] + k[4] * x[4] -
                     k[5] * x[5] - k[6] * x[6];
  ConvictionResult r;
  r.raw = raw;
  // Written as a negation so that NaN, which fails both comparisons, counts as clamped; the next
  // line still passes NaN through as the score.
  r.clamped = !(raw >= 0 && raw <= 1);
  r.score = raw < 0 ? 0.0 : (raw > 1 ? 1.0 : raw);
  r.components = c;
  r.weights_used = w;
  return r;
}

ConvictionWeights load_weights_from_payloads(const std::vector<JsonValue>& payloads) {
  ConvictionWeights w;
  for (const JsonValue& payload : payloads) {
    // The pointers /enforce_rules/component and /enforce_rules/value: plain
    // member names, so each resolves through objects only.
    const JsonValue* rules = payload.get("enforce_rules");
    const JsonValue* component = rules ? rules->get("component") : nullptr;
    const JsonValue* value = rules ? rules->get("value") : nullptr;
    // A payload lacking either member, or holding one of the wrong type, is skipped as a whole and
    // doesn't stop the later ones.
    if (!component || !component->is_string() || !value || !value->is_number()) continue;
    for (size_t i = 0; i < 7; ++i) {
      if (component->as_string() == kWeightNames[i]) {
        // The number is taken without a range check. For example, component "w3_maturity" with
        // value 0.5 sets values[2] and leaves the other six weights as they were.
        w.values[i] = value->number_as_f64();
        break;
      }
    }
  }
  return w;
}

JsonValue to_json(const ConvictionWeights& w) { return seven_to_json(w.values, kWeightNames); }

JsonValue to_json(const ConvictionResult& r) {
  JsonObject o;
  o.set("score", JsonValue(r.score));
  o.set("raw", JsonValue(r.raw));
  o.set("clamped", JsonValue(r.clamped));
  o.set("components", seven_to_json(r.components.values, kComponentNames));
  o.set("weights_used", to_json(r.weights_used));
  return JsonValue(std::move(o));
}

}  // namespace vexl::skills
