// Query-time search over an hnswlib graph, without hnswlib's search code.
// Private to src/vector_hnsw: bucketed.cc fills the layout from its
// hnswlib::HierarchicalNSW, so this header needs none of hnswlib's.
//
// A graph search is memory bound: each step reads the vectors of up to 2*M
// neighbours, scattered over a graph far larger than the caches. Ours waits
// less than hnswlib's searchKnn: all of a step's unvisited neighbours are
// requested before the first distance, so their loads overlap, and the
// link list likely to be read next is requested a step early. One sorted
// pool of candidates replaces hnswlib's two heaps, and no atomic counters
// are bumped per step.
//
// The distances are the reordered, fused kind: they steer the walk and rank
// the pool. The caller re-scores what comes back with the index-order dot
// product before it reports or orders anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexl::hnsw {

// hnswlib 0.6.2's bottom layer, read-only. Element i starts at
// level0 + i * stride: a u32 whose low 16 bits count its neighbours, that
// many u32 neighbour ids, and at vector_offset its `dim` floats. Its layer
// L >= 1 list starts at upper[i] + (L - 1) * upper_stride, laid out like the
// bottom one. Ids are below 2^31.
struct GraphLayout {
  const char* level0 = nullptr;
  size_t stride = 0;
  size_t vector_offset = 0;
  size_t dim = 0;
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
// traversal distance, to out[0, n) and returns n <= ef.
size_t search_graph(const GraphLayout& g, const float* query, size_t ef, VisitMarks visited,
                    SearchScratch scratch, uint32_t* out);

// Asks the kernel to back the 2 MiB pages inside [p, p + bytes) with huge
// pages. A search reads the vectors of random elements: with 4 KiB pages
// nearly each one costs a page walk besides its cache misses. The advice is
// a hint; where the kernel declines it, only speed changes.
void advise_huge_pages(const void* p, size_t bytes);

}  // namespace vexl::hnsw
