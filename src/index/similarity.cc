/*
 * Computes dot products with baseline, AVX2 and AVX-512 kernels, chosen by CPU flags read once at
 * static initialisation. The exact kernels give each row its own sum and add its terms in index
 * order, so their baseline and AVX2 forms agree bit for bit and may hand leftovers to one another.
 * The approximate kernels split one row's sum over several accumulators, so their last bits depend
 * on the kernel chosen; the graph distances are built on these. Public functions at the end only
 * dispatch, and the AVX-512 kernels serve the approximate side alone.
 */
#include "index/similarity.h"

#include <immintrin.h>

#include "core/avx512_warnings.h"

namespace vexl::simd {
namespace {

// Interleaving four rows does not touch the order inside any one sum, so each result still matches
// dot. The up to three rows left over go through dot itself.
void dot_many_baseline(const float* q, const float* const* rows, size_t count, size_t n,
                       float* out) {
  size_t j = 0;
  // Four independent sums at a time: the loads of q[i] are shared.
  for (; j + 4 <= count; j += 4) {
    const float *r0 = rows[j], *r1 = rows[j + 1], *r2 = rows[j + 2], *r3 = rows[j + 3];
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      float x = q[i];
      s0 += x * r0[i];
      s1 += x * r1[i];
      s2 += x * r2[i];
      s3 += x * r3[i];
    }
    out[j] = s0, out[j + 1] = s1, out[j + 2] = s2, out[j + 3] = s3;
  }
  for (; j < count; ++j) out[j] = dot(q, rows[j], n);
}

// Each of the four sums takes every fourth product, which rounds differently from dot. For n = 10,
// two rounds of four cover components 0 to 7 and the last loop adds 8 and 9.
float dot_approx_baseline(const float* a, const float* b, size_t n) {
  float s[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) s[l] += a[i + l] * b[i + l];
  float t = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) t += a[i] * b[i];
  return t;
}

// Eight entries, one per lane. Each block of eight components of the eight
// rows is loaded row-wise and transposed in registers, so lane j then holds
// component i of row j; multiply and add stay separate instructions so every
// lane rounds exactly as the sequential loop does.
__attribute__((target("avx2"))) void dot8_avx2(const float* q, const float* const* r, size_t n,
                                               float* out) {
  // Lane l of acc is the running sum of row l for the whole call.
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 a0 = _mm256_loadu_ps(r[0] + i), a1 = _mm256_loadu_ps(r[1] + i);
    __m256 a2 = _mm256_loadu_ps(r[2] + i), a3 = _mm256_loadu_ps(r[3] + i);
    __m256 a4 = _mm256_loadu_ps(r[4] + i), a5 = _mm256_loadu_ps(r[5] + i);
    __m256 a6 = _mm256_loadu_ps(r[6] + i), a7 = _mm256_loadu_ps(r[7] + i);
    // Unpacking pairs up neighbouring rows within each 128-bit half: t0 holds component 0 of rows
    // 0 and 1, then component 1 of both, and in its upper half the same for components 4 and 5.
    __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
    __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
    __m256 t4 = _mm256_unpacklo_ps(a4, a5), t5 = _mm256_unpackhi_ps(a4, a5);
    __m256 t6 = _mm256_unpacklo_ps(a6, a7), t7 = _mm256_unpackhi_ps(a6, a7);
    // 0x44 joins the low pairs of its two sources and 0xEE the high pairs. So u0 holds component 0
    // of rows 0..3 in its lower half and component 4 in its upper half; u4 holds the same for rows
    // 4..7.
    __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    // c_k holds component i+k of rows 0..7.
    __m256 c0 = _mm256_permute2f128_ps(u0, u4, 0x20), c4 = _mm256_permute2f128_ps(u0, u4, 0x31);
    // 0x20 joins the lower halves and 0x31 the upper halves, so u1 and u5 yield components i+1 and
    // i+5 of all eight rows.
    __m256 c1 = _mm256_permute2f128_ps(u1, u5, 0x20), c5 = _mm256_permute2f128_ps(u1, u5, 0x31);
    __m256 c2 = _mm256_permute2f128_ps(u2, u6, 0x20), c6 = _mm256_permute2f128_ps(u2, u6, 0x31);
    __m256 c3 = _mm256_permute2f128_ps(u3, u7, 0x20), c7 = _mm256_permute2f128_ps(u3, u7, 0x31);
    // These eight additions must stay in component order, each building on the one before;
    // regrouping them would change the rounding.
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i]), c0));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 1]), c1));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 2]), c2));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 3]), c3));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 4]), c4));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 5]), c5));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 6]), c6));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i + 7]), c7));
  }
  // _mm256_store_ps requires a 32-byte aligned address.
  alignas(32) float s[8];
  _mm256_store_ps(s, acc);
  // The last n % 8 components continue the same sums in order. The function's target names avx2
  // without fma: adding it could let the compiler fuse this multiply and add, and the result would
  // no longer match dot.
  for (; i < n; ++i) {
    float x = q[i];
    for (int l = 0; l < 8; ++l) s[l] += x * r[l][i];
  }
  for (int l = 0; l < 8; ++l) out[l] = s[l];
}

