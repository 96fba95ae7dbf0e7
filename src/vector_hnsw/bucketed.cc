#include "vector_hnsw/bucketed.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

// hnswlib 0.6.2's prefetch hints (compiled under USE_SSE) load the list
// entry one past the end of a neighbour list, a heap over-read that ASan
// reports. The hints are off; the distance is ours anyway.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>

#include "index/similarity.h"
#include "vector_hnsw/graph_search.h"

namespace vexl {

namespace {

// 1 - clamp(q.p, -1, 1) over `dim` floats. Traversal only: the reordered
// kernel is fine here because every candidate is re-scored exactly.
class DotSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit DotSpace(size_t dim) : dim_(dim) {}
  size_t get_data_size() override { return dim_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return simd::graph_distance(); }
  void* get_dist_func_param() override { return &dim_; }

 private:
  size_t dim_;
};

bool all_finite(const std::vector<float>& v) {
  for (float f : v)
    if (!std::isfinite(f)) return false;
  return true;
}

constexpr size_t kBatch = 64;

void discard_graph(HnswBucket& b) {
  b.built.reset();
  b.built_len = 0;
}

}  // namespace

struct HnswGraph {
  explicit HnswGraph(size_t d) : dim(d), space(d) {}
  size_t dim;
  DotSpace space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
  size_t capacity = 0;
  // Traversal rows of the elements [0, encoded) by hnswlib's internal id,
  // which counts up from 0 as elements are added; room for `capacity`.
  hnsw::TraversalCodes codes;
  size_t encoded = 0;
};

HnswBucket::HnswBucket() = default;
HnswBucket::~HnswBucket() = default;
HnswBucket::HnswBucket(HnswBucket&&) noexcept = default;
HnswBucket& HnswBucket::operator=(HnswBucket&&) noexcept = default;

TimeBucketedHnsw::TimeBucketedHnsw(uint64_t bucket_width_ms, size_t min_build_size,
                                   HnswParams params)
    : bucket_width_ms_(bucket_width_ms == 0 ? 1 : bucket_width_ms),
      min_build_size_(min_build_size),
      params_(params) {}

TimeBucketedHnsw::~TimeBucketedHnsw() = default;

std::shared_ptr<TenantBuckets> TimeBucketedHnsw::get_tenant(std::string_view tenant) const {
  std::shared_lock lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? nullptr : it->second;
}

void TimeBucketedHnsw::insert(std::string_view tenant, const EventId& id,
                              std::vector<float> vector, uint64_t wall_ms, uint16_t logical) {
  if (!all_finite(vector)) return;
  std::shared_ptr<TenantBuckets> t = get_tenant(tenant);
  if (!t) {
    std::unique_lock lock(mu_);
    auto it = tenants_.find(tenant);
    if (it == tenants_.end())
      it = tenants_.emplace(std::string(tenant), std::make_shared<TenantBuckets>()).first;
    t = it->second;
  }
  const uint64_t key = wall_ms / bucket_width_ms_;
  std::unique_lock lock(t->mu);
  HnswEntryData entry{std::move(vector), id, wall_ms, logical};
  auto known = t->bucket_of.find(id);
  if (known != t->bucket_of.end()) {
    HnswBucket& old = t->buckets.at(known->second);
    size_t pos = old.position.at(id);
    // Any replacement changes vectors the graph was built from.
    discard_graph(old);
    if (known->second == key) {
      old.entries[pos] = std::move(entry);
      return;
    }
    old.entries.erase(old.entries.begin() + static_cast<ptrdiff_t>(pos));
    old.position.erase(id);
    for (size_t i = pos; i < old.entries.size(); ++i) old.position[old.entries[i].event_id] = i;
    if (old.entries.empty()) t->buckets.erase(known->second);
  }
  HnswBucket& b = t->buckets[key];
  b.position[id] = b.entries.size();
  b.entries.push_back(std::move(entry));
  t->bucket_of[id] = key;
}

