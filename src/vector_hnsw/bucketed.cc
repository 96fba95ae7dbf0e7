#include "vector_hnsw/bucketed.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

// hnswlib 0.6.2's prefetch hints (compiled under USE_SSE) load the list
// entry one past the end of a neighbour list, a heap over-read that ASan
// reports. The hints are off; the distance is ours anyway.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>

#include "core/pool.h"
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
// A background build copies this many vectors under the tenant's read lock,
// then inserts them with no lock held: writers wait for a copy, not a build.
constexpr size_t kBuildBatch = 1024;
// A background job adds this many appended entries to a published graph per
// hold of the tenant's write lock.
constexpr size_t kExtendBatch = 16;
// An exact scan of a bucket this large runs on the pool, in parts of
// kScanPart rows.
constexpr size_t kParallelScan = 8192;
constexpr size_t kScanPart = 4096;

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

namespace {

void discard_graph(TenantBuckets& t, HnswBucket& b) {
  b.built.reset();
  b.built_len = 0;
  b.generation = ++t.generations;
  b.building = false;
}

// Makes room for `extra` more elements.
void grow(HnswGraph& g, size_t extra) {
  size_t needed = static_cast<size_t>(g.hnsw->cur_element_count) + extra;
  if (needed > g.capacity) {
    g.capacity = std::max(needed, g.capacity * 2);
    g.hnsw->resizeIndex(g.capacity);
  }
  // Before the first write to (re)allocated memory, so its pages can start huge.
  hnsw::advise_huge_pages(g.hnsw->data_level0_memory_,
                          g.capacity * g.hnsw->size_data_per_element_);
}

// Inserts rows[i] under labels[i] in parallel (room made by grow), stopping
// early once `stop` is set. Small tasks, so that a search's work waits little
// for a pool thread busy with a build.
void add_points(HnswGraph& g, const float* const* rows, const size_t* labels, size_t count,
                const std::atomic<bool>& stop) {
  auto* hnsw = g.hnsw.get();
  pool::parallel_for(tbb::blocked_range<size_t>(0, count, 4),
                     [&](const tbb::blocked_range<size_t>& r) {
                       for (size_t i = r.begin(); i < r.end(); ++i) {
                         if (stop.load(std::memory_order_relaxed)) return;
                         hnsw->addPoint(rows[i], labels[i]);
                       }
                     },
                     tbb::simple_partitioner());
}

void encode_new_elements(HnswGraph& g) {
  auto* hnsw = g.hnsw.get();
  const size_t count = hnsw->cur_element_count;
  g.codes.reserve(g.capacity, g.dim);
  pool::parallel_for(tbb::blocked_range<size_t>(g.encoded, count, 1024),
                     [&](const tbb::blocked_range<size_t>& r) {
                       for (size_t i = r.begin(); i < r.end(); ++i) {
                         auto id = static_cast<hnswlib::tableint>(i);
                         g.codes.encode(id, reinterpret_cast<const float*>(
                                                hnsw->getDataByInternalId(id)));
                       }
                     });
  g.encoded = count;
}

// The hits of entries[begin, end) of the query's length within `range` and
// at least `min_similarity`, in entry order.
void scan_rows(const std::vector<HnswEntryData>& entries, size_t begin, size_t end,
               const std::vector<float>& query, const std::optional<TimeRange>& range,
               float min_similarity, std::vector<SearchHit>& hits) {
  const size_t n = query.size();
  const float* rows[kBatch];
  const HnswEntryData* owners[kBatch];
  float dots[kBatch];
  size_t pending = 0;
  auto flush = [&] {
    simd::dot_many(query.data(), rows, pending, n, dots);
    for (size_t j = 0; j < pending; ++j) {
      float s = std::clamp(dots[j], 0.0f, 1.0f);
      if (s >= min_similarity) hits.push_back({owners[j]->event_id, s});
    }
    pending = 0;
  };
  for (size_t i = begin; i < end; ++i) {
    const HnswEntryData& e = entries[i];
    if (range && !range->contains(e.wall_ms, e.logical)) continue;
    if (e.vector.size() != n) continue;
    rows[pending] = e.vector.data();
    owners[pending] = &e;
    if (++pending == kBatch) flush();
  }
  flush();
}

// Appends the best k hits of entries[begin, end), best first, ties in entry
// order. A large span is scanned in parts on the pool; each part's best k
// hold every hit of the overall best k, and a stable merge in part order
// gives the same list as one scan.
void scan_exact(const std::vector<HnswEntryData>& entries, size_t begin, size_t end,
                const std::vector<float>& query, size_t k, const std::optional<TimeRange>& range,
                float min_similarity, std::vector<SearchHit>& out) {
  std::vector<SearchHit> hits;
  if (end - begin < kParallelScan) {
    scan_rows(entries, begin, end, query, range, min_similarity, hits);
  } else {
    const size_t parts = (end - begin + kScanPart - 1) / kScanPart;
    std::vector<std::vector<SearchHit>> found(parts);
    // Isolated: the tenant's lock is held, and a stolen task of another
    // search or write could wait for it.
    pool::isolate([&] {
      pool::parallel_for(size_t{0}, parts, [&](size_t p) {
        const size_t lo = begin + p * kScanPart;
        scan_rows(entries, lo, std::min(lo + kScanPart, end), query, range, min_similarity,
                  found[p]);
        keep_top_k(found[p], k);
      });
    });
    for (const auto& f : found) hits.insert(hits.end(), f.begin(), f.end());
  }
  keep_top_k(hits, k);
  out.insert(out.end(), hits.begin(), hits.end());
}

}  // namespace

