// Free-form JSON document values (payload, lineage, consent, provenance,
// relationship metadata, expected outcomes).
//
// Objects keep their members sorted by the byte order of their keys and hold
// each key once (the last occurrence in the input wins), so every writer
// emits them in sorted order; the chain hash depends on that.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexl {

class JsonValue;

class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;

  JsonObject() = default;
  // Takes members in input order: sorts them and keeps the last of equal keys.
  static JsonObject from_members(std::vector<Member> members);

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Inserts or replaces, keeping the order.
  void set(std::string key, JsonValue value);
  bool erase(std::string_view key);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::vector<Member> members_;
};

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  enum class Type : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(uint64_t u) : v_(u) {}
  // Non-negative integers are held as unsigned, as the reader holds them.
  JsonValue(int64_t i) {
    if (i >= 0)
      v_ = static_cast<uint64_t>(i);
    else
      v_ = i;
  }
  JsonValue(int i) : JsonValue(static_cast<int64_t>(i)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  static JsonValue object() { return JsonValue(JsonObject{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const {
    return type() == Type::U64 || type() == Type::I64 || type() == Type::F64;
  }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double (integers converted).
  double number_as_f64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Member lookup on an object; nullptr for other types or a missing key.
  const JsonValue* get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, JsonObject>
      v_;
};

// True when the value nests at most `levels` arrays/objects deep (a scalar
// nests 0 levels). Stops descending once the budget is spent.
bool nests_within(const JsonValue& v, int levels);

}  // namespace vexl
