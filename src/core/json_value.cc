#include "core/json_value.h"

namespace vexl {
namespace {
bool key_less(const JsonObject::Member& a, const JsonObject::Member& b) {
  return a.first < b.first;
}
}  // namespace

JsonObject JsonObject::from_members(std::vector<Member> members) {
  JsonObject o;
  bool sorted_unique = true;
  for (size_t i = 1; i < members.size(); ++i)
    if (!(members[i - 1].first < members[i].first)) {
      sorted_unique = false;
      break;
    }
  if (!sorted_unique) {
    // Stable sort keeps input order among equal keys; the last one wins.
    std::stable_sort(members.begin(), members.end(), key_less);
    size_t out = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  o.members_ = std::move(members);
  return o;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonObject*>(this)->find(key));
}

void JsonObject::set(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key)
    it->second = std::move(value);
  else
    members_.emplace(it, std::move(key), std::move(value));
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

double JsonValue::number_as_f64() const {
  switch (type()) {
    case Type::U64: return static_cast<double>(as_u64());
    case Type::I64: return static_cast<double>(as_i64());
    case Type::F64: return as_f64();
    default: return 0.0;
  }
}

bool nests_within(const JsonValue& v, int levels) {
  if (v.is_array()) {
    if (levels < 1) return false;
    for (const JsonValue& e : v.as_array())
      if (!nests_within(e, levels - 1)) return false;
    return true;
  }
  if (v.is_object()) {
    if (levels < 1) return false;
    for (const auto& m : v.as_object())
      if (!nests_within(m.second, levels - 1)) return false;
    return true;
  }
  return true;
}

}  // namespace vexl
