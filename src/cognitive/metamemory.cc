/*
 * Scores a context bundle against a policy, turns policies, assessments and receipt results into
 * or out of JSON, and stores an assessment as a receipt. assess_metamemory first loads the
 * selected records with their envelopes, then folds them into sums and sets from which the counts,
 * ratios, weighted support and reasons are derived. The assessment is a plain value: it can leave
 * as JSON text, come back through the parser and be handed to record_metamemory, which takes the
 * evidence ids separately from its caller. The readers work by field index, so the name tables,
 * pointer arrays and index tests must change together. Nothing is kept here between calls.
 */
#include "cognitive/metamemory.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include "cognitive/envelopes.h"
#include "cognitive/json_forms.h"
#include "core/json_writer.h"
#include "core/tenant_id.h"
#include "core/text.h"
#include "core/typed_json.h"
#include "engine/engine.h"
#include "engine/words.h"

namespace vexl {
namespace {

using json::JResult;
using json::Reader;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Measured in bytes of the lower-cased term, not in characters: "of" is dropped, while a
// two-letter word whose letters take two bytes each has four and is kept.
constexpr size_t kTermMinBytes = 3;

// A name's position is the field index that read_policy branches on: the two counts come first,
// then the four ratios.
constexpr std::array<std::string_view, 6> kPolicyNames = {
    "min_evidence_items", "min_independent_actors", "min_query_coverage",
    "min_authority",      "min_support_confidence", "max_conflict_pressure"};

// Positions are the field indexes used in read_assessment: 0 to 2 are the texts and the goal, 3 to
// 6 the counts, 7 to 13 the scores, 16 the reasons and the rest flags.
constexpr std::array<std::string_view, 20> kAssessmentNames = {
    "tenant_id",
    "query",
    "goal_event_id",
    "evidence_items",
    "independent_actors",
    "query_terms",
    "covered_query_terms",
    "query_coverage",
    "authority_score",
    "evidence_sufficiency",
    "source_diversity",
    "mean_relevance",
    "conflict_pressure",
    "support_confidence",
    "unknown",
    "should_abstain",
    "reasons",
    "support_confidence_is_not_correctness_probability",
    "side_effect_executed",
    "biological_equivalence_claimed"};

// Weight of one item, multiplied by its confidence in assess_metamemory. A record without an
// envelope weighs as much as a provisional one. An invalidated record adds 0 but still counts in
// the divisor, so it lowers the mean: a validated record at confidence 0.8 beside an invalidated
// one gives 0.4.
float authority_weight(const std::optional<EpistemicStatus>& status) {
  if (!status) return 0.5f;
  switch (*status) {
    case EpistemicStatus::Observed: return 0.7f;
    case EpistemicStatus::Asserted: return 0.85f;
    case EpistemicStatus::Provisional: return 0.5f;
    case EpistemicStatus::Validated: return 1.0f;
    case EpistemicStatus::Invalidated: return 0.0f;
    case EpistemicStatus::Contested: return 0.25f;
  }
  // Reached for a value that is none of the named statuses.
  return 0.5f;
}

// `den` must not be zero. The callers see to that in two ways: check_policy refuses zero minima,
// and the other divisions are skipped when their total is zero.
float ratio(uint64_t num, uint64_t den) {
  return static_cast<float>(num) / static_cast<float>(den);
}

JResult<MetamemoryPolicy> read_policy(Reader& r) {
  static constexpr json::StructShape kShape{"struct MetamemoryPolicy",
                                            "struct MetamemoryPolicy with 6 elements",
                                            kPolicyNames, json::first_fields(6), 6};
  MetamemoryPolicy p;
  // Fields 2 to 5 in table order, so field f is found at f - 2; max_conflict_pressure, field 5, is
  // slot 3.
  std::array<float*, 4> ratios = {&p.min_query_coverage, &p.min_authority,
                                  &p.min_support_confidence, &p.max_conflict_pressure};
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    if (f == 0) {
      VEXL_ASSIGN_OR_RETURN(p.min_evidence_items, json::read_unsigned(r, kU64Max, "u64"));
    } else if (f == 1) {
      VEXL_ASSIGN_OR_RETURN(p.min_independent_actors, json::read_unsigned(r, kU64Max, "u64"));
    } else {
      // The range is not judged while reading: 1e300 becomes infinite here and is refused later by
      // check_policy.
      VEXL_ASSIGN_OR_RETURN(*ratios[f - 2], forms::read_narrowed_f32(r));
    }
    return {};
  }));
  return p;
}

