// Executive context: the bounded, authority-aware working context an agent
// gets for one query of one tenant. Assembly recalls the tenant's typed
// memories once, orders them (directives first, then by score, then by id)
// and admits them one by one under a policy of budgets, caps and
// thresholds; every candidate left out is kept with its reason. The bundle
// only travels as JSON text in the caller's hands; recording it writes an
// audit receipt (an epistemic record of kind context_map) that names the
// goal and every admitted record as its causal parents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/epistemic.h"
#include "core/error.h"
#include "core/event_id.h"
#include "core/json_reader.h"

namespace vexl {

class StorageEngine;

inline constexpr std::string_view kExecutiveContextSource = "vexl:executive-context:v1";

struct ExecutiveContextPolicy {
  uint64_t budget_tokens = 8000;
  uint64_t max_items = 32;
  float min_relevance_score = 0.10f;
  double min_confidence = 0.5;
  uint64_t max_per_subject = 2;
  bool allow_provisional = true;
  bool allow_contested = false;
  bool prioritize_directives = true;
  friend bool operator==(const ExecutiveContextPolicy&, const ExecutiveContextPolicy&) = default;
};

// In the order of their indexes, which is also the order of the names.
enum class ExclusionReason : uint8_t {
  Invalidated,
  Contested,
  ProvisionalDisallowed,
  LowConfidence,
  LowRelevance,
  SubjectDiversityLimit,
  TokenBudget,
  ItemLimit,
};
std::string_view exclusion_reason_name(ExclusionReason reason);

struct ContextExclusion {
  EventId event_id;
  ExclusionReason reason = ExclusionReason::Invalidated;
  std::string detail;
  friend bool operator==(const ContextExclusion&, const ContextExclusion&) = default;
};

struct WorkingContextItem {
  CausalRecord record;
  float relevance_score = 0;
  uint64_t estimated_tokens = 0;
  // The four envelope copies are all absent for a record without one.
  std::optional<MemoryKind> kind;
  std::optional<EpistemicStatus> status;
  std::optional<double> confidence;
  std::optional<std::string> subject;
  bool directive_priority = false;
};

struct ExecutiveContextBundle {
  std::string tenant_id;
  std::string query;
  std::optional<EventId> goal_event_id;
  std::vector<WorkingContextItem> selected;
  std::vector<ContextExclusion> excluded;
  uint64_t used_tokens = 0;
  uint64_t budget_tokens = 0;
  bool truncated = false;
  // Assembly only reads and ranks: nothing is executed.
  bool side_effect_executed = false;
  bool biological_equivalence_claimed = false;
};

// The token estimate every executive budget is measured in: a quarter of
// the payload's compact JSON bytes, rounded up, at least 1. It is the
// working-memory cache's own rule, so a context fits a session the same way.
uint64_t estimate_tokens(const CausalRecord& record);

// Compact JSON text, keys in declared order (records in their own form).
std::string executive_bundle_json(const ExecutiveContextBundle& bundle);
// Readers of the whole text (only whitespace may follow): object form with
// keys in any order, unknown keys skipped, or array form of exactly the
// fields. The error text is the JSON reader's, with its position.
json::JResult<ExecutiveContextBundle> parse_executive_bundle(std::string_view text);
json::JResult<ExecutiveContextPolicy> parse_executive_policy(std::string_view text);
json::JResult<ExclusionReason> read_exclusion_reason(json::Reader& r);

// InputValidation for a zero count or a threshold that is not finite or
// outside [0, 1].
Result<void> check_executive_policy(const ExecutiveContextPolicy& policy);

// One recall hit as the admission sees it.
struct ExecutiveCandidate {
  CausalRecord record;
  float score = 0;
  std::optional<EpistemicEnvelope> envelope;
};

// Sorts the candidates (prioritised directives first, score by IEEE total
// order descending, id ascending) and admits them under `policy`, filling
// selected, excluded, used_tokens, budget_tokens and truncated of `bundle`.
// Every candidate ends in exactly one of the two lists. Pure.
void admit_executive_candidates(std::vector<ExecutiveCandidate> candidates,
                                const ExecutiveContextPolicy& policy,
                                ExecutiveContextBundle& bundle);

// Assembles the bundle for `query`: checks the policy and the query, looks
// the goal up (live in the tenant), recalls once (tag "epistemic", pinned
// included) and admits. A hit whose envelope does not read or validate is
// treated as no typed memory at all and left out of both lists. Writes
// nothing.
Result<ExecutiveContextBundle> assemble_executive_context(
    StorageEngine& engine, std::string_view query, std::string_view tenant,
    const std::optional<EventId>& goal, const ExecutiveContextPolicy& policy);

struct ExecutiveContextReceiptResult {
  EventId receipt_event_id;
  std::optional<EventId> goal_event_id;
  std::vector<EventId> selected;  // bundle order, repeats kept
  std::vector<ContextExclusion> excluded;
  uint64_t used_tokens = 0;
  uint64_t budget_tokens = 0;
};
std::string executive_receipt_result_json(const ExecutiveContextReceiptResult& result);

// Writes the audit receipt of `bundle`: InvalidTenantId for a bundle whose
// tenant breaks the tenant rules, EventNotFound for a goal or admitted
// record that is not live in the tenant (checked in order, before any
// write), then one write_epistemic.
Result<ExecutiveContextReceiptResult> record_executive_context(
    StorageEngine& engine, const ExecutiveContextBundle& bundle, std::string actor,
    std::optional<std::string> idempotency_key);

// Shared by the two receipt writers: the record of `id` when it is live in
// `tenant` (exists, same tenant byte for byte, no deletion mark), else
// EventNotFound for `id`.
Result<CausalRecord> live_record(const StorageEngine& engine, const EventId& id,
                                 std::string_view tenant);
// `id` appended to `parents` unless already among them.
void add_parent(std::vector<EventId>& parents, const EventId& id);

}  // namespace vexl
