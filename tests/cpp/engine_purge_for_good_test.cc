// A record compaction purged never comes back from the log. Recovery takes
// a record no table holds for a purged one when the log holds its deletion
// a retention old; an Insert entry that carries the record already deleted
// (one an open replayed from its kept frames and logged again with its
// deletion folded in, or an import of a deleted record) is such a deletion,
// though no deletion mark of it is left in the log. The segment holding
// that entry can outlive the purge: a kill between a compacting flush and
// the log's collection, or a flush of a full memtable (which rolls no
// segment) and a normal end.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "engine/export.h"
#include "kept_frames_fixture.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

enum class Shape { LoggedAgain, Imported };
enum class Way { KillBeforeCollection, FlushWithoutRoll };

class PurgeForGoodTest : public KeptFramesTest {
 protected:
  // X, deleted before the power loss that left it (and P) out, replayed
  // two days later from its kept frames once P0's segment is put back, and
  // so logged again with its deletion in the entry.
  EventId logged_again_deleted() {
    start_afresh();
    write("s0", MemoryScope::User);
    write("s1", MemoryScope::Org);
    EXPECT_TRUE(e_->sync().ok());
    write("P0", MemoryScope::User);
    const EventId p = write("P", MemoryScope::Org);
    const EventId x = write("X", MemoryScope::Org);
    EXPECT_TRUE(e_->soft_delete(x).ok());
    const fs::path user_segment = fs::path(wal()) / "acme_user.000000.wal";
    const std::string user_with_p0 = read_bytes(user_segment);
    power_loss("acme_user");
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 2u);
    // Their segment collected, the kept frames are their only copy, so the
    // replaying open retires them, the deletion mark's too.
    const fs::path org_segment = fs::path(wal()) / "acme_org.000000.wal";
    for (int i = 0; i < 8 && fs::exists(org_segment); ++i) {
      write("filler", MemoryScope::User, "other");
      EXPECT_TRUE(drain_store(*e_).ok());
    }
    EXPECT_FALSE(fs::exists(org_segment));
    wall_ms_ += 2 * kDay;
    e_.reset();
    write_bytes(user_segment, user_with_p0);
    e_ = open_faulty();
    EXPECT_TRUE(live(p));
    const std::optional<CausalRecord> back = e_->get(x);
    EXPECT_TRUE(back && back->deleted_at);
    EXPECT_TRUE(kept_files(wal()).empty());
    return x;
  }
  // A record of an export, deleted two days ago, imported.
  EventId imported_deleted() {
    start_afresh();
    write("s0", MemoryScope::User);
    CausalRecord r = rec("acme", "deleted long ago");
    r.scope = MemoryScope::Org;
    r.timestamp = r.write_ts = HybridTimestamp{wall_ms_ - 3 * kDay, 0};
    r.deleted_at = HybridTimestamp{wall_ms_ - 2 * kDay, 0};
    EXPECT_TRUE(e_->import_records({r}).ok());
    EXPECT_TRUE(e_->get(r.event_id));
    return r.event_id;
  }
  // Not got, not stored, not exported.
  void expect_purged(const EventId& x) {
    EXPECT_FALSE(e_->get(x));
    EXPECT_FALSE(stored().count(x));
    const ExportBundle exported = e_->export_projection(TenantId::make("acme"), ExportFormat::Json);
    for (const auto& [path, text] : exported.files)
      EXPECT_EQ(text.find(x.to_string()), std::string::npos) << path;
  }
  // Insert entries of `id` in the log's segments.
  size_t logged(const EventId& id) {
    size_t n = 0;
    for (const auto& f : fs::directory_iterator(wal())) {
      if (!f.path().filename().string().ends_with(".wal")) continue;
      for (const WalEntry& e : read_frame_run(read_bytes(f.path()), WalHmacKey{}).entries)
        n += e.event_id == id && e.operation == WalOperation::Insert;
    }
    return n;
  }
};