// Bit 2, goal_event_id, is taken out of the mask of required fields, so a text without that key
// still reads and leaves the goal empty.
JResult<MetamemoryAssessment> read_assessment(Reader& r) {
  static constexpr json::StructShape kShape{
      "struct MetamemoryAssessment", "struct MetamemoryAssessment with 20 elements",
      kAssessmentNames, json::first_fields(20) & ~uint64_t{0b100}, 20};
  MetamemoryAssessment a;
  std::array<uint64_t*, 4> counts = {&a.evidence_items, &a.independent_actors, &a.query_terms,
                                     &a.covered_query_terms};
  std::array<float*, 7> scores = {&a.query_coverage,   &a.authority_score, &a.evidence_sufficiency,
                                  &a.source_diversity, &a.mean_relevance,  &a.conflict_pressure,
                                  &a.support_confidence};
  // Slots for fields 14 to 18. The null holds the place of field 16, the reasons list, which
  // returns before this array is used; field 19 is picked separately.
  std::array<bool*, 5> flags = {&a.unknown, &a.should_abstain, nullptr,
                                &a.support_confidence_is_not_correctness_probability,
                                &a.side_effect_executed};
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    if (f == 0) {
      a.tenant_id.clear();
      return r.read_string_into(a.tenant_id);
    }
    if (f == 1) {
      a.query.clear();
      return r.read_string_into(a.query);
    }
    if (f == 2) {
      VEXL_ASSIGN_OR_RETURN(a.goal_event_id, forms::read_optional_id(r));
      return {};
    }
    if (f < 7) {
      VEXL_ASSIGN_OR_RETURN(*counts[f - 3], json::read_unsigned(r, kU64Max, "u64"));
      return {};
    }
    if (f < 14) {
      VEXL_ASSIGN_OR_RETURN(*scores[f - 7], forms::read_narrowed_f32(r));
      return {};
    }
    // Must stay ahead of the flag lookup below, where index 16 would pick the null slot.
    if (f == 16) {
      VEXL_ASSIGN_OR_RETURN(a.reasons, forms::read_list<std::string>(
                                           r, [](Reader& rr) { return rr.read_string(); }));
      return {};
    }
    bool* flag = f == 19 ? &a.biological_equivalence_claimed : flags[f - 14];
    VEXL_ASSIGN_OR_RETURN(*flag, r.read_bool());
    return {};
  }));
  return a;
}

// The lower-cased text an item's terms are looked for in: subject, tags
// and the payload's compact JSON, one blank between the parts.
std::string item_text(const CausalRecord& record, const std::optional<EpistemicEnvelope>& env) {
  // The blanks between parts matter: terms hold no blank, so a match cannot run from one part into
  // the next. Subject "net" with tag "work" does not cover the term "network".
  std::string text = env ? env->subject : std::string();
  text += ' ';
  for (size_t i = 0; i < record.tags.size(); ++i) {
    if (i) text += ' ';
    text += record.tags[i];
  }
  text += ' ';
  // The JSON text includes the payload's object keys, so a term can be covered by a key as well as
  // by a value.
  json::write_value(text, record.payload);
  // Lowered by the same function as the query terms, so both sides of the search are in the same
  // form.
  return lower_full(text);
}

// Guards the arithmetic as well as the input: both minima are divisors in assess_metamemory. The
// first offending ratio in the listed order is the one named in the error, and a NaN fails the
// finite test.
Result<void> check_policy(const MetamemoryPolicy& p) {
  if (p.min_evidence_items == 0 || p.min_independent_actors == 0)
    return unexpected(VexlError::input_validation(
        "metamemory evidence and actor minima must be greater than zero"));
  const std::array<std::pair<std::string_view, float>, 4> ratios = {{
      {"min_query_coverage", p.min_query_coverage},
      {"min_authority", p.min_authority},
      {"min_support_confidence", p.min_support_confidence},
      {"max_conflict_pressure", p.max_conflict_pressure},
  }};
  for (const auto& [name, value] : ratios)
    if (!forms::unit_interval(value))
      return unexpected(
          VexlError::input_validation(std::string(name) + " must be finite and in [0, 1]"));
  return {};
}

}  // namespace

std::vector<std::string> metamemory_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string_view run : word_runs(query)) {
    // Kept by the length of the lower-cased form, which may differ from
    // the text's own (U+0130 grows, U+212A shrinks).
    std::string lowered = lower_full(run);
    if (lowered.size() >= kTermMinBytes) terms.push_back(std::move(lowered));
  }
  // Sorting has to come first, because std::unique drops only equal neighbours. "The cache, the
  // DB" ends as "cache" and "the": the repeat goes here, and "db" was already too short.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// Each key() call hands back the output string just after the colon, so it must be followed by
