// Power loss over the fault-injecting file layer: what the page cache had
// not written back is lost file by file, so one log partition may keep
// unflushed records that another one lost. Whatever survives, the store
// opens with every tenant chain whole and every synced record present.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "power_loss_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

TEST_F(PowerLossTest, ChainStaysWholeWhenOnePartitionLosesItsTail) {
  struct Case {
    const char* name;
    bool table_before;      // the synced records were flushed to a table
    std::string lost;       // the partition files that lose their tail
    // After the sync: the unsynced writes, in order (scope of each).
    std::vector<MemoryScope> unsynced;
    std::vector<bool> survive;  // which of them the reopened store holds
    uint64_t orphans;
  };
  const MemoryScope org = MemoryScope::Org, user = MemoryScope::User;
  const Case cases[] = {
      // The record linking to the lost one was kept by its own partition.
      {"org loses, user keeps its successor", false, "acme_org", {org, user}, {false, false}, 1},
      {"successors of the orphan go too", false, "acme_org", {org, user, user, org},
       {false, false, false, false}, 2},
      {"the lost record's predecessor is in a table", true, "acme_org", {org, user, user},
       {false, false, false}, 2},
      {"a kept record's predecessor is in a table", true, "acme_user", {org, user},
       {true, false}, 0},
      // Nothing kept links to a lost record: what survived stays.
      {"user loses its tail", false, "acme_user", {org, user, org}, {true, false, false}, 1},
      {"user loses a tail nothing links to", false, "acme_user", {org, org, user},
       {true, true, false}, 0},
      {"the newest record is the one lost", false, "acme_org", {user, org}, {true, false}, 0},
      {"another tenant is not touched", false, "beta_org", {org, user}, {true, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    std::vector<EventId> synced;
    synced.push_back(write("s0", org));
    synced.push_back(write("s1", user));
    synced.push_back(write("b0", org, "beta"));
    if (c.table_before) {
      drain(*e_);
      synced.push_back(write("b1", org, "beta"));  // the flush watermark moves past s1
      drain(*e_);
    }
    ASSERT_TRUE(e_->sync().ok());
    std::vector<EventId> unsynced;
    for (size_t i = 0; i < c.unsynced.size(); ++i)
      unsynced.push_back(write("u" + std::to_string(i), c.unsynced[i]));
    const EventId beta_unsynced = write("b2", user, "beta");

    power_loss(c.lost);
    const std::set<EventId> have = stored();
    for (const EventId& id : synced)
      EXPECT_TRUE(have.count(id) || stored("beta").count(id)) << id.to_string();
    for (size_t i = 0; i < unsynced.size(); ++i)
      EXPECT_EQ(have.count(unsynced[i]) == 1, c.survive[i]) << "unsynced " << i;
    EXPECT_TRUE(stored("beta").count(beta_unsynced));
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), c.orphans);
    expect_intact();
    expect_intact("beta");

    // New writes link to what survived, and stay linked across reopens,
    // with the orphans still in the log.
    const EventId after = write("after", MemoryScope::Workspace);
    e_.reset();
    e_ = open_faulty();
    EXPECT_TRUE(stored().count(after));
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), c.orphans);
    expect_intact();
    drain(*e_);
    e_.reset();
    e_ = open_faulty();
    EXPECT_TRUE(stored().count(after));
    expect_intact();
  }
}

// The sync mark is durable when sync returns, from the first one on: a power
// loss right after it leaves the mark that sync wrote, not a file the open
// would have to refuse or take for "nothing was synced".
TEST_F(PowerLossTest, TheSyncMarkOutlivesAPowerLoss) {
  write("a", MemoryScope::Org);
  const EventId b = write("b", MemoryScope::User);
  ASSERT_TRUE(e_->sync().ok());
  const HybridTimestamp stamp = e_->get(b)->write_ts;
  const EventId c = write("c", MemoryScope::User);
  const HybridTimestamp after = e_->get(c)->write_ts;
  power_loss("");
  ASSERT_TRUE(e_);
  ASSERT_TRUE(e_->wal().mark_found());
  EXPECT_GE(*e_->wal().synced_at_open(), stamp);
  EXPECT_LT(*e_->wal().synced_at_open(), after);
  EXPECT_TRUE(e_->get(b));
}

