/*
 * Ranks a tenant's records tagged "epistemic" against a subject, a cue or both, and renders the
 * outcome as JSON. The query is validated first; each scanned record then passes visibility,
 * retention, envelope, kind and relevance tests before it is scored. Sorting and the warnings
 * about subject matches come next, and the cut by top_k and budget comes last, so those warnings
 * and the candidate counts describe the list before the cut. One clock reading serves both the
 * visibility test and the ages, so all records are judged at the same instant.
 */
#include "engine/neuro_recall.h"

#include <algorithm>
#include <cmath>

#include "core/json_writer.h"
#include "core/text.h"

namespace vexl {
namespace {

constexpr float kExactSubject = 0.55f;
// Multiplied by the share of subject words found, so even a full word overlap gives 0.40 and stays
// below the 0.55 of an exact subject.
constexpr float kPartialSubject = 0.4f;
constexpr float kCue = 0.25f;
constexpr float kKind = 0.1f;
constexpr float kConfidence = 0.1f;
constexpr float kRecency = 0.1f;
// One week: a record 168 hours old gets half of kRecency, 0.05, and one two weeks old gets 0.025.
constexpr double kHalfLifeHours = 168.0;
constexpr float kAmbiguityMargin = 0.05f;

bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// Folds only A to Z; bytes of non-ASCII letters must be identical. The lambda takes unsigned char
// so that such bytes are not negative when compared.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<EpistemicRecallReport> recall_epistemic(StorageEngine& engine, const EpistemicRecallQuery& q) {
  if (blank(q.cue) && (!q.subject || blank(*q.subject)))
    return unexpected(VexlError::input_validation("epistemic recall requires a cue or subject"));
  if (q.top_k < 1 || q.top_k > 1000)
    return unexpected(VexlError::input_validation("epistemic recall top_k must be in 1..=1000"));
  if (q.budget_tokens == 0)
    return unexpected(
        VexlError::input_validation("epistemic recall budget_tokens must be greater than zero"));

  const HybridTimestamp now = engine.clock()->now();
  EpistemicRecallReport report;
  EpistemicRecallCoverage& cov = report.coverage;
  std::vector<CausalRecord> candidates =
      engine.scan_tags_any(q.tenant, {"epistemic"}, engine.config().recall_completion_scan_cap);
  // Counted before any filter, so it can be far larger than typed_current.
  cov.scanned = candidates.size();
  const std::string subject = q.subject ? std::string(trim_unicode_whitespace(*q.subject)) : std::string();

  for (CausalRecord& rec : candidates) {
    if (!engine.tv_visible(rec, now, false)) continue;
    auto state = engine.retention_state(rec.event_id, q.tenant);
    if (!state.ok() || *state != RetentionState::Active) continue;
    // One unreadable envelope must not hide the tenant's other records.
    auto envelope = epistemic_envelope(rec);
    if (!envelope.ok() || !*envelope) continue;
    const EpistemicEnvelope& env = **envelope;
    // Counted before the kind filter, so a caller can tell "no readable current records" from
    // "none of the wanted kind".
    ++cov.typed_current;
    if (q.kind && env.kind != *q.kind) continue;

    EpistemicRecallExplanation why;
    if (q.subject) {
      why.exact_subject_match = ascii_case_equal(env.subject, subject);
      why.subject_overlap = token_overlap(subject, env.subject);
      // The exact match is tested as well because token_overlap ignores words under two bytes:
      // subject "x" has overlap 0 with "X" yet matches it exactly.
      if (why.subject_overlap == 0.0f && !why.exact_subject_match) continue;
    }
    // The subject is part of the searched text, and the payload JSON brings in its keys as well as
    // its values.
    const std::string text = env.subject + " " + json::to_string(rec.payload);
    // The cue is the first argument, so its word count is the divisor: two of four cue words found
    // give 0.5, worth 0.125 in the score.
    why.cue_overlap = token_overlap(q.cue, text);
    // Without a subject the cue is the only selector, so a record sharing no word with it is
    // dropped; with a subject, a cue miss merely adds nothing.
    if (!q.subject && why.cue_overlap == 0.0f && !blank(q.cue)) continue;

    if (why.exact_subject_match)
      why.reasons.push_back("exact_subject");
    else if (why.subject_overlap > 0.0f)
      why.reasons.push_back("partial_subject_completion");
    if (why.cue_overlap > 0.0f) why.reasons.push_back("cue_content_overlap");
    if (q.kind) why.reasons.push_back("exact_memory_kind");
    why.reasons.push_back("current_authority");

    // A record stamped after `now` gets age 0; the unsigned subtraction would otherwise wrap to an
    // enormous age.
    const uint64_t age =
        now.wall_ms > rec.timestamp.wall_ms ? now.wall_ms - rec.timestamp.wall_ms : 0;
    const double recency = std::pow(2.0, -(static_cast<double>(age) / 3'600'000.0) / kHalfLifeHours);
    const float subject_term =
        why.exact_subject_match ? kExactSubject : kPartialSubject * why.subject_overlap;
    why.confidence_contribution = kConfidence * static_cast<float>(env.confidence);
    why.recency_contribution = kRecency * static_cast<float>(recency);
    const float kind_term = q.kind ? kKind : 0.0f;
    // The grouping is part of the result, since float addition rounds at each step. Exact subject
    // 0.55, half the cue 0.125, kind 0.1, confidence 0.8 giving 0.08 and a week of age giving 0.05
    // add up to about 0.905.
    const float score = ((kind_term + (subject_term + kCue * why.cue_overlap)) +
                         why.confidence_contribution) +
                        why.recency_contribution;
    if (why.exact_subject_match)
      ++cov.exact_subject_candidates;
    else if (why.subject_overlap > 0.0f)
      ++cov.partial_subject_candidates;
    // `rec` and `why` are moved from here, so anything that reads them must come earlier.
    report.items.push_back(EpistemicRecallItem{std::move(rec), env, score, std::move(why)});
  }

