// Deciding every check kind at its boundaries, and reading every kind's keys
// from a document (types, ranges, missing keys, ignored keys).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "policy/policy.h"
#include "policy/policy_check.h"

namespace vexl {
namespace {

using C = PolicyCheck;

CausalRecord record() {
  CausalRecord r;
  r.tenant_id = "t1";
  r.payload = JsonValue::object();
  return r;
}

JsonValue obj(std::vector<JsonObject::Member> m) {
  return JsonValue(JsonObject::from_members(std::move(m)));
}

struct DecideCase {
  const char* name;
  PolicyCheck check;
  CausalRecord rec;
  PolicyContext ctx;
  bool violated;
};

CausalRecord with_risk(std::optional<double> r) {
  auto rec = record();
  rec.risk_score = r;
  return rec;
}
CausalRecord with_cost(std::optional<uint32_t> c) {
  auto rec = record();
  rec.est_cost_cents = c;
  return rec;
}
CausalRecord with_caps(std::vector<std::string> caps) {
  auto rec = record();
  rec.capabilities = std::move(caps);
  return rec;
}
CausalRecord with_scope(MemoryScope s) {
  auto rec = record();
  rec.scope = s;
  return rec;
}
CausalRecord with_payload(JsonValue p) {
  auto rec = record();
  rec.payload = std::move(p);
  return rec;
}
PolicyContext spend(uint64_t s) {
  PolicyContext c;
  c.cumulative_spend_cents = s;
  return c;
}
PolicyContext rate(uint64_t r) {
  PolicyContext c;
  c.rate_per_second = r;
  return c;
}
PolicyContext signal(std::string name, double v) {
  PolicyContext c;
  c.signals[name] = v;
  return c;
}
PolicyContext regime(std::optional<std::string> r) {
  PolicyContext c;
  c.current_regime = std::move(r);
  return c;
}
PolicyContext positions(uint32_t n) {
  PolicyContext c;
  c.open_position_count = n;
  return c;
}
C pred(const char* field, PredicateOp op, JsonValue v) {
  return C::FieldPredicate{field, op, std::move(v)};
}

TEST(PolicyCheckDecide, EveryKindAtItsBoundaries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<DecideCase> cases = {
      {"risk equal to cap", C::RiskCap{0.5}, with_risk(0.5), {}, false},
      {"risk above cap", C::RiskCap{0.5}, with_risk(0.51), {}, true},
      {"risk absent", C::RiskCap{0.5}, with_risk(std::nullopt), {}, false},
      {"risk absent, negative cap", C::RiskCap{-0.1}, with_risk(std::nullopt), {}, true},
      {"risk NaN", C::RiskCap{0.5}, with_risk(nan), {}, false},
      {"budget sum at cap", C::BudgetCap{100}, with_cost(60), spend(40), false},
      {"budget sum one over", C::BudgetCap{100}, with_cost(60), spend(41), true},
      {"budget nothing", C::BudgetCap{0}, with_cost(std::nullopt), spend(0), false},
      {"budget record alone", C::BudgetCap{59}, with_cost(60), {}, true},
      // A sum past 2^64 - 1 saturates instead of wrapping to a small value.
      {"budget sum wraps", C::BudgetCap{100}, with_cost(2), spend(UINT64_MAX - 1), true},
      {"budget saturated at max cap", C::BudgetCap{UINT64_MAX}, with_cost(2),
       spend(UINT64_MAX - 1), false},
      {"capability equal", C::BlockCapability{"net"}, with_caps({"a", "net"}), {}, true},
      {"capability prefix only", C::BlockCapability{"net"}, with_caps({"network"}), {}, false},
      {"capability other case", C::BlockCapability{"net"}, with_caps({"NET"}), {}, false},
      {"capability empty list", C::BlockCapability{""}, with_caps({}), {}, false},
      {"side effects read only", C::NoSideEffects{}, with_caps({"read:x"}), {}, false},
      {"side effects spend prefix alone", C::NoSideEffects{}, with_caps({"spend:"}), {}, true},
      {"side effects writes", C::NoSideEffects{}, with_caps({"writes:db"}), {}, true},
      {"side effects sender", C::NoSideEffects{}, with_caps({"network:external:sender"}), {},
       true},
      {"side effects no colon", C::NoSideEffects{}, with_caps({"writes"}), {}, false},
      {"side effects network:external", C::NoSideEffects{}, with_caps({"network:external"}),
       {}, false},
      {"rate equal", C::RateLimit{10}, record(), rate(10), false},
      {"rate above", C::RateLimit{10}, record(), rate(11), true},
      {"scope org", C::BlockScope{"org"}, with_scope(MemoryScope::Org), {}, true},
      {"scope user vs org", C::BlockScope{"org"}, with_scope(MemoryScope::User), {}, false},
      {"scope other case", C::BlockScope{"Org"}, with_scope(MemoryScope::Org), {}, false},
      {"scope public_template", C::BlockScope{"public_template"},
       with_scope(MemoryScope::PublicTemplate), {}, true},
      {"gt number above", pred("amount", PredicateOp::Gt, 10),
       with_payload(obj({{"amount", 12}})), {}, true},
      {"gt number equal", pred("amount", PredicateOp::Gt, 10),
       with_payload(obj({{"amount", 10}})), {}, false},
      {"gt text", pred("amount", PredicateOp::Gt, 10), with_payload(obj({{"amount", "12"}})),
       {}, false},
      {"gt key absent", pred("amount", PredicateOp::Gt, 10), with_payload(obj({{"x", 12}})), {},
       false},
      {"gt array payload", pred("amount", PredicateOp::Gt, 10),
       with_payload(JsonValue(JsonValue::Array{12})), {}, false},
      {"gte equal", pred("a", PredicateOp::Gte, 10.0), with_payload(obj({{"a", 10}})), {},
       true},
      {"lt below", pred("a", PredicateOp::Lt, 0), with_payload(obj({{"a", -1}})), {}, true},
      {"lt equal", pred("a", PredicateOp::Lt, 0), with_payload(obj({{"a", 0.0}})), {}, false},
      {"lte equal", pred("a", PredicateOp::Lte, 0), with_payload(obj({{"a", 0.0}})), {}, true},
      {"dot is no path", pred("a.b", PredicateOp::Eq, 1),
       with_payload(obj({{"a", obj({{"b", 1}})}})), {}, false},
      {"eq int vs float", pred("a", PredicateOp::Eq, 1), with_payload(obj({{"a", 1.0}})), {},
       false},
      {"eq int vs int", pred("a", PredicateOp::Eq, 1), with_payload(obj({{"a", 1}})), {}, true},
      {"eq object", pred("a", PredicateOp::Eq, obj({{"k", JsonValue::Array{1, "x"}}})),
       with_payload(obj({{"a", obj({{"k", JsonValue::Array{1, "x"}}})}})), {}, true},
      {"eq null", pred("a", PredicateOp::Eq, nullptr), with_payload(obj({{"a", nullptr}})), {},
       true},
      {"ne int vs float", pred("a", PredicateOp::Ne, 1), with_payload(obj({{"a", 1.0}})), {},
       true},
      {"ne key absent", pred("a", PredicateOp::Ne, 1), with_payload(obj({{"b", 2}})), {}, false},
      {"ne unsigned vs signed", pred("a", PredicateOp::Ne, 0),
       with_payload(obj({{"a", JsonValue(int64_t{-1})}})), {}, true},
      {"contains empty", pred("a", PredicateOp::Contains, ""),
       with_payload(obj({{"a", "anything"}})), {}, true},
      {"contains substring", pred("a", PredicateOp::Contains, "ox"),
       with_payload(obj({{"a", "box"}})), {}, true},
      {"contains number", pred("a", PredicateOp::Contains, "5"), with_payload(obj({{"a", 5}})),
       {}, false},
      {"not_contains number", pred("a", PredicateOp::NotContains, "x"),
       with_payload(obj({{"a", 5}})), {}, true},
      {"not_contains yes", pred("a", PredicateOp::NotContains, "x"),
       with_payload(obj({{"a", "yes"}})), {}, true},
      {"not_contains box", pred("a", PredicateOp::NotContains, "x"),
       with_payload(obj({{"a", "box"}})), {}, false},
      {"not_contains value not text", pred("a", PredicateOp::NotContains, 1),
       with_payload(obj({{"a", "1"}})), {}, true},
      {"not_contains key absent", pred("a", PredicateOp::NotContains, "x"),
       with_payload(obj({})), {}, false},
      {"kill switch equal", C::KillSwitch{"loss", 3.0}, record(), signal("loss", 3.0), false},
      {"kill switch above", C::KillSwitch{"loss", 3.0}, record(), signal("loss", 3.01), true},
      {"kill switch other signal", C::KillSwitch{"loss", 3.0}, record(), signal("gain", 9), false},
      {"kill switch no signals", C::KillSwitch{"loss", 3.0}, record(), {}, false},
      {"regime not allowed", C::RegimeGate{{"A", "B"}}, record(), regime("C"), true},
      {"regime allowed", C::RegimeGate{{"A", "B"}}, record(), regime("A"), false},
      {"regime other case", C::RegimeGate{{"A", "B"}}, record(), regime("a"), true},
      {"no regime", C::RegimeGate{{"A", "B"}}, record(), regime(std::nullopt), false},
      {"empty allowed list", C::RegimeGate{{}}, record(), regime("A"), true},
      {"empty allowed list, no regime", C::RegimeGate{{}}, record(), {}, false},
      {"positions below", C::PositionLimit{5}, record(), positions(4), false},
      {"positions at limit", C::PositionLimit{5}, record(), positions(5), true},
      {"zero limit default context", C::PositionLimit{0}, record(), {}, true},
      {"any_of empty", C::AnyOf{{}}, with_risk(1.0), {}, false},
      {"all_of empty", C::AllOf{{}}, with_risk(1.0), {}, false},
      {"any_of one of two", C::AnyOf{{C::RiskCap{0.5}, C::BlockScope{"org"}}}, with_risk(0.6),
       {}, true},
      {"any_of none", C::AnyOf{{C::RiskCap{0.5}, C::BlockScope{"org"}}}, with_risk(0.4), {},
       false},
  };
  auto org_risky = with_scope(MemoryScope::Org);
  org_risky.risk_score = 0.6;
  auto org_safe = with_scope(MemoryScope::Org);
  org_safe.risk_score = 0.5;
  C both = C::AllOf{{C::RiskCap{0.5}, C::BlockScope{"org"}}};
  cases.push_back({"all_of both hold", both, org_risky, {}, true});
  cases.push_back({"all_of risk at cap", both, org_safe, {}, false});
  cases.push_back({"all_of user scope", both, with_risk(0.9), {}, false});
  C nested = C::AllOf{{C::AnyOf{{C::BlockScope{"user"}, C::RateLimit{1}}}, C::RiskCap{0.1}}};
  cases.push_back({"nested any_of in all_of", nested, with_risk(0.2), {}, true});
  cases.push_back({"nested, inner fails", nested, org_risky, {}, false});

  for (const auto& c : cases)
    EXPECT_EQ(is_violated(c.check, c.rec, c.ctx), c.violated) << c.name;
}

// ---------------------------------------------------------------------------
// Reading checks.

std::string doc_with_rule(const std::string& body) {
  return "[meta]\nid = \"p\"\nversion = \"1\"\ndescription = \"d\"\n"
         "[[rules]]\nname = \"r\"\nmessage = \"m\"\non_violation = \"BLOCK\"\n" +
         body;
}

struct ReadCase {
  const char* body;
  const char* error;  // nullptr: reads, and the check's kind is `kind`
  const char* kind = nullptr;
};

TEST(PolicyCheckRead, KindsKeysAndTheirErrors) {
  const ReadCase cases[] = {
      {"type = \"risk_cap\"\n", "missing field `max_risk`"},
      {"type = \"risk_cap\"\nmax_risk = 0.5\nunknown_key = 3\n", nullptr, "risk_cap"},
      {"type = \"Risk_cap\"\nmax_risk = 0.5\n",
       "unknown variant `Risk_cap`, expected one of `risk_cap`, `budget_cap`, "
       "`block_capability`, `no_side_effects`, `rate_limit`, `block_scope`, `field_predicate`, "
       "`kill_switch`, `regime_gate`, `position_limit`, `any_of`, `all_of`"},
      {"type = 3\n", "invalid type: integer `3`, expected variant identifier"},
      {"type = [\"risk_cap\"]\n", "invalid type: sequence, expected variant identifier"},
      {"max_risk = 1\n", "missing field `type`"},
      {"type = \"risk_cap\"\nmax_risk = \"high\"\n",
       "invalid type: string \"high\", expected f64"},
      {"type = \"risk_cap\"\nmax_risk = true\n", "invalid type: boolean `true`, expected f64"},
      {"type = \"risk_cap\"\nmax_risk = 1\n", nullptr, "risk_cap"},
      {"type = \"budget_cap\"\nmax_cents = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"type = \"budget_cap\"\nmax_cents = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {"type = \"budget_cap\"\nmax_cents = 2.0\n",
       "invalid type: floating point `2.0`, expected u64"},
      {"type = \"budget_cap\"\nmax_cents = 9223372036854775807\n", nullptr, "budget_cap"},
      {"type = \"rate_limit\"\nmax_per_second = -5\n",
       "invalid value: integer `-5`, expected u64"},
      {"type = \"rate_limit\"\n", "missing field `max_per_second`"},
      {"type = \"position_limit\"\nmax_open = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"type = \"position_limit\"\nmax_open = 4294967295\n", nullptr, "position_limit"},
      {"type = \"position_limit\"\nmax_open = 0\n", nullptr, "position_limit"},
      {"type = \"position_limit\"\nmax_open = -1\n",
       "invalid value: integer `-1`, expected u32"},
      {"type = \"position_limit\"\nmax_open = \"5\"\n",
       "invalid type: string \"5\", expected u32"},
      {"type = \"block_capability\"\ncapability = 1\n",
       "invalid type: integer `1`, expected a string"},
      {"type = \"block_scope\"\nscope = \"galaxy\"\n", nullptr, "block_scope"},
      {"type = \"block_scope\"\nscope = {}\n", "invalid type: map, expected a string"},
      {"type = \"no_side_effects\"\nmax_risk = \"ignored\"\n", nullptr, "no_side_effects"},
      {"type = \"field_predicate\"\nvalue = 1\n", "missing field `field`"},
      {"type = \"field_predicate\"\nfield = \"a\"\nvalue = 1\n", "missing field `operator`"},
      {"type = \"field_predicate\"\nfield = \"a\"\noperator = \"eq\"\n",
       "missing field `value`"},
      {"type = \"field_predicate\"\nfield = \"a\"\noperator = \"EQ\"\nvalue = 1\n",
       "unknown variant `EQ`, expected one of `eq`, `ne`, `lt`, `lte`, `gt`, `gte`, "
       "`contains`, `not_contains`"},
      {"type = \"field_predicate\"\nfield = \"a\"\noperator = 1\nvalue = 1\n",
       "invalid type: integer `1`, expected string or map"},
      {"type = \"field_predicate\"\nfield = \"a\"\noperator = { gte = {} }\nvalue = 1\n",
       nullptr, "field_predicate"},
      {"type = \"field_predicate\"\nfield = \"a\"\noperator = {}\nvalue = 1\n",
       "wanted exactly 1 element, found 0 elements"},
      // A wrong value fails when the walk reaches it, before missing keys.
      {"type = \"field_predicate\"\noperator = \"x\"\n",
       "unknown variant `x`, expected one of `eq`, `ne`, `lt`, `lte`, `gt`, `gte`, "
       "`contains`, `not_contains`"},
      {"type = \"kill_switch\"\nmax_value = 3\n", "missing field `signal`"},
      {"type = \"kill_switch\"\n", "missing field `signal`"},
      {"type = \"kill_switch\"\nsignal = \"s\"\n", "missing field `max_value`"},
      {"type = \"regime_gate\"\nallowed_regimes = \"A\"\n",
       "invalid type: string \"A\", expected a sequence"},
      {"type = \"regime_gate\"\nallowed_regimes = [\"A\", 2]\n",
       "invalid type: integer `2`, expected a string"},
      {"type = \"regime_gate\"\nallowed_regimes = []\n", nullptr, "regime_gate"},
      {"type = \"any_of\"\nrules = []\n", nullptr, "any_of"},
      {"type = \"any_of\"\nrules = {}\n", "invalid type: map, expected a sequence"},
      {"type = \"any_of\"\nrules = [1]\n",
       "invalid type: integer `1`, expected internally tagged enum PolicyCheck"},
      {"type = \"any_of\"\nrules = [\"risk_cap\"]\n",
       "invalid type: string \"risk_cap\", expected internally tagged enum PolicyCheck"},
      {"type = \"any_of\"\nrules = [{ max_risk = 1 }]\n", "missing field `type`"},
      {"type = \"all_of\"\nrules = [{ type = 2 }]\n",
       "invalid type: integer `2`, expected variant identifier"},
      {"type = \"all_of\"\nrules = [{ type = \"nope\" }]\n",
       "unknown variant `nope`, expected one of `risk_cap`, `budget_cap`, "
       "`block_capability`, `no_side_effects`, `rate_limit`, `block_scope`, `field_predicate`, "
       "`kill_switch`, `regime_gate`, `position_limit`, `any_of`, `all_of`"},
      {"type = \"all_of\"\nrules = [{ type = \"risk_cap\" }]\n", "missing field `max_risk`"},
      {"type = \"all_of\"\n", "missing field `rules`"},
      {"type = \"all_of\"\nrules = [1979-05-27]\n", "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto p = Policy::from_toml(doc_with_rule(c.body));
    if (c.error == nullptr) {
      ASSERT_TRUE(p.ok()) << c.body << p.error().display;
      ASSERT_EQ(p->rules.size(), 1u);
      EXPECT_EQ(p->rules[0].check.kind_name(), c.kind) << c.body;
    } else {
      ASSERT_FALSE(p.ok()) << c.body;
      EXPECT_EQ(p.error().message, c.error) << c.body;
      // Every error of a check points at its rule's [[rules]] header (line 5).
      EXPECT_EQ(p.error().line, 5u) << c.body;
      EXPECT_EQ(p.error().column, 1u) << c.body;
    }
  }
}

TEST(PolicyCheckRead, ValuesConvertToJson) {
  auto p = Policy::from_toml(doc_with_rule(
      "type = \"field_predicate\"\nfield = \"a.b\"\noperator = \"ne\"\n"
      "value = { n = -3, u = 7, f = 1.0, i = inf, s = \"x\", b = false, l = [1, 2.5, \"z\"] }\n"));
  ASSERT_TRUE(p.ok()) << p.error().display;
  auto* fp = p->rules[0].check.get_if<C::FieldPredicate>();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->field, "a.b");
  EXPECT_EQ(fp->op, PredicateOp::Ne);
  JsonValue expect = obj({{"n", JsonValue(int64_t{-3})},
                          {"u", JsonValue(uint64_t{7})},
                          {"f", 1.0},
                          {"i", nullptr},
                          {"s", "x"},
                          {"b", false},
                          {"l", JsonValue::Array{JsonValue(uint64_t{1}), 2.5, "z"}}});
  EXPECT_EQ(fp->value, expect);
}

TEST(PolicyCheckRead, NestedChecksFromHeadersAndInlineTables) {
  auto p = Policy::from_toml(doc_with_rule(
      "type = \"all_of\"\n"
      "[[rules.rules]]\ntype = \"any_of\"\nrules = [{ type = \"block_scope\", scope = \"org\" },"
      " { type = \"all_of\", rules = [{ type = \"rate_limit\", max_per_second = 2 }] }]\n"
      "[[rules.rules]]\ntype = \"risk_cap\"\nmax_risk = 0.5\nname = \"ignored in a check\"\n"));
  ASSERT_TRUE(p.ok()) << p.error().display;
  auto* all = p->rules[0].check.get_if<C::AllOf>();
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->rules.size(), 2u);
  auto* any = all->rules[0].get_if<C::AnyOf>();
  ASSERT_NE(any, nullptr);
  ASSERT_EQ(any->rules.size(), 2u);
  EXPECT_EQ(any->rules[0].get_if<C::BlockScope>()->scope, "org");
  EXPECT_EQ(any->rules[1].get_if<C::AllOf>()->rules[0].get_if<C::RateLimit>()->max_per_second,
            2u);
  EXPECT_EQ(all->rules[1].get_if<C::RiskCap>()->max_risk, 0.5);