HnswBucket::HnswBucket() = default;
HnswBucket::~HnswBucket() = default;
HnswBucket::HnswBucket(HnswBucket&&) noexcept = default;
HnswBucket& HnswBucket::operator=(HnswBucket&&) noexcept = default;

TimeBucketedHnsw::TimeBucketedHnsw(uint64_t bucket_width_ms, size_t min_build_size,
                                   HnswParams params, BuildRunner run_in_background)
    : bucket_width_ms_(bucket_width_ms == 0 ? 1 : bucket_width_ms),
      min_build_size_(min_build_size),
      params_(params),
      run_in_background_(std::move(run_in_background)) {
  if (run_in_background_) return;
  // Low priority: the pool's threads leave a build for a search's or a
  // write's work as soon as their current task ends. Off the pool a build
  // still must not run in the search that starts it, which holds the
  // tenant's lock the build needs: it gets a thread of its own.
  background_ = std::make_unique<pool::BackgroundJobs>();
  run_in_background_ = [jobs = background_.get()](std::function<void()> job) {
    jobs->run(std::move(job));
  };
}

TimeBucketedHnsw::~TimeBucketedHnsw() {
  stopping_ = true;
  wait_for_builds();
}

void TimeBucketedHnsw::wait_for_builds() {
  std::unique_lock lock(jobs_mu_);
  jobs_done_.wait(lock, [&] { return jobs_ == 0; });
}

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
    discard_graph(*t, old);
    if (known->second == key) {
      old.entries[pos] = std::move(entry);
      return;
    }
    old.entries.erase(old.entries.begin() + static_cast<ptrdiff_t>(pos));
    old.position.erase(id);
    for (size_t i = pos; i < old.entries.size(); ++i) old.position[old.entries[i].event_id] = i;
    if (old.entries.empty()) t->buckets.erase(known->second);
  }
  auto [at, created] = t->buckets.try_emplace(key);
  HnswBucket& b = at->second;
  if (created) b.generation = ++t->generations;
  b.position[id] = b.entries.size();
  b.entries.push_back(std::move(entry));
  t->bucket_of[id] = key;
}

std::unique_ptr<HnswGraph> TimeBucketedHnsw::new_graph(const HnswBucket& b) const {
  // The graph holds one vector length: the most common one.
  std::unordered_map<size_t, size_t> counts;
  size_t dim = b.entries.front().vector.size(), best = 0;
  for (const HnswEntryData& e : b.entries) {
    size_t c = ++counts[e.vector.size()];
    if (c > best) best = c, dim = e.vector.size();
  }
  auto g = std::make_unique<HnswGraph>(dim);
  g->capacity = std::max<size_t>(b.entries.size(), 1);
  std::random_device rd;
  g->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
      &g->space, g->capacity, params_.m, params_.ef_construction, (uint64_t{rd()} << 32) | rd());
  g->hnsw->setEf(params_.ef_search);
  return g;
}

