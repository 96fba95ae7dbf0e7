// TimeBucketedHnsw: the HnswIndex behind the Hnsw strategy. Each tenant's
// vectors fall into buckets of `bucket_width_ms` (an hour) by their wall
// time. A bucket below `min_build_size` entries is scanned exactly; a larger
// one is searched through an HNSW graph.
//
// No search waits for graph work. Building a graph costs far more than
// scanning its bucket exactly (about a thousand exact scans at 256 to
// 16,384 vectors; adding one vector to a graph costs a few), so the first
// search that needs a bucket's graph starts its build in the background, at
// low priority, and every search until the graph is ready scans that bucket
// exactly (on the pool when it is large). The first recall after an open
// then costs an exact scan instead of a whole build. The build copies the
// bucket's vectors a batch at a time under the tenant's read lock and
// inserts them with no lock held, so writes wait for a copy, not for the
// build; a replacement or move in the bucket abandons it (the next search
// starts another), and entries appended meanwhile join it before it is
// published.
//
// Graph upkeep: appending to a bucket leaves its graph in place. Searches
// score the entries appended since the graph's last extension exactly, and
// hand the extension to the same background job, which adds them to the
// published graph a few at a time under the tenant's write lock (the graph
// is read by searches, so it cannot change under their read lock). A
// replacement (re-inserted id) or the move of an id to another bucket
// discards the graph of each bucket it touches, so the next search starts
// a rebuild.
//
// Distance inside the graph: building uses 1 - clamp(q.p, -1, 1), computed
// by a reordered (FMA) kernel; searching walks the graph with int8 copies of
// the vectors (graph_search.h). Either way the candidates are then
// re-scored with the index-order dot product and walked in order of those
// exact distances, so every reported similarity is bit-reproducible.
//
// A graph holds the bucket's entries of one length (the most common one when
// it was built). A query of another length, or with non-finite components,
// scans the bucket exactly, where entries of another length never match.
//
// Lock order: the tenant map's lock, released, then one tenant's lock;
// snapshot() holds the map's read lock while it takes each tenant's read lock.
// The count of background builds has its own mutex, taken last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/vector_index.h"
#include "vector_hnsw/persist.h"

namespace vexl {

namespace pool {
class BackgroundJobs;  // the default runner (core/pool.h)
}

struct HnswGraph;  // the hnswlib graph, private to bucketed.cc

struct HnswBucket {
  HnswBucket();
  ~HnswBucket();
  HnswBucket(HnswBucket&&) noexcept;
  HnswBucket& operator=(HnswBucket&&) noexcept;

  std::vector<HnswEntryData> entries;  // insertion order
  std::unordered_map<EventId, size_t> position;
  std::unique_ptr<HnswGraph> built;
  size_t built_len = 0;  // entries[0, built_len) have been offered to `built`
  // Renewed whenever the entries a graph was built from change other than by
  // appending, so a background build of older entries is not published.
  uint64_t generation = 0;
  // A background job of this generation is queued or running: it builds the
  // graph, or extends the published one.
  bool building = false;
};

struct TenantBuckets {
  std::shared_mutex mu;
  std::map<uint64_t, HnswBucket> buckets;
  std::unordered_map<EventId, uint64_t> bucket_of;
  // The last generation given to a bucket. Drawn from one count, so a
  // bucket emptied, dropped and created again under its key never shows a
  // generation its predecessor had.
  uint64_t generations = 0;
};

struct HnswParams {
  size_t m = 32;  // upper layers; the bottom layer keeps 2*m
  size_t ef_construction = 100;
  size_t ef_search = 100;
  // Buckets of at least this many entries have their graphs built and
  // extended in the background (see above); smaller ones by the search that
  // needs them. The default leaves no graph work to a search.
  size_t background_build_size = 0;
};

// Runs a background build. The default hands it to the pool's background
// jobs (low priority on the pool, else a thread of its own); tests pass one
// that keeps the job, to run it when they choose. A job kept must be run or
// dropped before the index is destroyed, which waits for every job.
using BuildRunner = std::function<void(std::function<void()>)>;

class TimeBucketedHnsw final : public HnswIndex {
 public:
  static constexpr uint64_t kDefaultBucketWidthMs = 3'600'000;
  static constexpr size_t kDefaultMinBuildSize = 1024;

  explicit TimeBucketedHnsw(uint64_t bucket_width_ms = kDefaultBucketWidthMs,
                            size_t min_build_size = kDefaultMinBuildSize,
                            HnswParams params = {}, BuildRunner run_in_background = {});
  // Stops the background builds still running and waits for them.
  ~TimeBucketedHnsw() override;

  // A vector with a NaN or infinite component is dropped silently.
  void insert(std::string_view tenant, const EventId& id, std::vector<float> vector,
              uint64_t wall_ms, uint16_t logical) override;
  std::vector<SearchHit> search(std::string_view tenant, const std::vector<float>& query,
                                size_t k, const std::optional<TimeRange>& range,
                                float min_similarity) override;
  const std::type_info& as_any() const override { return typeid(TimeBucketedHnsw); }

  std::shared_ptr<TenantBuckets> get_tenant(std::string_view tenant) const;

  // Copies of every entry: tenants in byte order, buckets ascending.
  HnswSnapshot snapshot() const;

  // Waits for the background builds, then builds or extends every graph
  // bucket's graph now (benchmarks, warm-up).
  void build_all();

  uint64_t bucket_width_ms() const { return bucket_width_ms_; }
  size_t min_build_size() const { return min_build_size_; }

 private:
  // What a search must change in `b` before it reads it: true when the
  // bucket's graph must be dropped, built or extended, here or by a job.
  bool needs_upkeep(const HnswBucket& b) const;
  // Under the tenant's write lock.
  void upkeep(const std::shared_ptr<TenantBuckets>& t, uint64_t key, HnswBucket& b);
  std::unique_ptr<HnswGraph> new_graph(const HnswBucket& b) const;
  // Builds the graph or adds up to `limit` of the entries it lacks to it.
  void ensure_graph(HnswBucket& b, size_t limit = SIZE_MAX) const;
  void build_in_background(const std::shared_ptr<TenantBuckets>& t, uint64_t key,
                           uint64_t generation);
  // Adds the entries a published graph lacks, a batch per hold of the
  // tenant's write lock, until it lacks none or the bucket changes.
  void extend_in_background(TenantBuckets& t, uint64_t key, uint64_t generation);
  void search_bucket(const HnswBucket& b, const std::vector<float>& query, size_t k,
                     const std::optional<TimeRange>& range, float min_similarity,
                     bool exact_query, std::vector<SearchHit>& out) const;
  void wait_for_builds();

  uint64_t bucket_width_ms_;
  size_t min_build_size_;
  HnswParams params_;
  BuildRunner run_in_background_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<TenantBuckets>, std::less<>> tenants_;

  // Background builds: how many are queued or running, and the flag that
  // tells them to stop early.
  std::mutex jobs_mu_;
  std::condition_variable jobs_done_;
  size_t jobs_ = 0;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<pool::BackgroundJobs> background_;  // the default runner's
};

}  // namespace vexl
