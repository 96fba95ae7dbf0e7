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
  // `head_dim` columns wide. `scratch` holds nq * n floats.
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
