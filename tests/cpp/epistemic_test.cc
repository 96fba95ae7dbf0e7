#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/epistemic.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/tenant_id.h"

namespace vexl {
namespace {

using json::ErrorKind;

constexpr const char* kTargetText = "0191d7a2-3b4c-7d5e-8f60-718293a4b5c6";

// The parts of a valid envelope object, so that a case can drop or replace
// one member and keep the rest.
const char* const kKind = R"("kind":"observation")";
const char* const kStatus = R"("status":"observed")";
const char* const kSource = R"("source":"sensor-a")";
const char* const kSubject = R"("subject":"door")";
const char* const kObserved = R"("observed_at":{"wall_ms":5,"logical":0})";
const char* const kConfidence = R"("confidence":0.9)";
const char* const kValidity = R"("validity":{"valid_from":{"wall_ms":5,"logical":0},"valid_until":null})";

std::string object_of(const std::vector<std::string>& members) {
  std::string s = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) s += ',';
    s += members[i];
  }
  return s + "}";
}

// The seven required members, with `replace` swapped in for the member
// whose key it starts with and `extra` appended.
std::string envelope_text(const std::vector<std::string>& replace = {},
                          const std::vector<std::string>& extra = {}) {
  std::vector<std::string> members = {kKind,     kStatus,     kSource,  kSubject,
                                      kObserved, kConfidence, kValidity};
  for (const std::string& r : replace) {
    std::string key = r.substr(0, r.find(':'));
    for (std::string& m : members)
      if (m.rfind(key + ":", 0) == 0) m = r;
  }
  for (const std::string& e : extra) members.push_back(e);
  return object_of(members);
}

std::string envelope_without(const std::vector<std::string>& keys) {
  std::vector<std::string> members;
  for (const char* m : {kKind, kStatus, kSource, kSubject, kObserved, kConfidence, kValidity}) {
    bool drop = false;
    for (const std::string& k : keys)
      if (std::string(m).rfind("\"" + k + "\":", 0) == 0) drop = true;
    if (!drop) members.push_back(m);
  }
  return object_of(members);
}

EpistemicEnvelope door_observation() {
  EpistemicEnvelope env;
  env.kind = MemoryKind::Observation;
  env.status = EpistemicStatus::Observed;
  env.source = "sensor-a";
  env.subject = "door";
  env.observed_at = {5, 0};
  env.confidence = 0.9;
  env.validity.valid_from = {5, 0};
  return env;
}

MemoryRelationship relationship(EventId target, JsonValue metadata = {}) {
  MemoryRelationship rel;
  rel.kind = RelationshipKind::Supersedes;
  rel.target = target;
  rel.asserted_at = {7, 1};
  rel.metadata = std::move(metadata);
  return rel;
}

EventId sample_target() { return *EventId::parse(kTargetText); }

JsonValue parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().message;
  return v.ok() ? std::move(v).value() : JsonValue();
}

CausalRecord record_with(JsonValue payload) {
  return CausalRecord::make(TenantId::make("t"), MemoryScope::User, MemoryType::LongTerm,
                            std::move(payload));
}

// ----------------------------------------------------------- reading text

enum class Outcome { Ok, Error };

struct ReadCase {
  std::string name;
  std::string text;
  Outcome outcome;
  ErrorKind kind;
  std::string message;  // exact for missing/duplicate/variant errors, else a fragment
};

bool exact_message_kind(ErrorKind k) {
  return k == ErrorKind::MissingField || k == ErrorKind::DuplicateField ||
         k == ErrorKind::UnknownVariant;
}

const std::string kKindList =
    "one of `directive`, `observation`, `experiment`, `evidence`, `hypothesis`, `decision`, "
    "`plan`, `task`, `correction`, `outcome`, `skill`, `context_map`";

