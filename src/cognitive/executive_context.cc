/*
 * Chooses which recalled records go into a bounded working context and turns that choice into a
 * stored receipt. assemble_executive_context checks the policy, recalls hits, reads their
 * envelopes and hands the candidates to admit_executive_candidates. That function sorts them and
 * admits or refuses them one by one, so each admission uses up item, subject and token allowance
 * that later candidates need. record_executive_context takes a finished bundle, checks again that
 * the goal and the selected records are live in the tenant, and writes the receipt. The JSON
 * readers and writers carry policies, bundles and receipt results in and out as text.
 */
#include "cognitive/executive_context.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "cognitive/envelopes.h"
#include "cognitive/json_forms.h"
#include "context/working_memory_cache.h"
#include "core/json_writer.h"
#include "core/tenant_id.h"
#include "core/text.h"
#include "core/typed_json.h"
#include "engine/engine.h"

namespace vexl {
namespace {

using json::JResult;
using json::Reader;

// The position is the numeric value of ExclusionReason, in both directions: exclusion_reason_name
// indexes with it and read_exclusion_reason casts the position back. Reordering the names without
// the enum would change the meaning of stored reasons.
constexpr std::array<std::string_view, 8> kReasonNames = {
    "invalidated",  "contested",        "provisional_disallowed",  "low_confidence",
    "low_relevance", "subject_diversity_limit", "token_budget", "item_limit"};

// The position of a name is the case number in read_policy's switch, so the two must change
// together.
constexpr std::array<std::string_view, 8> kPolicyNames = {
    "budget_tokens",   "max_items",         "min_relevance_score", "min_confidence",
    "max_per_subject", "allow_provisional", "allow_contested",     "prioritize_directives"};

// The positions match the cases in read_exclusion.
constexpr std::array<std::string_view, 3> kExclusionNames = {"event_id", "reason", "detail"};

// Positions match the cases in read_item, and bit i of kItemRequired stands for name i.
// 0b1000'0111 sets bits 0, 1, 2 and 7, so kind, status, confidence and subject (bits 3 to 6) may
// be left out of the text.
constexpr std::array<std::string_view, 8> kItemNames = {
    "record", "relevance_score", "estimated_tokens", "kind",
    "status", "confidence",      "subject",          "directive_priority"};
// record, relevance_score, estimated_tokens, directive_priority
constexpr uint64_t kItemRequired = 0b1000'0111;

// Positions match the cases in read_bundle. goal_event_id is at position 2, which is the bit that
// 0b100 clears from the required mask, so moving it means changing the mask as well.
constexpr std::array<std::string_view, 10> kBundleNames = {
    "tenant_id",    "query",         "goal_event_id", "selected",
    "excluded",     "used_tokens",   "budget_tokens", "truncated",
    "side_effect_executed", "biological_equivalence_claimed"};
// Everything but goal_event_id.
constexpr uint64_t kBundleRequired = json::first_fields(10) & ~uint64_t{0b100};

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The test comes before the addition, so the sum cannot wrap: kU64Max - 1 plus 5 gives kU64Max. A
// wrapped sum would look small and slip under the token budget.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
// 100 gives 800, while 2^61 and above give kU64Max instead of wrapping to a small figure.
uint64_t sat_mul8(uint64_t a) { return a > kU64Max / 8 ? kU64Max : a * 8; }

// The IEEE-754 total order as an unsigned key: negatives reversed below
// the positives, NaNs at the two ends by their sign.
uint32_t total_order_key(float f) {
  // The bits are copied with memcpy because reading a float through an integer pointer is
  // undefined behaviour.
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  // 1.0f is 0x3F800000 and becomes 0xBF800000; -1.0f is 0xBF800000 and becomes 0x407FFFFF, which
  // is lower. -0.0f gives 0x7FFFFFFF, just below the 0x80000000 of +0.0f, so the two zeros have
  // distinct keys.
  return (u & 0x8000'0000u) ? ~u : (u | 0x8000'0000u);
}

// Prints the policy's threshold, not the candidate's own value: 0.25 with the confidence prefix
// reads "confidence below 0.250". The text is rounded, so 0.0004 shows as 0.000 although the
// comparison used the exact number. snprintf cuts off a number too long for the buffer.
std::string three_decimals(const char* prefix, double threshold) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", threshold);
  return std::string(prefix) + buf;
}

JResult<ContextExclusion> read_exclusion(Reader& r) {
  static constexpr json::StructShape kShape{"struct ContextExclusion",
                                            "struct ContextExclusion with 3 elements",
                                            kExclusionNames, json::first_fields(3), 3};
  ContextExclusion e;
  // read_struct calls the lambda with the position of the member in kExclusionNames, so members
  // are stored by name and not by their order in the text.
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    switch (f) {
      case 0: {
        VEXL_ASSIGN_OR_RETURN(e.event_id, json::read_event_id(r));
        break;
      }
      case 1: {
        VEXL_ASSIGN_OR_RETURN(e.reason, read_exclusion_reason(r));
        break;
      }
      default: {
        // read_string_into writes into an existing string, so it is emptied first and holds
        // nothing but the text read now.
        e.detail.clear();
        VEXL_TRY(r.read_string_into(e.detail));
      }
    }
    return {};
  }));
  return e;
}

