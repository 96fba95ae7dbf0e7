// Character data of word splitting and lower-casing (engine/words.h). The
// data is generated into generated/word_tables.cc by scripts/gen_word_tables.py.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexl::word_tables {

// Sorted, disjoint, inclusive code-point ranges.
struct CodeRange {
  uint32_t first, last;
};
extern const CodeRange kWord[];  // alphabetic or numeric
extern const size_t kWordCount;
extern const CodeRange kCased[];
extern const size_t kCasedCount;
extern const CodeRange kCaseIgnorable[];
extern const size_t kCaseIgnorableCount;

}  // namespace vexl::word_tables
