// Table write and open throughput over a file of record lines.
//
//   sstable_bench <records.jsonl> --dir DIR [--rounds R] [--canonicalize OUT]
//
// Prints one JSON line:
//   {"records":N,"bytes":B,
//    "row":{"file_bytes":F,"write_s":W,"open_s":O},
//    "pax":{"file_bytes":F,"write_s":W,"open_s":O}}
// where B is the total length of the records' compact JSON, W the best of R
// rounds of SstWriter::write / write_pax (through atomic_write, so including
// the flushes) and O the best of R rounds of SstReader::open (read, CRC,
// decode, parse, summary). With --canonicalize, writes our encoder's text
// of each record to OUT and exits without timing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "sstable/sst_reader.h"
#include "sstable/sst_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "sstable_bench: " << msg << "\n";
  std::exit(1);
}

[[noreturn]] void usage() {
  std::cerr << "usage: sstable_bench <records.jsonl> --dir DIR [--rounds R] "
               "[--canonicalize OUT]\n";
  std::exit(2);
}

// Best of `rounds` single passes: one pass over 100,000 records already
// takes long enough that timer resolution does not matter.
template <class F>
double best_seconds(int rounds, F pass) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    pass();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string measure(const std::vector<vexl::CausalRecord>& records, const std::string& path,
                    bool pax, int rounds) {
  double write_s = best_seconds(rounds, [&] {
    auto s = pax ? vexl::SstWriter::write_pax(path, records)
                 : vexl::SstWriter::write(path, records);
    if (!s.ok()) die("write " + path + ": " + s.error().message());
  });
  double open_s = best_seconds(rounds, [&] {
    auto r = vexl::SstReader::open(path);
    if (!r.ok()) die("open " + path + ": " + r.error().message());
    if ((*r)->records.size() != records.size()) die("open " + path + ": wrong record count");
  });
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  auto size = static_cast<uint64_t>(f.tellg());
  return "{\"file_bytes\":" + std::to_string(size) + ",\"write_s\":" + std::to_string(write_s) +
         ",\"open_s\":" + std::to_string(open_s) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, dir, canonical_out;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) die("bad --rounds value");
    } else if (a == "--canonicalize" && i + 1 < argc) {
      canonical_out = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      usage();
    } else if (input.empty()) {
      input = std::string(a);
    } else {
      usage();
    }
  }
  if (input.empty() || (dir.empty() && canonical_out.empty())) usage();

  std::ifstream in(input, std::ios::binary);
  if (!in) die("cannot open " + input);
  std::vector<vexl::CausalRecord> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto rec = vexl::parse_record(line);
    if (!rec.ok())
      die(input + ": record " + std::to_string(records.size() + 1) + ": " +
          rec.error().to_string());
    records.push_back(std::move(rec).value());
  }
  if (records.empty()) die("no records in " + input);

  uint64_t bytes = 0;
  std::string text;
  for (const auto& r : records) {
    text.clear();
    vexl::write_record_json(text, r);
    bytes += text.size();
  }
  if (!canonical_out.empty()) {
    std::ofstream out(canonical_out, std::ios::binary);
    for (const auto& r : records) out << vexl::record_to_json(r) << "\n";
    if (!out) die("cannot write " + canonical_out);
    return 0;
  }
  std::string row = measure(records, dir + "/L0-000000000001.sst", false, rounds);
  std::string pax = measure(records, dir + "/L0-000000000002.sst", true, rounds);
  std::cout << "{\"records\":" << records.size() << ",\"bytes\":" << bytes << ",\"row\":" << row
            << ",\"pax\":" << pax << "}\n";
  return 0;
}
