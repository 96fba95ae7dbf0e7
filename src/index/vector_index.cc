#include "index/vector_index.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>

#include "index/similarity.h"

namespace vexl {
namespace {

float combine(float dot, float qq, float vv) {
  if (qq == 0.0f || vv == 0.0f) return 0.0f;
  return dot / (std::sqrt(qq) * std::sqrt(vv));
}

}  // namespace

float cosine_similarity(const std::vector<float>& query, const std::vector<float>& v) {
  if (query.size() != v.size()) return 0.0f;
  size_t n = v.size();
  float qq = simd::dot(query.data(), query.data(), n);
  float vv = simd::dot(v.data(), v.data(), n);
  return combine(simd::dot(query.data(), v.data(), n), qq, vv);
}

void keep_top_k(std::vector<SearchHit>& hits, size_t k) {
  if (hits.size() <= k || k >= 64) {
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
      return a.similarity > b.similarity;
    });
    if (hits.size() > k) hits.resize(k);
    return;
  }
  // The position breaks ties, which makes the partial sort stable.
  std::vector<std::pair<float, uint32_t>> order(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) order[i] = {hits[i].similarity, uint32_t(i)};
  auto before = [](const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  std::nth_element(order.begin(), order.begin() + k, order.end(), before);
  std::sort(order.begin(), order.begin() + k, before);
  std::vector<SearchHit> top;
  top.reserve(k);
  for (size_t i = 0; i < k; ++i) top.push_back(hits[order[i].second]);
  hits = std::move(top);
}

VectorIndex::VectorIndex() = default;
VectorIndex::VectorIndex(std::shared_ptr<HnswIndex> hnsw) : hnsw_(std::move(hnsw)) {}
VectorIndex::~VectorIndex() = default;

void VectorIndex::store(TenantEntries& t, Entry& e, std::vector<float> vector) {
  e.sum_squares = simd::dot(vector.data(), vector.data(), vector.size());
  if (!t.dim) t.dim = vector.size();
  const size_t d = *t.dim;
  if (vector.size() != d) {
    e.slot = kNoSlot;  // a replaced row stays behind, unused
    e.other = std::move(vector);
    return;
  }
  e.other = {};
  if (e.slot == kNoSlot) {
    assert(t.slots < kNoSlot);
    e.slot = t.slots++;
    t.blocks.resize(size_t{(t.slots + 7) / 8} * 8 * d);
  }
  float* block = t.blocks.data() + size_t{e.slot / 8} * 8 * d;
  for (size_t i = 0; i < d; ++i) block[8 * i + e.slot % 8] = vector[i];
}

void VectorIndex::insert(std::string_view tenant, const EventId& id, std::vector<float> vector,
                         uint64_t wall_ms, uint16_t logical) {
  if (hnsw_) {
    hnsw_->insert(tenant, id, std::move(vector), wall_ms, logical);
    return;
  }
  std::unique_lock lock(mu_);
  auto it = tenants_.find(std::string(tenant));
  if (it == tenants_.end()) it = tenants_.emplace(std::string(tenant), TenantEntries{}).first;
  TenantEntries& t = it->second;
  auto [pos, fresh] = t.position.emplace(id, t.entries.size());
  if (fresh) t.entries.push_back(Entry{id, 0, 0, 0.0f, kNoSlot, {}});
  Entry& e = t.entries[pos->second];
  e.wall_ms = wall_ms;
  e.logical = logical;
  store(t, e, std::move(vector));
}

std::vector<SearchHit> VectorIndex::search(std::string_view tenant,
                                           const std::vector<float>& query, size_t k,
                                           const std::optional<TimeRange>& range,
                                           float min_similarity) const {
  if (hnsw_) return hnsw_->search(tenant, query, k, range, min_similarity);
  std::vector<SearchHit> hits;
  if (k == 0) return hits;
  std::shared_lock lock(mu_);
  auto it = tenants_.find(std::string(tenant));
  if (it == tenants_.end()) return hits;
  const TenantEntries& t = it->second;
  const size_t n = query.size();
  const float qq = simd::dot(query.data(), query.data(), n);
  const bool blocked = t.dim && *t.dim == n;
  thread_local std::vector<float> dots;
  if (blocked) {
    dots.resize(t.slots);
    simd::dot_blocked8(query.data(), t.blocks.data(), t.slots, n, dots.data());
  }
  // Kept scores with their insertion positions; the position breaks ties,
  // which makes the selection below equal to a stable sort.
  thread_local std::vector<std::pair<float, uint32_t>> kept;
  kept.clear();
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const Entry& e = t.entries[i];
    if (range && !range->contains(e.wall_ms, e.logical)) continue;
    float s;
    if (e.slot != kNoSlot) {
      s = blocked ? combine(dots[e.slot], qq, e.sum_squares) : 0.0f;
    } else if (e.other.size() == n) {
      s = combine(simd::dot(query.data(), e.other.data(), n), qq, e.sum_squares);
    } else {
      s = 0.0f;
    }
    if (s >= min_similarity) kept.emplace_back(s, static_cast<uint32_t>(i));
  }
  auto before = [](const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  const size_t take = std::min(k, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + take, kept.end(), before);
  hits.reserve(take);
  for (size_t i = 0; i < take; ++i) hits.push_back({t.entries[kept[i].second].event_id, kept[i].first});
  return hits;
}

}  // namespace vexl
