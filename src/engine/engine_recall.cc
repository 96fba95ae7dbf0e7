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

#include <tbb/parallel_invoke.h>

#include "engine/engine.h"
#include "engine/parallel_indexes.h"

namespace vexl {
namespace {

// The first block of candidates ordered for the budget cut; each next block
// is as large as what was ordered before it.
constexpr size_t kRankBlock = 256;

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
  const HybridTimestamp now = clock_->now();
  const uint64_t cap = config_.recall_scan_cap();
  std::vector<SearchHit> hits;
  auto search = [&] {
    if (top_k == 0) return;
    auto query_vector = embedder()->embed(query);
    if (query_vector.ok() && !is_zero_vector(*query_vector))
      hits = measurable_hits(
          vector_index()->search(tenant, *query_vector, top_k, std::nullopt, 0.0f));
  };
  // The tagged records are looked up while the query is embedded and
  // searched: neither needs the other.
  std::optional<TaggedRecords> tagged;
  if (tag_filter)
    tbb::parallel_invoke(search, [&] { tagged = tagged_at(tenant, *tag_filter, cap, now); });
  else
    search();

  const HybridTimestamp effective = as_of.value_or(now);
  const std::vector<std::string> words = query_words(query);
  const bool filtered = tag_filter && !tag_filter->empty();

  // Candidates point at their records: the vector hits and the scanned
  // records are owned here (and moved out when kept), the tag completion's
  // records are listed in place by tagged_at (and copied when kept).
  struct Candidate {
    const CausalRecord* record = nullptr;
    CausalRecord* owned = nullptr;  // the same record when it is ours to move
    float score = 0.0f;
    ScoreBreakdown breakdown;
    bool pinned = false;
    size_t admitted = 0;
  };
  std::unordered_set<EventId, EventIdHash> seen;
  std::vector<Candidate> candidates;
  // Sized by what the vector phase found, never by top_k: a caller's top_k
  // may be far beyond memory (2**62) while the tenant holds a few records.
  candidates.reserve(hits.size());
  auto candidate = [&](const CausalRecord& record, ScoreBreakdown breakdown,
                       CausalRecord* owned = nullptr) {
    const std::optional<float> pinned = pinned_score(record, include_pinned);
    const float score = pinned ? *pinned : breakdown.total();
    return Candidate{&record, owned, score, breakdown, pinned.has_value(), 0};
  };
  auto admit = [&](const CausalRecord& record, ScoreBreakdown breakdown,
                   CausalRecord* owned = nullptr) {
    candidates.push_back(candidate(record, breakdown, owned));
  };

  std::vector<CausalRecord> vector_records;
  vector_records.reserve(hits.size());
  std::vector<float> similarities;
  for (const SearchHit& hit : hits) {
    std::optional<CausalRecord> r = get(hit.event_id);
    if (!r || !r->is_committed() || r->commit_ts > now) continue;
    if (r->deleted_at && *r->deleted_at <= now) continue;
    if (filtered && !any_shared_tag(*r, *tag_filter)) continue;
    seen.insert(r->event_id);
    vector_records.push_back(std::move(*r));
    similarities.push_back(hit.similarity);
  }
  for (size_t i = 0; i < vector_records.size(); ++i)
    admit(vector_records[i], score_record(vector_records[i], now.wall_ms, words, similarities[i]),
          &vector_records[i]);
  const size_t vector_hits = candidates.size();

  // Sorted first and checked in score order: the budget keeps a prefix of
  // the kept hits, so the validity and retention checks (which read each
  // record's successors and effects) stop where the budget is spent. The
  // sort is stable and the checks drop hits without reordering, so this is
  // the order and the cut of checking every candidate first.
  std::vector<RecallHit> kept;
  auto rank_and_cut = [&] {
    // By score, then admission order: what a stable sort gives, as a total
    // order. A budget usually keeps a few hits of thousands of candidates,
    // so they are ordered a block at a time, each block the best of what is
    // left: the same order as sorting them all, paid for as far as the cut
    // reads.
    for (size_t i = 0; i < candidates.size(); ++i) candidates[i].admitted = i;
    auto better = [](const Candidate& a, const Candidate& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.admitted < b.admitted;
    };
    BudgetCut budget(budget_tokens);
    size_t ordered = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (i == ordered) {
        const size_t block = std::min(candidates.size() - i, std::max<size_t>(kRankBlock, i));
        const auto from = candidates.begin() + static_cast<ptrdiff_t>(i);
        const auto to = from + static_cast<ptrdiff_t>(block);
        if (to != candidates.end()) std::nth_element(from, to - 1, candidates.end(), better);
        std::sort(from, to, better);
        ordered = i + block;
      }
      const Candidate& c = candidates[i];
      if (!tv_visible(*c.record, effective, as_of.has_value())) continue;
      auto state = retention_state(c.record->event_id, c.record->tenant_id);
      if (!state.ok() || *state != RetentionState::Active) continue;
      // The record is used no more after this: a refused hit ends the cut.
      RecallHit hit{c.owned ? std::move(*c.owned) : *c.record, c.score, c.breakdown, c.pinned};
      if (!budget.admit(hit)) break;
      kept.push_back(std::move(hit));
    }
  };

  if (tagged) {
    // Scored in place on the pool, in list order (the list holds each id
    // once, so only the vector hits can repeat one); those left out keep no
    // record and are dropped.
    const std::span<const CausalRecord* const> list = tagged->records();
    candidates.resize(vector_hits + list.size(), Candidate{});
    for_each_index(list.size(), 256, [&](size_t i) {
      const CausalRecord& r = *list[i];
      if (seen.contains(r.event_id)) return;
      if (filtered && !any_shared_tag(r, *tag_filter)) return;
      candidates[vector_hits + i] =
          candidate(r, vector_hits > 0 ? score_record(r, now.wall_ms, words, 0.0f)
                                       : score_lexical(r, now.wall_ms, words));
    });
    std::erase_if(candidates, [](const Candidate& c) { return !c.record; });
    rank_and_cut();
    return kept;
  }

  const bool lexical = vector_hits == 0 && !words.empty();
  // Only the lexical mode needs every scanned record; the pinned completion
  // reads the tenant's pinned records from their index, as the scan would
  // see them now, newest first.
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
    for (CausalRecord& r : scanned) {
      if (seen.contains(r.event_id) || !pinned_score(r, true)) continue;
      seen.insert(r.event_id);
      admit(r, score_record(r, now.wall_ms, words, 0.0f), &r);
    }
  }
  if (lexical) {
    for (CausalRecord& r : scanned) {
      if (!seen.insert(r.event_id).second) continue;
      admit(r, score_lexical(r, now.wall_ms, words), &r);
    }
  }
  rank_and_cut();
  return kept;
}

std::vector<RecallHit> StorageEngine::recall_skills(std::string_view query,
                                                    std::string_view tenant,
                                                    uint64_t budget_tokens) {
  return recall(query, tenant, 50, budget_tokens, std::vector<std::string>{"skill"}, true);
}

}  // namespace vexl