  auto& items = report.items;
  // A single exact match removes all partial ones, however well they scored;
  // partial_subject_candidates still counts them.
  if (cov.exact_subject_candidates > 0)
    std::erase_if(items, [](const EpistemicRecallItem& i) { return !i.explanation.exact_subject_match; });
  // Highest score first, with ties going to the lower event id, so equal scores do not depend on
  // scan order.
  std::stable_sort(items.begin(), items.end(), [](const EpistemicRecallItem& a, const EpistemicRecallItem& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return a.record.event_id < b.record.event_id;  // equal or not comparable
  });

  if (!q.subject || q.subject->empty()) report.warnings.push_back("missing_subject_constraint");
  if (!q.kind) report.warnings.push_back("missing_kind_constraint");
  if (cov.exact_subject_candidates == 0 && cov.partial_subject_candidates > 0)
    report.warnings.push_back("partial_subject_completion");
  // Looks at the two best items before the cut: partial matches on different subjects scoring 0.62
  // and 0.59 raise the warning, even if the budget then leaves just one of them.
  if (items.size() >= 2 && items[0].envelope.subject != items[1].envelope.subject &&
      std::fabs(items[0].score - items[1].score) < kAmbiguityMargin &&
      !items[0].explanation.exact_subject_match)
    report.warnings.push_back("ambiguous_partial_cue");

  // Counts four bytes per token, so the default 4000 tokens allow 16000 bytes; a product too large
  // for 64 bits becomes the maximum instead of wrapping.
  const uint64_t budget = q.budget_tokens > UINT64_MAX / 4 ? UINT64_MAX : q.budget_tokens * 4;
  uint64_t used = 0;
  size_t taken = 0;
  for (const EpistemicRecallItem& item : items) {
    if (taken == q.top_k) break;
    const uint64_t size = json::to_string(item.record.payload).size();
    // Stops rather than skips, so the result is a prefix of the ranking. With 16000 bytes allowed
    // and payloads of 10000, 7000 and 500, only the first is returned. The first item is kept
    // whatever its size.
    if (taken > 0 && used + size > budget) break;
    used += size;
    ++taken;
  }
  items.resize(taken);
  cov.returned = taken;
  if (taken == 0) report.warnings.push_back("no_matching_current_episode");
  return report;
}

// Writes the keys by hand in a fixed order. Each list puts its comma before every element but the
// first, so an empty list comes out as [].
std::string epistemic_report_to_json(const EpistemicRecallReport& report) {
  std::string out = "{\"items\":[";
  for (size_t i = 0; i < report.items.size(); ++i) {
    const EpistemicRecallItem& item = report.items[i];
    const EpistemicRecallExplanation& e = item.explanation;
    if (i > 0) out += ',';
    out += "{\"record\":";
    write_record_json(out, item.record);
    out += ",\"envelope\":";
    item.envelope.write_json(out);
    out += ",\"score\":";
    json::write_f32(out, item.score);
    out += ",\"explanation\":{\"exact_subject_match\":";
    out += e.exact_subject_match ? "true" : "false";
    out += ",\"subject_overlap\":";
    json::write_f32(out, e.subject_overlap);
    out += ",\"cue_overlap\":";
    json::write_f32(out, e.cue_overlap);
    out += ",\"confidence_contribution\":";
    json::write_f32(out, e.confidence_contribution);
    out += ",\"recency_contribution\":";
    json::write_f32(out, e.recency_contribution);
    out += ",\"reasons\":[";
    for (size_t r = 0; r < e.reasons.size(); ++r) {
      if (r > 0) out += ',';
      json::write_string(out, e.reasons[r]);
    }
    out += "]}}";
  }
  const EpistemicRecallCoverage& c = report.coverage;
  out += "],\"coverage\":{\"scanned\":" + std::to_string(c.scanned) +
         ",\"typed_current\":" + std::to_string(c.typed_current) +
         ",\"exact_subject_candidates\":" + std::to_string(c.exact_subject_candidates) +
         ",\"partial_subject_candidates\":" + std::to_string(c.partial_subject_candidates) +
         ",\"returned\":" + std::to_string(c.returned) + "},\"warnings\":[";
  for (size_t i = 0; i < report.warnings.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, report.warnings[i]);
  }
  out += "]}";
  return out;
}

}  // namespace vexl
