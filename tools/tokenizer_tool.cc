// Test-only driver of Tokenizer for the Python suite.
//
//   vexl_tokenizer_tool <tokenizer.json> [max_length]
//
// Loads the file; on failure prints "ERR <message>" and exits 1. Otherwise
// reads lines of hex-encoded UTF-8 texts from standard input (hex so that
// any byte, newlines included, survives) and prints, per line, the token
// ids separated by spaces, or "ERR <message>" when encoding fails.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "embedding/tokenizer.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unhex(const std::string& line, std::string& out) {
  out.clear();
  if (line.size() % 2 != 0) return false;
  for (size_t i = 0; i < line.size(); i += 2) {
    int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <tokenizer.json> [max_length]\n", argv[0]);
    return 2;
  }
  size_t max_length = vexl::Tokenizer::kMaxLength;
  if (argc == 3) max_length = std::strtoull(argv[2], nullptr, 10);
  auto tok = vexl::Tokenizer::from_file(argv[1]);
  if (!tok.ok()) {
    std::printf("ERR %s\n", tok.error().message().c_str());
    return 1;
  }
  std::ios::sync_with_stdio(false);
  std::string line, text, out;
  while (std::getline(std::cin, line)) {
    if (!unhex(line, text)) {
      std::fprintf(stderr, "bad hex line\n");
      return 2;
    }
    auto enc = tok->encode(text, max_length);
    out.clear();
    if (!enc.ok()) {
      out = "ERR " + enc.error().message();
    } else {
      for (size_t i = 0; i < enc->ids.size(); ++i) {
        if (i) out.push_back(' ');
        out += std::to_string(enc->ids[i]);
      }
    }
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