const std::vector<ReadCase>& read_cases() {
  const std::string ts = R"({"wall_ms":5,"logical":0})";
  const std::string rel_ok = std::string(R"({"kind":"corrects","target":")") + kTargetText +
                             R"(","asserted_at":)" + ts + "}";
  static const std::vector<ReadCase> cases = {
      {"minimal object", envelope_text(), Outcome::Ok, {}, ""},
      {"members in another order",
       object_of({kValidity, kConfidence, kObserved, kSubject, kSource, kStatus, kKind}),
       Outcome::Ok, {}, ""},
      {"unknown keys skipped",
       envelope_text({}, {R"("extra":{"a":[1,2,{"b":null}]})", R"("_vexl_epistemic":1)"}),
       Outcome::Ok, {}, ""},
      {"provenance null", envelope_text({}, {R"("provenance":null)"}), Outcome::Ok, {}, ""},
      {"confidence integer", envelope_text({R"("confidence":1)"}), Outcome::Ok, {}, ""},
      {"enum object form", envelope_text({R"("status":{"observed":null})"}), Outcome::Ok, {}, ""},
      {"relationship without metadata",
       envelope_text({}, {"\"relationships\":[" + rel_ok + "]"}), Outcome::Ok, {}, ""},
      {"validity array form",
       envelope_text({"\"validity\":[" + ts + "]"}), Outcome::Ok, {}, ""},
      {"trailing whitespace", envelope_text() + " \n\t\r ", Outcome::Ok, {}, ""},

      {"missing confidence", envelope_without({"confidence"}), Outcome::Error,
       ErrorKind::MissingField, "missing field `confidence`"},
      {"missing kind and source", envelope_without({"kind", "source"}), Outcome::Error,
       ErrorKind::MissingField, "missing field `kind`"},
      {"missing validity", envelope_without({"validity"}), Outcome::Error,
       ErrorKind::MissingField, "missing field `validity`"},
      {"missing status and subject", envelope_without({"subject", "status"}), Outcome::Error,
       ErrorKind::MissingField, "missing field `status`"},
      {"key differing in case", envelope_without({"kind"}).insert(1, R"("Kind":"observation",)"),
       Outcome::Error, ErrorKind::MissingField, "missing field `kind`"},
      {"empty object", "{}", Outcome::Error, ErrorKind::MissingField, "missing field `kind`"},
      {"duplicate source", envelope_text({}, {R"("source":"other")"}), Outcome::Error,
       ErrorKind::DuplicateField, "duplicate field `source`"},
      {"duplicate provenance",
       envelope_text({}, {R"("provenance":null)", R"("provenance":1)"}), Outcome::Error,
       ErrorKind::DuplicateField, "duplicate field `provenance`"},
      {"relationships null", envelope_text({}, {R"("relationships":null)"}), Outcome::Error,
       ErrorKind::InvalidType, ""},
      {"relationships object", envelope_text({}, {R"("relationships":{})"}), Outcome::Error,
       ErrorKind::InvalidType, ""},
      {"confidence null", envelope_text({R"("confidence":null)"}), Outcome::Error,
       ErrorKind::InvalidType, ""},
      {"confidence string", envelope_text({R"("confidence":"0.5")"}), Outcome::Error,
       ErrorKind::InvalidType, ""},
      {"source number", envelope_text({R"("source":7)"}), Outcome::Error, ErrorKind::InvalidType,
       ""},
      {"subject null", envelope_text({R"("subject":null)"}), Outcome::Error,
       ErrorKind::InvalidType, ""},
      {"kind ContextMap", envelope_text({R"("kind":"ContextMap")"}), Outcome::Error,
       ErrorKind::UnknownVariant, "unknown variant `ContextMap`, expected " + kKindList},
      {"kind Observation", envelope_text({R"("kind":"Observation")"}), Outcome::Error,
       ErrorKind::UnknownVariant, "unknown variant `Observation`, expected " + kKindList},
      {"kind with hyphen", envelope_text({R"("kind":"context-map")"}), Outcome::Error,
       ErrorKind::UnknownVariant, "unknown variant `context-map`, expected " + kKindList},
      {"status unknown", envelope_text({R"("status":"Observed")"}), Outcome::Error,
       ErrorKind::UnknownVariant,
       "unknown variant `Observed`, expected one of `observed`, `asserted`, `provisional`, "
       "`validated`, `invalidated`, `contested`"},
      {"relationship kind unknown",
       envelope_text({}, {std::string(R"("relationships":[{"kind":"current-head","target":")") +
                          kTargetText + R"(","asserted_at":)" + ts + "}]"}),
       Outcome::Error, ErrorKind::UnknownVariant,
       "unknown variant `current-head`, expected one of `supersedes`, `corrects`, "
       "`contradicts`, `validates`, `invalidates`, `current_head`, `derived_from`, "
       "`replayed_from`, `trigger_when`"},
      {"kind object with value", envelope_text({R"("kind":{"observation":1})"}), Outcome::Error,
       ErrorKind::InvalidType, ""},
      {"kind number", envelope_text({R"("kind":1)"}), Outcome::Error, ErrorKind::InvalidType, ""},
      {"null", "null", Outcome::Error, ErrorKind::InvalidType, "struct EpistemicEnvelope"},
      {"string", "\"x\"", Outcome::Error, ErrorKind::InvalidType, "struct EpistemicEnvelope"},
      {"number", "3", Outcome::Error, ErrorKind::InvalidType, "struct EpistemicEnvelope"},
      {"trailing characters", envelope_text() + " x", Outcome::Error,
       ErrorKind::TrailingCharacters, ""},
      {"second value", envelope_text() + " {}", Outcome::Error, ErrorKind::TrailingCharacters,
       ""},
      {"validity without valid_from", envelope_text({R"("validity":{"valid_until":null})"}),
       Outcome::Error, ErrorKind::MissingField, "missing field `valid_from`"},
      {"validity string", envelope_text({R"("validity":"x")"}), Outcome::Error,
       ErrorKind::InvalidType, "struct ValidityWindow"},
      {"validity array of three", envelope_text({"\"validity\":[" + ts + ",null,null]"}),
       Outcome::Error, ErrorKind::InvalidLength, ""},
      {"relationship without target",
       envelope_text({}, {"\"relationships\":[{\"kind\":\"corrects\",\"asserted_at\":" + ts + "}]"}),
       Outcome::Error, ErrorKind::MissingField, "missing field `target`"},
      {"relationship without kind and target",
       envelope_text({}, {"\"relationships\":[{\"asserted_at\":" + ts + "}]"}), Outcome::Error,
       ErrorKind::MissingField, "missing field `kind`"},
      {"relationship without asserted_at",
       envelope_text({}, {std::string(R"("relationships":[{"kind":"corrects","target":")") +
                          kTargetText + "\"}]"}),
       Outcome::Error, ErrorKind::MissingField, "missing field `asserted_at`"},
      {"relationship number", envelope_text({}, {R"("relationships":[5])"}), Outcome::Error,
       ErrorKind::InvalidType, "struct MemoryRelationship"},
      {"relationship array of five",
       envelope_text({}, {std::string(R"("relationships":[["corrects",")") + kTargetText +
                          "\"," + ts + ",null,null]]"}),
       Outcome::Error, ErrorKind::InvalidLength, ""},
      {"relationship bad target",
       envelope_text({}, {std::string(R"("relationships":[{"kind":"corrects","target":"xyz","asserted_at":)") +
                          ts + "}]"}),
       Outcome::Error, ErrorKind::Custom, "UUID parsing failed: "},
      {"observed_at negative wall", envelope_text({R"("observed_at":{"wall_ms":-5,"logical":0})"}),
       Outcome::Error, ErrorKind::InvalidValue, ""},
  };
  return cases;
}