JResult<WorkingContextItem> read_item(Reader& r) {
  static constexpr json::StructShape kShape{"struct WorkingContextItem",
                                            "struct WorkingContextItem with 8 elements",
                                            kItemNames, kItemRequired, 8};
  WorkingContextItem item;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    switch (f) {
      case 0: {
        VEXL_ASSIGN_OR_RETURN(item.record, read_record(r));
        break;
      }
      case 1: {
        VEXL_ASSIGN_OR_RETURN(item.relevance_score, forms::read_narrowed_f32(r));
        break;
      }
      case 2: {
        VEXL_ASSIGN_OR_RETURN(item.estimated_tokens, json::read_unsigned(r, kU64Max, "u64"));
        break;
      }
      case 3: {
        // Reset first, so that null leaves the field unset, and a value that is not null goes on
        // to the typed reader. The three optional members below follow the same pattern.
        item.kind.reset();
        if (!r.take_null()) {
          VEXL_ASSIGN_OR_RETURN(item.kind, json::read_enum<MemoryKind>(r));
        }
        break;
      }
      case 4: {
        item.status.reset();
        if (!r.take_null()) {
          VEXL_ASSIGN_OR_RETURN(item.status, json::read_enum<EpistemicStatus>(r));
        }
        break;
      }
      case 5: {
        item.confidence.reset();
        if (!r.take_null()) {
          VEXL_ASSIGN_OR_RETURN(item.confidence, json::read_f64(r));
        }
        break;
      }
      case 6: {
        item.subject.reset();
        if (!r.take_null()) {
          VEXL_ASSIGN_OR_RETURN(item.subject, r.read_string());
        }
        break;
      }
      default: {
        VEXL_ASSIGN_OR_RETURN(item.directive_priority, r.read_bool());
      }
    }
    return {};
  }));
  return item;
}

// Reads the stated values without relating them to each other: used_tokens is not summed again
// from the items, and truncated is not derived from excluded.
JResult<ExecutiveContextBundle> read_bundle(Reader& r) {
  static constexpr json::StructShape kShape{"struct ExecutiveContextBundle",
                                            "struct ExecutiveContextBundle with 10 elements",
                                            kBundleNames, kBundleRequired, 10};
  ExecutiveContextBundle b;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    switch (f) {
      case 0: {
        b.tenant_id.clear();
        VEXL_TRY(r.read_string_into(b.tenant_id));
        break;
      }
      case 1: {
        b.query.clear();
        VEXL_TRY(r.read_string_into(b.query));
        break;
      }
      case 2: {
        VEXL_ASSIGN_OR_RETURN(b.goal_event_id, forms::read_optional_id(r));
        break;
      }
      case 3: {
        VEXL_ASSIGN_OR_RETURN(b.selected, forms::read_list<WorkingContextItem>(r, read_item));
        break;
      }
      case 4: {
        VEXL_ASSIGN_OR_RETURN(b.excluded, forms::read_list<ContextExclusion>(r, read_exclusion));
        break;
      }
      case 5: {
        VEXL_ASSIGN_OR_RETURN(b.used_tokens, json::read_unsigned(r, kU64Max, "u64"));
        break;
      }
      case 6: {
        VEXL_ASSIGN_OR_RETURN(b.budget_tokens, json::read_unsigned(r, kU64Max, "u64"));
        break;
      }
      case 7: {
        VEXL_ASSIGN_OR_RETURN(b.truncated, r.read_bool());
        break;
      }
      case 8: {
        VEXL_ASSIGN_OR_RETURN(b.side_effect_executed, r.read_bool());
        break;
      }
      default: {
        VEXL_ASSIGN_OR_RETURN(b.biological_equivalence_claimed, r.read_bool());
      }
    }
    return {};
  }));
  return b;
}