// exactly one value. The order here is that of kAssessmentNames.
std::string metamemory_assessment_json(const MetamemoryAssessment& a) {
  std::string out;
  forms::ObjectWriter o(out);
  json::write_string(o.key("tenant_id"), a.tenant_id);
  json::write_string(o.key("query"), a.query);
  forms::write_optional_id(o.key("goal_event_id"), a.goal_event_id);
  json::write_u64(o.key("evidence_items"), a.evidence_items);
  json::write_u64(o.key("independent_actors"), a.independent_actors);
  json::write_u64(o.key("query_terms"), a.query_terms);
  json::write_u64(o.key("covered_query_terms"), a.covered_query_terms);
  json::write_f32(o.key("query_coverage"), a.query_coverage);
  json::write_f32(o.key("authority_score"), a.authority_score);
  json::write_f32(o.key("evidence_sufficiency"), a.evidence_sufficiency);
  json::write_f32(o.key("source_diversity"), a.source_diversity);
  json::write_f32(o.key("mean_relevance"), a.mean_relevance);
  json::write_f32(o.key("conflict_pressure"), a.conflict_pressure);
  json::write_f32(o.key("support_confidence"), a.support_confidence);
  forms::write_bool(o.key("unknown"), a.unknown);
  forms::write_bool(o.key("should_abstain"), a.should_abstain);
  forms::write_strings(o.key("reasons"), a.reasons);
  forms::write_bool(o.key("support_confidence_is_not_correctness_probability"),
                    a.support_confidence_is_not_correctness_probability);
  forms::write_bool(o.key("side_effect_executed"), a.side_effect_executed);
  forms::write_bool(o.key("biological_equivalence_claimed"), a.biological_equivalence_claimed);
  o.close();
  return out;
}

JResult<MetamemoryAssessment> parse_metamemory_assessment(std::string_view text) {
  return forms::parse_whole(text, read_assessment);
}

// Checks the form only. A ratio of 1.5 parses and is turned down when assess_metamemory applies
// the policy.
JResult<MetamemoryPolicy> parse_metamemory_policy(std::string_view text) {
  return forms::parse_whole(text, read_policy);
}

