#include "core/enums.h"

#include "core/json_reader.h"

namespace vexl {

std::string EnumNames::expected_list() const { return json::one_of_list(json); }

namespace {
constexpr std::string_view kTypeJson[] = {"ephemeral", "session", "long_term",
                                          "artifact",  "summary", "hypothesis"};
constexpr std::string_view kTypeDebug[] = {"Ephemeral", "Session", "LongTerm",
                                           "Artifact",  "Summary", "Hypothesis"};
constexpr std::string_view kScopeJson[] = {"user", "workspace", "org", "public_template"};
constexpr std::string_view kScopeDebug[] = {"User", "Workspace", "Org", "PublicTemplate"};
constexpr std::string_view kDecisionJson[] = {"ALLOW", "CHALLENGE", "DEGRADE", "SANDBOX",
                                              "BLOCK"};
constexpr std::string_view kDecisionDebug[] = {"Allow", "Challenge", "Degrade", "Sandbox",
                                               "Block"};
}  // namespace

template <>
const EnumNames& enum_names<MemoryType>() {
  static const EnumNames n{kTypeJson, kTypeDebug};
  return n;
}
template <>
const EnumNames& enum_names<MemoryScope>() {
  static const EnumNames n{kScopeJson, kScopeDebug};
  return n;
}
template <>
const EnumNames& enum_names<DecisionLabel>() {
  static const EnumNames n{kDecisionJson, kDecisionDebug};
  return n;
}

}  // namespace vexl
