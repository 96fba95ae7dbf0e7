#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/fault_env.h"
#include "core/json_reader.h"
#include "policy/policy.h"
#include "engine/session.h"
#include "engine_fixture.h"

using namespace vexl;
namespace fs = std::filesystem;

using namespace vexl_test;

// Tests that race threads; scripts/tsan.sh runs them under ThreadSanitizer.
class EngineConcurrency : public EngineTest {};

TEST_F(EngineTest, OpenCreatesTheDirectoryTreeAndStartsEmpty) {
  auto e = open();
  ASSERT_TRUE(e);
  for (const char* name : {"LOCK", "hlc.json", "wal", "sstables"})
    EXPECT_TRUE(fs::exists(data() + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(data() + "/sstables/manifest.json"));
  EXPECT_EQ(e->total_records(), 0u);
  EXPECT_EQ(e->sstable_count(), 0u);
  EXPECT_EQ(StatsRead(e->stats().wal_recovery_records), 0u);
}

// A directory's first table waits for its manifest.json, so that no crash
// leaves a table file without a manifest beside it, which the open takes
// for a lost manifest and refuses. When that first manifest write fails,
// the flush stops before it writes a table; the record stays in the log.
TEST_F(EngineTest, TheFirstTableIsWrittenAfterTheManifest) {
  FaultEnv fault;
  EngineOptions o;
  o.env = &fault;
  EventId id;
  {
    auto e = open(config(), o);
    ASSERT_TRUE(e);
    id = *e->write_auto(rec());
    fault.fail(FaultEnv::Op::Rename, EIO, 1, "manifest.json");
    e->rotate_memtable(true);  // its flush fails
    fault.clear_faults();
    EXPECT_EQ(e->sstable_count(), 0u);
    ASSERT_TRUE(e->wal().sync_all().ok());
  }
  for (const auto& f : fs::directory_iterator(data() + "/sstables"))
    ADD_FAILURE() << "left in sstables/: " << f.path().filename();
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->get(id));
  drain(*e);  // the next flush writes both
  EXPECT_TRUE(fs::exists(data() + "/sstables/manifest.json"));
  EXPECT_TRUE(fs::exists(data() + "/sstables/L0-000000000000.sst"));
}

TEST_F(EngineTest, WriteStampsLinksAndCommits) {
  auto e = open();
  CausalRecord r1 = rec();
  r1.timestamp = {1, 0};  // replaced by the write time
  auto id1 = e->write_auto(r1);
  ASSERT_TRUE(id1.ok());
  auto id2 = e->write_auto(rec());
  ASSERT_TRUE(id2.ok());

  auto a = e->get(*id1), b = e->get(*id2);
  ASSERT_TRUE(a && b);
  EXPECT_GT(a->timestamp.wall_ms, 1u);
  EXPECT_EQ(a->timestamp, a->write_ts);
  EXPECT_TRUE(a->is_committed());
  EXPECT_GT(a->commit_ts, a->write_ts);
  EXPECT_EQ(a->decision, DecisionLabel::Allow);
  EXPECT_FALSE(a->prev_chain_hash);
  EXPECT_EQ(a->chain_hash, compute_record_hash(*a));
  EXPECT_EQ(b->prev_chain_hash, a->chain_hash);
  EXPECT_EQ(e->chain_tip("acme"), b->chain_hash);

  auto listed = e->scan("acme", std::nullopt, std::nullopt, 10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].event_id, *id2);  // newest first
  EXPECT_EQ(StatsRead(e->stats().writes_accepted), 2u);
  EXPECT_EQ(StatsRead(e->stats().txns_committed), 2u);
  EXPECT_EQ(StatsRead(e->stats().wal_appends), 2u);
}

TEST_F(EngineTest, RefusedWritesGiveTheirErrorAndLeaveNothing) {
  VexlConfig c = config();
  c.max_payload_bytes = 40;
  c.max_tags = 2;
  c.max_tag_length = 5;
  c.max_embedding_dim = 3;
  c.max_causal_parents = 1;
  auto e = open(c);
  const EventId missing = EventId::generate();

  struct Case {
    std::string name;
    std::function<void(CausalRecord&)> change;
    std::string text;
  };
  std::vector<Case> cases = {
      {"tenant", [](CausalRecord& r) { r.tenant_id = "bad tenant"; }, "Invalid tenant ID: "},
      {"payload", [](CausalRecord& r) { r.payload = payload(R"({"text":"0123456789012345678901234567890123"})"); },
       "Input validation failed: payload size 45 bytes exceeds limit of 40 bytes"},
      {"tag count", [](CausalRecord& r) { r.tags = {"a", "b", "c"}; },
       "Input validation failed: tag count 3 exceeds limit of 2"},
      {"tag length", [](CausalRecord& r) { r.tags = {"abcdef"}; },
       "Input validation failed: tag length 6 exceeds limit of 5 chars: \"abcdef\""},
      {"embedding", [](CausalRecord& r) { r.embedding = std::vector<float>{1, 2, 3, 4}; },
       "Input validation failed: embedding dimension 4 exceeds limit of 3"},
      {"cause count",
       [](CausalRecord& r) { r.caused_by = {EventId::generate(), EventId::generate()}; },
       "Input validation failed: causal parent count 2 exceeds limit of 1"},
      {"missing cause", [&](CausalRecord& r) { r.caused_by = {missing}; },
       "Event " + missing.to_string() + " not found"},
  };
  for (const Case& k : cases) {
    CausalRecord r = rec();
    k.change(r);
    auto got = e->write_auto(r);
    ASSERT_FALSE(got.ok()) << k.name;
    EXPECT_EQ(error_text(got.error()).substr(0, k.text.size()), k.text) << k.name;
  }
  EXPECT_EQ(e->total_records(), 0u);
  EXPECT_EQ(e->wal().total_bytes(), 0u);
  EXPECT_EQ(e->txn_manager().active_count(), 0u);
  EXPECT_EQ(StatsRead(e->stats().writes_rejected_other), 0u);
}

