// Recall benchmark driver; bench/recall_bench.py runs it and prints the
// report.
//
//   recall_bench quality local|noop IN.json OUT.json
//       IN: {"memories": [text...], "queries": [text...]}. Writes each
//       memory as {"text": ...} with automatic embedding, recalls each query
//       (top_k 5, no tag filter, no pinned records, unlimited budget) and
//       writes {"hits": [[memory index...]...], "memory_vectors": [...],
//       "query_vectors": [...]} (vectors empty under the no-op embedder).
//   recall_bench latency COUNT flat|hnsw QUERIES
//       Writes COUNT records of one tenant with clustered 384-dimensional
//       vectors, then recalls QUERIES query vectors with no writes in
//       between; prints "first_ms X" (the first query, which builds the HNSW
//       graphs, or starts their build and scans exactly where a bucket is
//       large), then "p50_ms X p95_ms X" over the other queries, the graphs
//       built, twice:
//       without the pinned completion ("vector"), then with it ("pinned"),
//       which scans the tenant up to the scan cap.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "embedding/local_embedder.h"
#include "embedding/noop_embedder.h"
#include "engine/engine.h"
#include "vector_hnsw/bucketed.h"

using namespace vexl;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "recall_bench: %s\n", why.c_str());
  std::exit(2);
}