// All eight members are required, so a partial policy does not fall back on defaults. Ranges are
// not tested here; check_executive_policy does that when a context is assembled.
JResult<ExecutiveContextPolicy> read_policy(Reader& r) {
  static constexpr json::StructShape kShape{"struct ExecutiveContextPolicy",
                                            "struct ExecutiveContextPolicy with 8 elements",
                                            kPolicyNames, json::first_fields(8), 8};
  ExecutiveContextPolicy p;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    switch (f) {
      case 0: {
        VEXL_ASSIGN_OR_RETURN(p.budget_tokens, json::read_unsigned(r, kU64Max, "u64"));
        break;
      }
      case 1: {
        VEXL_ASSIGN_OR_RETURN(p.max_items, json::read_unsigned(r, kU64Max, "u64"));
        break;
      }
      case 2: {
        VEXL_ASSIGN_OR_RETURN(p.min_relevance_score, forms::read_narrowed_f32(r));
        break;
      }
      case 3: {
        VEXL_ASSIGN_OR_RETURN(p.min_confidence, json::read_f64(r));
        break;
      }
      case 4: {
        VEXL_ASSIGN_OR_RETURN(p.max_per_subject, json::read_unsigned(r, kU64Max, "u64"));
        break;
      }
      case 5: {
        VEXL_ASSIGN_OR_RETURN(p.allow_provisional, r.read_bool());
        break;
      }
      case 6: {
        VEXL_ASSIGN_OR_RETURN(p.allow_contested, r.read_bool());
        break;
      }
      default: {
        VEXL_ASSIGN_OR_RETURN(p.prioritize_directives, r.read_bool());
      }
    }
    return {};
  }));
  return p;
}

void write_exclusion(std::string& out, const ContextExclusion& e) {
  forms::ObjectWriter o(out);
  json::write_event_id(o.key("event_id"), e.event_id);
  json::write_string(o.key("reason"), exclusion_reason_name(e.reason));
  json::write_string(o.key("detail"), e.detail);
  o.close();
}

// Shared by the bundle and the receipt result, so an exclusion has the same form in both.
void write_exclusions(std::string& out, const std::vector<ContextExclusion>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_exclusion(out, list[i]);
  }
  out += ']';
}

// An unset optional is written as null rather than left out, and read_item turns that null back
// into an unset field.
void write_item(std::string& out, const WorkingContextItem& item) {
  forms::ObjectWriter o(out);
  write_record_json(o.key("record"), item.record);
  json::write_f32(o.key("relevance_score"), item.relevance_score);
  json::write_u64(o.key("estimated_tokens"), item.estimated_tokens);
  // key() returns the output string itself, positioned after the member's name. The value must
  // therefore be appended before the next key() call, or it would land under the wrong name.
  std::string& kind = o.key("kind");
  if (item.kind)
    json::write_enum(kind, *item.kind);
  else
    kind += "null";
  std::string& status = o.key("status");
  if (item.status)
    json::write_enum(status, *item.status);
  else
    status += "null";
  std::string& confidence = o.key("confidence");
  if (item.confidence)
    json::write_f64(confidence, *item.confidence);
  else
    confidence += "null";
  std::string& subject = o.key("subject");
  if (item.subject)
    json::write_string(subject, *item.subject);
  else
    subject += "null";
  forms::write_bool(o.key("directive_priority"), item.directive_priority);
  o.close();
}