void TimeBucketedHnsw::ensure_graph(HnswBucket& b) const {
  if (b.built && b.built_len == b.entries.size()) return;
  if (!b.built) {
    // The graph holds one vector length: the most common one.
    std::unordered_map<size_t, size_t> counts;
    size_t dim = b.entries.front().vector.size(), best = 0;
    for (const HnswEntryData& e : b.entries) {
      size_t c = ++counts[e.vector.size()];
      if (c > best) best = c, dim = e.vector.size();
    }
    b.built = std::make_unique<HnswGraph>(dim);
    b.built->capacity = std::max<size_t>(b.entries.size(), 1);
    std::random_device rd;
    b.built->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
        &b.built->space, b.built->capacity, params_.m, params_.ef_construction,
        (uint64_t{rd()} << 32) | rd());
    b.built->hnsw->setEf(params_.ef_search);
    b.built_len = 0;
  }
  HnswGraph& g = *b.built;
  std::vector<size_t> fresh;
  for (size_t i = b.built_len; i < b.entries.size(); ++i)
    if (b.entries[i].vector.size() == g.dim) fresh.push_back(i);
  size_t needed = static_cast<size_t>(g.hnsw->cur_element_count) + fresh.size();
  if (needed > g.capacity) {
    g.capacity = std::max(needed, g.capacity * 2);
    g.hnsw->resizeIndex(g.capacity);
  }
  // Before the first write to (re)allocated memory, so its pages can start huge.
  hnsw::advise_huge_pages(g.hnsw->data_level0_memory_,
                          g.capacity * g.hnsw->size_data_per_element_);
  // Random insertion order, then parallel insertion: builds are not
  // repeatable, which the index's contract allows.
  std::mt19937_64 rng(std::random_device{}());
  std::shuffle(fresh.begin(), fresh.end(), rng);
  auto* hnsw = g.hnsw.get();
  const auto& entries = b.entries;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, fresh.size(), 64),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i)
                        hnsw->addPoint(entries[fresh[i]].vector.data(), fresh[i]);
                    });
  b.built_len = b.entries.size();
  const size_t count = hnsw->cur_element_count;
  g.codes.reserve(g.capacity, g.dim);
  tbb::parallel_for(tbb::blocked_range<size_t>(g.encoded, count, 1024),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i) {
                        auto id = static_cast<hnswlib::tableint>(i);
                        g.codes.encode(id, reinterpret_cast<const float*>(
                                               hnsw->getDataByInternalId(id)));
                      }
                    });
  g.encoded = count;
}

