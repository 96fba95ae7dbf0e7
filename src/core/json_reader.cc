/*
 * Reads JSON in one forward pass over in_, with pos_ as the cursor. peek() classifies the next
 * value by its first byte and the read methods consume it; containers are opened with begin_object
 * or begin_array and walked with next_key or next_element until these return false, which is also
 * what consumes the closing bracket and lowers depth_. Numbers stay text tokens until a conversion
 * such as to_unsigned or to_value picks a type. The take_ array methods are shortcuts that leave
 * the array unread when they fail, so the general path can still take it. Errors get their line
 * and column from pos_.
 */
#include "core/json_reader.h"

#include "core/json_scan.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vexl::json {

namespace {

// Where a JSON number starting at p ends: `stop` is its end when `ok`, else
// where the grammar failed (a digit was due). `integral` is false once a
// fraction or an exponent is met.
struct NumberExtent {
  const char* stop;
  bool ok;
  bool integral;
};

// Checks only the number's own grammar and leaves what follows to the caller: "12abc" stops at `a`
// with ok true. "-12.5e3" is taken whole with integral false, and "1." fails at its end, where a
// digit was due.
NumberExtent number_extent(const char* p, const char* end) {
  auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
  auto digits = [&] {
    while (digit()) ++p;
  };
  bool integral = true;
  if (p < end && *p == '-') ++p;
  if (!digit()) return {p, false, integral};
  if (*p == '0') {
    // A leading zero must stand alone: "01" fails at the 1, while "0.1" and "0e1" go on.
    ++p;
    if (digit()) return {p, false, integral};
  } else {
    digits();
  }
  if (p < end && *p == '.') {
    integral = false;
    ++p;
    if (!digit()) return {p, false, integral};
    digits();
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit()) return {p, false, integral};
    digits();
  }
  return {p, true, integral};
}

}  // namespace

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError Reader::error(ErrorKind kind, std::string message) const {
  JsonError e;
  e.kind = kind;
  e.message = std::move(message);
  // Position of the last byte looked at, 1-based; computed only on failure.
  size_t p = pos_ < in_.size() ? pos_ : in_.size();
  size_t line = 1, col = 0;
  for (size_t i = 0; i < p; ++i) {
    if (in_[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  // Counts the byte at pos_ itself. In "[1,x]" with pos_ at 3, the column is 4; at the end of
  // "[1," or on a newline nothing is added, so the column stays that of the byte before. Columns
  // count bytes, not characters.
  if (pos_ < in_.size() && in_[pos_] != '\n') ++col;
  e.line = line;
  e.column = col;
  return e;
}

// Skips white space, then looks at one byte without consuming it, so repeated calls agree and pos_
// is left on the value's first byte. "nul" still reports Null; read_literal checks the full word.
Reader::Kind Reader::peek() {
  skip_ws();
  if (pos_ >= in_.size()) return Kind::End;
  switch (in_[pos_]) {
    case 'n': return Kind::Null;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return Kind::Bad;
  }
}

std::string Reader::describe_next() {
  switch (peek()) {
    case Kind::Null: return "null";
    case Kind::True: return "boolean `true`";
    case Kind::False: return "boolean `false`";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::String: {
      // The string is really read, to quote it in the message, then pos_ goes back so the error
      // points at the value's start. A malformed string is just called "string".
      size_t save = pos_;
      std::string s;
      auto r = read_string_impl(&s);
      pos_ = save;
      return r.ok() ? "string \"" + s + "\"" : "string";
    }
    case Kind::Number: {
      size_t save = pos_;
      // Only the position needs restoring: the token's text is a view of the input and stays valid
      // after pos_ moves back.
      auto n = read_number();
      pos_ = save;
      if (!n.ok()) return "number";
      return std::string(n->integral ? "integer `" : "floating point `") + std::string(n->text) +
             "`";
    }
    default: return "invalid token";
  }
}

JsonError Reader::invalid_type(std::string_view expected) {
  // What stands here is no JSON value at all: that is a syntax error.
  Kind k = peek();
  if (k == Kind::End) return error(ErrorKind::Syntax, "EOF while parsing a value");
  if (k == Kind::Bad) return error(ErrorKind::Syntax, "expected value");
  std::string what = describe_next();
  return error(ErrorKind::InvalidType,
               "invalid type: " + what + ", expected " + std::string(expected));
}

JResult<void> Reader::open(char c) {
  Kind k = peek();
  // End must be ruled out before the next line indexes in_ at pos_.
  if (k == Kind::End) return unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
  if (in_[pos_] != c)
    return unexpected(invalid_type(c == '{' ? "an object" : "an array"));
  // Besides limiting nesting, this bounds the recursion of skip_impl and read_value_impl, which
  // open containers through here, and keeps the index into first_ at kMaxDepth or less.
  if (depth_ >= kMaxDepth)
    return unexpected(error(ErrorKind::DepthLimit, "recursion limit exceeded"));
  ++pos_;
  ++depth_;
  // The container just opened has had no member yet, so next_key or next_element must not expect a
  // comma. The outer container's flag sits at a lower index and is untouched.
  first_[depth_] = true;
  return {};
}

JResult<void> Reader::begin_object() { return open('{'); }
JResult<void> Reader::begin_array() { return open('['); }

// An array at the reader's position whose elements `element(p, end, out)`
// reads one at a time (advancing p, appending to out, false for an element
// it does not take), with JSON white space and commas between them: taken
// whole when every element reads and, unless `exact` is SIZE_MAX, there are
// `exact` of them; otherwise out is cut back and the position left as it was.
template <class Out, class Element>
bool Reader::take_plain_array(Out& out, size_t exact, const Element& element) {
  skip_ws();
  // An array at the depth limit is left to open(), which reports the error. depth_ itself is not
  // raised, since the array is consumed whole within this call.
  if (pos_ >= in_.size() || in_[pos_] != '[' || depth_ >= kMaxDepth) return false;
  // `out` may already hold data: only what is appended from here on is counted against `exact` or
  // cut on failure.
  const size_t kept = out.size();
  const char* p = in_.data() + pos_ + 1;
  const char* const end = in_.data() + in_.size();
  auto skip_blanks = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  // Room for every element up to the first ']' (one more than its commas),
  // so the elements are not copied again as the array grows.
  if (const void* close = std::memchr(p, ']', static_cast<size_t>(end - p)))
    out.reserve(kept + 1 +
                static_cast<size_t>(std::count(p, static_cast<const char*>(close), ',')));
  auto fail = [&] {
    out.resize(kept);
    return false;
  };
  skip_blanks();
  if (p < end && *p == ']') {
    ++p;
  } else {
    while (true) {
      if (!element(p, end, out)) return fail();
      skip_blanks();
      if (p >= end) return fail();
      if (*p == ',') {
        // After a comma the loop demands another element, so "[1,]" fails when the element reader
        // meets the bracket.
        ++p;
        skip_blanks();
        continue;
      }
      if (*p != ']') return fail();
      ++p;
      break;
    }
  }
  if (exact != SIZE_MAX && out.size() - kept != exact) return fail();
  // The position moves only on success; after a failure the caller can read the same array again
  // from its opening bracket, through begin_array.
  pos_ = static_cast<size_t>(p - in_.data());
  return true;
}

// Takes plain decimal integers from 0 to 255; a sign, fraction or exponent makes the whole array
// fail.
bool Reader::take_byte_array(std::string& out, size_t exact) {
  return take_plain_array(out, exact, [](const char*& p, const char* end, std::string& bytes) {
    if (p >= end || *p < '0' || *p > '9') return false;
    unsigned v = static_cast<unsigned>(*p++ - '0');
    // After a 0 no more digits are read, so "07" fails on the 7, which is neither comma nor
    // bracket. Otherwise at most three digits are taken: "255" builds 2, 25, 255, and a fourth
    // digit is refused before `v` could overflow.
    if (v != 0) {
      for (int digits = 1; p < end && *p >= '0' && *p <= '9'; ++digits) {
        if (digits == 3) return false;
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
      }
      if (v > 255) return false;
    }
    bytes.push_back(static_cast<char>(v));
    return true;
  });
}

bool Reader::take_f32_array(std::vector<float>& out) {
  return take_plain_array(out, SIZE_MAX, [](const char*& p, const char* end,
                                            std::vector<float>& floats) {
    const char* start = p;
    // The grammar is checked first because from_chars alone accepts text JSON forbids, such as
    // "inf", "01" or "1.".
    const NumberExtent number = number_extent(p, end);
    if (!number.ok) return false;
    p = number.stop;
    float v = 0;
    const auto res = std::from_chars(start, p, v);
    // An out-of-range number fails the shortcut rather than being settled here; to_f32 tells
    // underflow, which becomes zero, from overflow, which is an error.
    if (res.ec != std::errc() || res.ptr != p || !std::isfinite(v)) return false;
    floats.push_back(v);
    return true;
  });
}

// Returns true with the colon consumed, so the caller must read or skip exactly one value before
// calling again. False means the object is closed. `key` may point into key_buf_, which a later
// key can overwrite; copy it to keep it past the next call.
JResult<bool> Reader::next_key(std::string_view& key) {
  skip_ws();
  if (pos_ >= in_.size())
    return unexpected(error(ErrorKind::Syntax, "EOF while parsing an object"));
  char c = in_[pos_];
  // Before the first member either a key or the closing brace may come; afterwards a comma must
  // precede each key. The flag is cleared on the first call.
  if (first_[depth_]) {
    first_[depth_] = false;
    if (c == '}') {
      ++pos_;
      --depth_;
      return false;
    }
  } else {
    if (c == '}') {
      ++pos_;
      // Back to the enclosing container, whose own flag was already cleared when it handed out
      // this value.
      --depth_;
      return false;
    }
    if (c != ',')
      return unexpected(error(ErrorKind::Syntax, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ < in_.size() && in_[pos_] == '}')
      return unexpected(error(ErrorKind::Syntax, "trailing comma"));
  }
  VEXL_TRY(read_key(key));
  skip_ws();
  if (pos_ >= in_.size())
    return unexpected(error(ErrorKind::Syntax, "EOF while parsing an object"));
  if (in_[pos_] != ':') return unexpected(error(ErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return true;
}

// Works like next_key without the key: true leaves the element for the caller to read or skip. If
// the input ends right after a comma, the result is still true and reading the element reports the
// end of input.
JResult<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= in_.size())
    return unexpected(error(ErrorKind::Syntax, "EOF while parsing a list"));
  char c = in_[pos_];
  if (first_[depth_]) {
    first_[depth_] = false;
    if (c == ']') {
      ++pos_;
      --depth_;
      return false;
    }
    return true;
  }
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (c != ',') return unexpected(error(ErrorKind::Syntax, "expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (pos_ < in_.size() && in_[pos_] == ']')
    return unexpected(error(ErrorKind::Syntax, "trailing comma"));
  return true;
}

JResult<void> Reader::read_key(std::string_view& key) {
  if (pos_ >= in_.size() || in_[pos_] != '"')
    return unexpected(error(ErrorKind::Syntax, "key must be a string"));
  // Fast path: a key without escapes or non-ASCII bytes is a view of the input.
  size_t start = pos_ + 1;
  size_t i = start;
  while (i < in_.size()) {
    auto c = static_cast<uint8_t>(in_[i]);
    if (c == '"' ) {
      key = in_.substr(start, i - start);
      pos_ = i + 1;
      return {};
    }
    // pos_ has not moved yet, so the slow path below starts again from the opening quote and
    // decodes or rejects whatever stopped the scan.
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  key_buf_.clear();
  VEXL_TRY(read_string_impl(&key_buf_));
  // This view is good only until key_buf_ is reused by another key that needs decoding.
  key = key_buf_;
  return {};
}

namespace {

// Value of the four hex digits at `p`, or -1 when fewer than four bytes are left or one is not a
// hex digit: "00e9" gives 233.
int hex4(std::string_view s, size_t p) {
  if (p + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = p; i < p + 4; ++i) {
    int d = hex_digit_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

JResult<void> Reader::read_string_impl(std::string* out) {
  // Expects pos_ at the opening quote.
  ++pos_;
  // `run` marks the first byte not yet copied; bytes are appended in runs, when an escape or the
  // closing quote ends one. For `ab\ncd` that is "ab", the newline, then "cd". A null `out` checks
  // the string without storing it, and after an error `out` may hold the part already decoded.
  size_t run = pos_;
  auto flush = [&](size_t upto) {
    if (out) out->append(in_.data() + run, upto - run);
  };
  while (true) {
    // Plain ASCII, the bulk of most strings, passes a word at a time.
    while (in_.size() - pos_ >= 8) {
      uint64_t w;
      // memcpy loads the word without requiring alignment. When a word is not plain, the code
      // below handles one byte or one escape, then the word loop is tried again.
      std::memcpy(&w, in_.data() + pos_, sizeof w);
      if (word_leaves_plain_ascii(w)) break;
      pos_ += 8;
    }
    if (pos_ >= in_.size()) {
      return unexpected(error(ErrorKind::Syntax, "EOF while parsing a string"));
    }
    auto c = static_cast<uint8_t>(in_[pos_]);
    if (c == '"') {
      flush(pos_);
      ++pos_;
      return {};
    }
    if (c < 0x20)
      return unexpected(
          error(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      char32_t cp;
      // A multi-byte character is only validated and stepped over; its bytes stay in the current
      // run and are copied with it.
      size_t n = utf8_decode_at(in_, pos_, cp);
      if (n == 0) return unexpected(error(ErrorKind::Syntax, "invalid UTF-8 in string"));
      pos_ += n;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    flush(pos_);
    ++pos_;
    if (pos_ >= in_.size())
      return unexpected(error(ErrorKind::Syntax, "EOF while parsing a string"));
    char e = in_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': {
        // pos_ is now on the first hex digit, past the backslash and the `u`.
        int hi = hex4(in_, pos_);
        if (hi < 0) return unexpected(error(ErrorKind::Syntax, "invalid escape"));
        pos_ += 4;
        uint32_t cp = static_cast<uint32_t>(hi);
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return unexpected(error(ErrorKind::Syntax, "lone trailing surrogate in hex escape"));
        // A leading surrogate must be followed at once by an escaped trailing one; together they
        // make one code point. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
            return unexpected(error(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
          int lo = hex4(in_, pos_ + 2);
          if (lo < 0) return unexpected(error(ErrorKind::Syntax, "invalid escape"));
          if (lo < 0xDC00 || lo > 0xDFFF)
            return unexpected(error(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
          // Six bytes: the second escape's backslash, its `u` and four digits.
          pos_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        break;
      }
      default: return unexpected(error(ErrorKind::Syntax, "invalid escape"));
    }
    if (simple && out) out->push_back(simple);
    // The next run starts after the escape, whose source bytes must not be copied.
    run = pos_;
  }
}

JResult<void> Reader::read_string_into(std::string& out) {
  Kind k = peek();
  if (k != Kind::String) {
    if (k == Kind::End) return unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(invalid_type("a string"));
  }
  // Appends to `out` without clearing it first.
  return read_string_impl(&out);
}

JResult<std::string> Reader::read_string() {
  std::string s;
  VEXL_TRY(read_string_into(s));
  return s;
}

JResult<NumberToken> Reader::read_number() {
  Kind k = peek();
  if (k != Kind::Number) {
    if (k == Kind::End) return unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(invalid_type("a number"));
  }
  NumberToken n;
  const size_t start = pos_;
  const char* begin = in_.data();
  const NumberExtent number = number_extent(begin + pos_, begin + in_.size());
  // Moved before the check so that the error points where a digit was due: in "1.x" that is the x.
  pos_ = static_cast<size_t>(number.stop - begin);
  if (!number.ok) return unexpected(error(ErrorKind::Syntax, "invalid number"));
  n.negative = in_[start] == '-';
  n.integral = number.integral;
  // A view of the input, not a copy: the token must not outlive the text being read.
  n.text = in_.substr(start, pos_ - start);
  return n;
}

JResult<void> Reader::read_literal(std::string_view lit) {
  // substr stops at the end of the input, so a cut-off "nul" compares unequal without reading past
  // it. The byte after the word is not examined: in "nullx" the x is left for the next call to
  // refuse.
  if (in_.substr(pos_, lit.size()) != lit)
    return unexpected(error(ErrorKind::Syntax, "expected value"));
  pos_ += lit.size();
  return {};
}

JResult<bool> Reader::read_bool() {
  Kind k = peek();
  if (k == Kind::True) {
    VEXL_TRY(read_literal("true"));
    return true;
  }
  if (k == Kind::False) {
    VEXL_TRY(read_literal("false"));
    return false;
  }
  if (k == Kind::End) return unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
  return unexpected(invalid_type("a boolean"));
}

JResult<void> Reader::read_null() {
  Kind k = peek();
  if (k == Kind::Null) return read_literal("null");
  if (k == Kind::End) return unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
  return unexpected(invalid_type("null"));
}

// False consumes nothing but white space, also for a word that starts with n but is not null, so
// the caller can still read the value or report it.
bool Reader::take_null() {
  if (peek() != Kind::Null) return false;
  return read_literal("null").ok();
}

JResult<void> Reader::skip_value() { return skip_impl(); }

JResult<void> Reader::skip_impl() {
  switch (peek()) {
    case Kind::Null: return read_literal("null");
    case Kind::True: return read_literal("true");
    case Kind::False: return read_literal("false");
    case Kind::Number: {
      // Only the grammar is checked: a skipped number may be too large for any of the conversions.
      VEXL_TRY(read_number());
      return {};
    }
    case Kind::String: return read_string_impl(nullptr);
    case Kind::Array: {
      VEXL_TRY(begin_array());
      while (true) {
        VEXL_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) return {};
        VEXL_TRY(skip_impl());
      }
    }
    case Kind::Object: {
      VEXL_TRY(begin_object());
      std::string_view key;
      while (true) {
        VEXL_ASSIGN_OR_RETURN(bool more, next_key(key));
        if (!more) return {};
        VEXL_TRY(skip_impl());
      }
    }
    case Kind::End: return unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    default: return unexpected(error(ErrorKind::Syntax, "expected value"));
  }
}

JResult<JsonValue> Reader::read_value() { return read_value_impl(); }

// Builds the tree by recursion, at most as deep as open() allows. An error anywhere below is
// returned at once and the partly built containers are dropped.
JResult<JsonValue> Reader::read_value_impl() {
  switch (peek()) {
    case Kind::Null:
      VEXL_TRY(read_literal("null"));
      return JsonValue();
    case Kind::True:
      VEXL_TRY(read_literal("true"));
      return JsonValue(true);
    case Kind::False:
      VEXL_TRY(read_literal("false"));
      return JsonValue(false);
    case Kind::Number: {
      VEXL_ASSIGN_OR_RETURN(NumberToken n, read_number());
      // Converted straight after reading, while pos_ still stands just behind the number, because
      // a range error takes its position from the reader.
      return to_value(*this, n);
    }
    case Kind::String: {
      std::string s;
      VEXL_TRY(read_string_impl(&s));
      return JsonValue(std::move(s));
    }
    case Kind::Array: {
      VEXL_TRY(begin_array());
      JsonValue::Array arr;
      while (true) {
        VEXL_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) break;
        VEXL_ASSIGN_OR_RETURN(JsonValue v, read_value_impl());
        arr.push_back(std::move(v));
      }
      return JsonValue(std::move(arr));
    }
    case Kind::Object: {
      VEXL_TRY(begin_object());
      std::vector<JsonObject::Member> members;
      std::string_view key;
      while (true) {
        VEXL_ASSIGN_OR_RETURN(bool more, next_key(key));
        if (!more) break;
        // Copied before the value is read: a nested object may reuse key_buf_, to which the view
        // can point.
        std::string k(key);
        VEXL_ASSIGN_OR_RETURN(JsonValue v, read_value_impl());
        members.emplace_back(std::move(k), std::move(v));
      }
      return JsonValue(JsonObject::from_members(std::move(members)));
    }
    case Kind::End: return unexpected(error(ErrorKind::Syntax, "EOF while parsing a value"));
    default: return unexpected(error(ErrorKind::Syntax, "expected value"));
  }
}

// For use after the top-level value: white space may follow it, anything else is an error.
JResult<void> Reader::expect_end() {
  skip_ws();
  if (pos_ != in_.size())
    return unexpected(error(ErrorKind::TrailingCharacters, "trailing characters"));
  return {};
}

// ---- number conversions ----

JResult<uint64_t> to_unsigned(Reader& r, const NumberToken& n, uint64_t max,
                              std::string_view expected) {
  // Judged by spelling, not by value: "1.0" and "1e3" are refused though they are whole numbers.
  if (!n.integral)
    return unexpected(r.error(ErrorKind::InvalidType, "invalid type: floating point `" +
                                                          std::string(n.text) + "`, expected " +
                                                          std::string(expected)));
  // The sign alone decides, so "-0" is refused here, while to_value turns it into 0.
  if (n.negative)
    return unexpected(r.error(ErrorKind::InvalidValue, "invalid value: integer `" +
                                                           std::string(n.text) + "`, expected " +
                                                           std::string(expected)));
  uint64_t v = 0;
  auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  // Text too large for 64 bits and a value above `max` give the same error.
  if (res.ec != std::errc() || v > max)
    return unexpected(r.error(ErrorKind::InvalidValue, "invalid value: integer `" +
                                                           std::string(n.text) + "`, expected " +
                                                           std::string(expected)));
  return v;
}

namespace {

// Whether an out-of-range decimal text is below the smallest subnormal
// (underflow) rather than above the largest finite value.
bool is_underflow(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  size_t e = text.find_first_of("eE");
  std::string_view mant = text.substr(0, e);
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  // Decimal exponent of the first non-zero digit of the mantissa.
  long lead;
  size_t k = ip.find_first_not_of('0');
  if (k != std::string_view::npos) {
    // "123" has its first non-zero digit in the hundreds, so lead is 2; for "0.00012" the
    // fraction's index 3 gives -4 below.
    lead = static_cast<long>(ip.size() - 1 - k);
  } else {
    k = fp.find_first_not_of('0');
    if (k == std::string_view::npos) return true;  // zero
    lead = -static_cast<long>(k + 1);
  }
  long exp = 0;
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // Stops accumulating once the exponent reaches a million, so a very long one cannot overflow
    // `exp`; only the sign of the final sum matters.
    for (; i < text.size(); ++i)
      if (exp < 1000000) exp = exp * 10 + (text[i] - '0');
    if (neg) exp = -exp;
  }
  // The sign is enough because the caller asks only about text already found out of range:
  // "0.00012e-400" gives -4 - 400, an underflow, and "123e400" gives 2 + 400, an overflow.
  return lead + exp < 0;
}

template <class F>
JResult<F> to_float(Reader& r, const NumberToken& n, const char* what) {
  F v{};
  const char* b = n.text.data();
  const char* e = b + n.text.size();
  auto res = std::from_chars(b, e, v);
  if (res.ec == std::errc::result_out_of_range) {
    // A number too small for the type is not an error: it becomes zero and keeps its sign.
    if (is_underflow(n.text)) return n.negative ? -F(0) : F(0);
    return unexpected(r.error(ErrorKind::InvalidValue,
                              "number out of range: `" + std::string(n.text) + "` is beyond the " +
                                  what + " range"));
  }
  if (res.ec != std::errc() || res.ptr != e || !std::isfinite(v))
    return unexpected(r.error(ErrorKind::InvalidValue,
                              "number out of range: `" + std::string(n.text) + "` is beyond the " +
                                  what + " range"));
  return v;
}

}  // namespace

JResult<double> to_f64(Reader& r, const NumberToken& n) {
  return to_float<double>(r, n, "64-bit float");
}

JResult<float> to_f32(Reader& r, const NumberToken& n) {
  // Parsed directly as a float, so the decimal text is rounded once rather than first to a double
  // and then again.
  return to_float<float>(r, n, "32-bit float");
}

// Picks the type from the text: unsigned for integers from 0 up, signed for negative ones, and
// double for fractions, exponents and integers that fit neither 64-bit type.
JResult<JsonValue> to_value(Reader& r, const NumberToken& n) {
  if (n.integral) {
    std::string_view digits = n.negative ? n.text.substr(1) : n.text;
    uint64_t mag = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (res.ec == std::errc()) {
      if (!n.negative || mag == 0) return JsonValue(mag);
      // The magnitude 2^63 is allowed because the smallest int64_t is -2^63. Subtracting in
      // unsigned arithmetic avoids signed overflow: for "-5", 0 - 5 wraps to 2^64 - 5, which
      // converts to -5.
      if (mag <= uint64_t{1} << 63)
        return JsonValue(static_cast<int64_t>(0 - mag));
    }
  }
  VEXL_ASSIGN_OR_RETURN(double d, to_f64(r, n));
  return JsonValue(d);
}

JResult<JsonValue> parse(std::string_view text) {
  Reader r(text);
  VEXL_ASSIGN_OR_RETURN(JsonValue v, r.read_value());
  // Without this, text such as "1 2" would be accepted as 1.
  VEXL_TRY(r.expect_end());
  return v;
}

std::string one_of_list(std::span<const std::string_view> names) {
  std::string list = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += '`';
    list += names[i];
    list += '`';
  }
  return list;
}

// Accepts either "name" or {"name": null} and returns the name's index in `names`. The order of
// `names` therefore fixes the codes, and the list must have at most 256 entries for the index to
// fit in uint8_t.
JResult<uint8_t> read_variant(Reader& r, std::span<const std::string_view> names) {
  auto unknown = [&](std::string_view got) {
    return r.error(ErrorKind::UnknownVariant,
                   "unknown variant `" + std::string(got) + "`, expected " + one_of_list(names));
  };
  auto lookup = [&](std::string_view s) -> std::optional<uint8_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return static_cast<uint8_t>(i);
    return std::nullopt;
  };
  Reader::Kind k = r.peek();
  if (k == Reader::Kind::String) {
    std::string s;
    VEXL_TRY(r.read_string_into(s));
    auto code = lookup(s);
    if (!code) return unexpected(unknown(s));
    return *code;
  }
  if (k == Reader::Kind::Object) {
    VEXL_TRY(r.begin_object());
    std::string_view key;
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more)
      return unexpected(r.error(ErrorKind::InvalidValue,
                                "invalid value: empty map, expected a variant name"));
    // Looked up while `key` is still valid, since the second next_key call may overwrite it.
    auto code = lookup(key);
    if (!code) return unexpected(unknown(key));
    if (!r.take_null())
      return unexpected(r.invalid_type("unit variant"));
    // Has to return false: this call checks that there is no second member and also consumes the
    // closing brace, leaving the reader behind the object.
    VEXL_ASSIGN_OR_RETURN(more, r.next_key(key));
    if (more)
      return unexpected(r.error(ErrorKind::InvalidValue,
                                "invalid value: map with more than one member, expected a "
                                "variant name"));
    return *code;
  }
  if (k == Reader::Kind::End)
    return unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
  return unexpected(r.invalid_type("variant identifier"));
}

}  // namespace vexl::json
