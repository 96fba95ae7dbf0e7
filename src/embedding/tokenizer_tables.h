// Character classes and lowercase mappings exactly as the reference
// tokenizer sees them (its Unicode version, not ours). The data is generated
// into generated/tokenizer_tables.cc by scripts/gen_tokenizer_tables.py.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexl::tokenizer_tables {

enum ClassBit : uint16_t {
  kControl = 1,      // deleted by the BERT normalizer's text cleaning
  kBertSpace = 2,    // turned into ' ' by that cleaning
  kPunctuation = 4,  // isolated by the BERT pre-tokenizer
  kSpace = 8,        // splits words in the whitespace pre-tokenizers
  kMark = 16,        // non-spacing mark: what the BERT normalizer's accent
                     // stripping removes after canonical decomposition
  kCjk = 32,         // surrounded by spaces by the BERT normalizer
  kCombining = 64,   // any combining mark: what StripAccents removes
  kNoCompat = 128,   // the reference has no compatibility decomposition for
                     // it (an older Unicode) where utf8proc has one
  kNoCanon = 256,    // the same for canonical decomposition
};

// Sorted, disjoint, inclusive ranges; code points in none have no class.
struct ClassRange {
  uint32_t first, last;
  uint16_t bits;
};
extern const ClassRange kClassRanges[];
extern const size_t kClassRangeCount;

// Sorted by code point; `to` holds 1 to 3 code points, 0-padded.
struct LowerEntry {
  uint32_t cp;
  char32_t to[3];
};
extern const LowerEntry kLowercase[];
extern const size_t kLowercaseCount;

}  // namespace vexl::tokenizer_tables
