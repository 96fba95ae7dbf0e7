// sstables/purge.mark: the latest time a compaction purged by, recorded
// before it drops anything. Manifest version 2 (and 3) says the mark was
// made, so a mark that is missing then, or that does not read, refuses the
// open, which changes nothing and names the file and what to put in its
// place. An empty mark stands for "unknown": every deletion counts as old
// enough to have been purged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/export.h"
#include "kept_frames_fixture.h"
#include "wal/wal_frame.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kHour = 3'600'000;

void put_le(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The mark's bytes for `wall_ms`, laid out here byte by byte: magic, wall_ms,
// logical, two zero bytes, CRC-32 of the 20 bytes before it.
std::string mark_bytes(uint64_t wall_ms, uint16_t reserved = 0,
                       std::string_view magic = "VEXLPURG") {
  std::string out(magic);
  put_le(out, wall_ms, 8);
  put_le(out, 0, 2);
  put_le(out, reserved, 2);
  put_le(out, crc32_ieee_portable(out), 4);
  return out;
}

// The time a mark holds, checked against its layout.
uint64_t marked_wall_ms(const std::string& bytes) {
  EXPECT_EQ(bytes.size(), 24u);
  if (bytes.size() != 24) return 0;
  uint64_t wall = 0;
  for (size_t i = 0; i < 8; ++i) wall |= uint64_t{static_cast<uint8_t>(bytes[8 + i])} << (8 * i);
  EXPECT_EQ(bytes, mark_bytes(wall));
  return wall;
}

class PurgeMarkTest : public KeptFramesTest {
 protected:
  fs::path mark() const { return fs::path(data()) / "sstables" / "purge.mark"; }
  fs::path manifest() const { return fs::path(data()) / "sstables" / "manifest.json"; }
  void three_tables() {
    for (int i = 0; i < 3; ++i) {
      write("filler", MemoryScope::User, "other");
      ASSERT_TRUE(drain_store(*e_).ok());
    }
  }
};

TEST_F(PurgeMarkTest, ACompactionRecordsItsPurgeTimeAndTheManifestVersion) {
  three_tables();
  ASSERT_FALSE(fs::exists(mark()));
  EXPECT_NE(read_bytes(manifest()).find("\"version\": 1,"), std::string::npos);
  wall_ms_ += kHour;
  const uint64_t first = wall_ms_;
  compact();
  EXPECT_EQ(marked_wall_ms(read_bytes(mark())), first);
  EXPECT_NE(read_bytes(manifest()).find("\"version\": 3,"), std::string::npos);
  // Raised in place by the next compaction; a clock stepped back lowers
  // nothing.
  wall_ms_ -= 2 * kHour;
  three_tables();
  compact();
  EXPECT_EQ(marked_wall_ms(read_bytes(mark())), first);
  wall_ms_ += 3 * kHour;
  three_tables();
  compact();
  EXPECT_EQ(marked_wall_ms(read_bytes(mark())), wall_ms_.load());
}

TEST_F(PurgeMarkTest, AMarkLostOrDamagedRefusesTheOpenAndChangesNothing) {
  three_tables();
  compact();
  e_.reset();
  const std::string good = read_bytes(mark());
  const std::string copy = dir_.path() + "/mark-copy";
  write_bytes(copy, good);
  std::string flipped = good;
  flipped[9] = static_cast<char>(flipped[9] ^ 1);
  const uint64_t wall = marked_wall_ms(good);
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* found;
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove(mark()); }, "is missing, though manifest.json (version 3)"},
      {"cut short", [&] { write_bytes(mark(), good.substr(0, 23)); },
       "is damaged (it holds 23 bytes, a mark 24)"},
      {"a bit flipped", [&] { write_bytes(mark(), flipped); },
       "is damaged (its CRC-32 does not match)"},
      {"the sync mark's magic", [&] { write_bytes(mark(), mark_bytes(wall, 0, "VEXLSYNC")); },
       "is damaged (it does not begin with VEXLPURG)"},
      {"reserved bytes set", [&] { write_bytes(mark(), mark_bytes(wall, 1)); },
       "is damaged (its bytes 18-19 are not zero)"},
      {"a directory",
       [&] {
         fs::remove(mark());
         fs::create_directory(mark());
       },
       "is damaged (a directory)"},
      {"a link to a copy of it",
       [&] {
         fs::remove(mark());
         fs::create_symlink(copy, mark());
       },
       "is damaged (a symbolic link)"},
      {"a FIFO",
       [&] {
         fs::remove(mark());
         ASSERT_EQ(::mkfifo(mark().c_str(), 0600), 0);
       },
       "is damaged (not a regular file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto tables = tree(data() + "/sstables");
    const auto log = tree(wal());
    auto opened = try_open_faulty();
    ASSERT_FALSE(opened.ok());
    const std::string message = opened.error().message();
    EXPECT_NE(message.find(mark().string() + " " + c.found), std::string::npos) << message;
    EXPECT_NE(message.find("Put back a copy of sstables/purge.mark from a backup"),
              std::string::npos) << message;
    EXPECT_NE(message.find("put an empty file in its place"), std::string::npos) << message;
    EXPECT_EQ(tree(data() + "/sstables"), tables);
    EXPECT_EQ(tree(wal()), log);
    fs::remove_all(mark());
    write_bytes(mark(), good);
    e_ = open_faulty();  // the mark put back
    ASSERT_TRUE(e_);
    e_.reset();
  }
}

