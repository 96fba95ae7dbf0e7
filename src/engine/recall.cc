/*
 * Computes the parts of a recall score, cuts ranked hits to a token budget, reads retention
 * receipts and measures word overlap. Scoring lower-cases only the record's side, so callers must
 * pass words already lower-cased, as query_words returns them. Vector and lexical mode fill the
 * same ScoreBreakdown with different weights, while a pinned score is computed apart from both.
 * State outlives a call in two places: the per-thread text buffers of lexical_score and the
 * running total in BudgetCut.
 */
#include "engine/recall.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/json_writer.h"
#include "engine/words.h"

namespace vexl {
namespace {

// The most a thread keeps of the texts it built for lexical scores.
constexpr size_t kKeptTextBytes = 64 * 1024;

// A total of 0 gives 0 rather than the NaN of a division by zero.
float share(size_t found, size_t total) {
  if (total == 0) return 0.0f;
  return static_cast<float>(found) / static_cast<float>(total);
}

// Matches substrings, so "cat" is found in "category"; a word counts once however often it occurs.
size_t count_contained(const std::vector<std::string>& words, std::string_view text) {
  size_t found = 0;
  for (const std::string& w : words)
    if (text.find(w) != std::string_view::npos) ++found;
  return found;
}

}  // namespace

// The minimum is in bytes, not characters: "né" takes three bytes in UTF-8 and is kept, "no" is
// dropped.
std::vector<std::string> query_words(std::string_view query) {
  return distinct_words(query, kQueryWordMinBytes);
}

float recency_score(const CausalRecord& record, uint64_t now_ms) {
  return recency_at(record.timestamp.wall_ms, now_ms);
}

// A stamp later than `now_ms` counts as age 0 and scores 1. The half-life is 86,400,000 ms, so a
// one-day-old record scores 0.5 and a two-day-old one 0.25.
float recency_at(uint64_t wall_ms, uint64_t now_ms) {
  const double age = now_ms > wall_ms ? static_cast<double>(now_ms - wall_ms) : 0.0;
  const double decay =
      std::exp(-std::numbers::ln2 * age / static_cast<double>(kRecencyHalfLifeMs));
  return std::min(static_cast<float>(decay), 1.0f);
}

float tag_score(const CausalRecord& record, const std::vector<std::string>& words) {
  return tag_score(record.tags, words);
}

// Divides by the number of words, not tags: words "rust" and "async" against the single tag
// "rustlang" give 0.5.
float tag_score(const std::vector<std::string>& tags, const std::vector<std::string>& words) {
  if (words.empty()) return 0.0f;
  // Recall scores every tagged record, and most tags are lower-case ASCII
  // already (their own lower-cased form): only the others are copied.
  auto contains = [](const std::string& tag, const std::string& word) {
    // Any upper-case ASCII letter or non-ASCII byte sends the tag down the copying path, where
    // lower_full handles it.
    const bool lower_ascii = std::all_of(tag.begin(), tag.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
    });
    if (lower_ascii) return tag.find(word) != std::string::npos;
    return lower_full(tag).find(word) != std::string::npos;
  };
  size_t found = 0;
  for (const std::string& w : words)
    if (std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return contains(t, w); }))
      ++found;
  return share(found, words.size());
}

float lexical_score(const CausalRecord& record, const std::vector<std::string>& words) {
  if (words.empty()) return 0.0f;
  // Recall scores thousands of records this way: the texts are built in
  // buffers each thread keeps, unless a large payload made them large.
  thread_local std::string payload_json;
  thread_local std::string haystack;
  payload_json.clear();
  json::write_value(payload_json, record.payload);
  haystack.clear();
  append_lower_full(haystack, payload_json);
  for (const std::string& t : record.tags) {
    // The space keeps a word from matching across two texts: tags "data" and "base" must not
    // contain "database".
    haystack.push_back(' ');
    append_lower_full(haystack, t);
  }
  const float score = std::min(share(count_contained(words, haystack), words.size()), 1.0f);
  // clear() keeps a string's capacity, so swapping with an empty temporary is what gives the
  // memory back.
  if (haystack.capacity() > kKeptTextBytes) {
    std::string().swap(payload_json);
    std::string().swap(haystack);
  }
  return score;
}

// causal_proximity stays 0 here, so the weights limit the total to 0.85.
ScoreBreakdown score_record(const CausalRecord& record, uint64_t now_ms,
                            const std::vector<std::string>& words, float similarity) {
  return score_fields(recency_score(record, now_ms), static_cast<float>(record.importance),
                      tag_score(record.tags, words), similarity);
}

