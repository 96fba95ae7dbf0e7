// Compact JSON writing: the one text form of records, log entries and
// free-form values. Appends to a growing buffer and cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace vexl::json {

// Quotation mark and backslash escaped; \b \f \n \r \t short forms; other
// characters below U+0020 as \u00xx (lower-case hex); everything else, U+007F
// and non-ASCII included, as its UTF-8 bytes.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, uint64_t v);
// A JSON array of the bytes' decimal values, [] when empty.
void write_byte_array(std::string& out, std::span<const uint8_t> bytes);
void write_i64(std::string& out, int64_t v);
// Shortest text that reads back to the same double; plain decimal form when
// the first significant digit's decimal exponent is in [-5, 15], else
// exponent form (1e+16, 2.5e-7). Non-finite values are written as null.
void write_f64(std::string& out, double v);
// The same for a 32-bit float, plain form for exponents in [-6, 12].
void write_f32(std::string& out, float v);
// A free-form value, objects in sorted key order, no whitespace.
void write_value(std::string& out, const JsonValue& v);
std::string to_string(const JsonValue& v);

// Two-space indented form with ": " after keys, as the data directory's
// human-readable files use. Objects in sorted key order.
void write_value_pretty(std::string& out, const JsonValue& v, int indent = 0);

}  // namespace vexl::json
