// The records cold_start_bench stores and recall_bench's tagged mode
// recalls, and the query vectors both ask with: about 160 B of JSON payload
// a record (a text of words an agent's log would hold and a step number),
// one word as a tag, a fifth of the records also tagged "hot", and unit
// vectors drawn at random, so that no cluster makes a graph search easier
// than it is for unrelated texts.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "embedding/embedder.h"

namespace bench_records {

// Fills `v` with a unit vector of normal draws of `unit` from `rng`.
inline void fill_unit(std::vector<float>& v, std::mt19937_64& rng,
                      std::normal_distribution<float>& unit) {
  float norm = 0;
  for (float& x : v) {
    x = unit(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
}

// The unit vector drawn from `seed`.
inline std::vector<float> unit_vector(size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> v(dim);
  fill_unit(v, rng, unit);
  return v;
}

// Record `i` of `tenant`, its words drawn from `rng`; with dim > 0 it
// carries unit_vector(dim, i).
inline vexl::CausalRecord agent_record(const std::string& tenant, size_t i, std::mt19937_64& rng,
                                       size_t dim) {
  static const char* kWords[] = {"deploy", "rollback", "latency", "gateway", "payment",
                                 "retry",  "timeout",  "alert",   "customer", "invoice"};
  std::string text;
  while (text.size() < 120) {
    text += kWords[rng() % 10];
    text += ' ';
  }
  vexl::JsonObject p;
  p.set("text", vexl::JsonValue(std::move(text)));
  p.set("step", vexl::JsonValue(static_cast<uint64_t>(i)));
  vexl::CausalRecord r =
      vexl::CausalRecord::make(vexl::TenantId::make(tenant), vexl::MemoryScope::User,
                               vexl::MemoryType::LongTerm, vexl::JsonValue(std::move(p)));
  r.tags = {kWords[rng() % 10]};
  if (i % 5 == 0) r.tags.push_back("hot");
  if (dim > 0) r.embedding = unit_vector(dim, i);
  return r;
}

// Embeds the query "q<i>" as the unit vector of seed 1'000'000'007 + i.
class QueryEmbedder final : public vexl::Embedder {
 public:
  explicit QueryEmbedder(size_t dim) : dim_(dim) {}
  vexl::EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    return unit_vector(dim_, 1'000'000'007ULL + std::stoull(std::string(text.substr(1))));
  }
  size_t dimension() const override { return dim_; }
  std::string_view model_id() const override { return "bench-unit-queries"; }

 private:
  size_t dim_;
};

}  // namespace bench_records
