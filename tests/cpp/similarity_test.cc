#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "index/similarity.h"

namespace vexl {
namespace {

// The contract: one float32 sum per entry, in index order, no fused
// multiply-add. `volatile` keeps the compiler from reshaping the reference.
float reference_dot(const float* a, const float* b, size_t n) {
  volatile float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    volatile float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

std::vector<float> random_vector(std::mt19937& rng, size_t n, float scale) {
  // Mixed magnitudes make any reordering of a sum visible in its last bits.
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-20, 20);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(u(rng), e(rng)) * scale;
  return v;
}

TEST(Similarity, DotManyIsBitEqualToTheSequentialSum) {
  struct Case {
    size_t n, count;
  };
  const Case cases[] = {{0, 5},  {1, 1},  {7, 9},   {8, 8},    {9, 17},
                        {15, 3}, {16, 8}, {33, 13}, {384, 64}, {385, 71}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " count=" + std::to_string(c.count));
    std::vector<float> q = random_vector(rng, c.n, 1.0f);
    std::vector<std::vector<float>> rows;
    std::vector<const float*> ptrs;
    for (size_t j = 0; j < c.count; ++j) rows.push_back(random_vector(rng, c.n, 3.0f));
    for (auto& r : rows) ptrs.push_back(r.data());
    std::vector<float> out(c.count, -1.0f);
    simd::dot_many(q.data(), ptrs.data(), c.count, c.n, out.data());
    for (size_t j = 0; j < c.count; ++j) {
      float want = reference_dot(q.data(), rows[j].data(), c.n);
      EXPECT_EQ(bits(out[j]), bits(want)) << "row " << j;
      EXPECT_EQ(bits(simd::dot(q.data(), rows[j].data(), c.n)), bits(want)) << "row " << j;
    }
  }
}

TEST(Similarity, BlockedRowsAreBitEqualToTheSequentialSum) {
  std::mt19937 rng(9);
  for (size_t slots : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 40u}) {
    for (size_t n : {0u, 1u, 5u, 384u}) {
      SCOPED_TRACE("slots=" + std::to_string(slots) + " n=" + std::to_string(n));
      std::vector<float> q = random_vector(rng, n, 1.0f);
      std::vector<std::vector<float>> rows;
      std::vector<float> blocks(((slots + 7) / 8) * 8 * n, 0.0f);
      for (size_t s = 0; s < slots; ++s) {
        rows.push_back(random_vector(rng, n, 2.0f));
        for (size_t i = 0; i < n; ++i) blocks[(s / 8) * 8 * n + 8 * i + s % 8] = rows[s][i];
      }
      std::vector<float> out(slots + 1, -7.0f);
      simd::dot_blocked8(q.data(), blocks.data(), slots, n, out.data());
      for (size_t s = 0; s < slots; ++s)
        EXPECT_EQ(bits(out[s]), bits(reference_dot(q.data(), rows[s].data(), n))) << s;
      EXPECT_EQ(out[slots], -7.0f);  // nothing written past the last row
      // Four queries in one pass: each bit-equal to its own sequential sum.
      std::vector<std::vector<float>> qs, outs(4, std::vector<float>(slots + 1, -7.0f));
      for (int k = 0; k < 4; ++k) qs.push_back(random_vector(rng, n, 1.0f));
      const float* qp[4] = {qs[0].data(), qs[1].data(), qs[2].data(), qs[3].data()};
      float* op[4] = {outs[0].data(), outs[1].data(), outs[2].data(), outs[3].data()};
      simd::dot_blocked8_x4(qp, blocks.data(), slots, n, op);
      for (int k = 0; k < 4; ++k) {
        for (size_t s = 0; s < slots; ++s)
          EXPECT_EQ(bits(outs[k][s]), bits(reference_dot(qs[k].data(), rows[s].data(), n)))
              << k << " " << s;
        EXPECT_EQ(outs[k][slots], -7.0f);
      }
    }
  }
}

TEST(Similarity, GraphDistanceClampsTheApproximateDot) {
  std::vector<float> a = {2, 0, 0}, b = {3, 0, 0}, c = {-3, 0, 0}, z = {0.25f, 0, 0};
  size_t n = 3;
  auto d = simd::graph_distance();
  EXPECT_EQ(d(a.data(), b.data(), &n), 0.0f);
  EXPECT_EQ(d(a.data(), c.data(), &n), 2.0f);
  EXPECT_EQ(d(a.data(), z.data(), &n), 0.5f);
}

TEST(Similarity, ApproximateDotStaysCloseToTheExactOne) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (size_t n : {1u, 5u, 16u, 100u, 384u}) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = g(rng), b[i] = g(rng);
    double exact = 0;
    for (size_t i = 0; i < n; ++i) exact += double{a[i]} * b[i];
    EXPECT_NEAR(simd::dot_approx(a.data(), b.data(), n), exact, 1e-4 * (1 + std::sqrt(n)));
  }
}

// Lengths cover every tail of the 8-, 16- and 32-wide loops.
TEST(Similarity, Int8ApproximateDotStaysCloseToTheExactOne) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_int_distribution<int> code(-127, 127);
  for (size_t n : {1u, 5u, 8u, 15u, 16u, 17u, 31u, 33u, 100u, 384u}) {
    std::vector<float> q(n);
    std::vector<int8_t> c(n);
    for (size_t i = 0; i < n; ++i) q[i] = g(rng), c[i] = static_cast<int8_t>(code(rng));
    double exact = 0;
    for (size_t i = 0; i < n; ++i) exact += double{q[i]} * c[i];
    EXPECT_NEAR(simd::dot_int8_approx(q.data(), c.data(), n), exact, 1e-5 * 127 * (1 + n)) << n;
  }
}

TEST(Similarity, NonFiniteComponentsPropagate) {
  const float inf = INFINITY;
  std::vector<float> q = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<float> r = {inf, 0, 0, 0, 0, 0, 0, 0, NAN};
  const float* p = r.data();
  float out;
  simd::dot_many(q.data(), &p, 1, 9, &out);
  EXPECT_TRUE(std::isnan(out));
}

}  // namespace
}  // namespace vexl