Result<MetamemoryAssessment> assess_metamemory(const StorageEngine& engine,
                                               const ExecutiveContextBundle& bundle,
                                               const MetamemoryPolicy& policy) {
  // Every selected record is read before the policy is judged, so a bundle
  // naming an unknown record says so whatever the policy.
  struct Read {
    CausalRecord record;
    std::optional<EpistemicEnvelope> envelope;
  };
  std::vector<Read> reads;
  reads.reserve(bundle.selected.size());
  for (const WorkingContextItem& item : bundle.selected) {
    // Only the id and the tenant are taken from the bundle for this lookup; actor, tags, payload
    // and envelope come from the stored record.
    VEXL_ASSIGN_OR_RETURN(CausalRecord record,
                          live_record(engine, item.record.event_id, bundle.tenant_id));
    // A record with no envelope goes on with neutral defaults, whereas an envelope that fails to
    // read ends the whole assessment.
    VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> env, epistemic_envelope(record));
    // Keeps `reads` in step with bundle.selected, index for index; the relevance sum below depends
    // on it.
    reads.push_back(Read{std::move(record), std::move(env)});
  }
  // Has to pass before the ratios below, which divide by the policy's minima.
  VEXL_TRY(check_policy(policy));

  const std::vector<std::string> terms = metamemory_query_terms(bundle.query);
  std::vector<bool> covered(terms.size(), false);
  std::unordered_set<std::string> actors;
  float authority_sum = 0.0f;
  float relevance_sum = 0.0f;
  for (size_t i = 0; i < reads.size(); ++i) {
    const Read& read = reads[i];
    // Actors are told apart by their exact text, so three records written by two actors count as
    // two.
    actors.insert(read.record.actor);
    const std::string text = item_text(read.record, read.envelope);
    // A plain substring search: the term "cat" is covered by "category". One matching record is
    // enough to cover a term for the whole bundle.
    for (size_t t = 0; t < terms.size(); ++t)
      if (!covered[t] && text.find(terms[t]) != std::string::npos) covered[t] = true;
    const std::optional<EpistemicStatus> status =
        read.envelope ? std::optional(read.envelope->status) : std::nullopt;
    // Without an envelope the item adds 0.5 * 0.5 = 0.25 to the authority sum.
    const float confidence = read.envelope ? static_cast<float>(read.envelope->confidence) : 0.5f;
    authority_sum += authority_weight(status) * confidence;
    // Relevance belongs to the recall and not to the stored record, so it comes from the bundle,
    // limited to [0, 1] to keep the mean in that range.
    relevance_sum += std::clamp(bundle.selected[i].relevance_score, 0.0f, 1.0f);
  }

  MetamemoryAssessment a;
  a.tenant_id = bundle.tenant_id;
  a.query = bundle.query;
  a.goal_event_id = bundle.goal_event_id;
  const uint64_t n = reads.size();
  uint64_t conflicts = 0;
  // Candidates left out for budget, limits, low scores or a disallowed provisional status say
  // nothing against the evidence and are not counted.
  for (const ContextExclusion& e : bundle.excluded)
    if (e.reason == ExclusionReason::Invalidated || e.reason == ExclusionReason::Contested)
      ++conflicts;
  a.evidence_items = n;
  a.independent_actors = actors.size();
  a.query_terms = terms.size();
  a.covered_query_terms = static_cast<uint64_t>(std::count(covered.begin(), covered.end(), true));
  // A query with no usable terms gets coverage 0, which counts as a gap unless the policy's
  // minimum is 0.
  a.query_coverage = a.query_terms ? ratio(a.covered_query_terms, a.query_terms) : 0.0f;
  a.authority_score = n ? authority_sum / static_cast<float>(n) : 0.0f;
  // Capped so that extra items cannot make up for weakness elsewhere: with a minimum of 2, one
  // item gives 0.5 and five give 1.
  a.evidence_sufficiency = std::min(ratio(n, policy.min_evidence_items), 1.0f);
  a.source_diversity = std::min(ratio(a.independent_actors, policy.min_independent_actors), 1.0f);
  a.mean_relevance = n ? relevance_sum / static_cast<float>(n) : 0.0f;
  const uint64_t weighed = n + conflicts;
  // The share of conflicts among selected and conflicting items together. Three selected and one
  // contested give 1/4 = 0.25, within the default limit of 0.3; three and two give 0.4, above it.
  a.conflict_pressure = weighed ? ratio(conflicts, weighed) : 0.0f;

  // The five positive weights add up to 1, and conflict takes off up to 0.25. Coverage 1,
  // authority 0.7, sufficiency 1, diversity 0.5, relevance 0.6 and conflict 0.25 give 0.3 + 0.175
  // + 0.2 + 0.075 + 0.06 - 0.0625 = 0.7475. Regrouping these steps can change the last bits of the
  // float result.
  float support = 0.3f * a.query_coverage + 0.25f * a.authority_score;
  support += 0.2f * a.evidence_sufficiency;
  support += 0.15f * a.source_diversity;
  support += 0.1f * a.mean_relevance;
  support -= 0.25f * a.conflict_pressure;
  // The lower bound is needed for a bundle with nothing selected and only conflicts, where the sum
  // is -0.25.
  a.support_confidence = std::clamp(support, 0.0f, 1.0f);

  auto reason_if = [&](bool holds, const char* reason) {
    if (holds) a.reasons.emplace_back(reason);
  };
  // All six tests run, so the list names each failed one, in this order. The comparisons are
  // strict: a value equal to its threshold passes.
  reason_if(n < policy.min_evidence_items, "insufficient_evidence_items");
  reason_if(a.independent_actors < policy.min_independent_actors, "insufficient_source_diversity");
  reason_if(a.query_coverage < policy.min_query_coverage, "query_coverage_gap");
  reason_if(a.authority_score < policy.min_authority, "weak_epistemic_authority");
  reason_if(a.conflict_pressure > policy.max_conflict_pressure, "conflict_pressure_too_high");
  reason_if(a.support_confidence < policy.min_support_confidence,
            "support_confidence_below_threshold");
  // Narrower than should_abstain: too few actors or too much conflict lead to abstaining without
  // making the answer unknown. Each condition here also has its reason above, so unknown implies
  // should_abstain.
  a.unknown = n == 0 || a.query_coverage < policy.min_query_coverage ||
              a.authority_score < policy.min_authority;
  a.should_abstain = n == 0 || !a.reasons.empty();
  return a;
}

std::string metamemory_receipt_result_json(const MetamemoryReceiptResult& r) {
  std::string out;
  forms::ObjectWriter o(out);
  json::write_event_id(o.key("receipt_event_id"), r.receipt_event_id);
  forms::write_optional_id(o.key("goal_event_id"), r.goal_event_id);
  forms::write_ids(o.key("evidence"), r.evidence);
  json::write_f32(o.key("support_confidence"), r.support_confidence);
  forms::write_bool(o.key("unknown"), r.unknown);
  forms::write_bool(o.key("should_abstain"), r.should_abstain);
  o.close();
  return out;
}

