// Reads racing a flush and a compaction: a read paused right after it took
// the table catalogue while a compaction writes the level-1 table, drops the
// level-0 tables from the catalogue and deletes their files. The read must
// still see every record exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/fault_env.h"
#include "core/json_writer.h"
#include "core/record_version.h"
#include "engine_fixture.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

class TablesRaceTest : public EngineTest {
 protected:
  // Three level-0 tables of three records each, a frozen memtable of three
  // more whose flush makes the fourth level-0 table (and so compacts), and
  // two records in the active memtable.
  void set_up_pending_compaction(const std::string& name) {
    VexlConfig c = config();
    c.data_dir = dir_.path() + "/" + name;
    dir = c.data_dir;
    EngineOptions options;
    options.env = &fault;
    e = open(c, options);
    ASSERT_TRUE(e);
    snapshot = e->create_snapshot("acme", "before", std::nullopt).value();
    auto write = [&](int n) {
      for (int i = 0; i < n; ++i) {
        auto id = e->write_auto(rec("acme", "r" + std::to_string(ids.size())));
        ASSERT_TRUE(id.ok());
        ids.push_back(*id);
      }
    };
    for (int t = 0; t < 3; ++t) {
      write(3);
      drain(*e);
    }
    write(3);
    fault.fail(FaultEnv::Op::Open, EIO, 1, "L0-");  // this flush fails: the memtable stays frozen
    e->rotate_memtable(true);
    fault.clear_faults();
    write(2);
    ASSERT_EQ(e->frozen_snapshot().size(), 1u);
    ASSERT_EQ(e->manifest().l0_entries().size(), 3u);
    for (const SstEntry& t : e->manifest().l0_entries()) l0_files.push_back(dir + "/sstables/" + t.filename);
  }

  // The next read that takes the catalogue waits there while another thread
  // flushes the frozen memtable, which compacts level 0 to level 1.
  void compact_at_next_listing() {
    fault.on_pause_point(std::string(StorageEngine::kTablesListed), [this] {
      std::thread([this] {
        auto flushed = e->flush_oldest_frozen_memtable();
        EXPECT_TRUE(flushed.ok() && *flushed);
      }).join();
      compacted = true;
      EXPECT_TRUE(e->manifest().l0_entries().empty());
      EXPECT_EQ(e->manifest().l1_entries().size(), 1u);
      for (const std::string& f : l0_files) EXPECT_FALSE(fs::exists(f)) << f;
    });
  }

  // Read by the cases of the table below.
 public:
  FaultEnv fault;
  std::string dir;
  std::shared_ptr<StorageEngine> e;
  std::string snapshot;
  std::vector<EventId> ids;  // oldest first: ids[0] is in the oldest table
  std::vector<std::string> l0_files;
  bool compacted = false;
};

TEST_F(TablesRaceTest, ReadsPausedAfterListingWhileACompactionCompletesSeeEveryRecordOnce) {
  struct Case {
    const char* name;
    // Runs the read that meets the pause, then checks what it returned.
    std::function<void(TablesRaceTest&)> read_and_check;
  };
  const std::vector<Case> cases = {
      {"get",
       [](TablesRaceTest& t) {
         auto r = t.e->get(t.ids[0]);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->event_id, t.ids[0]);
         EXPECT_EQ(r->payload, rec("acme", "r0").payload);
       }},
      {"snapshot read",
       [](TablesRaceTest& t) {
         auto r = t.e->get_visible_scoped_at(t.ids[0], "acme", t.e->clock()->now());
         ASSERT_TRUE(r);
         EXPECT_EQ(r->event_id, t.ids[0]);
       }},
      {"write citing a record of a compacted table",
       [](TablesRaceTest& t) {
         CausalRecord r = rec("acme", "effect");
         r.caused_by = {t.ids[0]};
         auto id = t.e->write_auto(r);
         ASSERT_TRUE(id.ok()) << error_text(id.error());
         t.ids.push_back(*id);
       }},
      {"scan",
       [](TablesRaceTest& t) {
         std::vector<CausalRecord> got = t.e->scan("acme", std::nullopt, std::nullopt, 100);
         std::multiset<EventId> listed;
         for (const CausalRecord& r : got) listed.insert(r.event_id);
         EXPECT_EQ(listed, std::multiset<EventId>(t.ids.begin(), t.ids.end()));
       }},
      {"chain check",
       [](TablesRaceTest& t) {
         ChainVerdict v = t.e->recall_consistency_check("acme");
         EXPECT_TRUE(v.intact) << v.reason.value_or("");
         EXPECT_EQ(v.total, t.ids.size());
       }},
      {"rollback",
       [](TablesRaceTest& t) {
         auto n = t.e->rollback_to_snapshot(t.snapshot);
         ASSERT_TRUE(n.ok()) << error_text(n.error());
         EXPECT_EQ(*n, t.ids.size());
         for (const EventId& id : t.ids) {
           auto r = t.e->get(id);
           ASSERT_TRUE(r);
           EXPECT_TRUE(r->deleted_at);
         }
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ids.clear();
    l0_files.clear();
    compacted = false;
    e.reset();
    set_up_pending_compaction("case" + std::to_string(i));
    compact_at_next_listing();
    cases[i].read_and_check(*this);
    EXPECT_TRUE(compacted);
    // And once more from the compacted state, through a reopen.
    e.reset();
    VexlConfig c = config();
    c.data_dir = dir;
    e = open(c);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->recall_consistency_check("acme").intact);
    for (const EventId& id : ids) EXPECT_TRUE(e->get(id)) << id.to_string();
  }
}

