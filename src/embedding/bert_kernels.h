// The arithmetic of the BERT forward pass, compiled once per instruction
// set: the baseline, AVX2 with FMA, and AVX-512. Eigen chooses its
// instructions when it is compiled, so each build lives in its own
// translation unit (bert_kernels_generic.cc, bert_kernels_avx2.cc,
// bert_kernels_avx512.cc, all including bert_kernels.inc) and the encoder
// picks one at run time.
//
// Every matrix is a row-major float buffer; a weight of a linear layer is
// [out, in] as the model file stores it. The kernels never start threads:
// the encoder splits work into independent pieces and hands them to the
// process-wide oneTBB pool.
#pragma once

#include <cstddef>

namespace vexl::bert {

struct Kernels {
  const char* name;
  // y[r, c] = b[c] + sum_k x[r, k] * w[c, k] for r < n and c0 <= c < c1;
  // y has `out` columns. With `gelu` the exact (erf) GELU is applied to
  // each result.
  void (*linear)(const float* x, size_t n, size_t in, const float* w, const float* b,
                 size_t out, size_t c0, size_t c1, bool gelu, float* y);
  // x[r] = LayerNorm(x[r] + add[r]) * g + b for r < n, rows of width d; `add`
  // may be null.
  void (*add_layer_norm)(float* x, const float* add, size_t n, size_t d, const float* g,
                         const float* b, float eps);
  // One attention head over all n tokens: q, k, v and ctx point at the
  // head's first column inside row-major [n, ld] buffers; the head is
  // `head_dim` columns wide. `scratch` holds n * n floats.
  void (*attention_head)(const float* q, const float* k, const float* v, size_t n, size_t ld,
                         size_t head_dim, float scale, float* ctx, float* scratch);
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