struct Store {
  fs::path dir;
  std::shared_ptr<StorageEngine> engine;
  Store(bool auto_embed) {
    dir = fs::temp_directory_path() / ("recall-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    VexlConfig c = VexlConfig::for_store(dir.string(), auto_embed);
    c.wal_hmac_key.reset();
    auto e = StorageEngine::open(c);
    if (!e.ok()) fail(e.error().message());
    engine = *e;
  }
  ~Store() {
    engine.reset();
    fs::remove_all(dir);
  }
};

JsonValue vector_json(const std::vector<float>& v) {
  JsonValue::Array a;
  for (float x : v) a.emplace_back(static_cast<double>(x));
  return JsonValue(std::move(a));
}

int quality(const std::string& which, const std::string& in_path, const std::string& out_path) {
  std::ifstream in(in_path);
  std::stringstream text;
  text << in.rdbuf();
  auto input = json::parse(text.str());
  if (!input.ok()) fail("bad input JSON");
  std::shared_ptr<const Embedder> embedder;
  if (which == "local") {
    auto local = LocalEmbedder::create();
    if (!local.ok()) fail("local embedder: " + local.error().message());
    embedder = std::move(*local);
  } else {
    embedder = std::make_shared<NoOpEmbedder>(LocalEmbedder::kDimension);
  }
  Store store(true);
  StorageEngine& e = *store.engine;
  e.install_embedder(embedder, std::make_shared<EmbeddingCache>(10'000));

  std::unordered_map<EventId, size_t, EventIdHash> index_of;
  JsonValue::Array memory_vectors, query_vectors, hits;
  const auto& memories = input->get("memories")->as_array();
  for (size_t i = 0; i < memories.size(); ++i) {
    JsonObject p;
    p.set("text", memories[i]);
    CausalRecord r = CausalRecord::make(TenantId::make("agent"), MemoryScope::User,
                                        MemoryType::LongTerm, JsonValue(std::move(p)));
    auto id = e.write_auto(std::move(r));
    if (!id.ok()) fail(id.error().message());
    index_of[*id] = i;
    auto stored = e.get(*id);
    if (stored->embedding) memory_vectors.push_back(vector_json(*stored->embedding));
  }
  for (const JsonValue& q : input->get("queries")->as_array()) {
    if (auto v = embedder->embed(q.as_string()); v.ok() && which == "local")
      query_vectors.push_back(vector_json(*v));
    JsonValue::Array ranked;
    for (const RecallHit& h : e.recall(q.as_string(), "agent", 5, UINT64_MAX, std::nullopt, false))
      ranked.emplace_back(static_cast<uint64_t>(index_of.at(h.record.event_id)));
    hits.push_back(JsonValue(std::move(ranked)));
  }
  JsonObject out;
  out.set("hits", JsonValue(std::move(hits)));
  out.set("memory_vectors", JsonValue(std::move(memory_vectors)));
  out.set("query_vectors", JsonValue(std::move(query_vectors)));
  std::ofstream(out_path) << json::to_string(JsonValue(std::move(out)));
  return 0;
}

// Returns query vector i for the text "q<i>".
class QueryEmbedder final : public Embedder {
 public:
  explicit QueryEmbedder(std::vector<std::vector<float>> queries) : queries_(std::move(queries)) {}
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    return queries_.at(std::stoul(std::string(text.substr(1))));
  }
  size_t dimension() const override { return LocalEmbedder::kDimension; }
  std::string_view model_id() const override { return "bench-queries"; }

 private:
  std::vector<std::vector<float>> queries_;
};

// Normalised vectors scattered around 200 centres, as real embeddings cluster.
std::vector<std::vector<float>> clustered(size_t n, std::mt19937_64& rng,
                                          const std::vector<std::vector<float>>& centres) {
  std::normal_distribution<float> noise(0.0f, 0.35f);
  std::vector<std::vector<float>> out(n);
  for (auto& v : out) {
    const auto& c = centres[rng() % centres.size()];
    v.resize(c.size());
    float norm = 0;
    for (size_t d = 0; d < c.size(); ++d) {
      v[d] = c[d] + noise(rng) / std::sqrt(static_cast<float>(c.size()));
      norm += v[d] * v[d];
    }
    for (float& x : v) x /= std::sqrt(norm);
  }
  return out;
}

int latency(size_t count, const std::string& strategy, size_t queries) {
  const size_t dim = LocalEmbedder::kDimension;
  std::mt19937_64 rng(42);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(200, std::vector<float>(dim));
  for (auto& c : centres) {
    float norm = 0;
    for (float& x : c) {
      x = unit(rng);
      norm += x * x;
    }
    for (float& x : c) x /= std::sqrt(norm);
  }
  Store store(false);
  StorageEngine& e = *store.engine;
  e.install_vector_index(strategy == "hnsw"
                             ? std::make_shared<VectorIndex>(std::make_shared<TimeBucketedHnsw>())
                             : std::make_shared<VectorIndex>());
  e.install_embedder(std::make_shared<QueryEmbedder>(clustered(queries + 1, rng, centres)),
                     std::make_shared<EmbeddingCache>(0));
  std::vector<std::vector<float>> data = clustered(count, rng, centres);
  for (size_t i = 0; i < count; ++i) {
    JsonObject p;
    p.set("text", JsonValue("memory " + std::to_string(i)));
    CausalRecord r = CausalRecord::make(TenantId::make("agent"), MemoryScope::User,
                                        MemoryType::LongTerm, JsonValue(std::move(p)));
    r.embedding = std::move(data[i]);
    if (auto id = e.write_auto(std::move(r)); !id.ok()) fail(id.error().message());
  }
  using Clock = std::chrono::steady_clock;
  auto time_one = [&](size_t q, bool pinned) {
    const auto t0 = Clock::now();
    auto hits = e.recall("q" + std::to_string(q), "agent", 10, 4096, std::nullopt, pinned);
    if (hits.empty()) fail("no hits");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::printf("first_ms %.3f\n", time_one(0, false));
  // A large bucket's graph is built in the background from the first query
  // on; the later queries are timed with it in place.
  if (const auto& hnsw = e.vector_index()->hnsw()) static_cast<TimeBucketedHnsw&>(*hnsw).build_all();
  for (bool pinned : {false, true}) {
    std::vector<double> ms;
    for (size_t q = 1; q <= queries; ++q) ms.push_back(time_one(q, pinned));
    std::sort(ms.begin(), ms.end());
    std::printf("%s p50_ms %.3f p95_ms %.3f\n", pinned ? "pinned" : "vector", ms[ms.size() / 2],
                ms[ms.size() * 95 / 100]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "quality") return quality(a[1], a[2], a[3]);
  if (a.size() == 4 && a[0] == "latency")
    return latency(std::stoul(a[1]), a[2], std::stoul(a[3]));
  fail("usage: recall_bench quality local|noop IN OUT | latency COUNT flat|hnsw QUERIES");
}
