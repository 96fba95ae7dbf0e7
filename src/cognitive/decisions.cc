/*
 * Keeps hypotheses and adaptation proposals, and the decisions about them, as separate causal
 * records, and works out an item's status from the graph each time it is asked. Settling an item
 * writes a new record that has the item among its causes and names it in the payload; the item
 * itself is not rewritten. A status query walks forward from the item to the first record that
 * validly decides it, and falls back to pending, or to expired for a hypothesis past its deadline.
 * The listings scan a tenant for items and keep those whose status is still pending.
 */
#include "cognitive/decisions.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "mvcc/hlc_clock.h"

namespace vexl {
namespace {

// Both tables are indexed by the numeric value of their status enum, so the order of the words has
// to follow the order of the enumerators.
constexpr std::string_view kHypothesisWords[] = {"pending", "validated", "invalidated", "expired"};
constexpr std::string_view kAdaptationWords[] = {"pending_approval", "approved", "rejected", ""};

bool has_tag(const CausalRecord& r, std::string_view tag) {
  return std::find(r.tags.begin(), r.tags.end(), tag) != r.tags.end();
}

// A JSON number only when there is a finite value to store.
JsonValue confidence_value(const std::optional<double>& c) {
  return c && std::isfinite(*c) ? JsonValue(*c) : JsonValue();
}

// Whether the payload member `member` is text that reads as `id`.
bool names_item(const CausalRecord& r, std::string_view member, const EventId& id) {
  const JsonValue* v = r.payload.get(member);
  if (!v || !v->is_string()) return false;
  // Ids are compared after parsing, not as text. Text that does not parse names nothing, so the
  // record is passed over instead of causing an error.
  const std::optional<EventId> named = EventId::parse(v->as_string());
  return named && *named == id;
}

// The text of payload member `member` when it is one.
const std::string* payload_text(const CausalRecord& r, std::string_view member) {
  // The pointer leads into the record's own payload, so it is valid only while that record lives
  // and is unchanged.
  const JsonValue* v = r.payload.get(member);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// A new record as the writers here build it: every field not named keeps
// the value CausalRecord::make gives it (actor "system", no key, no hint).
CausalRecord new_record(const TenantId& tenant, MemoryScope scope, MemoryType type,
                        JsonObject payload, std::initializer_list<std::string_view> tags,
                        double importance, std::vector<EventId> causes) {
  CausalRecord r = CausalRecord::make(tenant, scope, type, JsonValue(std::move(payload)));
  for (std::string_view tag : tags) r.tags.emplace_back(tag);
  r.importance = importance;
  r.caused_by = std::move(causes);
  return r;
}

// The tenant of a stored item, which a record deciding it is written in.
Result<TenantId> tenant_of(const CausalRecord& item) {
  std::string why;
  // The stored tenant is plain text, while building a record takes a TenantId, so it is parsed
  // again here. Text that fails to parse becomes an invalid-tenant error and nothing is written.
  std::optional<TenantId> tenant = TenantId::parse(item.tenant_id, &why);
  if (!tenant) return unexpected(VexlError::invalid_tenant(why));
  return std::move(*tenant);
}

bool live_in(const CausalRecord& r, std::string_view tenant) {
  return r.tenant_id == tenant && !r.deleted_at;
}

// What makes a record decide an item of one kind: its tag, the payload
// member that must name the item, and the member holding the decision word.
struct DeciderRule {
  std::string_view tag;
  std::string_view names_member;
  std::string_view word_member;
};
// The tags and member names here must match what resolve_hypothesis and record_hitl_decision
// write. If one side changes alone, new decisions are no longer recognised and their items stay
// pending.
constexpr DeciderRule kResolutionRule{kHypothesisResolutionTag, "resolves_hypothesis", "status"};
constexpr DeciderRule kDecisionRule{kHitlDecisionTag, "resolves_proposal", "decision"};

// The walk both statuses share: the records up to kDecisionWalkDepth hops
// forward of `item`, in the graph's breadth-first order (every direct effect
// before any depth-2 one), each read at its newest version. The first that
// follows `rule`, is live in the item's tenant, names the item and holds a
// word `verdict_of` accepts settles it. Records no longer stored, and any
// that fail one test, are passed over.
template <class Verdict, class VerdictOf>
std::optional<Verdict> first_verdict(const StorageEngine& engine, const CausalRecord& item,
                                     const DeciderRule& rule, VerdictOf&& verdict_of) {
  EngineStats::add(engine.stats().causal_traces);
  const std::vector<DagEdge> edges =
      engine.dag()->trace(item.event_id, TraceDirection::Forward, kDecisionWalkDepth);
  for (const DagEdge& edge : edges) {
    const std::optional<CausalRecord> r = engine.get(edge.to);
    // Being downstream of the item is not enough, which is why the name is tested. If H1 is
    // resolved with hypothesis H2 as its outcome event, the resolution has both as causes and is a
    // direct effect of H2 as well. It names only H1, so it does not settle H2.
    if (!r || !has_tag(*r, rule.tag) || !live_in(*r, item.tenant_id) ||
        !names_item(*r, rule.names_member, item.event_id))
      continue;
    const std::string* word = payload_text(*r, rule.word_member);
    if (!word) continue;
    // A word the caller does not accept yields no verdict, and the walk goes on to later records
    // instead of stopping at this one.
    if (std::optional<Verdict> v = verdict_of(*word)) return v;
  }
  return std::nullopt;
}

// The caller must have checked is_hypothesis_record, because the typed hypothesis data is
// dereferenced without a test.
HypothesisStatus status_of_hypothesis(const StorageEngine& engine, const CausalRecord& hyp,
                                      uint64_t now_ms) {
  auto verdict = [](std::string_view word) -> std::optional<HypothesisStatus> {
    const std::optional<HypothesisOutcome> outcome = parse_hypothesis_outcome(word);
    if (!outcome) return std::nullopt;
    return *outcome == HypothesisOutcome::Validated ? HypothesisStatus::Validated
                                                     : HypothesisStatus::Invalidated;
  };
  // A verdict is looked for before the deadline is considered, so a hypothesis resolved late reads
  // as validated or invalidated, not expired.
  if (auto settled = first_verdict<HypothesisStatus>(engine, hyp, kResolutionRule, verdict))
    return *settled;
  // Compared as (wall_ms, logical): a deadline is never truncated to the
  // 48-bit packed width, and one in the current millisecond is not past.
  const std::optional<HybridTimestamp>& deadline = hyp.hypothesis->resolution_deadline;
  // With a deadline of {5000, 0}, now_ms 5000 still gives Pending and 5001 gives Expired. Without
  // a deadline a hypothesis never expires.
  if (deadline && *deadline < HybridTimestamp{now_ms, 0}) return HypothesisStatus::Expired;
  return HypothesisStatus::Pending;
}

// Unlike a hypothesis, a proposal has no deadline here: it waits as PendingApproval until a
// decision is found.
AdaptationDecisionStatus status_of_proposal(const StorageEngine& engine,
                                            const CausalRecord& proposal) {
  auto verdict = [](std::string_view word) -> std::optional<AdaptationDecisionStatus> {
    const std::optional<HitlDecision> d = parse_hitl_decision(word);
    if (!d) return std::nullopt;
    return *d == HitlDecision::Approved ? AdaptationDecisionStatus::Approved
                                        : AdaptationDecisionStatus::Rejected;
  };
  return first_verdict<AdaptationDecisionStatus>(engine, proposal, kDecisionRule, verdict)
      .value_or(AdaptationDecisionStatus::PendingApproval);
}

// The ids of the tenant's newest `limit` visible records that `keep`
// accepts, newest first. Only ids are kept: the scan hands records over in
// place and must not call back into the engine.
template <class Keep>
std::vector<EventId> scanned_ids(const StorageEngine& engine, std::string_view tenant,
                                 size_t limit, Keep&& keep) {
  std::vector<EventId> ids;
  // The limit caps the records scanned, not the ids returned, since the scan is not told what keep
  // decided. With a limit of 100 and three matches among those records, three ids come back, and
  // older matches are not reached.
  engine.visit_scan(tenant, std::nullopt, std::nullopt, limit, [&](const CausalRecord& r) {
    if (keep(r)) ids.push_back(r.event_id);
  });
  return ids;
}

}  // namespace

std::string_view status_word(HypothesisStatus status) {
  return kHypothesisWords[static_cast<size_t>(status)];
}

std::string_view status_word(AdaptationDecisionStatus status) {
  return kAdaptationWords[static_cast<size_t>(status)];
}

// The match is exact, including case. "pending" and "expired" are statuses but not outcomes, so a
// resolution record carrying either one settles nothing.
std::optional<HypothesisOutcome> parse_hypothesis_outcome(std::string_view word) {
  if (word == "validated") return HypothesisOutcome::Validated;
  if (word == "invalidated") return HypothesisOutcome::Invalidated;
  return std::nullopt;
}

// Has to accept the words status_word gives for Approved and Rejected, because
// record_hitl_decision stores those and status_of_proposal reads them back through here.
std::optional<HitlDecision> parse_hitl_decision(std::string_view word) {
  if (word == "approved") return HitlDecision::Approved;
  if (word == "rejected") return HitlDecision::Rejected;
  return std::nullopt;
}

// Both conditions matter: the status and listing code dereferences the typed data on the strength
// of this test alone.
bool is_hypothesis_record(const CausalRecord& record) {
  return record.mem_type == MemoryType::Hypothesis && record.hypothesis.has_value();
}

// Recognised by tag, not by the Artifact type that make_proposal_record gives it. A record of
// another type with the tag also counts, except a summary.
bool is_adaptation_proposal(const CausalRecord& record) {
  return record.mem_type != MemoryType::Summary && has_tag(record, kAdaptationProposalTag);
}

// ------------------------------------------------------------ hypotheses

CausalRecord make_hypothesis_record(const TenantId& tenant, HypothesisInput in) {
  // A NaN or infinite confidence is dropped before either copy is made, so the payload and the
  // typed data agree that there is none.
  if (in.confidence && !std::isfinite(*in.confidence)) in.confidence.reset();
  JsonObject payload;
  payload.set("confidence", confidence_value(in.confidence));
  payload.set("expected_outcome", in.expected_outcome);
  // The prediction and expected outcome are copied into the payload here because the originals are
  // moved into the typed data further down. Moving them at this point would leave that data
  // without its text.
  payload.set("prediction", JsonValue(in.prediction));
  CausalRecord r = new_record(tenant, in.scope, MemoryType::Hypothesis, std::move(payload),
                              {kHypothesisTag}, kHypothesisImportance, {});
  r.hypothesis = HypothesisData{std::move(in.prediction), std::move(in.expected_outcome),
                                in.resolution_deadline, in.confidence};
  return r;
}

Result<EventId> write_hypothesis(StorageEngine& engine, const TenantId& tenant,
                                 HypothesisInput input) {
  return engine.write_auto(make_hypothesis_record(tenant, std::move(input)));
}

// Adds a resolution record in the hypothesis's own tenant and scope. An earlier resolution is not
// looked for, so a hypothesis can gather several; the first acceptable one in the walk's order
// then gives the status.
Result<EventId> resolve_hypothesis(StorageEngine& engine, const EventId& hypothesis,
                                   const EventId& outcome, HypothesisOutcome status) {
  const std::optional<CausalRecord> hyp = engine.get(hypothesis);
  if (!hyp)
    return unexpected(VexlError::internal("resolve_hypothesis: hypothesis " +
                                          hypothesis.to_string() + " not found"));
  if (!is_hypothesis_record(*hyp))
    return unexpected(VexlError::internal(
        "resolve_hypothesis: event " + hypothesis.to_string() + " is not a hypothesis (mem_type = " +
        std::string(debug_name(hyp->mem_type)) + ")"));
  VEXL_ASSIGN_OR_RETURN(const TenantId tenant, tenant_of(*hyp));

  JsonObject payload;
  payload.set("outcome_event_id", JsonValue(outcome.to_string()));
  payload.set("resolves_hypothesis", JsonValue(hypothesis.to_string()));
  payload.set("status", JsonValue(std::string(status_word(
                            status == HypothesisOutcome::Validated ? HypothesisStatus::Validated
                                                                   : HypothesisStatus::Invalidated))));
  // Having the hypothesis among its causes is what puts this record on the forward walk from the
  // hypothesis. The payload member alone would not let first_verdict find it.
  return engine.write_auto(new_record(tenant, hyp->scope, MemoryType::LongTerm, std::move(payload),
                                     {kHypothesisResolutionTag}, kResolutionImportance,
                                     {hypothesis, outcome}));
}

// Returns none both for an id that is not stored and for a record that is not a hypothesis. The
// time is a parameter, so the expiry test does not depend on the system clock.
std::optional<HypothesisStatus> hypothesis_status_at(const StorageEngine& engine,
                                                     const EventId& hypothesis, uint64_t now_ms) {
  const std::optional<CausalRecord> hyp = engine.get(hypothesis);
  if (!hyp || !is_hypothesis_record(*hyp)) return std::nullopt;
  return status_of_hypothesis(engine, *hyp, now_ms);
}

std::optional<HypothesisStatus> hypothesis_status(const StorageEngine& engine,
                                                  const EventId& hypothesis) {
  return hypothesis_status_at(engine, hypothesis, system_wall_ms());
}

std::vector<PendingHypothesis> list_pending_hypotheses_at(const StorageEngine& engine,
                                                          std::string_view tenant, size_t limit,
                                                          uint64_t now_ms) {
  std::vector<PendingHypothesis> pending;
  // The ids are collected first and the records read afterwards, because each status needs a graph
  // walk through the engine, which is not allowed during the scan.
  for (const EventId& id : scanned_ids(engine, tenant, limit, is_hypothesis_record)) {
    std::optional<CausalRecord> hyp = engine.get(id);
    // Tested again because the record may have been removed or changed between the scan and this
    // read.
    if (!hyp || !is_hypothesis_record(*hyp)) continue;
    if (status_of_hypothesis(engine, *hyp, now_ms) != HypothesisStatus::Pending) continue;
    HypothesisData& h = *hyp->hypothesis;
    pending.push_back(PendingHypothesis{id, hyp->write_ts, std::move(h.prediction), h.confidence,
                                       h.resolution_deadline});
  }
  return pending;
}

std::vector<PendingHypothesis> list_pending_hypotheses(const StorageEngine& engine,
                                                       std::string_view tenant, size_t limit) {
  // The clock is read once for the whole list, so every hypothesis in it is judged against the
  // same instant.
  return list_pending_hypotheses_at(engine, tenant, limit, system_wall_ms());
}

// ------------------------------------------------------------ proposals

CausalRecord make_proposal_record(const TenantId& tenant, ProposalInput in) {
  JsonObject payload;
  payload.set("confidence", confidence_value(in.confidence));
  payload.set("kind", JsonValue(std::string(kAdaptationProposalTag)));
  payload.set("loop", JsonValue(std::string(kLoop2Tag)));
  payload.set("proposal", std::move(in.proposal));
  // The evidence becomes the proposal's causes, which makes the proposal an effect of the events
  // that support it.
  return new_record(tenant, in.scope, MemoryType::Artifact, std::move(payload),
                    {kAdaptationProposalTag, kLoop2Tag}, kProposalImportance,
                    std::move(in.evidence));
}

Result<EventId> propose_adaptation(StorageEngine& engine, const TenantId& tenant,
                                   ProposalInput input) {
  return engine.write_auto(make_proposal_record(tenant, std::move(input)));
}

// Writes the operator's decision as a record of its own, in the proposal's tenant and scope. An
// unknown id, or a record that is not a proposal, gives an error before anything is written.
Result<EventId> record_hitl_decision(StorageEngine& engine, const EventId& proposal,
                                     HitlDecision decision, std::string operator_name,
                                     std::optional<std::string> rationale) {
  const std::optional<CausalRecord> p = engine.get(proposal);
  if (!p)
    return unexpected(VexlError::internal("record_hitl_decision: proposal " +
                                          proposal.to_string() + " not found"));
  if (!is_adaptation_proposal(*p))
    return unexpected(VexlError::internal("record_hitl_decision: event " + proposal.to_string() +
                                          " is not an adaptation_proposal"));
  VEXL_ASSIGN_OR_RETURN(const TenantId tenant, tenant_of(*p));

  JsonObject payload;
  payload.set("decision", JsonValue(std::string(status_word(
                              decision == HitlDecision::Approved ? AdaptationDecisionStatus::Approved
                                                                 : AdaptationDecisionStatus::Rejected))));
  payload.set("kind", JsonValue(std::string(kHitlDecisionTag)));
  payload.set("loop", JsonValue(std::string(kLoop2Tag)));
  payload.set("operator", JsonValue(std::move(operator_name)));
  payload.set("rationale", rationale ? JsonValue(std::move(*rationale)) : JsonValue());
  payload.set("resolves_proposal", JsonValue(proposal.to_string()));
  // The proposal is the only cause, so the decision is a direct effect of it and the status walk
  // meets it ahead of deeper records.
  return engine.write_auto(new_record(tenant, p->scope, MemoryType::Artifact, std::move(payload),
                                     {kHitlDecisionTag, kLoop2Tag}, kDecisionImportance,
                                     {proposal}));
}

// A missing record and one that is not a proposal both give NotFound, which keeps them apart from
// a real proposal still awaiting its decision.
AdaptationDecisionStatus adaptation_decision_status(const StorageEngine& engine,
                                                    const EventId& proposal) {
  const std::optional<CausalRecord> p = engine.get(proposal);
  if (!p || !is_adaptation_proposal(*p)) return AdaptationDecisionStatus::NotFound;
  return status_of_proposal(engine, *p);
}

std::vector<PendingAdaptation> list_pending_adaptations(const StorageEngine& engine,
                                                        std::string_view tenant, size_t limit) {
  std::vector<PendingAdaptation> pending;
  for (const EventId& id : scanned_ids(engine, tenant, limit, is_adaptation_proposal)) {
    const std::optional<CausalRecord> p = engine.get(id);
    if (!p || !is_adaptation_proposal(*p)) continue;
    if (status_of_proposal(engine, *p) != AdaptationDecisionStatus::PendingApproval) continue;
    PendingAdaptation item{id, p->write_ts, std::nullopt, std::nullopt};
    // Confidence is read back from the payload, the one place make_proposal_record puts it. It
    // stays unset when the member is absent or not a number.
    if (const JsonValue* c = p->payload.get("confidence"); c && c->is_number())
      item.confidence = c->number_as_f64();
    // This is the kind inside the proposal value, not the payload's own "kind", which
    // make_proposal_record always sets to the proposal tag. It stays unset unless it is text.
    if (const JsonValue* proposal = p->payload.get("proposal"))
      if (const JsonValue* kind = proposal->get("kind"); kind && kind->is_string())
        item.proposal_kind = kind->as_string();
    pending.push_back(std::move(item));
  }
  return pending;
}

}  // namespace vexl