TEST_F(PurgeForGoodTest, APurgedRecordStaysPurgedThoughAnEntryCarryingItSurvives) {
  // A failed assertion ends its case only: every case reports.
  auto run = [&](Shape shape, Way way) {
    const EventId x = shape == Shape::LoggedAgain ? logged_again_deleted() : imported_deleted();
    const size_t before = e_->manifest().levels()->l1.size();
    if (way == Way::KillBeforeCollection) {
      // Drains whose collections delete nothing, until one compacts.
      fault_.fail(FaultEnv::Op::Remove, EIO, 1 << 20, ".wal");
      compact();
    } else {
      for (int i = 0; i < 8 && e_->manifest().levels()->l1.size() == before; ++i) {
        write("filler", MemoryScope::User, "other");
        e_->rotate_memtable(true);
      }
      ASSERT_GT(e_->manifest().levels()->l1.size(), before);
    }
    ASSERT_FALSE(e_->get(x));  // purged
    ASSERT_GE(logged(x), 1u);  // and the entry carrying it survives
    if (way == Way::KillBeforeCollection) {
      crash({"nothing-matches-this"});  // the process dies; the disk keeps all
    } else {
      e_.reset();
    }
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      e_ = open_faulty();
      ASSERT_TRUE(e_);
      expect_purged(x);
      expect_intact();
      e_.reset();
    }
  };
  const std::pair<const char*, Shape> shapes[] = {
      {"logged again by the open that replayed it", Shape::LoggedAgain},
      {"imported deleted", Shape::Imported},
  };
  const std::pair<const char*, Way> ways[] = {
      {"a kill before the log's collection", Way::KillBeforeCollection},
      {"a flush that rolls no segment, then a normal end", Way::FlushWithoutRoll},
  };
  for (const auto& [shape_name, shape] : shapes)
    for (const auto& [way_name, way] : ways) {
      SCOPED_TRACE(shape_name);
      SCOPED_TRACE(way_name);
      run(shape, way);
    }
}

