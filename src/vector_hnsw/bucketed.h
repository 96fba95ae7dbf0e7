// TimeBucketedHnsw: the HnswIndex behind the Hnsw strategy. Each tenant's
// vectors fall into buckets of `bucket_width_ms` (an hour) by their wall
// time. A bucket below `min_build_size` entries is scanned exactly; a larger
// one is searched through an HNSW graph built by the first search that needs
// it, on the process-wide oneTBB pool.
//
// Graph upkeep: appending to a bucket leaves its graph in place and the next
// search adds the new entries to it, instead of rebuilding it whole; a
// replacement (re-inserted id) or the move of an id to another bucket
// discards the graph of each bucket it touches, so the next search rebuilds.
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/vector_index.h"
#include "vector_hnsw/persist.h"

namespace vexl {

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
};

struct TenantBuckets {
  std::shared_mutex mu;
  std::map<uint64_t, HnswBucket> buckets;
  std::unordered_map<EventId, uint64_t> bucket_of;
};

struct HnswParams {
  size_t m = 32;  // upper layers; the bottom layer keeps 2*m
  size_t ef_construction = 100;
  size_t ef_search = 100;
};

class TimeBucketedHnsw final : public HnswIndex {
 public:
  static constexpr uint64_t kDefaultBucketWidthMs = 3'600'000;
  static constexpr size_t kDefaultMinBuildSize = 1024;

  explicit TimeBucketedHnsw(uint64_t bucket_width_ms = kDefaultBucketWidthMs,
                            size_t min_build_size = kDefaultMinBuildSize,
                            HnswParams params = {});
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

  // Builds or extends every graph bucket's graph now (benchmarks, warm-up).
  void build_all();

  uint64_t bucket_width_ms() const { return bucket_width_ms_; }
  size_t min_build_size() const { return min_build_size_; }

 private:
  void ensure_graph(HnswBucket& b) const;
  void search_bucket(const HnswBucket& b, const std::vector<float>& query, size_t k,
                     const std::optional<TimeRange>& range, float min_similarity,
                     bool exact_query, std::vector<SearchHit>& out) const;

  uint64_t bucket_width_ms_;
  size_t min_build_size_;
  HnswParams params_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<TenantBuckets>, std::less<>> tenants_;
};

}  // namespace vexl
