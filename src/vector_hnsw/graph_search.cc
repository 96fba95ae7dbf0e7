#include "vector_hnsw/graph_search.h"

#include <sys/mman.h>

#include <cmath>

#include "index/similarity.h"

namespace vexl::hnsw {
namespace {

constexpr size_t kLine = 64;
constexpr uint32_t kExpanded = 0x8000'0000u;

const uint32_t* links0(const GraphLayout& g, uint32_t id) {
  return reinterpret_cast<const uint32_t*>(g.level0 + id * g.stride);
}

const uint32_t* links_at(const GraphLayout& g, uint32_t id, int level) {
  return reinterpret_cast<const uint32_t*>(g.upper[id] +
                                           static_cast<size_t>(level - 1) * g.upper_stride);
}

[[gnu::always_inline]] inline void prefetch_lines(const void* p, size_t bytes) {
  for (size_t o = 0; o < bytes; o += kLine) __builtin_prefetch(static_cast<const char*>(p) + o, 0, 3);
}

// The prefetch helpers must be inlined: GCC takes a function that does
// nothing but prefetch for one without side effects and drops the calls to
// it that it has not inlined.
[[gnu::always_inline]] inline void prefetch_links0(const GraphLayout& g, uint32_t id) {
  prefetch_lines(links0(g, id), (g.max_links + 1) * sizeof(uint32_t));
}

[[gnu::always_inline]] inline void prefetch_row(const TraversalCodes& c, uint32_t id) {
  prefetch_lines(c.row(id), c.stride());
  __builtin_prefetch(c.scale_ptr(id), 0, 3);
}

// Smaller is closer.
float distance(const TraversalCodes& c, const float* q, uint32_t id) {
  return -c.scale(id) * simd::dot_int8_approx(q, c.row(id), c.dim());
}

// Inserts (d, id) into the pool of `size` entries sorted by distance, at
// most `ef`; returns its position, or ef when it does not make the cut.
size_t insert(PoolEntry* pool, size_t& size, size_t ef, float d, uint32_t id) {
  if (size == ef && !(d < pool[size - 1].distance)) return ef;
  size_t pos = size < ef ? size : ef - 1;
  while (pos > 0 && d < pool[pos - 1].distance) {
    pool[pos] = pool[pos - 1];
    --pos;
  }
  pool[pos] = {d, id};
  if (size < ef) ++size;
  return pos;
}

}  // namespace

void TraversalCodes::reserve(size_t capacity, size_t dim) {
  if (dim != dim_) {
    rows_.clear();
    scales_.clear();
    dim_ = dim;
    stride_ = (dim + kLine - 1) / kLine * kLine;
  }
  if (capacity <= scales_.size()) return;
  std::vector<int8_t> rows;
  rows.reserve(capacity * stride_);
  advise_huge_pages(rows.data(), rows.capacity());
  rows.assign(rows_.begin(), rows_.end());
  rows.resize(capacity * stride_);
  rows_.swap(rows);
  scales_.resize(capacity);
}

void TraversalCodes::encode(uint32_t id, const float* v) {
  float top = 0.0f;
  for (size_t i = 0; i < dim_; ++i) top = std::fmax(top, std::fabs(v[i]));
  // In double: 127 / top overflows a float when top is subnormal.
  const double inv = top > 0.0f ? 127.0 / top : 0.0;
  int8_t* r = rows_.data() + id * stride_;
  for (size_t i = 0; i < dim_; ++i) r[i] = static_cast<int8_t>(std::lrint(v[i] * inv));
  scales_[id] = top / 127.0f;
}

size_t search_graph(const GraphLayout& g, const float* query, size_t ef, VisitMarks visited,
                    SearchScratch scratch, uint32_t* out) {
  if (g.max_level < 0 || ef == 0) return 0;
  const TraversalCodes& codes = *g.codes;
  uint32_t cur = g.entry;
  float cur_d = distance(codes, query, cur);
  for (int level = g.max_level; level > 0; --level) {
    for (bool changed = true; changed;) {
      changed = false;
      const uint32_t* l = links_at(g, cur, level);
      const size_t n = l[0] & 0xFFFFu;
      for (size_t j = 1; j <= n; ++j) prefetch_row(codes, l[j]);
      for (size_t j = 1; j <= n; ++j) {
        float d = distance(codes, query, l[j]);
        if (d < cur_d) cur_d = d, cur = l[j], changed = true;
      }
    }
  }

  // The pool holds the best `ef` elements seen, closest first; the walk
  // reads the neighbours of the closest entry not yet expanded and stops
  // when every entry is expanded (hnswlib stops at the same point: its next
  // candidate is farther than its ef-th result).
  PoolEntry* pool = scratch.pool;
  size_t size = 0;
  pool[size++] = {cur_d, cur};
  visited.tags[cur] = visited.mark;
  size_t next = 0;
  while (next < size) {
    const uint32_t* l = links0(g, pool[next].id);
    pool[next].id |= kExpanded;
    const size_t n = l[0] & 0xFFFFu;
    // Unless a neighbour beats it, the next unexpanded entry is read next.
    for (size_t i = next + 1; i < size; ++i)
      if (!(pool[i].id & kExpanded)) {
        prefetch_links0(g, pool[i].id);
        break;
      }
    size_t fresh = 0;
    for (size_t j = 1; j <= n; ++j) {
      const uint32_t id = l[j];
      if (visited.tags[id] == visited.mark) continue;
      visited.tags[id] = visited.mark;
      scratch.ids[fresh++] = id;
      prefetch_row(codes, id);
    }
    size_t resume = next + 1;
    for (size_t j = 0; j < fresh; ++j) {
      const uint32_t id = scratch.ids[j];
      size_t pos = insert(pool, size, ef, distance(codes, query, id), id);
      if (pos < resume) {
        resume = pos;
        prefetch_links0(g, id);
      }
    }
    next = resume;
    while (next < size && (pool[next].id & kExpanded)) ++next;
  }
  for (size_t i = 0; i < size; ++i) out[i] = pool[i].id & ~kExpanded;
  return size;
}

void advise_huge_pages(const void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace vexl::hnsw
