// Subject-aware epistemic recall: the tenant's current typed records ranked
// by subject match, cue overlap, kind, stated confidence and age, with an
// explanation per item, coverage counts and context warnings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/engine.h"
#include "engine/recall.h"

namespace vexl {

struct EpistemicRecallCoverage {
  uint64_t scanned = 0, typed_current = 0, exact_subject_candidates = 0,
           partial_subject_candidates = 0, returned = 0;
};

struct EpistemicRecallReport {
  std::vector<EpistemicRecallItem> items;
  EpistemicRecallCoverage coverage;
  std::vector<std::string> warnings;
};

struct EpistemicRecallQuery {
  std::string cue;
  std::string tenant;
  std::optional<std::string> subject;
  std::optional<MemoryKind> kind;
  uint64_t top_k = 10;
  uint64_t budget_tokens = 4000;
};

// InputValidation for a query without cue or subject, top_k outside
// 1..=1000, or a zero budget. A record whose envelope cannot be read is
// left out, like a record whose retention state cannot be found.
Result<EpistemicRecallReport> recall_epistemic(StorageEngine& engine, const EpistemicRecallQuery& q);

// The report as compact JSON text.
std::string epistemic_report_to_json(const EpistemicRecallReport& report);

}  // namespace vexl
