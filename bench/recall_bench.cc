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
//       between; prints "first_ms X" (the first query, which starts the HNSW
//       graphs' builds in the background and scans the buckets exactly),
//       then "p50_ms X p95_ms X" over the other queries, the graphs built,
//       twice:
//       without the pinned completion ("vector"), then with it ("pinned"),
//       which scans the tenant up to the scan cap.
//   recall_bench threads COUNT QUERIES THREADS...
//       Writes COUNT records of one tenant with clustered 384-dimensional
//       vectors into an HNSW index (graphs built before timing) and installs
//       the local embedder with no embedding cache, so every recall embeds
//       its query text (about 16 tokens, each one distinct). For each thread
//       count T, T threads recall QUERIES texts each (top_k 10, budget 4096,
//       no pinned completion) at once; prints "threads T qps X cpu_ms C":
//       recalls per second of wall-clock time, all threads together, and
//       the process's CPU time per recall.
//   recall_bench embedcpu SECONDS
//       Embeds short texts (16 tokens each, special tokens included) with the
//       local embedder one after another on one thread for SECONDS; prints
//       "calls N wall_ms W cpu_ms C": C is the CPU time of the whole process
//       (every thread of it) over the same span.
//   recall_bench tagged COUNT QUERIES
//       Writes COUNT records of tenant "t0" as cold_start_bench does (a fifth
//       tagged "hot", random 384-d unit vectors, HNSW), drains them into
//       tables and builds the graphs, then recalls QUERIES query vectors
//       (top_k 10, a budget of 4,096 tokens, no pinned completion) with the
//       tag filter ["hot"] and without, in turn; prints
//       "tagged_p50_ms X untagged_p50_ms Y tagged_cpu_p50_ms C untagged_cpu_p50_ms D"
//       (wall-clock and process CPU time of one recall, medians).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "embedding/local_embedder.h"
#include "embedding/noop_embedder.h"
#include "engine/drain.h"
#include "engine/engine.h"
#include "vector_hnsw/bucketed.h"

#include "agent_records.h"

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

std::shared_ptr<const LocalEmbedder> local_embedder() {
  auto local = LocalEmbedder::create();
  if (!local.ok()) fail("local embedder: " + local.error().message());
  return std::move(*local);
}

