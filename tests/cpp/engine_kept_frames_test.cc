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

#include "kept_frames_fixture.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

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
// the next open finishes the work. A failed flush, of the replacement or
// of the directory, is the log's own: that open is refused, naming the
// file, having changed nothing more. X comes back alone and is deleted; P
// stays out, its frame kept.
TEST_F(KeptFramesTest, ARetirementCutShortLosesNothingAndBringsNothingBack) {
  struct Case {
    const char* name;
    FaultEnv::Op op;
    std::string path_part;
    bool refused;  // a flush of the log itself failed: final for that open
  };
  const Case cases[] = {
      {"writing the replacement", FaultEnv::Op::Write, ".orphans-", false},
      {"flushing the replacement", FaultEnv::Op::Sync, ".orphans-", true},
      {"renaming it over the file", FaultEnv::Op::Rename, ".orphans-", false},
      {"flushing the directory", FaultEnv::Op::SyncDir, "/wal", true},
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
    auto before = tree(wal());
    before.erase(file.string() + ".tmp");

    fault_.fail(c.op, EIO, 1 << 20, c.path_part);
    auto first = try_open_faulty();
    fault_.clear_faults();
    EXPECT_EQ(!first.ok(), c.refused) << (first.ok() ? "" : error_text(first.error()));
    if (!first.ok()) {
      const std::string named =
          c.op == FaultEnv::Op::SyncDir ? wal() : file.string() + ".tmp";
      const std::string said = error_text(first.error());
      EXPECT_TRUE(said.starts_with("Internal error: Failed to reopen WAL: the log takes no more "
                                   "writes: flushing " + named + " failed: "))
          << said;
      EXPECT_EQ(tree(wal()), before);
    }
    e_ = first.ok() ? std::move(first).value() : open_faulty();
    ASSERT_TRUE(e_);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    // Two days on, a compaction: X's frame is not retired, so its mark
    // stays. (The open after a refused one retires it whole.)
    EXPECT_EQ(kept_records(wal()).size(), kept_before.size() - (c.refused ? 1 : 0));
    wall_ms_ += 2 * kDay;
    compact();
    EXPECT_EQ(e_->get(lo.x).has_value(), !c.refused);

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

// A record an open replayed from a kept frame, shown and then covered by a
// sync, is the log's like any write: that open logged it again, so no
// damage to the kept file afterwards takes it. A file of kept frames that
// no longer reads to its end, once its segment is gone, fails the open,
// naming the file and the offset; cut there (as the README says), the
// store opens without the records no sync covered.
enum class Damage { Flip, Cut, Emptied, Removed };
struct DamageCase {
  const char* name;
  Damage damage;
  const char* refusal;  // the stop named, or null: the open succeeds
};

class KeptFileDamageTest : public KeptFramesTest {
 protected:
  void run(const DamageCase& c, WayBack way) {
    const ThreeLeftOut lo = lose_p_x_and_q();
    if (way == WayBack::Import) {
      ASSERT_TRUE(e_->import_records({lo.p0_record}).ok());
    }
    e_.reset();
    if (way == WayBack::SegmentPutBack) write_bytes(lo.user_segment, lo.user_with_p0);

    // The open that finds P0 back replays P and X from their kept frames;
    // the application reads them and syncs, then the process and the power
    // go before any drain.
    e_ = open_faulty();
    ASSERT_TRUE(live(lo.p) && live(lo.x));
    expect_intact();
    ASSERT_TRUE(e_->sync().ok());
    crash({""});

    const std::vector<fs::path> files = kept_files(wal());
    ASSERT_FALSE(files.empty());  // Q's frames at least
    for (const fs::path& f : files) {
      std::string bytes = read_bytes(f);
      ASSERT_GT(bytes.size(), 8u);
      const uint32_t n = static_cast<uint8_t>(bytes[0]) |
                         static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8;
      switch (c.damage) {
        case Damage::Flip:
          bytes[4 + n / 2] ^= 0x01;  // inside the first frame's text
          write_bytes(f, bytes);
          break;
        case Damage::Cut:
          fs::resize_file(f, 4 + n / 2);
          break;
        case Damage::Emptied:
          write_bytes(f, "");
          break;
        case Damage::Removed:
          fs::remove(f);
          break;
      }
    }

    auto opened = try_open_faulty();
    if (c.refusal) {
      EXPECT_FALSE(opened.ok());
      if (!opened.ok()) {
        EXPECT_EQ(opened.error().code(), VexlError::Code::WalCorruption);
        EXPECT_EQ(opened.error().message(),
                  "WAL corruption detected at offset 0 in " + files[0].string() + " (" +
                      c.refusal + " in a file of kept frames whose segment is gone)");
        // What the README says to do: cut the file where it stops reading,
        // its rest kept aside outside the log directory; cut at offset 0,
        // nothing is left of it, so it moves out whole.
        for (const fs::path& f : files)
          fs::rename(f, data() + "/" + f.filename().string() + ".rest");
        opened = try_open_faulty();
      }
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    e_ = *opened;
    for (const EventId& id : {lo.p0, lo.p, lo.x}) {
      EXPECT_TRUE(live(id)) << id.to_string();
      EXPECT_EQ(times_listed(id), 1u) << id.to_string();
    }
    EXPECT_FALSE(e_->get(lo.q));  // never acknowledged
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 0u);
    expect_intact();
  }
};

TEST_F(KeptFileDamageTest, ARecordReplayedFromAKeptFrameOutlivesDamageToTheFile) {
  const DamageCase cases[] = {
      {"a bit flipped", Damage::Flip, "CRC mismatch"},
      {"cut inside a frame", Damage::Cut, "incomplete frame"},
      {"emptied", Damage::Emptied, "incomplete frame"},
      {"removed", Damage::Removed, nullptr},
  };
  for (const DamageCase& c : cases)
    for (const WayBack way : {WayBack::SegmentPutBack, WayBack::Import})
      for (const bool keyed : {false, true}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(way == WayBack::Import ? "predecessor imported" : "segment put back");
        SCOPED_TRACE(keyed ? "keyed log" : "no key");
        wal_key_ = keyed ? std::optional<std::string>("00112233445566778899aabbccddeeff")
                         : std::nullopt;
        run(c, way);  // a failed assertion ends this case only
      }
}

// An open cuts a torn tail and keeps the records it leaves out only once
// nothing that can refuse it for the log is left: a closed segment that
// cannot be flushed refuses it before it changes any file of the log, and
// the next open makes those repairs as this one would have.
TEST_F(KeptFramesTest, AnOpenRefusedForAClosedSegmentsFlushChangesNoFileOfTheLog) {
  auto run = [&] {
    start_afresh();
    write("s0", MemoryScope::User);
    write("s1", MemoryScope::Org);
    ASSERT_TRUE(e_->sync().ok());
    ASSERT_EQ(e_->wal().roll_active_segments(), 2u);  // closed segments, then:
    write("P0", MemoryScope::User);
    const EventId x = write("X", MemoryScope::Org);  // links to P0
    crash({"acme_user"});  // P0 is lost, X kept: the open leaves X out
    // A write cut short at the end of org's newest segment.
    const fs::path org = fs::path(wal()) / "acme_org.000001.wal";
    write_bytes(org, read_bytes(org) + std::string("\x40\0\0\0{\"seq", 9));

    const auto before = tree(wal());
    fault_.fail(FaultEnv::Op::Sync, EIO, 1 << 20, "acme_org.000000");
    auto opened = try_open_faulty();
    fault_.clear_faults();
    ASSERT_FALSE(opened.ok());
    const std::string message = opened.error().message();
    EXPECT_TRUE(message.starts_with(
        "Internal error: Failed to reopen WAL: making the closed segments durable: ")) << message;
    EXPECT_NE(message.find(". No file of the log was changed. The page cache may show bytes the "
                           "disk lacks"),
              std::string::npos) << message;
    EXPECT_EQ(tree(wal()), before);

    e_ = open_faulty();
    ASSERT_TRUE(e_);
    EXPECT_FALSE(e_->get(x));
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 1u);
    EXPECT_EQ(StatsRead(e_->stats().wal_tail_cuts), 1u);
    EXPECT_EQ(kept_now().count(x), 1u);
  };
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed log" : "no key");
    wal_key_ = keyed ? std::optional<std::string>("00112233445566778899aabbccddeeff")
                     : std::nullopt;
    run();  // a failed assertion ends this case only
  }
}

