// Test-only driver: lets the Python suite compare our record codec, chain
// hash and record checks with independent oracles. Reads one input per line
// on stdin and answers one line per input on stdout.
//
//   vexl_record_tool canon     record JSON  -> our compact record JSON | ERR <kind> <text>
//   vexl_record_tool hash      record JSON  -> hex chain hash          | ERR ...
//   vexl_record_tool check     record JSON  -> OK | INVALID <message>  | ERR ...
//   vexl_record_tool value     any JSON     -> our compact value JSON  | ERR ...
//   vexl_record_tool envelope  envelope JSON -> our compact envelope   | ERR ...
//   vexl_record_tool list      (whole stdin is one array of records) -> one compact record per line
//
// Inputs are single lines, so a test that needs newlines inside a document
// escapes them in JSON or uses `list`, which reads everything at once.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "core/causal_record.h"
#include "core/epistemic.h"
#include "core/json_writer.h"
#include "core/record_check.h"
#include "trust/chain.h"

using namespace vexl;

namespace {

const char* kind_name(json::ErrorKind k) {
  switch (k) {
    case json::ErrorKind::Syntax: return "syntax";
    case json::ErrorKind::InvalidType: return "invalid_type";
    case json::ErrorKind::InvalidValue: return "invalid_value";
    case json::ErrorKind::UnknownVariant: return "unknown_variant";
    case json::ErrorKind::InvalidLength: return "invalid_length";
    case json::ErrorKind::MissingField: return "missing_field";
    case json::ErrorKind::DuplicateField: return "duplicate_field";
    case json::ErrorKind::TrailingCharacters: return "trailing_characters";
    case json::ErrorKind::DepthLimit: return "depth_limit";
    case json::ErrorKind::Custom: return "custom";
  }
  return "?";
}

std::string err_line(const json::JsonError& e) {
  return std::string("ERR ") + kind_name(e.kind) + " " + e.to_string();
}

std::string hex(const ChainHash& h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

std::string answer(const std::string& mode, const std::string& line) {
  if (mode == "value") {
    auto v = json::parse(line);
    return v.ok() ? json::to_string(*v) : err_line(v.error());
  }
  if (mode == "envelope") {
    auto env = parse_envelope(line);
    return env.ok() ? env->to_json() : err_line(env.error());
  }
  auto rec = parse_record(line);
  if (!rec.ok()) return err_line(rec.error());
  if (mode == "canon") return record_to_json(*rec);
  if (mode == "hash") return hex(compute_record_hash(*rec));
  if (mode == "check") {
    auto r = check_record_storable(*rec);
    return r.ok() ? "OK" : "INVALID " + r.error().message();
  }
  return "ERR usage unknown mode " + mode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s canon|hash|check|value|envelope|list\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::ios::sync_with_stdio(false);
  if (mode == "list") {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto recs = parse_record_list(all);
    if (!recs.ok()) {
      std::cout << err_line(recs.error()) << '\n';
      return 0;
    }
    for (const CausalRecord& r : *recs) std::cout << record_to_json(r) << '\n';
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(mode, line) << '\n';
  return 0;
}
