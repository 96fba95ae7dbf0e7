// Executive context: its readers, the admission step, assembly over a
// store (a malformed envelope is skipped), the two receipts and the
// metamemory query terms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "cognitive/executive_context.h"
#include "cognitive/metamemory.h"
#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

// The one record id used in the JSON literals below. item_text dereferences the parse result
// unchecked, so this must stay a well-formed id.
constexpr const char* kId = "018f0000-0000-7000-8000-000000000001";

// Builds one selected item in object form. The text in extra is pasted just before the closing
// brace, so it must begin with a comma. The base text leaves out kind, status, confidence and
// subject, which lets a case add them without creating duplicate keys.
std::string item_text(const char* extra = "") {
  CausalRecord r = rec("acme", "hi");
  r.event_id = *EventId::parse(kId);
  return std::string(R"({"record":)") + record_to_json(r) +
         R"(,"relevance_score":0.42,"estimated_tokens":3,"directive_priority":false)" + extra +
         "}";
}

// The selected and excluded texts go between array brackets as they stand, so an empty string
// gives an empty array. A caller's tail replaces the default one, so it must repeat the truncated
// key unless its absence is what the case tests.
std::string bundle_text(const std::string& selected, const std::string& excluded,
                        const char* tail = R"(,"truncated":false)") {
  return std::string(R"({"tenant_id":"acme","query":"q","selected":[)") + selected +
         R"(],"excluded":[)" + excluded +
         R"(],"used_tokens":3,"budget_tokens":8000,"side_effect_executed":false,)"
         R"("biological_equivalence_claimed":false)" +
         tail + "}";
}

struct ReaderCase {
  const char* name;
  std::string text;
  const char* error;  // substring of the error text; null: reads
};

// Each text reads, or fails with an error that contains the case's text.
template <size_t N, class Parse>
void expect_reads(const ReaderCase (&cases)[N], Parse parse) {
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    if (!c.error) {
      // The streamed message is evaluated only when the check fails, so calling error() here does
      // not touch a successful result.
      EXPECT_TRUE(got.ok()) << got.error().to_string();
    } else {
      // ASSERT leaves only this helper: the remaining rows are skipped, but the calling test goes
      // on.
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
          << got.error().to_string();
    }
  }
}

TEST(ExecutiveForms, BundleReaderTable) {
  // An exclusion in object form. The table also places it inside an array-form bundle, so the two
  // forms may be mixed across nesting levels.
  const std::string excl = std::string(R"({"event_id":")") + kId +
                           R"(","reason":"token_budget","detail":"d"})";
  // Both encodings are covered: an object with named keys and an array of ten values in fixed
  // order. The short array drops just the last value, giving nine. Unknown keys are ignored,
  // repeated known keys are refused, and a null goal reads like a missing one. Exclusion reasons
  // match by exact case, and the error lists the accepted spellings.
  const ReaderCase cases[] = {
      {"object form", bundle_text(item_text(), excl), nullptr},
      {"goal null", bundle_text("", "", R"(,"truncated":false,"goal_event_id":null)"), nullptr},
      {"extra keys", bundle_text("", "", R"(,"truncated":false,"newer":[1,{"a":2}])"), nullptr},
      {"array form",
       std::string(R"(["acme","q",null,[],[)") + excl + R"(],0,10,true,false,false])", nullptr},
      {"short array", R"(["acme","q",null,[],[],0,10,true,false])",
       "struct ExecutiveContextBundle with 10 elements"},
      {"missing truncated", bundle_text("", "", ""), "missing field `truncated`"},
      {"duplicate key", bundle_text("", "", R"(,"truncated":false,"query":"x")"),
       "duplicate field `query`"},
      {"reason in other case",
       bundle_text("", std::string(R"({"event_id":")") + kId +
                           R"(","reason":"Token_Budget","detail":"d"})"),
       "`invalidated`, `contested`, `provisional_disallowed`, `low_confidence`, "
       "`low_relevance`, `subject_diversity_limit`, `token_budget`, `item_limit`"},
      {"exclusion short array", bundle_text("", std::string("[\"") + kId + "\",\"item_limit\"]"),
       "struct ContextExclusion with 3 elements"},
      {"negative used_tokens",
       R"({"tenant_id":"a","query":"q","selected":[],"excluded":[],"used_tokens":-1,)"
       R"("budget_tokens":1,"truncated":false,"side_effect_executed":false,)"
       R"("biological_equivalence_claimed":false})",
       "u64"},
      {"trailing text", bundle_text("", "") + " x", "trailing"},
      {"wrong kind", "7", "struct ExecutiveContextBundle"},
      {"item without record",
       bundle_text(R"({"relevance_score":1,"estimated_tokens":1,"directive_priority":true})", ""),
       "missing field `record`"},
  };
  expect_reads(cases, parse_executive_bundle);
}