TEST_F(TablesRaceTest, ATableDamagedOnDiskAfterOpenIsCompactedFromItsCheckedCopy) {
  set_up_pending_compaction("damaged");
  const std::string victim = l0_files.back();  // the oldest table
  fs::resize_file(victim, 10);
  auto flushed = e->flush_oldest_frozen_memtable();
  ASSERT_TRUE(flushed.ok() && *flushed);
  EXPECT_TRUE(e->manifest().l0_entries().empty());
  EXPECT_EQ(e->manifest().l1_entries().size(), 1u);
  EXPECT_FALSE(fs::exists(victim));
  e->rotate_memtable(true);
  e.reset();
  VexlConfig c = config();
  c.data_dir = dir;
  e = open(c);
  ASSERT_TRUE(e);
  for (const EventId& id : ids) EXPECT_TRUE(e->get(id)) << id.to_string();
  EXPECT_TRUE(e->recall_consistency_check("acme").intact);
}

// Tables are read two at a time; whichever finishes first, the open names
// the first unreadable table in list order (newest level-0 table first).
TEST_F(TablesRaceTest, OfSeveralUnreadableTablesTheFirstListedIsNamed) {
  set_up_pending_compaction("several");
  e.reset();
  ASSERT_EQ(l0_files.size(), 3u);  // newest first, as listed
  std::vector<std::string> originals;
  for (const std::string& f : l0_files) {
    std::ifstream in(f, std::ios::binary);
    originals.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    std::vector<size_t> damaged;
    size_t named;
  } cases[] = {{{0, 1, 2}, 0}, {{1, 2}, 1}, {{0, 2}, 0}, {{2}, 2}, {{1}, 1}};
  VexlConfig c = config();
  c.data_dir = dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.damaged));
    for (size_t i : k.damaged) {
      std::string b = originals[i];
      b[b.size() / 2] ^= 0x01;
      std::ofstream(l0_files[i], std::ios::binary | std::ios::trunc) << b;
    }
    auto opened = StorageEngine::open(c);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message().rfind(
                  "SSTable read error: " + l0_files[k.named] + ": crc32 mismatch: ", 0),
              0u)
        << opened.error().message();
    for (size_t i = 0; i < originals.size(); ++i)
      std::ofstream(l0_files[i], std::ios::binary | std::ios::trunc) << originals[i];
  }
  auto repaired = open(c);
  ASSERT_TRUE(repaired);
  for (const EventId& id : ids) EXPECT_TRUE(repaired->get(id)) << id.to_string();
}

