// The grouping is quadratic in the worst case (no two records similar: every
// seed meets every later record), so the vectors of each length are packed
// once into the blocked layout of index/similarity.h and each seed's dot
// products against all later records come from one blocked pass. Every dot
// product and sum of squares stays one float32 sum in index order, bit-equal
// to skill_cosine's loop.
#include "cognitive/skill_extractor.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "engine/engine.h"
#include "index/similarity.h"

namespace vexl {
namespace {

constexpr float kMinNormProduct = 1e-10f;
constexpr uint64_t kHourMs = 3'600'000;
constexpr const char* kDefaultDescription = "Recurring pattern detected across sessions";

float combine(float dot, float aa, float bb) {
  const float norms = std::sqrt(aa) * std::sqrt(bb);
  if (norms < kMinNormProduct) return 0.0f;
  const float s = dot / norms;
  if (s > 1.0f) return 1.0f;
  if (s < -1.0f) return -1.0f;
  return s;
}

bool all_finite(std::span<const float> v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// The usable vectors of one length, in selection order, packed in blocks of
// eight rows (component i of rows 8b..8b+7 at block b's offset 8*i).
struct Packed {
  size_t dim = 0;
  std::vector<uint32_t> members;  // eligible positions, ascending
  std::vector<float> blocks;

  void pack(const std::vector<const std::vector<float>*>& vectors) {
    const size_t slots = (members.size() + 7) / 8 * 8;
    blocks.assign(slots * dim, 0.0f);
    for (size_t r = 0; r < members.size(); ++r) {
      const float* v = vectors[members[r]]->data();
      float* blk = blocks.data() + (r / 8) * 8 * dim + r % 8;
      for (size_t i = 0; i < dim; ++i) blk[8 * i] = v[i];
    }
  }
  // out[r - first_block*8] = dot(q, row r) for every row from the start of
  // the block holding row `from` to the end; returns first_block*8.
  size_t dots_from(const float* q, size_t from, std::vector<float>& out) const {
    const size_t first_block = from / 8;
    const size_t slots = members.size() - first_block * 8;
    out.resize(slots);
    if (slots) simd::dot_blocked8(q, blocks.data() + first_block * 8 * dim, slots, dim, out.data());
    return first_block * 8;
  }
  // The same for four queries in one pass over the rows.
  size_t dots_from4(const float* const q[4], size_t from, std::vector<float> (&out)[4]) const {
    const size_t first_block = from / 8;
    const size_t slots = members.size() - first_block * 8;
    float* o[4];
    for (int k = 0; k < 4; ++k) {
      out[k].resize(slots);
      o[k] = out[k].data();
    }
    if (slots) simd::dot_blocked8_x4(q, blocks.data() + first_block * 8 * dim, slots, dim, o);
    return first_block * 8;
  }
};

struct Eligible {
  std::vector<const CausalRecord*> records;
  std::vector<const std::vector<float>*> vectors;
  std::vector<float> sum_squares;
  std::vector<int32_t> packed_of;  // index into `packs`, -1 when unusable
  std::vector<uint32_t> row_of;    // row inside its pack
  std::vector<Packed> packs;

  void prepare() {
    const size_t n = records.size();
    sum_squares.assign(n, 0.0f);
    packed_of.assign(n, -1);
    row_of.assign(n, 0);
    std::unordered_map<size_t, size_t> pack_of_dim;
    for (size_t i = 0; i < n; ++i) {
      const std::vector<float>& v = *vectors[i];
      if (v.empty() || !all_finite(v)) continue;
      sum_squares[i] = simd::dot(v.data(), v.data(), v.size());
      auto [it, fresh] = pack_of_dim.try_emplace(v.size(), packs.size());
      if (fresh) packs.push_back(Packed{v.size(), {}, {}});
      Packed& p = packs[it->second];
      packed_of[i] = static_cast<int32_t>(it->second);
      row_of[i] = static_cast<uint32_t>(p.members.size());
      p.members.push_back(static_cast<uint32_t>(i));
    }
    for (Packed& p : packs) p.pack(vectors);
  }
};

// The member name: the most frequent tag other than the three selection
// words; equal counts go to the lexicographically smallest tag.
std::string suggested_name(const Eligible& el, const std::vector<uint32_t>& members) {
  std::map<std::string_view, uint64_t> counts;
  for (uint32_t m : members)
    for (const std::string& tag : el.records[m]->tags)
      if (tag != "pattern" && tag != "decision" && tag != "solution") ++counts[tag];
  const std::pair<const std::string_view, uint64_t>* best = nullptr;
  for (const auto& entry : counts)
    if (!best || entry.second > best->second) best = &entry;
  return best ? std::string(best->first) + "-pattern" : "detected-pattern";
}

std::string description(const CausalRecord& seed) {
  const JsonValue* text = seed.payload.get("text");
  return text && text->is_string() ? text->as_string() : kDefaultDescription;
}

// The mean cosine over every unordered pair of members, in member order.
// Each cosine is a float32 value; the sum is kept in double, since a float32
// running sum stops growing once it reaches 2^24 and a large group of equal
// vectors would report far below 1. A NaN cosine (overflowed sums) counts as
// 0, like a pair with unusable vectors.
float average_similarity(const Eligible& el, const std::vector<uint32_t>& members) {
  const size_t k = members.size();
  if (k < 2) return 1.0f;
  // Members of each usable length, packed once more in member order, so each
  // member's dots with the later members come from one blocked pass.
  std::unordered_map<int32_t, Packed> by_pack;
  std::vector<uint32_t> row(k, 0);
  std::vector<const std::vector<float>*> vectors;
  for (size_t a = 0; a < k; ++a) {
    const int32_t p = el.packed_of[members[a]];
    if (p < 0) continue;
    Packed& g = by_pack[p];
    g.dim = el.packs[p].dim;
    row[a] = static_cast<uint32_t>(g.members.size());
    g.members.push_back(members[a]);
  }
  for (auto& [p, g] : by_pack) g.pack(el.vectors);
  double sum = 0.0;
  std::vector<float> dots;
  for (size_t a = 0; a + 1 < k; ++a) {
    const uint32_t i = members[a];
    const int32_t p = el.packed_of[i];
    if (p < 0) continue;
    const Packed& g = by_pack[p];
    const size_t base = g.dots_from(el.vectors[i]->data(), row[a] + 1, dots);
    for (size_t b = a + 1; b < k; ++b) {
      const uint32_t j = members[b];
      if (el.packed_of[j] != p) continue;
      const float s = combine(dots[row[b] - base], el.sum_squares[i], el.sum_squares[j]);
      if (!std::isnan(s)) sum += static_cast<double>(s);
    }
  }
  const double pairs = static_cast<double>(k) * static_cast<double>(k - 1) / 2.0;
  return static_cast<float>(sum / pairs);
}

}  // namespace

float skill_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size() || !all_finite(a) || !all_finite(b)) return 0.0f;
  return combine(simd::dot(a.data(), b.data(), a.size()), simd::dot(a.data(), a.data(), a.size()),
                 simd::dot(b.data(), b.data(), b.size()));
}

