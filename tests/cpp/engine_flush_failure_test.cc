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
#include <string>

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

}  // namespace
