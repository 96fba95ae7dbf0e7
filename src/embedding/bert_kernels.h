// The arithmetic of the BERT forward pass, compiled once per instruction
// set: the baseline, AVX2 with FMA, and AVX-512. Eigen chooses its
// instructions when it is compiled, so each build lives in its own
// translation unit (bert_kernels_generic.cc, bert_kernels_avx2.cc,
// bert_kernels_avx512.cc, all including bert_kernels.inc) and the encoder
// picks one at run time.
//
// Every matrix is a row-major float buffer. The kernels never start
// threads: the encoder splits work into independent pieces and hands them
// to the process-wide oneTBB pool.
#pragma once

#include <cstddef>

namespace vexl::bert {

// Weights of a linear layer are packed once, at load, into panels of
// kPanel output columns. The model file stores a weight as [out, in]; panel
// p holds, for k = 0 .. in-1, the kPanel floats w[p * kPanel + j, k]
// (j = 0 .. kPanel-1) one after the other, zeros past `out`. A panel is
// in * kPanel floats and the packed weight is ceil(out / kPanel) panels.
// The product then reads every weight once, in address order, straight
// from the packed copy; a GEMM that repacked the mapped [out, in] block on
// every call spent about half of a short input's time copying.
//
// The width is the same for every instruction set (one AVX-512 register,
// two AVX2, four SSE) so that one packed copy serves whichever build runs;
// panels start on 64-byte boundaries when the packed buffer does.
inline constexpr size_t kPanel = 16;

inline constexpr size_t packed_panels(size_t out) { return (out + kPanel - 1) / kPanel; }

// Writes the matrix whose element (c, k) is src[c * c_stride + k * k_stride]
// (c < cols, k < in) into columns first .. first+cols-1 of the packed
// matrix at dst, `in` wide. The padding past the last column is left as it
// is; callers clear it.
inline void pack_columns(const float* src, size_t c_stride, size_t k_stride, size_t cols,
                         size_t in, size_t first, float* dst) {
  for (size_t c = 0; c < cols; ++c) {
    const size_t col = first + c;
    float* panel = dst + col / kPanel * in * kPanel + col % kPanel;
    for (size_t k = 0; k < in; ++k) panel[k * kPanel] = src[c * c_stride + k * k_stride];
  }
}

// Layout of an attention task's scratch, in floats from its start: the
// scores [nq, n] with rows score_stride apart, then the head's keys and
// values packed (see kPanel). Every part starts on a 64-byte boundary when
// the scratch does.
struct AttentionScratch {
  size_t score_stride, keys, values, total;
};
inline constexpr AttentionScratch attention_scratch(size_t nq, size_t n, size_t head_dim) {
  const size_t stride = packed_panels(n) * kPanel;
  const size_t keys = nq * stride;
  const size_t values = keys + packed_panels(n) * head_dim * kPanel;
  return {stride, keys, values, values + packed_panels(head_dim) * n * kPanel};
}

struct Kernels {
  const char* name;
  // The linear kernel's register tile: rows x panels. Ranges that are
  // multiples of it run only full tiles.
  size_t tile_rows;
  size_t tile_panels;
  // y[r, c] = b[c] + sum_k x[r, k] * w[c, k] for r0 <= r < r1 and the
  // columns c < out of panels p0 <= p < p1; `wp` is the packed weight
  // (see kPanel), x is [n, in] and y has `ldy` floats per row. With `gelu`
  // the exact (erf) GELU is applied to each result. Each sum runs over k in
  // order, one accumulator per result.
  void (*linear)(const float* x, size_t in, const float* wp, const float* b, size_t out,
                 size_t r0, size_t r1, size_t p0, size_t p1, bool gelu, float* y, size_t ldy);
  // x[r] = LayerNorm(x[r] + add[r]) * g + b for r < n, rows of width d; `add`
  // may be null.
  void (*add_layer_norm)(float* x, const float* add, size_t n, size_t d, const float* g,
                         const float* b, float eps);
  // One attention head for the `nq` query rows at q over all `n` tokens:
  // q, k, v and ctx point at the head's first column inside row-major
  // buffers (q and ctx at the first query row, k and v at token 0), with
  // `ld` floats per row for q, k and v and `ldc` for ctx; the head is
  // `head_dim` columns wide. `scratch` holds attention_scratch(nq, n,
  // head_dim).total floats and starts on a 64-byte boundary.
  void (*attention_head)(const float* q, const float* k, const float* v, size_t nq, size_t n,
                         size_t ld, size_t head_dim, float scale, float* ctx, size_t ldc,
                         float* scratch);
};

const Kernels& generic_kernels();
// Null when this build has no AVX2 variant (another architecture).
const Kernels* avx2_kernels();
// Null when this build has no AVX-512 variant.
const Kernels* avx512_kernels();
// True when the processor and the operating system run AVX2 and FMA.
bool cpu_has_avx2_fma();
// True when they run AVX-512 F and DQ (and AVX2/FMA).
bool cpu_has_avx512();

}  // namespace vexl::bert