TEST(ExecutiveForms, ItemNullsAndRoundTrip) {
  const std::string excl = std::string(R"({"event_id":")") + kId +
                           R"(","reason":"token_budget","detail":"d"})";
  auto absent = parse_executive_bundle(bundle_text(item_text(), excl));
  ASSERT_TRUE(absent.ok());
  // The same item with the four optional keys present as null. It must read exactly like the text
  // that leaves them out.
  auto nulls = parse_executive_bundle(
      bundle_text(item_text(R"(,"kind":null,"status":null,"confidence":null,"subject":null)"), excl));
  ASSERT_TRUE(nulls.ok());
  // Pointers avoid copying the bundles, and both results outlive the loop.
  for (const auto* b : {&*absent, &*nulls}) {
    ASSERT_EQ(b->selected.size(), 1u);
    const WorkingContextItem& item = b->selected[0];
    EXPECT_FALSE(item.kind || item.status || item.confidence || item.subject);
    // The comparison is exact and needs the f suffix: 0.42 as a double is a different number from
    // the nearest float, so comparing with the plain literal would fail.
    EXPECT_EQ(item.relevance_score, 0.42f);
    EXPECT_EQ(b->excluded[0].reason, ExclusionReason::TokenBudget);
    EXPECT_FALSE(b->goal_event_id);
  }
  // Written back, the absent copies are present and null, the score stays 0.42.
  const std::string text = executive_bundle_json(*absent);
  // The score must be written in the short form of a float. Widened to double first, 0.42f would
  // print as about 0.41999998688697815.
  EXPECT_NE(text.find(R"("relevance_score":0.42,"estimated_tokens":3,"kind":null,"status":null,)"
                      R"("confidence":null,"subject":null,"directive_priority":false)"),
            std::string::npos)
      << text;
  auto again = parse_executive_bundle(text);
  ASSERT_TRUE(again.ok());
  // Comparing texts shows that writing is stable: reading the output and writing it again changes
  // nothing.
  EXPECT_EQ(executive_bundle_json(*again), text);
}

TEST(ExecutiveForms, PolicyReaderTable) {
  const ReaderCase cases[] = {
      {"array default", "[8000, 32, 0.1, 0.5, 2, true, false, true]", nullptr},
      {"seven values", "[8000,32,0.1,0.5,2,true,false]",
       "struct ExecutiveContextPolicy with 8 elements"},
      {"nine values", "[8000,32,0.1,0.5,2,true,false,true,1]", "trailing elements"},
      {"empty object", "{}", "missing field `budget_tokens`"},
      {"seven keys",
       R"({"budget_tokens":1,"max_items":1,"min_relevance_score":0,"min_confidence":0,)"
       R"("max_per_subject":1,"allow_provisional":true,"allow_contested":true})",
       "missing field `prioritize_directives`"},
      {"string", R"("x")", "struct ExecutiveContextPolicy"},
      {"bool as int", "[1,1,0,0,1,1,0,1]", "invalid type"},
  };
  // This loop does not use expect_reads because a row that reads must also equal the default
  // policy. A new row with a null error therefore has to spell out the default values.
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_executive_policy(c.text);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, ExecutiveContextPolicy{});
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
          << got.error().to_string();
    }
  }
  // Beyond the 32-bit range the threshold reads as infinite (refused later).
  auto wide = parse_executive_policy("[1,1,1e300,0.5,1,true,true,true]");
  ASSERT_TRUE(wide.ok());
  EXPECT_TRUE(std::isinf(wide->min_relevance_score));
  EXPECT_FALSE(check_executive_policy(*wide).ok());
}

