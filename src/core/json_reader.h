// A strict streaming JSON reader. Typed readers (records, envelopes, log
// entries, files of the data directory) pull tokens from it field by field
// without building a document tree; only free-form values become JsonValue.
//
// Strictness: RFC 8259 syntax only; strings must be valid UTF-8 with no raw
// control characters and no lone surrogate escapes; one document nests at
// most 127 arrays/objects (the 128th that opens is refused).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "core/result.h"

namespace vexl::json {

enum class ErrorKind : uint8_t {
  Syntax,
  InvalidType,
  InvalidValue,
  UnknownVariant,
  InvalidLength,
  MissingField,
  DuplicateField,
  TrailingCharacters,
  DepthLimit,
  Custom,
};

struct JsonError {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;
  size_t line = 0;  // 0: no position (errors of reading an in-memory value)
  size_t column = 0;

  // The message, followed by " at line L column C" when there is a position.
  std::string to_string() const;
};

template <class T>
using JResult = Expected<T, JsonError>;

struct NumberToken {
  std::string_view text;
  bool negative = false;
  bool integral = true;  // no fraction and no exponent
};

constexpr int kMaxDepth = 127;

class Reader {
 public:
  enum class Kind : uint8_t { Null, True, False, Number, String, Array, Object, End, Bad };

  explicit Reader(std::string_view input) : in_(input) {}

  // Skips whitespace and classifies the next token without consuming it.
  Kind peek();

  JResult<void> begin_object();
  // Inside an object: true with `key` set (valid until the next call) and
  // the ':' consumed, or false once the closing brace is consumed.
  JResult<bool> next_key(std::string_view& key);
  JResult<void> begin_array();
  // Inside an array: true when an element follows, false once ']' is consumed.
  JResult<bool> next_element();

  JResult<void> read_string_into(std::string& out);
  JResult<std::string> read_string();
  JResult<NumberToken> read_number();
  JResult<bool> read_bool();
  JResult<void> read_null();
  // Consumes null and returns true, or returns false leaving other tokens.
  bool take_null();
  // Consumes an array of integers 0..255 written plainly (digits, commas and
  // JSON white space between them, no leading zeros), appending the bytes to
  // `out`, and returns true; leaves anything else, and an array of other
  // than `exact` elements when `exact` is given, untouched (out as it was)
  // and returns false, for the element-by-element reading and its errors.
  bool take_byte_array(std::string& out, size_t exact = SIZE_MAX);
  // Consumes an array of JSON numbers that each read as a finite 32-bit
  // float, appending them to `out`, and returns true; leaves anything else
  // (another token, a number out of that range) untouched and returns false,
  // for the element-by-element reading and its errors.
  bool take_f32_array(std::vector<float>& out);
  JResult<void> skip_value();
  JResult<JsonValue> read_value();
  // Only whitespace may remain.
  JResult<void> expect_end();

  JsonError error(ErrorKind kind, std::string message) const;
  // An invalid-type error naming what the next value is and what was expected.
  JsonError invalid_type(std::string_view expected);

  size_t offset() const { return pos_; }
  // Moves past the next `bytes` bytes, which the caller found to hold one
  // whole value and read apart from this reader (a long list's elements on
  // the pool): what skip_value does, without reading them again.
  void skip_read_apart(size_t bytes) { pos_ = std::min(in_.size(), pos_ + bytes); }

 private:
  JResult<void> open(char c);
  JResult<void> read_key(std::string_view& key);
  JResult<void> read_literal(std::string_view lit);
  JResult<void> read_string_impl(std::string* out);
  JResult<JsonValue> read_value_impl();
  JResult<void> skip_impl();
  // The frame of take_byte_array and take_f32_array (defined beside them).
  template <class Out, class Element>
  bool take_plain_array(Out& out, size_t exact, const Element& element);
  void skip_ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  // Describes the next value (consuming nothing) for invalid-type errors.
  std::string describe_next();

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool first_[kMaxDepth + 1] = {};
  std::string key_buf_;
};

// Number conversions. Errors are positioned at the reader's current offset.
JResult<uint64_t> to_unsigned(Reader& r, const NumberToken& n, uint64_t max,
                              std::string_view expected);
// Correctly rounded; an integer is converted; underflow reads as +-0.0;
// overflow is an invalid-value error.
JResult<double> to_f64(Reader& r, const NumberToken& n);
// Read directly as a 32-bit float (rounding once); overflow is refused.
JResult<float> to_f32(Reader& r, const NumberToken& n);
// A free-form number: unsigned, negative (signed) or float by its text; an
// integer beyond 64 bits is held as a float.
JResult<JsonValue> to_value(Reader& r, const NumberToken& n);

// Parses one whole document (nothing but whitespace may follow).
JResult<JsonValue> parse(std::string_view text);

// "one of `a`, `b`, `c`": what an unknown-variant error expected.
std::string one_of_list(std::span<const std::string_view> names);

// Reading helpers for typed readers.
// Reads a JSON string that must equal one of `names` (code order) or a
// one-member object {"name": null}; returns the index.
JResult<uint8_t> read_variant(Reader& r, std::span<const std::string_view> names);

}  // namespace vexl::json
