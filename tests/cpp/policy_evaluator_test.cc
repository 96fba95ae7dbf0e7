// The evaluator: slot choice (tenant over global), rule order, labels, the
// mode filter, slot operations, and evaluations racing slot replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "policy/policy_evaluator.h"

namespace vexl {
namespace {

using C = PolicyCheck;

PolicyRule rule(std::string name, DecisionLabel label, PolicyCheck check,
                std::optional<std::vector<OperatingMode>> modes = std::nullopt) {
  return PolicyRule{name, name + " message", label, std::move(modes), std::move(check)};
}

Policy policy(std::string id, std::vector<PolicyRule> rules) {
  return Policy{std::move(id), "1", "d", std::move(rules)};
}

CausalRecord record(std::string tenant, std::optional<double> risk = std::nullopt) {
  CausalRecord r;
  r.tenant_id = std::move(tenant);
  r.risk_score = risk;
  return r;
}

const C kAlways = C::PositionLimit{0};  // fires in every context
const C kNever = C::AnyOf{{}};

struct Verdict {
  bool allowed;
  std::vector<std::string> applied;    // when allowed
  std::string rule;                    // when refused
  DecisionLabel label = DecisionLabel::Allow;
};

Verdict run(const PolicyEvaluator& ev, const CausalRecord& rec, const PolicyContext& ctx = {}) {
  auto r = ev.evaluate(rec, ctx);
  if (r.ok()) {
    EXPECT_EQ(r->decision, DecisionLabel::Allow);
    return {true, r->policies_applied, "", DecisionLabel::Allow};
  }
  auto* v = r.error().get_if<VexlError::PolicyViolation>();
  EXPECT_NE(v, nullptr) << r.error().message();
  if (!v) return {};
  EXPECT_EQ(v->message, v->rule_name + " message");
  return {false, {}, v->rule_name, v->decision};
}

TEST(PolicyEvaluator, SlotChoiceAndOutcomes) {
  PolicyEvaluator ev;
  auto none = run(ev, record("t1"));
  EXPECT_TRUE(none.allowed);
  EXPECT_TRUE(none.applied.empty());

  ev.set_global(policy("p1", {rule("g-risk", DecisionLabel::Block, C::RiskCap{0.5})}));
  EXPECT_EQ(run(ev, record("t1", 0.1)).applied, std::vector<std::string>{"p1"});
  EXPECT_EQ(run(ev, record("t1", 0.9)).rule, "g-risk");

  ev.set_for_tenant("t1", policy("t1-pol", {rule("t-never", DecisionLabel::Block, kNever)}));
  // A tenant with its own policy is never judged by the global one.
  EXPECT_EQ(run(ev, record("t1", 0.9)).applied, std::vector<std::string>{"t1-pol"});
  EXPECT_EQ(run(ev, record("t2", 0.9)).rule, "g-risk");
  // Tenant ids are compared byte for byte.
  EXPECT_EQ(run(ev, record("T1", 0.9)).rule, "g-risk");

  EXPECT_TRUE(ev.clear_for_tenant("t1"));
  EXPECT_FALSE(ev.clear_for_tenant("t1"));
  EXPECT_EQ(run(ev, record("t1", 0.9)).rule, "g-risk");
  ev.clear_global();
  auto cleared = run(ev, record("t1", 0.9));
  EXPECT_TRUE(cleared.allowed);
  EXPECT_TRUE(cleared.applied.empty());

  ev.set_global(policy("empty", {}));
  EXPECT_EQ(run(ev, record("t1")).applied, std::vector<std::string>{"empty"});
}

TEST(PolicyEvaluator, FirstFiringRuleAndItsLabel) {
  struct Case {
    const char* name;
    std::vector<PolicyRule> rules;
    PolicyContext ctx;
    bool allowed;
    const char* rule;
    DecisionLabel label;
  };
  using M = OperatingMode;
  PolicyContext auto_ctx;
  auto_ctx.mode = M::Auto;
  const Case cases[] = {
      {"first of two firing",
       {rule("a", DecisionLabel::Block, kAlways), rule("b", DecisionLabel::Sandbox, kAlways)},
       {}, false, "a", DecisionLabel::Block},
      {"later rule after quiet one",
       {rule("a", DecisionLabel::Block, kNever), rule("b", DecisionLabel::Degrade, kAlways)},
       {}, false, "b", DecisionLabel::Degrade},
      {"ALLOW label still refuses", {rule("a", DecisionLabel::Allow, kAlways)}, {}, false, "a",
       DecisionLabel::Allow},
      {"CHALLENGE label", {rule("a", DecisionLabel::Challenge, kAlways)}, {}, false, "a",
       DecisionLabel::Challenge},
      {"auto-only rule skipped in manual",
       {rule("a", DecisionLabel::Block, kAlways, std::vector<M>{M::Auto})}, {}, true, "",
       DecisionLabel::Allow},
      {"auto-only rule fires in auto",
       {rule("a", DecisionLabel::Block, kAlways, std::vector<M>{M::Auto})}, auto_ctx, false,
       "a", DecisionLabel::Block},
      {"no mode list fires", {rule("a", DecisionLabel::Block, kAlways)}, {}, false, "a",
       DecisionLabel::Block},
      {"empty mode list never fires",
       {rule("a", DecisionLabel::Block, kAlways, std::vector<M>{})}, auto_ctx, true, "",
       DecisionLabel::Allow},
      {"manual, auto fires in manual",
       {rule("a", DecisionLabel::Block, kAlways, std::vector<M>{M::Manual, M::Auto})}, {}, false,
       "a", DecisionLabel::Block},
      {"skipped rule lets the next decide",
       {rule("a", DecisionLabel::Block, kAlways, std::vector<M>{M::SemiAuto}),
        rule("b", DecisionLabel::Sandbox, kAlways)},
       {}, false, "b", DecisionLabel::Sandbox},
      // The write path's default context: context-only checks stay quiet.
      {"default context",
       {rule("rate", DecisionLabel::Block, C::RateLimit{0}),
        rule("kill", DecisionLabel::Block, C::KillSwitch{"loss", -1.0}),
        rule("regime", DecisionLabel::Block, C::RegimeGate{{}}),
        rule("budget", DecisionLabel::Block, C::BudgetCap{0})},
       {}, true, "", DecisionLabel::Allow},
  };
  for (const auto& c : cases) {
    PolicyEvaluator ev;
    ev.set_global(policy("p", c.rules));
    auto v = run(ev, record("t"), c.ctx);
    EXPECT_EQ(v.allowed, c.allowed) << c.name;
    EXPECT_EQ(v.rule, c.rule) << c.name;
    EXPECT_EQ(v.label, c.label) << c.name;
  }
}

TEST(PolicyEvaluator, ViolationTextAndSlotQueries) {
  PolicyEvaluator ev;
  ev.set_global(policy("p", {PolicyRule{"r", "too risky", DecisionLabel::Sandbox, std::nullopt,
                                        kAlways}}));
  auto r = ev.evaluate(record("t"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Policy violation: Sandbox \xE2\x80\x94 too risky");

  EXPECT_TRUE(ev.has_global());
  EXPECT_FALSE(ev.has_for_tenant("a"));
  EXPECT_EQ(ev.tenant_count(), 0u);
  ev.set_for_tenant("a", policy("first", {rule("old", DecisionLabel::Block, kAlways)}));
  ev.set_for_tenant("b", policy("b", {}));
  EXPECT_EQ(ev.tenant_count(), 2u);
  // Replacing a tenant's policy replaces it wholly and keeps the count.
  ev.set_for_tenant("a", policy("second", {}));
  EXPECT_EQ(ev.tenant_count(), 2u);
  EXPECT_EQ(run(ev, record("a")).applied, std::vector<std::string>{"second"});
  EXPECT_TRUE(ev.has_for_tenant("a"));
  EXPECT_FALSE(ev.has_for_tenant("A"));
  ev.clear_global();
  EXPECT_FALSE(ev.has_global());
}

TEST(PolicyEvaluator, ReadsPoliciesFromDocuments) {
  auto doc = Policy::from_toml(
      "[meta]\nid = \"ops-guard\"\nversion = \"3\"\ndescription = \"x\"\n"
      "[[rules]]\nname = \"risk-ceiling\"\nmessage = \"risk score above 0.8\"\n"
      "on_violation = \"BLOCK\"\ntype = \"risk_cap\"\nmax_risk = 0.8\n"
      "[[rules]]\nname = \"quiet\"\nmessage = \"q\"\non_violation = \"SANDBOX\"\n"
      "modes = [\"auto\", \"semi_auto\"]\ntype = \"no_side_effects\"\n");
  ASSERT_TRUE(doc.ok()) << doc.error().display;
  PolicyEvaluator ev;
  ev.set_global(*doc);
  auto rec = record("t", 0.5);
  rec.capabilities = {"writes:db"};
  EXPECT_EQ(run(ev, rec).applied, std::vector<std::string>{"ops-guard"});
  PolicyContext semi;
  semi.mode = OperatingMode::SemiAuto;
  auto v = ev.evaluate(rec, semi);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().get_if<VexlError::PolicyViolation>()->rule_name, "quiet");
  rec.risk_score = 0.81;
  EXPECT_EQ(ev.evaluate(rec, semi).error().get_if<VexlError::PolicyViolation>()->rule_name,
            "risk-ceiling");
}

// Evaluations racing replacements see either whole policy, never a mix:
// policy A fires rule "a" and policy B allows with id "B".
TEST(PolicyEvaluatorConcurrency, ReplacementDuringEvaluation) {
  PolicyEvaluator ev;
  auto a = policy("A", {rule("a", DecisionLabel::Block, kAlways)});
  auto b = policy("B", {rule("b-quiet", DecisionLabel::Block, kNever)});
  ev.set_global(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      ev.set_global(i % 2 ? a : b);
      ev.set_for_tenant("x", i % 2 ? b : a);
      if (i % 7 == 0) ev.clear_for_tenant("x");
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      auto rec = record(t == 0 ? "x" : "y");
      while (!stop) {
        auto r = ev.evaluate(rec, {});
        bool ok = r.ok() ? r->policies_applied == std::vector<std::string>{"B"}
                         : r.error().get_if<VexlError::PolicyViolation>()->rule_name == "a";
        if (!ok) ++bad;
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vexl
