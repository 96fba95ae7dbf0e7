// Query-time search over an hnswlib graph, without hnswlib's search code.
// Private to src/vector_hnsw: bucketed.cc fills the layout from its
// hnswlib::HierarchicalNSW, so this header needs none of hnswlib's.
//
// A graph search is memory bound: each step reads the vectors of up to 2*M
// neighbours, scattered over a graph far larger than the caches. Ours reads
// less and waits less than hnswlib's searchKnn:
//   - distances come from int8 copies of the vectors (TraversalCodes), a
//     quarter of the bytes of the floats;
//   - all of a step's unvisited neighbours are requested before the first
//     distance, so their loads overlap, and the link list likely to be read
//     next is requested a step early;
//   - one sorted pool of candidates replaces hnswlib's two heaps, and no
//     atomic counters are bumped per step.
//
// These distances only steer the walk and rank the pool. The caller
// re-scores what comes back with the index-order dot product of the float
// vectors before it reports or orders anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexl::hnsw {

// Int8 rows by element id, row i approximating vector i as
// scale[i] * code[i] with scale[i] = max_j |x[j]| / 127: rounding moves
// each component by at most scale / 2, under 0.4% of the largest one.
class TraversalCodes {
 public:
  // Sets the row length and makes room for ids below `capacity`, keeping
  // the rows already encoded when the length stays.
  void reserve(size_t capacity, size_t dim);
  // `v` has dim() finite floats; id < capacity().
  void encode(uint32_t id, const float* v);

  size_t capacity() const { return scales_.size(); }
  size_t dim() const { return dim_; }
  size_t stride() const { return stride_; }
  const int8_t* row(uint32_t id) const { return rows_.data() + id * stride_; }
  float scale(uint32_t id) const { return scales_[id]; }
  const float* scale_ptr(uint32_t id) const { return scales_.data() + id; }

 private:
  size_t dim_ = 0;
  size_t stride_ = 0;  // dim rounded up to whole cache lines
  std::vector<int8_t> rows_;
  std::vector<float> scales_;
};

// hnswlib 0.6.2's link lists, read-only. Element i's bottom-layer list
// starts at level0 + i * stride: a u32 whose low 16 bits count its
// neighbours, then that many u32 neighbour ids. Its layer L >= 1 list starts
// at upper[i] + (L - 1) * upper_stride, laid out the same way. Ids are below
// 2^31, and `codes` holds a row for each.
struct GraphLayout {
  const char* level0 = nullptr;
  size_t stride = 0;
  const TraversalCodes* codes = nullptr;
  const char* const* upper = nullptr;
  size_t upper_stride = 0;
  size_t max_links = 0;  // no list holds more ids than this
  uint32_t entry = 0;
  int max_level = -1;  // -1: the graph is empty
};

// Visit marks: element i has been seen in this search when tags[i] == mark.
// The caller owns the array (one per concurrent search) and picks a mark no
// element carries yet.
struct VisitMarks {
  uint16_t* tags;
  uint16_t mark;
};

struct PoolEntry {
  float distance;
  uint32_t id;  // the top bit is set once the entry's neighbours were read
};

// Scratch the caller provides: `pool` holds ef + 1 entries, `ids` max_links.
struct SearchScratch {
  PoolEntry* pool;
  uint32_t* ids;
};

// Walks the upper layers greedily, then the bottom layer with a pool of
// `ef` (>= 1) candidates; writes the pool's ids, closest first by the
// traversal distance, to out[0, n) and returns n <= ef. The query has
// codes->dim() floats.
size_t search_graph(const GraphLayout& g, const float* query, size_t ef, VisitMarks visited,
                    SearchScratch scratch, uint32_t* out);

// Asks the kernel to back the 2 MiB pages inside [p, p + bytes) with huge
// pages. A search reads the rows of random elements: with 4 KiB pages
// nearly each one costs a page walk besides its cache misses. The advice is
// a hint; where the kernel declines it, only speed changes.
void advise_huge_pages(const void* p, size_t bytes);

}  // namespace vexl::hnsw
