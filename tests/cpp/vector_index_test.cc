#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "index/vector_index.h"
#include "vector_test_util.h"

namespace vexl {
namespace {

using vexl_test::vid;

float seq_cosine(const std::vector<float>& q, const std::vector<float>& v) {
  volatile float d = 0, qq = 0, vv = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    volatile float a = q[i] * v[i], b = q[i] * q[i], c = v[i] * v[i];
    d = d + a;
    qq = qq + b;
    vv = vv + c;
  }
  if (qq == 0.0f || vv == 0.0f) return 0.0f;
  return d / (std::sqrt(float(qq)) * std::sqrt(float(vv)));
}

std::vector<SearchHit> hits(std::initializer_list<std::pair<uint32_t, float>> l) {
  std::vector<SearchHit> out;
  for (auto [id, s] : l) out.push_back({vid(id), s});
  return out;
}

TEST(VectorIndexBruteForce, SearchCases) {
  VectorIndex idx;
  idx.insert("t", vid(1), {1, 0}, 10, 0);
  idx.insert("t", vid(2), {0, 1}, 20, 0);
  idx.insert("t", vid(3), {1, 1, 1}, 30, 0);  // other length: scores 0
  idx.insert("t", vid(4), {-1, 0}, 30, 5);
  idx.insert("t", vid(5), {NAN, 0}, 40, 0);   // stored, never returned
  idx.insert("t", vid(6), {2, 0}, 50, 0);     // ties with id 1
  const float r2 = 1.0f / (std::sqrt(2.0f) * std::sqrt(1.0f));
  struct Case {
    const char* name;
    const char* tenant;
    std::vector<float> q;
    size_t k;
    std::optional<TimeRange> range;
    float min;
    std::vector<SearchHit> want;
  };
  const Case cases[] = {
      {"unknown tenant", "u", {1, 0}, 5, {}, 0.0f, {}},
      {"k zero", "t", {1, 0}, 0, {}, 0.0f, {}},
      {"ties keep insertion order, mismatch scores 0", "t", {1, 0}, 10, {}, 0.0f,
       hits({{1, 1.0f}, {6, 1.0f}, {2, 0.0f}, {3, 0.0f}})},
      {"negative min keeps the negative", "t", {1, 0}, 10, {}, -2.0f,
       hits({{1, 1.0f}, {6, 1.0f}, {2, 0.0f}, {3, 0.0f}, {4, -1.0f}})},
      {"min filters", "t", {1, 1}, 10, {}, 0.5f, hits({{1, r2}, {2, r2}, {6, r2}})},
      {"zero query: first k in insertion order", "t", {0, 0}, 3, {}, 0.0f,
       hits({{1, 0.0f}, {2, 0.0f}, {3, 0.0f}})},
      {"range inclusive at both ends; logical counts", "t", {1, 0}, 10,
       TimeRange{{20, 0}, {30, 4}}, -2.0f, hits({{2, 0.0f}, {3, 0.0f}})},
      {"range start with smaller logical is outside", "t", {1, 0}, 10,
       TimeRange{{30, 1}, {30, 5}}, -2.0f, hits({{4, -1.0f}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idx.search(c.tenant, c.q, c.k, c.range, c.min), c.want);
  }
  EXPECT_EQ(idx.strategy_name(), "brute_force");
}

TEST(VectorIndexBruteForce, ReinsertReplacesAndKeepsItsPlace) {
  VectorIndex idx;
  idx.insert("t", vid(1), {1, 0}, 10, 0);
  idx.insert("t", vid(2), {1, 0}, 10, 0);
  idx.insert("t", vid(1), {0, 1}, 99, 0);  // later insert wins
  EXPECT_EQ(idx.search("t", {1, 0}, 10, {}, 0.0f), hits({{2, 1.0f}, {1, 0.0f}}));
  EXPECT_EQ(idx.search("t", {0, 1}, 10, {}, 0.0f), hits({{1, 1.0f}, {2, 0.0f}}));
  EXPECT_EQ(idx.search("t", {0, 1}, 10, TimeRange{{99, 0}, {99, 0}}, 0.0f), hits({{1, 1.0f}}));
  // Changing length moves the entry out of the blocked rows and back.
  idx.insert("t", vid(2), {0, 0, 5}, 10, 0);
  EXPECT_EQ(idx.search("t", {0, 0, 1}, 10, {}, 0.0f), hits({{2, 1.0f}, {1, 0.0f}}));
  EXPECT_EQ(idx.search("t", {1, 0}, 10, {}, 0.0f), hits({{1, 0.0f}, {2, 0.0f}}));
  idx.insert("t", vid(2), {3, 0}, 10, 0);
  idx.insert("t", vid(3), {4, 0}, 11, 0);
  EXPECT_EQ(idx.search("t", {1, 0}, 10, {}, 0.0f), hits({{2, 1.0f}, {3, 1.0f}, {1, 0.0f}}));
}

TEST(VectorIndexBruteForce, ScoresAreBitEqualToTheSequentialCosine) {
  auto data = vexl_test::clustered(300, 37, 5, 11);
  VectorIndex idx;
  for (size_t i = 0; i < data.size(); ++i) idx.insert("t", vid(i), data[i], i, 0);
  std::vector<float> q = data[7];
  q[3] += 0.25f;
  auto got = idx.search("t", q, 300, {}, -2.0f);
  ASSERT_EQ(got.size(), 300u);
  for (const SearchHit& h : got) {
    uint32_t n = h.event_id.bytes()[14] * 256u + h.event_id.bytes()[15];
    float want = seq_cosine(q, data[n]);
    EXPECT_EQ(std::memcmp(&h.similarity, &want, 4), 0) << n;
    EXPECT_EQ(cosine_similarity(q, data[n]), want);
  }
}

TEST(VectorIndexBruteForce, TopKSelectionEqualsAStableSort) {
  std::mt19937 rng(4);
  for (size_t k : {0u, 1u, 5u, 10u, 63u, 64u, 500u}) {
    std::vector<SearchHit> h;
    for (uint32_t i = 0; i < 300; ++i) h.push_back({vid(i), float(rng() % 7) / 7.0f});
    auto want = h;
    std::stable_sort(want.begin(), want.end(), [](const SearchHit& a, const SearchHit& b) {
      return a.similarity > b.similarity;
    });
    want.resize(std::min<size_t>(k, want.size()));
    keep_top_k(h, k);
    EXPECT_EQ(h, want) << k;
  }
}

}  // namespace
}  // namespace vexl
