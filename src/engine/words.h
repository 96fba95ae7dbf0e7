// Words of a text, as recall and the token-overlap measure see them: maximal
// runs of alphabetic or numeric characters (Unicode properties, any script),
// lower-cased with full Unicode lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexl {

// Whether the code point is alphabetic or numeric.
bool is_word_char(char32_t cp);

// Full Unicode lower-casing: one code point may become several (U+0130),
// and a capital sigma at the end of a word becomes the final form. Bytes
// that are not valid UTF-8 are kept as they are.
std::string lower_full(std::string_view text);
// Appends lower_full(text) to `out`.
void append_lower_full(std::string& out, std::string_view text);

// The maximal runs of word characters, in text order; a byte that is not
// valid UTF-8 ends a run.
std::vector<std::string_view> word_runs(std::string_view text);

// The distinct lower-cased words of `text` whose UTF-8 form (before
// lower-casing) is at least `min_bytes` long, sorted by bytes.
std::vector<std::string> distinct_words(std::string_view text, size_t min_bytes);

}  // namespace vexl
