// Policy: a parsed policy document (a [meta] table and an ordered list of
// rules, each with one typed check). Policy::from_toml reads TOML text; a
// document that cannot be read gives one PolicyDocumentError whose display
// text is a five-line frame pointing at the offending bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/result.h"
#include "policy/policy_check.h"

namespace vexl {

struct PolicyRule {
  std::string name;
  std::string message;
  DecisionLabel on_violation = DecisionLabel::Block;
  // Absent: the rule applies in every mode. Present: document order,
  // duplicates kept; an empty list never applies.
  std::optional<std::vector<OperatingMode>> modes;
  PolicyCheck check = PolicyCheck::NoSideEffects{};
};

// Why a document was refused and where. Offsets are byte offsets into the
// text after a leading byte-order mark; line and column count from 1, the
// column in characters.
struct PolicyDocumentError {
  size_t begin = 0, end = 0;
  size_t line = 1, column = 1;
  std::string message;  // the frame's last line
  std::string display;  // the five-line frame, each line ending in "\n"
};

struct Policy {
  std::string id;
  std::string version;
  std::string description;
  std::vector<PolicyRule> rules;

  // Reads a whole document. No state is read or changed.
  static Expected<Policy, PolicyDocumentError> from_toml(std::string_view text);
};

// Nesting allowed for checks (any_of / all_of inside each other) and for
// the dotted keys and table headers of one key path (a header's dots plus
// those of a key under it): a deeper document is refused with a positioned
// error rather than risking the stack. The number of keys is not limited.
inline constexpr size_t kMaxPolicyCheckDepth = 64;
inline constexpr size_t kMaxPolicyKeyDots = 1024;

}  // namespace vexl