std::vector<SkillCandidate> group_skill_candidates(const std::vector<CausalRecord>& selected,
                                                   const SkillExtractorConfig& config) {
  std::vector<SkillCandidate> out;
  Eligible el;
  for (const CausalRecord& r : selected) {
    if (!r.embedding) continue;
    bool skill = false, wanted = config.tag_filter.empty();
    for (const std::string& tag : r.tags) {
      if (tag == "skill") skill = true;
      for (const std::string& word : config.tag_filter)
        if (tag == word) wanted = true;
    }
    if (skill || !wanted) continue;
    el.records.push_back(&r);
    el.vectors.push_back(&*r.embedding);
  }
  if (el.records.size() < config.min_occurrences || config.max_candidates == 0) return out;
  el.prepare();

  // The records still free, in selection order; a seed's pass keeps those
  // that do not join it.
  std::vector<uint32_t> free_list(el.records.size());
  for (size_t i = 0; i < free_list.size(); ++i) free_list[i] = static_cast<uint32_t>(i);
  // Seed dot products come four at a time: the next four free records of
  // the front seed's length are very likely the next four seeds when few
  // records join (the worst case), and one pass over the rows serves all
  // four. A precomputed seed that joins a group first is simply not used.
  std::vector<float> dots[4];
  uint32_t cached[4] = {};
  int cached_count = 0;
  size_t base = 0;
  std::vector<uint32_t> members, rest;
  const float threshold = config.similarity_threshold;
  // An unusable pair has similarity 0: it joins only at a threshold of 0 or
  // below.
  const bool zero_joins = 0.0f >= threshold;
  while (!free_list.empty() && out.size() < config.max_candidates) {
    const uint32_t seed = free_list.front();
    members.assign(1, seed);
    rest.clear();
    const int32_t p = el.packed_of[seed];
    int slot = -1;
    if (p >= 0) {
      for (int k = 0; k < cached_count; ++k)
        if (cached[k] == seed) slot = k;
      if (slot < 0) {
        const Packed& pack = el.packs[p];
        cached_count = 0;
        for (size_t f = 0; f < free_list.size() && cached_count < 4; ++f)
          if (el.packed_of[free_list[f]] == p) cached[cached_count++] = free_list[f];
        if (cached_count == 4) {
          const float* q[4];
          for (int k = 0; k < 4; ++k) q[k] = el.vectors[cached[k]]->data();
          base = pack.dots_from4(q, el.row_of[seed] + 1, dots);
        } else {
          cached_count = 1;
          base = pack.dots_from(el.vectors[seed]->data(), el.row_of[seed] + 1, dots[0]);
        }
        slot = 0;
      }
    }
    for (size_t f = 1; f < free_list.size(); ++f) {
      const uint32_t j = free_list[f];
      bool joins;
      if (p >= 0 && el.packed_of[j] == p) {
        joins = combine(dots[slot][el.row_of[j] - base], el.sum_squares[seed],
                        el.sum_squares[j]) >= threshold;
      } else {
        joins = zero_joins;
      }
      (joins ? members : rest).push_back(j);
    }
    free_list.swap(rest);
    if (members.size() < config.min_occurrences) continue;
    SkillCandidate c;
    c.suggested_name = suggested_name(el, members);
    c.description = description(*el.records[seed]);
    c.source_event_ids.reserve(members.size());
    for (uint32_t m : members) c.source_event_ids.push_back(el.records[m]->event_id);
    c.occurrence_count = members.size();
    c.avg_similarity = average_similarity(el, members);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<SkillCandidate> detect_skills(StorageEngine& engine, std::string_view tenant,
                                          uint64_t hours, const SkillExtractorConfig& config) {
  const HybridTimestamp now = engine.clock()->now();
  const uint64_t span = hours > UINT64_MAX / kHourMs ? UINT64_MAX : hours * kHourMs;
  const HybridTimestamp start{now.wall_ms > span ? now.wall_ms - span : 0, 0};
  const std::vector<CausalRecord> selected =
      engine.scan(tenant, std::nullopt, TimeRange{start, now}, kSkillScanLimit);
  return group_skill_candidates(selected, config);
}

}  // namespace vexl
