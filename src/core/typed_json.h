// Reading and writing of the core value types inside typed JSON records
// (records, envelopes, log entries, data-directory files).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/event_id.h"
#include "core/hybrid_timestamp.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace vexl::json {

void write_timestamp(std::string& out, const HybridTimestamp& ts);
// The free-form value form: an object {"logical", "wall_ms"}.
JsonValue timestamp_value(const HybridTimestamp& ts);
void write_event_id(std::string& out, const EventId& id);
template <class E>
void write_enum(std::string& out, E v) {
  write_string(out, json_name(v));
}

JResult<EventId> read_event_id(Reader& r);
JResult<std::vector<EventId>> read_event_id_list(Reader& r);
// Object {"wall_ms","logical"} in any order (other keys skipped) or the
// two-element array [wall_ms, logical].
JResult<HybridTimestamp> read_timestamp(Reader& r);
template <class E>
JResult<E> read_enum(Reader& r) {
  VEXL_ASSIGN_OR_RETURN(uint8_t code, read_variant(r, enum_names<E>().json));
  return static_cast<E>(code);
}
JResult<double> read_f64(Reader& r);
JResult<std::array<uint8_t, 32>> read_hash32(Reader& r);
void write_hash32(std::string& out, const std::array<uint8_t, 32>& h);

JsonError missing_field(Reader& r, std::string_view name);
JsonError duplicate_field(Reader& r, std::string_view name);
JsonError invalid_length(Reader& r, size_t got, std::string_view expected);

// An unsigned integer up to `max`, `what` naming the type in errors.
JResult<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view what);

// How a typed record reads: its fields in declaration order (at most 64),
// which must be present in object form, and how many values its array form
// needs at least (trailing optional fields may be left off there).
struct StructShape {
  std::string_view type_name;      // "struct X", in invalid-type errors
  std::string_view length_expect;  // "struct X with N elements"
  std::span<const std::string_view> names;
  uint64_t required;  // bit i set: names[i] is required
  size_t min_elements;
};

constexpr uint64_t first_fields(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Reads a typed record in object form (members in any order, unknown keys
// skipped, a repeated field refused, the first missing required field in
// declaration order reported) or array form (values in declaration order).
// `read_field(i)` reads field i at the reader's position.
template <class F>
JResult<void> read_struct(Reader& r, const StructShape& shape, F&& read_field) {
  const auto& names = shape.names;
  Reader::Kind k = r.peek();
  if (k == Reader::Kind::Object) {
    VEXL_TRY(r.begin_object());
    uint64_t seen = 0;
    std::string_view key;
    // Fields usually come in the declared order, so the search for a key
    // starts after the field read last; names are distinct, so where it
    // starts changes only what it costs.
    size_t expected = 0;
    while (true) {
      VEXL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
      if (!more) break;
      size_t f = names.size();
      for (size_t i = 0; i < names.size(); ++i) {
        const size_t at = expected + i < names.size() ? expected + i : expected + i - names.size();
        if (names[at] == key) {
          f = at;
          break;
        }
      }
      if (f == names.size()) {
        VEXL_TRY(r.skip_value());
        continue;
      }
      if (seen & (uint64_t{1} << f)) return unexpected(duplicate_field(r, names[f]));
      seen |= uint64_t{1} << f;
      expected = f + 1;
      VEXL_TRY(read_field(f));
    }
    uint64_t missing = shape.required & ~seen;
    if (missing) return unexpected(missing_field(r, names[__builtin_ctzll(missing)]));
    return {};
  }
  if (k == Reader::Kind::Array) {
    VEXL_TRY(r.begin_array());
    size_t n = 0;
    while (true) {
      VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      if (n == names.size())
        return unexpected(r.error(ErrorKind::InvalidLength,
                                  "trailing elements: expected " + std::string(shape.length_expect)));
      VEXL_TRY(read_field(n));
      ++n;
    }
    if (n < shape.min_elements) return unexpected(invalid_length(r, n, shape.length_expect));
    return {};
  }
  if (k == Reader::Kind::End)
    return unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
  return unexpected(r.invalid_type(shape.type_name));
}

// Reads a timestamp held as a free-form value (same rules as from text);
// errors carry no position.
JResult<HybridTimestamp> timestamp_from_value(const JsonValue& v);

}  // namespace vexl::json
