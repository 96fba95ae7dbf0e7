// LocalEmbedder latency and throughput, one text per call as the engine
// calls it (tokenizer, encoder, pooling; the embedder's mutex taken once per
// call). Driven by bench/embedder_bench.py, which runs sentence-transformers
// on the same texts in the same run.
//
//   embedder_bench MODEL_DIR TEXTS_FILE [--threads N] [--seconds S] [--kernel auto|generic|avx2|avx512]
//                  [--pool-min-tokens N]
//
// TEXTS_FILE holds one JSON string per line. The texts are embedded in order,
// round after round, for at least S seconds (default 3) after one warm-up
// round; --threads caps the oneTBB pool (0, the default: all cores), and
// --pool-min-tokens replaces the length from which the encoder uses the pool
// (BertEncoder::kPoolMinTokens; 1: always). Prints
//   {"calls":N,"p50_ms":P,"p90_ms":Q,"texts_per_s":T,"cpu_ms_per_call":C,"kernels":"avx2"}
// where C is the process's CPU time (every thread) per call.
#include <oneapi/tbb/global_control.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "embedding/local_embedder.h"

namespace {

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexl;
  using Clock = std::chrono::steady_clock;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s MODEL_DIR TEXTS_FILE [--threads N] [--seconds S] "
                 "[--kernel auto|generic|avx2|avx512] [--pool-min-tokens N]\n",
                 argv[0]);
    return 64;
  }
  const std::string dir = argv[1];
  size_t threads = 0;
  double seconds = 3.0;
  BertKernelChoice kernel = BertKernelChoice::Auto;
  size_t pool_min_tokens = BertEncoder::kPoolMinTokens;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--threads") {
      threads = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--seconds") {
      seconds = std::strtod(v.c_str(), nullptr);
    } else if (a == "--pool-min-tokens") {
      pool_min_tokens = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--kernel") {
      kernel = v == "generic" ? BertKernelChoice::Generic
               : v == "avx2"  ? BertKernelChoice::Avx2
               : v == "avx512" ? BertKernelChoice::Avx512
                              : BertKernelChoice::Auto;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 64;
    }
  }
  std::optional<tbb::global_control> limit;
  if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);

  std::vector<std::string> texts;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    json::Reader r(line);
    auto s = r.read_string();
    if (!s.ok()) {
      std::fprintf(stderr, "bad text line %zu: %s\n", texts.size() + 1,
                   s.error().to_string().c_str());
      return 1;
    }
    texts.push_back(std::move(*s));
  }
  if (texts.empty()) {
    std::fprintf(stderr, "no texts\n");
    return 1;
  }

  auto emb = LocalEmbedder::from_files(
      {dir + "/config.json", dir + "/tokenizer.json", dir + "/model.safetensors"}, kernel,
      pool_min_tokens);
  if (!emb.ok()) {
    std::fprintf(stderr, "%s\n", emb.error().message().c_str());
    return 1;
  }
  const Embedder& e = **emb;
  for (const auto& t : texts) {
    auto v = e.embed(t);
    if (!v.ok()) {
      std::fprintf(stderr, "%s\n", v.error().message().c_str());
      return 1;
    }
  }

  std::vector<double> ms;
  const double cpu0 = process_cpu_ms();
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  do {
    for (const auto& t : texts) {
      const auto t0 = Clock::now();
      auto v = e.embed(t);
      const auto t1 = Clock::now();
      if (!v.ok()) return 1;
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  } while (Clock::now() < until);
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_ms = process_cpu_ms() - cpu0;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) { return sorted[static_cast<size_t>(p * (sorted.size() - 1))]; };
  std::printf(
      "{\"calls\":%zu,\"p50_ms\":%.4f,\"p90_ms\":%.4f,\"texts_per_s\":%.2f,"
      "\"cpu_ms_per_call\":%.4f,\"kernels\":\"%s\"}\n",
      ms.size(), pct(0.5), pct(0.9), static_cast<double>(ms.size()) / total_s,
      cpu_ms / static_cast<double>(ms.size()), std::string((*emb)->encoder().kernel_name()).c_str());
  return 0;
}