// Recovery takes a record no table holds for a purged one only when its
// deletion is a retention old at the latest time a compaction can have
// run. That time is no earlier than the compaction's own, whatever the
// system clock says at the next open: stepped back (or a fast clock
// corrected) by minutes or hours, or a compaction that ran long after the
// process's last stamp (opened in the morning, idle, drained in the
// evening). The record is deleted just over a retention before the
// compaction, so an open whose clock is a few minutes behind it would
// find the deletion too young. A record that held a key leaves it free.
TEST_F(PurgeForGoodTest, APurgeHoldsWhateverTheClockSaysAtTheNextOpen) {
  enum class PurgedBy {
    KillBeforeCollection,
    FlushWithoutRoll,
    LongAfterTheLastStamp,
    RotationThenKill
  };
  constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute;
  // A failed assertion ends its case only: every case reports.
  auto run = [&](PurgedBy way, int64_t clock_at_open, bool keyed) {
    const std::optional<std::string> key =
        keyed ? std::optional<std::string>("job-1") : std::nullopt;
    start_afresh();
    // Three tables: the next flush compacts.
    for (int i = 0; i < 3; ++i) {
      write("filler", MemoryScope::User, "other");
      ASSERT_TRUE(drain_store(*e_).ok());
    }
    ASSERT_TRUE(e_->manifest().levels()->l1.empty());
    const EventId x = write("X", MemoryScope::Org, "acme", key);
    ASSERT_TRUE(e_->soft_delete(x).ok());
    const uint64_t compaction = e_->get(x)->deleted_at->wall_ms + kDay + 5 * kMinute;
    switch (way) {
      case PurgedBy::KillBeforeCollection:
        wall_ms_ = compaction;
        write("filler", MemoryScope::User, "other");
        fault_.fail(FaultEnv::Op::Remove, EIO, 1 << 20, ".wal");
        ASSERT_TRUE(drain_store(*e_).ok());
        break;
      case PurgedBy::FlushWithoutRoll:
        wall_ms_ = compaction;
        write("filler", MemoryScope::User, "other");
        e_->rotate_memtable(true);
        break;
      case PurgedBy::LongAfterTheLastStamp:
        // Opened an hour after the deletion, then nothing is stamped until
        // the drain that compacts, a day later.
        wall_ms_ += kHour;
        reopen();
        wall_ms_ = compaction;
        fault_.fail(FaultEnv::Op::Remove, EIO, 1 << 20, ".wal");
        ASSERT_TRUE(drain_store(*e_).ok());
        break;
      case PurgedBy::RotationThenKill:
        // No drain, no sync, no end, and nothing stamped at the compaction
        // (no table or log entry the next open reads holds its time):
        // nothing but the compaction itself records the time it purged by.
        write("filler", MemoryScope::User, "other");
        wall_ms_ = compaction;
        e_->rotate_memtable(true);
        break;
    }
    ASSERT_FALSE(e_->manifest().levels()->l1.empty());
    ASSERT_FALSE(e_->get(x));  // purged
    ASSERT_GE(logged(x), 1u);  // and its entries survive
    if (way == PurgedBy::FlushWithoutRoll) {
      e_.reset();
    } else if (way == PurgedBy::RotationThenKill) {
      crash({"sstables"});  // killed, then the power goes
    } else {
      crash({"nothing-matches-this"});  // killed before the log's collection
    }

    wall_ms_ = compaction + clock_at_open;
    e_ = open_faulty();
    ASSERT_TRUE(e_);
    expect_purged(x);
    std::optional<EventId> retry;
    if (keyed) {
      CausalRecord again = rec("acme", "X again");
      again.scope = MemoryScope::Org;
      again.idempotency_key = key;
      auto written = e_->write_auto(std::move(again));
      ASSERT_TRUE(written.ok()) << written.error().message();  // the key is free
      retry = *written;
    }
    ASSERT_TRUE(drain_store(*e_).ok());  // writes nothing of X back
    expect_purged(x);
    e_.reset();

    wall_ms_ = compaction + kHour;
    e_ = open_faulty();
    ASSERT_TRUE(e_);
    expect_purged(x);
    if (retry) {
      const std::optional<CausalRecord> holder = e_->find_by_idempotency_key("acme", *key);
      EXPECT_TRUE(holder && holder->event_id == *retry);
    }
    expect_intact();
  };
  const std::pair<const char*, PurgedBy> ways[] = {
      {"a kill before the log's collection", PurgedBy::KillBeforeCollection},
      {"a flush that rolls no segment, then a normal end", PurgedBy::FlushWithoutRoll},
      {"a compaction a day after the last stamp, then a kill",
       PurgedBy::LongAfterTheLastStamp},
      {"a rotation that compacts (no drain, no sync), then a kill",
       PurgedBy::RotationThenKill},
  };
  const std::pair<const char*, int64_t> clocks[] = {
      {"the clock at the next open ten minutes behind the compaction", -10 * kMinute},
      {"three hours behind", -3 * kHour},
      {"an hour ahead", kHour},
  };
  for (const auto& [way_name, way] : ways)
    for (const auto& [clock_name, clock_at_open] : clocks)
      for (const bool keyed : {false, true}) {
        SCOPED_TRACE(way_name);
        SCOPED_TRACE(clock_name);
        SCOPED_TRACE(keyed ? "X held a key" : "no key");
        run(way, clock_at_open, keyed);
      }
}