// A missing predecessor that may lie at or before the flush watermark, more
// than the purge retention before the record, and after a record of its
// tenant some compaction purged, may have been purged (a soft-deleted
// record) rather than lost: the record is replayed, since it may have been
// acknowledged. Within the retention, when a stored record at the
// watermark bounds it, or when no compaction purged a record of the tenant
// written after the last one stored before it, it is left out.
TEST_F(PowerLossTest, APredecessorThatMayHaveBeenPurgedKeepsTheRecord) {
  const uint64_t day = StorageEngine::kTombstoneRetentionSecs * 1000;
  struct Case {
    const char* name;
    uint64_t later_ms;  // from the last flushed record (or the purge) to the unsynced writes
    bool purge;  // a record of acme written after the last flushed one is purged first
    bool kept;
  };
  const Case cases[] = {
      {"a minute later: lost by the power loss", 60'000, false, false},
      {"a day later, nothing purged: lost by the power loss", day, false, false},
      {"just under a day later, nothing purged", day - 2000, false, false},
      {"a minute after a purge of a record written after the last flushed one: may have been "
       "purged",
       60'000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e_.reset();
    std::filesystem::remove_all(data());
    fault_.forget(data());
    std::atomic<uint64_t> wall{1'700'000'000'000};
    EngineOptions o;
    o.env = &fault_;
    o.wall = [&] { return wall.load(); };
    e_ = open(config(), o);
    write("old", MemoryScope::Org);
    wall += 1000;
    write("b", MemoryScope::Org, "beta");  // the watermark passes "old"
    drain(*e_);
    ASSERT_TRUE(e_->sync().ok());
    if (c.purge) {
      const EventId x = write("x", MemoryScope::Org);
      ASSERT_TRUE(e_->soft_delete(x).ok());
      drain(*e_);
      wall += day + 1000;
      while (e_->manifest().levels()->l1.empty()) {
        write("filler", MemoryScope::User, "other");
        drain(*e_);
      }
      ASSERT_FALSE(e_->get(x)) << "x was not purged";
    }
    wall += c.later_ms;
    write("lost", MemoryScope::Org);
    const EventId linked = write("linked", MemoryScope::User);
    fault_.fail(FaultEnv::Op::Sync, EIO, 1 << 20);
    fault_.fail(FaultEnv::Op::SyncDir, EIO, 1 << 20);
    e_.reset();
    fault_.crash("acme_org");
    fault_.clear_faults();
    e_ = open(config(), o);
    EXPECT_EQ(stored().count(linked) == 1, c.kept);
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), c.kept ? 0u : 1u);
    // What recovery keeps, the chain check takes for a purge, and what it
    // leaves out leaves no gap.
    expect_intact();
    e_.reset();
  }
}

// Records that reach the log by other paths than a write keep their place:
// an import and a field update are logged under a later stamp, and may
// have been acknowledged whatever happened to the records around them.
TEST_F(PowerLossTest, ImportedAndUpdatedRecordsAreNeverLeftOut) {
  const EventId base = write("base", MemoryScope::Org);
  ASSERT_TRUE(e_->sync().ok());
  const EventId lost = write("lost", MemoryScope::Org);
  (void)lost;
  // An imported record whose predecessor this store never held.
  CausalRecord foreign = rec("acme", "foreign");
  foreign.scope = MemoryScope::User;
  foreign.timestamp = foreign.write_ts = e_->clock()->now();
  foreign.prev_chain_hash = ChainHash{};
  foreign.prev_chain_hash->fill(7);
  foreign.chain_hash = compute_record_hash(foreign);
  ASSERT_EQ(e_->import_records({foreign}).value().imported, 1u);
  ASSERT_TRUE(e_->update_record(base, "acme", [](CausalRecord& r) {
                  r.importance = 0.25;
                  return true;
                }).ok());
  power_loss("acme_org");
  const std::set<EventId> have = stored();
  EXPECT_TRUE(have.count(base));
  EXPECT_TRUE(have.count(foreign.event_id));
  EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 0u);
}

}  // namespace

namespace {

// A full disk while a drain writes its table and manifest and the clock its
// watermark: every attempt fails cleanly and leaves no temporary behind, and
// the records stay readable and are flushed once space is back.
TEST_F(PowerLossTest, FullDiskLeavesNoTemporaries) {
  std::vector<EventId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(write("r" + std::to_string(i), MemoryScope::User));
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::recursive_directory_iterator(data()))
      if (f.path().extension() == ".tmp") out.push_back(f.path().string());
    return out;
  };
  fault_.fail(FaultEnv::Op::Write, ENOSPC, 1 << 20);
  e_->rotate_memtable(true);
  EXPECT_FALSE(e_->flush_oldest_frozen_memtable().ok());
  EXPECT_FALSE(e_->persistent_clock().flush().ok());
  EXPECT_FALSE(e_->sync().ok());
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(e_->sstable_count(), 0u);
  for (const EventId& id : ids) EXPECT_TRUE(e_->get(id)) << id.to_string();
  fault_.clear_faults();
  drain(*e_);
  EXPECT_EQ(e_->sstable_count(), 1u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
