// Eight-bytes-at-a-time tests that let the JSON reader and writer pass over
// plain string text in words instead of bytes.
#pragma once

#include <cstdint>

namespace vexl::json {

// Whether any of the eight bytes is below 0x20, a quotation mark or a
// backslash: the bytes a JSON string cannot hold as they are. Exact as a
// yes/no answer (the borrows of the subtractions only ever flag bytes above
// a truly marked one).
inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

// The same, and also any byte of 0x80 or more (a reader must check UTF-8).
inline bool word_leaves_plain_ascii(uint64_t w) {
  return (w & 0x8080808080808080ull) != 0 || word_needs_escape(w);
}

}  // namespace vexl::json
