// Records a power loss left out, whose frames recovery keeps beside the log,
// brought back and then removed by the application. Once a kept record is
// back (imported, or replayed when its predecessor's segment is put back),
// or another record holds its idempotency key, its frame stops counting:
// no deletion, rollback or purge of the record, or of the record holding
// its key, lets a later open take the frame up again, count it as left
// out, or leave it in the kept files for a reader to import.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/drain.h"
#include "power_loss_fixture.h"
#include "wal/wal_frame.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> kept_files(const std::string& wal) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(wal))
    if (f.path().filename().string().find(".orphans-") != std::string::npos)
      out.push_back(f.path());
  return out;
}

// The records the kept files hold, each as its newest Insert frame has it:
// what a reader of the files (the README's bring_back) would import.
std::map<EventId, CausalRecord> kept_records(const std::string& wal) {
  std::map<EventId, CausalRecord> out;
  for (const fs::path& p : kept_files(wal))
    for (const WalEntry& e : read_frame_run(read_bytes(p), WalHmacKey{}).entries)
      if (e.operation == WalOperation::Insert)
        out.insert_or_assign(e.event_id, parse_record(e.data).value());
  return out;
}

enum class Removal { SoftDelete, Rollback, RetryDeleted, PredecessorToo };
enum class WayBack { Import, SegmentPutBack };

class KeptFramesTest : public PowerLossTest {
 protected:
  static constexpr uint64_t kDay = StorageEngine::kTombstoneRetentionSecs * 1000;

  void reopen() {
    e_.reset();
    e_ = open_faulty();
  }
  std::string wal() const { return data() + "/wal"; }
  // Flushes level-0 tables of another tenant until a compaction has run
  // over everything flushed before.
  void compact() {
    const size_t before = e_->manifest().levels()->l1.size();
    for (int i = 0; i < 8 && e_->manifest().levels()->l1.size() == before; ++i) {
      write("filler", MemoryScope::User, "other");
      ASSERT_TRUE(drain_store(*e_).ok());
    }
    ASSERT_GT(e_->manifest().levels()->l1.size(), before);
  }
  bool live(const EventId& id) {
    for (const CausalRecord& r : e_->scan("acme", std::nullopt, std::nullopt, 1'000'000))
      if (r.event_id == id) return true;
    return false;
  }
  // Brings back every kept record not stored, one at a time, as the
  // README's bring_back does; a record whose key another holds is refused
  // and stays out.
  void import_kept() {
    for (auto& [id, r] : kept_records(wal()))
      if (!e_->get(id)) (void)e_->import_records({r});
  }

  // In a fresh store, after a sync: P0 to scope user, then P and X (keyed
  // "job-1") to org, whose chain leads back to P0. The power loss keeps
  // org's tail and drops user's, so the open leaves P and X out and keeps
  // their frames.
  struct LeftOut {
    EventId s0, s1, p0, p, x;
    std::string snapshot;  // taken before X
    fs::path user_segment;
    std::string user_with_p0;  // its bytes before the power loss
  };
  LeftOut lose_p_and_x() {
    e_.reset();
    fs::remove_all(data());
    e_ = open_faulty();
    LeftOut lo;
    lo.s0 = write("s0", MemoryScope::User);
    lo.s1 = write("s1", MemoryScope::Org);
    EXPECT_TRUE(e_->sync().ok());
    lo.p0 = write("P0", MemoryScope::User);
    lo.p = write("P", MemoryScope::Org);
    lo.snapshot = e_->create_snapshot("acme", "before-x", std::nullopt).value();
    wall_ms_ += 1000;  // X is written after the snapshot
    lo.x = write("X", MemoryScope::Org, "acme", "job-1");
    lo.user_segment = fs::path(wal()) / "acme_user.000000.wal";
    lo.user_with_p0 = read_bytes(lo.user_segment);
    power_loss("acme_user");
    EXPECT_FALSE(e_->get(lo.p0) || e_->get(lo.p) || e_->get(lo.x));
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 2u);
    EXPECT_EQ(kept_records(wal()).size(), 2u);
    return lo;
  }
};

