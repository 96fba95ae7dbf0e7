// Metamemory: how well an executive context supports an answer to its
// query before any answer is given. The assessment reads each selected
// record once more from the store (its stored envelope, never the bundle's
// copy) and measures query-term coverage, epistemic authority, evidence,
// source diversity, relevance and conflict, all in 32-bit floats in a fixed
// order. Its support confidence is retrieval support, not a probability of
// correctness. Recording an assessment writes a receipt (kind context_map)
// whose causal parents are the goal and the caller's evidence records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cognitive/executive_context.h"

namespace vexl {

inline constexpr std::string_view kMetamemorySource = "vexl:metamemory:v1";

struct MetamemoryPolicy {
  uint64_t min_evidence_items = 2;
  uint64_t min_independent_actors = 2;
  float min_query_coverage = 0.5f;
  float min_authority = 0.55f;
  float min_support_confidence = 0.6f;
  float max_conflict_pressure = 0.3f;
};

struct MetamemoryAssessment {
  std::string tenant_id;
  std::string query;
  std::optional<EventId> goal_event_id;
  uint64_t evidence_items = 0;
  uint64_t independent_actors = 0;
  uint64_t query_terms = 0;
  uint64_t covered_query_terms = 0;
  float query_coverage = 0;
  float authority_score = 0;
  float evidence_sufficiency = 0;
  float source_diversity = 0;
  float mean_relevance = 0;
  float conflict_pressure = 0;
  float support_confidence = 0;
  bool unknown = false;
  bool should_abstain = false;
  std::vector<std::string> reasons;
  bool support_confidence_is_not_correctness_probability = true;
  bool side_effect_executed = false;
  bool biological_equivalence_claimed = false;
};

// Compact JSON, the twenty keys in declared order.
std::string metamemory_assessment_json(const MetamemoryAssessment& a);
json::JResult<MetamemoryAssessment> parse_metamemory_assessment(std::string_view text);
json::JResult<MetamemoryPolicy> parse_metamemory_policy(std::string_view text);

// The query's terms: maximal runs of word characters, lower-cased, kept
// when the lower-cased form is at least 3 bytes; distinct, sorted.
std::vector<std::string> metamemory_query_terms(std::string_view query);

// Reads each selected record (EventNotFound when it is not live in the
// bundle's tenant; its envelope error when the envelope does not read),
// then checks the policy, then measures. Writes nothing.
Result<MetamemoryAssessment> assess_metamemory(const StorageEngine& engine,
                                               const ExecutiveContextBundle& bundle,
                                               const MetamemoryPolicy& policy);

struct MetamemoryReceiptResult {
  EventId receipt_event_id;
  std::optional<EventId> goal_event_id;
  std::vector<EventId> evidence;  // as passed, repeats kept
  float support_confidence = 0;
  bool unknown = false;
  bool should_abstain = false;
};
std::string metamemory_receipt_result_json(const MetamemoryReceiptResult& r);

// InvalidTenantId for an assessment whose tenant breaks the tenant rules,
// EventNotFound for the goal or the first evidence record not live in the
// tenant, then one write_epistemic.
Result<MetamemoryReceiptResult> record_metamemory(StorageEngine& engine,
                                                  const MetamemoryAssessment& assessment,
                                                  const std::vector<EventId>& evidence,
                                                  std::string actor,
                                                  std::optional<std::string> idempotency_key);

}  // namespace vexl