  auto rec = with_scope(MemoryScope::Org);
  rec.risk_score = 0.7;
  EXPECT_TRUE(is_violated(p->rules[0].check, rec, {}));
  rec.risk_score = 0.5;
  EXPECT_FALSE(is_violated(p->rules[0].check, rec, {}));
  EXPECT_TRUE(is_violated(p->rules[0].check, with_risk(0.9), rate(3)));
  EXPECT_FALSE(is_violated(p->rules[0].check, with_risk(0.9), rate(2)));
}

TEST(PolicyCheckRead, NestingBeyondTheLimitIsRefusedWithAPosition) {
  auto nest = [](size_t levels) {
    std::string s = "type = \"any_of\"\nrules = ";
    for (size_t i = 1; i < levels; ++i) s += "[{ type = \"any_of\", rules = ";
    s += "[]";
    for (size_t i = 1; i < levels; ++i) s += "}]";
    return s + "\n";
  };
  auto ok = Policy::from_toml(doc_with_rule(nest(kMaxPolicyCheckDepth)));
  EXPECT_TRUE(ok.ok()) << ok.error().display;
  auto deep = Policy::from_toml(doc_with_rule(nest(kMaxPolicyCheckDepth + 1)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "checks nested more than 64 levels deep");
  EXPECT_EQ(deep.error().line, 5u);
}

TEST(PolicyCheck, CopyIsDeep) {
  C original = C::AnyOf{{C::BlockCapability{"x"}, C::AllOf{{C::KillSwitch{"s", 1.0}}}}};
  C copy = original;
  original = C::NoSideEffects{};
  auto* any = copy.get_if<C::AnyOf>();
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->rules[1].get_if<C::AllOf>()->rules[0].get_if<C::KillSwitch>()->signal, "s");
}

}  // namespace
}  // namespace vexl