void check_read(const ReadCase& c, const json::JResult<EpistemicEnvelope>& got) {
  if (c.outcome == Outcome::Ok) {
    EXPECT_TRUE(got.ok()) << got.error().message;
    return;
  }
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
  if (exact_message_kind(c.kind)) {
    EXPECT_EQ(got.error().message, c.message);
  } else {
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
  }
}

TEST(EnvelopeRead, TextFollowsTheTable) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name + ": " + c.text);
    auto got = parse_envelope(c.text);
    check_read(c, got);
    if (!got.ok()) {
      EXPECT_EQ(got.error().line, 1u) << "text errors carry a position";
      EXPECT_GT(got.error().column, 0u);
    }
  }
}

TEST(EnvelopeRead, ParsedValueFollowsTheSameTableWithoutPositions) {
  for (const ReadCase& c : read_cases()) {
    // A parsed value cannot hold a repeated key, nor trailing text.
    if (c.kind == ErrorKind::DuplicateField || c.kind == ErrorKind::TrailingCharacters) continue;
    SCOPED_TRACE(c.name + ": " + c.text);
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.ok()) << value.error().message;
    auto got = envelope_from_value(*value);
    check_read(c, got);
    if (!got.ok()) {
      EXPECT_EQ(got.error().line, 0u);
      EXPECT_EQ(got.error().column, 0u);
    }
  }
}