// A mark the open cannot open for writing (its permissions, an immutable
// attribute, a file system gone read-only or failing after an I/O error)
// may be intact: the refusal names the error and what to do about it, and
// never calls the mark damaged or offers to give up what it holds; nothing
// is changed, and once the cause is gone the store opens as it was.
TEST_F(PurgeMarkTest, AMarkThatCannotBeOpenedIsNamedByItsErrorAndKept) {
  three_tables();
  compact();
  const EventId r = write("R", MemoryScope::User);
  ASSERT_TRUE(e_->sync().ok());
  e_.reset();
  struct Mark {
    std::string path;
    std::string refusal;  // how the message begins
  };
  const Mark marks[] = {
      {wal() + "/sync.mark", "Failed to reopen WAL: the sync mark "},
      {mark().string(), "purge mark: "},
      {(fs::path(data()) / "sstables" / "compactions.mark").string(), "compactions mark: "},
  };
  struct Error {
    int code;
    const char* remedy;
  };
  const Error errors[] = {{EPERM, "clear its immutable attribute (chattr -i)"},
                          {EACCES, "give that user write access to it"},
                          {EROFS, "\"After an I/O error\""},
                          {EIO, "copy the whole data directory to a healthy disk"}};
  for (const Mark& m : marks) {
    for (const Error& err : errors) {
      SCOPED_TRACE(m.path + " " + std::to_string(err.code));
      const auto tables = tree(data() + "/sstables");
      const auto log = tree(wal());
      fault_.fail(FaultEnv::Op::Open, err.code, 1, m.path);
      auto opened = try_open_faulty();
      fault_.clear_faults();
      ASSERT_FALSE(opened.ok());
      const std::string message = opened.error().message();
      EXPECT_NE(message.find(m.refusal + m.path + " cannot be opened for writing ("),
                std::string::npos)
          << message;
      EXPECT_NE(message.find(std::string(std::strerror(err.code)) + " (os error " +
                             std::to_string(err.code) + ")"),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("though it may be intact: "), std::string::npos) << message;
      EXPECT_NE(message.find(err.remedy), std::string::npos) << message;
      for (const char* gives_up : {"damaged", "empty file", "move it out"})
        EXPECT_EQ(message.find(gives_up), std::string::npos) << message;
      EXPECT_TRUE(tree(data() + "/sstables") == tables);
      EXPECT_TRUE(tree(wal()) == log);
    }
  }
  e_ = open_faulty();
  ASSERT_TRUE(e_);
  EXPECT_TRUE(e_->get(r));
}

// R1 flushed by a compaction, R2 lost with its segment minutes later: the
// chain check reports the gap, and an empty file in place of the mark
// changes that in no way (what the compactions purged is the compactions
// mark's to say); the next compaction keeps the mark at "unknown".
TEST_F(PurgeMarkTest, AnEmptyMarkLeavesTheChainCheckAsItWas) {
  three_tables();
  write("R1", MemoryScope::User);
  ASSERT_TRUE(drain_store(*e_).ok());
  ASSERT_FALSE(e_->manifest().levels()->l1.empty());
  write("filler", MemoryScope::User, "other");
  ASSERT_TRUE(drain_store(*e_).ok());
  wall_ms_ += 5 * 60'000;
  write("R2", MemoryScope::Org);
  const EventId r3 = write("R3", MemoryScope::User);
  ASSERT_TRUE(e_->sync().ok());
  e_.reset();
  ASSERT_TRUE(fs::remove(fs::path(wal()) / "acme_org.000000.wal"));
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "an empty mark" : "the mark");
    if (empty) write_bytes(mark(), "");
    e_ = open_faulty();
    ASSERT_TRUE(e_);
    const ChainVerdict v = e_->recall_consistency_check("acme");
    EXPECT_FALSE(v.intact);
    EXPECT_EQ(v.broken_at, r3.to_string());
    e_.reset();
  }
  e_ = open_faulty();
  three_tables();
  compact();
  EXPECT_EQ(marked_wall_ms(read_bytes(mark())), UINT64_MAX);  // unknown, kept
}

// A directory an earlier build compacted has a level-1 table, no mark and
// manifest version 1. That build purged by a stamp of its clock (here one
// an import moved 23 hours ahead), covered by hlc.json first: the open
// records no less than that, before anything could purge again.
TEST_F(PurgeMarkTest, TheOpenCoversAnEarlierBuildsPurges) {
  CausalRecord r = rec("other", "from a clock ahead");
  r.timestamp = r.write_ts = HybridTimestamp{wall_ms_ + 23 * kHour, 0};
  ASSERT_TRUE(e_->import_records({r}).ok());
  three_tables();
  compact();
  e_.reset();
  fs::remove(mark());
  fs::remove(fs::path(data()) / "sstables" / "compactions.mark");
  std::string text = read_bytes(manifest());
  const size_t at = text.find("\"version\": 3,");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 13, "\"version\": 1,");
  write_bytes(manifest(), text);

  e_ = open_faulty();
  ASSERT_TRUE(e_);
  EXPECT_GE(marked_wall_ms(read_bytes(mark())), wall_ms_ + 23 * kHour);
}

}  // namespace
