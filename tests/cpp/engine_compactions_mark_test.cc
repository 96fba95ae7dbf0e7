// sstables/compactions.mark: what the store recorded about its compactions,
// from which the chain check and recovery tell a record a purge removed
// from one that was lost. A gap in a tenant's chain is a purge only when a
// compaction purged a record of that tenant written after the record
// before the gap; compactions the mark does not account for (an earlier
// build's, or those of a mark that was lost) are bounded by what the
// tables held, by the time they can have purged by and by each tenant's
// newest record, and a gap after that record, like every record written
// after them, is judged exactly again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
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

void put_le(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_le(const std::string& in, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
  return v;
}

using Reaches = std::map<std::string, HybridTimestamp>;

// The mark's bytes, laid out here byte by byte: magic, the level-1 seq, the
// reach of every tenant not listed (wall_ms, logical), per listed tenant
// its id's length (4 bytes), the id and its reach, two zero bytes, CRC-32
// of all before.
std::string mark_bytes(uint64_t l1_seq, HybridTimestamp unlisted, const Reaches& listed = {},
                       uint16_t reserved = 0) {
  std::string out("VEXLCOMP");
  put_le(out, l1_seq, 8);
  put_le(out, unlisted.wall_ms, 8);
  put_le(out, unlisted.logical, 2);
  for (const auto& [tenant, reach] : listed) {
    put_le(out, tenant.size(), 4);
    out += tenant;
    put_le(out, reach.wall_ms, 8);
    put_le(out, reach.logical, 2);
  }
  put_le(out, reserved, 2);
  put_le(out, crc32_ieee_portable(out), 4);
  return out;
}

struct Marked {
  uint64_t l1_seq = 0;
  HybridTimestamp unlisted;
  Reaches reach;
};
// What a mark holds, checked against its layout.
Marked marked(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 32u);
  if (bytes.size() < 32) return {};
  Marked m{get_le(bytes, 8, 8),
           {get_le(bytes, 16, 8), static_cast<uint16_t>(get_le(bytes, 24, 2))},
           {}};
  for (size_t at = 26; at + 6 < bytes.size();) {
    const size_t n = get_le(bytes, at, 4);
    EXPECT_LE(at + 4 + n + 10 + 6, bytes.size());
    if (at + 4 + n + 10 + 6 > bytes.size()) return {};
    m.reach.emplace(bytes.substr(at + 4, n),
                    HybridTimestamp{get_le(bytes, at + 4 + n, 8),
                                    static_cast<uint16_t>(get_le(bytes, at + 12 + n, 2))});
    at += 4 + n + 10;
  }
  EXPECT_EQ(bytes, mark_bytes(m.l1_seq, m.unlisted, m.reach));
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
// a gap the check must take for a purge in every row; the lost record,
// written after every compaction and after every open that had to bound
// what a compaction can have purged, cannot have been purged, and its gap
// is reported in every row.
TEST_F(CompactionsMarkTest, AGapIsAPurgeOnlyWhereARecordedCompactionCanHavePurgedIt) {
  enum class Lost { AfterARecordFlushedBefore, AfterARecordFlushedSince };
  struct Row {
    const char* what;
    // The compaction that purges Z (a day after its deletion by the system
    // clock, unless the row moves that clock), and what follows it.
    std::function<void()> history;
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
  // B, the record before the lost one's gap, is acme's newest record when
  // an open bounds a compaction it cannot account for: a record purged
  // after it would be linked by nothing the store holds or will write.
  const Row rows[] = {
      {"a compaction while the clock ran 30 h ahead, then corrected", compact_ahead(30 * kHour)},
      {"a compaction while the clock ran a year ahead, then corrected",
       compact_ahead(365 * kDay)},
      {"the purge mark emptied", emptied({purge_mark()}, false)},
      {"the purge mark emptied, a compaction after", emptied({purge_mark()}, true)},
      {"the compactions mark emptied", emptied({mark()}, false)},
      {"the compactions mark emptied, a compaction after", emptied({mark()}, true)},
      {"both marks emptied", emptied({mark(), purge_mark()}, false)},
      {"an earlier build's compaction", earlier_build},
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
      lose_partition("acme_org");
      const ChainVerdict v = check();
      EXPECT_FALSE(v.intact);
      EXPECT_EQ(v.broken_at, s.to_string());  // Z's gap, before it, was a purge
      EXPECT_EQ(v.reason, std::string(kChainRecordsMissing));
    }
  }
}

// A compaction records, before its table is written, the level-1 table it
// makes and, per tenant, the newest write time it purged of that tenant;
// the mark is raised and never lowered, grows by a tenant when a purge
// first reaches one, and the manifest's version 3 says it exists.
TEST_F(CompactionsMarkTest, ACompactionRecordsItsTableAndTheNewestRecordItPurgedPerTenant) {
  all_but_the_compacting_drain();
  ASSERT_FALSE(fs::exists(mark()));
  compact_now();
  EXPECT_EQ(marked(read_bytes(mark())).l1_seq, newest_l1_seq());
  EXPECT_EQ(marked(read_bytes(mark())).reach, Reaches{});  // nothing purged
  EXPECT_EQ(read_bytes(mark()).size(), 32u);
  EXPECT_NE(read_bytes(sst() / "manifest.json").find("\"version\": 3,"), std::string::npos);

  auto deleted = [&](const std::string& text, const std::string& tenant) {
    const EventId id = write(text, MemoryScope::User, tenant);
    EXPECT_TRUE(e_->soft_delete(id).ok());
    return id;
  };
  const EventId old = deleted("old", "acme");
  wall_ms_ += kMinute;
  const EventId beta = deleted("beta's", "beta");
  wall_ms_ += kMinute;
  const EventId young = write("young", MemoryScope::User);
  wall_ms_ += kDay;
  ASSERT_TRUE(e_->soft_delete(young).ok());
  const HybridTimestamp old_ts = e_->get(old)->write_ts, beta_ts = e_->get(beta)->write_ts;
  all_but_the_compacting_drain();
  compact_now();  // purges "old" and beta's, keeps "young" (deleted just now)
  ASSERT_FALSE(e_->get(old) || e_->get(beta));
  ASSERT_TRUE(e_->get(young));
  Marked m = marked(read_bytes(mark()));
  EXPECT_EQ(m.l1_seq, newest_l1_seq());
  EXPECT_EQ(m.unlisted, HybridTimestamp{});
  EXPECT_EQ(m.reach, (Reaches{{"acme", old_ts}, {"beta", beta_ts}}));

  // A later compaction that purges nothing keeps the reach; one that
  // purges a later record of acme raises acme's alone.
  all_but_the_compacting_drain();
  compact_now();
  m = marked(read_bytes(mark()));
  EXPECT_EQ(m.l1_seq, newest_l1_seq());
  EXPECT_EQ(m.reach, (Reaches{{"acme", old_ts}, {"beta", beta_ts}}));
  const EventId later = deleted("later", "acme");
  const HybridTimestamp later_ts = e_->get(later)->write_ts;
  wall_ms_ += kDay + kHour;
  all_but_the_compacting_drain();
  compact_now();
  ASSERT_FALSE(e_->get(later));
  m = marked(read_bytes(mark()));
  EXPECT_EQ(m.l1_seq, newest_l1_seq());
  EXPECT_EQ(m.reach, (Reaches{{"acme", later_ts}, {"beta", beta_ts}}));
  // An open that finds every compaction accounted for leaves it as it is.
  const std::string bytes = read_bytes(mark());
  reopen();
  ASSERT_TRUE(e_);
  EXPECT_EQ(read_bytes(mark()), bytes);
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

// What an open cannot account for (an earlier build's compaction, a mark
// lost and replaced by an empty file, or a mark of an earlier build that
// records one reach for the whole store) is recorded tenant by tenant, each
// tenant's reach going no further than its newest record stored then: a
// real purge stays a purge, and another tenant's or an earlier build's
// purges explain no gap after a tenant's newest record.
TEST_F(CompactionsMarkTest, WhatAnOpenCannotAccountForIsBoundedByEachTenantsNewestRecord) {
  struct Row {
    const char* what;
    bool one_reach;  // the mark records one reach for every tenant
    // Changes the store as it stands closed, after X was purged into the
    // level-1 table `l1_seq`.
    std::function<void(const std::string& mark_before, HybridTimestamp x_ts, uint64_t l1_seq)>
        change;
  };
  const Row rows[] = {
      {"an earlier build's compaction", false,
       [this](const std::string& before, HybridTimestamp, uint64_t) {
         write_bytes(mark(), before);
       }},
      {"the compactions mark emptied", false,
       [this](const std::string&, HybridTimestamp, uint64_t) { write_bytes(mark(), ""); }},
      {"a mark of one reach for the whole store", true,
       [this](const std::string&, HybridTimestamp x_ts, uint64_t l1_seq) {
         write_bytes(mark(), mark_bytes(l1_seq, x_ts));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start_afresh();
    all_but_the_compacting_drain();
    compact_now();  // the marks exist
    const std::string before = read_bytes(mark());
    const EventId b = write("B", MemoryScope::User, "beta");
    wall_ms_ += kMinute;
    write("P", MemoryScope::User);
    const EventId x = write("X", MemoryScope::User);
    ASSERT_TRUE(e_->soft_delete(x).ok());
    const EventId y = write("Y", MemoryScope::User);  // links to X
    ASSERT_TRUE(drain_store(*e_).ok());
    const HybridTimestamp b_ts = e_->get(b)->write_ts, x_ts = e_->get(x)->write_ts,
                          y_ts = e_->get(y)->write_ts;
    wall_ms_ += kDay + kHour;
    all_but_the_compacting_drain();
    compact_now();
    ASSERT_FALSE(e_->get(x));
    const uint64_t l1_seq = newest_l1_seq();
    e_.reset();
    row.change(before, x_ts, l1_seq);
    e_ = open_faulty();
    ASSERT_TRUE(e_);

    const Marked m = marked(read_bytes(mark()));
    EXPECT_EQ(m.l1_seq, newest_l1_seq());
    EXPECT_EQ(m.unlisted, HybridTimestamp{});
    EXPECT_EQ(m.reach.at("acme"), row.one_reach ? x_ts : y_ts);
    EXPECT_EQ(m.reach.at("beta"), b_ts);
    expect_intact();  // X's gap is a purge

    // Beta's R, written after that open, is lost with its segment: no
    // compaction purged a record of beta written after B.
    wall_ms_ += kMinute;
    write("R", MemoryScope::Org, "beta");
    const EventId s = write("S", MemoryScope::User, "beta");
    ASSERT_TRUE(e_->sync().ok());
    lose_partition("beta_org");
    const ChainVerdict v = e_->recall_consistency_check("beta");
    EXPECT_FALSE(v.intact);
    EXPECT_EQ(v.broken_at, s.to_string());
    expect_intact();
  }
}

// An emptied purge mark says nothing of when a compaction it cannot
// account for ran after it (an earlier build's): the open that finds that
// compaction bounds it by the clock then, as when the mark holds a time
// before the clock. So a record lost less than a retention period before
// that open, after a record a table held, is reported, not taken for what
// such a compaction can have purged.
TEST_F(CompactionsMarkTest, AnUnknownPurgeTimeIsBoundedByTheClockOfTheOpen) {
  all_but_the_compacting_drain();
  compact_now();  // the marks exist
  write("B", MemoryScope::User);
  ASSERT_TRUE(drain_store(*e_).ok());
  e_.reset();
  write_bytes(purge_mark(), "");
  e_ = open_faulty();
  ASSERT_TRUE(e_);
  // An earlier build compacts two hours later, recording nothing.
  wall_ms_ += 2 * kHour;
  const std::string recorded = read_bytes(mark());
  all_but_the_compacting_drain();
  compact_now();
  wall_ms_ += kMinute;
  write("M", MemoryScope::Org);
  const EventId s = write("S", MemoryScope::User);
  ASSERT_TRUE(e_->sync().ok());
  e_.reset();
  write_bytes(mark(), recorded);
  lose_partition("acme_org");
  const ChainVerdict v = check();
  EXPECT_FALSE(v.intact);
  EXPECT_EQ(v.broken_at, s.to_string());
  EXPECT_EQ(marked(read_bytes(mark())).l1_seq, newest_l1_seq());
  EXPECT_EQ(read_bytes(purge_mark()).substr(8, 8), std::string(8, '\xff'));  // still unknown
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
  const std::string reserved = mark_bytes(m.l1_seq, m.unlisted, m.reach, 1);
  // Lists whose bytes check but do not read: a length past the end, and
  // tenants out of order (each tenant is listed once, in byte order).
  auto resealed = [](std::string bytes) {
    bytes.resize(bytes.size() - 4);
    put_le(bytes, crc32_ieee_portable(bytes), 4);
    return bytes;
  };
  std::string past_end = mark_bytes(m.l1_seq, {}, {{"acme", {5, 0}}});
  past_end[26] = 60;  // the id's length: more bytes than are left
  past_end = resealed(past_end);
  // The ids of the first (bytes 30-33) and the second (48-51) swapped.
  std::string reversed = mark_bytes(m.l1_seq, {}, {{"acme", {5, 0}}, {"beta", {6, 0}}});
  std::swap_ranges(reversed.begin() + 30, reversed.begin() + 34, reversed.begin() + 48);
  reversed = resealed(reversed);
  struct Case {
    const char* name;
    std::string bytes;  // none: removed
    bool exists;
    const char* found;
  };
  const Case cases[] = {
      {"removed", "", false, "is missing, though manifest.json (version 3)"},
      {"cut short", good.substr(0, 31), true, "is damaged (it holds 31 bytes, a mark at least 32)"},
      {"a bit flipped", flipped, true, "is damaged (its CRC-32 does not match)"},
      {"another magic", "VEXLPURG" + good.substr(8), true,
       "is damaged (it does not begin with VEXLCOMP)"},
      {"reserved bytes set", reserved, true, "is damaged (its bytes 26-27 are not zero)"},
      {"a tenant's length past the end", past_end, true,
       "is damaged (its tenant at byte 26 runs past its end)"},
      {"tenants out of order", reversed, true,
       "is damaged (its tenant at byte 44 is not listed after the one before it)"},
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
    bool retried;  // the remedy says the next drain compacts once the cause is gone
  };
  const Case cases[] = {
      {"the purge mark cannot be written", FaultEnv::Op::Write, EPERM, "purge.mark",
       "clear its immutable attribute (chattr -i)", true},
      {"the purge mark cannot be flushed", FaultEnv::Op::Sync, EIO, "purge.mark",
       "\"After an I/O error\"", false},
      {"the compactions mark cannot be written", FaultEnv::Op::Write, ENOSPC,
       "compactions.mark", "free some space", true},
      {"the compactions mark cannot be flushed", FaultEnv::Op::Sync, EIO, "compactions.mark",
       "copy the whole data directory to a healthy disk", false},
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
      // Nothing needs reopening: the next drain that flushes retries.
      EXPECT_EQ(said.find("open again"), std::string::npos) << said;
      EXPECT_EQ(said.find("; the next drain that flushes compacts then, with nothing to reopen") !=
                    std::string::npos,
                c.retried)
          << said;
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
