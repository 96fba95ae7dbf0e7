/*
 * Checks that a JSON value has the type a field needs and converts it, or returns an error that
 * says what was found and what was expected. The readers share the error builders, which take
 * their description of the value from describe. They are the building blocks that record readers
 * call for each field, directly or through the templates in the header. List and map readers stop
 * at the first bad element and return its error alone.
 */
#include "skills/json_fields.h"

#include "core/json_writer.h"
#include "core/text.h"

namespace vexl::skills {

std::string describe(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case JsonValue::Type::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case JsonValue::Type::F64: {
      std::string text;
      // Uses the JSON writer's own number format; std::to_string would turn 1.5 into 1.500000 and
      // change the message.
      json::write_f64(text, v.as_f64());
      return "floating point `" + text + "`";
    }
    case JsonValue::Type::String: return "string " + debug_quote(v.as_string());
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "value";
}

JsonError invalid_type(const JsonValue& v, std::string_view expected) {
  return {json::ErrorKind::InvalidType,
          "invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

// For a value of an acceptable type but with unusable content, such as an object with two members
// where read_word needs one.
JsonError invalid_value(const JsonValue& v, std::string_view expected) {
  return {json::ErrorKind::InvalidValue,
          "invalid value: " + describe(v) + ", expected " + std::string(expected)};
}

JsonError missing_field(std::string_view name) {
  return {json::ErrorKind::MissingField, "missing field `" + std::string(name) + "`"};
}

JResult<std::string> read_text(const JsonValue& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

// Integers are accepted too, but beyond 2^53 they may be rounded, as a double can't hold each of
// them exactly.
JResult<double> read_f64(const JsonValue& v) {
  if (!v.is_number()) return unexpected(invalid_type(v, "f64"));
  return v.number_as_f64();
}

JResult<std::vector<std::string>> read_text_list(const JsonValue& v) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const JsonValue& item : v.as_array()) {
    VEXL_ASSIGN_OR_RETURN(std::string text, read_text(item));
    out.push_back(std::move(text));
  }
  return out;
}

JResult<std::map<std::string, std::string>> read_text_map(const JsonValue& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.as_object()) {
    VEXL_ASSIGN_OR_RETURN(std::string text, read_text(value));
    // emplace would keep an earlier entry, but object keys are unique, so no value is dropped.
    out.emplace(key, std::move(text));
  }
  return out;
}

JResult<UtcTime> read_time(const JsonValue& v) {
  if (!v.is_string())
    return unexpected(invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = parse_utc_time(v.as_string());
  // Text that fails to parse is reported as Custom with the parser's message alone, while a
  // non-string gets the usual type error.
  if (!t.ok()) return unexpected(JsonError{json::ErrorKind::Custom, std::move(t).error()});
  return t.value();
}

// The result is the word's position, which read_enum casts straight to the enum. The words must
// therefore stand in the order of the enum's values and number at most 256, or the index would
// wrap. Matching is exact, including case: with words a and b, both "b" and {"b": null} give 1.
JResult<uint8_t> read_word(const JsonValue& v, std::span<const std::string_view> words) {
  auto lookup = [&](const std::string& word) -> JResult<uint8_t> {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == word) return static_cast<uint8_t>(i);
    return unexpected(JsonError{json::ErrorKind::UnknownVariant,
                                "unknown variant `" + word + "`, expected " +
                                    json::one_of_list(words)});
  };
  if (v.is_string()) return lookup(v.as_string());
  if (v.is_object()) {
    const JsonObject& members = v.as_object();
    // This also rules out the empty object, for which reading *begin() below would be undefined.
    if (members.size() != 1) return unexpected(invalid_value(v, "map with a single key"));
    const auto& [word, payload] = *members.begin();
    // The word is looked up before its payload is checked, so {"x": 5} with an unknown x reports
    // the variant, not the 5.
    VEXL_ASSIGN_OR_RETURN(uint8_t index, lookup(word));
    // A unit variant carries nothing: only null may stand beside its name.
    if (!payload.is_null()) return unexpected(invalid_type(payload, "unit"));
    return index;
  }
  return unexpected(invalid_type(v, "string or map"));
}

}  // namespace vexl::skills
