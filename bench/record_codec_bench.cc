// Throughput of the record JSON codec over a file of record lines.
//
//   record_codec_bench <records.jsonl> [--seconds S] [--canonicalize OUT]
//
// Prints {"records":N,"bytes":B,"encode_s_per_pass":E,"decode_s_per_pass":D}.
// With --canonicalize, writes our encoder's output for each input line to OUT
// and exits without timing, so a comparison can feed both sides the exact
// text our encoder produces.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"

namespace {

using Clock = std::chrono::steady_clock;

// Five rounds of 0.3 s each unless --seconds says otherwise: the best round
// filters out scheduler and frequency noise, and 0.3 s is long enough for a
// round to cover many passes even over large inputs.
constexpr int kRounds = 5;
constexpr double kDefaultSeconds = 1.5;

// Written through a volatile so the compiler must keep every result that
// feeds it, and with it the work that produced the result.
volatile uint64_t g_sink = 0;

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "record_codec_bench: " << msg << "\n";
  std::exit(1);
}

void usage() {
  std::cerr << "usage: record_codec_bench <records.jsonl> [--seconds S] [--canonicalize OUT]\n";
  std::exit(2);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    lines.push_back(std::move(line));
  }
  if (in.bad()) die("read error on " + path);
  return lines;
}

// Seconds per pass of `pass`: the best of kRounds rounds, each repeating
// whole passes until it has run for `round_s`.
template <class F>
double best_seconds_per_pass(double round_s, F pass) {
  pass();  // warm caches and the allocator before anything is timed
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    uint64_t passes = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
      pass();
      ++passes;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < round_s);
    best = std::min(best, elapsed / static_cast<double>(passes));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input;
  std::string canonical_out;
  double seconds = kDefaultSeconds;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(seconds > 0)) die("bad --seconds value");
    } else if (a == "--canonicalize" && i + 1 < argc) {
      canonical_out = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage();
    } else if (!a.empty() && a[0] == '-') {
      usage();
    } else if (input.empty()) {
      input = std::string(a);
    } else {
      usage();
    }
  }
  if (input.empty()) usage();

  std::vector<std::string> lines = read_lines(input);
  if (lines.empty()) die("no records in " + input);

  std::vector<vexl::CausalRecord> records;
  records.reserve(lines.size());
  uint64_t total_bytes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto rec = vexl::parse_record(lines[i]);
    if (!rec.ok())
      die(input + ": record " + std::to_string(i + 1) + ": " + rec.error().to_string());
    records.push_back(std::move(rec.value()));
    total_bytes += lines[i].size();
  }

  if (!canonical_out.empty()) {
    std::ofstream out(canonical_out, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + canonical_out);
    std::string buf;
    for (size_t i = 0; i < records.size(); ++i) {
      buf.clear();
      vexl::write_record_json(buf, records[i]);
      // A record that does not survive its own encoding would make the
      // timings compare different work, so refuse to go on.
      auto back = vexl::parse_record(buf);
      if (!back.ok())
        die("record " + std::to_string(i + 1) + ": our output does not parse: " +
            back.error().to_string());
      if (!(back.value() == records[i]))
        die("record " + std::to_string(i + 1) + ": does not round-trip through our encoding");
      out << buf << '\n';
    }
    out.flush();
    if (!out) die("write error on " + canonical_out);
    return 0;
  }

  const double round_s = seconds / kRounds;

  std::string buf;
  auto encode_pass = [&] {
    uint64_t acc = 0;
    for (const auto& rec : records) {
      buf.clear();
      vexl::write_record_json(buf, rec);
      acc += buf.size() + static_cast<uint8_t>(buf[buf.size() / 2]);
    }
    g_sink = g_sink + acc;
  };
  auto decode_pass = [&] {
    uint64_t acc = 0;
    for (const auto& line : lines) {
      auto rec = vexl::parse_record(line);
      if (!rec.ok()) die("decode failed during timing: " + rec.error().to_string());
      const auto& r = rec.value();
      acc += r.tags.size() + r.access_count + r.event_id.bytes()[15] +
             (r.embedding ? r.embedding->size() : 0) + static_cast<uint64_t>(r.payload.type());
    }
    g_sink = g_sink + acc;
  };

  double encode_s = best_seconds_per_pass(round_s, encode_pass);
  double decode_s = best_seconds_per_pass(round_s, decode_pass);

  uint64_t encoded_bytes = 0;
  for (const auto& rec : records) {
    buf.clear();
    vexl::write_record_json(buf, rec);
    encoded_bytes += buf.size();
  }
  if (encoded_bytes != total_bytes)
    std::cerr << "record_codec_bench: note: input is not in our canonical form (" << total_bytes
              << " bytes in, " << encoded_bytes << " bytes encoded)\n";

  std::printf(
      "{\"records\":%zu,\"bytes\":%llu,\"encode_s_per_pass\":%.9g,\"decode_s_per_pass\":%.9g}\n",
      records.size(), static_cast<unsigned long long>(total_bytes), encode_s, decode_s);
  return 0;
}