// Full groups of eight rows go to dot8_avx2, the rest to the baseline. With 13 rows, eight are
// scored together, then four, then one by dot; the split does not show in the results because all
// three round alike.
__attribute__((target("avx2"))) void dot_many_avx2(const float* q, const float* const* rows,
                                                   size_t count, size_t n, float* out) {
  size_t j = 0;
  for (; j + 8 <= count; j += 8) dot8_avx2(q, rows + j, n, out + j);
  if (j < count) dot_many_baseline(q, rows + j, count - j, n, out + j);
}

// Folds the upper half onto the lower, then halves twice more. Lanes 1 to 8 become 6, 8, 10, 12,
// then 16 and 20 in the low two lanes, then 36.
__attribute__((target("avx2"), always_inline)) inline float sum_lanes(__m256 s) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

// Two accumulators let one fused multiply-add start before the previous one has finished. For n =
// 30 the steps cover 16, then 8, then 6 components one at a time.
__attribute__((target("avx2,fma"))) float dot_approx_avx2(const float* a, const float* b,
                                                          size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  // Fewer than 16 components remain here, so this runs at most once.
  for (; i + 8 <= n; i += 8)
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float t = sum_lanes(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) t += a[i] * b[i];
  return t;
}

// Four accumulators of 16 lanes take 64 components a round. For n = 100 that is one round, then
// two steps of 16, then a masked step for the last 4.
VEXL_IGNORE_AVX512_UNDEFINED_BEGIN
__attribute__((target("avx512f"))) float dot_approx_avx512(const float* a, const float* b,
                                                           size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  __m512 s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
  }
  for (; i + 16 <= n; i += 16)
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  if (i < n) {
    // n - i is 1 to 15 here, so the shift stays in range; 4 left gives the mask 0b1111. Masked-out
    // lanes read as zero and their memory is not accessed, so nothing past n is touched.
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}
VEXL_IGNORE_AVX512_UNDEFINED_END

float dot_int8_approx_baseline(const float* q, const int8_t* c, size_t n) {
  // Same split into four sums as dot_approx_baseline, with each int8 converted to float before the
  // multiply.
  float s[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) s[l] += q[i + l] * static_cast<float>(c[i + l]);
  float t = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) t += q[i] * static_cast<float>(c[i]);
  return t;
}

