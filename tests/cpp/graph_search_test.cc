#include "vector_hnsw/graph_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "index/similarity.h"

namespace vexl::hnsw {
namespace {

// A bottom layer in hnswlib's layout: elements on the unit circle at the
// given angles, each linked to the listed neighbours.
struct TinyGraph {
  static constexpr size_t kMaxLinks = 4, kStride = (kMaxLinks + 1) * 4;
  std::vector<char> bytes;
  TraversalCodes codes;

  TinyGraph(const std::vector<float>& angles, const std::vector<std::vector<uint32_t>>& links)
      : bytes(angles.size() * kStride) {
    codes.reserve(angles.size(), 2);
    for (uint32_t i = 0; i < angles.size(); ++i) {
      char* e = bytes.data() + i * kStride;
      uint32_t n = static_cast<uint32_t>(links[i].size());
      std::memcpy(e, &n, 4);
      if (n > 0) std::memcpy(e + 4, links[i].data(), 4 * n);
      float v[2] = {std::cos(angles[i]), std::sin(angles[i])};
      codes.encode(i, v);
    }
  }

  GraphLayout layout(uint32_t entry) const {
    GraphLayout g;
    g.level0 = bytes.data();
    g.stride = kStride;
    g.codes = &codes;
    g.max_links = kMaxLinks;
    g.entry = entry;
    g.max_level = 0;
    return g;
  }
};

std::vector<uint32_t> run(const GraphLayout& g, float angle, size_t ef,
                          uint16_t* tags, uint16_t mark) {
  std::vector<PoolEntry> pool(ef + 1);
  std::vector<uint32_t> ids(g.max_links), out(ef);
  float q[2] = {std::cos(angle), std::sin(angle)};
  out.resize(search_graph(g, q, ef, {tags, mark}, {pool.data(), ids.data()}, out.data()));
  return out;
}

TEST(GraphSearch, WalksTheBottomLayerToTheClosest) {
  // A chain 0 - 1 - 2 - 3 - 4 at angles 0, 0.4, ..., 1.6, with a shortcut 0 - 3.
  TinyGraph t({0.0f, 0.4f, 0.8f, 1.2f, 1.6f}, {{1, 3}, {0, 2}, {1, 3}, {2, 4, 0}, {3}});
  struct Case {
    const char* name;
    uint32_t entry;
    float angle;
    size_t ef;
    std::vector<uint32_t> want;  // closest first
  };
  const Case cases[] = {
      {"ef 1 follows the chain greedily", 0, 1.6f, 1, {4}},
      {"ef 2 keeps the two closest", 0, 1.5f, 2, {4, 3}},
      {"ef above the size returns every element reached", 4, 0.1f, 8, {0, 1, 2, 3, 4}},
      {"the entry alone when it is closest and ef is 1", 2, 0.8f, 1, {2}},
  };
  std::vector<uint16_t> tags(5, 0);
  uint16_t mark = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(t.layout(c.entry), c.angle, c.ef, tags.data(), ++mark), c.want);
  }
}

// Each component comes back within half a step of the row's scale, and the
// approximate dot of the rows stays within the sum of those errors.
TEST(GraphSearch, TraversalCodesStayCloseToTheFloats) {
  struct Case {
    const char* name;
    std::vector<float> v;
  };
  const Case cases[] = {
      {"zero vector", {0, 0, 0}},
      {"one large component", {1, -0.001f, 0.5f}},
      {"negative extreme", {-2, 1, 0.25f, 0.125f, -1.5f}},
      {"longer than a cache line", std::vector<float>(100, 0.1f)},
      {"subnormal components", {1e-40f, -5e-41f, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraversalCodes codes;
    codes.reserve(3, c.v.size());
    EXPECT_EQ(codes.stride() % 64, 0u);
    codes.encode(1, c.v.data());
    float top = 0;
    for (float x : c.v) top = std::max(top, std::fabs(x));
    EXPECT_EQ(codes.scale(1), top / 127.0f);
    double err = 0, exact = 0;
    for (size_t i = 0; i < c.v.size(); ++i) {
      float back = codes.scale(1) * codes.row(1)[i];
      // Plus 127 steps of the float grid: a subnormal scale is itself rounded.
      const float step = 127 * std::numeric_limits<float>::denorm_min();
      EXPECT_LE(std::fabs(back - c.v[i]), codes.scale(1) / 2 * 1.0001f + step) << i;
      err += std::fabs(c.v[i]) * codes.scale(1) / 2;
      exact += double{c.v[i]} * c.v[i];
    }
    float approx = codes.scale(1) * simd::dot_int8_approx(c.v.data(), codes.row(1), c.v.size());
    EXPECT_NEAR(approx, exact, err + 1e-5);
  }
}

TEST(GraphSearch, EmptyGraphOrZeroEfFindsNothing) {
  TinyGraph t({0.0f}, {{}});
  std::vector<uint16_t> tags(1, 0);
  GraphLayout empty = t.layout(0);
  empty.max_level = -1;
  EXPECT_TRUE(run(empty, 0.0f, 4, tags.data(), 1).empty());
  EXPECT_TRUE(run(t.layout(0), 0.0f, 0, tags.data(), 2).empty());
}

}  // namespace
}  // namespace vexl::hnsw
