// Small text helpers shared by the core types.
#pragma once

#include <string>
#include <string_view>

namespace vexl {

// The text between leading and trailing Unicode White_Space characters.
// Invalid UTF-8 is never trimmed into.
std::string_view trim_unicode_whitespace(std::string_view s);
inline bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// The text in double quotes with backslash escapes for quote, backslash and
// control characters: the debug form used inside messages.
std::string debug_quote(std::string_view s);

// The longest prefix of at most `max_chars` Unicode scalar values.
std::string_view prefix_chars(std::string_view s, size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that does not cut a
// UTF-8 sequence.
std::string_view prefix_bytes_on_boundary(std::string_view s, size_t max_bytes);

bool is_valid_utf8(std::string_view s);

}  // namespace vexl
