// Small text helpers shared by the core types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexl {

// Decodes the UTF-8 sequence starting at s[i] into `cp` and returns its byte
// length, or 0 when it is malformed (truncated, overlong, a surrogate or past
// U+10FFFF). Inline: the JSON reader calls it for every non-ASCII byte run.
inline size_t utf8_decode_at(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  const size_t n = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    return cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
         (b(i + 3) & 0x3Fu);
    return cp < 0x10000 || cp > 0x10FFFF ? 0 : 4;
  }
  return 0;
}

// Offset of the first byte that does not start a valid UTF-8 sequence, or
// npos when the whole text is valid.
size_t first_invalid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One or more decimal digits and nothing else, within 64 bits.
std::optional<uint64_t> parse_decimal_u64(std::string_view digits);

// The text between leading and trailing Unicode White_Space characters.
// Invalid UTF-8 is never trimmed into.
std::string_view trim_unicode_whitespace(std::string_view s);
inline bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// The debug form used inside messages: the text in double quotes; quote and
// backslash escaped with a backslash; tab, carriage return, line feed and NUL
// as \t \r \n \0; every other non-printable character and every combining
// mark (Grapheme_Extend) as \u{hex}; a byte that is not UTF-8 as \xNN.
std::string debug_quote(std::string_view s);

// The longest prefix of at most `max_chars` Unicode scalar values.
std::string_view prefix_chars(std::string_view s, size_t max_chars);

// A caller's word as an error message repeats it: whole up to
// kShownWordChars scalar values, else that many followed by "…", so that a
// huge argument does not make a message as large.
inline constexpr size_t kShownWordChars = 200;
std::string shown_word(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that does not cut a
// UTF-8 sequence.
std::string_view prefix_bytes_on_boundary(std::string_view s, size_t max_bytes);

bool is_valid_utf8(std::string_view s);

}  // namespace vexl
