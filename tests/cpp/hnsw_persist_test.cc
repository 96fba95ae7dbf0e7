#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/fault_env.h"
#include "temp_dir.h"
#include "vector_hnsw/bucketed.h"
#include "vector_hnsw/persist.h"
#include "vector_test_util.h"

namespace vexl {
namespace {

using vexl_test::vid;

HnswEntryData entry(uint32_t id, std::vector<float> v, uint64_t wall, uint16_t logical = 0) {
  return {std::move(v), vid(id), wall, logical};
}

HnswSnapshot sample() {
  return {{"alpha", 0, {entry(1, {1.5f, -2.0f}, 10, 3), entry(2, {0.0f, 7.0f}, 20)}},
          {"beta", 7, {entry(3, {}, 7 * 3'600'000ull)}}};
}

TEST(HnswSnapshot, LayoutOfTheHeaderAndARecord) {
  EXPECT_EQ(serialize_snapshot({}), std::string("VEXLHNSW\x01\0\0\0\0\0\0\0", 16));
  std::string b = serialize_snapshot({{"t", 2, {entry(1, std::vector<float>(384, 1.0f), 5)}}});
  EXPECT_EQ(b.size(), 16 + 4 + 1 + 8 + 4 + 4 + 26 + 1536u);
  EXPECT_EQ(b.substr(16, 5), std::string("\x01\0\0\0t", 5));
  EXPECT_EQ(b.substr(33, 4), std::string("\x80\x01\0\0", 4));  // dim 384
}

TEST(HnswSnapshot, RoundTripsIncludingMixedLengthBuckets) {
  HnswSnapshot mixed = {{"t", 1, {entry(1, {1, 2}, 1), entry(2, {3}, 2), entry(3, {4}, 3),
                                  entry(4, {5, 6}, 4)}}};
  for (const HnswSnapshot& s : {HnswSnapshot{}, sample(), mixed}) {
    auto back = deserialize_snapshot(serialize_snapshot(s));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Mixed lengths come back as runs of one length, in the same order.
    std::vector<HnswEntryData> want, got;
    for (const auto& r : s) want.insert(want.end(), r.entries.begin(), r.entries.end());
    for (const auto& r : *back) got.insert(got.end(), r.entries.begin(), r.entries.end());
    EXPECT_EQ(got, want);
    for (const auto& r : *back)
      for (const auto& e : r.entries) EXPECT_EQ(e.vector.size(), r.entries[0].vector.size());
  }
  EXPECT_EQ(deserialize_snapshot(serialize_snapshot(mixed))->size(), 3u);
  EXPECT_EQ(*deserialize_snapshot(serialize_snapshot(sample())), sample());
}

TEST(HnswSnapshot, ReaderRejectsDamageAllOrNothing) {
  const std::string good = serialize_snapshot(sample());
  std::string v2 = good;
  v2[8] = 2;
  std::string magic = good;
  magic[0] = 'X';
  std::string bad_utf8 = good;
  bad_utf8[20] = '\xff';
  std::string huge_count = good;
  huge_count[12] = '\xff', huge_count[13] = '\xff', huge_count[14] = '\xff';
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "failed to fill whole buffer"},
      {"version 2", v2, "unsupported HNSW version: 2"},
      {"magic", magic,
       "invalid HNSW magic: expected VEXLHNSW, got [88, 69, 88, 76, 72, 78, 83, 87]"},
      {"tenant not UTF-8", bad_utf8, "invalid UTF-8 in HNSW snapshot tenant id"},
      {"forged record count", huge_count, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_snapshot(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
  // Every cut inside the records fails whole; trailing bytes are ignored.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(deserialize_snapshot(good.substr(0, cut)).ok()) << cut;
  EXPECT_EQ(*deserialize_snapshot(good + "junk"), sample());
}

TEST(HnswSnapshot, ArbitraryBytesNeverCrashTheReader) {
  std::mt19937 rng(17);
  const std::string good = serialize_snapshot(sample());
  for (int round = 0; round < 2000; ++round) {
    std::string b = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<char>(rng());
    auto r = deserialize_snapshot(b);
    if (r.ok()) {
      EXPECT_LE(serialize_snapshot(*r).size(), b.size());
    }
  }
}

TEST(HnswSnapshot, SaveCreatesTheDirectoryAndReplacesAtomically) {
  vexl_test::TempDir dir;
  const std::string path = dir / "deeper/data/hnsw.snap";
  ASSERT_TRUE(save_snapshot(Env::posix(), path, sample()).ok());
  EXPECT_EQ(*deserialize_snapshot(*Env::posix().read_file(path)), sample());
  EXPECT_EQ(snapshot_temp_path(path), dir / "deeper/data/hnsw.tmp");
  // A failed rename leaves the old file untouched.
  FaultEnv env;
  env.fail(FaultEnv::Op::Rename, 5);
  EXPECT_FALSE(save_snapshot(env, path, {}).ok());
  EXPECT_EQ(*deserialize_snapshot(*Env::posix().read_file(path)), sample());
  EXPECT_FALSE(save_snapshot(Env::posix(), "/", {}).ok());
}

TEST(HnswSnapshot, IndexRoundTripRestoresEntriesAndResults) {
  auto data = vexl_test::clustered(80, 6, 3, 2);
  TimeBucketedHnsw a;
  for (size_t i = 0; i < data.size(); ++i) a.insert(i % 2 ? "t2" : "t1", vid(i), data[i], i * 1'000'000, 0);
  a.insert("t1", vid(1000), {1, 2, 3}, 0, 0);  // a second length in bucket 0
  auto bytes = serialize_snapshot(a.snapshot());
  auto back = deserialize_snapshot(bytes);
  ASSERT_TRUE(back.ok());
  TimeBucketedHnsw b;
  for (const auto& r : *back)
    for (const auto& e : r.entries) b.insert(r.tenant, e.event_id, e.vector, e.wall_ms, e.logical);
  EXPECT_EQ(b.snapshot(), a.snapshot());
  for (const char* t : {"t1", "t2"})
    for (size_t q = 0; q < 5; ++q)
      EXPECT_EQ(b.search(t, data[q], 10, {}, 0.0f), a.search(t, data[q], 10, {}, 0.0f));
}

}  // namespace
}  // namespace vexl
