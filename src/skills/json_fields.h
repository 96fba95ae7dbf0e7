// Reading the registry's typed records out of a free-form JSON value.
//
// The host hands records over as Python dicts that arrive as JsonValue, so
// records are read from the value tree, not from text: errors carry no
// position, and an object can never repeat a key (the value keeps the last).
// Messages follow the wording of the registry's earlier implementation, which
// hosts match on: "invalid type: string \"x\", expected a string", "missing
// field `skill_id`", "unknown variant `x`, expected one of `a`, `b`".
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/result.h"
#include "skills/utc_time.h"

namespace vexl::skills {

using json::JResult;
using json::JsonError;

// What a value is, as the messages name it: null, boolean `true`, integer
// `5`, floating point `1.5`, string "x" (quoted), sequence, map.
std::string describe(const JsonValue& v);
JsonError invalid_type(const JsonValue& v, std::string_view expected);
JsonError invalid_value(const JsonValue& v, std::string_view expected);
JsonError missing_field(std::string_view name);

JResult<std::string> read_text(const JsonValue& v);
// Any JSON number as a 64-bit float.
JResult<double> read_f64(const JsonValue& v);
JResult<std::vector<std::string>> read_text_list(const JsonValue& v);
// An object whose values are all texts; std::map orders keys by byte.
JResult<std::map<std::string, std::string>> read_text_map(const JsonValue& v);
// A date-time text (see utc_time.h); the parser's text on failure.
JResult<UtcTime> read_time(const JsonValue& v);
// One of `words`: the word as a string, or {"word": null}. Returns its index.
JResult<uint8_t> read_word(const JsonValue& v, std::span<const std::string_view> words);

template <class E>
JResult<E> read_enum(const JsonValue& v) {
  VEXL_ASSIGN_OR_RETURN(uint8_t code, read_word(v, enum_names<E>().json));
  return static_cast<E>(code);
}

// Stores a read value into a record's field, or passes the error on.
template <class T, class U>
JResult<void> set_from(T& field, JResult<U> read) {
  if (!read.ok()) return unexpected(std::move(read).error());
  field = std::move(read).value();
  return {};
}

// An optional field: null reads as none, anything else as `read` says.
template <class T, class F>
JResult<void> read_optional(const JsonValue& v, std::optional<T>& out, F&& read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return set_from(out, read(v));
}

// The shape of a record: its fields in declaration order, which of them an
// object must hold (bit i for field i), and how many leading values its array
// form needs at least (trailing fields with a default may be left off).
struct RecordShape {
  std::string_view type_name;      // "struct X"
  std::string_view length_expect;  // "struct X with N elements"
  std::span<const std::string_view> names;
  uint64_t required;
  size_t min_elements;
};

// Reads a record in object form (members in key order, unknown keys ignored,
// then the first missing required field in declaration order reported) or
// array form (values in declaration order). `read_field(i, value)` reads
// field i from `value`; fields not given keep what the caller preset.
template <class F>
JResult<void> read_record(const JsonValue& v, const RecordShape& shape, F&& read_field) {
  if (v.is_object()) {
    uint64_t seen = 0;
    for (const auto& [key, member] : v.as_object()) {
      size_t f = 0;
      while (f < shape.names.size() && shape.names[f] != key) ++f;
      if (f == shape.names.size()) continue;
      seen |= uint64_t{1} << f;
      VEXL_TRY(read_field(f, member));
    }
    const uint64_t missing = shape.required & ~seen;
    if (missing) return unexpected(missing_field(shape.names[__builtin_ctzll(missing)]));
    return {};
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    const size_t n = std::min(items.size(), shape.names.size());
    for (size_t i = 0; i < n; ++i) VEXL_TRY(read_field(i, items[i]));
    if (items.size() < shape.min_elements) {
      return unexpected(JsonError{json::ErrorKind::InvalidLength,
                                  "invalid length " + std::to_string(items.size()) +
                                      ", expected " + std::string(shape.length_expect)});
    }
    if (items.size() > shape.names.size()) {
      return unexpected(JsonError{json::ErrorKind::InvalidLength,
                                  "invalid length " + std::to_string(items.size()) +
                                      ", expected fewer elements in array"});
    }
    return {};
  }
  return unexpected(invalid_type(v, shape.type_name));
}

}  // namespace vexl::skills