TEST_F(EngineTest, PolicyViolationRefusesWhateverTheLabel) {
  auto e = open();
  auto policy = Policy::from_toml(R"(
[meta]
id = "p1"
version = "1"
description = "x"
[[rules]]
name = "no-risk"
on_violation = "ALLOW"
message = "too risky"
type = "risk_cap"
max_risk = 0.5
)");
  ASSERT_TRUE(policy.ok()) << policy.error().display;
  e->policies().set_global(std::move(*policy));
  CausalRecord r = rec();
  r.risk_score = 0.9;
  auto got = e->write_auto(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), VexlError::Code::PolicyViolation);
  EXPECT_EQ(StatsRead(e->stats().writes_rejected_other), 1u);
  EXPECT_EQ(e->wal().total_bytes(), 0u);
  PolicyCheckReport report = e->check_policy(r, PolicyContext{});
  EXPECT_EQ(report.decision, DecisionLabel::Allow);
  EXPECT_EQ(report.violated_rule, "no-risk");
  EXPECT_EQ(report.message, "too risky");
  EXPECT_TRUE(report.policies_applied.empty());
  r.risk_score = 0.1;
  EXPECT_TRUE(e->write_auto(r).ok());
  EXPECT_TRUE(e->has_policy());
  EXPECT_EQ(e->tenant_policy_count(), 0u);
}

