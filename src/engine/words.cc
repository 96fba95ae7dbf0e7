/*
 * Cuts UTF-8 text into runs of word characters and lower-cases them, using sorted tables searched
 * by bisection. Lower-casing handles pure ASCII byte by byte; other text is first decoded to code
 * points, because a capital sigma can be mapped only after looking at its neighbours. The word
 * list joins both halves: runs are found in the original text, then lower-cased one by one, sorted
 * and stripped of repeats.
 */
#include "engine/words.h"

#include <algorithm>

#include "core/text.h"
#include "embedding/tokenizer_tables.h"
#include "engine/word_tables.h"

namespace vexl {
namespace {

namespace wt = word_tables;

// Finds the first range that begins after cp; only the range before it can hold cp, since ranges
// are sorted and disjoint. With ranges 10-20 and 30-40, 25 stops at the second, and the first ends
// at 20, so the answer is false.
bool in_ranges(const wt::CodeRange* begin, size_t count, char32_t cp) {
  const wt::CodeRange* end = begin + count;
  auto it = std::upper_bound(begin, end, static_cast<uint32_t>(cp),
                             [](uint32_t c, const wt::CodeRange& r) { return c < r.first; });
  return it != begin && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) { return in_ranges(wt::kCased, wt::kCasedCount, cp); }
bool is_case_ignorable(char32_t cp) {
  return in_ranges(wt::kCaseIgnorable, wt::kCaseIgnorableCount, cp);
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// The text decoded into code points; an invalid byte becomes a negative
// entry holding the byte, so it survives lower-casing unchanged.
std::vector<int32_t> decode(std::string_view s) {
  std::vector<int32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_decode_at(s, i, cp);
    if (n == 0) {
      // The extra 1 keeps even byte 0 negative: 0xFF is stored as -256, and append_lower_full gets
      // 255 back from -(-256 + 1).
      out.push_back(-static_cast<int32_t>(static_cast<uint8_t>(s[i])) - 1);
      ++i;
    } else {
      out.push_back(static_cast<int32_t>(cp));
      i += n;
    }
  }
  return out;
}

// Unicode's Final_Sigma condition: a cased letter before (skipping case
// ignorables) and none after.
bool final_sigma_at(const std::vector<int32_t>& cps, size_t i) {
  auto cased_beyond = [&](size_t j, int step) {
    // Stepping back from 0 wraps j round to the largest size_t, so the one test j < cps.size()
    // ends the walk at both edges.
    for (j += step; j < cps.size(); j += step) {
      if (cps[j] < 0) return false;
      const auto c = static_cast<char32_t>(cps[j]);
      if (is_case_ignorable(c)) continue;
      return is_cased(c);
    }
    return false;
  };
  return cased_beyond(i, -1) && !cased_beyond(i, +1);
}

// The tokenizer's table: each character's full lower case, as one or more
// code points.
void append_lower(std::string& out, char32_t cp) {
  namespace tt = tokenizer_tables;
  const tt::LowerEntry* begin = tt::kLowercase;
  const tt::LowerEntry* end = begin + tt::kLowercaseCount;
  auto it = std::lower_bound(begin, end, static_cast<uint32_t>(cp),
                             [](const tt::LowerEntry& e, uint32_t c) { return e.cp < c; });
  if (it == end || it->cp != cp) {
    append_utf8(out, cp);
    return;
  }
  for (char32_t to : it->to)
    if (to != 0) append_utf8(out, to);
}

}  // namespace

bool is_word_char(char32_t cp) { return in_ranges(wt::kWord, wt::kWordCount, cp); }

std::string lower_full(std::string_view text) {
  std::string out;
  append_lower_full(out, text);
  return out;
}

void append_lower_full(std::string& out, std::string_view text) {
  const size_t at = out.size();
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    out.resize(at + text.size());
    std::transform(text.begin(), text.end(), out.begin() + static_cast<ptrdiff_t>(at),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return;
  }
  out.reserve(at + text.size());
  const std::vector<int32_t> cps = decode(text);
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] < 0) {
      out.push_back(static_cast<char>(-(cps[i] + 1)));
      continue;
    }
    const auto cp = static_cast<char32_t>(cps[i]);
    // Sigma is caught before the table because its form depends on its neighbours, which
    // append_lower never sees.
    if (cp == kCapitalSigma)
      append_utf8(out, final_sigma_at(cps, i) ? kFinalSigma : kSmallSigma);
    else
      append_lower(out, cp);
  }
}

std::vector<std::string_view> word_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  size_t start = 0;
  bool in_run = false;
  auto end_run = [&](size_t end) {
    // The pieces are views into text, not copies, so they last only as long as its bytes do.
    if (in_run) runs.push_back(text.substr(start, end - start));
    in_run = false;
  };
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = utf8_decode_at(text, i, cp);
    if (n == 0) {
      end_run(i);
      ++i;
      continue;
    }
    if (is_word_char(cp)) {
      if (!in_run) start = i;
      in_run = true;
    } else {
      end_run(i);
    }
    i += n;
  }
  // Text that ends inside a word has no separator to close the last run.
  end_run(text.size());
  return runs;
}

std::vector<std::string> distinct_words(std::string_view text, size_t min_bytes) {
  std::vector<std::string> words;
  // Each run is lower-cased alone, so a sigma's context stops at the run's edges.
  for (std::string_view run : word_runs(text))
    if (run.size() >= min_bytes) words.push_back(lower_full(run));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace vexl
