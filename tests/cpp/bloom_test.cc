#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/tenant_id.h"
#include "sstable/bloom.h"

namespace vexl {
namespace {

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string_view raw(const EventId& id) {
  return {reinterpret_cast<const char*>(id.bytes().data()), 16};
}

CausalRecord rec(const char* tenant, HybridTimestamp write_ts) {
  CausalRecord r = CausalRecord::make(TenantId::make(tenant), MemoryScope::User,
                                      MemoryType::LongTerm, JsonValue::object());
  r.write_ts = write_ts;
  return r;
}

TEST(BloomFilter, WithCapacitySizes) {
  struct Case {
    uint64_t capacity, bits, bytes;
  };
  const Case cases[] = {{0, 64, 8},         {1, 64, 8},           {6, 64, 8},
                        {7, 70, 9},         {1000, 10000, 1250},  {1'000'000, 10'000'000, 1'250'000}};
  for (const Case& c : cases) {
    BloomFilter f = BloomFilter::with_capacity(c.capacity);
    EXPECT_EQ(f.num_bits(), c.bits) << c.capacity;
    EXPECT_EQ(f.num_hashes(), 7u) << c.capacity;
    ASSERT_EQ(f.bits().size(), c.bytes) << c.capacity;
    for (uint8_t b : f.bits()) ASSERT_EQ(b, 0);
  }
}

// Published XXH3-64 values (checked against the xxhash package).
TEST(BloomFilter, HashPairIsXxh3WithSeedsZeroAnd42) {
  struct Case {
    std::string key;
    uint64_t h1, h2;
  };
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<char>(i));
  const Case cases[] = {{"", 0x2d06800538d394c2ull, 0xb029411ff43d84d2ull},
                        {"a", 0xe6c632b61e964e1full, 0x4c437dd47f0716f4ull},
                        {sixteen, 0x8355e3a6f61770dbull, 0x74891a34d3fff0a9ull}};
  for (const Case& c : cases) {
    auto [h1, h2] = BloomFilter::hash_pair(c.key);
    EXPECT_EQ(h1, c.h1) << c.key.size();
    EXPECT_EQ(h2, c.h2) << c.key.size();
  }
}

// Probe i is ((h1 + i*h2) mod 2^64) mod num_bits.
TEST(BloomFilter, InsertSetsExactlyTheWrappedProbeBits) {
  for (uint64_t cap : {0, 7, 13}) {
    BloomFilter f = BloomFilter::with_capacity(cap);
    f.insert("a");
    auto [h1, h2] = BloomFilter::hash_pair("a");
    std::vector<uint8_t> want(f.bits().size(), 0);
    for (uint64_t i = 0; i < 7; ++i) {
      uint64_t b = (h1 + i * h2) % f.num_bits();
      want[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
    EXPECT_EQ(f.bits(), want) << cap;
  }
}

TEST(BloomFilter, NeverForgetsAKeyAndRejectsMostOthers) {
  BloomFilter f = BloomFilter::with_capacity(1000);
  for (int i = 0; i < 1000; ++i) f.insert("key-" + std::to_string(i));
  f.insert("");
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.may_contain("key-" + std::to_string(i)));
  EXPECT_TRUE(f.may_contain(""));
  int false_positives = 0;
  for (int i = 0; i < 10000; ++i) false_positives += f.may_contain("other-" + std::to_string(i));
  // 10 bits and 7 hashes per key: about 0.8 %; 5 % means the probes are broken.
  EXPECT_LT(false_positives, 500);
}

TEST(BloomFilter, NoHashesAnswersTrueAndSetsNothing) {
  auto f = BloomFilter::from_bytes(le(64, 8) + le(0, 4) + std::string(8, '\0'));
  ASSERT_TRUE(f.ok());
  BloomFilter g = *f;
  g.insert("x");
  EXPECT_EQ(g, *f);
  EXPECT_TRUE(g.may_contain("anything"));
  EXPECT_TRUE(BloomFilter().may_contain("anything"));
}

TEST(BloomFilter, SerializedFormRoundTripsAndIgnoresExtraBytes) {
  BloomFilter f = BloomFilter::with_capacity(7);  // 70 bits, 9 bytes
  f.insert("a");
  f.insert("b");
  std::string bytes = f.to_bytes();
  ASSERT_EQ(bytes.size(), 21u);
  EXPECT_EQ(bytes.substr(0, 12), le(70, 8) + le(7, 4));
  EXPECT_EQ(bytes.substr(12), std::string(f.bits().begin(), f.bits().end()));
  auto back = BloomFilter::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);
  auto longer = BloomFilter::from_bytes(bytes + "XXXX");
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(*longer, f);
}

TEST(BloomFilter, DecoderRefusesBadInput) {
  const std::string nine(9, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"11 bytes", std::string(11, '\0')},
      {"70 bits, one byte short", le(70, 8) + le(7, 4) + nine.substr(1)},
      {"zero bits with hashes", le(0, 8) + le(7, 4)},
      {"zero bits with hashes and extra", le(0, 8) + le(1, 4) + nine},
      {"largest num_bits", le(UINT64_MAX, 8) + le(7, 4) + nine},
      {"num_bits wrapping a 12-byte add", le(UINT64_MAX - 7, 8) + le(0, 4)},
  };
  for (const Case& c : cases) {
    auto f = BloomFilter::from_bytes(c.bytes);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().message(), "invalid bloom filter data") << c.name;
  }
  auto empty = BloomFilter::from_bytes(le(0, 8) + le(0, 4));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_bits(), 0u);
}

