// A flush of the log that failed is final until the store is opened again.
// Linux reports a write-back error once and marks the pages whose write
// failed clean, so a flush retried after a failure succeeds without those
// bytes on the disk (FaultEnv models it: a file whose flush failed is never
// flushed past that point again). Had a retry been taken for success, a
// table would hold a deletion whose mark the disk lacks, and the record,
// purged by compaction, would come back live from its insert entry.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kept_flushes.h"
#include "kept_frames_fixture.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

class FlushFailureTest : public KeptFramesTest {
 protected:
  size_t tables() const {
    return e_->manifest().levels()->l0.size() + e_->manifest().levels()->l1.size();
  }
  // What every call that needs the log says once a flush of it failed.
  std::vector<std::pair<std::string, std::string>> later_calls() {
    std::vector<std::pair<std::string, std::string>> out;
    auto said = [&](std::string call, const VexlError* e) {
      out.emplace_back(std::move(call), e ? error_text(*e) : "(succeeded)");
    };
    auto sync = e_->sync();
    said("sync", sync.ok() ? nullptr : &sync.error());
    auto sync_again = e_->sync();
    said("sync again", sync_again.ok() ? nullptr : &sync_again.error());
    auto drain = drain_store(*e_);
    said("drain", drain.ok() ? nullptr : &drain.error());
    CausalRecord r = rec("acme", "after the failure");
    auto write = e_->write_auto(std::move(r));
    said("write", write.ok() ? nullptr : &write.error());
    auto del = e_->soft_delete(kept_);
    said("soft delete", del.ok() ? nullptr : &del.error());
    e_->rotate_memtable(true);
    auto flush = e_->flush_oldest_frozen_memtable();
    said("flush", flush.ok() ? nullptr : &flush.error());
    return out;
  }
  EventId kept_;  // written and synced before the failure
};

enum class Where { Drain, WritesRotation, SyncTwice };

TEST_F(FlushFailureTest, AFailedLogFlushIsFinalUntilTheStoreIsOpenedAgain) {
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"a drain", Where::Drain},
      {"a write's rotation", Where::WritesRotation},
      {"sync() twice", Where::SyncTwice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      // A memtable this small is full after a few records: the write that
      // fills it rotates and flushes it.
      configure_ = [&](VexlConfig& cfg) {
        if (c.where == Where::WritesRotation) cfg.memtable_capacity_bytes = 4096;
      };
      start_afresh();
      const EventId x = write("X", MemoryScope::User);
      kept_ = write("K", MemoryScope::Org);
      ASSERT_TRUE(e_->sync().ok());
      ASSERT_TRUE(e_->soft_delete(x).ok());  // no flush has made the mark durable
      const size_t before = tables();
      fault_.fail(FaultEnv::Op::Sync, EIO, 1, ".wal");

      std::string first;
      switch (c.where) {
        case Where::Drain: {
          auto r = drain_store(*e_);
          ASSERT_FALSE(r.ok());
          first = error_text(r.error());
          break;
        }
        case Where::WritesRotation: {
          // The write that fills the memtable succeeds (its entry is in the
          // log); the flush its rotation runs fails, and is kept.
          for (int i = 0; i < 64 && !e_->flush_failure(); ++i)
            ASSERT_TRUE(e_->write_auto(rec("acme", std::string(200, 'f'))).ok());
          ASSERT_TRUE(e_->flush_failure());
          first = *e_->flush_failure();
          break;
        }
        case Where::SyncTwice: {
          auto r = e_->sync();
          ASSERT_FALSE(r.ok());
          first = error_text(r.error());
          break;
        }
      }
      EXPECT_NE(first.find("injected fault on " + wal()), std::string::npos) << first;
      EXPECT_NE(first.find("copy the whole data directory to a healthy disk"), std::string::npos)
          << first;
      for (const auto& [call, said] : later_calls()) {
        SCOPED_TRACE(call);
        EXPECT_NE(said.find("flushing " + wal()), std::string::npos) << said;
      }
      EXPECT_EQ(tables(), before) << "a table was written after the log's flush failed";
      EXPECT_GE(e_->wal_flush_failures(), 1u);

      // The power goes: the log falls back to what reached the disk. The
      // deletion no flush made durable may be gone with it; whatever the
      // open shows of X, no compaction and no later open changes it.
      crash({wal()});
      e_ = open_faulty();
      ASSERT_TRUE(e_);
      EXPECT_TRUE(live(kept_));
      const std::optional<CausalRecord> shown = e_->get(x);
      ASSERT_TRUE(shown);
      const bool deleted = shown->deleted_at.has_value();
      wall_ms_ += 2 * kDay;
      compact();
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        reopen();
        ASSERT_TRUE(e_);
        EXPECT_TRUE(live(kept_));
        const std::optional<CausalRecord> now = e_->get(x);
        if (deleted)
          EXPECT_FALSE(now && !now->deleted_at) << "X was shown deleted, and is live again";
        else
          EXPECT_TRUE(now && !now->deleted_at);
      }
      configure_ = nullptr;
    }();
  }
}