int quality(const std::string& which, const std::string& in_path, const std::string& out_path) {
  std::ifstream in(in_path);
  std::stringstream text;
  text << in.rdbuf();
  auto input = json::parse(text.str());
  if (!input.ok()) fail("bad input JSON");
  std::shared_ptr<const Embedder> embedder;
  if (which == "local") {
    embedder = local_embedder();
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

// 200 unit vectors drawn from `rng`: the centres of clustered().
std::vector<std::vector<float>> centres_of(std::mt19937_64& rng) {
  const size_t dim = LocalEmbedder::kDimension;
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(200, std::vector<float>(dim));
  for (auto& c : centres) bench_records::fill_unit(c, rng, unit);
  return centres;
}

// Writes the vectors as records "memory <i>" of tenant "agent".
void write_vectors(StorageEngine& e, std::vector<std::vector<float>> data) {
  for (size_t i = 0; i < data.size(); ++i) {
    JsonObject p;
    p.set("text", JsonValue("memory " + std::to_string(i)));
    CausalRecord r = CausalRecord::make(TenantId::make("agent"), MemoryScope::User,
                                        MemoryType::LongTerm, JsonValue(std::move(p)));
    r.embedding = std::move(data[i]);
    if (auto id = e.write_auto(std::move(r)); !id.ok()) fail(id.error().message());
  }
}

int latency(size_t count, const std::string& strategy, size_t queries) {
  std::mt19937_64 rng(42);
  const auto centres = centres_of(rng);
  Store store(false);
  StorageEngine& e = *store.engine;
  e.install_vector_index(strategy == "hnsw"
                             ? std::make_shared<VectorIndex>(std::make_shared<TimeBucketedHnsw>())
                             : std::make_shared<VectorIndex>());
  e.install_embedder(std::make_shared<QueryEmbedder>(clustered(queries + 1, rng, centres)),
                     std::make_shared<EmbeddingCache>(0));
  write_vectors(e, clustered(count, rng, centres));
  using Clock = std::chrono::steady_clock;
  auto time_one = [&](size_t q, bool pinned) {
    const auto t0 = Clock::now();
    auto hits = e.recall("q" + std::to_string(q), "agent", 10, 4096, std::nullopt, pinned);
    if (hits.empty()) fail("no hits");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::printf("first_ms %.3f\n", time_one(0, false));
  // The graphs are built in the background from the first query on; the
  // later queries are timed with them in place.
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

// Distinct texts of `tokens` tokens each (special tokens included) in the
// local embedder's tokenizer, of agent-memory words drawn at random.
std::vector<std::string> short_texts(const LocalEmbedder& embedder, size_t count, size_t tokens) {
  static const char* const kWords[] = {
      "the",       "agent",    "stored",   "a",         "memory",  "about",   "recent",
      "talk",      "with",     "user",     "who",       "asked",   "for",     "summary",
      "of",        "revenue",  "forecast", "churn",     "in",      "markets", "while",
      "system",    "recalled", "notes",    "tool",      "results", "graphs",  "policies",
      "retention", "records",  "tenants",  "snapshots", "latency", "plans",   "meeting"};
  constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  while (out.size() < count) {
    std::string text;
    for (;;) {
      std::string longer = text + (text.empty() ? "" : " ") + kWords[rng() % kCount];
      auto enc = embedder.tokenizer().encode(longer, LocalEmbedder::kMaxTokens);
      if (!enc.ok()) fail("tokenizer: " + enc.error().message());
      if (enc->ids.size() > tokens) break;  // a word of several pieces: start again
      text = std::move(longer);
      if (enc->ids.size() == tokens) {
        if (seen.insert(text).second) out.push_back(text);
        break;
      }
    }
  }
  return out;
}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int threads(size_t count, size_t queries, const std::vector<size_t>& thread_counts) {
  std::mt19937_64 rng(42);
  const auto centres = centres_of(rng);
  Store store(false);
  StorageEngine& e = *store.engine;
  auto hnsw = std::make_shared<TimeBucketedHnsw>();
  e.install_vector_index(std::make_shared<VectorIndex>(hnsw));
  auto embedder = local_embedder();
  e.install_embedder(embedder, std::make_shared<EmbeddingCache>(0));
  write_vectors(e, clustered(count, rng, centres));
  hnsw->build_all();
  size_t most = *std::max_element(thread_counts.begin(), thread_counts.end());
  // One text per recall of the largest run, and a round of warm-up.
  const std::vector<std::string> texts = short_texts(*embedder, (most + 1) * queries, 16);
  for (size_t q = 0; q < queries; ++q)
    (void)e.recall(texts[most * queries + q], "agent", 10, 4096, std::nullopt, false);
  for (size_t n : thread_counts) {
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = process_cpu_ms();
    std::vector<std::thread> pool;
    for (size_t t = 0; t < n; ++t)
      pool.emplace_back([&, t] {
        for (size_t q = 0; q < queries; ++q)
          if (e.recall(texts[t * queries + q], "agent", 10, 4096, std::nullopt, false).empty())
            fail("no hits");
      });
    for (auto& th : pool) th.join();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double recalls = static_cast<double>(n * queries);
    std::printf("threads %zu qps %.1f cpu_ms %.3f\n", n, recalls / s,
                (process_cpu_ms() - cpu0) / recalls);
  }
  return 0;
}

int embedcpu(double seconds) {
  auto embedder = local_embedder();
  const std::vector<std::string> texts = short_texts(*embedder, 64, 16);
  for (const auto& t : texts) (void)embedder->embed(t);  // warm-up
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const double cpu0 = process_cpu_ms();
  size_t calls = 0;
  double wall = 0;
  while (wall < seconds * 1e3) {
    if (!embedder->embed(texts[calls % texts.size()]).ok()) fail("embed failed");
    ++calls;
    wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  std::printf("calls %zu wall_ms %.1f cpu_ms %.1f\n", calls, wall, process_cpu_ms() - cpu0);
  return 0;
}

int tagged(size_t count, size_t queries) {
  Store store(false);
  StorageEngine& e = *store.engine;
  const size_t dim = LocalEmbedder::kDimension;
  e.install_vector_index(std::make_shared<VectorIndex>(std::make_shared<TimeBucketedHnsw>()));
  e.install_embedder(std::make_shared<bench_records::QueryEmbedder>(dim),
                     std::make_shared<EmbeddingCache>(0));
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < count; ++i)
    if (auto id = e.write_auto(bench_records::agent_record("t0", i, rng, dim)); !id.ok())
      fail(id.error().message());
  if (auto drained = drain_store(e); !drained.ok()) fail(drained.error().message());
  using Clock = std::chrono::steady_clock;
  size_t q = 0;
  // Wall-clock and process CPU milliseconds of one recall.
  auto time_one = [&](const std::optional<std::vector<std::string>>& filter) {
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_ms();
    auto hits = e.recall("q" + std::to_string(q++), "t0", 10, 4096, filter, false);
    if (hits.empty()) fail("no hits");
    return std::pair{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                     process_cpu_ms() - cpu0};
  };
  time_one(std::nullopt);  // starts the graphs' build
  static_cast<TimeBucketedHnsw&>(*e.vector_index()->hnsw()).build_all();
  const std::vector<std::string> hot{"hot"};
  std::vector<double> with, without, with_cpu, without_cpu;
  for (size_t i = 0; i < queries; ++i) {
    std::tie(with.emplace_back(), with_cpu.emplace_back()) = time_one(hot);
    std::tie(without.emplace_back(), without_cpu.emplace_back()) = time_one(std::nullopt);
  }
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("tagged_p50_ms %.3f untagged_p50_ms %.3f tagged_cpu_p50_ms %.3f "
              "untagged_cpu_p50_ms %.3f\n",
              p50(with), p50(without), p50(with_cpu), p50(without_cpu));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "quality") return quality(a[1], a[2], a[3]);
  if (a.size() == 4 && a[0] == "latency")
    return latency(std::stoul(a[1]), a[2], std::stoul(a[3]));
  if (a.size() >= 4 && a[0] == "threads") {
    std::vector<size_t> counts;
    for (size_t i = 3; i < a.size(); ++i) counts.push_back(std::stoul(a[i]));
    return threads(std::stoul(a[1]), std::stoul(a[2]), counts);
  }
  if (a.size() == 2 && a[0] == "embedcpu") return embedcpu(std::stod(a[1]));
  if (a.size() == 3 && a[0] == "tagged") return tagged(std::stoul(a[1]), std::stoul(a[2]));
  fail("usage: recall_bench quality local|noop IN OUT | latency COUNT flat|hnsw QUERIES"
       " | threads COUNT QUERIES THREADS... | embedcpu SECONDS | tagged COUNT QUERIES");
}
