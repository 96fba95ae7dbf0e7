#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "skills/entry.h"
#include "skills/lifecycle.h"

namespace vexl::skills {
namespace {

JsonValue parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JsonValue();
}

struct ReadCase {
  std::string in;
  std::string out;  // the entry written back, or the reader's error text
  bool ok;
};

constexpr const char* kMinimalOut =
    R"({"cognitive_layer":"expert_skills","last_modified":"2024-01-01T00:00:00Z",)"
    R"("parent_layer_skills":[],"previous_versions":[],"research_references":{},)"
    R"("skill_id":"s","state":"active","tier":"hypothesis"})";

std::string with(const std::string& members) {
  return R"({"skill_id":"s","last_modified":"2024-01-01T00:00:00Z")" +
         (members.empty() ? std::string() : "," + members) + "}";
}

// The minimal entry's written form with `replace` spliced in for `key`'s value.
std::string out_with(const std::string& key, const std::string& value) {
  std::string s = kMinimalOut;
  const std::string needle = "\"" + key + "\":";
  size_t at = s.find(needle);
  size_t end = s.find_first_of(",}", at + needle.size());
  if (s[at + needle.size()] == '[' || s[at + needle.size()] == '{')
    end = s.find_first_of("]}", at + needle.size()) + 1;
  return s.substr(0, at + needle.size()) + value + s.substr(end);
}

TEST(SkillEntryRead, DefaultsOptionalsAndRefusals) {
  const ReadCase cases[] = {
      {with(""), kMinimalOut, true},
      {R"({"last_modified":"2024-01-01T00:00:00Z"})", "missing field `skill_id`", false},
      {R"({"skill_id":"s"})", "missing field `last_modified`", false},
      {"{}", "missing field `skill_id`", false},
      {with(R"("tier":"gold")"), out_with("tier", R"("gold")"), true},
      {with(R"("tier":{"gold":null})"), out_with("tier", R"("gold")"), true},
      {with(R"("tier":null)"), "invalid type: null, expected string or map", false},
      {with(R"("tier":"Gold")"),
       "unknown variant `Gold`, expected one of `hypothesis`, `silver`, `gold`, `crystallized`, "
       "`re_examined`",
       false},
      {with(R"("tier":{})"), "invalid value: map, expected map with a single key", false},
      {with(R"("tier":{"gold":null,"silver":null})"),
       "invalid value: map, expected map with a single key", false},
      {with(R"("tier":{"gold":1})"), "invalid type: integer `1`, expected unit", false},
      {with(R"("tier":3)"), "invalid type: integer `3`, expected string or map", false},
      {with(R"("tier":["gold"])"), "invalid type: sequence, expected string or map", false},
      {with(R"("cognitive_layer":"life_skills")"),
       out_with("cognitive_layer", R"("life_skills")"), true},
      {with(R"("state":"retired")"), out_with("state", R"("retired")"), true},
      {with(R"("state":"Active")"),
       "unknown variant `Active`, expected one of `proposed`, `pending_approval`, `approved`, "
       "`active`, `deprecated`, `retired`, `rejected`, `superseded`",
       false},
      {with(R"("rule_id":null,"category":null,"cohort_id":null,"description":null)"),
       kMinimalOut, true},
      {with(R"("rule_id":5)"), "invalid type: integer `5`, expected a string", false},
      {with(R"("active_version":2)"),
       std::string(kMinimalOut).insert(1, R"("active_version":2.0,)"), true},
      {with(R"("active_version":-1.5e300)"),
       std::string(kMinimalOut).insert(1, R"("active_version":-1.5e+300,)"), true},
      {with(R"("active_version":"2")"), "invalid type: string \"2\", expected f64", false},
      {with(R"("maturity_score":0)"),
       out_with("last_modified", R"("2024-01-01T00:00:00Z","maturity_score":0.0)"), true},
      {with(R"("parent_layer_skills":["a","b"])"),
       out_with("parent_layer_skills", R"(["a","b"])"), true},
      {with(R"("parent_layer_skills":null)"), "invalid type: null, expected a sequence", false},
      {with(R"("parent_layer_skills":[1])"), "invalid type: integer `1`, expected a string",
       false},
      {with(R"("research_references":{"b":"2","a":"1"})"),
       out_with("research_references", R"({"a":"1","b":"2"})"), true},
      {with(R"("research_references":{"a":1})"), "invalid type: integer `1`, expected a string",
       false},
      {with(R"("research_references":[])"), "invalid type: sequence, expected a map", false},
      {with(R"("graduated_at":"2024-02-29T12:00:00.120+02:00")"),
       out_with("cognitive_layer", R"("expert_skills","graduated_at":"2024-02-29T10:00:00.120Z")"),
       true},
      {with(R"("graduated_at":"yesterday")"), "input contains invalid characters", false},
      {with(R"("graduated_at":7)"),
       "invalid type: integer `7`, expected an RFC 3339 formatted date and time string", false},
      {with(R"("extra":1,"Skill_id":"x")"), kMinimalOut, true},
      {R"({"skill_id":"s","last_modified":"2024-01-01T01:00:00+01:00"})", kMinimalOut, true},
      {R"("s")", "invalid type: string \"s\", expected struct SkillRegistryEntry", false},
      {R"(["s",null,null,"hypothesis","expert_skills",[],null,null,null,"2024-01-01T00:00:00Z"])",
       kMinimalOut, true},
      {R"(["s"])", "invalid length 1, expected struct SkillRegistryEntry with 16 elements", false},
      {R"(["s",null,null,"hypothesis","expert_skills",[],null,null,null,"2024-01-01T00:00:00Z",)"
       R"("active",[],{},null,null,null,1])",
       "invalid length 17, expected fewer elements in array", false},
      // Previous versions: object or array form of the three required values.
      {with(R"("previous_versions":[["e1",1,"2024-01-02T00:00:00Z"]])"),
       out_with("previous_versions",
                R"([{"deprecated_at":"2024-01-02T00:00:00Z","event_id":"e1","version":1.0}])"),
       true},
      {with(R"("previous_versions":[{"event_id":"e1","version":1.5,)"
            R"("deprecated_at":"2024-01-02T00:00:00Z","deprecation_reason":null,"superseded_by":"e2"}])"),
       out_with("previous_versions",
                R"([{"deprecated_at":"2024-01-02T00:00:00Z","event_id":"e1","superseded_by":"e2",)"
                R"("version":1.5}])"),
       true},
      {with(R"("previous_versions":[{"event_id":"e1","version":1}])"),
       "missing field `deprecated_at`", false},
      {with(R"("previous_versions":[["e1",1]])"),
       "invalid length 2, expected struct PreviousVersion with 5 elements", false},
      {with(R"("previous_versions":[5])"),
       "invalid type: integer `5`, expected struct PreviousVersion", false},
  };
  for (const auto& c : cases) {
    auto e = read_entry(parse(c.in));
    ASSERT_EQ(e.ok(), c.ok) << c.in << (e.ok() ? "" : " -> " + e.error().message);
    if (c.ok)
      EXPECT_EQ(json::to_string(to_json(*e)), c.out) << c.in;
    else
      EXPECT_EQ(e.error().to_string(), c.out) << c.in;
  }
}

TEST(SkillEntryRead, StringsInMessagesAreQuoted) {
  auto e = read_entry(parse(with(R"("tier":"g\"o\nld")")));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message,
            "unknown variant `g\"o\nld`, expected one of `hypothesis`, `silver`, `gold`, "
            "`crystallized`, `re_examined`");
  auto typed = read_entry(parse(with(R"("active_version":"a\"b\n\u0301")")));
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message, "invalid type: string \"a\\\"b\\n\\u{301}\", expected f64");
  // Members are read in key order: rule_id comes before tier.
  auto bad = read_entry(parse(with(R"("rule_id":[],"tier":"q")")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid type: sequence, expected a string");
}

TEST(SkillSupersedeRecord, WrittenWithSortedKeysAndOptionalSupersededBy) {
  SupersedeRecord s{"", UtcTime{0, 0}, std::nullopt, "no reason provided"};
  EXPECT_EQ(json::to_string(to_json(s)),
            R"({"reason":"no reason provided","superseded_at":"1970-01-01T00:00:00Z",)"
            R"("superseded_event_id":""})");
  s.superseded_by = "e9";
  EXPECT_EQ(json::to_string(to_json(s)),
            R"({"reason":"no reason provided","superseded_at":"1970-01-01T00:00:00Z",)"
            R"("superseded_by":"e9","superseded_event_id":""})");
}

TEST(TransitionRecordRead, RequiresTheSixFieldsAndWritesSortedKeys) {
  const std::string full =
      R"({"skill_id":"s","from_state":"approved","to_state":"active","action":"activate",)"
      R"("actor":"a","ts":"2024-01-01T00:00:00Z","reason":null,"proposal_eid":"p"})";
  auto r = read_transition_record(parse(full));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::to_string(to_json(*r)),
            R"({"action":"activate","actor":"a","from_state":"approved","proposal_eid":"p",)"
            R"("skill_id":"s","to_state":"active","ts":"2024-01-01T00:00:00Z"})");
  const struct {
    std::string in;
    std::string error;
  } refusals[] = {
      {R"({"skill_id":"s","from_state":"approved","to_state":"active","action":"activate",)"
       R"("actor":"a"})",
       "missing field `ts`"},
      {R"({"skill_id":"s","from_state":"approved","to_state":"active","action":"jump",)"
       R"("actor":"a","ts":"2024-01-01T00:00:00Z"})",
       "unknown variant `jump`, expected one of `submit`, `approve`, `reject`, `activate`, "
       "`deprecate`, `retire`, `supersede`"},
      {R"(["s","approved","active","activate","a"])",
       "invalid length 5, expected struct TransitionRecord with 9 elements"},
      {"true", "invalid type: boolean `true`, expected struct TransitionRecord"},
  };
  for (const auto& c : refusals) {
    auto bad = read_transition_record(parse(c.in));
    ASSERT_FALSE(bad.ok()) << c.in;
    EXPECT_EQ(bad.error().to_string(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace vexl::skills