TEST(EnvelopeRead, FieldValuesOfTheObjectForm) {
  auto minimal = parse_envelope(envelope_text());
  ASSERT_TRUE(minimal.ok()) << minimal.error().message;
  EXPECT_EQ(minimal->kind, MemoryKind::Observation);
  EXPECT_EQ(minimal->status, EpistemicStatus::Observed);
  EXPECT_EQ(minimal->source, "sensor-a");
  EXPECT_EQ(minimal->subject, "door");
  EXPECT_EQ(minimal->observed_at, (HybridTimestamp{5, 0}));
  EXPECT_EQ(minimal->confidence, 0.9);
  EXPECT_EQ(minimal->validity.valid_from, (HybridTimestamp{5, 0}));
  EXPECT_FALSE(minimal->validity.valid_until.has_value());
  EXPECT_TRUE(minimal->provenance.is_null());
  EXPECT_TRUE(minimal->relationships.empty());
  EXPECT_EQ(*minimal, door_observation());

  auto one = parse_envelope(envelope_text({R"("confidence":1)"}));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->confidence, 1.0);

  auto cm = parse_envelope(envelope_text({R"("kind":"context_map")"}));
  ASSERT_TRUE(cm.ok());
  EXPECT_EQ(cm->kind, MemoryKind::ContextMap);
  EXPECT_EQ(json_name(cm->kind), "context_map");
  EXPECT_EQ(debug_name(cm->kind), "ContextMap");
  EXPECT_NE(cm->to_json().find(R"("kind":"context_map")"), std::string::npos);

  auto with_rel = parse_envelope(envelope_text(
      {R"("validity":[{"wall_ms":5,"logical":0},{"wall_ms":9,"logical":2}])"},
      {R"("provenance":{"b":1,"a":[true]})",
       std::string(R"("relationships":[{"metadata":{"w":1},"asserted_at":[7,1],"target":")") +
           kTargetText + R"(","kind":{"trigger_when":null}},[")" + "derived_from\",\"" +
           kTargetText + "\",[8,0]]]"}));
  ASSERT_TRUE(with_rel.ok()) << with_rel.error().message;
  EXPECT_EQ(with_rel->validity.valid_until, (HybridTimestamp{9, 2}));
  EXPECT_EQ(with_rel->provenance, parsed(R"({"a":[true],"b":1})"));
  ASSERT_EQ(with_rel->relationships.size(), 2u);
  EXPECT_EQ(with_rel->relationships[0].kind, RelationshipKind::TriggerWhen);
  EXPECT_EQ(with_rel->relationships[0].target, sample_target());
  EXPECT_EQ(with_rel->relationships[0].asserted_at, (HybridTimestamp{7, 1}));
  EXPECT_EQ(with_rel->relationships[0].metadata, parsed(R"({"w":1})"));
  EXPECT_EQ(with_rel->relationships[1].kind, RelationshipKind::DerivedFrom);
  EXPECT_EQ(with_rel->relationships[1].asserted_at, (HybridTimestamp{8, 0}));
  EXPECT_TRUE(with_rel->relationships[1].metadata.is_null());
}

