// PolicyCheck: the typed condition of one policy rule, the caller-supplied
// facts of one evaluation (PolicyContext) and is_violated, which decides a
// check against a record. Checks are read from TOML by the policy document
// reader (policy.cc); this header stays free of TOML types.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/causal_record.h"
#include "core/json_value.h"

namespace vexl {

// One byte; codes are the order of the names "manual", "semi_auto", "auto".
enum class OperatingMode : uint8_t { Manual, SemiAuto, Auto };

// Codes follow the order of the operator texts; see kPredicateOpNames.
enum class PredicateOp : uint8_t { Eq, Ne, Lt, Lte, Gt, Gte, Contains, NotContains };

std::string_view operating_mode_name(OperatingMode m);
// The three mode texts in code order.
std::span<const std::string_view> operating_mode_names();
std::optional<OperatingMode> operating_mode_from_name(std::string_view name);
std::string_view predicate_op_name(PredicateOp op);
// The eight operator texts in code order.
std::span<const std::string_view> predicate_op_names();
std::optional<PredicateOp> predicate_op_from_name(std::string_view name);

// Transparent hashing so a signal is found by a string_view without building
// a std::string: deciding a check allocates nothing.
struct SignalHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SignalMap = std::unordered_map<std::string, double, SignalHash, std::equal_to<>>;

struct PolicyContext {
  std::optional<std::string> current_regime;
  SignalMap signals;
  uint64_t cumulative_spend_cents = 0;
  uint64_t rate_per_second = 0;
  uint32_t open_position_count = 0;
  OperatingMode mode = OperatingMode::Manual;
};

class PolicyCheck {
 public:
  struct RiskCap {
    double max_risk;
  };
  struct BudgetCap {
    uint64_t max_cents;
  };
  struct BlockCapability {
    std::string capability;
  };
  struct NoSideEffects {};
  struct RateLimit {
    uint64_t max_per_second;
  };
  struct BlockScope {
    std::string scope;
  };
  struct FieldPredicate {
    std::string field;
    PredicateOp op;
    JsonValue value;
  };
  struct KillSwitch {
    std::string signal;
    double max_value;
  };
  struct RegimeGate {
    std::vector<std::string> allowed_regimes;
  };
  struct PositionLimit {
    uint32_t max_open;
  };
  struct AnyOf {
    std::vector<PolicyCheck> rules;
  };
  struct AllOf {
    std::vector<PolicyCheck> rules;
  };

  // Alternative order is the kind index 0..11 and the order of kKindNames.
  using Variant = std::variant<RiskCap, BudgetCap, BlockCapability, NoSideEffects, RateLimit,
                               BlockScope, FieldPredicate, KillSwitch, RegimeGate,
                               PositionLimit, AnyOf, AllOf>;

  template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, PolicyCheck>>>
  PolicyCheck(V v) : v_(std::move(v)) {}

  size_t kind_index() const { return v_.index(); }
  // The document's "type" text of this check.
  std::string_view kind_name() const;
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The twelve "type" texts in kind order.
  static std::span<const std::string_view> kind_names();

 private:
  Variant v_;
};

// True when the check holds for the record in the context. Pure; allocates
// nothing; nested checks stop at the first deciding result.
bool is_violated(const PolicyCheck& check, const CausalRecord& record,
                 const PolicyContext& context);

}  // namespace vexl