// A compaction purges by the system clock, and recovery and the chain check
// judge whether a record can have been purged by the time a compaction
// recorded, not by the clock. The clock runs ahead of the system clock
// after an import of stamps from a machine whose clock ran fast, or after
// the system clock itself ran fast and was corrected; a drain while the
// system clock runs ahead compacts by that time, but stamps nothing.
TEST_F(PurgeForGoodTest, AClockAheadOfTheSystemClockMovesNoPurge) {
  enum class Ahead { Import23Hours, FastClockCorrected, Drain30HoursAhead };
  enum class Judged { DeletionAge, ChainCheckAfterALostSegment, NextOpenAtTheRightTime };
  constexpr uint64_t kHour = 3'600'000;
  auto run_ahead = [&](Ahead way) {
    switch (way) {
      case Ahead::Import23Hours: {
        CausalRecord r = rec("other", "from a clock ahead");
        r.timestamp = r.write_ts = HybridTimestamp{wall_ms_ + 23 * kHour, 0};
        ASSERT_TRUE(e_->import_records({r}).ok());
        break;
      }
      case Ahead::FastClockCorrected:
        wall_ms_ += 23 * kHour;
        write("written while the clock ran fast", MemoryScope::User, "other");
        wall_ms_ -= 23 * kHour;
        break;
      case Ahead::Drain30HoursAhead:
        wall_ms_ += 30 * kHour;
        ASSERT_TRUE(drain_store(*e_).ok());
        wall_ms_ -= 30 * kHour;
        break;
    }
  };
  // Three tables: the next flush compacts.
  auto three_tables = [&] {
    start_afresh();
    for (int i = 0; i < 3; ++i) {
      write("filler", MemoryScope::User, "other");
      ASSERT_TRUE(drain_store(*e_).ok());
    }
  };
  // A failed assertion ends its case only: every case reports.
  auto run = [&](Ahead way, Judged judged) {
    three_tables();
    switch (judged) {
      case Judged::DeletionAge: {
        // Deleted two hours before the compaction: kept for a day.
        const EventId x = write("X", MemoryScope::Org);
        ASSERT_TRUE(e_->soft_delete(x).ok());
        wall_ms_ += 2 * kHour;
        run_ahead(way);
        write("filler", MemoryScope::User, "other");
        ASSERT_TRUE(drain_store(*e_).ok());
        ASSERT_FALSE(e_->manifest().levels()->l1.empty());
        const std::optional<CausalRecord> kept = e_->get(x);
        EXPECT_TRUE(kept && kept->deleted_at);
        break;
      }
      case Judged::ChainCheckAfterALostSegment: {
        // R1 flushed by the compaction, R2 lost with its segment (moved out
        // of the log by hand) hours later: the chain check reports the gap,
        // as a compaction minutes after R1 cannot have purged R2.
        write("R1", MemoryScope::User);
        ASSERT_TRUE(drain_store(*e_).ok());
        ASSERT_FALSE(e_->manifest().levels()->l1.empty());
        write("filler", MemoryScope::User, "other");
        ASSERT_TRUE(drain_store(*e_).ok());  // the watermark passes R1
        wall_ms_ += 2 * kHour;
        run_ahead(way);
        write("R2", MemoryScope::Org);
        const EventId r3 = write("R3", MemoryScope::User);
        ASSERT_TRUE(e_->sync().ok());
        e_.reset();
        size_t moved = 0;
        for (const auto& f : fs::directory_iterator(wal()))
          if (f.path().filename().string().starts_with("acme_org.")) moved += fs::remove(f.path());
        ASSERT_EQ(moved, 1u);
        e_ = open_faulty();
        ASSERT_TRUE(e_);
        const ChainVerdict v = e_->recall_consistency_check("acme");
        EXPECT_FALSE(v.intact);
        EXPECT_EQ(v.broken_at, r3.to_string());
        EXPECT_EQ(v.reason, std::string(kChainRecordsMissing));
        break;
      }
      case Judged::NextOpenAtTheRightTime: {
        const EventId x = write("X", MemoryScope::Org);
        ASSERT_TRUE(e_->soft_delete(x).ok());
        run_ahead(way);  // compacts by a time 30 hours ahead
        ASSERT_FALSE(e_->manifest().levels()->l1.empty());
        e_.reset();
        wall_ms_ += kHour;  // the clock corrected
        auto opened = try_open_faulty();
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        e_ = std::move(opened).value();
        expect_purged(x);  // 30 hours after its deletion, by the system clock
        expect_intact();
        break;
      }
    }
  };
  struct Case {
    const char* name;
    Ahead way;
    Judged judged;
  };
  const Case cases[] = {
      {"an import 23 h ahead; a deletion's age at compaction", Ahead::Import23Hours,
       Judged::DeletionAge},
      {"a fast clock corrected; a deletion's age at compaction", Ahead::FastClockCorrected,
       Judged::DeletionAge},
      {"an import 23 h ahead; the chain check after a segment is lost", Ahead::Import23Hours,
       Judged::ChainCheckAfterALostSegment},
      {"a fast clock corrected; the chain check after a segment is lost",
       Ahead::FastClockCorrected, Judged::ChainCheckAfterALostSegment},
      {"a drain while the clock is 30 h ahead; the next open at the right time",
       Ahead::Drain30HoursAhead, Judged::NextOpenAtTheRightTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.way, c.judged);
  }
}