// Similarity and causal_proximity stay 0, and the three weights add up to 1. A day-old record of
// importance 0.4 that holds half the words gets 0.125 + 0.06 + 0.30 = 0.485.
ScoreBreakdown score_lexical(const CausalRecord& record, uint64_t now_ms,
                             const std::vector<std::string>& words) {
  ScoreBreakdown b;
  b.recency = kLexicalWeightRecency * recency_score(record, now_ms);
  b.importance = kWeightImportance * clamp_unit(static_cast<float>(record.importance));
  b.tag_overlap = kLexicalWeightMatch * lexical_score(record, words);
  return b;
}

std::optional<float> pinned_score(const CausalRecord& record, bool include_pinned) {
  return pinned_score(record.importance_hint, include_pinned);
}

std::optional<float> pinned_score(const std::optional<double>& hint, bool include_pinned) {
  // Written as a negated >= so that a NaN hint fails the test and is not pinned.
  if (!include_pinned || !hint || !(*hint >= kPinnedHint)) return std::nullopt;
  return static_cast<float>(*hint) * kPinnedHintWeight + 1.0f;
}

// Saturates because the product can wrap: 2^62 tokens times 4 would become an allowance of 0.
BudgetCut::BudgetCut(uint64_t budget_tokens)
    : allowance_(budget_tokens > std::numeric_limits<uint64_t>::max() / 4
                     ? std::numeric_limits<uint64_t>::max()
                     : budget_tokens * 4) {}

// The cost is added even when the hit is refused, and used_ never shrinks, so every call after a
// refusal is refused too. With 10 tokens (40 bytes) and payloads of 30, 15 and 2 bytes, the totals
// 30, 45 and 47 admit only the first.
bool BudgetCut::admit(const RecallHit& hit) {
  payload_json_.clear();
  json::write_value(payload_json_, hit.record.payload);
  const uint64_t cost = payload_json_.size();
  used_ = cost > std::numeric_limits<uint64_t>::max() - used_ ? std::numeric_limits<uint64_t>::max()
                                                              : used_ + cost;
  // count_ is in the left operand so that it advances on every call; the first hit passes even
  // when it alone exceeds the allowance.
  return count_++ == 0 || used_ <= allowance_;
}

void apply_budget(std::vector<RecallHit>& hits, uint64_t budget_tokens) {
  BudgetCut cut(budget_tokens);
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!cut.admit(hits[i])) {
      hits.resize(i);
      return;
    }
  }
}

// retention_receipt reads these words back from stored payloads, so changing one would make
// existing receipts with the old word unrecognised.
std::string_view retention_state_name(RetentionState state) {
  switch (state) {
    case RetentionState::Active: return "active";
    case RetentionState::Suppressed: return "suppressed";
    case RetentionState::Quarantined: return "quarantined";
    case RetentionState::Retired: return "retired";
  }
  return "active";
}

// Compares with retention_state_name, so the spelling lives in one place; a new state must also be
// added to this list. Case matters.
std::optional<RetentionState> parse_retention_state(std::string_view text) {
  for (RetentionState s : {RetentionState::Active, RetentionState::Suppressed,
                           RetentionState::Quarantined, RetentionState::Retired})
    if (retention_state_name(s) == text) return s;
  return std::nullopt;
}

// Anything missing, of the wrong type or unparsable yields none, so the effect is simply not a
// receipt.
std::optional<std::pair<EventId, RetentionState>> retention_receipt(
    const CausalRecord& effect, const EpistemicEnvelope& envelope) {
  if (envelope.source != kRetentionSource || !effect.payload.is_object()) return std::nullopt;
  const JsonValue* named = effect.payload.get("target_event_id");
  if (!named || !named->is_string()) return std::nullopt;
  // Only an id's canonical text (the form every receipt the store writes
  // uses) names it, as a byte comparison with the target's text would.
  std::optional<EventId> target = EventId::parse(named->as_string());
  if (!target || target->to_string() != named->as_string()) return std::nullopt;
  const JsonValue* state = effect.payload.get("retention_state");
  if (!state || !state->is_string()) return std::nullopt;
  std::optional<RetentionState> parsed = parse_retention_state(state->as_string());
  // An unknown state word is not taken as Active; the whole receipt is ignored.
  if (!parsed) return std::nullopt;
  return std::pair{*target, *parsed};
}

std::vector<std::string> tokens(std::string_view text) {
  return distinct_words(text, kTokenMinBytes);
}

// Not symmetric, and compares whole words: "disk full" against "disk full on host" gives 1.0, the
// reverse 0.5.
float token_overlap(std::string_view a, std::string_view b) {
  const std::vector<std::string> wa = tokens(a);
  if (wa.empty()) return 0.0f;
  const std::vector<std::string> wb = tokens(b);
  size_t common = 0;
  // The binary search relies on tokens returning its words sorted.
  for (const std::string& w : wa)
    if (std::binary_search(wb.begin(), wb.end(), w)) ++common;
  return share(common, wa.size());
}

}  // namespace vexl
