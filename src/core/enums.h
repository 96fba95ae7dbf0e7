// The record's enumerations. Each is stored as one byte holding its code;
// codes follow declaration order and decide order wherever they take part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexl {

enum class MemoryType : uint8_t { Ephemeral, Session, LongTerm, Artifact, Summary, Hypothesis };
enum class MemoryScope : uint8_t { User, Workspace, Org, PublicTemplate };
enum class DecisionLabel : uint8_t { Allow, Challenge, Degrade, Sandbox, Block };

// The JSON names (and debug names) of one enumeration, in code order.
struct EnumNames {
  std::span<const std::string_view> json;
  std::span<const std::string_view> debug;  // empty when the type has none

  std::optional<uint8_t> find(std::string_view name) const {
    for (size_t i = 0; i < json.size(); ++i)
      if (json[i] == name) return static_cast<uint8_t>(i);
    return std::nullopt;
  }
  // "one of `a`, `b`, `c`": the expectation of an unknown-variant error.
  std::string expected_list() const;
};

template <class E>
const EnumNames& enum_names();
template <>
const EnumNames& enum_names<MemoryType>();
template <>
const EnumNames& enum_names<MemoryScope>();
template <>
const EnumNames& enum_names<DecisionLabel>();

template <class E>
std::string_view json_name(E v) {
  return enum_names<E>().json[static_cast<size_t>(v)];
}
template <class E>
std::string_view debug_name(E v) {
  return enum_names<E>().debug[static_cast<size_t>(v)];
}
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  auto code = enum_names<E>().find(name);
  return code ? std::optional<E>(static_cast<E>(*code)) : std::nullopt;
}

}  // namespace vexl