Result<MetamemoryReceiptResult> record_metamemory(StorageEngine& engine,
                                                  const MetamemoryAssessment& a,
                                                  const std::vector<EventId>& evidence,
                                                  std::string actor,
                                                  std::optional<std::string> idempotency_key) {
  // validate hands back a text only when the tenant breaks a rule, so a value here means failure.
  if (auto why = TenantId::validate(a.tenant_id)) return unexpected(VexlError::invalid_tenant(*why));
  const std::string& tenant = a.tenant_id;

  std::vector<EventId> parents;
  // The goal is checked and added first, which makes it the first parent and reports a missing
  // goal ahead of missing evidence.
  if (a.goal_event_id) {
    if (!engine.get_scoped(*a.goal_event_id, tenant))
      return unexpected(VexlError(VexlError::EventNotFound{*a.goal_event_id}));
    parents.push_back(*a.goal_event_id);
  }
  for (const EventId& id : evidence) {
    // The record itself is not needed, just the proof that it is live. The whole list is checked
    // before the write, so a bad id leaves no receipt behind.
    VEXL_TRY(live_record(engine, id, tenant));
    // Repeats are dropped among the parents but kept in the payload and the result: goal G with
    // evidence A, G, A gives parents G, A and evidence A, G, A.
    add_parent(parents, id);
  }

  // One clock reading serves the envelope and all its relationships, so their times agree.
  const HybridTimestamp now = engine.clock()->now();
  JsonObject provenance;
  provenance.set("biological_equivalence_claimed", JsonValue(false));
  provenance.set("confidence_semantics",
                 JsonValue("retrieval_support_not_correctness_probability"));
  provenance.set("side_effect_free", JsonValue(true));
  // An assessment that advises abstaining is stored as provisional, otherwise as asserted. The
  // subject is built from the goal id, so receipts for one goal share a subject, as do all those
  // without a goal.
  EpistemicEnvelope env = stamped_envelope(
      MemoryKind::ContextMap,
      a.should_abstain ? EpistemicStatus::Provisional : EpistemicStatus::Asserted,
      kMetamemorySource,
      a.goal_event_id ? "metamemory:" + a.goal_event_id->to_string() : "metamemory:unanchored",
      now, static_cast<double>(a.support_confidence), std::move(provenance));
  // One relationship per parent, in the same order. A goal that is also listed as evidence appears
  // once, as the goal anchor.
  env.relationships.reserve(parents.size());
  for (const EventId& p : parents)
    env.relationships.push_back(derived_from(
        p, a.goal_event_id && p == *a.goal_event_id ? "goal_anchor" : "metamemory_evidence", now));

  JsonValue::Array reasons;
  reasons.reserve(a.reasons.size());
  for (const std::string& reason : a.reasons) reasons.emplace_back(reason);
  JsonObject payload;
  // Widening keeps the exact 32-bit value, so 0.1f is stored as about 0.10000000149 and not as
  // 0.1. An infinite score, which a parsed assessment can hold, becomes null.
  payload.set("authority_score", forms::widened(a.authority_score));
  payload.set("conflict_pressure", forms::widened(a.conflict_pressure));
  payload.set("evidence", forms::id_list_value(evidence));
  payload.set("evidence_items", JsonValue(a.evidence_items));
  payload.set("goal_event_id", forms::optional_id_value(a.goal_event_id));
  payload.set("independent_actors", JsonValue(a.independent_actors));
  payload.set("query", JsonValue(a.query));
  payload.set("query_coverage", forms::widened(a.query_coverage));
  payload.set("reasons", JsonValue(std::move(reasons)));
  payload.set("should_abstain", JsonValue(a.should_abstain));
  // Written as a constant, like the correctness flag below, and not copied from the assessment.
  payload.set("side_effect_executed", JsonValue(false));
  payload.set("support_confidence", forms::widened(a.support_confidence));
  payload.set("support_confidence_is_not_correctness_probability", JsonValue(true));
  payload.set("unknown", JsonValue(a.unknown));

  // The parents are moved away here, so the relationships must be built before this call.
  VEXL_ASSIGN_OR_RETURN(
      EventId id, engine.write_epistemic(tenant, MemoryScope::Workspace,
                                         JsonValue(std::move(payload)), env, std::move(actor),
                                         std::move(parents), std::move(idempotency_key)));
  return MetamemoryReceiptResult{id,          a.goal_event_id, evidence, a.support_confidence,
                                 a.unknown, a.should_abstain};
}

}  // namespace vexl