// Eight int8 components as floats (exact: every int8 is a float).
__attribute__((target("avx2"), always_inline)) inline __m256 widen8(const int8_t* p) {
  // The load takes exactly eight bytes, so all eight must be readable at p; they are sign-extended
  // to 32 bits before the conversion.
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// The sixteen-lane counterpart of widen8; it reads sixteen whole bytes at p.
__attribute__((target("avx512f"), always_inline)) inline __m512 widen16(const int8_t* p) {
  return _mm512_cvtepi32_ps(
      _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Steps through the components as dot_approx_avx2 does, by 16, by 8, then singly. The last few are
// not widened as a group because widen8 would read past the end of c.
__attribute__((target("avx2,fma"))) float dot_int8_approx_avx2(const float* q, const int8_t* c,
                                                               size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), widen8(c + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), widen8(c + i + 8), s1);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), widen8(c + i), s0);
  float t = sum_lanes(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) t += q[i] * static_cast<float>(c[i]);
  return t;
}

// For n = 40, one round takes 32 components and the scalar loop the other 8. That loop handles up
// to 15, since widen16 has no masked form and would load beyond c.
VEXL_IGNORE_AVX512_UNDEFINED_BEGIN
__attribute__((target("avx512f"))) float dot_int8_approx_avx512(const float* q, const int8_t* c,
                                                                size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), widen16(c + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 16), widen16(c + i + 16), s1);
  }
  for (; i + 16 <= n; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), widen16(c + i), s0);
  float t = _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
  for (; i < n; ++i) t += q[i] * static_cast<float>(c[i]);
  return t;
}
VEXL_IGNORE_AVX512_UNDEFINED_END

__attribute__((target("avx512f"))) float graph_distance_avx512(const void* a, const void* b,
                                                               const void* param) {
  // param must point to the component count, as a size_t, on every call.
  const size_t n = *static_cast<const size_t*>(param);
  float d = dot_approx_avx512(static_cast<const float*>(a), static_cast<const float*>(b), n);
  // Rounding can carry the dot product of unit vectors just past 1; the clamp keeps the distance
  // within 0 to 2 instead of slightly negative. A NaN fails both comparisons and comes out as NaN.
  return 1.0f - (d < -1.0f ? -1.0f : d > 1.0f ? 1.0f : d);
}

__attribute__((target("avx2,fma"))) float graph_distance_avx2(const void* a, const void* b,
                                                              const void* param) {
  const size_t n = *static_cast<const size_t*>(param);
  float d = dot_approx_avx2(static_cast<const float*>(a), static_cast<const float*>(b), n);
  return 1.0f - (d < -1.0f ? -1.0f : d > 1.0f ? 1.0f : d);
}

float graph_distance_baseline(const void* a, const void* b, const void* param) {
  const size_t n = *static_cast<const size_t*>(param);
  float d = dot_approx_baseline(static_cast<const float*>(a), static_cast<const float*>(b), n);
  return 1.0f - (d < -1.0f ? -1.0f : d > 1.0f ? 1.0f : d);
}

// slots need not be a multiple of eight, but the last block must still be stored whole, since all
// eight lanes are read. With 11 slots, the second block computes eight sums and writes only out[8]
// to out[10].
void dot_blocked8_baseline(const float* q, const float* blocks, size_t slots, size_t n,
                           float* out) {
  for (size_t b = 0; b * 8 < slots; ++b) {
    const float* blk = blocks + b * 8 * n;
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i)
      for (int l = 0; l < 8; ++l) s[l] += q[i] * blk[8 * i + l];
    for (size_t l = 0; l < 8 && b * 8 + l < slots; ++l) out[b * 8 + l] = s[l];
  }
}