// Whether the candidate goes before the directives' unprioritised rest.
bool prioritised(const ExecutiveCandidate& c, const ExecutiveContextPolicy& policy) {
  // The same test orders the sort and sets directive_priority on the admitted item. With
  // prioritize_directives off, directives are ranked by score like the rest, yet refusal() still
  // exempts them from the confidence and relevance thresholds.
  return policy.prioritize_directives && c.envelope && c.envelope->kind == MemoryKind::Directive;
}

// The first rule that refuses `c`, with its detail; none when admissible
// before the token rule.
std::optional<ContextExclusion> refusal(const ExecutiveCandidate& c,
                                        const ExecutiveContextPolicy& policy,
                                        const std::unordered_map<std::string, uint64_t>& subjects,
                                        size_t admitted) {
  // The id is copied, so the candidate stays whole whatever the outcome.
  auto refuse = [&](ExclusionReason reason, std::string detail) {
    return std::optional<ContextExclusion>(
        ContextExclusion{c.record.event_id, reason, std::move(detail)});
  };
  // A candidate without an envelope skips the status, confidence and subject rules; relevance and
  // the item limit still apply to it.
  const EpistemicEnvelope* env = c.envelope ? &*c.envelope : nullptr;
  const bool directive = env && env->kind == MemoryKind::Directive;
  if (env) {
    // No policy flag lifts this rule, and directives are not exempt. The order of the tests
    // decides which reason is reported: a contested memory with low confidence is recorded as
    // contested when the policy disallows contested ones.
    if (env->status == EpistemicStatus::Invalidated)
      return refuse(ExclusionReason::Invalidated, "invalidated epistemic memory");
    if (env->status == EpistemicStatus::Contested && !policy.allow_contested)
      return refuse(ExclusionReason::Contested, "contested memories are disallowed by policy");
    if (env->status == EpistemicStatus::Provisional && !policy.allow_provisional)
      return refuse(ExclusionReason::ProvisionalDisallowed,
                    "provisional memories are disallowed by policy");
    // Comparisons are strict and a NaN is never below a threshold.
    if (!directive && env->confidence < policy.min_confidence)
      return refuse(ExclusionReason::LowConfidence,
                    three_decimals("confidence below ", policy.min_confidence));
  }
  // The test is strict, so a score equal to the threshold passes.
  if (!directive && c.score < policy.min_relevance_score)
    return refuse(ExclusionReason::LowRelevance,
                  three_decimals("relevance below ", policy.min_relevance_score));
  if (env) {
    // The map holds counts of admitted items alone, and find() adds no entry for a refused
    // candidate. With max_per_subject 2, the third record of a subject is refused, while a subject
    // not yet in the map passes.
    auto it = subjects.find(env->subject);
    if (it != subjects.end() && it->second >= policy.max_per_subject)
      return refuse(ExclusionReason::SubjectDiversityLimit,
                    "subject limit " + std::to_string(policy.max_per_subject) + " reached");
  }
  // Tested last, so a candidate with a fault of its own is reported for that and not for the full
  // list. With max_items 5, the sixth otherwise admissible candidate stops here.
  if (admitted >= policy.max_items)
    return refuse(ExclusionReason::ItemLimit,
                  "item limit " + std::to_string(policy.max_items) + " reached");
  return std::nullopt;
}

}  // namespace

// The enum value is used directly as an index, so a new reason needs its name in kReasonNames
// before it can reach this lookup.
std::string_view exclusion_reason_name(ExclusionReason reason) {
  return kReasonNames[static_cast<size_t>(reason)];
}

JResult<ExclusionReason> read_exclusion_reason(Reader& r) {
  VEXL_ASSIGN_OR_RETURN(uint8_t code, json::read_variant(r, kReasonNames));
  return static_cast<ExclusionReason>(code);
}

// Delegates to the working memory cache, so both count a record's tokens in the same way.
uint64_t estimate_tokens(const CausalRecord& record) {
  return WorkingMemoryCache::estimate_tokens(record);
}

