// Reading and writing of the core value types inside typed JSON records
// (records, envelopes, log entries, data-directory files).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

// Reads a timestamp held as a free-form value (same rules as from text);
// errors carry no position.
JResult<HybridTimestamp> timestamp_from_value(const JsonValue& v);

}  // namespace vexl::json