TEST(ExecutiveForms, EstimateTokens) {
  // The expected counts fit the payload text's length divided by four, rounded up: 2 characters
  // give 1, while 9, 10 and 12 give 3, and 13 gives 4. The last two rows pin the step at a
  // multiple of four.
  const std::pair<const char*, uint64_t> cases[] = {
      {"{}", 1}, {R"({"a":"b"})", 3}, {R"({"a":"bc"})", 3}, {R"({"a":"bcde"})", 3},
      {R"({"a":"bcdef"})", 4}};
  for (const auto& [text, want] : cases) {
    CausalRecord r = rec();
    r.payload = payload(text);
    EXPECT_EQ(estimate_tokens(r), want) << text;
  }
}

// Builds a candidate whose id is zero except for the last byte, which the tests read back through
// bytes()[15] to tell who was selected, so it should be unique within a test. The "{}" payload
// costs one token, so used_tokens equals the number of selected candidates. Passing std::nullopt
// gives a record with no envelope.
ExecutiveCandidate candidate(uint8_t last, float score, std::optional<EpistemicEnvelope> env) {
  ExecutiveCandidate c;
  c.record = rec();
  std::array<uint8_t, 16> bytes{};
  bytes[15] = last;
  c.record.event_id = EventId(bytes);
  c.record.payload = payload("{}");
  c.score = score;
  c.envelope = std::move(env);
  return c;
}

// Candidates that keep the default subject count towards the same per-subject limit, so the
// admission tests pass different subjects when that limit must not interfere.
EpistemicEnvelope env(MemoryKind kind, double confidence, std::string subject = "s") {
  EpistemicEnvelope e;
  e.kind = kind;
  e.status = EpistemicStatus::Observed;
  e.source = "t";
  e.subject = std::move(subject);
  e.confidence = confidence;
  return e;
}

TEST(ExecutiveAdmission, NaNIsNeverBelowAThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ExecutiveCandidate> cs;
  cs.push_back(candidate(1, nan, std::nullopt));                                       // NaN score
  cs.push_back(candidate(2, 0.5f, env(MemoryKind::Observation, std::nan(""), "a")));  // NaN conf
  // Negating flips the sign bit, which the expected order depends on: the two NaN scores land at
  // opposite ends of the ranking.
  cs.push_back(candidate(3, -nan, env(MemoryKind::Observation, 0.9, "b")));            // -NaN
  cs.push_back(candidate(4, 0.05f, env(MemoryKind::Observation, 0.9, "c")));           // low
  ExecutiveContextPolicy policy;
  ExecutiveContextBundle b;
  admit_executive_candidates(std::move(cs), policy, b);
  // Total order: +NaN above every number, -NaN below every number.
  ASSERT_EQ(b.selected.size(), 3u);
  // A plain less-than on floats is no valid sort order once NaN is present, so the ranking needs a
  // total order. Here it gives +NaN, 0.5, then -NaN, and both NaN scores as well as the NaN
  // confidence pass their thresholds.
  EXPECT_EQ(b.selected[0].record.event_id.bytes()[15], 1);
  EXPECT_EQ(b.selected[1].record.event_id.bytes()[15], 2);
  EXPECT_EQ(b.selected[2].record.event_id.bytes()[15], 3);
  ASSERT_EQ(b.excluded.size(), 1u);
  EXPECT_EQ(b.excluded[0].reason, ExclusionReason::LowRelevance);
  EXPECT_EQ(b.excluded[0].detail, "relevance below 0.100");
  // One exclusion for low relevance is enough to set truncated, although only 3 of the 8000 budget
  // tokens are used.
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.used_tokens, 3u);
}

TEST(ExecutiveAdmission, SaturatingBudgetAndItemLimit) {
  std::vector<ExecutiveCandidate> cs;
  // Subjects b, c and d differ, so the per-subject limit stays out of play and the item limit
  // alone decides.
  for (uint8_t i = 1; i <= 3; ++i)
    cs.push_back(candidate(i, 0.5f, env(MemoryKind::Observation, 0.9, std::string(1, 'a' + i))));
  ExecutiveContextPolicy policy;
  // With the budget at the top of the range, arithmetic that adds to it would wrap round to a
  // small number and refuse candidates over tokens instead of the item limit.
  policy.budget_tokens = std::numeric_limits<uint64_t>::max();
  policy.max_items = 2;
  ExecutiveContextBundle b;
  admit_executive_candidates(std::move(cs), policy, b);
  ASSERT_EQ(b.selected.size(), 2u);
  ASSERT_EQ(b.excluded.size(), 1u);
  EXPECT_EQ(b.excluded[0].detail, "item limit 2 reached");
}

