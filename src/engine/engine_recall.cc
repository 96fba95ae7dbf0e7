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
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine.h"
#include "engine/parallel_indexes.h"
#include "index/event_id_set.h"

namespace vexl {
namespace {

// The first block of candidates ordered for the budget cut; each next block
// is as large as what was ordered before it.
constexpr size_t kRankBlock = 256;

// What ranking reads of a candidate: its score and its admission order (its
// index among the candidates).
struct Ranked {
  float score;
  size_t admitted;
};

// By score, then admission order: what a stable sort gives, as a total order.
bool ranks_before(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.admitted < b.admitted;
}

bool any_shared_tag(const std::vector<std::string>& tags, const std::vector<std::string>& filter) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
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
  if (top_k > 0) {
    auto query_vector = embedder()->embed(query);
    if (query_vector.ok() && !is_zero_vector(*query_vector))
      hits = measurable_hits(
          vector_index()->search(tenant, *query_vector, top_k, std::nullopt, 0.0f));
  }
  // Taken on this thread after the search: from a tag's view the list
  // costs less than handing it to the pool, whose threads a loaded machine
  // starves (the lookups of ids without a view still use the pool).
  std::optional<TaggedRecords> tagged;
  if (tag_filter) tagged = tagged_at(tenant, *tag_filter, cap, now);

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
  };
  EventIdSet seen;
  std::vector<Candidate> candidates;
  // Sized by what the vector phase found, never by top_k: a caller's top_k
  // may be far beyond memory (2**62) while the tenant holds a few records.
  candidates.reserve(hits.size());
  auto candidate = [&](const CausalRecord& record, ScoreBreakdown breakdown,
                       CausalRecord* owned = nullptr) {
    const std::optional<float> pinned = pinned_score(record, include_pinned);
    const float score = pinned ? *pinned : breakdown.total();
    return Candidate{&record, owned, score, breakdown, pinned.has_value()};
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
    if (filtered && !any_shared_tag(r->tags, *tag_filter)) continue;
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
  // `candidate_at` makes the candidate of an index when the cut reaches it.
  std::vector<Ranked> ranked;
  // `before_rest` runs once, when the cut reads past the first block.
  auto rank_and_cut = [&](const auto& candidate_at, const auto& before_rest) {
    // In ranks_before's order. A budget usually keeps a few hits of
    // thousands of candidates, so they are ordered a block at a time, each
    // block the best of what is left: the same order as sorting them all,
    // paid for as far as the cut reads.
    BudgetCut budget(budget_tokens);
    size_t ordered = 0;
    for (size_t i = 0; i < ranked.size(); ++i) {
      if (i == ordered) {
        if (i == kRankBlock) {
          before_rest(i);
          if (i == ranked.size()) break;
        }
        const size_t block = std::min(ranked.size() - i, std::max<size_t>(kRankBlock, i));
        const auto from = ranked.begin() + static_cast<ptrdiff_t>(i);
        const auto to = from + static_cast<ptrdiff_t>(block);
        // A heap of the best met so far: most candidates are refused by
        // one comparison with its worst.
        std::partial_sort(from, to, ranked.end(), ranks_before);
        ordered = i + block;
      }
      const Candidate c = candidate_at(ranked[i].admitted);
      if (!tv_visible(*c.record, effective, as_of.has_value())) continue;
      auto state = retention_state(c.record->event_id, c.record->tenant_id);
      if (!state.ok() || *state != RetentionState::Active) continue;
      // The record is used no more after this: a refused hit ends the cut.
      RecallHit hit{c.owned ? std::move(*c.owned) : *c.record, c.score, c.breakdown, c.pinned};
      if (!budget.admit(hit)) break;
      kept.push_back(std::move(hit));
    }
  };
  auto rank_admitted = [&] {
    for (size_t i = 0; i < candidates.size(); ++i) ranked.push_back({candidates[i].score, i});
    rank_and_cut([&](size_t i) { return candidates[i]; }, [](size_t) {});
  };

  if (tagged) {
    // Ranked in list order after the vector hits (the list holds each id
    // once, so only the vector hits can repeat one). A listed record's
    // candidate is made only if the cut reaches it, its breakdown worked
    // out again from the same fields.
    const std::span<const CausalRecord* const> list = tagged->records();
    const std::span<const TaggedFacts> facts = tagged->facts();
    // Whether a tag list meets the filter, judged once per distinct list,
    // with its overlap with the query's words.
    const std::span<const std::vector<std::string>* const> lists = tagged->tag_lists();
    enum : uint8_t { kUnjudged, kMeets, kMisses };
    std::vector<uint8_t> judged(lists.size(), kUnjudged);
    std::vector<float> overlap(lists.size());
    auto meets = [&](uint32_t t) {
      if (judged[t] == kUnjudged) {
        judged[t] = !filtered || any_shared_tag(*lists[t], *tag_filter) ? kMeets : kMisses;
        if (judged[t] == kMeets && vector_hits > 0) overlap[t] = tag_score(*lists[t], words);
      }
      return judged[t] == kMeets;
    };
    auto listed = [&](size_t i, const ScoreBreakdown& b) {
      const bool pins = include_pinned && facts[i].pins();
      return Candidate{list[i], nullptr, pins ? facts[i].pinned : b.total(), b, pins};
    };
    auto vector_breakdown = [&](size_t i, float recency) {
      return score_fields(recency, facts[i].importance, overlap[facts[i].tags], 0.0f);
    };
    // Filled in place: the listed records are many.
    ranked.resize(vector_hits + list.size());
    size_t ranked_size = 0;
    for (size_t c = 0; c < vector_hits; ++c) ranked[ranked_size++] = {candidates[c].score, c};
    if (vector_hits > 0) {
      // Vector mode reads only the copied-out facts: a few operations a
      // record, less than handing them to the pool, whose threads a loaded
      // machine starves. The list is newest first, so a record is no more
      // recent than one before it (and records stamped in one millisecond
      // share their recency). The first block is known by the end: a heap
      // of the best met so far, its worst on top. Once it is full, a record
      // that could not enter it even with the recency worked out last
      // (every part of a score only grows with each of its inputs) is
      // ranked unscored, below every score, and scored only if the cut
      // reads past the first block.
      constexpr float kUnscored = -1.0f;
      std::vector<Ranked> first(ranked.begin(), ranked.begin() + ranked_size);
      std::make_heap(first.begin(), first.end(), ranks_before);
      auto offer = [&](const Ranked& r) {
        ranked[ranked_size++] = r;
        if (first.size() < kRankBlock) {
          first.push_back(r);
          std::push_heap(first.begin(), first.end(), ranks_before);
        } else if (ranks_before(r, first.front())) {
          std::pop_heap(first.begin(), first.end(), ranks_before);
          first.back() = r;
          std::push_heap(first.begin(), first.end(), ranks_before);
        }
      };
      uint64_t wall = 0;
      float recency = 0.0f;
      bool known = false;
      for (size_t i = 0; i < list.size(); ++i) {
        const TaggedFacts& f = facts[i];
        if (!meets(f.tags)) continue;
        const size_t c = vector_hits + i;
        const bool pins = include_pinned && f.pins();
        if (!pins && known && f.timestamp.wall_ms != wall && first.size() == kRankBlock &&
            !ranks_before({vector_breakdown(i, recency).total(), c}, first.front())) {
          ranked[ranked_size++] = {kUnscored, c};  // not yet told from the vector hits either
          continue;
        }
        if (seen.contains(f.id)) continue;
        if (pins) {
          offer({f.pinned, c});
          continue;
        }
        if (!known || f.timestamp.wall_ms != wall) {
          wall = f.timestamp.wall_ms;
          recency = recency_at(wall, now.wall_ms);
          known = true;
        }
        offer({vector_breakdown(i, recency).total(), c});
      }
      ranked.resize(ranked_size);
      auto candidate_at = [&](size_t c) {
        if (c < vector_hits) return candidates[c];
        const size_t i = c - vector_hits;
        return listed(i, vector_breakdown(i, recency_at(facts[i].timestamp.wall_ms, now.wall_ms)));
      };
      rank_and_cut(candidate_at, [&](size_t from) {
        auto unscored_hit = [&](const Ranked& r) {
          return r.score == kUnscored && seen.contains(facts[r.admitted - vector_hits].id);
        };
        ranked.erase(std::remove_if(ranked.begin() + static_cast<ptrdiff_t>(from), ranked.end(),
                                    unscored_hit),
                     ranked.end());
        for (size_t j = from; j < ranked.size(); ++j)
          if (ranked[j].score == kUnscored) ranked[j].score = candidate_at(ranked[j].admitted).score;
      });
      return kept;
    }
    // Lexical mode writes out every payload: worth the pool.
    std::vector<uint8_t> in(list.size());
    for (size_t i = 0; i < list.size(); ++i) in[i] = meets(facts[i].tags);
    std::vector<float> scores(list.size());
    for_each_index(list.size(), 256, [&](size_t i) {
      if (in[i]) scores[i] = listed(i, score_lexical(*list[i], now.wall_ms, words)).score;
    });
    for (size_t i = 0; i < list.size(); ++i)
      if (in[i]) ranked[ranked_size++] = {scores[i], i};
    ranked.resize(ranked_size);
    rank_and_cut([&](size_t i) { return listed(i, score_lexical(*list[i], now.wall_ms, words)); },
                 [](size_t) {});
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
      if (!seen.insert(r.event_id)) continue;
      admit(r, score_lexical(r, now.wall_ms, words), &r);
    }
  }
  rank_admitted();
  return kept;
}

std::vector<RecallHit> StorageEngine::recall_skills(std::string_view query,
                                                    std::string_view tenant,
                                                    uint64_t budget_tokens) {
  return recall(query, tenant, 50, budget_tokens, std::vector<std::string>{"skill"}, true);
}

}  // namespace vexl
