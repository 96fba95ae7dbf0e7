// sstables/compactions.mark: what the store recorded about its compactions,
// from which the chain check and recovery tell a record a purge removed
// from one that was lost. A gap in a tenant's chain is a purge only when a
// compaction purged a record written after the record before the gap;
// compactions the mark does not account for (an earlier build's, or those
// of a mark that was lost) are bounded by what the tables held and by the
// time they can have purged by, and the records written after them are
// judged exactly again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/export.h"
#include "kept_frames_fixture.h"
#include "wal/wal_frame.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMinute = 60'000;
constexpr uint64_t kHour = 60 * kMinute;

void put_le(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_le(const std::string& in, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
  return v;
}

// The mark's bytes, laid out here byte by byte: magic, the level-1 seq, the
// purge reach (wall_ms, logical), two zero bytes, CRC-32 of all before.
std::string mark_bytes(uint64_t l1_seq, HybridTimestamp reach, uint16_t reserved = 0) {
  std::string out("VEXLCOMP");
  put_le(out, l1_seq, 8);
  put_le(out, reach.wall_ms, 8);
  put_le(out, reach.logical, 2);
  put_le(out, reserved, 2);
  put_le(out, crc32_ieee_portable(out), 4);
  return out;
}

struct Marked {
  uint64_t l1_seq;
  HybridTimestamp reach;
};
// What a mark holds, checked against its layout.
Marked marked(const std::string& bytes) {
  EXPECT_EQ(bytes.size(), 32u);
  if (bytes.size() != 32) return {};
  const Marked m{get_le(bytes, 8, 8),
                 {get_le(bytes, 16, 8), static_cast<uint16_t>(get_le(bytes, 24, 2))}};
  EXPECT_EQ(bytes, mark_bytes(m.l1_seq, m.reach));
  return m;
}

class CompactionsMarkTest : public KeptFramesTest {
 protected:
  fs::path sst() const { return fs::path(data()) / "sstables"; }
  fs::path mark() const { return sst() / "compactions.mark"; }
  fs::path purge_mark() const { return sst() / "purge.mark"; }
  // Flushes tables of another tenant until the next flush compacts; the
  // last filler waits in memory, so the compaction runs at the next drain
  // on whatever the clock says then, with nothing stamped by it.
  void all_but_the_compacting_drain() {
    while (e_->manifest().levels()->l0.size() < 3) {
      write("filler", MemoryScope::User, "other");
      ASSERT_TRUE(drain_store(*e_).ok());
    }
    write("filler", MemoryScope::User, "other");
  }
  void compact_now() {
    const size_t before = e_->manifest().levels()->l1.size();
    ASSERT_TRUE(drain_store(*e_).ok());
    ASSERT_EQ(e_->manifest().levels()->l1.size(), before + 1);
  }
  uint64_t newest_l1_seq() {
    uint64_t seq = 0;
    for (const auto& t : e_->manifest().levels()->l1) seq = std::max(seq, t.entry->seq);
    return seq;
  }
  ChainVerdict check() { return e_->recall_consistency_check("acme"); }
};

// What became of the record of compactions, crossed with where a record
// lost with its segment sits: after a record flushed before the compaction
// that purged Z, or after one flushed since. Z, deleted and purged, leaves
// a gap the check must take for a purge in every row.
TEST_F(CompactionsMarkTest, AGapIsAPurgeOnlyWhereARecordedCompactionCanHavePurgedIt) {
  enum class Lost { AfterARecordFlushedBefore, AfterARecordFlushedSince };
  struct Row {
    const char* what;
    // The compaction that purges Z (a day after its deletion by the system
    // clock, unless the row moves that clock), and what follows it.
    std::function<void()> history;
    bool before_can_be_purged;  // a compaction can have purged what followed B
  };
  auto compact_ahead = [this](uint64_t ahead_ms) {
    return [this, ahead_ms] {
      all_but_the_compacting_drain();
      const uint64_t now = wall_ms_;
      wall_ms_ = now + ahead_ms;
      compact_now();
      wall_ms_ = now + 3 * kMinute;  // corrected
    };
  };
  auto compact_a_day_later = [this] {
    wall_ms_ += kDay + kHour;
    all_but_the_compacting_drain();
    compact_now();
  };
  auto emptied = [=, this](std::vector<fs::path> marks, bool compaction_after) {
    return [=, this] {
      compact_a_day_later();
      e_.reset();
      for (const fs::path& m : marks) write_bytes(m, "");
      e_ = open_faulty();
      ASSERT_TRUE(e_);
      if (compaction_after) {
        all_but_the_compacting_drain();
        compact_now();
      }
    };
  };
  // An earlier build compacts as this one does but records nothing: its
  // level-1 table is one the marks do not account for.
  auto earlier_build = [=, this] {
    const std::string marks[] = {read_bytes(mark()), read_bytes(purge_mark())};
    compact_a_day_later();
    e_.reset();
    write_bytes(mark(), marks[0]);
    write_bytes(purge_mark(), marks[1]);
    e_ = open_faulty();
    ASSERT_TRUE(e_);
  };
  const Row rows[] = {
      {"a compaction while the clock ran 30 h ahead, then corrected", compact_ahead(30 * kHour),
       false},
      {"a compaction while the clock ran a year ahead, then corrected",
       compact_ahead(365 * kDay), false},
      {"the purge mark emptied", emptied({purge_mark()}, false), false},
      {"the purge mark emptied, a compaction after",
       emptied({purge_mark()}, true), false},
      {"the compactions mark emptied", emptied({mark()}, false),
       true},
      {"the compactions mark emptied, a compaction after",
       emptied({mark()}, true), true},
      {"both marks emptied", emptied({mark(), purge_mark()}, false), true},
      {"an earlier build's compaction", earlier_build, true},
  };
  for (const Row& row : rows) {
    for (Lost lost : {Lost::AfterARecordFlushedBefore, Lost::AfterARecordFlushedSince}) {
      SCOPED_TRACE(std::string(row.what) +
                   (lost == Lost::AfterARecordFlushedBefore ? ", lost after B"
                                                            : ", lost after C"));
      start_afresh();
      // The marks exist before the row's compaction.
      all_but_the_compacting_drain();
      compact_now();
      write("P0", MemoryScope::User);
      const EventId z = write("Z", MemoryScope::User);
      ASSERT_TRUE(e_->soft_delete(z).ok());
      wall_ms_ += kMinute;
      write("B", MemoryScope::User);
      ASSERT_TRUE(drain_store(*e_).ok());
      row.history();
      ASSERT_FALSE(e_->get(z)) << "the row's compaction did not purge Z";
      // Z's gap is a purge, before anything is lost.
      expect_intact();
      if (lost == Lost::AfterARecordFlushedSince) {
        wall_ms_ += kMinute;
        write("C", MemoryScope::User);
        ASSERT_TRUE(drain_store(*e_).ok());
        write("filler", MemoryScope::User, "other");  // the watermark passes C
        ASSERT_TRUE(drain_store(*e_).ok());
      }
      wall_ms_ += 2 * kMinute;
      write("M", MemoryScope::Org);
      const EventId s = write("S", MemoryScope::User);
      ASSERT_LT(e_->get(s)->write_ts.wall_ms, wall_ms_ + kMinute) << "a stamp ran ahead";
      ASSERT_TRUE(e_->sync().ok());
      e_.reset();
      size_t moved = 0;
      for (const auto& f : fs::directory_iterator(wal()))
        if (f.path().filename().string().starts_with("acme_org."))
          moved += fs::remove(f.path());
      ASSERT_GT(moved, 0u);
      e_ = open_faulty();
      ASSERT_TRUE(e_);
      const bool explained = lost == Lost::AfterARecordFlushedBefore && row.before_can_be_purged;
      const ChainVerdict v = check();
      EXPECT_EQ(v.intact, explained) << v.reason.value_or("");
      if (!explained) {
        EXPECT_EQ(v.broken_at, s.to_string());  // Z's gap, before it, was a purge
        EXPECT_EQ(v.reason, std::string(kChainRecordsMissing));
      }
    }
  }
}

// A compaction records, before its table is written, the level-1 table it
// makes and the newest write time it purged; the mark is raised in place
// and never lowered, and the manifest's version 3 says it exists.
TEST_F(CompactionsMarkTest, ACompactionRecordsItsTableAndTheNewestRecordItPurged) {
  all_but_the_compacting_drain();
  ASSERT_FALSE(fs::exists(mark()));
  compact_now();
  EXPECT_EQ(marked(read_bytes(mark())).l1_seq, newest_l1_seq());
  EXPECT_EQ(marked(read_bytes(mark())).reach, HybridTimestamp{});  // nothing purged
  EXPECT_NE(read_bytes(sst() / "manifest.json").find("\"version\": 3,"), std::string::npos);

  const EventId old = write("old", MemoryScope::User);
  ASSERT_TRUE(e_->soft_delete(old).ok());
  wall_ms_ += kMinute;
  const EventId young = write("young", MemoryScope::User);
  wall_ms_ += kDay;
  ASSERT_TRUE(e_->soft_delete(young).ok());
  const HybridTimestamp old_ts = e_->get(old)->write_ts;
  all_but_the_compacting_drain();
  compact_now();  // purges "old", keeps "young" (deleted just now)
  ASSERT_FALSE(e_->get(old));
  ASSERT_TRUE(e_->get(young));
  EXPECT_EQ(marked(read_bytes(mark())).l1_seq, newest_l1_seq());
  EXPECT_EQ(marked(read_bytes(mark())).reach, old_ts);

  // A later compaction that purges nothing keeps the reach.
  all_but_the_compacting_drain();
  compact_now();
  EXPECT_EQ(marked(read_bytes(mark())).l1_seq, newest_l1_seq());
  EXPECT_EQ(marked(read_bytes(mark())).reach, old_ts);
}


// A compaction of an earlier build purges X (deleted a day before) and the
// process is killed before the log is collected, so X's entries are still
// in a segment; that build leaves the marks as it found them. The next open
// of this build finds the level-1 table they do not account for and takes
// X for purged: it stays gone, and no read or export brings it back.
TEST_F(CompactionsMarkTest, AnEarlierBuildsPurgeStaysAPurge) {
  all_but_the_compacting_drain();
  compact_now();  // the marks exist: this build compacted first
  const std::string marks[] = {read_bytes(mark()), read_bytes(purge_mark())};
  const EventId x = write("X", MemoryScope::Org);
  ASSERT_TRUE(e_->soft_delete(x).ok());
  // Killed before the log was collected: no segment goes.
  fault_.fail(FaultEnv::Op::Remove, EIO, 1 << 20, "/wal/");
  wall_ms_ += kDay + kHour;
  all_but_the_compacting_drain();
  compact_now();
  ASSERT_FALSE(e_->get(x));
  e_.reset();
  fault_.clear_faults();
  bool held = false;
  for (const auto& f : fs::directory_iterator(wal()))
    held |= f.path().filename().string().starts_with("acme_org.") &&
            read_bytes(f.path()).find(x.to_string()) != std::string::npos;
  ASSERT_TRUE(held) << "the log was collected: X's entries are gone";
  write_bytes(mark(), marks[0]);
  write_bytes(purge_mark(), marks[1]);

  e_ = open_faulty();
  ASSERT_TRUE(e_);
  EXPECT_FALSE(e_->get(x));
  EXPECT_FALSE(stored().contains(x));
  expect_intact();
  EXPECT_EQ(marked(read_bytes(mark())).l1_seq, newest_l1_seq());
  e_.reset();
  e_ = open_faulty();  // accounted for, for good
  ASSERT_TRUE(e_);
  EXPECT_FALSE(stored().contains(x));
}

// A mark that is missing where the manifest's version says a compaction
// made it, or that does not read, refuses the open, changing nothing, and
// names the file and what to put in its place; an empty file opens.
TEST_F(CompactionsMarkTest, AMarkLostOrDamagedRefusesTheOpenAndChangesNothing) {
  all_but_the_compacting_drain();
  compact_now();
  e_.reset();
  const std::string good = read_bytes(mark());
  const Marked m = marked(good);
  std::string flipped = good;
  flipped[17] = static_cast<char>(flipped[17] ^ 4);
  const std::string reserved = mark_bytes(m.l1_seq, m.reach, 1);
  struct Case {
    const char* name;
    std::string bytes;  // none: removed
    bool exists;
    const char* found;
  };
  const Case cases[] = {
      {"removed", "", false, "is missing, though manifest.json (version 3)"},
      {"cut short", good.substr(0, 31), true, "is damaged (it holds 31 bytes, a mark 32)"},
      {"a bit flipped", flipped, true, "is damaged (its CRC-32 does not match)"},
      {"another magic", "VEXLPURG" + good.substr(8), true,
       "is damaged (it does not begin with VEXLCOMP)"},
      {"reserved bytes set", reserved, true, "is damaged (its bytes 26-27 are not zero)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists)
      write_bytes(mark(), c.bytes);
    else
      fs::remove(mark());
    const auto tables = tree(sst().string());
    const auto log = tree(wal());
    auto opened = try_open_faulty();
    ASSERT_FALSE(opened.ok());
    const std::string message = opened.error().message();
    EXPECT_NE(message.find("compactions mark: " + mark().string() + " " + c.found),
              std::string::npos) << message;
    EXPECT_NE(message.find("Put back a copy of sstables/compactions.mark from a backup"),
              std::string::npos) << message;
    EXPECT_NE(message.find("put an empty file in its place"), std::string::npos) << message;
    EXPECT_EQ(tree(sst().string()), tables);
    EXPECT_EQ(tree(wal()), log);
  }
  write_bytes(mark(), "");
  e_ = open_faulty();
  ASSERT_TRUE(e_);
  EXPECT_EQ(marked(read_bytes(mark())).l1_seq, m.l1_seq);  // accounted for again
}

// A mark a compaction cannot write (a permission or an attribute, a failing
// disk, a full one) stops that compaction and every later one, and purges
// with them: the drain that met it fails naming the file and what to do,
// stats count it, and a write the memory budget refuses names it. A mark
// is rewritten whole each time, so its write is retried safely: once the
// cause is gone the next flush compacts, and nothing was lost meanwhile.
TEST_F(CompactionsMarkTest, AMarkThatCannotBeWrittenStopsCompactionsAndSaysSo) {
  struct Case {
    const char* what;
    FaultEnv::Op op;
    int code;
    const char* file;
    const char* remedy;
  };
  const Case cases[] = {
      {"the purge mark cannot be written", FaultEnv::Op::Write, EPERM, "purge.mark",
       "clear its immutable attribute (chattr -i)"},
      {"the purge mark cannot be flushed", FaultEnv::Op::Sync, EIO, "purge.mark",
       "\"After an I/O error\""},
      {"the compactions mark cannot be written", FaultEnv::Op::Write, ENOSPC,
       "compactions.mark", "free some space"},
      {"the compactions mark cannot be flushed", FaultEnv::Op::Sync, EIO, "compactions.mark",
       "copy the whole data directory to a healthy disk"},
  };
  configure_ = [](VexlConfig& c) { c.total_memory_budget_bytes = 64 * 1024; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    all_but_the_compacting_drain();
    compact_now();
    const EventId r = write("R", MemoryScope::User);
    fault_.fail(c.op, c.code, 1 << 20, std::string("/sstables/") + c.file);
    const std::string path = (sst() / c.file).string();
    for (size_t tables = 4; tables <= 5; ++tables) {
      wall_ms_ += kMinute;  // a later purge time: the purge mark is raised
      all_but_the_compacting_drain();
      auto drained = drain_store(*e_);
      ASSERT_FALSE(drained.ok());
      const std::string said = error_text(drained.error());
      EXPECT_NE(said.find("drain: every table was flushed, but compaction waits: writing " +
                          path + " failed ("),
                std::string::npos)
          << said;
      EXPECT_NE(said.find(c.remedy), std::string::npos) << said;
      EXPECT_EQ(e_->manifest().levels()->l0.size(), tables);
      EXPECT_EQ(StatsRead(e_->stats().compaction_failures), tables - 3);
    }
    Result<EventId> refused = e_->write_auto(rec("acme", std::string(64 * 1024, 'b')));
    ASSERT_FALSE(refused.ok());
    const std::string said = error_text(refused.error());
    EXPECT_EQ(refused.error().code(), VexlError::Code::MemoryBudgetExceeded) << said;
    EXPECT_NE(said.find("Meanwhile compactions fail: compaction waits: writing " + path),
              std::string::npos)
        << said;

    fault_.clear_faults();
    write("filler", MemoryScope::User, "other");
    ASSERT_TRUE(drain_store(*e_).ok());
    EXPECT_TRUE(e_->manifest().levels()->l0.empty());
    EXPECT_FALSE(e_->compaction_failure());
    EXPECT_EQ(marked(read_bytes(mark())).l1_seq, newest_l1_seq());
    EXPECT_TRUE(e_->get(r));
    expect_intact();
  }
}

}  // namespace