// The open that replays P and X from their kept frames flushes the log,
// logs them again, flushes the log, then retires their frames. A crash at
// any step of it (the first flush failing, the log write failing, its flush
// failing with the write lost or kept, the retirement failing, or after
// all of it) leaves each record there once, live, the chain intact, and no
// kept frame of theirs behind.
TEST_F(KeptFramesTest, ACrashInTheReplayingOpenLeavesTheRecordsOnce) {
  struct Case {
    const char* name;
    std::optional<FaultEnv::Op> op;
    std::string path_part;
    bool after_first_flush;  // the fault spares the flush before the log write
    bool opens;
    bool write_lost;  // the crash drops what was not flushed
    // What the crash leaves: X logged again, and X's frame retired.
    bool relogged, retired;
  };
  const Case cases[] = {
      {"flushing the log before the log write", FaultEnv::Op::Sync, "acme_user.0", false, false,
       true, false, false},
      {"before the log write", FaultEnv::Op::Write, "acme_org.0", false, false, true, false,
       false},
      // A failed flush of the log is final: the open is refused.
      {"after the log write, flush failed, write lost", FaultEnv::Op::Sync, "acme_org.0", true,
       false, true, false, false},
      {"after the log write, flush failed, write kept", FaultEnv::Op::Sync, "acme_org.0", true,
       false, false, true, false},
      {"after the flush, before the retirement", FaultEnv::Op::Rename, ".orphans-", false, true,
       true, true, false},
      {"after the retirement", std::nullopt, "", false, true, true, true, true},
  };
  // Insert entries of `id` in org's segments that an import or a replaying
  // open logged: stamped later than the record's write time.
  auto logged_again = [&](const EventId& id) {
    size_t n = 0;
    for (const auto& f : fs::directory_iterator(wal())) {
      const std::string name = f.path().filename().string();
      if (!name.starts_with("acme_org.") || !name.ends_with(".wal")) continue;
      for (const WalEntry& e : read_frame_run(read_bytes(f.path()), WalHmacKey{}).entries)
        if (e.event_id == id && e.operation == WalOperation::Insert)
          n += parse_record(e.data).value().write_ts != e.timestamp;
    }
    return n;
  };
  // The store, ready for the open that replays P and X.
  auto replaying_open_ahead = [&] {
    const ThreeLeftOut lo = lose_p_x_and_q();
    e_.reset();
    write_bytes(lo.user_segment, lo.user_with_p0);
    return lo;
  };
  // How many flushes of files whose path holds `path_part` that open makes
  // before its first write to such a segment (logging the records again):
  // learned from the same open run without a fault.
  auto flushes_before_the_log_write = [&](const std::string& path_part) {
    replaying_open_ahead();
    fault_.log_calls(true);
    e_ = open_faulty();
    const auto calls = fault_.calls();
    fault_.log_calls(false);
    e_.reset();
    int flushes = 0;
    for (const auto& [op, path] : calls) {
      if (path.find(path_part) == std::string::npos) continue;
      if (op == FaultEnv::Op::Write && path.ends_with(".wal")) return flushes;
      flushes += op == FaultEnv::Op::Sync;
    }
    ADD_FAILURE() << "the open wrote no segment of " << path_part;
    return flushes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int spared = c.after_first_flush ? flushes_before_the_log_write(c.path_part) : 0;
    const ThreeLeftOut lo = replaying_open_ahead();
    if (c.op) fault_.fail(*c.op, EIO, 1 << 20, c.path_part, spared);
    auto opened = try_open_faulty();
    EXPECT_EQ(opened.ok(), c.opens) << (opened.ok() ? "" : opened.error().message());
    if (opened.ok()) {
      e_ = *opened;
      EXPECT_TRUE(live(lo.p) && live(lo.x));
    }
    opened = vexl::Result<std::shared_ptr<StorageEngine>>(nullptr);
    crash({c.write_lost ? "" : "nothing-matches-this"});
    for (const EventId& id : {lo.p, lo.x}) {
      EXPECT_EQ(logged_again(id), c.relogged ? 1u : 0u);
      EXPECT_EQ(kept_records(wal()).count(id), c.retired ? 0u : 1u);
    }

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      e_ = open_faulty();
      ASSERT_TRUE(e_);
      for (const EventId& id : {lo.p0, lo.p, lo.x}) {
        EXPECT_TRUE(live(id)) << id.to_string();
        EXPECT_EQ(times_listed(id), 1u) << id.to_string();
      }
      expect_intact();
      // Q alone stays out, its frame kept.
      EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 1u);
      const std::map<EventId, CausalRecord> kept = kept_records(wal());
      EXPECT_EQ(kept.size(), 1u);
      EXPECT_TRUE(kept.count(lo.q));
      if (round == 1) {
        ASSERT_TRUE(drain_store(*e_).ok());
      }
      e_.reset();
    }
  }
}

}  // namespace

