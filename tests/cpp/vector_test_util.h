// Shared fixtures of the vector tests: ids by number and clustered unit
// vectors (real embeddings cluster; uniform noise would flatter a graph).
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/event_id.h"

namespace vexl_test {

inline vexl::EventId vid(uint32_t n) {
  vexl::EventId::Bytes b{};
  for (int i = 0; i < 4; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return vexl::EventId(b);
}

inline void normalize(std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double{x} * x;
  float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : v) x *= inv;
}

inline std::vector<std::vector<float>> clustered(size_t count, size_t dim, size_t clusters,
                                                 uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centers(clusters, std::vector<float>(dim));
  for (auto& c : centers) {
    for (float& x : c) x = g(rng);
    normalize(c);
  }
  std::vector<std::vector<float>> out(count, std::vector<float>(dim));
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  for (auto& v : out) {
    const auto& c = centers[pick(rng)];
    for (size_t i = 0; i < dim; ++i) v[i] = c[i] + 0.35f * g(rng) / std::sqrt(float(dim)) * 3;
    normalize(v);
  }
  return out;
}

}  // namespace vexl_test
