// Similarity kernels. Reported similarities are part of the contract: every
// dot product and sum of squares is one float32 sum accumulated in index
// order, bit-equal to the plain sequential loop. Speed comes from scoring
// several entries at once (one independent sum per entry, kept in one SIMD
// lane each), never from reordering one entry's sum.
//
// `dot_approx` and `dot_int8_approx` are the exception: they reorder and fuse
// freely and serve only inside graph traversal, whose results are re-scored
// with `dot` before any similarity is reported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexl::simd {

// sum_{i<n} a[i]*b[i], accumulated in index order, no fused multiply-add.
float dot(const float* a, const float* b, size_t n);

// out[j] = dot(q, rows[j], n) for j < count, each bit-equal to `dot`.
void dot_many(const float* q, const float* const* rows, size_t count, size_t n, float* out);

// Reordered, possibly fused: for graph traversal only.
float dot_approx(const float* a, const float* b, size_t n);

// sum_{i<n} q[i]*c[i] against int8 components, reordered and fused: for
// graph traversal only.
float dot_int8_approx(const float* q, const int8_t* c, size_t n);

// Graph distance 1 - clamp(a.b, -1, 1) over *(const size_t*)param floats,
// by the reordered kernel, in the signature graph libraries call.
using GraphDistanceFn = float (*)(const void* a, const void* b, const void* param);
GraphDistanceFn graph_distance();

// out[s] = dot(q, row s) for the `slots` rows of a blocked matrix: rows come
// in blocks of 8, each block `n` groups of 8 floats (component i of rows
// 8b..8b+7 at block + 8*i). Bit-equal to `dot` on each row.
void dot_blocked8(const float* q, const float* blocks, size_t slots, size_t n, float* out);

// dot_blocked8 for four queries in one pass over the matrix:
// out[k][s] = dot(q[k], row s), each bit-equal to `dot`. Serves passes that
// compare several queries with the same rows, where the matrix would
// otherwise be streamed from memory once per query.
void dot_blocked8_x4(const float* const q[4], const float* blocks, size_t slots, size_t n,
                     float* const out[4]);

// True when the AVX2/FMA kernels serve (decided once per process).
bool using_avx2();

}  // namespace vexl::simd
