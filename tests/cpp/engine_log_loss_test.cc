// Log segments lost by hand or by damage, not by a power loss: recovery
// replays every record that is still intact on disk and lets the chain
// check report the gap, or, where it cannot tell the loss from a power
// loss, keeps what it leaves out in a file beside the log. Nothing that
// was acknowledged ends up both unreadable and deleted.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fault_env.h"
#include "engine/drain.h"
#include "engine/export.h"
#include "engine_fixture.h"
#include "forked_child.h"
#include "wal/sync_mark.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

// Ids of `ids` whose text appears in the file (each log entry names its
// record in its "event_id" field).
std::set<EventId> ids_in(const fs::path& p, const std::vector<EventId>& ids) {
  const std::string bytes = read_bytes(p);
  std::set<EventId> out;
  for (const EventId& id : ids)
    if (bytes.find(id.to_string()) != std::string::npos) out.insert(id);
  return out;
}

std::vector<fs::path> segments_of(const std::string& wal, const std::string& partition) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(wal)) {
    const std::string name = f.path().filename().string();
    if (name.starts_with(partition + ".") && name.ends_with(".wal")) out.push_back(f.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> files_with(const std::string& wal, const std::string& infix) {
  std::vector<std::string> out;
  for (const auto& f : fs::directory_iterator(wal))
    if (f.path().filename().string().find(infix) != std::string::npos)
      out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class LogLossTest : public EngineTest {
 protected:
  std::shared_ptr<StorageEngine> open_with(uint64_t segment_bytes) {
    EngineOptions o;
    o.env = &fault_;
    o.wal_max_segment_bytes = segment_bytes;
    return open(config(), o);
  }
  // Ends the engine as a crash would: nothing more is flushed, so its close
  // vouches for nothing.
  void crash(std::shared_ptr<StorageEngine>& e) {
    fault_.fail(FaultEnv::Op::Sync, EIO, 1 << 20);
    fault_.fail(FaultEnv::Op::SyncDir, EIO, 1 << 20);
    e.reset();
    fault_.clear_faults();
  }
  FaultEnv fault_;  // outlives every engine
  std::string wal() const { return data() + "/wal"; }
  // Where damaged files go, outside the data directory.
  fs::path aside(const fs::path& p) const {
    fs::create_directories(dir_.path() + "/aside");
    return fs::path(dir_.path()) / "aside" / p.filename();
  }
  // Moves the segment out of the log; returns where it went.
  fs::path move_aside(const fs::path& p) const {
    const fs::path to = aside(p);
    fs::rename(p, to);
    return to;
  }
  // Copies the segment out before it is damaged in place.
  fs::path copy_aside(const fs::path& p) const {
    const fs::path to = aside(p);
    fs::copy_file(p, to);
    return to;
  }
};

struct Damage {
  const char* name;
  uint64_t segment_bytes;
  // How the store ended before the damage: a sync covered the records, it
  // was closed cleanly without a sync, or it crashed without either.
  enum Ending { kSynced, kClosed, kCrashed } ending;
  // Damages the closed store's log; returns the files whose records it
  // destroyed (read before the damage).
  std::function<std::vector<fs::path>(const std::string& wal)> apply;
  bool chain_intact;   // what the check says after the open
  bool keeps_orphans;  // recovery leaves intact records out and keeps them
};

// Three scopes of one tenant written round-robin after one drained record:
// every partition's records link to records of the other two.
TEST_F(LogLossTest, IntactRecordsOfOtherSegmentsAreReplayedOrKept) {
  constexpr uint64_t kOneSegment = uint64_t{1} << 26, kSmall = 4000;
  auto remove_all_of = [this](const std::string& partition) {
    return [this, partition](const std::string& wal) {
      std::vector<fs::path> moved;
      for (const fs::path& p : segments_of(wal, partition)) moved.push_back(move_aside(p));
      return moved;
    };
  };
  // The same damage with the sync mark gone too: what recovery can tell
  // from the segments alone.
  auto without_mark = [](std::function<std::vector<fs::path>(const std::string&)> damage) {
    return [damage](const std::string& wal) {
      fs::remove(fs::path(wal) / SyncMark::kFileName);
      return damage(wal);
    };
  };
  auto middle_of = [this](const std::string& partition) {
    return [this, partition](const std::string& wal) {
      return std::vector<fs::path>{move_aside(segments_of(wal, partition).at(1))};
    };
  };
  auto empty_middle_of = [this](const std::string& partition) {
    return [this, partition](const std::string& wal) {
      const fs::path p = segments_of(wal, partition).at(1);
      const fs::path before = copy_aside(p);
      fs::resize_file(p, 0);
      return std::vector<fs::path>{before};
    };
  };
  const std::vector<Damage> cases = {
      {"one scope's only segment removed", kOneSegment, Damage::kSynced,
       remove_all_of("acme_workspace"), false, false},
      {"a middle segment of a partition removed", kSmall, Damage::kSynced,
       middle_of("acme_user"), false, false},
      {"a closed segment emptied", kSmall, Damage::kSynced, empty_middle_of("acme_org"),
       false, false},
      {"the newest segment damaged from near its start", kSmall, Damage::kSynced,
       [this](const std::string& wal) {
         const fs::path p = segments_of(wal, "acme_workspace").back();
         const fs::path before = copy_aside(p);
         std::string bytes = read_bytes(p);
         std::fill(bytes.begin() + 6, bytes.end(), '\0');
         write_bytes(p, bytes);
         return std::vector<fs::path>{before};
       },
       false, false},
      // Without the sync mark nothing tells the loss from a power loss; no
      // intact record is left out for it, and the chain check reports it.
      {"one scope's only segment removed, no sync mark", kOneSegment, Damage::kSynced,
       without_mark(remove_all_of("acme_workspace")), false, false},
      // Losses no power loss leaves are told from the segments themselves.
      {"a middle segment removed, no sync mark", kSmall, Damage::kSynced,
       without_mark(middle_of("acme_workspace")), false, false},
      {"a closed segment emptied, no sync mark", kSmall, Damage::kSynced,
       without_mark(empty_middle_of("acme_org")), false, false},
      {"a partition whose scope the tables hold removed, no sync mark", kOneSegment,
       Damage::kSynced, without_mark(remove_all_of("acme_user")), false, false},
      // A clean close flushed every partition, and vouches for it as a sync.
      {"not synced, closed: one scope's only segment removed", kOneSegment, Damage::kClosed,
       remove_all_of("acme_workspace"), false, false},
      {"not synced, crashed: the segment lost as a power loss would", kOneSegment,
       Damage::kCrashed, remove_all_of("acme_workspace"), true, true},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::remove_all(dir_.path() + "/aside");
    fault_.forget(dir_.path());
    auto e = open_with(c.segment_bytes);
    std::vector<EventId> ids;
    ids.push_back(e->write_auto(rec("acme", "drained")).value());
    drain(*e);
    const MemoryScope scopes[] = {MemoryScope::Workspace, MemoryScope::User, MemoryScope::Org};
    for (int i = 0; i < 24; ++i) {
      CausalRecord r = rec("acme", "r" + std::to_string(i));
      r.scope = scopes[i % 3];
      ids.push_back(e->write_auto(std::move(r)).value());
    }
    if (c.ending == Damage::kSynced) {
      ASSERT_TRUE(e->sync().ok());
    }
    if (c.ending == Damage::kCrashed)
      crash(e);
    else
      e.reset();

    std::set<EventId> destroyed;
    for (const fs::path& p : c.apply(wal())) destroyed.merge(ids_in(p, ids));
    destroyed.erase(ids[0]);  // also in a table
    ASSERT_FALSE(destroyed.empty());

    e = open_with(c.segment_bytes);
    ASSERT_TRUE(e);
    // Intact records are readable, or (where a power loss cannot be ruled
    // out) kept beside the log with the chain left whole.
    std::set<EventId> readable, unreadable;
    for (const EventId& id : ids) (e->get(id) ? readable : unreadable).insert(id);
    for (const EventId& id : destroyed) EXPECT_FALSE(readable.count(id)) << id.to_string();
    const std::vector<std::string> kept = files_with(wal(), ".orphans-");
    if (c.keeps_orphans) {
      EXPECT_GT(unreadable.size(), destroyed.size());
      EXPECT_FALSE(kept.empty());
      EXPECT_EQ(StatsRead(e->stats().wal_recovery_orphans), unreadable.size() - destroyed.size());
    } else {
      EXPECT_EQ(unreadable, destroyed);
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(StatsRead(e->stats().wal_recovery_orphans), 0u);
    }
    ChainVerdict v = e->recall_consistency_check("acme");
    EXPECT_EQ(v.intact, c.chain_intact) << v.reason.value_or("");
    if (!c.chain_intact) {
      // Broken at the first readable record written after a destroyed one.
      const auto first_lost =
          std::find_if(ids.begin(), ids.end(), [&](const EventId& id) { return destroyed.count(id); });
      const auto next = std::find_if(first_lost, ids.end(),
                                     [&](const EventId& id) { return readable.count(id); });
      EXPECT_EQ(v.broken_at, next == ids.end() ? "" : next->to_string());
      EXPECT_EQ(v.reason, std::string(kChainRecordsMissing));
    }

    // A write, a drain (which collects segments) and a reopen change none
    // of it: what was readable still is, and every record left out is
    // still in a kept file.
    const EventId later = e->write_auto(rec("acme", "later")).value();
    ASSERT_TRUE(e->sync().ok());
    ASSERT_TRUE(drain_store(*e).ok());
    e.reset();
    e = open_with(c.segment_bytes);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->get(later));
    for (const EventId& id : readable) EXPECT_TRUE(e->get(id)) << id.to_string();
    EXPECT_EQ(e->recall_consistency_check("acme").intact, c.chain_intact);
    std::set<EventId> in_files;
    for (const auto& f : fs::directory_iterator(wal())) in_files.merge(ids_in(f.path(), ids));
    for (const EventId& id : unreadable)
      if (!destroyed.count(id)) {
        EXPECT_FALSE(e->get(id)) << id.to_string();
        EXPECT_TRUE(in_files.count(id)) << "left out and deleted: " << id.to_string();
      }
    EXPECT_EQ(files_with(wal(), ".orphans-"), kept);
  }
}

}  // namespace

namespace {

// A deletion mark is stamped, then appended; a write of the same partition
// can be stamped later and appended first, and a roll can fall between the
// two. The later segment then holds the older stamp, and a flush can cover
// it while the earlier segment still holds an entry above the watermark.
// Collection must not delete the later one alone: the gap in the numbers
// would read, at the next open, as a segment lost by hand.
TEST_F(LogLossTest, ASegmentIsNotCollectedBeforeAnEarlierOne) {
  auto e = open_with(1);  // every append rolls: one frame a segment
  const EventId x = e->write_auto(rec("acme", "x")).value();
  drain(*e);
  // Stamped s1, appended last, and marked in a memtable of its own.
  const TxnId txn = e->txn_manager().begin();
  std::thread writer;
  fault_.on_pause_point(std::string(StorageEngine::kMarkStamped), [&] {
    const std::shared_ptr<MemTable> before = e->active_snapshot();
    // Another writer: stamped s2 > s1, appended first, then a rotation
    // (whose flush waits for the mark to finish and finds nothing it may
    // flush yet: the write is not committed).
    writer = std::thread([&] {
      EXPECT_TRUE(e->write(txn, rec("acme", "s2")).ok());
      e->rotate_memtable(true);
    });
    while (e->active_snapshot() == before) std::this_thread::yield();
  });
  ASSERT_TRUE(e->soft_delete(x).ok());
  writer.join();
  e->rotate_memtable(true);  // the mark's memtable is frozen after the write's
  ASSERT_EQ(e->frozen_snapshot().size(), 2u);
  ASSERT_TRUE(e->commit_txn(txn).ok());
  const EventId t = e->write_auto(rec("acme", "t")).value();  // closes the mark's segment
  ASSERT_TRUE(*e->flush_oldest_frozen_memtable());  // the write: covered up to s1 - 1
  ASSERT_TRUE(*e->flush_oldest_frozen_memtable());  // the mark: covered up to s1
  e.reset();
  e = open_with(1);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->wal().tenants_with_lost_segments().empty())
      << e->wal().tenants_with_lost_segments().begin()->second;
  EXPECT_TRUE(e->get(x)->deleted_at);
  EXPECT_TRUE(e->get(t));
  EXPECT_TRUE(e->recall_consistency_check("acme").intact);
}

}  // namespace

