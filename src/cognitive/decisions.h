// The agent's prediction book and its human-in-the-loop gate.
//
// Hypotheses are predictions a caller resolves later against the record that
// observed the outcome; adaptation proposals are changes an agent asks a
// person to approve or reject. Neither carries a status: a status is derived
// on each request by walking the causal graph forward from the item (three
// hops) and taking the first record that validly decides it. A record
// decides an item only when it carries the decider's tag, is live in the
// item's tenant, holds a valid word and names the item by id in its payload:
// a decision on one item never leaks to another that it happens to descend
// from, and no other tenant can settle a tenant's items. The store never
// applies a proposal.
//
// Records are classified by memory type, tags, hypothesis data and payload
// members only, so one whose epistemic envelope does not read is judged like
// any other, and one record that cannot be read as a decider is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/error.h"
#include "engine/engine.h"

namespace vexl {

inline constexpr std::string_view kHypothesisTag = "hypothesis";
inline constexpr std::string_view kHypothesisResolutionTag = "hypothesis_resolution";
inline constexpr std::string_view kAdaptationProposalTag = "adaptation_proposal";
inline constexpr std::string_view kHitlDecisionTag = "hitl_decision";
inline constexpr std::string_view kLoop2Tag = "loop2";

inline constexpr double kHypothesisImportance = 0.7;
inline constexpr double kResolutionImportance = 0.75;
inline constexpr double kProposalImportance = 0.85;
inline constexpr double kDecisionImportance = 0.9;

// How far forward from an item a decider is looked for.
inline constexpr uint32_t kDecisionWalkDepth = 3;

enum class HypothesisStatus : uint8_t { Pending, Validated, Invalidated, Expired };
// The two outcomes a resolution may state.
enum class HypothesisOutcome : uint8_t { Validated, Invalidated };
enum class AdaptationDecisionStatus : uint8_t { PendingApproval, Approved, Rejected, NotFound };
enum class HitlDecision : uint8_t { Approved, Rejected };

// "pending", "validated", "invalidated", "expired".
std::string_view status_word(HypothesisStatus status);
// "pending_approval", "approved", "rejected"; empty for NotFound.
std::string_view status_word(AdaptationDecisionStatus status);
// Exact, case-sensitive words; nullopt for anything else.
std::optional<HypothesisOutcome> parse_hypothesis_outcome(std::string_view word);
std::optional<HitlDecision> parse_hitl_decision(std::string_view word);

// Memory type hypothesis with hypothesis data.
bool is_hypothesis_record(const CausalRecord& record);
// Tagged "adaptation_proposal" and not a summary: a summary copies the
// dominant tags of what it summarises, which makes it no proposal.
bool is_adaptation_proposal(const CausalRecord& record);

// ---- hypotheses

struct HypothesisInput {
  MemoryScope scope = MemoryScope::Workspace;
  std::string prediction;
  JsonValue expected_outcome = JsonValue::object();
  std::optional<HybridTimestamp> resolution_deadline;
  // Stored only when finite, in the payload and in the hypothesis data
  // alike, so the record reads back the same after a reopen.
  std::optional<double> confidence;
};

// The record write_hypothesis stores (not yet written).
CausalRecord make_hypothesis_record(const TenantId& tenant, HypothesisInput input);
// Writes one hypothesis through the full write path, in one transaction.
Result<EventId> write_hypothesis(StorageEngine& engine, const TenantId& tenant,
                                 HypothesisInput input);
// Writes a resolution of `hypothesis` by `outcome`, in the hypothesis's
// tenant, citing both. Earlier resolutions are not consulted: the first
// valid one in the walk stands. Internal errors name a missing id or a
// record that is no hypothesis; since a cause must be live in the writing
// tenant, a soft-deleted hypothesis, or an outcome that is soft-deleted or
// of another tenant, is refused with EventNotFound naming it.
Result<EventId> resolve_hypothesis(StorageEngine& engine, const EventId& hypothesis,
                                   const EventId& outcome, HypothesisOutcome status);
// The derived status at wall time `now_ms` (expiry: deadline before
// (now_ms, 0)); nullopt when no record has the id or it is no hypothesis.
// Adds one to causal_traces when it walks.
std::optional<HypothesisStatus> hypothesis_status_at(const StorageEngine& engine,
                                                     const EventId& hypothesis, uint64_t now_ms);
// The same at the system real-time clock.
std::optional<HypothesisStatus> hypothesis_status(const StorageEngine& engine,
                                                  const EventId& hypothesis);

struct PendingHypothesis {
  EventId event_id;
  HybridTimestamp write_ts;
  std::string prediction;
  std::optional<double> confidence;
  std::optional<HybridTimestamp> resolution_deadline;
};
// The hypotheses among the tenant's newest `limit` visible records (of every
// kind) whose status at `now_ms` is pending, newest first.
std::vector<PendingHypothesis> list_pending_hypotheses_at(const StorageEngine& engine,
                                                          std::string_view tenant, size_t limit,
                                                          uint64_t now_ms);
std::vector<PendingHypothesis> list_pending_hypotheses(const StorageEngine& engine,
                                                       std::string_view tenant, size_t limit);

// ---- adaptation proposals and human decisions

struct ProposalInput {
  MemoryScope scope = MemoryScope::Workspace;
  JsonValue proposal;
  std::vector<EventId> evidence;     // kept in order, repeats kept
  std::optional<double> confidence;  // stored only when finite
};

CausalRecord make_proposal_record(const TenantId& tenant, ProposalInput input);
// Writes one proposal; every evidence id must name a live record of the
// tenant (else EventNotFound naming it) and the count must be within the
// causal-parent limit (the write path checks both).
Result<EventId> propose_adaptation(StorageEngine& engine, const TenantId& tenant,
                                   ProposalInput input);
// Writes an operator's decision on a proposal, in the proposal's tenant,
// citing it. Earlier decisions are not consulted: the first valid one
// stands. Internal errors name a missing id or a record that is no
// proposal; a soft-deleted proposal is refused with EventNotFound (a cause
// must be live).
Result<EventId> record_hitl_decision(StorageEngine& engine, const EventId& proposal,
                                     HitlDecision decision, std::string operator_name,
                                     std::optional<std::string> rationale);
// NotFound when no record has the id or it is no proposal. Adds one to
// causal_traces when it walks.
AdaptationDecisionStatus adaptation_decision_status(const StorageEngine& engine,
                                                    const EventId& proposal);

struct PendingAdaptation {
  EventId event_id;
  HybridTimestamp write_ts;
  std::optional<double> confidence;          // the payload's number, if any
  std::optional<std::string> proposal_kind;  // the proposal's text `kind`
};
// The proposals among the tenant's newest `limit` visible records (of every
// kind) still awaiting a decision, newest first.
std::vector<PendingAdaptation> list_pending_adaptations(const StorageEngine& engine,
                                                        std::string_view tenant, size_t limit);

}  // namespace vexl
