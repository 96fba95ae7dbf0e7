#include "policy/policy_evaluator.h"

#include <chrono>
#include <mutex>

namespace vexl {

PolicyEvaluator::PolicyEvaluator()
    : global_slot_(std::make_shared<GlobalSlot>()),
      tenant_slots_(std::make_shared<TenantSlots>()) {}

namespace {

uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return static_cast<uint64_t>(ns / 1'000'000'000) * 1'000'000 +
         static_cast<uint64_t>(ns % 1'000'000'000) / 1000;
}

bool mode_applies(const PolicyRule& rule, OperatingMode mode) {
  if (!rule.modes) return true;
  for (OperatingMode m : *rule.modes)
    if (m == mode) return true;
  return false;
}

}  // namespace

Result<PolicyOutcome> PolicyEvaluator::evaluate(const CausalRecord& record,
                                                const PolicyContext& context) const {
  auto start = std::chrono::steady_clock::now();
  // No lock is held while rules are decided; the reference keeps the
  // policy seen at lookup alive even if its slot is replaced meanwhile.
  std::shared_ptr<const Policy> policy;
  {
    std::shared_lock lock(tenant_slots_->mu);
    if (!tenant_slots_->policies.empty()) {
      auto it = tenant_slots_->policies.find(std::string_view(record.tenant_id));
      if (it != tenant_slots_->policies.end()) policy = it->second;
    }
  }
  if (!policy) {
    std::shared_lock lock(global_slot_->mu);
    policy = global_slot_->policy;
  }
  PolicyOutcome outcome;
  if (policy) {
    for (const PolicyRule& rule : policy->rules) {
      if (!mode_applies(rule, context.mode)) continue;
      if (is_violated(rule.check, record, context))
        return unexpected(VexlError(
            VexlError::PolicyViolation{rule.on_violation, rule.name, rule.message}));
    }
    outcome.policies_applied.push_back(policy->id);
  }
  outcome.latency_us = elapsed_us(start);
  return outcome;
}

// Each slot operation releases the policy it takes out only after its lock
// is dropped, so freeing a large policy never blocks evaluations.
void PolicyEvaluator::set_global(Policy policy) {
  auto fresh = std::make_shared<const Policy>(std::move(policy));
  std::unique_lock lock(global_slot_->mu);
  global_slot_->policy.swap(fresh);
  lock.unlock();
}

void PolicyEvaluator::clear_global() {
  std::shared_ptr<const Policy> old;
  std::unique_lock lock(global_slot_->mu);
  global_slot_->policy.swap(old);
  lock.unlock();
}

bool PolicyEvaluator::has_global() const {
  std::shared_lock lock(global_slot_->mu);
  return global_slot_->policy != nullptr;
}

void PolicyEvaluator::set_for_tenant(std::string_view tenant_id, Policy policy) {
  auto fresh = std::make_shared<const Policy>(std::move(policy));
  std::unique_lock lock(tenant_slots_->mu);
  auto it = tenant_slots_->policies.find(tenant_id);
  if (it != tenant_slots_->policies.end())
    it->second.swap(fresh);
  else
    tenant_slots_->policies.emplace(std::string(tenant_id), std::move(fresh));
  lock.unlock();
}

bool PolicyEvaluator::clear_for_tenant(std::string_view tenant_id) {
  std::shared_ptr<const Policy> old;
  std::unique_lock lock(tenant_slots_->mu);
  auto it = tenant_slots_->policies.find(tenant_id);
  if (it == tenant_slots_->policies.end()) return false;
  old = std::move(it->second);
  tenant_slots_->policies.erase(it);
  lock.unlock();
  return true;
}

bool PolicyEvaluator::has_for_tenant(std::string_view tenant_id) const {
  std::shared_lock lock(tenant_slots_->mu);
  return tenant_slots_->policies.find(tenant_id) != tenant_slots_->policies.end();
}

size_t PolicyEvaluator::tenant_count() const {
  std::shared_lock lock(tenant_slots_->mu);
  return tenant_slots_->policies.size();
}

}  // namespace vexl
