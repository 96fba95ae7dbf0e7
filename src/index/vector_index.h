// VectorIndex: per-tenant index of record vectors, answering "which records
// of this tenant are most similar to a query". Two strategies, fixed when the
// store is built: BruteForce (exact cosine over every entry of the tenant)
// and Hnsw (any HnswIndex, in practice TimeBucketedHnsw).
//
// Re-inserting an event id replaces that id's vector and timestamp (the later
// insert wins), so a search never returns one id twice. The entry keeps its
// first insertion's place in the insertion order that breaks score ties.
//
// Similarities are float32 and reproducible bit for bit: every dot product
// and sum of squares is accumulated in index order (see index/similarity.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/event_id.h"
#include "core/hybrid_timestamp.h"

namespace vexl {

struct HnswEntryData {
  std::vector<float> vector;
  EventId event_id;
  uint64_t wall_ms = 0;
  uint16_t logical = 0;

  friend bool operator==(const HnswEntryData&, const HnswEntryData&) = default;
};

struct SearchHit {
  EventId event_id;
  float similarity = 0.0f;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// An approximate index behind the Hnsw strategy. Thread-safe.
class HnswIndex {
 public:
  virtual ~HnswIndex() = default;
  virtual void insert(std::string_view tenant, const EventId& id, std::vector<float> vector,
                      uint64_t wall_ms, uint16_t logical) = 0;
  // Best first, at most k.
  virtual std::vector<SearchHit> search(std::string_view tenant, const std::vector<float>& query,
                                        size_t k, const std::optional<TimeRange>& range,
                                        float min_similarity) = 0;
  // Lets drain recognise the concrete index it must save.
  virtual const std::type_info& as_any() const = 0;
};

// Sorts `hits` by similarity, highest first, equal similarities keeping
// their order (a stable sort), and keeps the first k; selects before it sorts,
// so a large list costs little more than one pass. No NaN may be present.
void keep_top_k(std::vector<SearchHit>& hits, size_t k);

// A vector of zeros measures no similarity: it is neither indexed nor
// attached to a record by embedding, and a zero query finds nothing.
inline bool is_zero_vector(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

// Exact cosine similarity in float32: 0 when the lengths differ or either
// sum of squares is 0, else dot / (sqrt(qq) * sqrt(vv)).
float cosine_similarity(const std::vector<float>& query, const std::vector<float>& v);

class VectorIndex {
 public:
  // The brute-force strategy.
  VectorIndex();
  // The Hnsw strategy over a shared index.
  explicit VectorIndex(std::shared_ptr<HnswIndex> hnsw);
  ~VectorIndex();

  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // Never fails; any vector length and non-finite components are accepted.
  void insert(std::string_view tenant, const EventId& id, std::vector<float> vector,
              uint64_t wall_ms, uint16_t logical);

  // Similarity descending (ties in insertion order), at most k.
  std::vector<SearchHit> search(std::string_view tenant, const std::vector<float>& query,
                                size_t k, const std::optional<TimeRange>& range,
                                float min_similarity) const;

  // "brute_force" or "hnsw".
  std::string_view strategy_name() const { return hnsw_ ? "hnsw" : "brute_force"; }
  const std::shared_ptr<HnswIndex>& hnsw() const { return hnsw_; }

 private:
  // Vectors of the tenant's first length live in a blocked matrix (8 rows
  // per block, component-major inside a block) so one pass scores 8 entries
  // per SIMD instruction without reordering any entry's sum; vectors of
  // other lengths are kept beside their entry.
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  struct Entry {
    EventId event_id;
    uint64_t wall_ms;
    uint16_t logical;
    float sum_squares;       // of the vector, in index order
    uint32_t slot;           // row in `blocks`, or kNoSlot
    std::vector<float> other;  // the vector when slot is kNoSlot
  };
  struct TenantEntries {
    std::vector<Entry> entries;  // insertion order
    std::unordered_map<EventId, size_t> position;
    std::optional<size_t> dim;
    std::vector<float> blocks;
    uint32_t slots = 0;
  };
  static void store(TenantEntries& t, Entry& e, std::vector<float> vector);

  std::shared_ptr<HnswIndex> hnsw_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, TenantEntries> tenants_;
};

}  // namespace vexl