namespace {

// P and X, left out when a power loss took P0, come back once P0 does:
// imported (no sync covers the import, and the process is killed) or its
// segment put back by hand (which the store never flushed). The open that
// replays them logs them again in org's segment, entries no later open
// judges by their chain; a power loss during that open that keeps org's
// unflushed bytes and drops user's must not leave them without P0. The open
// flushes the log before it logs them again, and refuses when it cannot.
TEST_F(KeptFramesTest, ARecordLoggedAgainNeverOutlivesItsPredecessor) {
  // A failed assertion ends its case only.
  auto run = [&](WayBack way) {
    const ThreeLeftOut lo = lose_p_x_and_q();
    if (way == WayBack::Import) {
      ASSERT_TRUE(e_->import_records({lo.p0_record}).ok());
      crash({"nothing-matches-this"});  // killed: the import is in the page cache only
    } else {
      e_.reset();
      // Copied back by hand: what it held before is durable, the rest only
      // in the page cache.
      const uint64_t durable = fs::exists(lo.user_segment) ? fs::file_size(lo.user_segment) : 0;
      write_bytes(lo.user_segment, lo.user_with_p0);
      fault_.note_size(lo.user_segment.string(), durable, true);
    }
    // The page cache cannot write user's segment back.
    fault_.fail(FaultEnv::Op::Sync, EIO, 1 << 20, "acme_user");
    auto opened = try_open_faulty();
    fault_.clear_faults();
    ASSERT_FALSE(opened.ok());
    // A segment put back is a closed one, flushed before the open changes
    // anything; an import is in the active segment, flushed before the
    // records are logged again.
    EXPECT_TRUE(opened.error().message().starts_with(
        way == WayBack::Import
            ? "Internal error: Failed to reopen WAL: making the segments it replays durable: "
            : "Internal error: Failed to reopen WAL: making the closed segments durable: "))
        << opened.error().message();
    crash({"acme_user"});

    e_ = open_faulty();
    ASSERT_TRUE(e_);
    // P0 was never made durable: P and X stay out with it.
    EXPECT_FALSE(live(lo.p0));
    EXPECT_FALSE(live(lo.p));
    EXPECT_FALSE(live(lo.x));
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 3u);
    expect_intact();
  };
  for (const WayBack way : {WayBack::Import, WayBack::SegmentPutBack})
    for (const bool keyed : {false, true}) {
      SCOPED_TRACE(way == WayBack::Import ? "P0 imported" : "P0's segment put back");
      SCOPED_TRACE(keyed ? "keyed log" : "no key");
      wal_key_ = keyed ? std::optional<std::string>("00112233445566778899aabbccddeeff")
                       : std::nullopt;
      run(way);
    }
}

}  // namespace
