// The flush watermark in sstables/manifest.json (no checksum) never decides
// alone that a log record is in a table: a raised one hides nothing the
// tables lack, and no collection deletes a frame whose effect is only in
// memory. What the watermark is for still holds: nothing is replayed twice
// and nothing compaction purged comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/drain.h"
#include "engine_fixture.h"
#include "sstable/sst_reader.h"
#include "sstable/sst_writer.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDay = StorageEngine::kTombstoneRetentionSecs * 1000;

class WatermarkTest : public EngineTest {
 protected:
  // Writes `n` records of "acme" round-robin over three scopes.
  std::vector<EventId> write_spread(StorageEngine& e, int n, const std::string& prefix) {
    const MemoryScope scopes[] = {MemoryScope::User, MemoryScope::Org, MemoryScope::Workspace};
    std::vector<EventId> ids;
    for (int i = 0; i < n; ++i) {
      CausalRecord r = rec("acme", prefix + std::to_string(i));
      r.scope = scopes[i % 3];
      ids.push_back(e.write_auto(std::move(r)).value());
    }
    return ids;
  }
  // Sets the manifest's flush watermark, as damage or an edit would.
  void set_watermark(uint64_t wall_ms) {
    const fs::path path = fs::path(data()) / "sstables" / "manifest.json";
    const std::regex field(R"("flushed_high_water_mark": \{\s*"wall_ms": \d+)");
    const std::string text = read_bytes(path);
    ASSERT_TRUE(std::regex_search(text, field)) << text;
    std::ofstream(path, std::ios::trunc) << std::regex_replace(
        text, field, "\"flushed_high_water_mark\": {\"wall_ms\": " + std::to_string(wall_ms));
  }
  size_t segment_count() const {
    size_t n = 0;
    for (const auto& f : fs::directory_iterator(data() + "/wal"))
      if (f.path().extension() == ".wal") ++n;
    return n;
  }
  void expect_all(StorageEngine& e, const std::vector<EventId>& ids) {
    for (const EventId& id : ids) EXPECT_TRUE(e.get(id)) << id.to_string();
    ChainVerdict v = e.recall_consistency_check("acme");
    EXPECT_TRUE(v.intact) << v.reason.value_or("");
  }
};

// Synced records in the log, none in a table, and a watermark raised past
// all of them by a little or by most of a day (a day ahead of the clock is
// refused as before): every one is read back, and stays readable after a
// write, a drain with its collection, and another open.
TEST_F(WatermarkTest, ARaisedWatermarkHidesNothingTheTablesLack) {
  const uint64_t raises[] = {1, 3'600'000, kDay - 60'000};
  for (uint64_t raise : raises) {
    SCOPED_TRACE(raise);
    fs::remove_all(data());
    auto e = open();
    std::vector<EventId> ids = write_spread(*e, 3, "drained");
    ASSERT_TRUE(drain_store(*e).ok());
    const std::vector<EventId> synced = write_spread(*e, 12, "synced");
    ids.insert(ids.end(), synced.begin(), synced.end());
    ASSERT_TRUE(e->sync().ok());
    const uint64_t newest = e->get(synced.back())->write_ts.wall_ms;
    e.reset();
    set_watermark(newest + raise);

    e = open();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->manifest().flushed_high_water_mark().wall_ms, newest + raise);
    EXPECT_EQ(StatsRead(e->stats().wal_recovery_records), synced.size());
    expect_all(*e, ids);
    ids.push_back(e->write_auto(rec("acme", "after")).value());
    ASSERT_TRUE(drain_store(*e).ok());
    e.reset();
    e = open();
    expect_all(*e, ids);
  }
}

// Recovery replays such records into memory; a collection that runs before
// they are flushed (a drain's roll, another memtable's flush) keeps their
// segments, so a crash then loses none of them.
TEST_F(WatermarkTest, CollectionKeepsWhatOnlyMemoryHolds) {
  auto e = open();
  write_spread(*e, 3, "drained");
  ASSERT_TRUE(drain_store(*e).ok());
  const std::vector<EventId> synced = write_spread(*e, 6, "synced");
  ASSERT_TRUE(e->sync().ok());
  const uint64_t newest = e->get(synced.back())->write_ts.wall_ms;
  e.reset();
  set_watermark(newest + 1000);
  e = open();
  const size_t segments = segment_count();
  EXPECT_EQ(e->wal().roll_active_segments(), 3u);
  EXPECT_EQ(*e->collect_log_segments(), 0u);
  EXPECT_EQ(segment_count(), segments + 3);
  e.reset();  // nothing flushed
  e = open();
  expect_all(*e, synced);
}

// A record taken out of its table by hand (the file rewritten whole, so its
// own checks pass) while its log entry is still there is read back from the
// log.
TEST_F(WatermarkTest, ARecordMissingFromItsTableComesBackFromTheLog) {
  auto e = open();
  const std::vector<EventId> ids = write_spread(*e, 6, "r");
  drain(*e);  // flushed; the entries stay in the active segments
  e.reset();
  for (const auto& f : fs::directory_iterator(data() + "/sstables")) {
    if (f.path().extension() != ".sst") continue;
    auto reader = SstReader::open(f.path());
    ASSERT_TRUE(reader.ok());
    std::vector<CausalRecord> records = (*reader)->records;
    ASSERT_EQ(std::erase_if(records, [&](const CausalRecord& r) { return r.event_id == ids[2]; }),
              1u);
    ASSERT_TRUE(SstWriter::write(f.path(), records).ok());
  }
  e = open();
  EXPECT_EQ(StatsRead(e->stats().wal_recovery_records), 1u);
  expect_all(*e, ids);
}

// A record compaction purged (deleted a retention period before) while its
// log entries are still there stays purged; one deleted less long ago is
// in its table and is not replayed either.
TEST_F(WatermarkTest, APurgedRecordStaysPurged) {
  struct Case {
    const char* name;
    uint64_t later_ms;  // from the deletion to the compaction
    bool purged;
  };
  const Case cases[] = {{"purged", 2 * kDay, true}, {"kept", kDay - 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    auto e = open();
    const EventId kept = e->write_auto(rec("acme", "kept")).value();
    const EventId gone = e->write_auto(rec("acme", "gone")).value();
    ASSERT_TRUE(e->soft_delete(gone).ok());
    drain(*e);
    wall_ms_ += c.later_ms;
    for (int i = 0; i < 3; ++i) {  // the fourth level-0 table compacts them
      ASSERT_TRUE(e->write_auto(rec("other", "filler")).ok());
      drain(*e);
    }
    ASSERT_FALSE(e->manifest().levels()->l1.empty());
    ASSERT_EQ(!e->get(gone), c.purged);
    e.reset();
    e = open();
    EXPECT_EQ(!e->get(gone), c.purged);
    EXPECT_TRUE(e->get(kept));
    EXPECT_EQ(StatsRead(e->stats().wal_recovery_records), 0u);
    EXPECT_TRUE(e->recall_consistency_check("acme").intact);
  }
}

}  // namespace
