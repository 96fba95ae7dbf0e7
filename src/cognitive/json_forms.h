// Small pieces shared by the JSON forms of the executive context and
// metamemory: an object writer that keeps declared key order, id and flag
// writers, the list and optional readers and the whole-text entry. Private
// to src/cognitive.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_id.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/typed_json.h"

namespace vexl::forms {

// Writes `"key":` with the separating comma for every key but the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    json::write_string(out_, k);
    out_ += ':';
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

inline void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

inline void write_ids(std::string& out, const std::vector<EventId>& ids) {
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    json::write_event_id(out, ids[i]);
  }
  out += ']';
}

inline void write_strings(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, items[i]);
  }
  out += ']';
}

inline void write_optional_id(std::string& out, const std::optional<EventId>& id) {
  if (id)
    json::write_event_id(out, *id);
  else
    out += "null";
}

inline JsonValue optional_id_value(const std::optional<EventId>& id) {
  return id ? JsonValue(id->to_string()) : JsonValue(nullptr);
}

inline JsonValue id_list_value(const std::vector<EventId>& ids) {
  JsonValue::Array out;
  out.reserve(ids.size());
  for (const EventId& id : ids) out.emplace_back(id.to_string());
  return JsonValue(std::move(out));
}

// A 32-bit number kept in a payload: widened, null when not finite.
inline JsonValue widened(float f) {
  return std::isfinite(f) ? JsonValue(static_cast<double>(f)) : JsonValue(nullptr);
}

inline bool unit_interval(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// Any JSON number read as 64 bits and narrowed once, so a magnitude beyond
// the 32-bit range becomes infinite instead of an error.
inline json::JResult<float> read_narrowed_f32(json::Reader& r) {
  VEXL_ASSIGN_OR_RETURN(double d, json::read_f64(r));
  return static_cast<float>(d);
}

// An id text, or null (also what the caller's absent key means).
inline json::JResult<std::optional<EventId>> read_optional_id(json::Reader& r) {
  if (r.take_null()) return std::optional<EventId>();
  VEXL_ASSIGN_OR_RETURN(EventId id, json::read_event_id(r));
  return std::optional<EventId>(id);
}

template <class T, class F>
json::JResult<std::vector<T>> read_list(json::Reader& r, F&& read_one) {
  if (r.peek() != json::Reader::Kind::Array) {
    if (r.peek() == json::Reader::Kind::End)
      return unexpected(r.error(json::ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(r.invalid_type("a sequence"));
  }
  VEXL_TRY(r.begin_array());
  std::vector<T> out;
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    VEXL_ASSIGN_OR_RETURN(T item, read_one(r));
    out.push_back(std::move(item));
  }
  return out;
}

// One value read by `read_one` from the whole text: only whitespace may
// follow.
template <class F>
auto parse_whole(std::string_view text, F&& read_one) -> decltype(read_one(std::declval<json::Reader&>())) {
  json::Reader r(text);
  auto value = read_one(r);
  if (!value.ok()) return value;
  VEXL_TRY(r.expect_end());
  return value;
}

}  // namespace vexl::forms
