#include "policy/toml_guard.h"

#include <algorithm>
#include <cstdint>

#include "core/text.h"

namespace vexl {

bool is_toml_library_whitespace(char32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) ||
         cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF;
}

namespace {

// ---------------------------------------------------------------------------
// Assertion traps. The walk follows the parser's own steps (parse_document,
// parse_table_header, parse_key, parse_value, parse_array,
// parse_inline_table) closely enough that it agrees with the parser on every
// prefix the parser accepts, which is all it needs to find every trap the
// parser can reach. Where the parser certainly refuses the text the walk
// stops; where it only may (a malformed number, a bad escape) the walk reads
// on, and a trap it finds later is refused in place of that earlier fault:
// the document is invalid either way.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
bool is_key_start(char c) { return is_bare_key_char(c) || c == '"' || c == '\''; }
bool is_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x1F || u == 0x7F;
}

// The character at s[i] as the parser names it in a message: control
// characters as escapes, anything else as itself.
std::string shown_char(std::string_view s, size_t i) {
  auto u = static_cast<unsigned char>(s[i]);
  switch (u) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
  }
  if (u <= 0x1F || u == 0x7F) {
    static const char kHex[] = "0123456789ABCDEF";
    return std::string("\\u00") + kHex[u >> 4] + kHex[u & 0xF];
  }
  char32_t cp;
  size_t n = utf8_decode_at(s, i, cp);
  return std::string(s.substr(i, n == 0 ? 1 : n));
}

class TrapWalk {
 public:
  explicit TrapWalk(std::string_view s) : s_(s) {}

  std::optional<TomlGuardRefusal> run() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // the parser skips a byte-order mark
    while (true) {
      if (!skip_blank_lines()) break;
      if (eof()) break;
      char c = s_[i_];
      if (c == '[') {
        if (!table_header()) break;
      } else if (is_key_start(c)) {
        if (!key_value() || !end_of_line()) break;
      } else {
        break;  // "expected keys, tables, whitespace or comments"
      }
    }
    return std::move(trap_);
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char cur() const { return s_[i_]; }

  bool refuse(size_t at, std::string message) {
    trap_ = TomlGuardRefusal{at, std::move(message)};
    return false;
  }

  // A code point the parser takes for whitespace (and so for the end of a
  // value) beyond space and tab: the ASCII line breaks and vertical spaces,
  // and the non-ASCII ones.
  bool is_value_terminator_at(size_t i) const {
    auto u = static_cast<unsigned char>(s_[i]);
    if (u < 0x80)
      return u == ' ' || u == '\t' || (u >= '\n' && u <= '\r') || u == ']' || u == '}' ||
             u == ',' || u == '#';
    char32_t cp = 0;
    utf8_decode_at(s_, i, cp);
    return is_toml_library_whitespace(cp) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
  }
  bool is_array_element_trap_at(size_t i) const {
    if (s_[i] == '}') return true;
    char32_t cp = 0;
    utf8_decode_at(s_, i, cp);
    return cp == 0x85 || cp == 0x2028 || cp == 0x2029;
  }
  bool is_library_whitespace_at(size_t i) const {
    if (static_cast<unsigned char>(s_[i]) < 0x80) return false;
    char32_t cp = 0;
    utf8_decode_at(s_, i, cp);
    return is_toml_library_whitespace(cp);
  }
  size_t next_char(size_t i) const {
    char32_t cp;
    size_t n = utf8_decode_at(s_, i, cp);
    return i + (n == 0 ? 1 : n);
  }