namespace {

// A closed segment moved out of the log by hand and put back (the README's
// way back), its bytes not yet on stable storage: the open that replays its
// records shows them, and a sync then vouches for them, so that open makes
// the segment durable first. A power loss after the sync keeps them.
TEST_F(LogLossTest, RecordsReplayedFromASegmentPutBackOutliveAPowerLossAfterASync) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed log" : "no key");
    fs::remove_all(data());
    fs::remove_all(dir_.path() + "/aside");
    fault_.forget(dir_.path());
    VexlConfig c = config();
    if (keyed) c.wal_hmac_key = "00112233445566778899aabbccddeeff";
    EngineOptions o;
    o.env = &fault_;
    o.wal_max_segment_bytes = 2048;
    auto e = open(c, o);
    std::vector<EventId> ids;
    for (int i = 0; i < 24; ++i) {
      CausalRecord r = rec("acme", "record " + std::to_string(i));
      r.scope = MemoryScope::Org;
      ids.push_back(e->write_auto(std::move(r)).value());
    }
    ASSERT_TRUE(e->sync().ok());
    e.reset();
    const std::vector<fs::path> segments = segments_of(wal(), "acme_org");
    ASSERT_GE(segments.size(), 3u);
    const fs::path lost = segments[1];  // closed, with segments on both sides
    const std::set<EventId> held = ids_in(lost, ids);
    ASSERT_FALSE(held.empty());
    const fs::path moved = move_aside(lost);
    e = open(c, o);
    for (const EventId& id : held) EXPECT_FALSE(e->get(id));
    e.reset();