void TimeBucketedHnsw::ensure_graph(HnswBucket& b, size_t limit) const {
  if (b.built && b.built_len == b.entries.size()) return;
  if (!b.built) {
    b.built = new_graph(b);
    b.built_len = 0;
  }
  HnswGraph& g = *b.built;
  const size_t end = b.built_len + std::min(limit, b.entries.size() - b.built_len);
  std::vector<size_t> fresh;
  for (size_t i = b.built_len; i < end; ++i)
    if (b.entries[i].vector.size() == g.dim) fresh.push_back(i);
  grow(g, fresh.size());
  // Random insertion order, then parallel insertion: builds are not
  // repeatable, which the index's contract allows.
  std::mt19937_64 rng(std::random_device{}());
  std::shuffle(fresh.begin(), fresh.end(), rng);
  std::vector<const float*> rows(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) rows[i] = b.entries[fresh[i]].vector.data();
  const std::atomic<bool> never{false};
  // Isolated: the tenant's lock is held (see scan_exact).
  pool::isolate([&] {
    add_points(g, rows.data(), fresh.data(), fresh.size(), never);
    encode_new_elements(g);
  });
  b.built_len = end;
}

bool TimeBucketedHnsw::needs_upkeep(const HnswBucket& b) const {
  if (b.entries.size() < min_build_size_) return b.built != nullptr;
  if (b.building) return false;
  return !b.built || b.built_len < b.entries.size();
}

void TimeBucketedHnsw::upkeep(const std::shared_ptr<TenantBuckets>& t, uint64_t key,
                              HnswBucket& b) {
  if (b.entries.size() < min_build_size_) {
    discard_graph(*t, b);
    return;
  }
  if (b.entries.size() < params_.background_build_size) {
    ensure_graph(b);
    return;
  }
  {
    std::lock_guard lock(jobs_mu_);
    ++jobs_;
  }
  try {
    // Counts the job done once it has run, or when the runner drops it.
    std::shared_ptr<void> done(nullptr, [this](void*) {
      std::lock_guard lock(jobs_mu_);
      if (--jobs_ == 0) jobs_done_.notify_all();
    });
    run_in_background_([this, t, key, generation = b.generation, done]() mutable {
      build_in_background(t, key, generation);
      done.reset();
    });
  } catch (...) {
    // Not started (out of memory): this search scans the bucket exactly, or
    // the entries the graph lacks, and the next one tries again.
    return;
  }
  // The job needs the tenant's lock, which is held: it has not run yet.
  b.building = true;
}

void TimeBucketedHnsw::build_in_background(const std::shared_ptr<TenantBuckets>& t,
                                           uint64_t key, uint64_t generation) {
  std::unique_ptr<HnswGraph> g;
  std::vector<size_t> labels;  // the entries to insert, in insertion order
  size_t next = 0;             // labels[0, next) are in the graph
  size_t offered = 0;          // entries[0, offered) are in `labels`
  std::vector<float> batch;
  std::vector<const float*> rows;
  try {
    while (!stopping_.load(std::memory_order_relaxed)) {
      std::shared_lock lock(t->mu);
      auto it = t->buckets.find(key);
      // A replaced or moved entry: the build that the next search starts
      // takes over.
      if (it == t->buckets.end() || it->second.generation != generation) return;
      const HnswBucket& b = it->second;
      if (b.built) {
        lock.unlock();
        extend_in_background(*t, key, generation);
        return;
      }
      if (!g) g = new_graph(b);
      if (offered < b.entries.size()) {
        const size_t first = labels.size();
        for (size_t i = offered; i < b.entries.size(); ++i)
          if (b.entries[i].vector.size() == g->dim) labels.push_back(i);
        // Random order, as in ensure_graph; appended entries follow those
        // present at the start.
        std::mt19937_64 rng(std::random_device{}());
        std::shuffle(labels.begin() + static_cast<ptrdiff_t>(first), labels.end(), rng);
        offered = b.entries.size();
      }
      if (next < labels.size()) {
        const size_t count = std::min(kBuildBatch, labels.size() - next);
        batch.resize(count * g->dim);
        rows.resize(count);
        for (size_t i = 0; i < count; ++i) {
          const std::vector<float>& v = b.entries[labels[next + i]].vector;
          float* row = batch.data() + i * g->dim;
          std::copy(v.begin(), v.end(), row);
          rows[i] = row;
        }
        lock.unlock();
        grow(*g, count);
        add_points(*g, rows.data(), labels.data() + next, count, stopping_);
        next += count;
        continue;
      }
      lock.unlock();
      encode_new_elements(*g);
      std::unique_lock write(t->mu);
      it = t->buckets.find(key);
      if (it == t->buckets.end() || it->second.generation != generation) return;
      HnswBucket& wb = it->second;
      if (offered < wb.entries.size()) continue;  // appended meanwhile
      wb.built = std::move(g);
      wb.built_len = offered;
      wb.building = false;
      return;
    }
  } catch (...) {
    // hnswlib reports failure (out of memory) by exception. A published
    // graph it failed to extend may hold elements without traversal rows,
    // so it goes too: the bucket is scanned exactly, and the next search
    // that needs the graph starts another build.
    std::unique_lock write(t->mu);
    auto it = t->buckets.find(key);
    if (it != t->buckets.end() && it->second.generation == generation)
      discard_graph(*t, it->second);
  }
}

