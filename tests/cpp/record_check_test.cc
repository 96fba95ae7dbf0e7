#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/causal_record.h"
#include "core/json_reader.h"
#include "core/record_check.h"

using namespace vexl;

namespace {

CausalRecord base() {
  return CausalRecord::make(TenantId::make("acme"), MemoryScope::User, MemoryType::LongTerm,
                            JsonValue::object());
}

JsonValue nest(int levels) {
  JsonValue v("leaf");
  for (int i = 0; i < levels; ++i) v = JsonValue(JsonValue::Array{std::move(v)});
  return v;
}

TEST(RecordCheck, RefusesWhatCannotBeReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::function<void(CausalRecord&)> mutate;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"fresh record", [](CausalRecord&) {}, nullptr},
      {"nan importance", [&](CausalRecord& r) { r.importance = nan; },
       "Input validation failed: importance must be a finite number"},
      {"infinite risk", [&](CausalRecord& r) { r.risk_score = -inf; },
       "Input validation failed: risk_score must be a finite number"},
      {"nan hint", [&](CausalRecord& r) { r.importance_hint = nan; },
       "Input validation failed: importance_hint must be a finite number"},
      {"infinite confidence",
       [&](CausalRecord& r) { r.hypothesis = HypothesisData{"p", JsonValue(), {}, inf}; },
       "Input validation failed: hypothesis confidence must be a finite number"},
      {"nan embedding element",
       [&](CausalRecord& r) { r.embedding = std::vector<float>{0.5f, std::nanf("")}; },
       "Input validation failed: embedding element 1 must be a finite number"},
      {"payload 125 deep", [](CausalRecord& r) { r.payload = nest(125); }, nullptr},
      {"payload 126 deep", [](CausalRecord& r) { r.payload = nest(126); },
       "Input validation failed: payload: record nests deeper than 126 levels of arrays and "
       "objects"},
      {"lineage 126 deep", [](CausalRecord& r) { r.lineage = nest(126); },
       "Input validation failed: lineage: record nests deeper than 126 levels of arrays and "
       "objects"},
      {"consent 126 deep", [](CausalRecord& r) { r.consent = nest(126); },
       "Input validation failed: consent: record nests deeper than 126 levels of arrays and "
       "objects"},
      {"outcome 124 deep",
       [](CausalRecord& r) { r.hypothesis = HypothesisData{"p", nest(124), {}, {}}; }, nullptr},
      {"outcome 125 deep",
       [](CausalRecord& r) { r.hypothesis = HypothesisData{"p", nest(125), {}, {}}; },
       "Input validation failed: hypothesis expected_outcome: record nests deeper than 126 "
       "levels of arrays and objects"},
      {"timestamp at 48 bits", [](CausalRecord& r) { r.timestamp.wall_ms = (1ull << 48) - 1; },
       nullptr},
      {"timestamp past 48 bits", [](CausalRecord& r) { r.timestamp.wall_ms = 1ull << 48; },
       "Input validation failed: timestamp wall_ms 281474976710656 does not fit in 48 bits"},
      {"write_ts past 48 bits", [](CausalRecord& r) { r.write_ts.wall_ms = UINT64_MAX; },
       "Input validation failed: write_ts wall_ms 18446744073709551615 does not fit in 48 bits"},
  };
  for (const auto& c : cases) {
    CausalRecord r = base();
    c.mutate(r);
    auto res = check_record_storable(r);
    if (c.message == nullptr) {
      EXPECT_TRUE(res.ok()) << c.name << ": " << res.error().message();
    } else {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_EQ(res.error().message(), c.message) << c.name;
      EXPECT_EQ(res.error().code(), VexlError::Code::InputValidation);
    }
  }
}

TEST(RecordCheck, EveryAcceptedRecordReadsBackAloneAndInsideAnArray) {
  CausalRecord r = base();
  r.payload = nest(125);
  r.hypothesis = HypothesisData{"p", nest(124), {}, {}};
  ASSERT_TRUE(check_record_storable(r).ok());
  std::string alone = record_to_json(r);
  auto back = parse_record(alone);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
  auto list = parse_record_list("[" + alone + "]");
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  EXPECT_EQ(list->at(0), r);
}

}  // namespace