class ExecutiveStoreTest : public EngineTest {
 protected:
  // Writes a text memory with the given envelope and returns its id. EXPECT is used because the
  // ASSERT macros return no value and would not compile in a function that returns an id.
  EventId typed(StorageEngine& e, const std::string& text, EpistemicEnvelope envelope,
                std::string tenant = "acme") {
    JsonObject o;
    o.set("text", JsonValue(text));
    auto id = e.write_epistemic(tenant, MemoryScope::Workspace, JsonValue(std::move(o)), envelope,
                                "agent", {}, std::nullopt);
    EXPECT_TRUE(id.ok());
    return *id;
  }
};

TEST_F(ExecutiveStoreTest, MalformedEnvelopeIsSkippedAndNamedNowhere) {
  auto e = open();
  const EventId good = typed(*e, "deploy rollback steps", env(MemoryKind::Observation, 0.9));
  CausalRecord bad = rec("acme", "deploy rollback broken");
  // The payload is valid JSON and the write is accepted; only the envelope inside it cannot be
  // read. The text matches the query and the importance hint is high, so poor relevance does not
  // explain the record's absence below.
  bad.payload = payload(R"({"text":"deploy rollback broken","_vexl_epistemic":{"kind":"nope"}})");
  bad.tags = {"epistemic"};
  bad.importance_hint = 0.99;
  auto bad_id = e->write_auto(bad);
  ASSERT_TRUE(bad_id.ok());
  auto bundle = assemble_executive_context(*e, "deploy rollback", "acme", std::nullopt,
                                           ExecutiveContextPolicy{});
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  const std::string text = executive_bundle_json(*bundle);
  // Searching the whole JSON covers the selected and the excluded list at once: a malformed record
  // is not even reported as an exclusion.
  EXPECT_EQ(text.find(bad_id->to_string()), std::string::npos);
  // Without this check an empty bundle would pass the test.
  EXPECT_NE(text.find(good.to_string()), std::string::npos);
}

TEST_F(ExecutiveStoreTest, ReceiptsRefuseBadTenantsAndWriteOnce) {
  auto e = open();
  const EventId a = typed(*e, "alpha", env(MemoryKind::Observation, 0.9));
  auto bundle = assemble_executive_context(*e, "alpha", "acme", a, ExecutiveContextPolicy{});
  ASSERT_TRUE(bundle.ok());
  // Taken after the setup write, so that any later rise could only come from the receipts.
  const uint64_t before = e->stats().writes_accepted.load();
  for (const std::string& bad : std::vector<std::string>{"../x", "", std::string(129, 'a'), "a b"}) {
    // A copy is changed so that the original keeps its valid tenant for the threads below.
    ExecutiveContextBundle b = *bundle;
    b.tenant_id = bad;
    auto r = record_executive_context(*e, b, "agent", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), VexlError::Code::InvalidTenantId);
    MetamemoryAssessment m;
    m.tenant_id = bad;
    auto rm = record_metamemory(*e, m, {a}, "agent", std::nullopt);
    ASSERT_FALSE(rm.ok());
    EXPECT_EQ(rm.error().code(), VexlError::Code::InvalidTenantId);
  }
  // This must come before the threads start, since one of them does write a receipt.
  EXPECT_EQ(e->stats().writes_accepted.load(), before);

  std::atomic<int> ok{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // All eight threads send the same bundle under the same key. Even identical content counts
      // as a conflict once the key is taken, so one call succeeds and seven are refused.
      auto r = record_executive_context(*e, *bundle, "agent", std::string("one-key"));
      // Any other error is counted in neither total, so the sums below would fall short and reveal
      // it.
      if (r.ok())
        ++ok;
      else if (r.error().code() == VexlError::Code::IdempotencyConflict)
        ++conflicts;
    });
  // Joining comes first because the threads hold references to the engine, the bundle and both
  // counters.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
}

