// Cold start driver; bench/cold_start.py runs it in fresh processes and
// prints the report.
//
//   cold_start_bench build DIR COUNT DIM TENANTS flat|hnsw
//       Writes COUNT records (about 160 B of JSON payload each, 20% tagged
//       "hot", a DIM-float vector each when DIM > 0) from TENANTS threads,
//       one tenant each, syncs, and then kills itself with SIGKILL: the
//       directory is left as a crash after the last sync leaves it.
//   cold_start_bench drain DIR flat|hnsw
//       Opens DIR, drains it (tables, snapshots, checkpoint) and closes.
//   cold_start_bench open DIR flat|hnsw QUERIES
//       Prints "open_ms X rss_growth_bytes Y" for StorageEngine::open (and,
//       for hnsw, the install of the graph index, as the Python store does),
//       Y being the peak RSS of the process after the open minus its RSS
//       before. With QUERIES > 0, then "first_recall_ms X warm_recall_ms Y"
//       (the first recall after the open, the median of QUERIES more once
//       the graphs the first one started are built) and
//       "tag_recall_ms X untagged_recall_ms Y" (medians of QUERIES recalls of
//       tenant t0 with and without the filter on "hot").
//   cold_start_bench readall DIR
//       Prints "read_ms X bytes Y": every file under DIR read once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/drain.h"
#include "engine/engine.h"
#include "vector_hnsw/bucketed.h"

#include "agent_records.h"

using namespace vexl;
using bench_records::agent_record;
using bench_records::QueryEmbedder;
using bench_records::unit_vector;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "cold_start_bench: %s\n", why.c_str());
  std::exit(2);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

std::shared_ptr<StorageEngine> open_store(const std::string& dir, const std::string& index) {
  VexlConfig c = VexlConfig::for_store(dir, false);
  c.wal_hmac_key.reset();
  auto e = StorageEngine::open(c);
  if (!e.ok()) fail(e.error().message());
  if (index == "hnsw")
    (*e)->install_vector_index(std::make_shared<VectorIndex>(std::make_shared<TimeBucketedHnsw>()));
  return *e;
}

int build(const std::string& dir, size_t count, size_t dim, size_t tenants,
          const std::string& index) {
  auto engine = open_store(dir, index);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < tenants; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      const std::string tenant = "t" + std::to_string(t);
      for (size_t i = t; i < count; i += tenants)
        if (auto id = engine->write_auto(agent_record(tenant, i, rng, dim)); !id.ok())
          fail(id.error().message());
    });
  }
  for (auto& th : threads) th.join();
  if (auto r = sync_store(*engine); !r.ok()) fail(r.error().message());
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
  return 1;
}

int drain(const std::string& dir, const std::string& index) {
  auto engine = open_store(dir, index);
  if (index == "hnsw") {
    // As a store that has been searched: its first search builds the graph.
    (void)engine->vector_index()->search("t0", unit_vector(384, 1), 1, std::nullopt, -1.0f);
    static_cast<TimeBucketedHnsw&>(*engine->vector_index()->hnsw()).build_all();
  }
  if (auto r = drain_store(*engine); !r.ok()) fail(r.error().message());
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int open_and_recall(const std::string& dir, const std::string& index, size_t queries) {
  const uint64_t before = status_bytes("VmRSS");
  const auto t0 = Clock::now();
  auto engine = open_store(dir, index);
  const double open_ms = ms_since(t0);
  const uint64_t peak = status_bytes("VmHWM");
  const uint64_t settled = status_bytes("VmRSS");
  std::printf("open_ms %.3f rss_growth_bytes %llu settled_growth_bytes %llu\n", open_ms,
              static_cast<unsigned long long>(peak > before ? peak - before : 0),
              static_cast<unsigned long long>(settled > before ? settled - before : 0));
  if (queries == 0) return 0;
  engine->install_embedder(std::make_shared<QueryEmbedder>(384),
                           std::make_shared<EmbeddingCache>(0));
  size_t q = 0;
  auto time_one = [&](const std::optional<std::vector<std::string>>& tags) {
    const auto t = Clock::now();
    auto hits = engine->recall("q" + std::to_string(q++), "t0", 10, 4096, tags, false);
    const double ms = ms_since(t);
    if (hits.empty()) fail("no hits");
    return ms;
  };
  const double first = time_one(std::nullopt);
  // The first search started the graph's build in the background; warm
  // recalls are those with the graph in place.
  if (const auto& hnsw = engine->vector_index()->hnsw())
    static_cast<TimeBucketedHnsw&>(*hnsw).build_all();
  std::vector<double> warm, tagged, untagged;
  for (size_t i = 0; i < queries; ++i) warm.push_back(time_one(std::nullopt));
  const std::vector<std::string> hot{"hot"};
  for (size_t i = 0; i < queries; ++i) {
    tagged.push_back(time_one(hot));
    untagged.push_back(time_one(std::nullopt));
  }
  std::printf("first_recall_ms %.3f warm_recall_ms %.3f\n", first, median(warm));
  std::printf("tag_recall_ms %.3f untagged_recall_ms %.3f\n", median(tagged), median(untagged));
  return 0;
}

int read_all(const std::string& dir) {
  const auto t0 = Clock::now();
  uint64_t bytes = 0;
  std::vector<char> buf(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::FILE* f = std::fopen(entry.path().c_str(), "rb");
    if (!f) continue;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) bytes += n;
    std::fclose(f);
  }
  std::printf("read_ms %.3f bytes %llu\n", ms_since(t0), static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6 && a[0] == "build")
    return build(a[1], std::stoul(a[2]), std::stoul(a[3]), std::stoul(a[4]), a[5]);
  if (a.size() == 3 && a[0] == "drain") return drain(a[1], a[2]);
  if (a.size() == 4 && a[0] == "open") return open_and_recall(a[1], a[2], std::stoul(a[3]));
  if (a.size() == 2 && a[0] == "readall") return read_all(a[1]);
  fail(
      "usage: cold_start_bench build DIR COUNT DIM TENANTS flat|hnsw | drain DIR flat|hnsw | "
      "open DIR flat|hnsw QUERIES | readall DIR");
}