void TimeBucketedHnsw::search_bucket(const HnswBucket& b, const std::vector<float>& query,
                                     size_t k, const std::optional<TimeRange>& range,
                                     float min_similarity, bool exact_query,
                                     std::vector<SearchHit>& out) const {
  const size_t n = query.size();
  const float* rows[kBatch];
  float dots[kBatch];
  if (b.built && exact_query && b.built->dim == n) {
    const auto& h = *b.built->hnsw;
    hnsw::GraphLayout layout;
    layout.level0 = h.data_level0_memory_ + h.offsetLevel0_;
    layout.stride = h.size_data_per_element_;
    layout.codes = &b.built->codes;
    layout.upper = h.linkLists_;
    layout.upper_stride = h.size_links_per_element_;
    layout.max_links = std::max(h.maxM0_, h.maxM_);
    layout.entry = h.enterpoint_node_;
    layout.max_level = h.cur_element_count == 0 ? -1 : h.maxlevel_;
    const size_t ef = std::max<size_t>(params_.ef_search, 1);
    std::vector<hnsw::PoolEntry> pool(ef + 1);
    std::vector<uint32_t> ids(layout.max_links), found(ef);
    hnswlib::VisitedList* visited = h.visited_list_pool_->getFreeVisitedList();
    found.resize(hnsw::search_graph(layout, query.data(), ef, {visited->mass, visited->curV},
                                    {pool.data(), ids.data()}, found.data()));
    h.visited_list_pool_->releaseVisitedList(visited);
    // Exact distances, in the graph's candidate order; ties keep that order.
    // The vectors are the graph's copies, bit-equal to the entries'.
    std::vector<std::pair<float, size_t>> cand;
    cand.reserve(found.size());
    for (size_t s = 0; s < found.size(); s += kBatch) {
      size_t m = std::min(kBatch, found.size() - s);
      for (size_t j = 0; j < m; ++j)
        rows[j] = reinterpret_cast<const float*>(h.getDataByInternalId(found[s + j]));
      simd::dot_many(query.data(), rows, m, n, dots);
      for (size_t j = 0; j < m; ++j)
        cand.emplace_back(1.0f - std::clamp(dots[j], -1.0f, 1.0f),
                          h.getExternalLabel(found[s + j]));
    }
    std::stable_sort(cand.begin(), cand.end(),
                     [](const auto& a, const auto& c) { return a.first < c.first; });
    size_t taken = 0;
    for (const auto& [d, label] : cand) {
      if (taken == k) break;
      const HnswEntryData& e = b.entries[label];
      if (range && !range->contains(e.wall_ms, e.logical)) continue;
      float sim = std::clamp(1.0f - d, 0.0f, 1.0f);
      if (!(sim >= min_similarity)) continue;
      out.push_back({e.event_id, sim});
      ++taken;
    }
    return;
  }
  std::vector<SearchHit> hits;
  const HnswEntryData* owners[kBatch];
  size_t pending = 0;
  auto flush = [&] {
    simd::dot_many(query.data(), rows, pending, n, dots);
    for (size_t j = 0; j < pending; ++j) {
      float s = std::clamp(dots[j], 0.0f, 1.0f);
      if (s >= min_similarity) hits.push_back({owners[j]->event_id, s});
    }
    pending = 0;
  };
  for (const HnswEntryData& e : b.entries) {
    if (range && !range->contains(e.wall_ms, e.logical)) continue;
    if (e.vector.size() != n) continue;
    rows[pending] = e.vector.data();
    owners[pending] = &e;
    if (++pending == kBatch) flush();
  }
  flush();
  keep_top_k(hits, k);
  out.insert(out.end(), hits.begin(), hits.end());
}

std::vector<SearchHit> TimeBucketedHnsw::search(std::string_view tenant,
                                                const std::vector<float>& query, size_t k,
                                                const std::optional<TimeRange>& range,
                                                float min_similarity) {
  std::vector<SearchHit> hits;
  if (k == 0) return hits;
  std::shared_ptr<TenantBuckets> t = get_tenant(tenant);
  if (!t) return hits;
  uint64_t lo = 0, hi = UINT64_MAX;
  if (range) {
    lo = range->start.wall_ms / bucket_width_ms_;
    hi = range->end.wall_ms / bucket_width_ms_;
    if (lo > hi) return hits;
  }
  const bool exact_query = all_finite(query);
  std::unique_lock lock(t->mu);
  for (auto it = t->buckets.lower_bound(lo); it != t->buckets.end() && it->first <= hi; ++it) {
    HnswBucket& b = it->second;
    if (b.entries.size() < min_build_size_) {
      discard_graph(b);
    } else {
      ensure_graph(b);
    }
    search_bucket(b, query, k, range, min_similarity, exact_query, hits);
  }
  lock.unlock();
  keep_top_k(hits, k);
  return hits;
}

void TimeBucketedHnsw::build_all() {
  std::vector<std::shared_ptr<TenantBuckets>> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, t] : tenants_) all.push_back(t);
  }
  for (const auto& t : all) {
    std::unique_lock lock(t->mu);
    for (auto& [key, b] : t->buckets)
      if (b.entries.size() >= min_build_size_) ensure_graph(b);
  }
}

HnswSnapshot TimeBucketedHnsw::snapshot() const {
  HnswSnapshot out;
  std::shared_lock lock(mu_);
  for (const auto& [name, t] : tenants_) {
    std::shared_lock tl(t->mu);
    for (const auto& [key, b] : t->buckets) out.push_back({name, key, b.entries});
  }
  return out;
}

}  // namespace vexl