std::string executive_bundle_json(const ExecutiveContextBundle& b) {
  std::string out;
  forms::ObjectWriter o(out);
  json::write_string(o.key("tenant_id"), b.tenant_id);
  json::write_string(o.key("query"), b.query);
  forms::write_optional_id(o.key("goal_event_id"), b.goal_event_id);
  std::string& selected = o.key("selected");
  selected += '[';
  for (size_t i = 0; i < b.selected.size(); ++i) {
    if (i) selected += ',';
    write_item(selected, b.selected[i]);
  }
  selected += ']';
  write_exclusions(o.key("excluded"), b.excluded);
  json::write_u64(o.key("used_tokens"), b.used_tokens);
  json::write_u64(o.key("budget_tokens"), b.budget_tokens);
  forms::write_bool(o.key("truncated"), b.truncated);
  forms::write_bool(o.key("side_effect_executed"), b.side_effect_executed);
  forms::write_bool(o.key("biological_equivalence_claimed"), b.biological_equivalence_claimed);
  o.close();
  return out;
}

JResult<ExecutiveContextBundle> parse_executive_bundle(std::string_view text) {
  return forms::parse_whole(text, read_bundle);
}

JResult<ExecutiveContextPolicy> parse_executive_policy(std::string_view text) {
  return forms::parse_whole(text, read_policy);
}

// The admission rules rely on these checks. refusal() lets a subject not yet counted pass, so
// max_per_subject 0 would behave like 1 and admit the first record of each subject.
// admit_executive_candidates does not call this itself, so a direct caller must check the policy
// first.
Result<void> check_executive_policy(const ExecutiveContextPolicy& p) {
  if (p.budget_tokens == 0 || p.max_items == 0 || p.max_per_subject == 0)
    return unexpected(
        VexlError::input_validation("context budgets and limits must be greater than zero"));
  if (!forms::unit_interval(p.min_relevance_score))
    return unexpected(
        VexlError::input_validation("min_relevance_score must be finite and in [0, 1]"));
  if (!forms::unit_interval(p.min_confidence))
    return unexpected(VexlError::input_validation("min_confidence must be finite and in [0, 1]"));
  return {};
}

void admit_executive_candidates(std::vector<ExecutiveCandidate> candidates,
                                const ExecutiveContextPolicy& policy,
                                ExecutiveContextBundle& bundle) {
  // Comparing integer keys gives a strict order even when a score is NaN; comparing the floats
  // directly could break the ordering std::stable_sort requires.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const ExecutiveCandidate& a, const ExecutiveCandidate& b) {
                     // Prioritised directives come before everything else, whatever their scores,
                     // so they get the first claim on the budget.
                     const bool pa = prioritised(a, policy), pb = prioritised(b, policy);
                     if (pa != pb) return pa;
                     const uint32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
                     if (ka != kb) return ka > kb;
                     // Equal scores are settled by the lower id, so the result does not depend on
                     // the order in which recall returned the hits.
                     return a.record.event_id < b.record.event_id;
                   });

  // The lists and totals are replaced, while tenant_id, query and goal_event_id stay as the caller
  // set them.
  bundle.selected.clear();
  bundle.excluded.clear();
  uint64_t used = 0;
  std::unordered_map<std::string, uint64_t> subjects;
  for (ExecutiveCandidate& c : candidates) {
    if (auto refused = refusal(c, policy, subjects, bundle.selected.size())) {
      bundle.excluded.push_back(std::move(*refused));
      continue;
    }
    // Estimated only here: most refused candidates never pay for it.
    const uint64_t tokens = estimate_tokens(c.record);
    // A candidate that does not fit is skipped and the loop goes on, so a smaller one behind it
    // may still get in. With a budget of 100 and sizes 60, 50 and 30, the first is admitted, the
    // second would make 110 and is refused, and the third brings the total to 90. Hitting the
    // budget exactly is allowed.
    if (sat_add(used, tokens) > policy.budget_tokens) {
      bundle.excluded.push_back(ContextExclusion{
          c.record.event_id, ExclusionReason::TokenBudget,
          "admission would exceed " + std::to_string(policy.budget_tokens) + " tokens"});
      continue;
    }
    // After the test above, used never exceeds budget_tokens.
    used = sat_add(used, tokens);
    WorkingContextItem item;
    item.directive_priority = prioritised(c, policy);
    if (c.envelope) {
      // Must run before the subject is moved into the item below, or the count would go to a
      // moved-from string.
      ++subjects[c.envelope->subject];
      item.kind = c.envelope->kind;
      item.status = c.envelope->status;
      item.confidence = c.envelope->confidence;
      item.subject = std::move(c.envelope->subject);
    }
    // Moved only now, because the token estimate and the exclusion entries above still read the
    // record.
    item.record = std::move(c.record);
    item.relevance_score = c.score;
    item.estimated_tokens = tokens;
    bundle.selected.push_back(std::move(item));
  }
  bundle.used_tokens = used;
  bundle.budget_tokens = policy.budget_tokens;
  // True after a refusal for any reason, not just for lack of tokens.
  bundle.truncated = !bundle.excluded.empty();
  bundle.side_effect_executed = false;
  bundle.biological_equivalence_claimed = false;
}