TEST(EnvelopeRead, ArrayFormLengths) {
  const std::string head = R"(["observation","observed","sensor-a","door",[5,0],0.9,[[5,0],null])";
  struct Case {
    std::string text;
    bool ok;
    ErrorKind kind;
  };
  const std::string rel = std::string(R"(["supersedes",")") + kTargetText + R"(",[7,1],{}])";
  const Case cases[] = {
      {head + "]", true, {}},
      {head + ",{\"p\":1}]", true, {}},
      {head + ",null,[" + rel + "]]", true, {}},
      {R"(["observation","observed","sensor-a","door",[5,0],0.9])", false,
       ErrorKind::InvalidLength},
      {"[]", false, ErrorKind::InvalidLength},
      {head + ",null,[],0]", false, ErrorKind::InvalidLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_envelope(c.text);
    if (!c.ok) {
      ASSERT_FALSE(got.ok());
      if (c.kind == ErrorKind::InvalidLength && c.text.size() < head.size()) {
        EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
        EXPECT_NE(got.error().message.find("struct EpistemicEnvelope with 9 elements"),
                  std::string::npos)
            << got.error().message;
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->source, "sensor-a");
    EXPECT_EQ(got->observed_at, (HybridTimestamp{5, 0}));
  }

  auto seven = parse_envelope(head + "]");
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*seven, door_observation());
  auto eight = parse_envelope(head + ",{\"p\":1}]");
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(eight->provenance, parsed(R"({"p":1})"));
  EXPECT_TRUE(eight->relationships.empty());
  auto nine = parse_envelope(head + ",null,[" + rel + "]]");
  ASSERT_TRUE(nine.ok());
  ASSERT_EQ(nine->relationships.size(), 1u);
  EXPECT_EQ(nine->relationships[0].metadata, JsonValue::object());
}

// -------------------------------------------------------------- validation

struct ValidateCase {
  std::string name;
  EpistemicEnvelope env;
  std::optional<EventId> own_id;
  std::optional<std::string> message;  // nullopt: valid
};

TEST(EnvelopeValidate, RulesInOrder) {
  const EventId own = sample_target();
  const EventId other = *EventId::parse("00000000-0000-0000-0000-000000000001");
  auto with = [](auto mutate) {
    EpistemicEnvelope e = door_observation();
    mutate(e);
    return e;
  };
  const std::string kSourceMsg = "epistemic source must not be empty";
  const std::string kSubjectMsg = "epistemic subject must not be empty";
  const std::string kConfMsg = "epistemic confidence must be finite and in [0, 1]";
  const std::string kWindowMsg = "valid_until must not precede valid_from";
  const std::string kOwnMsg = "epistemic relationship cannot target its own record";
  const std::string kMetaMsg = "relationship metadata must be an object or null";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  const std::vector<ValidateCase> cases = {
      {"valid", door_observation(), own, std::nullopt},
      {"empty source", with([](auto& e) { e.source = ""; }), own, kSourceMsg},
      {"three spaces", with([](auto& e) { e.source = "   "; }), own, kSourceMsg},
      {"ideographic space", with([](auto& e) { e.source = "\u3000"; }), own, kSourceMsg},
      {"nbsp and nel", with([](auto& e) { e.source = "\u00a0\u0085\t\n"; }), own, kSourceMsg},
      {"line separator", with([](auto& e) { e.source = "\u2028\u205f"; }), own, kSourceMsg},
      {"zero width space is not white space",
       with([](auto& e) { e.source = "\u200b"; }), own, std::nullopt},
      {"padded source", with([](auto& e) { e.source = " a "; }), own, std::nullopt},
      {"blank subject", with([](auto& e) { e.subject = " \u3000 "; }), own, kSubjectMsg},
      {"source before subject",
       with([](auto& e) { e.source = ""; e.subject = ""; }), own, kSourceMsg},
      {"source before confidence",
       with([](auto& e) { e.source = ""; e.confidence = 2; }), own, kSourceMsg},
      {"confidence 0", with([](auto& e) { e.confidence = 0.0; }), own, std::nullopt},
      {"confidence 1", with([](auto& e) { e.confidence = 1.0; }), own, std::nullopt},
      {"confidence -0", with([](auto& e) { e.confidence = -0.0; }), own, std::nullopt},
      {"confidence 1.0000001", with([](auto& e) { e.confidence = 1.0000001; }), own, kConfMsg},
      {"confidence -0.001", with([](auto& e) { e.confidence = -0.001; }), own, kConfMsg},
      {"confidence NaN", with([&](auto& e) { e.confidence = nan; }), own, kConfMsg},
      {"confidence inf", with([&](auto& e) { e.confidence = inf; }), own, kConfMsg},
      {"confidence -inf", with([&](auto& e) { e.confidence = -inf; }), own, kConfMsg},
      {"confidence before window",
       with([](auto& e) {
         e.confidence = 2;
         e.validity.valid_until = HybridTimestamp{1, 0};
       }),
       own, kConfMsg},
      {"until equals from",
       with([](auto& e) { e.validity.valid_until = e.validity.valid_from; }), own, std::nullopt},
      {"until one logical earlier",
       with([](auto& e) {
         e.validity.valid_from = {5, 3};
         e.validity.valid_until = HybridTimestamp{5, 2};
       }),
       own, kWindowMsg},
      {"until earlier wall larger logical",
       with([](auto& e) {
         e.validity.valid_from = {5, 0};
         e.validity.valid_until = HybridTimestamp{4, 65'535};
       }),
       own, kWindowMsg},
      {"until later", with([](auto& e) { e.validity.valid_until = HybridTimestamp{5, 1}; }), own,
       std::nullopt},
      {"window before relationships",
       with([&](auto& e) {
         e.validity.valid_until = HybridTimestamp{0, 0};
         e.relationships.push_back(relationship(own));
       }),
       own, kWindowMsg},
      {"own target", with([&](auto& e) { e.relationships.push_back(relationship(own)); }), own,
       kOwnMsg},
      {"own target without own id",
       with([&](auto& e) { e.relationships.push_back(relationship(own)); }), std::nullopt,
       std::nullopt},
      {"nil target without own id",
       with([&](auto& e) { e.relationships.push_back(relationship(EventId{})); }), std::nullopt,
       std::nullopt},
      {"other target", with([&](auto& e) { e.relationships.push_back(relationship(other)); }),
       own, std::nullopt},
      {"metadata object",
       with([&](auto& e) { e.relationships.push_back(relationship(other, JsonValue::object())); }),
       own, std::nullopt},
      {"metadata null",
       with([&](auto& e) { e.relationships.push_back(relationship(other, JsonValue())); }), own,
       std::nullopt},
      {"metadata array",
       with([&](auto& e) {
         e.relationships.push_back(relationship(other, JsonValue(JsonValue::Array{})));
       }),
       own, kMetaMsg},
      {"metadata string",
       with([&](auto& e) { e.relationships.push_back(relationship(other, JsonValue("x"))); }),
       own, kMetaMsg},
      {"metadata number",
       with([&](auto& e) { e.relationships.push_back(relationship(other, JsonValue(3))); }), own,
       kMetaMsg},
      {"metadata false",
       with([&](auto& e) { e.relationships.push_back(relationship(other, JsonValue(false))); }),
       own, kMetaMsg},
      {"metadata checked without own id",
       with([&](auto& e) { e.relationships.push_back(relationship(own, JsonValue(false))); }),
       std::nullopt, kMetaMsg},
      {"own target reported before later bad metadata",
       with([&](auto& e) {
         e.relationships.push_back(relationship(own));
         e.relationships.push_back(relationship(other, JsonValue(1)));
       }),
       own, kOwnMsg},
      {"bad metadata reported before later own target",
       with([&](auto& e) {
         e.relationships.push_back(relationship(other, JsonValue("m")));
         e.relationships.push_back(relationship(own));
       }),
       own, kMetaMsg},
      {"own target and bad metadata in one relationship",
       with([&](auto& e) { e.relationships.push_back(relationship(own, JsonValue(1))); }), own,
       kOwnMsg},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EpistemicEnvelope before = c.env;
    auto got = c.env.validate(c.own_id);
    if (!c.message) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), VexlError::Code::InputValidation);
      ASSERT_NE(got.error().get_if<VexlError::InputValidation>(), nullptr);
      EXPECT_EQ(got.error().get_if<VexlError::InputValidation>()->message, *c.message);
      EXPECT_EQ(got.error().message(), "Input validation failed: " + *c.message);
    }
    // Trimming is only a test: the texts stay as they were.
    EXPECT_EQ(c.env.source, before.source);
    EXPECT_EQ(c.env.subject, before.subject);
  }
}

