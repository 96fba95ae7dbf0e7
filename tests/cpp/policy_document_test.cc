// Reading policy documents: the worked example, every message line of a
// refused document with its position, the five-line frame, and hostile
// input (deep nesting, huge numbers, invalid UTF-8) refused with a position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/policy.h"

namespace vexl {
namespace {

using C = PolicyCheck;

const std::vector<std::string> kExample = {
    "[meta]",
    "id = \"ops-guard\"",
    "version = \"3\"",
    "description = \"Limits for the operations agents\"",
    "",
    "[[rules]]",
    "name = \"risk-ceiling\"",
    "message = \"risk score above 0.8\"",
    "on_violation = \"BLOCK\"",
    "type = \"risk_cap\"",
    "max_risk = 0.8",
    "",
    "[[rules]]",
    "name = \"quiet-when-autonomous\"",
    "message = \"autonomous runs may not act outside\"",
    "on_violation = \"SANDBOX\"",
    "modes = [\"auto\", \"semi_auto\"]",
    "type = \"no_side_effects\"",
    "owner = \"risk-team\"",
};

// The example with line `n` (1-based) replaced.
std::string example(size_t n = 0, const std::string& line = {}) {
  std::string out;
  for (size_t i = 0; i < kExample.size(); ++i) out += (i + 1 == n ? line : kExample[i]) + "\n";
  return out;
}

const std::string kMeta = "[meta]\nid = \"p\"\nversion = \"1\"\ndescription = \"d\"\n";

TEST(PolicyDocument, WorkedExample) {
  auto p = Policy::from_toml(example());
  ASSERT_TRUE(p.ok()) << p.error().display;
  EXPECT_EQ(p->id, "ops-guard");
  EXPECT_EQ(p->version, "3");
  EXPECT_EQ(p->description, "Limits for the operations agents");
  ASSERT_EQ(p->rules.size(), 2u);
  const PolicyRule& a = p->rules[0];
  EXPECT_EQ(a.name, "risk-ceiling");
  EXPECT_EQ(a.message, "risk score above 0.8");
  EXPECT_EQ(a.on_violation, DecisionLabel::Block);
  EXPECT_FALSE(a.modes.has_value());
  ASSERT_NE(a.check.get_if<C::RiskCap>(), nullptr);
  EXPECT_EQ(a.check.get_if<C::RiskCap>()->max_risk, 0.8);
  const PolicyRule& b = p->rules[1];
  EXPECT_EQ(b.name, "quiet-when-autonomous");
  EXPECT_EQ(b.on_violation, DecisionLabel::Sandbox);
  ASSERT_TRUE(b.modes.has_value());
  EXPECT_EQ(*b.modes, (std::vector<OperatingMode>{OperatingMode::Auto, OperatingMode::SemiAuto}));
  EXPECT_NE(b.check.get_if<C::NoSideEffects>(), nullptr);
}

TEST(PolicyDocument, FullFramesOfTheExamples) {
  struct Case {
    std::string text;
    std::string display;
  };
  const Case cases[] = {
      {example(9, "on_violation = \"block\""),
       "TOML parse error at line 9, column 16\n"
       "  |\n"
       "9 | on_violation = \"block\"\n"
       "  |                ^^^^^^^\n"
       "unknown variant `block`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, `SANDBOX`, "
       "`BLOCK`\n"},
      {example(11, "max_risk = \"high\""),
       "TOML parse error at line 6, column 1\n"
       "  |\n"
       "6 | [[rules]]\n"
       "  | ^^^^^^^^^\n"
       "invalid type: string \"high\", expected f64\n"},
      {"",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | \n"
       "  | ^\n"
       "missing field `meta`\n"},
      {example(3, "version = 3"),
       "TOML parse error at line 3, column 11\n"
       "  |\n"
       "3 | version = 3\n"
       "  |           ^\n"
       "invalid type: integer `3`, expected a string\n"},
      // Two-digit line numbers widen the gutter; columns count characters.
      {example(16, "on_violation = \"ÉTÉ\""),
       "TOML parse error at line 16, column 16\n"
       "   |\n"
       "16 | on_violation = \"ÉTÉ\"\n"
       "   |                ^^^^^^^\n"
       "unknown variant `ÉTÉ`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, `SANDBOX`, "
       "`BLOCK`\n"},
  };
  for (const auto& c : cases) {
    auto p = Policy::from_toml(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().display, c.display);
  }
}

struct ErrorCase {
  std::string text;
  std::string message;
  size_t line, column;
  size_t carets;  // carets on the frame's fourth line
};

size_t caret_count(const std::string& display) {
  size_t l4 = 0;
  for (int i = 0; i < 3; ++i) l4 = display.find('\n', l4) + 1;
  size_t end = display.find('\n', l4);
  size_t n = 0;
  for (size_t i = l4; i < end; ++i) n += display[i] == '^';
  return n;
}

TEST(PolicyDocument, EveryMessageLineAndItsPosition) {
  const std::string rule = "[[rules]]\nname = \"r\"\nmessage = \"m\"\non_violation = \"BLOCK\"\n";
  const std::string check = "type = \"no_side_effects\"\n";
  const ErrorCase cases[] = {
      {"", "missing field `meta`", 1, 1, 1},
      {"rules = []\n", "missing field `meta`", 1, 1, 1},
      {kMeta, "missing field `rules`", 1, 1, 1},
      {"[meta]\nversion = \"1\"\ndescription = \"d\"\n[[rules]]\n", "missing field `id`", 1, 1,
       6},
      {"rules = []\n[meta]\nid = \"p\"\ndescription = \"d\"\n", "missing field `version`", 2, 1,
       6},
      {"rules = []\nmeta = { id = \"p\", version = \"1\" }\n", "missing field `description`", 2,
       8, 27},
      {"rules = []\n[meta]\nid = 1.5\n", "invalid type: floating point `1.5`, expected a string",
       3, 6, 3},
      {"rules = []\n[meta]\nid = \"p\"\nversion = \"1\"\ndescription = false\n",
       "invalid type: boolean `false`, expected a string", 5, 15, 5},
      {"rules = []\nmeta = \"p\"\n", "invalid type: string \"p\", expected struct PolicyMeta", 2,
       8, 3},
      {"rules = []\nmeta = 7\n", "invalid type: integer `7`, expected struct PolicyMeta", 2, 8,
       1},
      {"rules = []\nmeta = [\"p1\"]\n",
       "invalid length 1, expected struct PolicyMeta with 3 elements", 2, 8, 6},
      {"rules = []\nmeta = []\n", "invalid length 0, expected struct PolicyMeta with 3 elements",
       2, 8, 2},
      {"rules = []\nmeta = [\"p1\", 2, \"d\"]\n", "invalid type: integer `2`, expected a string",
       2, 15, 1},
      {"rules = []\nmeta = 1979-05-27\n", "missing field `id`", 2, 8, 10},
      {"rules = 5\n" + kMeta, "invalid type: integer `5`, expected a sequence", 1, 9, 1},
      {"rules = {}\n" + kMeta, "invalid type: map, expected a sequence", 1, 9, 2},
      {"rules = [\"x\"]\n" + kMeta, "invalid type: string \"x\", expected struct PolicyRuleToml",
       1, 10, 3},
      {"rules = [[1]]\n" + kMeta, "invalid type: sequence, expected struct PolicyRuleToml", 1,
       10, 3},
      {"rules = [1979-05-27]\n" + kMeta, "missing field `name`", 1, 10, 10},
      {kMeta + "[[rules]]\nmessage = \"m\"\n" + check, "missing field `name`", 5, 1, 9},
      {kMeta + "[[rules]]\nname = \"r\"\n", "missing field `on_violation`", 5, 1, 9},
      {kMeta + "[[rules]]\nmessage = \"m\"\non_violation = \"BLOCK\"\n", "missing field `name`", 5,
       1, 9},
      {kMeta + "[[rules]]\nname = \"r\"\non_violation = \"BLOCK\"\n" + check,
       "missing field `message`", 5, 1, 9},
      {kMeta + rule, "missing field `type`", 5, 1, 9},
      {"rules = [{ name = \"r\", message = \"m\", on_violation = \"BLOCK\" }]\n" + kMeta,
       "missing field `type`", 1, 10, 53},
      {kMeta + "[[rules]]\nname = 1\n", "invalid type: integer `1`, expected a string", 6, 8, 1},
      {kMeta + "[[rules]]\nmessage = [\"a\"]\n", "invalid type: sequence, expected a string", 6,
       11, 5},
      // A wrong value ends reading before missing keys are looked for.
      {kMeta + "[[rules]]\non_violation = \"Block\"\n",
       "unknown variant `Block`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, `SANDBOX`, "
       "`BLOCK`",
       6, 16, 7},
      {kMeta + "[[rules]]\non_violation = 4\n", "wanted string or table", 6, 16, 1},
      {kMeta + "[[rules]]\non_violation = {}\n", "wanted exactly 1 element, found 0 elements", 6,
       16, 2},
      {kMeta + "[[rules]]\non_violation = { BLOCK = {}, ALLOW = {} }\n",
       "wanted exactly 1 element, more than 1 element", 6, 16, 26},
      {kMeta + "[[rules]]\nmodes = \"auto\"\n",
       "invalid type: string \"auto\", expected a sequence", 6, 9, 6},
      {kMeta + "[[rules]]\nmodes = [\"auto\", \"Manual\"]\n",
       "unknown variant `Manual`, expected one of `manual`, `semi_auto`, `auto`", 6, 18, 8},
      {kMeta + "[[rules]]\nmodes = [true]\n", "wanted string or table", 6, 10, 4},
      {kMeta + "[[rules]]\nmodes = [{}]\n", "wanted exactly 1 element, found 0 elements", 6, 10,
       2},
      {kMeta + rule + "type = 3\n", "invalid type: integer `3`, expected variant identifier", 5,
       1, 9},
      {kMeta + rule + "type = \"nope\"\n",
       "unknown variant `nope`, expected one of `risk_cap`, `budget_cap`, `block_capability`, "
       "`no_side_effects`, `rate_limit`, `block_scope`, `field_predicate`, `kill_switch`, "
       "`regime_gate`, `position_limit`, `any_of`, `all_of`",
       5, 1, 9},
      // Errors stop at the first one in document order, across tables.
      {"[[rules]]\nname = 2\n[meta]\nid = 3\n", "invalid type: integer `2`, expected a string",
       2, 8, 1},
      {"[meta]\nid = 3\n[[rules]]\nname = 2\n", "invalid type: integer `3`, expected a string",
       2, 6, 1},
  };
  for (const auto& c : cases) {
    auto p = Policy::from_toml(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    const auto& e = p.error();
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text << e.display;
    EXPECT_EQ(e.column, c.column) << c.text << e.display;
    EXPECT_EQ(caret_count(e.display), c.carets) << c.text << e.display;
    // The frame's last line is the message.
    EXPECT_EQ(e.display.substr(e.display.size() - c.message.size() - 1), c.message + "\n");
  }
}

TEST(PolicyDocument, FoundValuesAreNamedLikeTheReader) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"2.0", "invalid type: floating point `2.0`, expected u64"},
      {"-0.0", "invalid type: floating point `-0.0`, expected u64"},
      {"1e20", "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {"1.5e-7", "invalid type: floating point `0.00000015`, expected u64"},
      {"inf", "invalid type: floating point `inf`, expected u64"},
      {"-inf", "invalid type: floating point `-inf`, expected u64"},
      {"nan", "invalid type: floating point `NaN`, expected u64"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
      {"\"a\\\"b\\\\c\\n\\t\\u0001'\"",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}'\", expected u64"},
      {"'lit\\eral'", "invalid type: string \"lit\\\\eral\", expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"[1, 2]", "invalid type: sequence, expected u64"},
      {"{ a = 1 }", "invalid type: map, expected u64"},
      {"07:32:00", "invalid type: map, expected u64"},
      {"1979-05-27T07:32:00Z", "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) {
    auto p = Policy::from_toml(kMeta +
                               "[[rules]]\nname = \"r\"\nmessage = \"m\"\non_violation = \"BLOCK\"\n"
                               "type = \"budget_cap\"\nmax_cents = " +
                               c.value + "\n");
    ASSERT_FALSE(p.ok()) << c.value;
    EXPECT_EQ(p.error().message, c.message) << c.value;
  }
}

TEST(PolicyDocument, AcceptedShapes) {
  // Inline rules, rules before meta and a byte-order mark all read like the
  // worked example's shape.
  const std::string headers = kMeta +
                              "[[rules]]\nname = \"a\"\nmessage = \"m\"\non_violation = \"ALLOW\"\n"
                              "type = \"rate_limit\"\nmax_per_second = 3\n"
                              "[[rules]]\nname = \"b\"\nmessage = \"n\"\non_violation = \"DEGRADE\"\n"
                              "modes = []\ntype = \"block_scope\"\nscope = \"org\"\n";
  const std::string inline_rules =
      "rules = [\n"
      "  { name = \"a\", message = \"m\", on_violation = \"ALLOW\", type = \"rate_limit\", "
      "max_per_second = 3 },\n"
      "  { name = \"b\", message = \"n\", on_violation = \"DEGRADE\", modes = [], type = "
      "\"block_scope\", scope = \"org\" },\n"
      "]\n" +
      kMeta;
  const std::string bom = "\xEF\xBB\xBF" + headers;
  for (const std::string& text : {headers, inline_rules, bom}) {
    auto p = Policy::from_toml(text);
    ASSERT_TRUE(p.ok()) << text << p.error().display;
    EXPECT_EQ(p->id, "p");
    ASSERT_EQ(p->rules.size(), 2u);
    EXPECT_EQ(p->rules[0].on_violation, DecisionLabel::Allow);
    EXPECT_EQ(p->rules[0].check.get_if<C::RateLimit>()->max_per_second, 3u);
    EXPECT_FALSE(p->rules[0].modes.has_value());
    EXPECT_EQ(p->rules[1].on_violation, DecisionLabel::Degrade);
    ASSERT_TRUE(p->rules[1].modes.has_value());
    EXPECT_TRUE(p->rules[1].modes->empty());
  }
  // An error after a byte-order mark is framed as if the mark were absent.
  auto bad = Policy::from_toml("\xEF\xBB\xBF" "rules = []\nmeta = 1\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display,
            "TOML parse error at line 2, column 8\n  |\n2 | meta = 1\n  |        ^\n"
            "invalid type: integer `1`, expected struct PolicyMeta\n");

  struct Case {
    std::string text;
    size_t rules;
  };
  const Case more[] = {
      {"rules = []\n" + kMeta, 0},
      {"meta = [\"p1\", \"2\", \"ops policy\", 99]\nrules = []\n", 0},
      {"extra = { anything = [1, \"x\"] }\nrules = []\n[other]\nx = 1\n" + kMeta, 0},
      {"[meta]\nid = \"\"\nversion = \"\"\ndescription = \"\"\nowner = 5\n"
       "[[rules]]\nname = \"\"\nmessage = \"\"\non_violation = \"CHALLENGE\"\nmodes = [\"manual\", "
       "\"manual\"]\nmode = 5\ntype = \"no_side_effects\"\n"
       "[[rules]]\nname = \"\"\nmessage = \"\"\non_violation = { SANDBOX = {} }\n"
       "modes = [{ auto = {} }]\ntype = \"no_side_effects\"\n",
       2},
  };
  for (const auto& c : more) {
    auto p = Policy::from_toml(c.text);
    ASSERT_TRUE(p.ok()) << c.text << p.error().display;
    EXPECT_EQ(p->rules.size(), c.rules);
  }
  auto arr = Policy::from_toml(more[1].text);
  EXPECT_EQ(arr->id, "p1");
  EXPECT_EQ(arr->version, "2");
  EXPECT_EQ(arr->description, "ops policy");
  auto dup = Policy::from_toml(more[3].text);
  EXPECT_EQ(*dup->rules[0].modes,
            (std::vector<OperatingMode>{OperatingMode::Manual, OperatingMode::Manual}));
  EXPECT_EQ(dup->rules[1].on_violation, DecisionLabel::Sandbox);
  EXPECT_EQ(*dup->rules[1].modes, std::vector<OperatingMode>{OperatingMode::Auto});
}

TEST(PolicyDocument, ReaderErrorsArePositioned) {
  struct Case {
    std::string text;
    size_t line, column;
  };
  const Case cases[] = {
      {"[meta]\nid = \"a\"\n[meta]\nid = \"b\"\n", 3, 1},      // table given twice
      {kMeta + "[[rules]]\nname = \"a\"\nname = \"b\"\n", 7, 8},  // key given twice
      {"a = 1\nb = ", 2, 5},                                      // end of text
      {"a = \"unterminated\n", 1, 18},
      {"[meta\n", 1, 6},
  };
  for (const auto& c : cases) {
    auto p = Policy::from_toml(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().line, c.line) << c.text << p.error().display;
    EXPECT_EQ(p.error().column, c.column) << c.text << p.error().display;
    EXPECT_EQ(caret_count(p.error().display), 1u);
  }
}

TEST(PolicyDocument, HostileInputIsRefusedWithAPosition) {
  struct Case {
    std::string name;
    std::string text;
    size_t line;
  };
  std::vector<Case> cases = {
      {"invalid UTF-8 in a string", "a = 1\nb = \"\xFF\"\n", 2},
      {"overlong encoding", "a = \"\xC0\xAF\"\n", 1},
      {"surrogate", "a = \"\xED\xA0\x80\"\n", 1},
      {"truncated sequence at end", "a = 1\n\xE2\x82", 2},
      {"integer past 64 bits", kMeta + "x = 99999999999999999999\n", 5},
      {"negative past 64 bits", kMeta + "x = -9223372036854775809\n", 5},
      {"float past range", kMeta + "x = 1e99999\n", 5},
      {"nul byte", "a = \"\0\"\n", 1},
      {"deep arrays", "x = " + std::string(5000, '[') + std::string(5000, ']') + "\n", 1},
      {"deep inline tables", [] {
         std::string s = "x = ";
         for (int i = 0; i < 3000; ++i) s += "{a=";
         s += "1";
         for (int i = 0; i < 3000; ++i) s += "}";
         return s + "\n";
       }(), 1},
  };
  cases[7].text = std::string("a = \"\0\"\n", 7);
  std::string dotted;
  for (int i = 0; i < 30000; ++i) dotted += "a.";
  cases.push_back({"deep dotted header", "[" + dotted + "b]\n", 1});
  cases.push_back({"deep dotted key", "\n" + dotted + "b = 1\n", 2});
  cases.push_back({"deep quoted dotted key", [] {
                     std::string s;
                     for (int i = 0; i < 30000; ++i) s += "'a'.";
                     return s + "b = 1\n";
                   }(),
                   1});
  cases.push_back({"deep digit keys", [] {
                     std::string s;
                     for (int i = 0; i < 30000; ++i) s += "1.";
                     return s + "2 = 1\n";
                   }(),
                   1});
  for (const auto& c : cases) {
    auto p = Policy::from_toml(c.text);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().line, c.line) << c.name << "\n" << p.error().display;
    EXPECT_GE(caret_count(p.error().display), 1u) << c.name;
    EXPECT_TRUE(p.error().display.starts_with("TOML parse error at line ")) << c.name;
  }
  // Just inside the key-nesting limit the document is read (and walked and
  // released) in full: here it only lacks its meta table.
  std::string limit_header = "rules = []\n[";
  for (size_t i = 0; i < kMaxPolicyKeyDots; ++i) limit_header += "a.";
  auto at_limit = Policy::from_toml(limit_header + "b]\nx = 1\n");
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().message, "missing field `meta`");
  limit_header += "a.b]\n";
  auto past_limit = Policy::from_toml(limit_header);
  ASSERT_FALSE(past_limit.ok());
  EXPECT_EQ(past_limit.error().message,
            "document nests keys too deep: more than 1024 dotted key segments");
  EXPECT_EQ(past_limit.error().line, 2u);
  EXPECT_EQ(past_limit.error().column, 2u + 2 * kMaxPolicyKeyDots + 1);
  // Floats and dates with many dots are not mistaken for deep keys.
  std::string floats = "rules = []\nx = [";
  for (int i = 0; i < 3000; ++i) floats += "1.5, 07:32:00.25, ";
  floats += "0.5]\n" + kMeta;
  auto p = Policy::from_toml(floats);
  EXPECT_TRUE(p.ok()) << p.error().display;
}

}  // namespace
}  // namespace vexl
