// Scoring of recall hits, the token budget, retention states and the
// token-overlap measure: the pure parts of ranked recall, kept apart from
// the engine so tools and tests can drive them directly.
//
// Every score is a 32-bit float computed one rounded step at a time in a
// fixed order (the build forbids fast-math and contraction), so a reference
// implementation in numpy float32 reproduces it bit for bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/causal_record.h"
#include "core/epistemic.h"

namespace vexl {

// The five weighted components of a hit's score.
struct ScoreBreakdown {
  float similarity = 0, recency = 0, causal_proximity = 0, importance = 0, tag_overlap = 0;
  // Added left to right.
  float total() const { return (((similarity + recency) + causal_proximity) + importance) + tag_overlap; }
  friend bool operator==(const ScoreBreakdown&, const ScoreBreakdown&) = default;
};

struct RecallHit {
  CausalRecord record;
  float score = 0;
  ScoreBreakdown breakdown;
  bool pinned = false;  // the pinned rule set the score
};

// The weights; lexical mode stores its word match in `tag_overlap`.
inline constexpr float kWeightSimilarity = 0.40f;
inline constexpr float kWeightRecency = 0.20f;
inline constexpr float kWeightImportance = 0.15f;
inline constexpr float kWeightTags = 0.10f;
inline constexpr float kLexicalWeightRecency = 0.25f;
inline constexpr float kLexicalWeightMatch = 0.60f;
inline constexpr double kPinnedHint = 0.95;
inline constexpr float kPinnedHintWeight = 0.15f;
inline constexpr uint64_t kRecencyHalfLifeMs = 86'400'000;
inline constexpr size_t kQueryWordMinBytes = 3;
inline constexpr size_t kTokenMinBytes = 2;

// The query's distinct words of at least 3 bytes, lower-cased, sorted.
std::vector<std::string> query_words(std::string_view query);

// Half-life decay of the record's age at `now_ms`, capped at 1.
float recency_score(const CausalRecord& record, uint64_t now_ms);
// The same for a record stamped at `wall_ms`.
float recency_at(uint64_t wall_ms, uint64_t now_ms);
// The share of `words` found inside at least one lower-cased tag.
float tag_score(const CausalRecord& record, const std::vector<std::string>& words);
float tag_score(const std::vector<std::string>& tags, const std::vector<std::string>& words);
// The share of `words` found inside the lower-cased payload JSON and tags.
float lexical_score(const CausalRecord& record, const std::vector<std::string>& words);

// Vector mode: similarity, recency, importance and tag overlap.
ScoreBreakdown score_record(const CausalRecord& record, uint64_t now_ms,
                            const std::vector<std::string>& words, float similarity);
// NaN and values outside [0, 1] never reach a score.
inline float clamp_unit(float x) {
  if (!(x > 0.0f)) return 0.0f;
  return x > 1.0f ? 1.0f : x;
}
// score_record from what it reads of the record: its recency_score, its
// importance converted to float and its tag_score. Inline: recall works
// it out for thousands of listed records.
inline ScoreBreakdown score_fields(float recency, float importance, float tags,
                                   float similarity) {
  ScoreBreakdown b;
  b.similarity = kWeightSimilarity * clamp_unit(similarity);
  b.recency = kWeightRecency * recency;
  b.importance = kWeightImportance * clamp_unit(importance);
  b.tag_overlap = kWeightTags * std::min(tags, 1.0f);
  return b;
}
// Lexical mode: recency, importance and the lexical match.
ScoreBreakdown score_lexical(const CausalRecord& record, uint64_t now_ms,
                             const std::vector<std::string>& words);

// The pinned score when the pinned rule applies (recall asked for pinned
// records and the hint is at least 0.95), else none. At least 1.1425, above
// every unpinned total (at most 1).
std::optional<float> pinned_score(const CausalRecord& record, bool include_pinned);
// The same for a record whose importance hint is `hint`.
std::optional<float> pinned_score(const std::optional<double>& hint, bool include_pinned);

// Keeps the longest prefix of `hits` whose payload bytes (compact JSON)
// fit in budget_tokens * 4 bytes; the first hit is always kept.
void apply_budget(std::vector<RecallHit>& hits, uint64_t budget_tokens);
// The same cut taken one hit at a time: admit is false for the first hit
// that apply_budget would drop (and every later one is dropped with it).
class BudgetCut {
 public:
  explicit BudgetCut(uint64_t budget_tokens);
  bool admit(const RecallHit& hit);

 private:
  uint64_t allowance_;
  uint64_t used_ = 0;
  uint64_t count_ = 0;
  std::string payload_json_;  // reused: each kept hit's payload is written here to be counted
};

// A record's retention state, derived from its retention receipts.
enum class RetentionState : uint8_t { Active, Suppressed, Quarantined, Retired };
inline constexpr std::string_view kRetentionSource = "vexl:retention-lifecycle:v1";
std::string_view retention_state_name(RetentionState state);
// Exact text of one of the four names, else none.
std::optional<RetentionState> parse_retention_state(std::string_view text);
// The record a retention receipt is about and the state it sets: `effect`
// (whose envelope is `envelope`) is a receipt only when its envelope source
// is the retention lifecycle's and its payload names a record under
// "target_event_id" (an id in its canonical text) with a state word under
// "retention_state". A receipt also cites its evidence, and only the record
// it names takes its state.
std::optional<std::pair<EventId, RetentionState>> retention_receipt(
    const CausalRecord& effect, const EpistemicEnvelope& envelope);

// Distinct lower-cased words of at least 2 bytes, sorted.
std::vector<std::string> tokens(std::string_view text);
// The share of a's words that are also b's words; 0 when a has none.
float token_overlap(std::string_view a, std::string_view b);

// An item of the subject-aware epistemic recall, which fills every field.
struct EpistemicRecallExplanation {
  bool exact_subject_match = false;
  float subject_overlap = 0;
  float cue_overlap = 0;
  float confidence_contribution = 0;
  float recency_contribution = 0;
  std::vector<std::string> reasons;
};

struct EpistemicRecallItem {
  CausalRecord record;
  EpistemicEnvelope envelope;
  float score = 0;
  EpistemicRecallExplanation explanation;
};

}  // namespace vexl
