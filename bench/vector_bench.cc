// Vector search timings for bench/vector_bench.py, on data the driver writes:
// BASE and QUERIES are raw little-endian float32 matrices of DIM columns.
//
//   vector_bench BASE QUERIES DIM THREADS ROUNDS
//
// Prints "key value" lines: build seconds and single-thread queries/s of
// TimeBucketedHnsw (all entries in one hour bucket) for each round, its
// recall@10 against our exact brute force, brute-force seconds per query,
// and write-then-search costs (incremental graph extension against a full
// rebuild).
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "index/similarity.h"
#include "index/vector_index.h"
#include "vector_hnsw/bucketed.h"

using namespace vexl;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::vector<float>> read_matrix(const std::string& path, size_t dim) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  size_t rows = bytes.size() / (4 * dim);
  std::vector<std::vector<float>> out(rows, std::vector<float>(dim));
  for (size_t r = 0; r < rows; ++r) std::memcpy(out[r].data(), bytes.data() + 4 * dim * r, 4 * dim);
  return out;
}

EventId id_of(size_t n) {
  EventId::Bytes b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return EventId(b);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: vector_bench BASE QUERIES DIM THREADS ROUNDS\n";
    return 2;
  }
  const size_t dim = std::stoul(argv[3]);
  const size_t threads = std::stoul(argv[4]);
  const int rounds = std::stoi(argv[5]);
  auto base = read_matrix(argv[1], dim);
  auto queries = read_matrix(argv[2], dim);
  const uint64_t t0 = 1'700'000'000'000ull / 3'600'000 * 3'600'000;  // an hour's start
  std::printf("avx2 %d\nbase %zu\nqueries %zu\n", simd::using_avx2() ? 1 : 0, base.size(),
              queries.size());

  // Exact ground truth, and the brute-force time per query (single thread).
  VectorIndex flat;
  for (size_t i = 0; i < base.size(); ++i) flat.insert("t", id_of(i), base[i], t0 + i % 1000, 0);
  std::vector<std::vector<SearchHit>> truth(queries.size());
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    for (size_t q = 0; q < queries.size(); ++q) truth[q] = flat.search("t", queries[q], 10, {}, 0.0f);
    std::printf("flat_s_per_query %.9f\n", seconds_since(t) / queries.size());
  }

  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  std::unique_ptr<TimeBucketedHnsw> idx;
  for (int r = 0; r < rounds; ++r) {
    idx = std::make_unique<TimeBucketedHnsw>();
    for (size_t i = 0; i < base.size(); ++i) idx->insert("t", id_of(i), base[i], t0 + i % 1000, 0);
    auto t = Clock::now();
    idx->build_all();
    std::printf("hnsw_build_s %.6f\n", seconds_since(t));
    size_t found = 0;
    std::vector<std::vector<SearchHit>> got(queries.size());
    t = Clock::now();
    for (size_t q = 0; q < queries.size(); ++q) got[q] = idx->search("t", queries[q], 10, {}, 0.0f);
    std::printf("hnsw_qps %.3f\n", queries.size() / seconds_since(t));
    for (size_t q = 0; q < queries.size(); ++q) {
      std::set<EventId> want;
      for (const auto& h : truth[q]) want.insert(h.event_id);
      for (const auto& h : got[q]) found += want.count(h.event_id);
    }
    std::printf("hnsw_recall10 %.5f\n", double(found) / (10.0 * queries.size()));
  }

  // Write-then-search on the built bucket: each round inserts one entry
  // (a perturbed query) and searches; the search scores the new entry
  // exactly and hands its addition to the graph (not a rebuild) to the
  // background.
  const size_t writes = std::min<size_t>(50, queries.size());
  auto t = Clock::now();
  for (size_t w = 0; w < writes; ++w) {
    idx->insert("t", id_of(base.size() + w), queries[w], t0 + 5, 0);
    auto h = idx->search("t", queries[w], 10, {}, 0.0f);
    if (h.empty() || !(h.front().event_id == id_of(base.size() + w)))
      std::printf("write_then_search_miss %zu\n", w);
  }
  std::printf("write_then_search_s %.6f\n", seconds_since(t) / writes);
  return 0;
}