// One lane per row, so no shuffles: memory bound. Four blocks at a time
// hide the latency of the dependent additions and keep four streams of
// loads in flight.
__attribute__((target("avx2"))) void dot_blocked8_avx2(const float* q, const float* blocks,
                                                       size_t slots, size_t n, float* out) {
  // Rounds up so that a partly filled last block counts.
  const size_t nblocks = (slots + 7) / 8;
  size_t b = 0;
  for (; b + 4 <= nblocks; b += 4) {
    const float* x0 = blocks + b * 8 * n;
    const float* x1 = x0 + 8 * n;
    const float* x2 = x1 + 8 * n;
    const float* x3 = x2 + 8 * n;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (size_t i = 0; i < n; ++i) {
      __m256 qi = _mm256_broadcast_ss(q + i);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(qi, _mm256_loadu_ps(x0 + 8 * i)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(qi, _mm256_loadu_ps(x1 + 8 * i)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(qi, _mm256_loadu_ps(x2 + 8 * i)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(qi, _mm256_loadu_ps(x3 + 8 * i)));
    }
    alignas(32) float t[32];
    _mm256_store_ps(t, s0);
    _mm256_store_ps(t + 8, s1);
    _mm256_store_ps(t + 16, s2);
    _mm256_store_ps(t + 24, s3);
    // The slots test matters only when the group contains the matrix's last block: with 30 slots,
    // four blocks are summed and the final two lanes are dropped.
    for (size_t l = 0; l < 32 && b * 8 + l < slots; ++l) out[b * 8 + l] = t[l];
  }
  // Up to three blocks remain. With 35 slots there are five blocks, so the baseline gets the
  // fifth, with 3 slots and output from out + 32.
  if (b < nblocks) dot_blocked8_baseline(q, blocks + b * 8 * n, slots - b * 8, n, out + b * 8);
}

// s[k][l] is the sum of query k with row l of the current block; as in the single-query form,
// unused lanes of the last block are computed but not written.
void dot_blocked8_x4_baseline(const float* const q[4], const float* blocks, size_t slots,
                              size_t n, float* const out[4]) {
  for (size_t b = 0; b * 8 < slots; ++b) {
    const float* blk = blocks + b * 8 * n;
    float s[4][8] = {};
    for (size_t i = 0; i < n; ++i)
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 8; ++l) s[k][l] += q[k][i] * blk[8 * i + l];
    for (int k = 0; k < 4; ++k)
      for (size_t l = 0; l < 8 && b * 8 + l < slots; ++l) out[k][b * 8 + l] = s[k][l];
  }
}

// Two blocks by four queries: eight independent lanes of sums, each block
// row loaded once for all four queries. Multiply and add stay separate
// instructions, so every lane is the sequential sum of its row.
__attribute__((target("avx2"))) void dot_blocked8_x4_avx2(const float* const q[4],
                                                          const float* blocks, size_t slots,
                                                          size_t n, float* const out[4]) {
  const size_t nblocks = (slots + 7) / 8;
  size_t b = 0;
  for (; b + 2 <= nblocks; b += 2) {
    const float* x0 = blocks + b * 8 * n;
    const float* x1 = x0 + 8 * n;
    // a0 to a3 are the sums of the four queries over the first block, c0 to c3 over the second.
    // With two rows and four broadcasts, that fills fourteen of AVX2's sixteen vector registers,
    // which leaves little room for a wider step.
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
           a3 = _mm256_setzero_ps(), c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(),
           c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
    for (size_t i = 0; i < n; ++i) {
      const __m256 r0 = _mm256_loadu_ps(x0 + 8 * i), r1 = _mm256_loadu_ps(x1 + 8 * i);
      const __m256 q0 = _mm256_broadcast_ss(q[0] + i), q1 = _mm256_broadcast_ss(q[1] + i);
      const __m256 q2 = _mm256_broadcast_ss(q[2] + i), q3 = _mm256_broadcast_ss(q[3] + i);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(q0, r0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(q1, r0));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(q2, r0));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(q3, r0));
      c0 = _mm256_add_ps(c0, _mm256_mul_ps(q0, r1));
      c1 = _mm256_add_ps(c1, _mm256_mul_ps(q1, r1));
      c2 = _mm256_add_ps(c2, _mm256_mul_ps(q2, r1));
      c3 = _mm256_add_ps(c3, _mm256_mul_ps(q3, r1));
    }
    alignas(32) float t[8][8];
    _mm256_store_ps(t[0], a0), _mm256_store_ps(t[1], a1), _mm256_store_ps(t[2], a2);
    _mm256_store_ps(t[3], a3), _mm256_store_ps(t[4], c0), _mm256_store_ps(t[5], c1);
    _mm256_store_ps(t[6], c2), _mm256_store_ps(t[7], c3);
    // The sums were stored by block, then by query, so block h and query k are found at t[4 * h +
    // k]: the second block with query 2 is t[6], stored from c2.
    for (int k = 0; k < 4; ++k)
      for (size_t h = 0; h < 2; ++h)
        for (size_t l = 0; l < 8 && (b + h) * 8 + l < slots; ++l)
          out[k][(b + h) * 8 + l] = t[4 * h + k][l];
  }
  // At most one block is left. With 20 slots there are three blocks, so the baseline gets the last
  // 4 slots and each output pointer moves on by 16.
  if (b < nblocks) {
    float* rest[4] = {out[0] + b * 8, out[1] + b * 8, out[2] + b * 8, out[3] + b * 8};
    dot_blocked8_x4_baseline(q, blocks + b * 8 * n, slots - b * 8, n, rest);
  }
}