TEST_F(EngineTest, IdempotencyKeyIsTakenOnceWhereverTheFirstRecordLives) {
  auto e = open();
  auto keyed = [](std::string tenant, std::string key) {
    CausalRecord r = rec(std::move(tenant));
    r.idempotency_key = std::move(key);
    return r;
  };
  auto first = e->write_auto(keyed("acme", "k1"));
  ASSERT_TRUE(first.ok());
  // Active memtable.
  auto dup = e->write_auto(keyed("acme", "k1"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code(), VexlError::Code::IdempotencyConflict);
  // Another tenant may use the same key.
  EXPECT_TRUE(e->write_auto(keyed("other", "k1")).ok());
  // Frozen memtable: rotate without flushing by holding an uncommitted write.
  const TxnId open_txn = e->txn_manager().begin();
  ASSERT_TRUE(e->write(open_txn, rec()).ok());
  e->rotate_memtable(true);
  ASSERT_EQ(e->frozen_snapshot().size(), 1u);
  dup = e->write_auto(keyed("acme", "k1"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().get_if<VexlError::IdempotencyConflict>()->existing_eid, *first);
  // Table.
  ASSERT_TRUE(e->commit_txn(open_txn).ok());
  drain(*e);
  ASSERT_EQ(e->sstable_count(), 1u);
  dup = e->write_auto(keyed("acme", "k1"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().get_if<VexlError::IdempotencyConflict>()->existing_eid, *first);
  EXPECT_EQ(StatsRead(e->stats().writes_rejected_idempotency), 3u);
  // And after a reopen (filter seeded from the tables).
  e.reset();
  e = open();
  dup = e->write_auto(keyed("acme", "k1"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().get_if<VexlError::IdempotencyConflict>()->existing_eid, *first);
  EXPECT_TRUE(e->write_auto(keyed("acme", "k2")).ok());
}

TEST_F(EngineConcurrency, ScansMissNoRecordWhileMemtablesAreFlushed) {
  auto e = open();
  size_t written = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(e->write_auto(rec()).ok());
    written += 25;
    std::atomic<bool> done{false};
    std::thread flusher([&] {
      e->rotate_memtable(true);  // freezes and flushes while scans run
      done = true;
    });
    do {
      ASSERT_EQ(e->scan("acme", std::nullopt, std::nullopt, 100000).size(), written);
    } while (!done);
    flusher.join();
    ASSERT_EQ(e->scan("acme", std::nullopt, std::nullopt, 100000).size(), written);
  }
}

TEST_F(EngineConcurrency, WritersOfOneKeyStoreItOnce) {
  auto e = open(config(64 * 1024));  // small memtables: rotations during the race
  constexpr int kThreads = 16, kKeys = 40;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < kKeys; ++k) {
        CausalRecord r = rec("acme", std::string(2000, 'x'));
        r.idempotency_key = "key-" + std::to_string(k);
        if (e->write_auto(r).ok()) accepted++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kKeys);
  EXPECT_EQ(e->scan("acme", std::nullopt, std::nullopt, 1000).size(), size_t{kKeys});
}

TEST_F(EngineTest, ConflictingTransactionsAreRefusedBeforeAnythingIsStored) {
  auto e = open();
  CausalRecord r = rec();
  const TxnId t1 = e->txn_manager().begin(), t2 = e->txn_manager().begin();
  ASSERT_TRUE(e->write(t1, r).ok());
  const uint64_t log_bytes = e->wal().total_bytes();
  auto second = e->write(t2, r);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(error_text(second.error()), "Write conflict on event " + r.event_id.to_string() +
                                               ": concurrent modification detected");
  EXPECT_EQ(e->wal().total_bytes(), log_bytes);
  ASSERT_TRUE(e->commit_txn(t1).ok());
  // t2 began before t1 committed: still a conflict.
  EXPECT_FALSE(e->write(t2, r).ok());
  // A transaction begun after the commit may write the id again.
  const TxnId t3 = e->txn_manager().begin();
  ASSERT_TRUE(e->write(t3, r).ok());
  ASSERT_TRUE(e->commit_txn(t3).ok());
  // Unknown transaction.
  auto missing = e->commit_txn(TxnId{999});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(error_text(missing.error()), "Internal error: Transaction TxnId(999) not found");
}

TEST_F(EngineTest, UncommittedRecordsAreInvisibleToSnapshotReads) {
  auto e = open();
  const TxnId t = e->txn_manager().begin();
  auto id = e->write(t, rec());
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(e->get(*id));
  EXPECT_TRUE(e->get_scoped(*id, "acme"));
  EXPECT_TRUE(e->scan("acme", std::nullopt, std::nullopt, 10).empty());
  EXPECT_FALSE(e->get_visible_scoped_at(*id, "acme", e->clock()->now()));
  auto commit = e->commit_txn(t);
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(e->scan("acme", std::nullopt, std::nullopt, 10).size(), 1u);
  EXPECT_TRUE(e->get_visible_scoped_at(*id, "acme", *commit));
  EXPECT_FALSE(e->get_visible_scoped_at(*id, "acme", {commit->wall_ms - 1, 0}));
  EXPECT_FALSE(e->get_visible_scoped_at(*id, "other", *commit));
  EXPECT_FALSE(e->get_scoped(*id, "other"));
}

TEST_F(EngineTest, RotationAtCapacityFlushesAndFourTablesCompact) {
  auto e = open(config(4096));
  std::vector<EventId> ids;
  for (int i = 0; i < 200; ++i) {
    auto id = e->write_auto(rec("acme", std::string(300, 'a' + i % 26)));
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  EXPECT_GT(StatsRead(e->stats().rotations_threshold), 4u);
  EXPECT_GT(StatsRead(e->stats().sstable_flushes), 4u);
  EXPECT_FALSE(e->manifest().l1_entries().empty());
  EXPECT_LT(e->manifest().l0_entries().size(), 4u);
  for (const SstEntry& l1 : e->manifest().l1_entries())
    EXPECT_TRUE(fs::exists(data() + "/sstables/" + l1.filename));
  size_t l0_files = 0;
  for (const auto& f : fs::directory_iterator(data() + "/sstables"))
    l0_files += f.path().filename().string().starts_with("L0-");
  EXPECT_EQ(l0_files, e->manifest().l0_entries().size());

  auto listed = e->scan("acme", std::nullopt, std::nullopt, 1000);
  ASSERT_EQ(listed.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(listed[i].event_id, ids[ids.size() - 1 - i]);
  for (const EventId& id : ids) EXPECT_TRUE(e->get(id)) << id.to_string();
  // The newest `limit` records, not the first ones of a memtable.
  auto newest = e->scan("acme", std::nullopt, std::nullopt, 5);
  ASSERT_EQ(newest.size(), 5u);
  EXPECT_EQ(newest[0].event_id, ids.back());
  EXPECT_EQ(newest[4].event_id, ids[ids.size() - 5]);
}

TEST_F(EngineTest, LogSizeThresholdForcesRotation) {
  VexlConfig c = config();
  c.wal_rotation_bytes = 2000;
  auto e = open(c);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(e->write_auto(rec()).ok());
  EXPECT_GE(StatsRead(e->stats().rotations_pressure), 1u);
  EXPECT_GE(e->sstable_count(), 1u);
}

TEST_F(EngineTest, LogSizeRuleCollectsTheLogOfManyTenantsWithoutFlushingAtEveryWrite) {
  // Four tenants keep four active segments, none near its 64 MiB roll: a
  // rotation that only deleted closed segments freed nothing, and every
  // write past the threshold flushed a one-record table.
  VexlConfig c = config();
  c.wal_rotation_bytes = 64 * 1024;
  auto e = open(c);
  const std::string text(600, 'x');
  std::vector<EventId> ids;
  uint64_t peak = 0;
  for (int i = 0; i < 400; ++i) {
    auto id = e->write_auto(rec("t" + std::to_string(i % 4), text));
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
    peak = std::max(peak, e->wal().total_bytes());
  }
  const uint64_t logged = StatsRead(e->stats().wal_appends);
  ASSERT_EQ(logged, 400u);
  // About 2.4 MB of frames: the log crossed the threshold some 37 times, and
  // each crossing cost one rotation (not one per write after it). A rotation
  // runs before its own write commits, so its flush writes the memtable
  // frozen by the previous one: the log holds up to two thresholds' worth.
  const uint64_t rotations = StatsRead(e->stats().rotations_pressure);
  EXPECT_GE(rotations, 20u);
  EXPECT_LE(rotations, 60u);
  EXPECT_LT(peak, 2 * c.wal_rotation_bytes + 8192);
  for (const EventId& id : ids) ASSERT_TRUE(e->get(id)) << id.to_string();
  e.reset();
  auto reopened = open(c);
  for (const EventId& id : ids) ASSERT_TRUE(reopened->get(id)) << id.to_string();
}

TEST_F(EngineTest, ColumnarFormatIsChosenAtEachFlush) {
  auto e = open();
  struct Env {
    std::optional<std::string> value;
    char version;
  };
  for (const Env& k : std::vector<Env>{{"PAX", 2}, {"paxx", 1}, {std::nullopt, 1}, {"pax", 2}}) {
    if (k.value)
      setenv("VEXL_SSTABLE_FORMAT", k.value->c_str(), 1);
    else
      unsetenv("VEXL_SSTABLE_FORMAT");
    ASSERT_TRUE(e->write_auto(rec()).ok());
    drain(*e);
    const SstEntry newest = e->manifest().l0_entries().empty() ? e->manifest().l1_entries().front()
                                                                : e->manifest().l0_entries().front();
    if (newest.level != 0) continue;  // the fourth flush compacted
    std::ifstream f(data() + "/sstables/" + newest.filename, std::ios::binary);
    std::string head(12, '\0');
    f.read(head.data(), 12);
    EXPECT_EQ(head.substr(0, 8), "VEXLSST1");
    EXPECT_EQ(head[8], k.version) << (k.value ? *k.value : "unset");
  }
  unsetenv("VEXL_SSTABLE_FORMAT");
  EXPECT_EQ(e->scan("acme", std::nullopt, std::nullopt, 10).size(), 4u);
}

TEST_F(EngineTest, ReopenBringsBackRecordsAndDerivedState) {
  std::vector<EventId> ids;
  std::vector<float> v1{1, 0, 0}, v2{0, 1, 0};
  {
    auto e = open(config(2048));
    auto a = e->write_auto([&] {
      CausalRecord r = rec();
      r.embedding = v1;
      r.tags = {"t1"};
      return r;
    }());
    ASSERT_TRUE(a.ok());
    ids.push_back(*a);
    for (int i = 0; i < 30; ++i) {
      CausalRecord r = rec("acme", std::string(200, 'x'));
      r.caused_by = {ids.front()};
      r.embedding = i % 2 ? v1 : v2;
      auto id = e->write_auto(r);
      ASSERT_TRUE(id.ok());
      ids.push_back(*id);
    }
    ASSERT_GT(e->sstable_count(), 0u);  // part flushed, part only in the log
    ASSERT_TRUE(e->sync().ok());
  }
  auto e = open(config(2048));
  EXPECT_GT(StatsRead(e->stats().wal_recovery_records), 0u);
  for (const EventId& id : ids) EXPECT_TRUE(e->get(id));
  EXPECT_EQ(e->scan("acme", std::nullopt, std::nullopt, 100).size(), ids.size());
  // Every record once in the vector index and the causal graph.
  auto hits = e->vector_index()->search("acme", v1, 100, std::nullopt, 0.5f);
  EXPECT_EQ(hits.size(), 16u);
  std::set<EventId> unique;
  for (const auto& h : hits) unique.insert(h.event_id);
  EXPECT_EQ(unique.size(), hits.size());
  EXPECT_EQ(e->dag()->effects_of(ids.front()).size(), 30u);
  EXPECT_EQ(e->dag()->effects_of(ids.front()), std::vector<EventId>(ids.begin() + 1, ids.end()));
  EXPECT_EQ(e->chain_tip("acme"), e->get(ids.back())->chain_hash);
  EXPECT_EQ(e->scan_tags_any("acme", {"t1"}, 10).size(), 1u);
  // New writes continue the chain.
  auto next = e->write_auto(rec());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(e->get(*next)->prev_chain_hash, e->get(ids.back())->chain_hash);
}

TEST_F(EngineTest, TeardownPersistsTheClockAndReleasesTheLock) {
  HybridTimestamp last;
  {
    auto e = open();
    ASSERT_TRUE(e->write_auto(rec()).ok());
    last = e->clock()->last();
    auto second = StorageEngine::open(config());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code(), VexlError::Code::LockHeldByProcess);
  }
  auto watermark = json::parse(std::string(std::istreambuf_iterator<char>(
                                   *std::make_unique<std::ifstream>(data() + "/hlc.json")),
                               {}));
  ASSERT_TRUE(watermark.ok());
  HybridTimestamp stored{watermark->get("wall_ms")->as_u64(),
                         static_cast<uint16_t>(watermark->get("logical")->as_u64())};
  EXPECT_GE(stored, last);
  EXPECT_TRUE(open());
}

TEST_F(EngineTest, ClockNeverStampsBelowStoredDataAfterItStepsBack) {
  std::atomic<uint64_t> wall{1'700'000'000'000};
  EngineOptions o;
  o.wall = [&] { return wall.load(); };
  HybridTimestamp newest;
  {
    auto e = open(config(), o);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->write_auto(rec()).ok());
    drain(*e);
    newest = e->manifest().flushed_high_water_mark();
    ASSERT_GT(newest.wall_ms, 0u);
  }
  fs::remove(data() + "/hlc.json");  // the watermark file is lost
  wall = 1'700'000'000'000 - 3'600'000;  // and the system clock is an hour behind
  {
    auto e = open(config(), o);
    auto id = e->write_auto(rec());
    ASSERT_TRUE(id.ok());
    EXPECT_GT(e->get(*id)->write_ts, newest);
  }
  fs::remove(data() + "/hlc.json");
  wall = 1'700'000'000'000 - 2 * 86'400'000ull;  // two days behind: refused
  auto refused = StorageEngine::open(config(), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(error_text(refused.error()).find("Refusing to open"), std::string::npos);
}

TEST_F(EngineTest, FlushWatermarkStaysBelowWritesNotYetFlushed) {
  auto e = open();
  // A slow writer stamped `old` first and was overtaken: its record lands in
  // the memtable after the one holding the newer write.
  CausalRecord old = rec();
  old.write_ts = old.timestamp = old.commit_ts = e->clock()->now();
  ASSERT_TRUE(e->write_auto(rec()).ok());
  const TxnId hold = e->txn_manager().begin();
  ASSERT_TRUE(e->write(hold, rec()).ok());  // keeps the frozen memtable unflushed
  e->rotate_memtable(true);
  ASSERT_EQ(e->sstable_count(), 0u);
  ASSERT_TRUE(e->active_snapshot()->insert(old).ok());
  ASSERT_TRUE(e->commit_txn(hold).ok());
  ASSERT_TRUE(*e->flush_oldest_frozen_memtable());
  const HybridTimestamp watermark = e->manifest().flushed_high_water_mark();
  EXPECT_LT(watermark, old.write_ts);
  EXPECT_GT(e->manifest().l0_entries()[0].summary.max_ts, old.write_ts);
  // With nothing older left in memory, the next flush covers everything.
  drain(*e);
  EXPECT_EQ(e->manifest().flushed_high_water_mark(), old.write_ts);
}

// Entries whose stored version keeps an earlier write_ts than the entry's
// own stamp: a flush of that version must cover the entry, or every open
// replays it and every drain writes it into one more table.
TEST_F(EngineTest, FlushCoversEntriesLoggedAfterTheirVersionsWriteTs) {
  const uint64_t day_ago = system_wall_ms() - 86'400'000;
  struct Case {
    const char* name;
    std::function<void(StorageEngine&)> change;
  };
  const std::vector<Case> cases = {
      {"import",
       [&](StorageEngine& e) {
         CausalRecord old = rec();
         old.timestamp = old.write_ts = old.commit_ts = {day_ago, 0};
         auto counts = e.import_records({old});
         ASSERT_TRUE(counts.ok());
         ASSERT_EQ(counts->imported, 1u);
       }},
      {"soft delete",
       [&](StorageEngine& e) { ASSERT_TRUE(e.soft_delete(*e.write_auto(rec())).ok()); }},
      {"supersede",
       [&](StorageEngine& e) {
         EventId old = *e.write_auto(rec()), by = *e.write_auto(rec());
         drain(e);  // the mark lands on a copy of a table-only record
         ASSERT_TRUE(e.supersede(old, by).ok());
       }},
      {"field update",
       [&](StorageEngine& e) {
         EventId id = *e.write_auto(rec());
         drain(e);
         auto updated = e.update_record(id, "acme", [](CausalRecord& r) {
           r.access_count += 1;
           return true;
         });
         ASSERT_TRUE(updated.ok() && *updated);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    uint64_t tables = 0, records = 0;
    {
      auto e = open();
      c.change(*e);
      drain(*e);
      const HybridTimestamp watermark = e->manifest().flushed_high_water_mark();
      // Still in the active segment, and all at or below the watermark.
      const std::vector<WalEntry> logged = e->wal().log_entries();
      EXPECT_FALSE(logged.empty());
      for (const WalEntry& w : logged) EXPECT_FALSE(w.timestamp > watermark);
      tables = e->sstable_count();
      records = e->total_records();
    }
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto e = open();
      EXPECT_EQ(StatsRead(e->stats().wal_recovery_records), 0u);
      drain(*e);
      EXPECT_EQ(e->sstable_count(), tables);
      EXPECT_EQ(e->total_records(), records);
    }
  }
}

// The rule never covers an entry no table holds: a mark made in an older
// frozen memtable is covered when that memtable is flushed, a write stamped
// after it and still in the active memtable is not.
TEST_F(EngineTest, FlushCoversAMarkButNotANewerWriteInMemory) {
  EventId marked, newer;
  HybridTimestamp deleted_at;
  {
    auto e = open();
    marked = *e->write_auto(rec());
    const TxnId hold = e->txn_manager().begin();
    ASSERT_TRUE(e->write(hold, rec()).ok());
    e->rotate_memtable(true);  // frozen, held back by the open transaction
    ASSERT_EQ(e->sstable_count(), 0u);
    auto at = e->soft_delete(marked);  // marks the frozen memtable's version
    ASSERT_TRUE(at.ok());
    deleted_at = *at;
    newer = *e->write_auto(rec());
    ASSERT_TRUE(e->commit_txn(hold).ok());
    ASSERT_TRUE(*e->flush_oldest_frozen_memtable());
    const HybridTimestamp watermark = e->manifest().flushed_high_water_mark();
    EXPECT_EQ(watermark, deleted_at);
    EXPECT_LT(watermark, e->get(newer)->write_ts);
    ASSERT_TRUE(e->sync().ok());
  }
  auto e = open();
  EXPECT_EQ(StatsRead(e->stats().wal_recovery_records), 1u);  // the newer write only
  ASSERT_TRUE(e->get(newer));
  EXPECT_EQ(e->get(marked)->deleted_at, deleted_at);
}

// Writers fill small memtables, so flushes raise the watermark while an
// importer restores old records and a marker deletes, supersedes and updates
// records that may sit in the active memtable, a frozen one or only in
// tables. Whatever a flush declared covered must be in a table: after a
// reopen without a drain every mark and import is back, and after a drain
// the next open replays nothing.
TEST_F(EngineConcurrency, LaterLoggedEntriesAreNeitherLostNorReplayedAfterFlushes) {
  const VexlConfig small = config(16 * 1024);
  const uint64_t two_days_ago = system_wall_ms() - 2 * 86'400'000;
  std::vector<EventId> imported;
  std::map<EventId, HybridTimestamp> deleted;
  std::map<EventId, EventId> superseded;
  std::set<EventId> updated, written;
  {
    auto e = open(small);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<EventId>> by_writer(3);
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 150; ++i) {
          auto id = e->write_auto(rec("w" + std::to_string(t), std::string(200, 'w')));
          if (!id.ok()) failed = true;
          else by_writer[t].push_back(*id);
        }
      });
    threads.emplace_back([&] {
      for (int batch = 0; batch < 20; ++batch) {
        std::vector<CausalRecord> records;
        for (int i = 0; i < 5; ++i) {
          CausalRecord r = rec("imp", std::string(200, 'i'));
          r.timestamp = r.write_ts = r.commit_ts = {two_days_ago + batch * 10 + i, 0};
          imported.push_back(r.event_id);
          records.push_back(std::move(r));
        }
        auto counts = e->import_records(std::move(records));
        if (!counts.ok() || counts->imported != 5) failed = true;
      }
    });
    threads.emplace_back([&] {
      std::vector<EventId> mine;
      for (int i = 0; i < 150; ++i) {
        auto id = e->write_auto(rec("m", std::string(200, 'm')));
        if (!id.ok()) {
          failed = true;
          return;
        }
        mine.push_back(*id);
        if (i < 8) continue;
        const EventId target = mine[i - 8];  // old enough to have moved on, often
        if (i % 3 == 0) {
          auto at = e->soft_delete(target);
          if (!at.ok()) failed = true;
          else deleted[target] = *at;
        } else if (i % 3 == 1) {
          if (!e->supersede(target, *id).ok()) failed = true;
          else superseded[target] = *id;
        } else {
          auto r = e->update_record(target, std::nullopt, [](CausalRecord& c) {
            c.access_count = 7;
            return true;
          });
          if (!r.ok() || !*r) failed = true;
          else updated.insert(target);
        }
      }
      written.insert(mine.begin(), mine.end());
    });
    for (auto& t : threads) t.join();
    ASSERT_FALSE(failed);
    for (const auto& ids : by_writer) written.insert(ids.begin(), ids.end());
    // Flushes, not tables: compaction merges level 0 whenever enough tables
    // gather, so how many are left depends on where the run stopped.
    ASSERT_GT(StatsRead(e->stats().sstable_flushes), 2u);
    ASSERT_TRUE(e->sync().ok());
  }
  auto check = [&](StorageEngine& e) {
    for (const EventId& id : written) ASSERT_TRUE(e.get(id)) << id.to_string();
    for (const EventId& id : imported) ASSERT_TRUE(e.get(id)) << id.to_string();
    for (const auto& [id, at] : deleted) EXPECT_EQ(e.get(id)->deleted_at, at);
    for (const auto& [id, by] : superseded) EXPECT_EQ(e.get(id)->superseded_by, by);
    for (const EventId& id : updated) EXPECT_EQ(e.get(id)->access_count, 7u);
  };
  uint64_t records = 0;
  {
    auto e = open(small);
    check(*e);
    drain(*e);
    records = e->total_records();
  }
  auto e = open(small);
  EXPECT_EQ(StatsRead(e->stats().wal_recovery_records), 0u);
  check(*e);
  drain(*e);
  EXPECT_EQ(e->total_records(), records);
}

// A replayed record holding any stamp far ahead of the clock refuses the
// open, as a far-ahead entry stamp does, and leaves every file as it was.
// Accepted, a write_ts or commit_ts that far ahead became the flush
// watermark at the next drain, and no later open would accept the store.
TEST_F(EngineTest, ReplayedRecordWithAStampFarAheadRefusesTheOpen) {
  const HybridTimestamp far{wall_ms_ + 2 * 86'400'000ull, 0};
  struct Case {
    const char* field;
    void (*damage)(CausalRecord&, HybridTimestamp);
  } cases[] = {
      {"timestamp", [](CausalRecord& r, HybridTimestamp t) { r.timestamp = t; }},
      {"write_ts", [](CausalRecord& r, HybridTimestamp t) { r.write_ts = t; }},
      {"commit_ts", [](CausalRecord& r, HybridTimestamp t) { r.commit_ts = t; }},
      {"deleted_at", [](CausalRecord& r, HybridTimestamp t) { r.deleted_at = t; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    VexlConfig cfg = config();
    cfg.data_dir = dir_.path() + "/" + c.field;
    {
      auto e = open(cfg);
      ASSERT_TRUE(e);
      const EventId id = *e->write_auto(rec());
      ASSERT_TRUE(e->write_auto(rec()).ok());
      CausalRecord copy = *e->get(id);
      ASSERT_TRUE(copy.is_committed());
      c.damage(copy, far);
      ASSERT_TRUE(e->wal()
                      .append(StorageEngine::insert_entry(copy, e->clock()->now(),
                                                          record_to_json(copy)))
                      .ok());
    }
    // The lock and the clock's watermark file are the open's own.
    auto files = [&] {
      auto t = tree(cfg.data_dir);
      for (const char* own : {"/LOCK", "/hlc.json"}) t.erase(cfg.data_dir + own);
      return t;
    };
    const auto before = files();
    EngineOptions o;
    o.wall = [this] { return wall_ms_.load(); };
    auto refused = StorageEngine::open(cfg, o);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_text(refused.error()),
              "Internal error: Record " + std::string(c.field) + " " +
                  std::to_string(far.wall_ms) +
                  " is more than 86400000 ms ahead of system wall clock. System clock may be "
                  "set incorrectly. Refusing to open: " + cfg.data_dir);
    EXPECT_EQ(files(), before);
  }
}

TEST_F(EngineTest, SoftDeleteEntriesReplayIntoMarkedCopies) {
  EventId in_table, in_log;
  HybridTimestamp table_write;
  {
    auto e = open();
    in_table = *e->write_auto(rec());
    drain(*e);
    table_write = e->get(in_table)->write_ts;
    in_log = *e->write_auto(rec());
    for (EventId id : {in_table, in_log}) {
      WalEntry del;
      del.timestamp = e->clock()->now();
      del.event_id = id;
      del.tenant_id = "acme";
      del.operation = WalOperation::SoftDelete;
      del.data = "{}";
      ASSERT_TRUE(e->wal().append(del).ok());
    }
  }
  auto e = open();
  for (EventId id : {in_table, in_log}) {
    auto r = e->get(id);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->deleted_at);
    EXPECT_FALSE(e->get_scoped(id, "acme"));
    EXPECT_FALSE(e->get_visible_scoped_at(id, "acme", e->clock()->now()));
  }
  // The marked copy keeps the record's write time (a chain-hash input).
  EXPECT_EQ(e->get(in_table)->write_ts, table_write);
  EXPECT_EQ(compute_record_hash(*e->get(in_table)), *e->get(in_table)->chain_hash);
  EXPECT_TRUE(e->scan("acme", std::nullopt, std::nullopt, 10).empty());
  // Still hidden once the marked copy is flushed beside the unmarked table.
  drain(*e);
  EXPECT_TRUE(e->scan("acme", std::nullopt, std::nullopt, 10).empty());
  EXPECT_FALSE(e->get_scoped(in_table, "acme"));
}

// A memtable holding one id under two keys (a record edited outside the
// store and replayed beside its original) flushes one version of it, the
// one `get` shows and deletes mark: a table holding an id twice is refused
// when it is read.
TEST_F(EngineTest, AFlushWritesEachIdOnce) {
  EventId x, y;
  CausalRecord original;
  {
    auto e = open();
    x = *e->write_auto(rec("acme", "x"));
    y = *e->write_auto(rec("acme", "y"));
    original = *e->get(x);
    log_shifted_copy(*e, x, 1000);
  }
  auto e = open();
  ASSERT_EQ(e->active_snapshot()->len(), 3u);  // x under two keys, and y
  const CausalRecord shown = *e->get(x);
  EXPECT_EQ(shown.write_ts, original.write_ts);  // replayed last: the id index's version
  drain(*e);
  const auto tables = e->manifest().levels();
  ASSERT_EQ(tables->l0.size(), 1u);
  std::vector<CausalRecord> of_x;
  for (const CausalRecord& r : tables->l0[0].reader->records)
    if (r.event_id == x) of_x.push_back(r);
  EXPECT_EQ(of_x, std::vector<CausalRecord>{shown});
  EXPECT_EQ(tables->l0[0].reader->records.size(), 2u);
  e.reset();
  auto reopened = open();  // the table is read back from its file
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->get(x), shown);
  EXPECT_TRUE(reopened->get(y));
}