// A missing id, a record of another tenant and a soft-deleted record all give the same
// EventNotFound, so the error does not tell the caller which it was.
Result<CausalRecord> live_record(const StorageEngine& engine, const EventId& id,
                                 std::string_view tenant) {
  std::optional<CausalRecord> r = engine.get(id);
  if (!r || r->tenant_id != tenant || r->deleted_at)
    return unexpected(VexlError(VexlError::EventNotFound{id}));
  return std::move(*r);
}

// Keeps the first occurrence and its place. The search is linear in the number of parents.
void add_parent(std::vector<EventId>& parents, const EventId& id) {
  if (std::find(parents.begin(), parents.end(), id) == parents.end()) parents.push_back(id);
}

Result<ExecutiveContextBundle> assemble_executive_context(
    StorageEngine& engine, std::string_view query, std::string_view tenant,
    const std::optional<EventId>& goal, const ExecutiveContextPolicy& policy) {
  VEXL_TRY(check_executive_policy(policy));
  if (is_blank(query))
    return unexpected(VexlError::input_validation("executive context query must not be empty"));
  // The goal only has to be live in the tenant. It is noted in the bundle but has no part in the
  // recall query or the ranking.
  if (goal) VEXL_TRY(live_record(engine, *goal, tenant));

  // Asked once for eight times the allowances; recall sizes its buffers by
  // what it finds, never by this figure.
  const uint64_t top_k = std::max<uint64_t>(64, sat_mul8(policy.max_items));
  // Asking for more than the policy admits leaves replacements for candidates that are refused.
  // max_items 5 gives 40 and is raised to 64; 20 gives 160. The SIZE_MAX cap keeps the cast from
  // cutting off high bits where size_t is narrower than 64 bits.
  std::vector<RecallHit> hits =
      engine.recall(query, tenant, static_cast<size_t>(std::min<uint64_t>(top_k, SIZE_MAX)),
                    sat_mul8(policy.budget_tokens), std::vector<std::string>{"epistemic"}, true);

  std::vector<ExecutiveCandidate> candidates;
  candidates.reserve(hits.size());
  for (RecallHit& hit : hits) {
    // Hits dropped at this step appear in neither selected nor excluded, so they do not set
    // truncated.
    auto env = epistemic_envelope(hit.record);
    // A record whose envelope does not read or validate is no typed memory:
    // it is left out entirely rather than failing every assembly that
    // reaches it.
    if (!env.ok()) continue;
    candidates.push_back(ExecutiveCandidate{std::move(hit.record), hit.score, std::move(*env)});
  }

  ExecutiveContextBundle bundle;
  bundle.tenant_id = std::string(tenant);
  bundle.query = std::string(query);
  bundle.goal_event_id = goal;
  admit_executive_candidates(std::move(candidates), policy, bundle);
  return bundle;
}

// Gives the selected records as ids, whereas executive_bundle_json writes them in full.
std::string executive_receipt_result_json(const ExecutiveContextReceiptResult& r) {
  std::string out;
  forms::ObjectWriter o(out);
  json::write_event_id(o.key("receipt_event_id"), r.receipt_event_id);
  forms::write_optional_id(o.key("goal_event_id"), r.goal_event_id);
  forms::write_ids(o.key("selected"), r.selected);
  write_exclusions(o.key("excluded"), r.excluded);
  json::write_u64(o.key("used_tokens"), r.used_tokens);
  json::write_u64(o.key("budget_tokens"), r.budget_tokens);
  o.close();
  return out;
}

