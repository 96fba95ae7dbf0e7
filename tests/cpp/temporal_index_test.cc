#include "storage/temporal_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/epistemic.h"
#include "core/json_reader.h"

using namespace vexl;

namespace {

EventId id_of(uint8_t last, uint8_t first = 0) {
  EventId::Bytes b{};
  b[0] = first;
  b[15] = last;
  return EventId(b);
}

JsonValue parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : JsonValue();
}

CausalRecord record_with(std::string tenant, EventId id, JsonValue payload) {
  CausalRecord r;
  r.tenant_id = std::move(tenant);
  r.event_id = id;
  r.payload = std::move(payload);
  return r;
}

constexpr uint64_t kDay = 86'400'000;

TEST(ObservedTime, PayloadRule) {
  // The envelope used below as the fallback source: observed_at wall_ms 1000.
  const std::string env = R"("_vexl_epistemic":{"observed_at":{"wall_ms":1000,"logical":3}})";
  struct Case {
    std::string payload;
    std::optional<uint64_t> expected;
  } cases[] = {
      {R"({"observed_at_ms":172800005})", 172800005},
      {R"({"observed_at_ms":0})", 0},
      {R"({"observed_at_ms":18446744073709551615})", UINT64_MAX},
      {"{\"observed_at_ms\":5," + env + "}", 5},  // the top-level key wins
      {"{\"observed_at_ms\":-5," + env + "}", 1000},
      {"{\"observed_at_ms\":1.5," + env + "}", 1000},
      {"{\"observed_at_ms\":2.0," + env + "}", 1000},
      {"{\"observed_at_ms\":1e3," + env + "}", 1000},
      {"{\"observed_at_ms\":\"123\"," + env + "}", 1000},
      {"{\"observed_at_ms\":null," + env + "}", 1000},
      {"{\"observed_at_ms\":18446744073709551616," + env + "}", 1000},  // past 64 bits
      {"{" + env + "}", 1000},
      {R"({"observed_at_ms":-5})", std::nullopt},
      {R"({"observed_at_ms":1.5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"note":"no time"})", std::nullopt},
      {R"({"Observed_At_Ms":7})", std::nullopt},
      {R"({"_vexl_epistemic":{"observed_at":{"wall_ms":-1}}})", std::nullopt},
      {R"({"_vexl_epistemic":{"observed_at":{"wall_ms":1.5}}})", std::nullopt},
      {R"({"_vexl_epistemic":{"observed_at":{"logical":1}}})", std::nullopt},
      {R"({"_vexl_epistemic":{"observed_at":1000}})", std::nullopt},
      {R"({"_vexl_epistemic":{"observed_at_ms":1000}})", std::nullopt},
      {R"({"_vexl_epistemic":[{"observed_at":{"wall_ms":1000}}]})", std::nullopt},
      {R"({"nested":{"observed_at_ms":9}})", std::nullopt},
      {R"([{"observed_at_ms":9}])", std::nullopt},
      {R"("observed_at_ms")", std::nullopt},
      {R"(172800005)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(observed_time_ms(parse_json(c.payload)), c.expected);
  }
}

TEST(ObservedTime, EnvelopeWrittenByTheEnvelopeCodec) {
  EpistemicEnvelope e;
  e.source = "sensor";
  e.subject = "door";
  e.observed_at = {1000, 7};
  e.validity.valid_from = {1000, 0};
  e.confidence = 0.5;
  JsonObject payload;
  payload.set(std::string(kEpistemicKey), e.to_value());
  payload.set("observed_at_ms", JsonValue(-3));
  EXPECT_EQ(observed_time_ms(JsonValue(payload)), 1000u);
}

TEST(ObservedTimeIndex, DaysAndBuckets) {
  ObservedTimeIndex idx;
  struct Insert {
    const char* tenant;
    uint8_t id;
    uint64_t ms;
  } inserts[] = {
      {"acme", 1, 172'800'005},  // day 2
      {"acme", 2, kDay - 1},     // last ms of day 0
      {"acme", 3, kDay},         // first ms of day 1
      {"acme", 4, 0},            // day 0
      {"beta", 5, kDay - 1},     // same time, other tenant
      {"acme", 6, 100},          // day 0, earlier than id 2 but appended after
      {"acme", 2, kDay - 1},     // the same entry again: kept twice
      {"acme", 7, UINT64_MAX},   // the last day there is
  };
  for (const auto& i : inserts) idx.insert(i.tenant, id_of(i.id), i.ms);

  struct Bucket {
    const char* tenant;
    uint64_t day;
    std::vector<ObservedEntry> entries;
  } buckets[] = {
      {"acme", 0,
       {{kDay - 1, id_of(2)}, {0, id_of(4)}, {100, id_of(6)}, {kDay - 1, id_of(2)}}},
      {"acme", 1, {{kDay, id_of(3)}}},
      {"acme", 2, {{172'800'005, id_of(1)}}},
      {"acme", 3, {}},
      {"beta", 0, {{kDay - 1, id_of(5)}}},
      {"beta", 1, {}},
      {"acm", 0, {}},
      {"acmee", 0, {}},
      {"", 0, {}},
      {"acme", UINT64_MAX / kDay, {{UINT64_MAX, id_of(7)}}},
  };
  for (const auto& b : buckets) {
    SCOPED_TRACE(std::string(b.tenant) + " day " + std::to_string(b.day));
    EXPECT_EQ(idx.bucket(b.tenant, b.day), b.entries);
    size_t visited = 0;
    bool called = false;
    idx.visit_bucket(b.tenant, b.day, [&](std::span<const ObservedEntry> es) {
      called = true;
      visited = es.size();
      EXPECT_TRUE(std::equal(es.begin(), es.end(), b.entries.begin(), b.entries.end()));
    });
    // A bucket exists only once something was inserted into it.
    EXPECT_EQ(called, !b.entries.empty());
    EXPECT_EQ(visited, b.entries.size());
  }
  EXPECT_EQ(ObservedTimeIndex::day_of(kDay - 1), 0u);
  EXPECT_EQ(ObservedTimeIndex::day_of(kDay), 1u);
  EXPECT_EQ(ObservedTimeIndex::day_of(UINT64_MAX), 213'503'982'334u);
}

TEST(ObservedTimeIndex, InsertRecordAppliesThePayloadRule) {
  ObservedTimeIndex idx;
  const std::string env = R"("_vexl_epistemic":{"observed_at":{"wall_ms":1000,"logical":0}})";
  struct Case {
    std::string payload;
    bool indexed;
    uint64_t day;
    uint64_t ms;
  } cases[] = {
      {R"({"observed_at_ms":172800005})", true, 2, 172'800'005},
      {"{\"observed_at_ms\":-1," + env + "}", true, 0, 1000},
      {"{\"observed_at_ms\":0.5," + env + "}", true, 0, 1000},
      {"{\"observed_at_ms\":\"soon\"," + env + "}", true, 0, 1000},
      {R"({"text":"nothing observed"})", false, 0, 0},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ObservedTimeIndex one;
    const EventId id = id_of(++n);
    EXPECT_EQ(one.insert_record(record_with("acme", id, parse_json(c.payload))), c.indexed);
    for (uint64_t day = 0; day < 3; ++day) {
      std::vector<ObservedEntry> expected;
      if (c.indexed && day == c.day) expected.push_back({c.ms, id});
      EXPECT_EQ(one.bucket("acme", day), expected) << "day " << day;
    }
  }
  // The same record indexed twice gives two equal entries.
  CausalRecord r = record_with("acme", id_of(9), parse_json(R"({"observed_at_ms":5})"));
  EXPECT_TRUE(idx.insert_record(r));
  EXPECT_TRUE(idx.insert_record(r));
  EXPECT_EQ(idx.bucket("acme", 0),
            (std::vector<ObservedEntry>{{5, id_of(9)}, {5, id_of(9)}}));
}

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// Many writers append to shared and private buckets while readers visit
// them. Each writer's entries must appear complete and in its own order.
TEST(ObservedTimeIndexConcurrency, AppendsAreNeitherLostNorReordered) {
  const int per_writer = env_count("VEXL_TEMPORAL_INDEX_CONCURRENCY_RECORDS", 2000);
  constexpr int kWriters = 8;
  constexpr int kReaders = 2;
  constexpr uint64_t kDays = 5;
  ObservedTimeIndex idx;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string tenant = w % 2 ? "odd" : "even";
      for (int i = 0; i < per_writer; ++i) {
        EventId::Bytes b{};
        b[0] = static_cast<uint8_t>(w);
        b[1] = static_cast<uint8_t>(i >> 8);
        b[2] = static_cast<uint8_t>(i);
        const uint64_t ms = (static_cast<uint64_t>(i) % kDays) * kDay + static_cast<uint64_t>(i);
        idx.insert(tenant, EventId(b), ms);
      }
      done.fetch_add(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (done.load() < kWriters) {
        for (uint64_t day = 0; day < kDays; ++day) {
          idx.visit_bucket("odd", day, [&](std::span<const ObservedEntry> es) {
            for (const auto& e : es) ASSERT_EQ(ObservedTimeIndex::day_of(e.observed_ms), day);
          });
          (void)idx.bucket("even", day);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  for (const char* tenant : {"odd", "even"}) {
    size_t total = 0;
    for (uint64_t day = 0; day < kDays; ++day) {
      std::vector<int> last(kWriters, -1);
      for (const auto& e : idx.bucket(tenant, day)) {
        const int w = e.event_id.bytes()[0];
        const int i = (e.event_id.bytes()[1] << 8) | e.event_id.bytes()[2];
        ASSERT_EQ(w % 2 == 1, std::string(tenant) == "odd");
        ASSERT_GT(i, last[w]) << "writer " << w << " reordered";
        last[w] = i;
        ++total;
      }
    }
    EXPECT_EQ(total, static_cast<size_t>(kWriters / 2 * per_writer)) << tenant;
  }
}

}  // namespace