TEST_F(KeptFramesTest, ARecordBroughtBackAndRemovedStaysRemoved) {
  struct Case {
    const char* name;
    Removal removal;
    WayBack way;
  };
  const Case cases[] = {
      {"soft delete, imported", Removal::SoftDelete, WayBack::Import},
      {"soft delete, segment put back", Removal::SoftDelete, WayBack::SegmentPutBack},
      {"rollback, imported", Removal::Rollback, WayBack::Import},
      {"rollback, segment put back", Removal::Rollback, WayBack::SegmentPutBack},
      {"the key's retry deleted, import refused", Removal::RetryDeleted, WayBack::Import},
      {"the key's retry deleted, segment put back", Removal::RetryDeleted, WayBack::SegmentPutBack},
      {"the predecessor purged too, imported", Removal::PredecessorToo, WayBack::Import},
      {"the predecessor purged too, segment put back", Removal::PredecessorToo,
       WayBack::SegmentPutBack},
  };
  const MemoryScope org = MemoryScope::Org;
  for (const Case& c : cases)
    for (const bool opened_between : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(opened_between ? "an open before the purge" : "purged in the same run");
      const LeftOut lo = lose_p_and_x();
      const EventId s0 = lo.s0, s1 = lo.s1, p0 = lo.p0, p = lo.p, x = lo.x;

      // The application's retry of X's write, while X is left out.
      std::optional<EventId> x2;
      if (c.removal == Removal::RetryDeleted) x2 = write("X again", org, "acme", "job-1");

      if (c.way == WayBack::Import) {
        import_kept();
      } else {
        e_.reset();
        write_bytes(lo.user_segment, lo.user_with_p0);
        e_ = open_faulty();
        ASSERT_TRUE(live(p0));
      }
      ASSERT_TRUE(live(p));
      ASSERT_EQ(live(x), c.removal != Removal::RetryDeleted);

      std::vector<EventId> removed;
      switch (c.removal) {
        case Removal::SoftDelete:
          ASSERT_TRUE(e_->soft_delete(x).ok());
          removed = {x};
          break;
        case Removal::Rollback:
          ASSERT_EQ(e_->rollback_to_snapshot(lo.snapshot).value(), 1u);
          removed = {x};
          break;
        case Removal::RetryDeleted:
          ASSERT_TRUE(e_->soft_delete(*x2).ok());
          removed = {x, *x2};
          break;
        case Removal::PredecessorToo:
          ASSERT_TRUE(e_->soft_delete(p).ok());
          ASSERT_TRUE(e_->soft_delete(x).ok());
          removed = {p, x};
          break;
      }
      // The store's drain: tables written, and the segments that held the
      // kept frames collected.
      ASSERT_TRUE(drain_store(*e_).ok());
      if (opened_between) reopen();

      // Two days on, compactions purge what the retention allows, each
      // followed by an open that judges the kept frames again.
      wall_ms_ += 2 * kDay;
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        compact();
        reopen();
        for (const EventId& id : removed) {
          EXPECT_FALSE(live(id)) << id.to_string();
          EXPECT_FALSE(kept_records(wal()).count(id)) << id.to_string();
        }
        EXPECT_TRUE(live(s0));
        EXPECT_EQ(live(p), c.removal != Removal::PredecessorToo);
        // X, refused for its key, is left out by the open that finds its key
        // taken, and never again.
        EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans),
                  c.removal == Removal::RetryDeleted && round == 0 && !opened_between ? 1u : 0u);
      }
      EXPECT_TRUE(kept_records(wal()).empty());
      // Once an open has retired their frames, the removed records are
      // purged like any other. (Marks compacted while their frames were
      // still kept stay in the table that holds them.)
      if (opened_between) {
        std::set<EventId> expected = {s0, s1, p, x};
        if (c.way == WayBack::SegmentPutBack) expected.insert(p0);
        for (const EventId& id : removed) expected.erase(id);
        std::set<EventId> stored;
        for (const CausalRecord& r : e_->stored_records("acme")) stored.insert(r.event_id);
        EXPECT_EQ(stored, expected);
      }
    }
}

// A retirement cut short by a failing step (the crash a power loss makes
// of it: the replacement never reaches the disk) loses nothing and brings
// nothing back: each file is old or new, whole, no temporary is left, and
// the next open finishes the work. X comes back alone and is deleted; P
// stays out, its frame kept.
TEST_F(KeptFramesTest, ARetirementCutShortLosesNothingAndBringsNothingBack) {
  struct Case {
    const char* name;
    FaultEnv::Op op;
    std::string path_part;
  };
  const Case cases[] = {
      {"writing the replacement", FaultEnv::Op::Write, ".orphans-"},
      {"flushing the replacement", FaultEnv::Op::Sync, ".orphans-"},
      {"renaming it over the file", FaultEnv::Op::Rename, ".orphans-"},
      {"flushing the directory", FaultEnv::Op::SyncDir, "/wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftOut lo = lose_p_and_x();
    ASSERT_TRUE(e_->import_records({kept_records(wal()).at(lo.x)}).ok());
    ASSERT_TRUE(e_->soft_delete(lo.x).ok());
    ASSERT_TRUE(drain_store(*e_).ok());
    const std::map<EventId, CausalRecord> kept_before = kept_records(wal());
    // The torn temporary of an earlier replacement that never got renamed.
    e_.reset();
    const fs::path file = kept_files(wal()).at(0);
    write_bytes(file.string() + ".tmp", read_bytes(file).substr(0, 100));

    fault_.fail(c.op, EIO, 1 << 20, c.path_part);
    e_ = open_faulty();
    fault_.clear_faults();
    ASSERT_TRUE(e_);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(kept_records(wal()).size(), kept_before.size());
    // Two days on, a compaction: X's frame is not retired, so its mark
    // stays.
    wall_ms_ += 2 * kDay;
    compact();
    EXPECT_TRUE(e_->get(lo.x));

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      reopen();
      EXPECT_FALSE(live(lo.x));
      EXPECT_FALSE(live(lo.p));
      EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 1u);
      const std::map<EventId, CausalRecord> kept = kept_records(wal());
      EXPECT_EQ(kept.size(), 1u);
      EXPECT_TRUE(kept.count(lo.p));
      for (const auto& f : fs::directory_iterator(wal()))
        EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path();
      compact();
    }
  }
}

}  // namespace