TEST(EnvelopeValidate, PaddedSourceIsReadAndKeptUntrimmed) {
  auto env = parse_envelope(envelope_text({R"("source":" a ")"}));
  ASSERT_TRUE(env.ok());
  EXPECT_TRUE(env->validate(std::nullopt).ok());
  EXPECT_EQ(env->source, " a ");
}

// ---------------------------------------------------------------- accessor

TEST(EnvelopeAccessor, AbsentWithoutTheExactKey) {
  const std::string env = door_observation().to_json();
  const std::vector<std::string> payloads = {
      "[1,2]",
      "\"_vexl_epistemic\"",
      "null",
      "7",
      "{}",
      R"({"text":"hello"})",
      "{\"_VEXL_EPISTEMIC\":" + env + "}",
      "{\"_Vexl_Epistemic\":" + env + "}",
      "{\"_vexl_epistemic \":" + env + "}",
      "{\" _vexl_epistemic\":" + env + "}",
      "{\"vexl_epistemic\":" + env + "}",
      "{\"inner\":{\"_vexl_epistemic\":" + env + "}}",
      "[{\"_vexl_epistemic\":" + env + "}]",
  };
  for (const std::string& p : payloads) {
    SCOPED_TRACE(p);
    CausalRecord rec = record_with(parsed(p));
    auto got = epistemic_envelope(rec);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(EnvelopeAccessor, UnreadableMemberIsASerializationError) {
  struct Case {
    std::string member;
    ErrorKind kind;
    std::string fragment;  // exact when the kind is MissingField
  };
  const Case cases[] = {
      {"null", ErrorKind::InvalidType, "struct EpistemicEnvelope"},
      {"\"x\"", ErrorKind::InvalidType, "struct EpistemicEnvelope"},
      {"1.5", ErrorKind::InvalidType, "struct EpistemicEnvelope"},
      {"true", ErrorKind::InvalidType, "struct EpistemicEnvelope"},
      {envelope_without({"confidence"}), ErrorKind::MissingField, "missing field `confidence`"},
      {envelope_text({R"("kind":"ContextMap")"}), ErrorKind::UnknownVariant,
       "unknown variant `ContextMap`"},
      {envelope_text({}, {R"("relationships":null)"}), ErrorKind::InvalidType, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    CausalRecord rec = record_with(parsed("{\"a\":1,\"_vexl_epistemic\":" + c.member + "}"));
    const CausalRecord before = rec;
    auto got = epistemic_envelope(rec);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), VexlError::Code::Serialization) << got.error().message();
    const auto* ser = got.error().get_if<VexlError::Serialization>();
    ASSERT_NE(ser, nullptr);
    EXPECT_EQ(ser->error.kind, c.kind) << ser->error.message;
    EXPECT_EQ(ser->error.line, 0u);
    if (c.kind == ErrorKind::MissingField) {
      EXPECT_EQ(ser->error.message, c.fragment);
    } else {
      EXPECT_NE(ser->error.message.find(c.fragment), std::string::npos) << ser->error.message;
    }
    // No position, so the display form is the reader's text alone.
    EXPECT_EQ(got.error().message(), "Serialization error: " + ser->error.message);
    EXPECT_EQ(rec, before);
  }
}

TEST(EnvelopeAccessor, ArrayFormReadsLikeObjectForm) {
  const std::string array_form =
      R"(["observation","observed","sensor-a","door",{"wall_ms":5,"logical":0},0.9,)"
      R"({"valid_from":[5,0]}])";
  CausalRecord as_array = record_with(parsed("{\"_vexl_epistemic\":" + array_form + "}"));
  CausalRecord as_object =
      record_with(parsed("{\"_vexl_epistemic\":" + door_observation().to_json() + "}"));
  auto a = epistemic_envelope(as_array);
  auto o = epistemic_envelope(as_object);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(o.ok()) << o.error().message();
  ASSERT_TRUE(a->has_value());
  ASSERT_TRUE(o->has_value());
  EXPECT_EQ(**a, **o);
  EXPECT_EQ(**a, door_observation());
}

TEST(EnvelopeAccessor, ValidatesAgainstTheCarryingRecord) {
  CausalRecord rec = record_with(JsonValue::object());
  EpistemicEnvelope env = door_observation();
  env.relationships.push_back(relationship(rec.event_id));
  JsonObject payload;
  payload.set(std::string(kEpistemicKey), env.to_value());
  rec.payload = JsonValue(payload);

  auto got = epistemic_envelope(rec);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), VexlError::Code::InputValidation);
  EXPECT_EQ(got.error().message(),
            "Input validation failed: epistemic relationship cannot target its own record");
  // The same envelope, checked before it has a record, is fine.
  EXPECT_TRUE(env.validate(std::nullopt).ok());

  // On another record the link is an ordinary one.
  CausalRecord other = record_with(rec.payload);
  ASSERT_NE(other.event_id, rec.event_id);
  auto on_other = epistemic_envelope(other);
  ASSERT_TRUE(on_other.ok()) << on_other.error().message();
  ASSERT_TRUE(on_other->has_value());
  EXPECT_EQ(**on_other, env);

  EpistemicEnvelope blank = door_observation();
  blank.subject = "\t";
  JsonObject p2;
  p2.set(std::string(kEpistemicKey), blank.to_value());
  auto bad = epistemic_envelope(record_with(JsonValue(p2)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Input validation failed: epistemic subject must not be empty");
}

// ----------------------------------------------------------------- writing

TEST(EnvelopeWrite, StoredValueListsKeysSortedAtEveryLevel) {
  EXPECT_EQ(json::to_string(door_observation().to_value()),
            R"({"confidence":0.9,"kind":"observation","observed_at":{"logical":0,"wall_ms":5},)"
            R"("provenance":null,"relationships":[],"source":"sensor-a","status":"observed",)"
            R"("subject":"door","validity":{"valid_from":{"logical":0,"wall_ms":5},)"
            R"("valid_until":null}})");

  // As a member of a compact payload.
  JsonObject payload;
  payload.set("text", JsonValue("hello"));
  payload.set(std::string(kEpistemicKey), door_observation().to_value());
  EXPECT_EQ(json::to_string(JsonValue(payload)),
            R"({"_vexl_epistemic":{"confidence":0.9,"kind":"observation",)"
            R"("observed_at":{"logical":0,"wall_ms":5},"provenance":null,"relationships":[],)"
            R"("source":"sensor-a","status":"observed","subject":"door",)"
            R"("validity":{"valid_from":{"logical":0,"wall_ms":5},"valid_until":null}},)"
            R"("text":"hello"})");

  EpistemicEnvelope env = door_observation();
  env.kind = MemoryKind::ContextMap;
  env.confidence = std::numeric_limits<double>::quiet_NaN();
  env.validity.valid_until = HybridTimestamp{9, 2};
  env.provenance = parsed(R"({"z":1,"a":2})");
  env.relationships.push_back(relationship(sample_target(), parsed(R"({"y":0,"b":1})")));
  EXPECT_EQ(json::to_string(env.to_value()),
            std::string(R"({"confidence":null,"kind":"context_map",)") +
                R"("observed_at":{"logical":0,"wall_ms":5},"provenance":{"a":2,"z":1},)" +
                R"("relationships":[{"asserted_at":{"logical":1,"wall_ms":7},)" +
                R"("kind":"supersedes","metadata":{"b":1,"y":0},"target":")" + kTargetText +
                R"("}],"source":"sensor-a","status":"observed","subject":"door",)" +
                R"("validity":{"valid_from":{"logical":0,"wall_ms":5},)" +
                R"("valid_until":{"logical":2,"wall_ms":9}}})");
}