  // Spaces and tabs. A non-ASCII blank is refused by the parser.
  bool skip_blanks() {
    while (!eof() && (cur() == ' ' || cur() == '\t')) ++i_;
    return eof() || !is_library_whitespace_at(i_);
  }
  // After a '#': the rest of the line and its line break.
  bool comment() {
    ++i_;
    while (!eof()) {
      char c = cur();
      if (c == '\n' || c == '\r') return line_break();
      if (is_control(c) && c != '\t') return false;
      ++i_;
    }
    return true;
  }
  bool line_break() {
    if (cur() == '\n') {
      ++i_;
      return true;
    }
    if (cur() == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
      i_ += 2;
      return true;
    }
    return false;  // a lone '\r', '\v' or '\f'
  }
  // Blanks, line breaks and comments, as between statements and between the
  // elements of an array. False where the parser refuses what it finds.
  bool skip_blank_lines() {
    while (true) {
      if (!skip_blanks()) return false;
      if (eof()) return true;
      char c = cur();
      if (c == '#') {
        if (!comment()) return false;
      } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!line_break()) return false;
      } else {
        return true;
      }
    }
  }
  bool end_of_line() {
    if (!skip_blanks()) return false;
    if (eof()) return true;
    if (cur() == '#') return comment();
    return line_break();
  }

  // A quoted string at s_[i_]; false where the parser refuses it.
  bool string(bool* multi_line) {
    const char q = cur();
    const bool basic = q == '"';
    *multi_line = s_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''");
    i_ += *multi_line ? 3 : 1;
    while (!eof()) {
      char c = cur();
      if (basic && c == '\\') {
        i_ += 2;  // the escape's first character; the rest reads as text
        continue;
      }
      if (c == q) {
        if (!*multi_line) {
          ++i_;
          return true;
        }
        size_t run = 0;
        while (i_ + run < s_.size() && s_[i_ + run] == q) ++run;
        if (run >= 3) {
          i_ += std::min<size_t>(run, 5);  // up to two quotes end the text
          return true;
        }
        i_ += run;
        continue;
      }
      if (c == '\n' && !*multi_line) return false;
      ++i_;
    }
    return false;
  }

  bool key() {
    while (true) {
      if (eof()) return false;
      char c = cur();
      if (is_bare_key_char(c)) {
        while (!eof() && is_bare_key_char(cur())) ++i_;
      } else if (c == '"' || c == '\'') {
        bool multi_line = false;
        if (!string(&multi_line) || multi_line) return false;
      } else {
        return false;
      }
      if (!skip_blanks()) return false;
      if (eof() || cur() != '.') return true;
      ++i_;
      if (!skip_blanks()) return false;
    }
  }

  bool table_header() {
    ++i_;
    const bool blank = !eof() && (cur() == ' ' || cur() == '\t');
    if (!skip_blanks() || eof()) return false;
    const bool array_of_tables = cur() == '[';
    if (array_of_tables) {
      if (blank) return false;  // "[ [" is refused before the key
      ++i_;
      if (!skip_blanks() || eof()) return false;
    }
    if (cur() == ']') return false;
    if (!is_key_start(cur()))
      return refuse(i_, "Error while parsing key: expected bare key starting character or "
                        "string delimiter, saw '" + shown_char(s_, i_) + "'");
    if (!key()) return false;
    if (!skip_blanks()) return false;
    for (int k = 0; k < (array_of_tables ? 2 : 1); ++k) {
      if (eof() || cur() != ']') return false;
      ++i_;
    }
    return end_of_line();
  }

  // A key, '=' and a value, as at the top level and inside inline tables.
  bool key_value() {
    if (!key() || !skip_blanks() || eof() || cur() != '=') return false;
    ++i_;
    if (!skip_blanks() || eof() || is_value_terminator_at(i_)) return false;
    return value();
  }

  bool value() {
    if (depth_ >= kTomlMaxNestedValues) return false;
    ++depth_;
    bool ok = value_at_depth();
    --depth_;
    return ok;
  }

  bool value_at_depth() {
    char c = cur();
    if (is_control(c) || c == '_') return false;
    if (c == '"' || c == '\'') {
      bool multi_line = false;
      return string(&multi_line);
    }
    if (c == '[') return array();
    if (c == '{') return inline_table();
    if (is_digit(c)) return number_or_date();
    // Booleans, inf and nan, signed numbers: a word up to the next value
    // terminator. None of them is read as a date.
    const size_t start = i_;
    i_ = word_end(i_);
    std::string_view w = s_.substr(start, i_ - start);
    if (c == '+' || c == '-' || c == '.') return true;
    return w == "true" || w == "false" || w == "inf" || w == "nan";
  }

  // The end of the run of characters from i up to the next value terminator.
  size_t word_end(size_t i) const {
    while (i < s_.size() && !is_value_terminator_at(i)) i = next_char(i);
    return i;
  }

  // What the parser's sorting of a value's type has gathered from a word
  // that starts with a digit (parse_value's scan): the characters other than
  // underscores and the marks they leave, up to a value terminator or its
  // history's length.
  enum Mark : uint32_t {
    kDigits = 1 << 0, kB = 1 << 1, kE = 1 << 2, kO = 1 << 3, kP = 1 << 4, kT = 1 << 5,
    kX = 1 << 6, kZ = 1 << 7, kColon = 1 << 8, kPlus = 1 << 9, kMinus = 1 << 10,
    kDot = 1 << 11, kBeginsDigit = 1 << 13, kBeginsZero = 1 << 14,
    kBDigit = kDigits | kBeginsDigit, kBZero = kBDigit | kBeginsZero,
  };
  struct Sorting {
    uint32_t marks = 0;
    std::u32string chars;
    size_t end = 0;       // where the scan stopped
    size_t advances = 0;  // characters read, underscores too
  };
  static constexpr size_t kScanLimit = 127;  // the parser keeps 128 characters of history

  void scan(Sorting& v, size_t i) const {
    do {
      char32_t c = 0;
      size_t n = std::max<size_t>(1, utf8_decode_at(s_, i, c));
      if (c != U'_') {
        v.chars += c;
        const size_t count = v.chars.size();
        const uint32_t m = v.marks;
        if (c >= U'0' && c <= U'9') {
          v.marks |= kDigits;
        } else if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) {
          switch (c | 32u) {
            case U'b': if (count == 2 && (m & kBeginsZero)) v.marks |= kB; break;
            case U'e':
              if (count > 1 && !(m & (kB | kO | kP | kT | kX | kZ | kColon | kPlus | kMinus)))
                v.marks |= kE;
              break;
            case U'o': if (count == 2 && (m & kBeginsZero)) v.marks |= kO; break;
            case U'p': if (m & kX) v.marks |= kP; break;
            case U'x': if (count == 2 && (m & kBeginsZero)) v.marks |= kX; break;
            case U't': v.marks |= kT; break;
            case U'z': v.marks |= kZ; break;
            default: break;
          }
        } else if (c == U'+') {
          v.marks |= kPlus;
        } else if (c == U'-') {
          v.marks |= kMinus;
        } else if (c == U'.') {
          v.marks |= kDot;
        } else if (c == U':') {
          v.marks |= kColon;
        }
      }
      i += n;
      ++v.advances;
    } while (v.advances < kScanLimit && i < s_.size() && !is_value_terminator_at(i));
    v.end = i;
  }

  // The marks of the date-time shapes the parser knows (parse_value's switch).
  static bool marks_a_date_time(uint32_t m) {
    const uint32_t base = m & ~(kDot | kZ);
    const bool signs = (m & kPlus) != 0;
    if ((base != (kBZero | kMinus | kColon | kT) && base != (kBDigit | kMinus | kColon | kT) &&
         base != (kBZero | kPlus | kMinus | kColon | kT) &&
         base != (kBDigit | kPlus | kMinus | kColon | kT)))
      return false;
    return !((m & kZ) && signs);  // 'Z' only with '-' alone
  }

  // YYYY-MM-DD with a month and a day the parser takes (parse_date).
  bool valid_date_at(size_t i) const {
    if (i + 10 > s_.size()) return false;
    auto d = [&](size_t k) { return static_cast<unsigned>(s_[i + k] - '0'); };
    for (size_t k = 0; k < 10; ++k)
      if (k == 4 || k == 7 ? s_[i + k] != '-' : !is_digit(s_[i + k])) return false;
    const unsigned year = d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3);
    const unsigned month = d(5) * 10 + d(6), day = d(8) * 10 + d(9);
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const unsigned days = month == 2 ? (leap ? 29 : 28)
                          : month == 4 || month == 6 || month == 9 || month == 11 ? 30
                                                                                   : 31;
    return month >= 1 && month <= 12 && day >= 1 && day <= days;
  }

  bool number_or_date() {
    const size_t start = i_;
    Sorting v;
    v.marks = s_[start] == '0' ? kBeginsDigit | kBeginsZero : kBeginsDigit;
    scan(v, start);
    // A date followed by a blank and a digit is read on as a date-time
    // written with a blank; a value terminator right after that digit trips
    // the second scan.
    if (v.chars.size() == 10 && (v.marks | kBeginsZero) == (kBZero | kMinus) &&
        v.chars[4] == U'-' && v.chars[7] == U'-' && v.end + 1 < s_.size() &&
        s_[v.end] == ' ' && is_digit(s_[v.end + 1]) && v.end + 2 < s_.size()) {
      if (is_value_terminator_at(v.end + 2))
        return refuse(start, "Error while parsing value: could not determine value type");
      Sorting more = v;
      more.chars += U' ';
      more.chars += static_cast<char32_t>(s_[v.end + 1]);
      more.marks |= kT;
      more.advances += 2;
      scan(more, v.end + 2);
      if (more.chars.size() != 12) v = std::move(more);
    }
    // A date-time whose date is followed by 'T' and no digit trips the read
    // of its time.
    const bool date_time = v.chars.size() > 1 && !(v.marks & (kP | kX | kO | kB | kE)) &&
                           v.chars[1] != U'.' && marks_a_date_time(v.marks);
    if (date_time && valid_date_at(start) && start + 11 < s_.size() &&
        (s_[start + 10] == 'T' || s_[start + 10] == 't') && !is_digit(s_[start + 11]))
      return refuse(start + 11, "Error while parsing time: expected 2-digit hour, saw '" +
                                    shown_char(s_, start + 11) + "'");
    i_ = word_end(v.end);  // a word longer than the scan reads on to its end
    return true;
  }

  bool array() {
    ++i_;
    bool after_value = false;
    while (true) {
      if (!skip_blank_lines() || eof()) return false;
      char c = cur();
      if (c == ',') {
        if (!after_value) return false;
        after_value = false;
        ++i_;
        continue;
      }
      if (c == ']') {
        ++i_;
        return true;
      }
      if (after_value) return false;
      if (is_array_element_trap_at(i_))
        return refuse(i_, "Error while parsing value: could not determine value type");
      if (!value()) return false;
      after_value = true;
    }
  }

  bool inline_table() {
    ++i_;
    enum { kNone, kComma, kPair } prev = kNone;
    while (true) {
      if (!skip_blanks() || eof()) return false;
      char c = cur();
      if (c == ',') {
        if (prev != kPair) return false;
        prev = kComma;
        ++i_;
      } else if (c == '}') {
        if (prev == kComma) return false;
        ++i_;
        return true;
      } else if (is_key_start(c)) {
        if (prev == kPair) return false;
        prev = kPair;
        if (!key_value()) return false;
      } else {
        return false;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t depth_ = 0;
  std::optional<TomlGuardRefusal> trap_;
};

// ---------------------------------------------------------------------------
// Stand-ins.

// The code points whose whitespace lookup may be undefined: the table's
// range less the ones it takes for whitespace (line separators included,
// which the parser treats as line ends of its own).
bool needs_stand_in(char32_t cp) {
  return cp > 0xA0 && cp < 0xFEFF && !is_toml_library_whitespace(cp) && cp != 0x2028 &&
         cp != 0x2029;
}

constexpr size_t kStandInCandidates = 0x100000;  // every supplementary code point

}  // namespace

std::optional<TomlGuardRefusal> find_toml_assertion_trap(std::string_view text) {
  return TrapWalk(text).run();
}

Expected<TomlStandIns, TomlGuardRefusal> TomlStandIns::make(std::string_view text) {
  TomlStandIns out;
  std::vector<char32_t> originals;
  std::vector<char32_t> taken;  // supplementary code points the text names
  size_t first_swap = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = std::max<size_t>(1, utf8_decode_at(text, i, cp));
    if (needs_stand_in(cp)) {
      originals.push_back(cp);
      first_swap = std::min(first_swap, i);
    } else if (cp >= 0x10000) {
      taken.push_back(cp);
    } else if (cp == '\\' && i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
      // An escape anywhere (a comment too: telling them apart is not worth
      // it) names a code point a string may hold.
      const size_t digits = text[i + 1] == 'u' ? 4 : 8;
      char32_t v = 0;
      size_t k = 0;
      for (; k < digits && i + 2 + k < text.size(); ++k) {
        int d = hex_digit_value(text[i + 2 + k]);
        if (d < 0) break;
        v = v * 16 + static_cast<char32_t>(d);
      }
      if (k == digits) taken.push_back(v);
    }
    i += n;
  }
  if (originals.empty()) return out;
  std::sort(originals.begin(), originals.end());
  originals.erase(std::unique(originals.begin(), originals.end()), originals.end());
  std::sort(taken.begin(), taken.end());

  // Candidates in order: U+F0000..U+10FFFF (private use), then U+10000
  // upwards; noncharacters and code points the text names are skipped.
  std::vector<char32_t> stand_ins;
  stand_ins.reserve(originals.size());
  for (size_t k = 0; k < kStandInCandidates && stand_ins.size() < originals.size(); ++k) {
    char32_t c = k < 0x20000 ? 0xF0000 + static_cast<char32_t>(k)
                             : 0x10000 + static_cast<char32_t>(k - 0x20000);
    if ((c & 0xFFFE) != 0xFFFE && !std::binary_search(taken.begin(), taken.end(), c))
      stand_ins.push_back(c);
  }
  if (stand_ins.size() < originals.size())
    return unexpected(TomlGuardRefusal{
        first_swap, "the document holds too many distinct supplementary characters to be read"});

  out.swapped_.reserve(text.size() + 2 * originals.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = std::max<size_t>(1, utf8_decode_at(text, i, cp));
    if (needs_stand_in(cp)) {
      size_t at = std::lower_bound(originals.begin(), originals.end(), cp) - originals.begin();
      append_utf8(out.swapped_, stand_ins[at]);
    } else {
      out.swapped_.append(text.substr(i, n));
    }
    i += n;
  }
  for (size_t k = 0; k < originals.size(); ++k) out.pairs_.push_back({originals[k], stand_ins[k]});
  std::sort(out.pairs_.begin(), out.pairs_.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

const std::pair<char32_t, char32_t>* TomlStandIns::find_stand_in(char32_t cp) const {
  auto it = std::lower_bound(pairs_.begin(), pairs_.end(), cp,
                             [](const auto& p, char32_t v) { return p.second < v; });
  return it != pairs_.end() && it->second == cp ? &*it : nullptr;
}

bool TomlStandIns::holds_stand_in(std::string_view s) const {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8_decode_at(s, i, cp);
    if (n == 4 && find_stand_in(cp)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

void TomlStandIns::restore(std::string& s) const {
  if (empty() || !holds_stand_in(s)) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8_decode_at(s, i, cp);
    const auto* p = n == 4 ? find_stand_in(cp) : nullptr;
    if (p) {
      append_utf8(out, p->first);
    } else {
      out.append(s, i, n == 0 ? 1 : n);
    }
    i += n == 0 ? 1 : n;
  }
  s = std::move(out);
}

void TomlStandIns::restore_message(std::string& s) const {
  if (empty()) return;
  restore(s);
  // The parser names some code points as \UXXXXXXXX (eight digits above
  // U+FFFF, four below): a stand-in's becomes its original's.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 10 <= s.size() && s[i + 1] == 'U') {
      char32_t v = 0;
      size_t k = 0;
      for (; k < 8; ++k) {
        int d = hex_digit_value(s[i + 2 + k]);
        if (d < 0) break;
        v = v * 16 + static_cast<char32_t>(d);
      }
      const auto* p = k == 8 ? find_stand_in(v) : nullptr;
      if (p) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(p->first >> shift) & 0xF];
        i += 9;
        continue;
      }
    }
    out += s[i];
  }
  s = std::move(out);
}

}  // namespace vexl