// Terms come back lower-cased, without repeats and in sorted order; "a" and "an" are too short to
// keep, while "the" stays. The Kelvin case shrinks to "ka" and is dropped. The literals are split
// before the letter a because it is a hex digit and would otherwise be absorbed into the escape.
TEST(MetamemoryTerms, LengthAfterLowerCasing) {
  // U+0130 lower-cases to two code points (3 bytes): "İa" (3 bytes) becomes
  // 4 bytes; U+212A KELVIN SIGN (3 bytes) lower-cases to "k" (1 byte).
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"The cat, the CAT; a an", {"cat", "the"}},
      {"\xE2\x84\xAA" "a", {}},
      {"\xC4\xB0" "a", {"i\xCC\x87" "a"}},
      {"", {}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(metamemory_query_terms(query), want) << query;
}

}  // namespace

namespace {

TEST(ExecutiveAdmission, ThresholdsAreStrict) {
  // Relevance and confidence equal to their thresholds are admitted; a
  // directive skips both thresholds even when directives are not first.
  std::vector<ExecutiveCandidate> cs;
  // 0.25 and 0.75 are exact in binary, so these values truly equal the thresholds rather than
  // lying close to them.
  cs.push_back(candidate(1, 0.25f, env(MemoryKind::Observation, 0.75, "a")));
  cs.push_back(candidate(2, 0.2499999f, env(MemoryKind::Observation, 0.9, "b")));
  cs.push_back(candidate(3, 0.5f, env(MemoryKind::Observation, 0.7499, "c")));
  cs.push_back(candidate(4, 0.01f, env(MemoryKind::Directive, 0.0, "d")));
  ExecutiveContextPolicy policy;
  policy.min_relevance_score = 0.25f;
  policy.min_confidence = 0.75;
  policy.prioritize_directives = false;
  ExecutiveContextBundle b;
  admit_executive_candidates(std::move(cs), policy, b);
  ASSERT_EQ(b.selected.size(), 2u);
  EXPECT_EQ(b.selected[0].record.event_id.bytes()[15], 1);
  EXPECT_EQ(b.selected[1].record.event_id.bytes()[15], 4);
  // The flag follows the policy as well as the kind: with prioritising off, a directive is ranked
  // by its score of 0.01 and comes last.
  EXPECT_FALSE(b.selected[1].directive_priority);
  ASSERT_EQ(b.excluded.size(), 2u);
  // Exclusions follow score order, not input order: candidate 3 with 0.5 is judged before
  // candidate 2 with 0.2499999.
  EXPECT_EQ(b.excluded[0].detail, "confidence below 0.750");
  EXPECT_EQ(b.excluded[1].detail, "relevance below 0.250");
}

TEST(MetamemoryForms, AssessmentAndPolicyReaders) {
  MetamemoryAssessment a;
  a.tenant_id = "acme";
  a.query = "q";
  a.support_confidence = 0.6f;
  a.reasons = {"x"};
  const std::string text = metamemory_assessment_json(a);
  auto back = parse_metamemory_assessment(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(metamemory_assessment_json(*back), text);
  EXPECT_NE(text.find(R"("support_confidence":0.6,)"), std::string::npos);
  // The 21 is the exact length of the removed text, comma included. If the writer stopped emitting
  // the null goal, find would return npos and replace would throw.
  const std::string without_goal = std::string(text).replace(text.find(R"("goal_event_id":null,)"),
                                                             21, "");
  // The bad rows are edits of the writer's own output, so each differs from a readable text in one
  // place. The duplicate row cuts off the closing brace and adds a second query key.
  const ReaderCase cases[] = {
      {"goal absent", without_goal, nullptr},
      {"duplicate", text.substr(0, text.size() - 1) + R"(,"query":"again"})",
       "duplicate field `query`"},
      {"fraction count", std::string(text).replace(text.find(R"("evidence_items":0)"), 18,
                                                   R"("evidence_items":1.5)"),
       "u64"},
      {"wrong kind", "true", "struct MetamemoryAssessment"},
      {"trailing", text + "]", "trailing"},
  };
  expect_reads(cases, parse_metamemory_assessment);
  auto policy = parse_metamemory_policy("[2,2,1,0,0.6,0.3]");
  ASSERT_TRUE(policy.ok());
  // The third value is written as the integer 1, which must be accepted for a float field.
  EXPECT_EQ(policy->min_query_coverage, 1.0f);
  auto short_policy = parse_metamemory_policy("[2,2,1,0,0.6]");
  ASSERT_FALSE(short_policy.ok());
  EXPECT_NE(short_policy.error().to_string().find("struct MetamemoryPolicy with 6 elements"),
            std::string::npos);
}

}  // namespace