TEST_F(TablesRaceTest, AListedTableThatCannotBeReadFailsTheOpenNamingIt) {
  set_up_pending_compaction("unreadable");
  e.reset();  // the memtables' records come back from the log
  const std::string victim = l0_files.front();
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* why;  // the start of the table error's text
  };
  const std::string original = [&] {
    std::ifstream in(victim, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto put = [&](std::string bytes) { std::ofstream(victim, std::ios::binary | std::ios::trunc) << bytes; };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(victim); }, "io error: "},
      {"cut short", [&] { put(original.substr(0, original.size() - 1)); },
       "unexpected EOF reading SSTable at byte "},
      {"payload byte flipped",
       [&] {
         std::string b = original;
         b[b.size() / 2] ^= 0x01;
         put(b);
       },
       "crc32 mismatch: "},
  };
  VexlConfig c = config();
  c.data_dir = dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.damage();
    auto opened = StorageEngine::open(c);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), VexlError::Code::SstableError);
    EXPECT_EQ(opened.error().message().rfind("SSTable read error: " + victim + ": " + k.why, 0), 0u)
        << opened.error().message();
    put(original);
  }
  // With a log segment damaged too (its first frame, a valid one after it),
  // the log's error is the open's, as when the log was read first, and no
  // file changes.
  std::string segment;
  for (const auto& f : fs::directory_iterator(dir + "/wal"))
    if (segment.empty() || fs::file_size(f.path()) > fs::file_size(segment)) segment = f.path();
  const std::string logged = *Env::posix().read_file(segment);
  std::string flipped = logged;
  flipped[20] ^= 0x01;
  std::ofstream(segment, std::ios::binary | std::ios::trunc) << flipped;
  fs::remove(victim);
  auto opened = StorageEngine::open(c);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), VexlError::Code::WalCorruption) << opened.error().message();
  EXPECT_EQ(*Env::posix().read_file(segment), flipped);
  std::ofstream(segment, std::ios::binary | std::ios::trunc) << logged;
  put(original);

  auto repaired = open(c);
  ASSERT_TRUE(repaired);
  for (const EventId& id : ids) EXPECT_TRUE(repaired->get(id)) << id.to_string();
}

// Scripts/tsan.sh runs this one under ThreadSanitizer with the other
// concurrency suites. Rounds: VEXL_TABLES_RACE_ROUNDS (default 12; every
// fourth round compacts).
class TablesConcurrency : public EngineTest {};

TEST_F(TablesConcurrency, ReadsMissNothingWhileFlushesAndCompactionsRun) {
  int rounds = 12;
  if (const char* v = std::getenv("VEXL_TABLES_RACE_ROUNDS")) rounds = std::max(1, std::atoi(v));
  auto e = open();
  std::vector<EventId> ids;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 25; ++i) ids.push_back(e->write_auto(rec()).value());
    std::atomic<bool> done{false};
    std::thread drainer([&] {
      e->rotate_memtable(true);
      done = true;
    });
    do {
      for (const EventId& id : ids) ASSERT_TRUE(e->get(id)) << "round " << round;
      ChainVerdict v = e->recall_consistency_check("acme");
      ASSERT_TRUE(v.intact) << v.reason.value_or("");
      ASSERT_EQ(v.total, ids.size());
    } while (!done);
    drainer.join();
  }
  EXPECT_EQ(e->scan("acme", std::nullopt, std::nullopt, ids.size() + 1).size(), ids.size());
  EXPECT_FALSE(e->manifest().l1_entries().empty());
}

}  // namespace

namespace {

// Thousands of records, each of a few hundred bytes: a log segment and a
// table of more than a megabyte, which open reads on the worker pool.
class LargeOpenTest : public EngineTest {};

TEST_F(LargeOpenTest, ManyRecordsReopenAsTheyWereFromTheLogAndFromATable) {
  for (const bool drained : {false, true}) {
    SCOPED_TRACE(drained ? "from a table" : "from the log");
    fs::remove_all(data());
    std::vector<CausalRecord> before;
    std::vector<EventId> hot_before;
    std::optional<ChainHash> tip_before;
    {
      auto e = open();
      ASSERT_TRUE(e);
      std::vector<EventId> ids;
      for (int i = 0; i < 5000; ++i) {
        CausalRecord r = rec(i % 2 ? "acme" : "beta", "memory " + std::to_string(i) + " " +
                                                          std::string(300, 'a' + i % 26));
        r.tags = {i % 5 == 0 ? "hot" : "cold"};
        if (i >= 10) r.caused_by = {ids[i - 10]};
        auto id = e->write_auto(std::move(r));
        ASSERT_TRUE(id.ok());
        ids.push_back(*id);
      }
      if (drained) drain(*e);
      ASSERT_TRUE(e->sync().ok());
      before = e->stored_records("acme");
      for (const CausalRecord& r : e->scan_tags_any("acme", {"hot"}, 100000))
        hot_before.push_back(r.event_id);
      tip_before = e->chain_tip("acme");
    }
    auto e = open();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sstable_count(), drained ? 1u : 0u);
    // A replayed insert is committed at its write stamp (the log holds the
    // record as written, before its commit).
    if (!drained)
      for (CausalRecord& r : before) r.commit_ts = r.write_ts;
    std::vector<CausalRecord> after = e->stored_records("acme");
    ASSERT_EQ(after.size(), before.size());
    // Compared by id: the order among records of one millisecond is not
    // what this test is about.
    auto by_id = [](const CausalRecord& a, const CausalRecord& b) { return a.event_id < b.event_id; };
    std::sort(after.begin(), after.end(), by_id);
    std::sort(before.begin(), before.end(), by_id);
    for (size_t i = 0; i < after.size(); ++i)
      ASSERT_EQ(record_to_json(after[i], json::to_string(after[i].payload)),
                record_to_json(before[i], json::to_string(before[i].payload)));
    std::vector<EventId> hot;
    for (const CausalRecord& r : e->scan_tags_any("acme", {"hot"}, 100000))
      hot.push_back(r.event_id);
    std::sort(hot.begin(), hot.end());
    std::sort(hot_before.begin(), hot_before.end());
    EXPECT_EQ(hot, hot_before);
    EXPECT_EQ(hot.size(), 500u);
    EXPECT_EQ(e->chain_tip("acme"), tip_before);
    for (size_t i = 0; i < before.size(); i += 97) {
      if (!before[i].caused_by.empty()) {
        EXPECT_EQ(e->effects_of_scoped(before[i].caused_by[0], "acme"),
                  std::vector<EventId>{before[i].event_id});
      }
    }
  }
}

