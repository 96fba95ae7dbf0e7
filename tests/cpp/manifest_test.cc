/*
 * Drives the sstable catalogue through its life: loading manifest.json, adding, removing and
 * replacing table entries in memory, persisting, and loading again. The recurring check is a round
 * trip, where the body read back from disk must equal the one in memory. Other tests put damaged,
 * contradictory or unreadable manifests on disk and expect the load to fail with a precise
 * message, or make single file operations fail and compare the file before and after. Changes
 * reach the disk only through persist, so tests call it before they reload.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/fault_env.h"
#include "sstable/manifest.h"
#include "temp_dir.h"

using namespace vexl;
namespace fs = std::filesystem;

namespace {

class ManifestTest : public ::testing::Test {
 protected:
  // Replaces the whole file. The stream is a temporary, so the text is flushed and closed by the
  // end of the statement, before a load can follow.
  void write(const std::string& text) { std::ofstream(dir_ + "/manifest.json") << text; }
  vexl_test::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  const std::string dir_ = tmp_.path();
};

// The summary comes from a single record, so its newest timestamp is exactly {max_wall, 3}; the
// watermark checks below expect that logical part of 3.
SstEntry entry(uint32_t level, uint64_t seq, uint64_t max_wall) {
  CausalRecord r = CausalRecord::make(TenantId::make("acme"), MemoryScope::User,
                                      MemoryType::LongTerm, JsonValue::object());
  r.write_ts = {max_wall, 3};
  std::vector<CausalRecord> recs{r};
  return SstEntry{table_file_name(level, seq), level, seq, SstSummary::from_records(recs)};
}

TEST_F(ManifestTest, MissingFileIsEmptyAndNothingIsWritten) {
  auto m = Manifest::load(dir_);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->body(), ManifestBody{});
  // Loading alone must not create the file; an empty catalogue reaches the disk only when
  // persisted.
  EXPECT_FALSE(fs::exists(dir_ + "/manifest.json"));
  EXPECT_EQ(table_file_name(0, 0), "L0-000000000000.sst");
  // Sequence numbers are padded with zeros to twelve digits; this one fills all twelve.
  EXPECT_EQ(table_file_name(1, 123456789012ull), "L1-123456789012.sst");
}

TEST_F(ManifestTest, PublishedLevelsStayAsTheyWereWhileTheCatalogueChanges) {
  auto m = Manifest::load(dir_).value();
  m->record_flush(entry(0, 0, 100));
  m->add_l1(entry(1, 1, 50));
  // Stands for a reader that took the levels before a flush and a compaction: what it holds must
  // not change under it.
  const std::shared_ptr<const TableLevels> before = m->levels();

  m->record_flush(entry(0, 2, 150));
  m->remove_l0({"L0-000000000000.sst"});
  m->add_l1(entry(1, 3, 120));

  auto names = [](const TableLevels& l) {
    std::vector<std::string> out;
    l.for_each([&](const SstEntry& e) { out.push_back(e.filename); });
    return out;
  };
  EXPECT_EQ(names(*before), (std::vector<std::string>{"L0-000000000000.sst", "L1-000000000001.sst"}));
  // Level 0 is visited before level 1, and within level 1 the table added later comes first, so
  // table 1 has moved from index 0 to index 1.
  EXPECT_EQ(names(*m->levels()), (std::vector<std::string>{"L0-000000000002.sst", "L1-000000000003.sst",
                                                           "L1-000000000001.sst"}));
  // Unchanged entries are shared between the two values, not copied.
  EXPECT_EQ(before->l1[0].entry.get(), m->levels()->l1[1].entry.get());
  ASSERT_TRUE(m->persist().ok());
  EXPECT_EQ(Manifest::load(dir_).value()->body(), m->body());
}

TEST_F(ManifestTest, ReplacedSummaryKeepsTheEntryInPlaceAndPersists) {
  auto m = Manifest::load(dir_).value();
  m->add_l1(entry(1, 0, 50));
  m->record_flush(entry(0, 1, 100));
  m->record_flush(entry(0, 2, 150));
  const std::shared_ptr<const TableLevels> before = m->levels();
  // Only the summary of this entry is used. Its wall time of 777 matches no table in the
  // catalogue, so a replaced summary can't be mistaken for an old one.
  const SstSummary fixed = entry(0, 9, 777).summary;
  for (const std::string name : {"L0-000000000001.sst", "L1-000000000000.sst"}) {
    m->replace_summary(name, fixed);
    // Without this flag a replacement that dropped the entry would pass, since the comparison in
    // the loop would never run.
    bool seen = false;
    m->levels()->for_each([&](const SstEntry& e) {
      if (e.filename == name) {
        EXPECT_EQ(e.summary, fixed);
        seen = true;
      }
    });
    EXPECT_TRUE(seen) << name;
  }
  std::vector<std::string> order;
  m->levels()->for_each([&](const SstEntry& e) { order.push_back(e.filename); });
  EXPECT_EQ(order, (std::vector<std::string>{"L0-000000000002.sst", "L0-000000000001.sst",
                                             "L1-000000000000.sst"}));
  // Level 0 lists the newer table 2 first, so index 1 is table 1, still with the wall time of 100
  // it was added with.
  EXPECT_EQ(before->l0[1].entry->summary.max_ts, (HybridTimestamp{100, 3}));  // published value unchanged
  EXPECT_EQ(m->levels()->l0[0].entry.get(), before->l0[0].entry.get());  // others shared
  m->replace_summary("L0-000000000099.sst", fixed);                     // not listed: no change
  ASSERT_TRUE(m->persist().ok());
  EXPECT_EQ(Manifest::load(dir_).value()->body(), m->body());
}

TEST_F(ManifestTest, FlushCompactAndReload) {
  auto m = Manifest::load(dir_).value();
  EXPECT_EQ(m->allocate_seq().value(), 0u);
  m->record_flush(entry(0, 0, 100));
  EXPECT_EQ(m->allocate_seq().value(), 1u);
  m->record_flush(entry(0, 1, 50));  // older table: watermark stays
  EXPECT_EQ(m->flushed_high_water_mark(), (HybridTimestamp{100, 3}));
  // This takes seq 2 and carries a wall time of 200, above the watermark of 100. As a level 1
  // table it must leave the watermark alone, which is checked after the reload.
  m->add_l1(entry(1, m->allocate_seq().value(), 200));
  m->remove_l0({"L0-000000000000.sst"});
  ASSERT_TRUE(m->persist().ok());
  // A successful persist leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(dir_ + "/manifest.json.tmp"));

  auto back = Manifest::load(dir_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)->body(), m->body());
  ASSERT_EQ((*back)->l0_entries().size(), 1u);
  EXPECT_EQ((*back)->l0_entries()[0].filename, "L0-000000000001.sst");
  EXPECT_EQ((*back)->l1_entries()[0].seq, 2u);
  // Sequence numbers 0, 1 and 2 were handed out before the persist, so the reloaded catalogue has
  // to go on at 3.
  EXPECT_EQ((*back)->allocate_seq().value(), 3u);
  // Compaction does not move the flush watermark.
  EXPECT_EQ((*back)->flushed_high_water_mark(), (HybridTimestamp{100, 3}));
}

// A manifest lists every id of every table, so a large one is read entry
// by entry on the pool. It must read as its text says, and a damaged one
// must fail as reading it in order does: the same error, at the damage.
TEST_F(ManifestTest, LargeManifestReadsAsReadingInOrderDoes) {
  ManifestBody body;
  body.next_seq = 9;
  body.flushed_high_water_mark = {5000, 1};
  for (uint64_t seq = 0; seq < 5; ++seq) {
    std::vector<CausalRecord> recs;
    for (int i = 0; i < 6000; ++i) {
      CausalRecord r = CausalRecord::make(TenantId::make(i % 3 ? "acme" : "beta"),
                                          MemoryScope::User, MemoryType::LongTerm,
                                          JsonValue::object());
      // Seven wall times repeat within each table: table 4 spans 1040 to 1046, for instance. Many
      // records share a timestamp, yet each table's range stays distinct.
      r.write_ts = {1000 + seq * 10 + static_cast<uint64_t>(i % 7), 0};
      recs.push_back(std::move(r));
    }
    // Tables 0 to 2 go to level 0, tables 3 and 4 to level 1, so the fourth filename in the text
    // is that of the first level 1 table.
    const uint32_t level = seq < 3 ? 0 : 1;
    (level == 0 ? body.l0 : body.l1)
        .push_back(SstEntry{table_file_name(level, seq), level, seq, SstSummary::from_records(recs)});
  }
  const std::string text = render_manifest(body);
  // This bound and the upper one on the small manifest below keep the two texts on different
  // reading paths. If the reader's threshold moves, both must move with it, or the comparison
  // would pit one path against itself.
  ASSERT_GE(text.size(), size_t{1} << 20);
  auto read = parse_manifest(text);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, body);
  ManifestBody no_l1 = body;
  no_l1.l1.clear();
  EXPECT_EQ(parse_manifest(render_manifest(no_l1)).value(), no_l1);

  // The fourth table (the first of level 1), damaged in the whole manifest
  // and in one listing only that table, which is small enough to be read
  // in order: the errors agree, each at the line of its damage.
  ManifestBody alone = body;
  alone.l0.clear();
  alone.l1 = {body.l1[0]};
  const std::string small = render_manifest(alone);
  ASSERT_LT(small.size(), size_t{1} << 20);
  struct Case {
    const char* name;
    std::string marker;  // the damage goes at its first place in the table
    size_t skip;         // bytes after the marker's start
    std::string from, to;
  } cases[] = {
      {"an id that is not one", "\"event_ids\": [", 0, "\"01", "\"z1"},
      {"a bloom byte above 255", "\"bloom\": [", 0, "[\n", "[\n300,"},
      {"a missing comma between ids", "\"event_ids\": [", 0, "\",\n", "\"\n"},
      {"a field renamed", "\"record_count\"", 0, "record_count", "record_kount"},
      {"a count of the wrong type", "\"record_count\"", 0, "\"record_count\": ", "\"record_count\": \"x\","},
  };
  // Searches from table_at for the marker, then from there for the text to swap, so the damage
  // lands in the chosen table. The text before at is untouched, which keeps at valid as an offset
  // into the damaged copy too.
  auto damage = [](const std::string& t, size_t table_at, const Case& c, size_t& at) {
    const size_t marker = t.find(c.marker, table_at);
    at = t.find(c.from, marker + c.skip);
    std::string out = t;
    out.replace(at, c.from.size(), c.to);
    return out;
  };
  // Lines count from 1: the number of newlines before the offset, plus one.
  auto line_of = [](const std::string& t, size_t at) {
    return static_cast<size_t>(1 + std::count(t.begin(), t.begin() + static_cast<ptrdiff_t>(at), '\n'));
  };
  size_t fourth = 0;
  // Each search starts one past the previous hit, so four rounds end on the fourth table.
  for (int k = 0; k < 4; ++k) fourth = text.find("\"filename\"", fourth + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t big_at = 0, small_at = 0;
    const std::string big_damaged = damage(text, fourth, c, big_at);
    const std::string small_damaged = damage(small, 0, c, small_at);
    auto big_error = parse_manifest(big_damaged);
    auto small_error = parse_manifest(small_damaged);
    ASSERT_FALSE(big_error.ok());
    ASSERT_FALSE(small_error.ok());
    EXPECT_EQ(big_error.error().kind, small_error.error().kind);
    EXPECT_EQ(big_error.error().message, small_error.error().message);
    EXPECT_EQ(big_error.error().column, small_error.error().column);
    // Absolute lines differ because three more tables precede the damage in the large text. What
    // must agree is the distance from the damaged line to the reported one.
    EXPECT_EQ(big_error.error().line - line_of(big_damaged, big_at),
              small_error.error().line - line_of(small_damaged, small_at))
        << big_error.error().to_string() << " / " << small_error.error().to_string();
  }
}

TEST_F(ManifestTest, DamagedOrUnreadableManifestFailsAndIsNotReplaced) {
  // The text stops inside the level 0 list, as a file cut short would.
  write(R"({"version":1,"next_seq":3,"flushed_high_water_mark":{"wall_ms":1,"logical":0},"l0":[)");
  auto truncated = Manifest::load(dir_);
  ASSERT_FALSE(truncated.ok());
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(truncated.error().message().rfind("Internal error: parse manifest: ", 0), 0u);

  fs::remove(dir_ + "/manifest.json");
  // A directory under the manifest's name exists but can't be read as a file. That has to be an
  // error: treated like a missing file, it would load as an empty catalogue and the listed tables
  // would be forgotten.
  fs::create_directory(dir_ + "/manifest.json");
  auto unreadable = Manifest::load(dir_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message().rfind("Internal error: read manifest: ", 0), 0u)
      << unreadable.error().message();
  EXPECT_TRUE(fs::is_directory(dir_ + "/manifest.json"));
}

// The store raises next_seq past every table it lists, whoever chose the
// seq, so one that is not above them all is damage: trusted, it named the
// next table after a listed one, whose file the flush then replaced.
TEST_F(ManifestTest, NextSeqNotAboveEveryListedSeqFailsTheLoad) {
  ManifestBody body;
  // The order matters for the messages below. With next_seq 1, both table 1 and table 2 offend,
  // and the refusal names table 1, which is listed first; with 0, table 0 offends as well but
  // comes after it.
  body.l0 = {entry(0, 1, 20), entry(0, 0, 10)};
  body.l1 = {entry(1, 2, 5)};
  const std::string taken = ": the next table would take a listed table's sequence number";
  struct Case {
    uint64_t next_seq;
    std::string refusal;  // empty: loads
  } cases[] = {
      {3, ""},
      {UINT64_MAX, ""},
      {2, "next_seq 2 is not above the seq 2 of the listed table L1-000000000002.sst" + taken},
      {1, "next_seq 1 is not above the seq 1 of the listed table L0-000000000001.sst" + taken},
      {0, "next_seq 0 is not above the seq 1 of the listed table L0-000000000001.sst" + taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next_seq);
    body.next_seq = c.next_seq;
    write(render_manifest(body));
    auto m = Manifest::load(dir_);
    if (c.refusal.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ((*m)->body(), body);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), "Internal error: parse manifest: " + c.refusal);
    }
  }

  // Tables added with seqs their callers chose still give a manifest that loads.
  fs::remove(dir_ + "/manifest.json");
  auto m = Manifest::load(dir_).value();
  // Neither seq comes from allocate_seq, so adding the tables is what has to raise next_seq: past
  // 4, then past 7, which gives the 8 expected after the reload.
  m->add_l1(entry(1, 4, 5));
  m->record_flush(entry(0, 7, 10));
  ASSERT_TRUE(m->persist().ok());
  auto back = Manifest::load(dir_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)->allocate_seq().value(), 8u);
}

TEST_F(ManifestTest, AllocationNeverWrapsNorNamesAListedTable) {
  ManifestBody body;
  // The last number that can be handed out. Taking it moves next_seq to UINT64_MAX, which is
  // itself never given to a table.
  body.next_seq = UINT64_MAX - 1;
  body.l0 = {entry(0, 0, 10)};
  write(render_manifest(body));
  auto top = Manifest::load(dir_).value();
  auto last = top->allocate_table(0);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->seq, UINT64_MAX - 1);
  // Twelve digits are a minimum width: this number has twenty, and none is cut off.
  EXPECT_EQ(last->filename, "L0-18446744073709551614.sst");
  const std::string used_up =
      "Internal error: sstable manifest: table sequence numbers used up (next_seq "
      "18446744073709551615)";
  // Two rounds show that a refused allocation changes nothing: the second gets the same message,
  // with next_seq still at its top value.
  for (int i = 0; i < 2; ++i) {
    auto seq = top->allocate_seq();
    ASSERT_FALSE(seq.ok()) << *seq;
    EXPECT_EQ(seq.error().message(), used_up);
    auto table = top->allocate_table(1);
    ASSERT_FALSE(table.ok()) << table->filename;
    EXPECT_EQ(table.error().message(), used_up);
  }

  // A listed name that disagrees with its seq: the fresh seq 5 names it.
  body.next_seq = 5;
  // The entry's seq is 1, so next_seq 5 passes the check at load; only its filename collides with
  // what level 0 would be given next.
  body.l0 = {entry(0, 1, 10)};
  body.l0[0].filename = table_file_name(0, 5);
  write(render_manifest(body));
  auto odd = Manifest::load(dir_).value();
  auto clash = odd->allocate_table(0);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message(),
            "Internal error: sstable manifest: new table L0-000000000005.sst would replace the "
            "listed table of that name");
  auto other = odd->allocate_table(1);
  ASSERT_TRUE(other.ok()) << other.error().message();
  // The refused allocation has used up seq 5, so the next table gets 6 even though its level 1
  // name would not have clashed.
  EXPECT_EQ(other->filename, "L1-000000000006.sst");
}

TEST_F(ManifestTest, ShortBloomFailsTheLoad) {
  write(R"({"version":1,"next_seq":1,"flushed_high_water_mark":{"wall_ms":1,"logical":0},)"
        R"("l0":[{"filename":"L0-000000000000.sst","level":0,"seq":0,"summary":)"
        R"({"record_count":0,"min_ts":[1,0],"max_ts":[1,0],"tenants":[],"event_ids":[],)"
        R"("bloom":[1,2,3]}}]})");
  auto m = Manifest::load(dir_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind(
                "Internal error: parse manifest: invalid bloom filter data at line 1", 0),
            0u)
      << m.error().message();
}

// Version 2 says sstables/purge.mark exists; a version is read whatever it
// is, never lowered, and written back as it was raised.
TEST_F(ManifestTest, TheVersionIsReadAsWrittenAndNeverLowered) {
  struct Case {
    uint32_t on_disk, raised_to, written;
  };
  // The version written is the larger of the one on disk and the one raised to: {2, 1} stays at 2,
  // and the unfamiliar 3 survives a raise to 2.
  const Case cases[] = {{1, 1, 1}, {1, 2, 2}, {2, 2, 2}, {2, 1, 2}, {3, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_disk);
    write(R"({"version":)" + std::to_string(c.on_disk) +
          R"(,"next_seq":0,"flushed_high_water_mark":{"wall_ms":0,"logical":0},"l0":[],"l1":[]})");
    auto m = Manifest::load(dir_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ((*m)->version(), c.on_disk);
    (*m)->raise_version(c.raised_to);
    ASSERT_TRUE((*m)->persist().ok());
    std::ifstream in(dir_ + "/manifest.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The text written above has no space after the colon, so a match also proves that persist
    // rewrote the file. The trailing comma keeps 2 from matching a longer number.
    EXPECT_NE(text.find("\"version\": " + std::to_string(c.written) + ","), std::string::npos)
        << text;
  }
}

TEST_F(ManifestTest, FailedPersistKeepsTheOldFileAndTheMemoryState) {
  FaultEnv env;
  auto m = Manifest::load(dir_, env).value();
  m->record_flush(entry(0, m->allocate_seq().value(), 10));
  ASSERT_TRUE(m->persist().ok());
  // The file as it stands with one table listed; the second flush below exists only in memory
  // until a persist succeeds.
  std::string before = env.read_file(dir_ + "/manifest.json").value();
  m->record_flush(entry(0, m->allocate_seq().value(), 20));
  // A failure at any of these steps has to leave the previous manifest readable, byte for byte.
  for (FaultEnv::Op op : {FaultEnv::Op::Write, FaultEnv::Op::Sync, FaultEnv::Op::Rename}) {
    env.fail(op, ENOSPC);
    EXPECT_FALSE(m->persist().ok());
    EXPECT_EQ(env.read_file(dir_ + "/manifest.json").value(), before);
  }
  // Here only the reported failure is checked, not the file's contents: the caller must not take
  // the new manifest as durable while the directory flush has failed.
  env.fail(FaultEnv::Op::SyncDir, EIO);
  EXPECT_FALSE(m->persist().ok());  // callers delete log segments only after success
  ASSERT_TRUE(m->persist().ok());
  env.crash();
  // Both tables must be there after the crash, so the failed attempts neither lost the second one
  // from memory nor kept the last persist from making it durable.
  EXPECT_EQ(Manifest::load(dir_).value()->body(), m->body());
}

}  // namespace