TEST(SstSummary, EmptyRecordList) {
  SstSummary s = SstSummary::from_records({});
  EXPECT_EQ(s.record_count, 0u);
  EXPECT_EQ(s.min_ts, (HybridTimestamp{0xFFFFFFFFFFFF, 0xFFFF}));
  EXPECT_EQ(s.max_ts, (HybridTimestamp{0, 0}));
  EXPECT_TRUE(s.tenants.empty());
  EXPECT_TRUE(s.event_ids.empty());
  ASSERT_TRUE(s.bloom.has_value());
  EXPECT_EQ(s.bloom->num_bits(), 64u);
  EXPECT_EQ(s.bloom->bits(), std::vector<uint8_t>(8, 0));
  EXPECT_FALSE(s.contains_event(EventId::generate()));
}

TEST(SstSummary, CountsDuplicatesAndTracksWriteTimeRange) {
  std::vector<CausalRecord> rs = {rec("acme", {1000, 5}), rec("acme", {1000, 2}),
                                  rec("globex", {1000, 9}), rec("acme", {1000, 7})};
  rs[3].event_id = rs[0].event_id;
  rs[1].timestamp = {1, 0};  // the record time is not the write time
  SstSummary s = SstSummary::from_records(rs);
  EXPECT_EQ(s.record_count, 4u);
  EXPECT_EQ(s.event_ids.size(), 3u);
  EXPECT_EQ(s.min_ts, (HybridTimestamp{1000, 2}));
  EXPECT_EQ(s.max_ts, (HybridTimestamp{1000, 9}));
  EXPECT_EQ(s.tenants, (std::unordered_set<std::string>{"acme", "globex"}));
  BloomFilter want = BloomFilter::with_capacity(4);
  for (const auto& r : rs) want.insert(raw(r.event_id));
  EXPECT_EQ(*s.bloom, want);
  for (const auto& r : rs) EXPECT_TRUE(s.contains_event(r.event_id));
}

TEST(SstSummary, WithoutBloomAnswersExactlyFromIds) {
  std::vector<CausalRecord> rs = {rec("acme", {5, 0}), rec("acme", {6, 0})};
  SstSummary s = SstSummary::from_records(rs);
  s.bloom.reset();
  EXPECT_TRUE(s.contains_event(rs[0].event_id));
  EXPECT_TRUE(s.contains_event(rs[1].event_id));
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(s.contains_event(EventId::generate()));
}

}  // namespace
}  // namespace vexl