// A store past the size where the newest-version pass splits its ids among
// tasks: versions in the active and a frozen memtable (field updates and
// deletions of table records), in two tables, repeated ids. The pass must
// list what one plain pass over the places lists: for each id its newest
// version (the first place's on a tie), in place order.
TEST_F(LargeOpenTest, NewestVersionsOfAManyRecordStoreListAsOnePlainPass) {
  vexl::FaultEnv fault;
  EngineOptions options;
  options.env = &fault;
  auto e = open(config(), options);
  ASSERT_TRUE(e);
  std::vector<EventId> ids;
  for (int i = 0; i < 70'000; ++i) {
    if (i % 9 == 0) wall_ms_ += 1;
    auto id = e->write_auto(rec(i % 3 ? "acme" : "beta", "m" + std::to_string(i)));
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
    if (i == 30'000 || i == 60'000) drain(*e);
    if (i == 65'000) {
      fault.fail(vexl::FaultEnv::Op::Open, EIO, 1, "L0-");  // the flush fails: it stays frozen
      e->rotate_memtable(true);
      fault.clear_faults();
    }
    if (i > 60'000 && i % 10 == 0) {
      // A newer version of a table record in a memtable.
      const EventId& old = ids[static_cast<size_t>(i) / 7];
      if (i % 20 == 0) {
        ASSERT_TRUE(e->soft_delete(old).ok());
      } else {
        auto changed = e->update_record(old, std::nullopt, [&](CausalRecord& r) {
          r.tags = {"changed " + std::to_string(i)};
          return true;
        });
        ASSERT_TRUE(changed.ok());
      }
    }
  }
  ASSERT_EQ(e->frozen_snapshot().size(), 1u);
  ASSERT_GE(e->sstable_count(), 2u);

  std::vector<std::vector<CausalRecord>> copies{e->active_snapshot()->records_in_key_order()};
  for (const auto& m : e->frozen_snapshot()) copies.push_back(m->records_in_key_order());
  std::vector<const CausalRecord*> places;
  for (const auto& copy : copies)
    for (const CausalRecord& r : copy) places.push_back(&r);
  const auto tables = e->manifest().levels();
  tables->for_each_table([&](const vexl::TableLevels::Table& t) {
    for (const CausalRecord& r : t.reader->records) places.push_back(&r);
  });
  std::unordered_map<EventId, const CausalRecord*, vexl::EventIdHash> newest;
  for (const CausalRecord* r : places) {
    auto [it, fresh] = newest.try_emplace(r->event_id, r);
    if (!fresh && vexl::is_newer_version(*r, *it->second)) it->second = r;
  }
  std::vector<std::string> want;
  for (const CausalRecord* r : places)
    if (newest.at(r->event_id) == r) want.push_back(record_to_json(*r));
  ASSERT_EQ(want.size(), ids.size());

  std::vector<std::string> got;
  e->for_each_newest_version([&](const CausalRecord& r) { got.push_back(record_to_json(r)); });
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
}

}  // namespace