TEST(EnvelopeWrite, TextListsMembersInDeclarationOrder) {
  EXPECT_EQ(door_observation().to_json(),
            R"({"kind":"observation","status":"observed","source":"sensor-a","subject":"door",)"
            R"("observed_at":{"wall_ms":5,"logical":0},"confidence":0.9,)"
            R"("validity":{"valid_from":{"wall_ms":5,"logical":0},"valid_until":null},)"
            R"("provenance":null,"relationships":[]})");

  EpistemicEnvelope env = door_observation();
  env.source = "say \"hi\"\n";
  env.confidence = std::numeric_limits<double>::infinity();
  env.relationships.push_back(relationship(sample_target(), JsonValue::object()));
  std::string out = "prefix:";
  env.write_json(out);
  EXPECT_EQ(out,
            std::string(R"(prefix:{"kind":"observation","status":"observed",)") +
                R"("source":"say \"hi\"\n","subject":"door",)" +
                R"("observed_at":{"wall_ms":5,"logical":0},"confidence":null,)" +
                R"("validity":{"valid_from":{"wall_ms":5,"logical":0},"valid_until":null},)" +
                R"("provenance":null,"relationships":[{"kind":"supersedes","target":")" +
                kTargetText + R"(","asserted_at":{"wall_ms":7,"logical":1},"metadata":{}}]})");
}

