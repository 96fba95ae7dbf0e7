// What the packaged toml++ (3.3 and 3.4, the versions Debian ships) cannot be
// handed, and how the policy reader keeps it from the parser. Text only: no
// toml++ header is needed here (toml_private.h is the one that includes it).
//
// Two kinds of input reach undefined behaviour or a failed assertion inside
// the parser:
//
// 1. Code points U+00A1..U+FEFE. The parser asks whether a code point is
//    whitespace at many places, inside strings too (a multi-line basic string
//    after a line-ending backslash, for one), and the library answers from a
//    table of blocks of 1018 code points whose switch has no case for three of
//    them (U+00A0..U+0499, U+2C5E..U+3057, U+FB26..U+FEFF): any other code
//    point of those blocks reaches __builtin_unreachable(). TomlStandIns
//    swaps every code point of the range that the library does not take for
//    whitespace for one it answers for without a table (a supplementary code
//    point the text does not hold), one for one, so line and column
//    positions stay those of the text, and swaps them back in what the parser
//    returns. Valid documents read exactly as before; nothing is refused.
//
// 2. Inputs that trip one of the parser's assertions (checked in builds
//    without NDEBUG; release builds run on past the broken invariant):
//    a table header whose key starts with a character that cannot start a key
//    (`[=]`, `[` at the end of a line, `[[[`), an array element that starts
//    with `}` or U+0085/U+2028/U+2029, a date followed by `T` and no digit
//    (`1979-05-27T:`), and a date, a blank and one digit followed by a value
//    terminator (`1979-05-27 0]`). None of them is valid TOML:
//    find_toml_assertion_trap finds the first, walking the document as the
//    parser does, and the reader refuses it with the message the parser's
//    release build gives for it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vexl {

struct TomlGuardRefusal {
  size_t offset = 0;  // byte offset of the character the message is about
  std::string message;
};

// The parser refuses values nested deeper than this (TOML_MAX_NESTED_VALUES);
// the walk stops there too, so it needs no more stack than the parser.
inline constexpr size_t kTomlMaxNestedValues = 256;

// The first place where the parser would trip one of its assertions, if any.
// The text is valid UTF-8.
std::optional<TomlGuardRefusal> find_toml_assertion_trap(std::string_view text);

// True for the code points the library takes for horizontal whitespace
// outside ASCII (U+00A0, U+1680, U+180E, U+2000..U+200B, U+202F,
// U+205F..U+2060, U+3000, U+FEFF).
bool is_toml_library_whitespace(char32_t cp);

class TomlStandIns {
 public:
  // Fails only when the text holds so many distinct supplementary code
  // points that no stand-in is left (more than a million of them).
  static Expected<TomlStandIns, TomlGuardRefusal> make(std::string_view text);

  bool empty() const { return pairs_.empty(); }
  // The text to give the parser (the original text when nothing is swapped).
  std::string_view text(std::string_view original) const {
    return empty() ? original : std::string_view(swapped_);
  }
  // Turns stand-ins back into the code points they replaced: in parsed
  // strings and keys, and in the parser's messages, which also name a code
  // point as an escape (\U000F0000).
  void restore(std::string& s) const;
  void restore_message(std::string& s) const;
  bool holds_stand_in(std::string_view s) const;

 private:
  const std::pair<char32_t, char32_t>* find_stand_in(char32_t cp) const;

  std::string swapped_;
  // (original, stand-in), sorted by stand-in.
  std::vector<std::pair<char32_t, char32_t>> pairs_;
};

}  // namespace vexl
