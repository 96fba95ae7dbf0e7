// Test-only driver: lets the Python suite check our tables and bloom
// filters against independent oracles (struct, zlib, pyarrow, xxhash, json).
//
//   vexl_sst_tool write row|pax PATH   stdin: one record JSON per line
//                                 -> summary JSON | ERR <message>
//   vexl_sst_tool dump PATH            -> OK <summary JSON>, then one compact record per line
//                                    | ERR <message>
//   vexl_sst_tool dump -               the same for table bytes given on stdin
//   vexl_sst_tool bloom-bytes CAPACITY stdin: hex keys, one per line (an empty line
//                                 is the empty key) -> hex of the filter bytes
//   vexl_sst_tool bloom-probe          stdin: hex filter bytes, then hex keys
//                                 -> 1 | 0 per key, or ERR <message> once
//   vexl_sst_tool hash                 stdin: hex keys -> "h1 h2" in decimal
//
// The summary JSON: {"record_count","min_ts","max_ts" (packed),"tenants"
// and "event_ids" (sorted),"bloom" (hex of the serialized filter)}.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/json_writer.h"
#include "sstable/bloom.h"
#include "sstable/sst_reader.h"
#include "sstable/sst_writer.h"

using namespace vexl;

namespace {

std::string hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

bool unhex(std::string_view h, std::string& out) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

std::string summary_json(const SstSummary& s) {
  std::vector<std::string> tenants(s.tenants.begin(), s.tenants.end());
  std::sort(tenants.begin(), tenants.end());
  std::vector<std::string> ids;
  for (const EventId& id : s.event_ids) ids.push_back(id.to_string());
  std::sort(ids.begin(), ids.end());
  std::string o = "{\"record_count\":" + std::to_string(s.record_count) +
                  ",\"min_ts\":" + std::to_string(s.min_ts.packed()) +
                  ",\"max_ts\":" + std::to_string(s.max_ts.packed()) + ",\"tenants\":[";
  for (size_t i = 0; i < tenants.size(); ++i) {
    if (i) o += ",";
    json::write_string(o, tenants[i]);
  }
  o += "],\"event_ids\":[";
  for (size_t i = 0; i < ids.size(); ++i) o += (i ? ",\"" : "\"") + ids[i] + "\"";
  o += "],\"bloom\":";
  o += s.bloom ? "\"" + hex(s.bloom->to_bytes()) + "\"" : "null";
  return o + "}";
}

std::vector<std::string> stdin_lines() {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(std::cin, line)) lines.push_back(line);
  return lines;
}

int usage() {
  std::fprintf(stderr, "usage: vexl_sst_tool write row|pax PATH | dump PATH|- | bloom-bytes N | "
                       "bloom-probe | hash\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "write" && argc == 4) {
    std::vector<CausalRecord> records;
    int n = 0;
    for (const std::string& line : stdin_lines()) {
      ++n;
      if (line.empty()) continue;
      auto r = parse_record(line);
      if (!r) {
        std::cout << "ERR input line " << n << ": " << r.error().to_string() << "\n";
        return 0;
      }
      records.push_back(std::move(r).value());
    }
    const std::string format = argv[2];
    if (format != "row" && format != "pax") return usage();
    auto s = format == "row" ? SstWriter::write(argv[3], records)
                             : SstWriter::write_pax(argv[3], records);
    std::cout << (s ? summary_json(*s) : "ERR " + s.error().message()) << "\n";
    return 0;
  }
  if (mode == "dump" && argc == 3) {
    SstResult<std::shared_ptr<const SstReader>> r = unexpected(SstError::Json{""});
    if (std::string(argv[2]) == "-") {
      std::string bytes((std::istreambuf_iterator<char>(std::cin)),
                        std::istreambuf_iterator<char>());
      r = SstReader::from_bytes(bytes);
    } else {
      r = SstReader::open(argv[2]);
    }
    if (!r) {
      std::cout << "ERR " << r.error().message() << "\n";
      return 0;
    }
    std::string out = "OK " + summary_json((*r)->summary) + "\n";
    for (const CausalRecord& rec : (*r)->records) {
      write_record_json(out, rec);
      out.push_back('\n');
    }
    std::cout << out;
    return 0;
  }
  if (mode == "bloom-bytes" && argc == 3) {
    BloomFilter f = BloomFilter::with_capacity(std::stoull(argv[2]));
    std::string key;
    for (const std::string& line : stdin_lines()) {
      if (!unhex(line, key)) return usage();
      f.insert(key);
    }
    std::cout << hex(f.to_bytes()) << "\n";
    return 0;
  }
  if (mode == "bloom-probe" && argc == 2) {
    auto lines = stdin_lines();
    std::string bytes, key;
    if (lines.empty() || !unhex(lines[0], bytes)) return usage();
    auto f = BloomFilter::from_bytes(bytes);
    if (!f) {
      std::cout << "ERR " << f.error().message() << "\n";
      return 0;
    }
    std::string out;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (!unhex(lines[i], key)) return usage();
      out += f->may_contain(key) ? "1\n" : "0\n";
    }
    std::cout << out;
    return 0;
  }
  if (mode == "hash" && argc == 2) {
    std::string key;
    for (const std::string& line : stdin_lines()) {
      if (!unhex(line, key)) return usage();
      auto [h1, h2] = BloomFilter::hash_pair(key);
      std::cout << h1 << " " << h2 << "\n";
    }
    return 0;
  }
  return usage();
}
