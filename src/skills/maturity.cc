/*
 * Scores a skill from 0 to 1 on three separate grounds and blends them by weight. compute_maturity
 * normalises the weights, calls one scorer per ground and rounds the blend; the scorers read the
 * entry and the loosely shaped payload and treat absent evidence as zero or as no bonus.
 */
#include "skills/maturity.h"

#include <algorithm>
#include <cmath>

namespace vexl::skills {
namespace {

double empirical_score(const JsonValue& payload) {
  const JsonValue* evidence = payload.get("empirical_evidence");
  if (!evidence || !evidence->is_object()) return 0.0;
  // 300 samples give (300 - 100) / 400 * 0.4 + 0.5 = 0.7; a positive headline lifts that to 0.8.
  double score = 0.0;
  if (const JsonValue* total = evidence->get("samples_total"); total && total->is_number()) {
    // Pieces meet at 0.5 (100 samples), 0.9 (500) and 1.0 (1000).
    const double n = total->number_as_f64();
    if (n <= 0)
      score = 0.0;
    else if (n < 100)
      score = n / 200;
    else if (n < 500)
      score = (n - 100) / 400 * 0.4 + 0.5;
    else if (n < 1000)
      score = (n - 500) / 500 * 0.1 + 0.9;
    else
      score = 1.0;
  }
  if (const JsonValue* headlines = evidence->get("headline_results");
      headlines && headlines->is_array()) {
    for (const JsonValue& h : headlines->as_array()) {
      if (h.is_string() && h.as_string().find("edge=+") != std::string::npos) {
        score = std::min(score + 0.1, 1.0);
        // One bonus at most, however many headlines match.
        break;
      }
    }
  }
  return round4(std::clamp(score, 0.0, 1.0));
}

double theoretical_score(size_t references) {
  static constexpr double kByCount[] = {0.0, 0.4, 0.7, 1.0};
  // Three references already give 1.0; the cap also keeps the index inside the table.
  return kByCount[std::min<size_t>(references, 3)];
}

double user_score(const SkillRegistryEntry& entry, const JsonValue& payload, const UtcTime& now) {
  if (entry.state != LifecycleState::Approved && entry.state != LifecycleState::Active) return 0.0;
  double score = 0.4;
  if (const JsonValue* validation = payload.get("user_validation")) {
    const JsonValue* chat = validation->get("tavrin_approval_chat_date");
    if (chat && !chat->is_null()) score = 0.8;
  }
  if (entry.graduated_at) {
    const double days = static_cast<double>(whole_seconds_between(*entry.graduated_at, now)) / 86400.0;
    // Exactly seven days earns nothing. Approved without a chat date, ten days on: 0.4 + 0.2 =
    // 0.6.
    if (days > 7.0) score += 0.2;
  }
  return round4(std::min(score, 1.0));
}

}  // namespace

double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

MaturityScores compute_maturity(const SkillRegistryEntry& entry, const JsonValue& payload,
                                const MaturityWeights& weights, const UtcTime& now) {
  const double sum = (weights[0] + weights[1]) + weights[2];
  // A NaN sum is not <= 0: NaN weights go through and make the composite NaN.
  MaturityWeights w = kDefaultMaturityWeights;
  // Weights 2, 1, 1 become 0.5, 0.25, 0.25; a zero or negative sum leaves the defaults in place.
  if (!(sum <= 0)) w = {weights[0] / sum, weights[1] / sum, weights[2] / sum};
  const auto [we, wt, wu] = w;
  MaturityScores m;
  m.empirical = empirical_score(payload);
  m.theoretical = theoretical_score(entry.research_references.size());
  m.user = user_score(entry, payload, now);
  m.composite = round4((we * m.empirical + wt * m.theoretical) + wu * m.user);
  return m;
}

JsonValue to_json(const MaturityScores& m) {
  JsonObject o;
  o.set("composite", JsonValue(m.composite));
  o.set("empirical", JsonValue(m.empirical));
  o.set("theoretical", JsonValue(m.theoretical));
  o.set("user", JsonValue(m.user));
  return JsonValue(std::move(o));
}

}  // namespace vexl::skills
