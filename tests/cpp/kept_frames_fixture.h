// A store whose power loss left records out, their frames kept beside the
// log: the fixtures the tests of kept frames share.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/drain.h"
#include "power_loss_fixture.h"
#include "wal/wal_frame.h"

namespace vexl_test {

namespace fs = std::filesystem;
using namespace vexl;  // the fixtures speak of the engine's types throughout

inline std::vector<fs::path> kept_files(const std::string& wal) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(wal))
    if (f.path().filename().string().find(".orphans-") != std::string::npos)
      out.push_back(f.path());
  return out;
}

// The records the kept files hold, each as its newest Insert frame has it:
// what a reader of the files (the README's bring_back) would import.
inline std::map<EventId, CausalRecord> kept_records(const std::string& wal,
                                                   const WalHmacKey& key = WalHmacKey{}) {
  std::map<EventId, CausalRecord> out;
  for (const fs::path& p : kept_files(wal))
    for (const WalEntry& e : read_frame_run(read_bytes(p), key).entries)
      if (e.operation == WalOperation::Insert)
        out.insert_or_assign(e.event_id, parse_record(e.data).value());
  return out;
}

enum class Removal { SoftDelete, Rollback, RetryDeleted, PredecessorToo };
enum class WayBack { Import, SegmentPutBack };

class KeptFramesTest : public PowerLossTest {
 protected:
  static constexpr uint64_t kDay = StorageEngine::kTombstoneRetentionSecs * 1000;
  static constexpr uint64_t kMinute = 60'000, kHour = 60 * kMinute;

  void reopen() {
    e_.reset();
    e_ = open_faulty();
  }
  std::string wal() const { return data() + "/wal"; }
  // The store closed, every segment of the partition `prefix` ("acme_org")
  // moved out of the log as the README's step 5 says, and opened again.
  void lose_partition(const std::string& prefix) {
    e_.reset();
    size_t moved = 0;
    for (const auto& f : fs::directory_iterator(wal()))
      if (f.path().filename().string().starts_with(prefix + ".")) moved += fs::remove(f.path());
    ASSERT_GT(moved, 0u);
    e_ = open_faulty();
    ASSERT_TRUE(e_);
  }
  // The records the kept files hold, read under the log's key.
  std::map<EventId, CausalRecord> kept_now() const {
    return kept_records(wal(), wal_key_ ? WalHmacKey::from_hex(*wal_key_).value() : WalHmacKey{});
  }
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
    start_afresh();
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

  // In a fresh store, after a sync: P0 to scope user, P and X to org, L to
  // workspace, Q to org; one chain P0 <- P <- X <- L <- Q. The power loss
  // keeps org's tail and drops user's and workspace's, so the open leaves
  // P, X and Q out, their frames kept in one file; drains then collect the
  // segment they came from, so that file is their only copy. P and X can
  // come back with P0; Q, whose predecessor L is lost for good, stays out.
  struct ThreeLeftOut {
    EventId p0, p, x, q;
    CausalRecord p0_record;  // as stored before the power loss
    fs::path user_segment;
    std::string user_with_p0;
  };
  ThreeLeftOut lose_p_x_and_q() {
    start_afresh();
    ThreeLeftOut lo;
    write("s0", MemoryScope::User);
    write("s1", MemoryScope::Org);
    EXPECT_TRUE(e_->sync().ok());
    lo.p0 = write("P0", MemoryScope::User);
    lo.p = write("P", MemoryScope::Org);
    lo.x = write("X", MemoryScope::Org, "acme", "job-1");
    write("L", MemoryScope::Workspace);
    lo.q = write("Q", MemoryScope::Org);
    lo.p0_record = *e_->get(lo.p0);
    lo.user_segment = fs::path(wal()) / "acme_user.000000.wal";
    lo.user_with_p0 = read_bytes(lo.user_segment);
    crash({"acme_user", "acme_workspace"});
    e_ = open_faulty();
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 3u);
    const WalHmacKey key = wal_key_ ? WalHmacKey::from_hex(*wal_key_).value() : WalHmacKey{};
    EXPECT_EQ(kept_records(wal(), key).size(), 3u);
    const fs::path org_segment = fs::path(wal()) / "acme_org.000000.wal";
    for (int i = 0; i < 8 && fs::exists(org_segment); ++i) {
      write("filler", MemoryScope::User, "other");
      EXPECT_TRUE(drain_store(*e_).ok());
    }
    EXPECT_FALSE(fs::exists(org_segment));
    return lo;
  }
  // The process dies with nothing more reaching the disk, then the power
  // goes: the files whose path holds one of `lost` fall back to what was
  // flushed.
  void crash(const std::vector<std::string>& lost) {
    fault_.fail(FaultEnv::Op::Sync, EIO, 1 << 20);
    fault_.fail(FaultEnv::Op::SyncDir, EIO, 1 << 20);
    e_.reset();
    for (const std::string& part : lost) fault_.crash(part);
    fault_.clear_faults();
  }
  size_t times_listed(const EventId& id) {
    size_t n = 0;
    for (const CausalRecord& r : e_->scan("acme", std::nullopt, std::nullopt, 1'000'000))
      n += r.event_id == id;
    return n;
  }
};

}  // namespace vexl_test
