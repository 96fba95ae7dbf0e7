/*
 * Moves timestamps, event ids and 32-byte hashes between their in-memory types and JSON. The
 * writers append to a caller's string, while the readers pull tokens from a shared Reader and so
 * advance its position as they go. A reader peeks at the kind of the next value before it consumes
 * anything, so a wrong kind is reported under the name of the expected type. Failures come back as
 * a JsonError inside the JResult, and the first one ends the read. The three small error builders
 * keep the wording the same wherever a field or an element count is wrong.
 */
#include "core/typed_json.h"

#include <cstring>

namespace vexl::json {

void write_timestamp(std::string& out, const HybridTimestamp& ts) {
  out += "{\"wall_ms\":";
  write_u64(out, ts.wall_ms);
  out += ",\"logical\":";
  write_u64(out, ts.logical);
  out.push_back('}');
}

// Sets the keys in the opposite order to write_timestamp; read_timestamp takes either, since it
// matches members by name.
JsonValue timestamp_value(const HybridTimestamp& ts) {
  JsonObject o;
  o.set("logical", JsonValue(static_cast<uint64_t>(ts.logical)));
  o.set("wall_ms", JsonValue(ts.wall_ms));
  return JsonValue(std::move(o));
}

// The quotes are added by hand and nothing is escaped, so the text that append_to produces must
// need no JSON escaping.
void write_event_id(std::string& out, const EventId& id) {
  out.push_back('"');
  id.append_to(out);
  out.push_back('"');
}

JResult<EventId> read_event_id(Reader& r) {
  if (r.peek() != Reader::Kind::String) {
    if (r.peek() == Reader::Kind::End)
      return unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(r.invalid_type("a formatted UUID string"));
  }
  // Reused: a record and a manifest read thousands of ids, each too long
  // for a string's inline buffer.
  thread_local std::string s;
  // Drops the previous id's text while the buffer stays allocated for this one.
  s.clear();
  VEXL_TRY(r.read_string_into(s));
  std::string why;
  auto id = EventId::parse(s, &why);
  if (!id) return unexpected(r.error(ErrorKind::Custom, "UUID parsing failed: " + why));
  return *id;
}

// Keeps the order of the array and any duplicates; an empty array gives an empty vector. One bad
// id fails the whole list, and the ids read before it are dropped.
JResult<std::vector<EventId>> read_event_id_list(Reader& r) {
  if (r.peek() != Reader::Kind::Array) return unexpected(r.invalid_type("a sequence"));
  VEXL_TRY(r.begin_array());
  std::vector<EventId> out;
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    VEXL_ASSIGN_OR_RETURN(EventId id, read_event_id(r));
    out.push_back(id);
  }
  return out;
}

JsonError missing_field(Reader& r, std::string_view name) {
  return r.error(ErrorKind::MissingField, "missing field `" + std::string(name) + "`");
}

JsonError duplicate_field(Reader& r, std::string_view name) {
  return r.error(ErrorKind::DuplicateField, "duplicate field `" + std::string(name) + "`");
}

// `got` is the number of elements read before the array ended: the timestamp [5] reports "invalid
// length 1, expected struct HybridTimestamp with 2 elements".
JsonError invalid_length(Reader& r, size_t got, std::string_view expected) {
  return r.error(ErrorKind::InvalidLength,
                 "invalid length " + std::to_string(got) + ", expected " + std::string(expected));
}

