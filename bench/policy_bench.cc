// Policy evaluation and policy document reading, timed.
//
//   policy_bench <policy.toml> <records.jsonl> [--seconds S]
//
// Reads the policy with Policy::from_toml and one compact record JSON per
// line, installs the policy as the global policy of a PolicyEvaluator and
// evaluates every record with one of four contexts (record i takes context
// i % 4: the write path's default, a semi_auto context, an auto context and
// an auto context whose loss signal trips a kill switch). Prints one JSON
// line:
//   {"rules":R,"records":N,"outcomes":{"allow":A,"<rule name>":n,..},
//    "eval_s_per_pass":E,"from_toml_s":T,"document_bytes":B}
// outcomes count, per record, the rule that fired (or "allow"), for the
// driver's cross-check; the timings are the best of 5 rounds of S/5 seconds
// (default 2.0), per pass over all records and per document read.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/json_writer.h"
#include "policy/policy.h"
#include "policy/policy_evaluator.h"

using namespace vexl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

std::vector<PolicyContext> contexts() {
  std::vector<PolicyContext> c(4);
  c[1].mode = OperatingMode::SemiAuto;
  c[1].signals = {{"daily_loss_pct", 1.0}, {"latency_ms", 120.0}};
  c[1].current_regime = "calm";
  c[1].cumulative_spend_cents = 1000;
  c[1].rate_per_second = 5;
  c[1].open_position_count = 3;
  c[2].mode = OperatingMode::Auto;
  c[2].signals = {{"daily_loss_pct", 2.5}, {"latency_ms", 80.0}};
  c[2].current_regime = "volatile";
  c[2].open_position_count = 10;
  c[3].mode = OperatingMode::Auto;
  c[3].signals = {{"daily_loss_pct", 6.0}};
  c[3].current_regime = "calm";
  return c;
}

// Best of kRounds rounds of `seconds / kRounds` each: seconds per call of fn.
template <class F>
double best_seconds(double seconds, F&& fn) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    auto limit = start + std::chrono::duration<double>(seconds / kRounds);
    long calls = 0;
    Clock::time_point now;
    do {
      fn();
      ++calls;
      now = Clock::now();
    } while (now < limit);
    best = std::min(best, std::chrono::duration<double>(now - start).count() / calls);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: policy_bench <policy.toml> <records.jsonl> [--seconds S]\n";
    return 2;
  }
  double seconds = 2.0;
  for (int i = 3; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);

  std::ifstream pf(argv[1], std::ios::binary);
  std::stringstream ps;
  ps << pf.rdbuf();
  const std::string doc = ps.str();
  auto policy = Policy::from_toml(doc);
  if (!policy) {
    std::cerr << policy.error().display;
    return 1;
  }
  std::vector<CausalRecord> records;
  std::ifstream rf(argv[2], std::ios::binary);
  std::string line;
  while (std::getline(rf, line)) {
    auto r = parse_record(line);
    if (!r) {
      std::cerr << "record " << records.size() << ": " << r.error().message << "\n";
      return 1;
    }
    records.push_back(std::move(*r));
  }
  const auto ctx = contexts();
  PolicyEvaluator ev;
  ev.set_global(*policy);

  std::map<std::string, long> outcomes;
  for (size_t i = 0; i < records.size(); ++i) {
    auto r = ev.evaluate(records[i], ctx[i % ctx.size()]);
    ++outcomes[r.ok() ? std::string("allow")
                      : r.error().get_if<VexlError::PolicyViolation>()->rule_name];
  }

  long sink = 0;
  double eval_s = best_seconds(seconds, [&] {
    for (size_t i = 0; i < records.size(); ++i) sink += ev.evaluate(records[i], ctx[i & 3]).ok();
  });
  double parse_s = best_seconds(seconds, [&] {
    auto p = Policy::from_toml(doc);
    sink += p.ok();
  });

  std::string out = "{\"rules\":" + std::to_string(policy->rules.size()) +
                    ",\"records\":" + std::to_string(records.size()) + ",\"outcomes\":{";
  bool first = true;
  for (const auto& [name, n] : outcomes) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':' + std::to_string(n);
  }
  out += "},\"eval_s_per_pass\":";
  json::write_f64(out, eval_s);
  out += ",\"from_toml_s\":";
  json::write_f64(out, parse_s);
  out += ",\"document_bytes\":" + std::to_string(doc.size()) + ",\"sink\":" +
         std::to_string(sink) + "}";
  std::cout << out << "\n";
  return 0;
}