TEST_F(EngineTest, AutoEmbeddingAttachesNoZeroVector) {
  VexlConfig c = config();
  c.auto_embed = true;
  auto e = open(c);  // the no-op embedder: every text embeds to zeros
  auto plain = e->write_auto(rec("acme", "a text worth embedding"));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(e->get(*plain)->embedding);
  CausalRecord given = rec();
  given.embedding = std::vector<float>{0, 0, 0};  // a caller's vector is stored as given
  auto kept = e->write_auto(given);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(e->get(*kept)->embedding, given.embedding);
  EXPECT_TRUE(e->vector_index()->search("acme", {1, 0, 0}, 10, std::nullopt, -1.0f).empty());
}

TEST_F(EngineTest, PinnedRecordsAreRecalledAfterFlushAndReopen) {
  EventId pinned;
  {
    auto e = open(config(4096));
    for (int i = 0; i < 40; ++i) {
      CausalRecord r = rec("acme", "ordinary note " + std::to_string(i));
      if (i == 3) r.importance_hint = 0.97;
      auto id = e->write_auto(r);
      ASSERT_TRUE(id.ok());
      if (i == 3) pinned = *id;
    }
    ASSERT_GT(e->sstable_count(), 0u);
    ASSERT_TRUE(e->sync().ok());
  }
  auto e = open(config(4096));
  // A query without words and no vectors: only the pinned completion can
  // bring records, and it reads the pinned index rebuilt at open.
  for (bool include : {true, false}) {
    auto hits = e->recall("", "acme", 10, 100000, std::nullopt, include);
    const bool found = std::any_of(hits.begin(), hits.end(), [&](const RecallHit& h) {
      return h.record.event_id == pinned && h.pinned;
    });
    EXPECT_EQ(found, include);
  }
  ASSERT_TRUE(e->soft_delete(pinned).ok());
  for (const RecallHit& h : e->recall("", "acme", 10, 100000, std::nullopt, true))
    EXPECT_NE(h.record.event_id, pinned);
}