JResult<HybridTimestamp> read_timestamp(Reader& r) {
  constexpr std::string_view kWhat = "struct HybridTimestamp";
  Reader::Kind k = r.peek();
  HybridTimestamp ts;
  if (k == Reader::Kind::Object) {
    VEXL_TRY(r.begin_object());
    bool have_wall = false, have_logical = false;
    std::string_view key;
    while (true) {
      VEXL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
      if (!more) break;
      if (key == "wall_ms") {
        // Tested before the value is read, so a repeated key fails whatever its value is and
        // cannot replace the first one.
        if (have_wall) return unexpected(duplicate_field(r, "wall_ms"));
        VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
        VEXL_ASSIGN_OR_RETURN(ts.wall_ms, to_unsigned(r, n, UINT64_MAX, "u64"));
        have_wall = true;
      } else if (key == "logical") {
        if (have_logical) return unexpected(duplicate_field(r, "logical"));
        VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
        // The bound makes the narrowing cast below lossless: 65535 is the largest value that fits.
        VEXL_ASSIGN_OR_RETURN(uint64_t l, to_unsigned(r, n, 0xFFFF, "u16"));
        ts.logical = static_cast<uint16_t>(l);
        have_logical = true;
      } else {
        VEXL_TRY(r.skip_value());
      }
    }
    // With both fields absent, as in {}, wall_ms is the one reported.
    if (!have_wall) return unexpected(missing_field(r, "wall_ms"));
    if (!have_logical) return unexpected(missing_field(r, "logical"));
    return ts;
  }
  if (k == Reader::Kind::Array) {
    VEXL_TRY(r.begin_array());
    constexpr std::string_view kLen = "struct HybridTimestamp with 2 elements";
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return unexpected(invalid_length(r, 0, kLen));
    VEXL_ASSIGN_OR_RETURN(NumberToken w, r.read_number());
    VEXL_ASSIGN_OR_RETURN(ts.wall_ms, to_unsigned(r, w, UINT64_MAX, "u64"));
    VEXL_ASSIGN_OR_RETURN(more, r.next_element());
    if (!more) return unexpected(invalid_length(r, 1, kLen));
    VEXL_ASSIGN_OR_RETURN(NumberToken l, r.read_number());
    VEXL_ASSIGN_OR_RETURN(uint64_t lv, to_unsigned(r, l, 0xFFFF, "u16"));
    ts.logical = static_cast<uint16_t>(lv);
    // Asks once more after the second element, since a longer array is refused rather than cut
    // short.
    VEXL_ASSIGN_OR_RETURN(more, r.next_element());
    if (more) return unexpected(r.error(ErrorKind::InvalidLength, "trailing elements: "
                                                                  "expected " + std::string(kLen)));
    return ts;
  }
  if (k == Reader::Kind::End)
    return unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
  return unexpected(r.invalid_type(kWhat));
}

JResult<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view what) {
  if (r.peek() != Reader::Kind::Number) return unexpected(r.invalid_type(what));
  VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
  return to_unsigned(r, n, max, what);
}

JResult<double> read_f64(Reader& r) {
  if (r.peek() != Reader::Kind::Number) {
    if (r.peek() == Reader::Kind::End)
      return unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(r.invalid_type("f64"));
  }
  VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
  return to_f64(r, n);
}

JResult<std::array<uint8_t, 32>> read_hash32(Reader& r) {
  constexpr std::string_view kLen = "an array of length 32";
  if (r.peek() != Reader::Kind::Array) {
    if (r.peek() == Reader::Kind::End)
      return unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(r.invalid_type(kLen));
  }
  std::array<uint8_t, 32> h{};
  {
    std::string plain;
    // Shortcut for a plain array of exactly 32 bytes. When it declines, the loop below starts over
    // from begin_array, so the reader must then still stand before the array.
    if (r.take_byte_array(plain, 32)) {
      std::memcpy(h.data(), plain.data(), 32);
      return h;
    }
  }
  VEXL_TRY(r.begin_array());
  for (size_t i = 0; i < 32; ++i) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    // Here i equals the count already stored: an array of 31 numbers stops at i = 31 and reports
    // length 31.
    if (!more) return unexpected(invalid_length(r, i, kLen));
    if (r.peek() != Reader::Kind::Number) return unexpected(r.invalid_type("u8"));
    VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
    VEXL_ASSIGN_OR_RETURN(uint64_t b, to_unsigned(r, n, 255, "u8"));
    h[i] = static_cast<uint8_t>(b);
  }
  VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
  if (more)
    return unexpected(r.error(ErrorKind::InvalidLength,
                              "trailing elements: expected an array of length 32"));
  return h;
}

void write_hash32(std::string& out, const std::array<uint8_t, 32>& h) {
  write_byte_array(out, h);
}

// Writes the value out as text and parses that, so the rules of read_timestamp for object and
// array form, duplicates and ranges hold here without a second copy of them.
JResult<HybridTimestamp> timestamp_from_value(const JsonValue& v) {
  std::string text = to_string(v);
  Reader r(text);
  auto ts = read_timestamp(r);
  if (!ts.ok()) {
    JsonError e = std::move(ts).error();
    // The position refers to the temporary text, which the caller never sees, so it is cleared.
    e.line = e.column = 0;
    return unexpected(std::move(e));
  }
  return ts;
}

}  // namespace vexl::json
