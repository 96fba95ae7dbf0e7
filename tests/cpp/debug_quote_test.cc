#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace vexl {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(DebugQuote, EscapesExactlyTheUnprintableAndCombiningCharacters) {
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"'single'", "\"'single'\""},
      // Printable non-ASCII stands as it is: letters, CJK, emoji.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      // Combining acute (Mn) and enclosing circle (Me) are escaped.
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"\xe2\x83\x9d", "\"\\u{20dd}\""},
      // Zero-width non-joiner is Grapheme_Extend (and format).
      {"\xe2\x80\x8c", "\"\\u{200c}\""},
      // Separators other than the blank, format, private use, unassigned.
      {"\xc2\xa0|\xe2\x80\xa8|\xe2\x80\x8b", "\"\\u{a0}|\\u{2028}|\\u{200b}\""},
      {"\xee\x80\x80", "\"\\u{e000}\""},
      {"\xcd\xb8", "\"\\u{378}\""},
      {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},
      // A skin-tone modifier is printable and not a combining mark.
      {"\xf0\x9f\x8f\xbb", "\"\xf0\x9f\x8f\xbb\""},
      // Bytes that are not UTF-8.
      {"a\xff" "b\xc3", "\"a\\xffb\\xc3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vexl