Result<ExecutiveContextReceiptResult> record_executive_context(
    StorageEngine& engine, const ExecutiveContextBundle& bundle, std::string actor,
    std::optional<std::string> idempotency_key) {
  // The bundle may have been parsed from text, so its tenant is validated before it is used for
  // any lookup.
  if (auto why = TenantId::validate(bundle.tenant_id))
    return unexpected(VexlError::invalid_tenant(*why));
  const std::string& tenant = bundle.tenant_id;

  std::vector<EventId> parents;
  // The goal goes in first, so it leads the parents even when it was also selected.
  if (bundle.goal_event_id) {
    VEXL_TRY(live_record(engine, *bundle.goal_event_id, tenant));
    parents.push_back(*bundle.goal_event_id);
  }
  std::vector<EventId> selected;
  selected.reserve(bundle.selected.size());
  for (const WorkingContextItem& item : bundle.selected) {
    const EventId& id = item.record.event_id;
    // Checked again because a record may have been deleted since the bundle was assembled. The
    // first one that fails ends the call before anything is written. The admission rules are not
    // run again.
    VEXL_TRY(live_record(engine, id, tenant));
    // Parents are distinct, while selected keeps the bundle's order and repeats. Goal G with
    // selected A, G, A gives parents G, A and selected A, G, A.
    add_parent(parents, id);
    selected.push_back(id);
  }

  // Read once, so the envelope and its links carry the same time.
  const HybridTimestamp now = engine.clock()->now();
  JsonObject provenance;
  provenance.set("biological_equivalence_claimed", JsonValue(false));
  provenance.set("deterministic_gate", JsonValue(true));
  provenance.set("side_effect_free", JsonValue(true));
  // The subject contains the goal's id, so receipts for one goal share a subject, and those
  // without a goal share "executive-context:unanchored".
  EpistemicEnvelope env = stamped_envelope(
      MemoryKind::ContextMap, EpistemicStatus::Asserted, kExecutiveContextSource,
      bundle.goal_event_id ? "executive-context:" + bundle.goal_event_id->to_string()
                           : "executive-context:unanchored",
      now, 1.0, std::move(provenance));
  env.relationships.reserve(parents.size());
  // One link per distinct parent. A goal that was also selected gets the role goal_anchor and no
  // second link.
  for (const EventId& p : parents)
    env.relationships.push_back(derived_from(
        p, bundle.goal_event_id && p == *bundle.goal_event_id ? "goal_anchor" : "admitted_context",
        now));

  // Excluded records are kept as text in the payload. They are neither checked for being live nor
  // cited as parents, so a deleted one does not block the receipt.
  JsonValue::Array excluded;
  excluded.reserve(bundle.excluded.size());
  for (const ContextExclusion& e : bundle.excluded) {
    JsonObject x;
    x.set("detail", JsonValue(e.detail));
    x.set("event_id", JsonValue(e.event_id.to_string()));
    x.set("reason", JsonValue(std::string(exclusion_reason_name(e.reason))));
    excluded.emplace_back(std::move(x));
  }
  JsonObject payload;
  payload.set("budget_tokens", JsonValue(bundle.budget_tokens));
  payload.set("excluded", JsonValue(std::move(excluded)));
  payload.set("goal_event_id", forms::optional_id_value(bundle.goal_event_id));
  payload.set("query", JsonValue(bundle.query));
  payload.set("selected", forms::id_list_value(selected));
  // Written as a constant, whatever the bundle's own flag says.
  payload.set("side_effect_executed", JsonValue(false));
  payload.set("used_tokens", JsonValue(bundle.used_tokens));

  // parents is moved here, so the loop that builds the links has to come before this call. If the
  // write fails, its error is returned and no result is built.
  VEXL_ASSIGN_OR_RETURN(
      EventId id, engine.write_epistemic(tenant, MemoryScope::Workspace,
                                         JsonValue(std::move(payload)), env, std::move(actor),
                                         std::move(parents), std::move(idempotency_key)));
  return ExecutiveContextReceiptResult{id,           bundle.goal_event_id, std::move(selected),
                                       bundle.excluded, bundle.used_tokens, bundle.budget_tokens};
}

}  // namespace vexl
