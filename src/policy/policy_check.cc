#include "policy/policy_check.h"

#include <array>
#include <cstddef>

#include "core/enums.h"

namespace vexl {

namespace {

constexpr std::array<std::string_view, 3> kModeNames = {"manual", "semi_auto", "auto"};
constexpr std::array<std::string_view, 8> kOpNames = {"eq",  "ne",  "lt",       "lte",
                                                      "gt",  "gte", "contains", "not_contains"};
constexpr std::array<std::string_view, 12> kKindNames = {
    "risk_cap",   "budget_cap",  "block_capability", "no_side_effects",
    "rate_limit", "block_scope", "field_predicate",  "kill_switch",
    "regime_gate", "position_limit", "any_of",        "all_of"};
static_assert(kKindNames.size() == std::variant_size_v<PolicyCheck::Variant>);
constexpr std::array<std::string_view, 3> kSideEffectPrefixes = {"writes:", "spend:",
                                                                 "network:external:send"};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool field_predicate_violated(const PolicyCheck::FieldPredicate& c, const JsonValue& payload) {
  const JsonValue* p = payload.get(c.field);
  if (p == nullptr) return false;  // not an object, or the key is absent
  const JsonValue& v = c.value;
  switch (c.op) {
    // JsonValue equality compares the held alternative first, so an integer
    // never equals a float and unsigned never equals signed.
    case PredicateOp::Eq:
      return *p == v;
    case PredicateOp::Ne:
      return !(*p == v);
    case PredicateOp::Lt:
    case PredicateOp::Lte:
    case PredicateOp::Gt:
    case PredicateOp::Gte: {
      if (!p->is_number() || !v.is_number()) return false;
      double a = p->number_as_f64(), b = v.number_as_f64();
      switch (c.op) {
        case PredicateOp::Lt: return a < b;
        case PredicateOp::Lte: return a <= b;
        case PredicateOp::Gt: return a > b;
        default: return a >= b;
      }
    }
    case PredicateOp::Contains:
      return p->is_string() && v.is_string() &&
             p->as_string().find(v.as_string()) != std::string::npos;
    case PredicateOp::NotContains:
      return !(p->is_string() && v.is_string() &&
               p->as_string().find(v.as_string()) != std::string::npos);
  }
  return false;
}

}  // namespace

std::string_view operating_mode_name(OperatingMode m) {
  return kModeNames[static_cast<size_t>(m)];
}
std::span<const std::string_view> operating_mode_names() { return kModeNames; }
std::optional<OperatingMode> operating_mode_from_name(std::string_view name) {
  for (size_t i = 0; i < kModeNames.size(); ++i)
    if (kModeNames[i] == name) return static_cast<OperatingMode>(i);
  return std::nullopt;
}
std::string_view predicate_op_name(PredicateOp op) { return kOpNames[static_cast<size_t>(op)]; }
std::span<const std::string_view> predicate_op_names() { return kOpNames; }
std::optional<PredicateOp> predicate_op_from_name(std::string_view name) {
  for (size_t i = 0; i < kOpNames.size(); ++i)
    if (kOpNames[i] == name) return static_cast<PredicateOp>(i);
  return std::nullopt;
}

std::span<const std::string_view> PolicyCheck::kind_names() { return kKindNames; }

std::string_view PolicyCheck::kind_name() const { return kind_names()[v_.index()]; }

bool is_violated(const PolicyCheck& check, const CausalRecord& record,
                 const PolicyContext& context) {
  using C = PolicyCheck;
  const auto& v = check.variant();
  switch (v.index()) {
    case 0: {
      double risk = record.risk_score.value_or(0.0);
      return risk > std::get<C::RiskCap>(v).max_risk;  // false with NaN
    }
    case 1: {
      uint64_t cost = record.est_cost_cents.value_or(0);
      uint64_t sum = cost + context.cumulative_spend_cents;
      // Saturate: a wrapped sum would look small and let an over-budget
      // write through.
      if (sum < cost) sum = UINT64_MAX;
      return sum > std::get<C::BudgetCap>(v).max_cents;
    }
    case 2: {
      const std::string& cap = std::get<C::BlockCapability>(v).capability;
      for (const auto& c : record.capabilities)
        if (c == cap) return true;
      return false;
    }
    case 3:
      for (const auto& c : record.capabilities)
        for (std::string_view prefix : kSideEffectPrefixes)
          if (starts_with(c, prefix)) return true;
      return false;
    case 4:
      return context.rate_per_second > std::get<C::RateLimit>(v).max_per_second;
    case 5:
      return json_name(record.scope) == std::get<C::BlockScope>(v).scope;
    case 6:
      return field_predicate_violated(std::get<C::FieldPredicate>(v), record.payload);
    case 7: {
      const auto& k = std::get<C::KillSwitch>(v);
      auto it = context.signals.find(std::string_view(k.signal));
      return it != context.signals.end() && it->second > k.max_value;
    }
    case 8: {
      if (!context.current_regime) return false;
      for (const auto& r : std::get<C::RegimeGate>(v).allowed_regimes)
        if (r == *context.current_regime) return false;
      return true;
    }
    case 9:
      return context.open_position_count >= std::get<C::PositionLimit>(v).max_open;
    case 10:
      for (const auto& c : std::get<C::AnyOf>(v).rules)
        if (is_violated(c, record, context)) return true;
      return false;
    case 11: {
      const auto& rules = std::get<C::AllOf>(v).rules;
      if (rules.empty()) return false;
      for (const auto& c : rules)
        if (!is_violated(c, record, context)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace vexl
