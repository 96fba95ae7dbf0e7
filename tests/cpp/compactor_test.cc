#include "sstable/compactor.h"

#include <gtest/gtest.h>

#include <map>

#include "sstable/sst_reader.h"
#include "sstable/sst_writer.h"
#include "temp_dir.h"

using namespace vexl;

namespace {

CausalRecord version(EventId id, std::string tenant, uint64_t write_ms) {
  CausalRecord r;
  r.event_id = id;
  r.tenant_id = std::move(tenant);
  r.timestamp = r.write_ts = r.commit_ts = {write_ms, 0};
  r.payload = JsonValue::object();
  return r;
}

constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kNow = 10 * kDay;

TEST(Compactor, KeepsTheNewestVersionAndOrdersByTenantThenWriteTime) {
  const EventId a = EventId::generate(), b = EventId::generate(), c = EventId::generate();
  CausalRecord a_old = version(a, "t2", 100), a_new = version(a, "t2", 200);
  CausalRecord b_plain = version(b, "t1", 300), b_marked = b_plain;
  b_marked.deleted_at = HybridTimestamp{kNow - 1, 0};  // recent: kept with its mark
  CausalRecord c_plain = version(c, "t1", 50), c_embedded = c_plain;
  c_embedded.embedding = std::vector<float>{1, 2};
  // Newest table first; each pair's newer version sits in either table.
  auto out = Compactor::merge({{a_old, b_plain, c_plain}, {a_new, b_marked, c_embedded}}, kNow,
                              kDay, [](const EventId&) { return false; });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], c_embedded);  // equal write_ts: the version with a vector
  EXPECT_EQ(out[1], b_marked);    // equal write_ts: the marked version
  EXPECT_EQ(out[2], a_new);       // later write_ts
}

TEST(Compactor, PurgesAgedDeletionMarksOnlyWhenNoOlderVersionCanSurvive) {
  struct Case {
    uint64_t deleted_ms;
    bool older_in_l1;
    bool kept;
  };
  const std::vector<Case> cases = {
      {kNow - kDay, false, false},     // exactly the retention: purged
      {kNow - kDay + 1, false, true},  // one ms younger: kept
      {kNow - 5 * kDay, true, true},   // an older version may be in L1: kept
      {kNow + 1000, false, true},      // a mark in the future counts as age 0
  };
  for (const Case& k : cases) {
    CausalRecord r = version(EventId::generate(), "t", 10);
    r.deleted_at = HybridTimestamp{k.deleted_ms, 0};
    Purged purged;
    auto out = Compactor::merge({{r}}, kNow, kDay, [&](const EventId&) { return k.older_in_l1; },
                                &purged);
    EXPECT_EQ(out.size(), k.kept ? 1u : 0u) << k.deleted_ms;
    EXPECT_EQ(purged.count, k.kept ? 0u : 1u);
    using Newest = std::map<std::string, HybridTimestamp, std::less<>>;
    const Newest expected = k.kept ? Newest{} : Newest{{"t", r.write_ts}};
    EXPECT_EQ(purged.newest, expected);
  }
}

// What a merge reports purging bounds what a gap in a tenant's chain can
// be: per tenant, the newest write time among the records of that tenant
// it purged, whichever table held them, and not that of a record it kept;
// a tenant it purged nothing of is not named.
TEST(Compactor, ReportsTheNewestWriteTimeItPurgedPerTenant) {
  auto deleted = [](const char* tenant, uint64_t write_ms, uint64_t deleted_ms) {
    CausalRecord r = version(EventId::generate(), tenant, write_ms);
    r.deleted_at = HybridTimestamp{deleted_ms, 0};
    return r;
  };
  const CausalRecord purged_old = deleted("t1", 100, kNow - 3 * kDay);
  const CausalRecord purged_new = deleted("t1", 400, kNow - 2 * kDay);
  const CausalRecord kept_newer = deleted("t1", 900, kNow - 1);  // too young to purge
  const CausalRecord other = deleted("t2", 50, kNow - 2 * kDay);
  const CausalRecord kept_alone = deleted("t3", 800, kNow - 1);
  Purged purged;
  auto out = Compactor::merge({{purged_old, kept_newer, other}, {purged_new, kept_alone}}, kNow,
                              kDay, [](const EventId&) { return false; }, &purged);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event_id, kept_newer.event_id);
  EXPECT_EQ(out[1].event_id, kept_alone.event_id);
  EXPECT_EQ(purged.count, 3u);
  const std::map<std::string, HybridTimestamp, std::less<>> newest{
      {"t1", purged_new.write_ts}, {"t2", other.write_ts}};
  EXPECT_EQ(purged.newest, newest);
}

TEST(Compactor, CompactsListedTablesIntoOneLevelOneTable) {
  vexl_test::TempDir dir;
  auto manifest = Manifest::load(dir.path()).value();
  std::vector<EventId> ids;
  for (int t = 0; t < 4; ++t) {
    const uint64_t seq = manifest->allocate_seq().value();
    std::vector<CausalRecord> records{version(EventId::generate(), "t", 100 + t)};
    ids.push_back(records[0].event_id);
    auto summary = SstWriter::write(dir / table_file_name(0, seq), records).value();
    manifest->record_flush(SstEntry{table_file_name(0, seq), 0, seq, summary});
  }
  auto result =
      Compactor::compact_level0(*manifest, manifest->levels()->l0, kNow, kDay).value();
  EXPECT_EQ(result.l1_filename, "L1-000000000004.sst");
  EXPECT_EQ(result.records_out, 4u);
  EXPECT_TRUE(manifest->l0_entries().empty());
  ASSERT_EQ(manifest->l1_entries().size(), 1u);
  for (int t = 0; t < 4; ++t) EXPECT_FALSE(std::filesystem::exists(dir / table_file_name(0, t)));
  auto reread = Manifest::load(dir.path()).value();
  EXPECT_EQ(reread->body(), manifest->body());
  auto table = SstReader::open(dir / result.l1_filename).value();
  ASSERT_EQ(table->records.size(), 4u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(table->records[t].event_id, ids[t]);
}

}  // namespace