// hlc.json is no record of a purge: emptied, blank or removed after one,
// it lets no purged record back at an open whose system clock is behind
// the compaction.
TEST_F(PurgeForGoodTest, APurgeHoldsWhateverBecomesOfHlcJson) {
  constexpr uint64_t kHour = 3'600'000;
  // A failed assertion ends its case only: every case reports.
  auto run = [&](const std::optional<std::string>& left) {
    start_afresh();
    for (int i = 0; i < 3; ++i) {
      write("filler", MemoryScope::User, "other");
      ASSERT_TRUE(drain_store(*e_).ok());
    }
    const EventId x = write("X", MemoryScope::Org);
    ASSERT_TRUE(e_->soft_delete(x).ok());
    const uint64_t compaction = e_->get(x)->deleted_at->wall_ms + kDay + kHour;
    // Nothing is stamped at the compaction: no table or log entry holds its
    // time.
    write("filler", MemoryScope::User, "other");
    wall_ms_ = compaction;
    fault_.fail(FaultEnv::Op::Remove, EIO, 1 << 20, ".wal");
    ASSERT_TRUE(drain_store(*e_).ok());
    ASSERT_FALSE(e_->manifest().levels()->l1.empty());
    ASSERT_FALSE(e_->get(x));  // purged
    ASSERT_GE(logged(x), 1u);  // and its entries survive
    crash({"nothing-matches-this"});  // killed before the log's collection
    const fs::path hlc = fs::path(data()) / "hlc.json";
    if (left) write_bytes(hlc, *left);
    else fs::remove(hlc);

    wall_ms_ = compaction - 2 * kHour;
    e_ = open_faulty();
    ASSERT_TRUE(e_);
    expect_purged(x);
    ASSERT_TRUE(drain_store(*e_).ok());  // writes nothing of X back
    expect_purged(x);
    expect_intact();
    e_.reset();
    e_ = open_faulty();
    ASSERT_TRUE(e_);
    expect_purged(x);
  };
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"hlc.json emptied", std::string()},
      {"hlc.json blank", std::string("\n  ")},
      {"hlc.json removed", std::nullopt},
  };
  for (const auto& [name, left] : cases) {
    SCOPED_TRACE(name);
    run(left);
  }
}

// A flush puts a memtable's records in a table, deletions included. Were
// the log entries behind them not durable yet, a power loss could take the
// log's deletion mark while the table kept the deletion; once compaction
// purged the record, its insert entry (at or below the watermark, in a
// segment not collected yet) would bring it back live, the removal a read
// had shown undone. A flush makes the log durable before the table.
TEST_F(PurgeForGoodTest, ADeletionATableHoldsKeepsItsMarkInTheLog) {
  start_afresh();
  const EventId r = write("R", MemoryScope::User);
  ASSERT_TRUE(e_->sync().ok());
  ASSERT_TRUE(e_->soft_delete(r).ok());  // no sync covers the mark
  e_->rotate_memtable(true);             // a table holds R deleted
  ASSERT_EQ(e_->manifest().levels()->l0.size(), 1u);
  crash({"acme_user"});  // the power goes
  e_ = open_faulty();
  ASSERT_TRUE(e_);
  const std::optional<CausalRecord> shown = e_->get(r);
  ASSERT_TRUE(shown && shown->deleted_at);

  wall_ms_ += 2 * kDay;
  // Collections that delete nothing: R's insert outlives its purge.
  fault_.fail(FaultEnv::Op::Remove, EIO, 1 << 20, ".wal");
  compact();
  ASSERT_FALSE(e_->get(r));  // purged
  ASSERT_GE(logged(r), 1u);
  crash({"nothing-matches-this"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    e_ = open_faulty();
    ASSERT_TRUE(e_);
    expect_purged(r);
    e_.reset();
  }
}

}  // namespace
