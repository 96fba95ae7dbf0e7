#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/fault_env.h"
#include "storage/checkpoint.h"
#include "temp_dir.h"

using namespace vexl;
using namespace vexl::checkpoint;
namespace fs = std::filesystem;

namespace {

class CheckpointTest : public ::testing::Test {
 protected:
  vexl_test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

CheckpointManifest sample() {
  CheckpointManifest m;
  m.checkpoint_id = 7;
  m.sstable_seq = 2;
  m.dag_saved = true;
  m.hwm_wall_ms = 123;
  m.hwm_logical = 4;
  m.frozen_flushed = 1;
  return m;
}

TEST_F(CheckpointTest, MissingUnreadableAndDamagedCheckpoints) {
  Env& env = Env::posix();
  auto none = load_manifest(env, dir_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(write_checkpoint(env, dir_, sample()).ok());
  auto back = load_manifest(env, dir_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, sample());
  EXPECT_FALSE(fs::exists(dir_ + "/checkpoint.tmp"));

  ASSERT_TRUE(env.open_writable(dir_ + "/checkpoint.json", {true, false, true}).value()
                  ->append("{not json")
                  .ok());
  auto damaged = load_manifest(env, dir_);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().text.find("at line 1 column"), std::string::npos);

  ASSERT_TRUE(env.open_writable(dir_ + "/checkpoint.json", {true, false, true}).value()
                  ->append("{\"x\":\"\xff\"}")
                  .ok());
  EXPECT_FALSE(load_manifest(env, dir_).ok());
}

TEST_F(CheckpointTest, FailedWriteKeepsThePreviousCheckpoint) {
  FaultEnv env;
  ASSERT_TRUE(write_checkpoint(env, dir_, sample()).ok());
  CheckpointManifest next = sample();
  next.checkpoint_id = 8;
  for (FaultEnv::Op op : {FaultEnv::Op::Write, FaultEnv::Op::Sync, FaultEnv::Op::Rename,
                          FaultEnv::Op::SyncDir}) {
    env.fail(op, EIO);
    auto r = write_checkpoint(env, dir_, next);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("Internal error: checkpoint manifest: ", 0), 0u)
        << r.error().message();
    env.clear_faults();
    if (op != FaultEnv::Op::SyncDir) {
      EXPECT_EQ(load_manifest(env, dir_)->value(), sample());
    }
  }
  // A successful write is flushed before it reports success: a power loss
  // right after it keeps the whole new record.
  ASSERT_TRUE(write_checkpoint(env, dir_, next).ok());
  env.crash();
  EXPECT_EQ(load_manifest(env, dir_)->value(), next);
}

TEST(SnapshotIds, Validation) {
  struct Case {
    std::string id;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"", "snapshot_id must be 1-256 characters"},
      {std::string(257, 'a'), "snapshot_id must be 1-256 characters"},
      {std::string(256, 'a'), nullptr},
      {".", "invalid snapshot_id"},
      {"..", "invalid snapshot_id"},
      {"a/b", "snapshot_id may only contain alphanumeric characters, hyphens, and underscores"},
      {"a.b", "snapshot_id may only contain alphanumeric characters, hyphens, and underscores"},
      {"a b", "snapshot_id may only contain alphanumeric characters, hyphens, and underscores"},
      {"caf\xc3\xa9", "snapshot_id may only contain alphanumeric characters, hyphens, and underscores"},
      {"snap-2f1c0e7e-8a55-4c3b-9d4c-0b6f8c1d2e3f", nullptr},
      {"A_z-09", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_snapshot_id(c.id);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error().text, c.error);
    } else {
      EXPECT_TRUE(r.ok()) << c.id;
    }
  }
  std::string id = new_snapshot_id();
  ASSERT_EQ(id.size(), 41u);
  EXPECT_EQ(id.substr(0, 5), "snap-");
  EXPECT_EQ(id[5 + 14], '4');  // version nibble
  EXPECT_NE(std::string("89ab").find(id[5 + 19]), std::string::npos);
  EXPECT_TRUE(validate_snapshot_id(id).ok());
  EXPECT_NE(new_snapshot_id(), id);
}

TEST_F(CheckpointTest, SnapshotsRoundTripAndBadIdsTouchNothing) {
  Env& env = Env::posix();
  NamedSnapshot s{new_snapshot_id(), "n", std::nullopt, 5, 1, "acme", 3};
  ASSERT_TRUE(write_snapshot(env, dir_, s).ok());
  auto back = load_snapshot(env, dir_, s.snapshot_id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, s);
  auto missing = load_snapshot(env, dir_, "snap-nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(load_snapshot(env, dir_, "../checkpoint").ok());
  EXPECT_EQ(snapshot_path("/d", "x"), "/d/snapshots/x.json");
}

TEST_F(CheckpointTest, FailedSnapshotRenameLeavesNoTemporaryFile) {
  FaultEnv env;
  NamedSnapshot s{new_snapshot_id(), "n", std::string("d"), 5, 1, "acme", 3};
  env.fail(FaultEnv::Op::Rename, EIO);
  auto r = write_snapshot(env, dir_, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Internal error: failed to save snapshot: ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(dir_ + "/snapshots"));
}

}  // namespace
