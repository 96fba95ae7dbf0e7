// Ranked recall.
//
// 1. The query is embedded (a failure gives no vector); the vector index
//    gives up to top_k hits. Hits of similarity 0 are dropped and each id
//    is kept once (its best hit): a zero vector, a zero query or a vector
//    of another length measures nothing, and so is no hit.
// 2. Each vector hit is read and admitted unless it is missing, not
//    committed by now, deleted at or before now, or outside a non-empty
//    tag filter; it is scored in vector mode.
// 3. Completion, bounded by the scan cap: with a tag filter, the tenant's
//    records carrying a filter tag (vector mode with similarity 0 when
//    there were vector hits, else lexical mode); without one, the pinned
//    records (when asked for) and, when there were no vector hits and the
//    query has words, every record of the tenant in lexical mode.
// 4. Candidates not temporally valid at the effective time (as_of, else
//    now; strict only with as_of) or not in the active retention state are
//    dropped; the rest are sorted by score (stable: admission order breaks
//    ties) and cut to the token budget, the first hit always kept.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine.h"

namespace vexl {
namespace {

bool any_shared_tag(const CausalRecord& r, const std::vector<std::string>& filter) {
  return std::any_of(r.tags.begin(), r.tags.end(), [&](const std::string& t) {
    return std::find(filter.begin(), filter.end(), t) != filter.end();
  });
}

// The best hit of each id with a positive similarity, best first; equal
// similarities keep the index's order.
std::vector<SearchHit> measurable_hits(std::vector<SearchHit> hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.similarity > b.similarity;
  });
  std::unordered_set<EventId, EventIdHash> seen;
  std::vector<SearchHit> out;
  for (const SearchHit& h : hits)
    if (h.similarity > 0.0f && seen.insert(h.event_id).second) out.push_back(h);
  return out;
}

}  // namespace

std::vector<RecallHit> StorageEngine::recall(
    std::string_view query, std::string_view tenant, size_t top_k, uint64_t budget_tokens,
    const std::optional<std::vector<std::string>>& tag_filter, bool include_pinned,
    std::optional<HybridTimestamp> as_of) {
  std::vector<SearchHit> hits;
  if (top_k > 0) {
    auto query_vector = embedder()->embed(query);
    if (query_vector.ok() && !is_zero_vector(*query_vector))
      hits = measurable_hits(
          vector_index()->search(tenant, *query_vector, top_k, std::nullopt, 0.0f));
  }

  const HybridTimestamp now = clock_->now();
  const HybridTimestamp effective = as_of.value_or(now);
  const std::vector<std::string> words = query_words(query);
  const bool filtered = tag_filter && !tag_filter->empty();

  std::unordered_set<EventId, EventIdHash> seen;
  std::vector<RecallHit> candidates;
  // Sized by what the vector phase found, never by top_k: a caller's top_k
  // may be far beyond memory (2**62) while the tenant holds a few records.
  candidates.reserve(hits.size());
  auto admit = [&](CausalRecord record, ScoreBreakdown breakdown) {
    const std::optional<float> pinned = pinned_score(record, include_pinned);
    const float score = pinned ? *pinned : breakdown.total();
    candidates.push_back(RecallHit{std::move(record), score, breakdown, pinned.has_value()});
  };

  for (const SearchHit& hit : hits) {
    std::optional<CausalRecord> r = get(hit.event_id);
    if (!r || !r->is_committed() || r->commit_ts > now) continue;
    if (r->deleted_at && *r->deleted_at <= now) continue;
    if (filtered && !any_shared_tag(*r, *tag_filter)) continue;
    seen.insert(r->event_id);
    ScoreBreakdown b = score_record(*r, now.wall_ms, words, hit.similarity);
    admit(std::move(*r), b);
  }
  const size_t vector_hits = candidates.size();

  const uint64_t cap = config_.recall_scan_cap();

  if (tag_filter) {
    for (CausalRecord& r : scan_tags_any(tenant, *tag_filter, cap)) {
      if (seen.contains(r.event_id)) continue;
      if (filtered && !any_shared_tag(r, *tag_filter)) continue;
      seen.insert(r.event_id);
      ScoreBreakdown b = vector_hits > 0 ? score_record(r, now.wall_ms, words, 0.0f)
                                         : score_lexical(r, now.wall_ms, words);
      admit(std::move(r), b);
    }
  } else {
    const bool lexical = vector_hits == 0 && !words.empty();
    // Only the lexical mode needs every scanned record; the pinned
    // completion reads the tenant's pinned records from their index, as
    // the scan would see them now, newest first.
    std::vector<CausalRecord> scanned;
    if (lexical) {
      scanned = scan(tenant, std::nullopt, std::nullopt, cap);
    } else if (include_pinned) {
      for (const EventId& id : pinned_index_->get(tenant, ""))
        if (auto r = get_visible_scoped_at(id, tenant, now)) scanned.push_back(std::move(*r));
      std::sort(scanned.begin(), scanned.end(), [](const CausalRecord& a, const CausalRecord& b) {
        if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
        return a.event_id > b.event_id;
      });
    }
    if (include_pinned) {
      for (const CausalRecord& r : scanned) {
        if (seen.contains(r.event_id) || !pinned_score(r, true)) continue;
        seen.insert(r.event_id);
        admit(r, score_record(r, now.wall_ms, words, 0.0f));
      }
    }
    if (lexical) {
      for (CausalRecord& r : scanned) {
        if (!seen.insert(r.event_id).second) continue;
        ScoreBreakdown b = score_lexical(r, now.wall_ms, words);
        admit(std::move(r), b);
      }
    }
  }

  // Sorted first and checked in score order: the budget keeps a prefix of
  // the kept hits, so the validity and retention checks (which read each
  // record's successors and effects) stop where the budget is spent. The
  // sort is stable and the checks drop hits without reordering, so this is
  // the order and the cut of checking every candidate first.
  std::vector<RecallHit*> ranked;
  ranked.reserve(candidates.size());
  for (RecallHit& hit : candidates) ranked.push_back(&hit);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RecallHit* a, const RecallHit* b) { return a->score > b->score; });
  std::vector<RecallHit> kept;
  BudgetCut budget(budget_tokens);
  for (RecallHit* ranked_hit : ranked) {
    RecallHit& hit = *ranked_hit;
    if (!tv_visible(hit.record, effective, as_of.has_value())) continue;
    auto state = retention_state(hit.record.event_id, hit.record.tenant_id);
    if (!state.ok() || *state != RetentionState::Active) continue;
    if (!budget.admit(hit)) break;
    kept.push_back(std::move(hit));
  }
  return kept;
}

std::vector<RecallHit> StorageEngine::recall_skills(std::string_view query,
                                                    std::string_view tenant,
                                                    uint64_t budget_tokens) {
  return recall(query, tenant, 50, budget_tokens, std::vector<std::string>{"skill"}, true);
}

}  // namespace vexl