// Both features are required because the approximate AVX2 kernels use fused instructions; the
// exact ones share the flag although they need only AVX2.
bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Initialised in this order, so __builtin_cpu_init has run before the AVX-512 query. Until then
// both flags are zero, and a call from another unit's static initialiser would take the baseline.
const bool kAvx2 = detect_avx2();
const bool kAvx512 = __builtin_cpu_supports("avx512f");

}  // namespace

// The reference for rounding: a second accumulator here would change the results the other exact
// kernels have to match. Gives 0 when n is 0.
float dot(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Either branch gives the same bits, so the choice affects speed only.
void dot_many(const float* q, const float* const* rows, size_t count, size_t n, float* out) {
  if (kAvx2) {
    dot_many_avx2(q, rows, count, n, out);
  } else {
    dot_many_baseline(q, rows, count, n, out);
  }
}

// Unlike dot_many, the branch taken can change the last bits, so values may differ from one
// machine to another.
float dot_approx(const float* a, const float* b, size_t n) {
  if (kAvx512) return dot_approx_avx512(a, b, n);
  return kAvx2 ? dot_approx_avx2(a, b, n) : dot_approx_baseline(a, b, n);
}

float dot_int8_approx(const float* q, const int8_t* c, size_t n) {
  if (kAvx512) return dot_int8_approx_avx512(q, c, n);
  return kAvx2 ? dot_int8_approx_avx2(q, c, n) : dot_int8_approx_baseline(q, c, n);
}

// Choosing here lets the caller keep a direct pointer, with no flag test on each distance.
GraphDistanceFn graph_distance() {
  if (kAvx512) return &graph_distance_avx512;
  return kAvx2 ? &graph_distance_avx2 : &graph_distance_baseline;
}

void dot_blocked8(const float* q, const float* blocks, size_t slots, size_t n, float* out) {
  if (kAvx2) {
    dot_blocked8_avx2(q, blocks, slots, n, out);
  } else {
    dot_blocked8_baseline(q, blocks, slots, n, out);
  }
}

void dot_blocked8_x4(const float* const q[4], const float* blocks, size_t slots, size_t n,
                     float* const out[4]) {
  if (kAvx2) {
    dot_blocked8_x4_avx2(q, blocks, slots, n, out);
  } else {
    dot_blocked8_x4_baseline(q, blocks, slots, n, out);
  }
}

// Reports the AVX2 flag alone; it stays true on a CPU where the approximate kernels run their
// AVX-512 forms.
bool using_avx2() { return kAvx2; }

}  // namespace vexl::simd
