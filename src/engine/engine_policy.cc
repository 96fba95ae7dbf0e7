// The policy report and counts: evaluation without a write.
#include <chrono>

#include "engine/engine.h"

namespace vexl {

// Turns an evaluation error into report fields, so a refusal comes back as an ordinary return
// value.
PolicyCheckReport StorageEngine::check_policy(const CausalRecord& record,
                                              const PolicyContext& context) const {
  const auto start = std::chrono::steady_clock::now();
  PolicyCheckReport report;
  auto outcome = policies_->evaluate(record, context);
  if (outcome.ok()) {
    report.decision = DecisionLabel::Allow;
    report.policies_applied = std::move(outcome->policies_applied);
    report.latency_us = outcome->latency_us;
    return report;
  }
  // After an error of another kind, the decision, rule and message keep the values a new report
  // starts with.
  if (const auto* v = outcome.error().get_if<VexlError::PolicyViolation>()) {
    report.decision = v->decision;
    report.violated_rule = v->rule_name;
    report.message = v->message;
  }
  // The error path takes its latency from this clock, while the success path copies the one in the
  // outcome.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative count cast to unsigned would wrap to a huge latency; the conversion truncates, so
  // 1,999 ns gives 1.
  report.latency_us =
      elapsed.count() < 0
          ? 0
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return report;
}

bool StorageEngine::has_policy() const { return policies_->has_global(); }

size_t StorageEngine::tenant_policy_count() const { return policies_->tenant_count(); }

}  // namespace vexl