std::vector<EpistemicEnvelope> round_trip_envelopes() {
  std::vector<EpistemicEnvelope> out;
  out.push_back(door_observation());

  EpistemicEnvelope rich = door_observation();
  rich.kind = MemoryKind::ContextMap;
  rich.status = EpistemicStatus::Contested;
  rich.source = " \u00e9t\u00e9 \"quoted\" \\ \u0001";
  rich.subject = "\u3000subject\u3000";
  rich.observed_at = {1'700'000'000'123, 65'535};
  rich.confidence = 0.30000000000000004;
  rich.validity = {{1, 2}, HybridTimestamp{1, 2}};
  rich.provenance = parsed(R"({"chain":[1,-2,3.5,"x",null,true],"nested":{"k":{}}})");
  rich.relationships.push_back(relationship(sample_target(), parsed(R"({"why":"because"})")));
  MemoryRelationship second = relationship(EventId::generate());
  second.kind = RelationshipKind::TriggerWhen;
  rich.relationships.push_back(second);
  out.push_back(rich);

  for (double c : {0.0, 1.0, 1e-7, 0.1, 0.5, 2.5e-300}) {
    EpistemicEnvelope e = door_observation();
    e.confidence = c;
    e.kind = MemoryKind::Directive;
    e.provenance = JsonValue("text provenance");
    out.push_back(e);
  }
  return out;
}

TEST(EnvelopeWrite, TextRoundTripIsExact) {
  for (const EpistemicEnvelope& env : round_trip_envelopes()) {
    const std::string text = env.to_json();
    SCOPED_TRACE(text);
    auto back = parse_envelope(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, env);
    EXPECT_EQ(back->to_json(), text);
  }
}

TEST(EnvelopeWrite, StoredInPayloadAndReadThroughTheAccessor) {
  for (const EpistemicEnvelope& env : round_trip_envelopes()) {
    SCOPED_TRACE(env.to_json());
    JsonObject payload;
    payload.set("text", JsonValue("x"));
    payload.set(std::string(kEpistemicKey), env.to_value());
    // Through the payload's own text as well, as a stored record carries it.
    CausalRecord rec = record_with(parsed(json::to_string(JsonValue(payload))));
    auto got = epistemic_envelope(rec);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, env);

    auto direct = envelope_from_value(env.to_value());
    ASSERT_TRUE(direct.ok()) << direct.error().message;
    EXPECT_EQ(*direct, env);
  }
}

TEST(EnvelopeEnums, NamesAndDebugNamesInVariantOrder) {
  const char* kinds[] = {"directive", "observation", "experiment", "evidence",
                         "hypothesis", "decision",   "plan",       "task",
                         "correction", "outcome",    "skill",      "context_map"};
  const char* kind_debug[] = {"Directive", "Observation", "Experiment", "Evidence",
                              "Hypothesis", "Decision",   "Plan",       "Task",
                              "Correction", "Outcome",    "Skill",      "ContextMap"};
  ASSERT_EQ(enum_names<MemoryKind>().json.size(), 12u);
  for (uint8_t i = 0; i < 12; ++i) {
    auto k = static_cast<MemoryKind>(i);
    EXPECT_EQ(json_name(k), kinds[i]);
    EXPECT_EQ(debug_name(k), kind_debug[i]);
    EXPECT_EQ(enum_from_name<MemoryKind>(kinds[i]), k);
  }
  const char* statuses[] = {"observed",  "asserted",    "provisional",
                            "validated", "invalidated", "contested"};
  ASSERT_EQ(enum_names<EpistemicStatus>().json.size(), 6u);
  for (uint8_t i = 0; i < 6; ++i)
    EXPECT_EQ(json_name(static_cast<EpistemicStatus>(i)), statuses[i]);
  const char* rels[] = {"supersedes",   "corrects",     "contradicts",
                        "validates",    "invalidates",  "current_head",
                        "derived_from", "replayed_from", "trigger_when"};
  ASSERT_EQ(enum_names<RelationshipKind>().json.size(), 9u);
  for (uint8_t i = 0; i < 9; ++i)
    EXPECT_EQ(json_name(static_cast<RelationshipKind>(i)), rels[i]);
  EXPECT_EQ(enum_from_name<MemoryKind>("ContextMap"), std::nullopt);
}

}  // namespace
}  // namespace vexl