TEST_F(EngineTest, SessionWriteReadsTheStoredRecordIntoItsCache) {
  auto e = open();
  Session s(e, std::make_shared<WorkingMemoryCache>("acme", "trace", 10'000));
  auto id = s.write_auto(rec());
  ASSERT_TRUE(id.ok());
  auto cached = s.cache()->get(*id);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->is_committed());
}

TEST_F(EngineConcurrency, WritesAndReadsFromSixteenThreadsLoseNothing) {
  auto e = open(config(32 * 1024));
  constexpr int kThreads = 16, kEach = 60;
  std::vector<std::vector<EventId>> written(kThreads);
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string tenant = "t" + std::to_string(t % 4);
      for (int i = 0; i < kEach; ++i) {
        auto id = e->write_auto(rec(tenant, std::string(300, 'q')));
        if (!id.ok()) {
          failed = true;
          return;
        }
        written[t].push_back(*id);
        if (!e->get(*id)) failed = true;
        (void)e->scan(tenant, std::nullopt, std::nullopt, 5);
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);
  size_t total = 0;
  for (int tenant = 0; tenant < 4; ++tenant) {
    auto all = e->scan("t" + std::to_string(tenant), std::nullopt, std::nullopt, 100000);
    std::set<EventId> unique;
    for (const auto& r : all) unique.insert(r.event_id);
    EXPECT_EQ(unique.size(), all.size());
    total += all.size();
    // The tenant's chain links in write_ts order.
    std::sort(all.begin(), all.end(),
              [](const CausalRecord& a, const CausalRecord& b) { return a.write_ts < b.write_ts; });
    for (size_t i = 1; i < all.size(); ++i)
      EXPECT_EQ(all[i].prev_chain_hash, all[i - 1].chain_hash);
  }
  EXPECT_EQ(total, size_t{kThreads * kEach});
}