    // Copied back: its name and bytes are in the page cache only.
    fs::copy_file(moved, lost);
    fault_.note_size(lost.string(), 0, true);
    e = open(c, o);
    for (const EventId& id : held) EXPECT_TRUE(e->get(id)) << id.to_string();
    ASSERT_TRUE(e->sync().ok());
    crash(e);
    fault_.crash();

    e = open(c, o);
    for (const EventId& id : ids) EXPECT_TRUE(e->get(id)) << id.to_string();
    e.reset();
  }
}

}  // namespace

namespace {

// A collected segment put back from a copy, as the README's remedy for a
// lost segment has it, in the forms a copy comes in: a symbolic link to
// the copy, a copy read-only for the user who opens the store (as a backup
// keeps it), an immutable copy. The open reads it (following a link, with
// read access) and must make it durable before it shows its records: the
// flush needs no more than the read, so the store opens with every record,
// twice, and a drain collects the segment (an immutable one once its flag
// is cleared: nothing can delete it before).
enum class PutBack { Link, ReadOnly, Immutable };

class SegmentPutBackTest : public EngineTest, public ::testing::WithParamInterface<PutBack> {
 protected:
  // What the opens found: 0 when sound, else which check failed.
  int open_twice_and_drain(const EventId& x, const EventId& y, const fs::path& segment,
                           bool collected) {
    for (int round = 0; round < 2; ++round) {
      auto e = try_open(config());
      if (!e.ok()) {
        std::fprintf(stderr, "open %d refused: %s\n", round + 1, e.error().message().c_str());
        return 10 + round;
      }
      if (!(*e)->get(x) || !(*e)->get(y)) return 20 + round;
    }
    auto e = try_open(config());
    if (!e.ok() || !drain_store(**e).ok()) return 30;
    e->reset();
    if (fs::exists(fs::symlink_status(segment)) == collected) return 31;
    return 0;
  }
};

// Sets and clears the immutable flag of a file (root, on a file system that
// has the flag).
bool set_immutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

TEST_P(SegmentPutBackTest, OpensWithEveryRecordAndIsCollected) {
  const PutBack kind = GetParam();
  const std::string wal = data() + "/wal";
  const fs::path segment = fs::path(wal) / "acme_org.000000.wal";
  const fs::path copy = dir_.file("segment-copy.wal");
  EventId x, y;
  {
    auto e = open(config());
    CausalRecord r = rec("acme", "X");
    r.scope = MemoryScope::Org;
    x = e->write_auto(std::move(r)).value();
    ASSERT_TRUE(e->sync().ok());
    fs::copy_file(segment, copy);
    ASSERT_TRUE(drain_store(*e).ok());
    ASSERT_FALSE(fs::exists(segment));  // collected
    r = rec("acme", "Y");
    r.scope = MemoryScope::Org;
    y = e->write_auto(std::move(r)).value();
    ASSERT_TRUE(e->sync().ok());
  }  // the next open replays Y

  switch (kind) {
    case PutBack::Link:
      fs::create_symlink(copy, segment);
      EXPECT_EQ(open_twice_and_drain(x, y, segment, true), 0);
      EXPECT_TRUE(fs::exists(copy));  // the link went, not what it named
      break;
    case PutBack::ReadOnly: {
      fs::copy_file(copy, segment);
      fs::permissions(segment, fs::perms::owner_read | fs::perms::group_read |
                                   fs::perms::others_read);
      if (::geteuid() != 0) {
        EXPECT_EQ(open_twice_and_drain(x, y, segment, true), 0);
        break;
      }
      // Root writes a read-only file all the same: the store is given to
      // another user, whose process opens it.
      const uid_t nobody = 65534;
      fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                       fs::perms::others_exec);
      ASSERT_EQ(::chown(data().c_str(), nobody, nobody), 0);
      for (const auto& f : fs::recursive_directory_iterator(data()))
        ASSERT_EQ(::lchown(f.path().c_str(), nobody, nobody), 0) << f.path();
      const int status = exit_status_in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
          return 2;
        return open_twice_and_drain(x, y, segment, true);
      });
      EXPECT_EQ(status, 0);
      break;
    }
    case PutBack::Immutable: {
      fs::copy_file(copy, segment);
      if (!set_immutable(segment, true)) {
        fs::remove(segment);
        GTEST_SKIP() << "the immutable flag cannot be set here (root on a file system that "
                        "has it is needed)";
      }
      // Cleared on every way out, or the test's directory would stay.
      struct Cleared {
        fs::path p;
        ~Cleared() { (void)set_immutable(p, false); }
      } cleared{segment};
      EXPECT_EQ(open_twice_and_drain(x, y, segment, false), 0);
      ASSERT_TRUE(set_immutable(segment, false));
      EXPECT_EQ(open_twice_and_drain(x, y, segment, true), 0);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SegmentPutBackTest,
                         ::testing::Values(PutBack::Link, PutBack::ReadOnly, PutBack::Immutable),
                         [](const ::testing::TestParamInfo<PutBack>& info) {
                           switch (info.param) {
                             case PutBack::Link: return "ASymbolicLinkToACopy";
                             case PutBack::ReadOnly: return "ACopyReadOnlyForItsUser";
                             case PutBack::Immutable: return "AnImmutableCopy";
                           }
                           return "";
                         });

}  // namespace
