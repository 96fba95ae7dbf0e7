// Skill detection: recurring decisions, patterns and solutions whose stored
// vectors cluster, reported as candidates for reusable skills. Read-only and
// infallible once its arguments are accepted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"

namespace vexl {

class StorageEngine;

struct SkillExtractorConfig {
  // A record takes part when one of its tags equals one of these (an empty
  // list drops the condition).
  std::vector<std::string> tag_filter;
  // The smallest group reported, and the fewest eligible records worth
  // grouping at all.
  uint64_t min_occurrences = 3;
  uint64_t max_candidates = 5;
  // Inclusive: a record joins a group at exactly this similarity to its seed.
  float similarity_threshold = 0.85f;
};

struct SkillCandidate {
  std::string suggested_name;
  std::string description;
  std::vector<EventId> source_event_ids;  // seed first, then selection order
  uint64_t occurrence_count = 0;
  float avg_similarity = 1.0f;
};

// At most this many records of the window are considered.
inline constexpr size_t kSkillScanLimit = 10'000;

// Cosine of two vectors in float32: the dot product and both sums of squares
// each summed in index order. 0 for an empty vector, different lengths, a
// non-finite component or a norm product below 1e-10; otherwise clamped to
// [-1, 1] (NaN, reachable only when a sum overflows, stays NaN).
float skill_cosine(std::span<const float> a, std::span<const float> b);

// Greedy grouping over records already in selection order: each group's
// seed is the first record not yet in a group, and every later free record
// whose similarity to the seed reaches the threshold joins it. Groups below
// min_occurrences are dropped, and their members stay taken.
std::vector<SkillCandidate> group_skill_candidates(const std::vector<CausalRecord>& selected,
                                                   const SkillExtractorConfig& config);

// The tenant's records written in the last `hours` (at most kSkillScanLimit,
// newest first), grouped as above.
std::vector<SkillCandidate> detect_skills(StorageEngine& engine, std::string_view tenant,
                                          uint64_t hours, const SkillExtractorConfig& config);

}  // namespace vexl