void TimeBucketedHnsw::extend_in_background(TenantBuckets& t, uint64_t key,
                                            uint64_t generation) {
  while (!stopping_.load(std::memory_order_relaxed)) {
    std::unique_lock write(t.mu);
    auto it = t.buckets.find(key);
    if (it == t.buckets.end() || it->second.generation != generation) return;
    HnswBucket& b = it->second;
    if (b.built_len == b.entries.size()) {
      b.building = false;
      return;
    }
    // Searches and writes of the tenant wait for one batch at most.
    ensure_graph(b, kExtendBatch);
  }
}

void TimeBucketedHnsw::search_bucket(const HnswBucket& b, const std::vector<float>& query,
                                     size_t k, const std::optional<TimeRange>& range,
                                     float min_similarity, bool exact_query,
                                     std::vector<SearchHit>& out) const {
  const size_t n = query.size();
  if (!(b.built && exact_query && b.built->dim == n)) {
    scan_exact(b.entries, 0, b.entries.size(), query, k, range, min_similarity, out);
    return;
  }
  const float* rows[kBatch];
  float dots[kBatch];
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
  // Entries appended after the graph's last extension (a write between this
  // search's upkeep and its read) are not in it yet.
  if (b.built_len < b.entries.size())
    scan_exact(b.entries, b.built_len, b.entries.size(), query, k, range, min_similarity, out);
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
  auto each_bucket = [&](auto&& f) {
    for (auto it = t->buckets.lower_bound(lo); it != t->buckets.end() && it->first <= hi; ++it)
      if (!f(it->first, it->second)) return;
  };
  // Graph upkeep needs the write lock; the reads need only the read lock,
  // so searches run side by side, and beside a background build.
  bool upkeep_needed = false;
  {
    std::shared_lock lock(t->mu);
    each_bucket([&](uint64_t, const HnswBucket& b) { return !(upkeep_needed = needs_upkeep(b)); });
  }
  if (upkeep_needed) {
    std::unique_lock lock(t->mu);
    each_bucket([&](uint64_t key, HnswBucket& b) {
      if (needs_upkeep(b)) upkeep(t, key, b);
      return true;
    });
  }
  {
    std::shared_lock lock(t->mu);
    each_bucket([&](uint64_t, const HnswBucket& b) {
      search_bucket(b, query, k, range, min_similarity, exact_query, hits);
      return true;
    });
  }
  keep_top_k(hits, k);
  return hits;
}

void TimeBucketedHnsw::build_all() {
  wait_for_builds();
  std::vector<std::shared_ptr<TenantBuckets>> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, t] : tenants_) all.push_back(t);
  }
  for (const auto& t : all) {
    std::unique_lock lock(t->mu);
    for (auto& [key, b] : t->buckets)
      if (b.entries.size() >= min_build_size_ && !b.building) ensure_graph(b);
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
