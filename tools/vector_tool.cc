// Test-only driver: lets the Python suite check hnsw.snap and
// embedding.cache against an independent `struct` reference. Every byte
// string (ids, tenants, texts) is hex; a vector is comma-separated float32
// bit patterns (8 hex digits each), "-" when empty.
//
//   vexl_vector_tool snap-save FILE     stdin: "R TENANT BUCKET" opens a
//                                       record, "E ID WALL LOGICAL VECTOR"
//                                       adds an entry to it; saves the list.
//   vexl_vector_tool snap-load FILE     "R TENANT BUCKET" and "E ..." lines in
//                                       file order, then "OK N"; or "ERR text".
//   vexl_vector_tool cache-save FILE CAP  stdin: "I TEXT VECTOR" inserts,
//                                       "G TEXT" gets; then saves the cache.
//   vexl_vector_tool cache-load FILE CAP  "HEX bytes" (the loaded cache saved
//                                       again, to memory), or "ERR text".
//
// save commands answer "OK" or "ERR text". Exit status 0 unless the command
// line or the input is malformed (2).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "embedding/embedding_cache.h"
#include "vector_hnsw/persist.h"

using namespace vexl;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "vexl_vector_tool: " << why << "\n";
  std::exit(2);
}

std::string to_hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s.push_back(kHex[c >> 4]), s.push_back(kHex[c & 0xF]);
  return s;
}

std::string from_hex(const std::string& h) {
  if (h == "-") return {};
  if (h.size() % 2) usage("odd hex " + h);
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) out.push_back(static_cast<char>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<float> parse_vector(const std::string& text) {
  std::vector<float> v;
  if (text == "-") return v;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    uint32_t bits = static_cast<uint32_t>(std::stoul(part, nullptr, 16));
    float f;
    std::memcpy(&f, &bits, 4);
    v.push_back(f);
  }
  return v;
}

std::string format_vector(const std::vector<float>& v) {
  if (v.empty()) return "-";
  std::string s;
  char buf[16];
  for (float f : v) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::snprintf(buf, sizeof buf, "%s%08x", s.empty() ? "" : ",", bits);
    s += buf;
  }
  return s;
}

int snap_save(const std::string& file) {
  HnswSnapshot records;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream ss(line);
    std::string kind;
    ss >> kind;
    if (kind == "R") {
      std::string tenant;
      uint64_t bucket;
      if (!(ss >> tenant >> bucket)) usage("bad record line");
      records.push_back({from_hex(tenant), bucket, {}});
    } else if (kind == "E") {
      std::string id, vec;
      uint64_t wall;
      unsigned logical;
      if (records.empty() || !(ss >> id >> wall >> logical >> vec)) usage("bad entry line");
      std::string raw = from_hex(id);
      if (raw.size() != 16) usage("bad id");
      EventId::Bytes b;
      std::memcpy(b.data(), raw.data(), 16);
      records.back().entries.push_back(
          {parse_vector(vec), EventId(b), wall, static_cast<uint16_t>(logical)});
    } else if (!kind.empty()) {
      usage("bad line " + line);
    }
  }
  auto r = save_snapshot(Env::posix(), file, records);
  std::cout << (r.ok() ? "OK" : "ERR " + r.error().text) << "\n";
  return 0;
}

int snap_load(const std::string& file) {
  auto bytes = Env::posix().read_file(file);
  if (!bytes.ok()) {
    std::cout << "ERR " << bytes.error().text << "\n";
    return 0;
  }
  auto r = deserialize_snapshot(*bytes);
  if (!r.ok()) {
    std::cout << "ERR " << r.error().text << "\n";
    return 0;
  }
  for (const auto& rec : *r) {
    std::cout << "R " << (rec.tenant.empty() ? "-" : to_hex(rec.tenant)) << " " << rec.bucket_key
              << "\n";
    for (const auto& e : rec.entries) {
      std::string_view id(reinterpret_cast<const char*>(e.event_id.bytes().data()), 16);
      std::cout << "E " << to_hex(id) << " " << e.wall_ms << " " << e.logical << " "
                << format_vector(e.vector) << "\n";
    }
  }
  std::cout << "OK " << r->size() << "\n";
  return 0;
}

int cache_save(const std::string& file, size_t capacity) {
  EmbeddingCache cache(capacity);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream ss(line);
    std::string kind, text, vec;
    ss >> kind >> text;
    if (kind == "I") {
      if (!(ss >> vec)) usage("bad insert line");
      cache.insert(from_hex(text), parse_vector(vec));
    } else if (kind == "G") {
      (void)cache.get(from_hex(text));
    } else if (!kind.empty()) {
      usage("bad line " + line);
    }
  }
  auto r = cache.save(Env::posix(), file);
  std::cout << (r.ok() ? "OK" : "ERR " + r.error().text) << "\n";
  return 0;
}

int cache_load(const std::string& file, size_t capacity) {
  auto r = EmbeddingCache::load(Env::posix(), file, capacity);
  if (!r.ok()) {
    std::cout << "ERR " << r.error().text << "\n";
    return 0;
  }
  std::cout << "HEX " << to_hex((*r)->serialize()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "snap-save") return snap_save(a[1]);
  if (a.size() == 2 && a[0] == "snap-load") return snap_load(a[1]);
  if (a.size() == 3 && a[0] == "cache-save") return cache_save(a[1], std::stoul(a[2]));
  if (a.size() == 3 && a[0] == "cache-load") return cache_load(a[1], std::stoul(a[2]));
  usage("usage: snap-save|snap-load FILE, cache-save|cache-load FILE CAPACITY");
}