// A write the memory budget refuses while flushes fail names what blocks
// them: waiting for the next flush would wait for ever.
TEST_F(FlushFailureTest, TheBudgetRefusalNamesTheFailureThatBlocksFlushes) {
  configure_ = [](VexlConfig& cfg) { cfg.total_memory_budget_bytes = 64 * 1024; };
  start_afresh();
  kept_ = write("K", MemoryScope::User);
  ASSERT_TRUE(e_->sync().ok());
  write("L", MemoryScope::User);  // something for the next flush to write back
  fault_.fail(FaultEnv::Op::Sync, EIO, 1, ".wal");
  EXPECT_FALSE(e_->sync().ok());
  Result<EventId> refused = e_->write_auto(rec("acme", std::string(64 * 1024, 'b')));
  ASSERT_FALSE(refused.ok());
  const std::string said = error_text(refused.error());
  EXPECT_EQ(refused.error().code(), VexlError::Code::MemoryBudgetExceeded) << said;
  EXPECT_NE(said.find("flushing " + wal()), std::string::npos) << said;
  EXPECT_EQ(said.find("Wait for the next memtable flush"), std::string::npos) << said;
}

// The open flushes the closed segments first; when that fails, opening
// again in place would read the same page cache back, so the refusal tells
// to copy the directory instead, and has changed no file.
TEST_F(FlushFailureTest, AClosedSegmentsFailedFlushRefusesTheOpenAndSaysToCopy) {
  start_afresh();
  const EventId x = write("X", MemoryScope::User);
  ASSERT_TRUE(e_->sync().ok());
  e_->wal().roll_active_segments();
  const EventId y = write("Y", MemoryScope::User);
  ASSERT_TRUE(e_->sync().ok());
  e_.reset();
  const auto files = tree(wal());
  fault_.fail(FaultEnv::Op::Sync, EIO, 1, "acme_user.000000.wal");
  auto refused = try_open_faulty();
  ASSERT_FALSE(refused.ok());
  const std::string said = error_text(refused.error());
  EXPECT_NE(said.find("acme_user.000000.wal"), std::string::npos) << said;
  EXPECT_NE(said.find("copy the whole data directory to a healthy disk"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("check the disk and open again"), std::string::npos) << said;
  EXPECT_EQ(tree(wal()), files);
  crash({wal()});
  e_ = open_faulty();
  ASSERT_TRUE(e_);
  EXPECT_TRUE(live(x));
  EXPECT_TRUE(live(y));
}

// A file of bytes the open keeps beside a segment (frames it leaves out or
// retires, a torn tail it cuts off) is a file of the log, and so is the
// directory it is named in: a failed flush of either is final like any
// flush of the log, though the open could go on without the file. The
// directory flushed again on a fresh descriptor, or another file flushed
// after it, would succeed without what the failed flush was to make
// durable. So the open is refused, naming that first failure, no flush of
// the log reaches the disk after it, the files of the log are as the
// failed step left them, and the next open makes the same repairs as one
// that met no fault.
TEST_F(FlushFailureTest, AFailedFlushOfAKeptOrCutFileIsTheLogsOwn) {
  using Step = KeptStep;
  const std::string torn("\x40\0\0\0{\"seq", 9);
  // The store closed, its next open about to take the step.
  struct Ahead {
    EventId s0;     // in the segment a tail is cut off
    EventId p, x;   // left out, their frames kept
    fs::path kept;  // the file a retirement rewrites or removes
  };
  auto step_ahead = [&](Step step) {
    Ahead a;
    if (step == Step::Cut) {
      start_afresh();
      a.s0 = write("s0", MemoryScope::User);
      EXPECT_TRUE(e_->sync().ok());
      e_.reset();
      const fs::path user = fs::path(wal()) / "acme_user.000000.wal";
      write_bytes(user, read_bytes(user) + torn);
      return a;
    }
    if (step == Step::Keep) {
      start_afresh();
      write("s0", MemoryScope::User);
      write("s1", MemoryScope::Org);
      EXPECT_TRUE(e_->sync().ok());
      write("P0", MemoryScope::User);
      a.p = write("P", MemoryScope::Org);
      a.x = write("X", MemoryScope::Org);
      crash({"acme_user"});  // the next open leaves P and X out
      return a;
    }
    const LeftOut lo = lose_p_and_x();
    a.p = lo.p;
    a.x = lo.x;
    // Back in the store (imported, then in a table), their segment
    // collected: the next open retires their frames.
    for (const auto& [id, r] : kept_records(wal())) {
      if (id == lo.x || step == Step::RetireAll) {
        EXPECT_TRUE(e_->import_records({r}).ok());
      }
    }
    const fs::path org = fs::path(wal()) / "acme_org.000000.wal";
    for (int i = 0; i < 8 && fs::exists(org); ++i) {
      write("filler", MemoryScope::User, "other");
      EXPECT_TRUE(drain_store(*e_).ok());
    }
    EXPECT_FALSE(fs::exists(org));
    a.kept = kept_files(wal()).at(0);
    e_.reset();
    return a;
  };
  const std::map<Step, std::string> kinds = {{Step::Retire, ".orphans-"},
                                             {Step::RetireAll, ".orphans-"},
                                             {Step::Keep, ".orphans-"},
                                             {Step::Cut, ".cut-"}};
  // The call that puts the step's file in place (its rename, or the
  // removal of a file left without frames), and the flush the case fails:
  // the file's own before it, the directory's after it.
  using Calls = std::vector<std::pair<FaultEnv::Op, std::string>>;
  auto aimed_at = [&](const KeptFlush& c, const Calls& calls) {
    const std::string& kind = kinds.at(c.step);
    const FaultEnv::Op puts =
        c.step == Step::RetireAll ? FaultEnv::Op::Remove : FaultEnv::Op::Rename;
    size_t at = 0;
    while (at < calls.size() &&
           !(calls[at].first == puts && calls[at].second.find(kind) != std::string::npos))
      ++at;
    EXPECT_LT(at, calls.size()) << "the open did not take the step";
    if (c.op == FaultEnv::Op::Sync)
      while (at > 0 && !(calls[at].first == FaultEnv::Op::Sync &&
                         calls[at].second.find(kind) != std::string::npos))
        --at;
    else
      while (at < calls.size() && calls[at].first != FaultEnv::Op::SyncDir) ++at;
    return at;
  };
  // What the fault matches (as FaultEnv does: a part of the path).
  auto part_of = [&](const KeptFlush& c) {
    return c.op == FaultEnv::Op::Sync ? kinds.at(c.step) : wal();
  };
  auto matches = [&](const KeptFlush& c, const Calls::value_type& call) {
    return call.first == c.op && call.second.find(part_of(c)) != std::string::npos;
  };

  for (const KeptFlush& c : kKeptFlushes) {
    SCOPED_TRACE(c.name);
    [&] {
      // Where the flush falls among the open's calls, learned from the
      // same open met by no fault.
      step_ahead(c.step);
      fault_.log_calls(true);
      e_ = open_faulty();
      e_.reset();
      const auto clean = fault_.calls();
      fault_.log_calls(false);
      const size_t target = aimed_at(c, clean);
      ASSERT_LT(target, clean.size());
      int pass = 0;
      for (size_t i = 0; i < target; ++i) pass += matches(c, clean[i]);

      const Ahead a = step_ahead(c.step);
      const auto before = tree(wal());
      fault_.fail(c.op, EIO, 1, part_of(c), pass);
      fault_.log_calls(true);
      auto refused = try_open_faulty();
      const auto calls = fault_.calls();
      fault_.log_calls(false);
      fault_.clear_faults();
      size_t failed_at = 0;
      for (int seen = 0; failed_at < calls.size(); ++failed_at)
        if (matches(c, calls[failed_at]) && seen++ == pass) break;
      ASSERT_LT(failed_at, calls.size()) << "the open met no fault";
      const std::string flushed = calls[failed_at].second;
      ASSERT_FALSE(refused.ok()) << "the open went on after a failed flush of the log";
      const std::string said = error_text(refused.error());
      EXPECT_TRUE(said.starts_with("Internal error: Failed to reopen WAL: ")) << said;
      EXPECT_NE(said.find("the log takes no more writes: flushing " + flushed +
                          " failed: injected fault on " + flushed),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("copy the whole data directory to a healthy disk"), std::string::npos)
          << said;

      // Nothing of the log was flushed after the failure (the engine's
      // teardown included): not retried, not flushed on.
      for (size_t i = failed_at + 1; i < calls.size(); ++i) {
        const auto& [op, path] = calls[i];
        EXPECT_FALSE((op == FaultEnv::Op::Sync || op == FaultEnv::Op::SyncDir) &&
                     path.starts_with(wal()))
            << "flushed after the failure: " << path;
      }
      // Each file of the log as before, but the one the failed step
      // rewrote or removed; no temporary left.
      auto others = [&](std::map<std::string, FileState> files) {
        files.erase(a.kept.string());
        return files;
      };
      const auto after = tree(wal());
      EXPECT_EQ(others(after), others(before));
      for (const auto& [path, state] : after) EXPECT_FALSE(path.ends_with(".tmp")) << path;

      // Opened again with the fault gone: the repairs as ever.
      e_ = open_faulty();
      ASSERT_TRUE(e_);
      for (const auto& [path, state] : tree(wal())) EXPECT_FALSE(path.ends_with(".tmp")) << path;
      switch (c.step) {
        case Step::Retire:
          EXPECT_TRUE(live(a.x));
          EXPECT_FALSE(live(a.p));
          EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 1u);
          EXPECT_EQ(kept_records(wal()).size(), 1u);
          EXPECT_TRUE(kept_records(wal()).count(a.p));
          break;
        case Step::RetireAll:
          EXPECT_TRUE(live(a.p) && live(a.x));
          EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 0u);
          EXPECT_TRUE(kept_files(wal()).empty());
          break;
        case Step::Keep:
          EXPECT_FALSE(live(a.p) || live(a.x));
          EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 2u);
          EXPECT_EQ(kept_records(wal()).size(), 2u);
          break;
        case Step::Cut: {
          EXPECT_TRUE(live(a.s0));
          EXPECT_EQ(StatsRead(e_->stats().wal_tail_cuts), 1u);
          const std::vector<WalTailCut> cuts = e_->wal().tail_cuts();
          ASSERT_EQ(cuts.size(), 1u);
          EXPECT_EQ(read_bytes(cuts[0].kept), torn);
          break;
        }
      }
      EXPECT_TRUE(e_->sync().ok());
      EXPECT_EQ(e_->wal_flush_failures(), 0u);
    }();
  }
}

}  // namespace
