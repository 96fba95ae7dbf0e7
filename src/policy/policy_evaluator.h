// PolicyEvaluator: the active policies of one store, a global slot and one
// slot per tenant, and the evaluation of a record against the one that
// applies. Each slot has its own reader-writer lock; evaluate holds at most
// one of them, in read mode, only while it takes a policy out.
//
// Slots hold immutable policies behind shared pointers: an evaluation takes
// a reference instead of a deep copy, which gives the same guarantee (it
// works on the policy it saw at lookup, whatever replaces it later) without
// copying every rule on every write. A replaced policy is released when its
// last evaluation ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/error.h"
#include "core/locks.h"
#include "policy/policy.h"
#include "policy/policy_check.h"

namespace vexl {

// The result of an evaluation in which no rule fired.
struct PolicyOutcome {
  std::vector<std::string> policies_applied;  // the applied policy's id, or empty
  DecisionLabel decision = DecisionLabel::Allow;
  uint64_t latency_us = 0;
};

class PolicyEvaluator {
 public:
  PolicyEvaluator();

  // The outcome, or VexlError::PolicyViolation for the first rule that fires
  // (with the rule's own label, ALLOW included). No other error.
  Result<PolicyOutcome> evaluate(const CausalRecord& record, const PolicyContext& context) const;

  void set_global(Policy policy);
  void clear_global();
  bool has_global() const;

  void set_for_tenant(std::string_view tenant_id, Policy policy);
  bool clear_for_tenant(std::string_view tenant_id);
  bool has_for_tenant(std::string_view tenant_id) const;
  size_t tenant_count() const;

 private:
  struct GlobalSlot {
    mutable ReadMostlyLock mu;  // read at every write
    std::shared_ptr<const Policy> policy;
  };
  struct TenantSlots {
    mutable ReadMostlyLock mu;  // read at every write
    std::map<std::string, std::shared_ptr<const Policy>, std::less<>> policies;
  };
  std::shared_ptr<GlobalSlot> global_slot_;
  std::shared_ptr<TenantSlots> tenant_slots_;
};

}  // namespace vexl
