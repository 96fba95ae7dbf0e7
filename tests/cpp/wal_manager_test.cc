#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fault_env.h"
#include "wal/wal_manager.h"
#include "forked_child.h"
#include "kept_flushes.h"
#include "temp_dir.h"

using namespace vexl;
namespace fs = std::filesystem;

namespace {

// A store directory whose log lives in wal/.
class TempDir : public vexl_test::TempDir {
 public:
  std::string wal(const std::string& name = "") const {
    return name.empty() ? file("wal") : file("wal/" + name);
  }
};

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir))
    m[e.path().filename().string()] = *Env::posix().read_file(e.path().string());
  return m;
}
void write(const std::string& path, const std::string& bytes) {
  auto f = Env::posix().open_writable(path, OpenOptions{true, false, true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->append(bytes).ok());
}
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

WalEntry entry(const std::string& tenant, MemoryScope scope, uint64_t wall, uint64_t tag = 0) {
  WalEntry e;
  e.sequence = 12345;  // replaced by append
  e.timestamp = {wall, 0};
  EventId::Bytes b{};
  b[0] = static_cast<uint8_t>(tag);
  b[15] = static_cast<uint8_t>(wall);
  e.event_id = EventId(b);
  e.tenant_id = tenant;
  e.scope = scope;
  e.data = "{\"w\":" + std::to_string(wall) + "}";
  return e;
}

std::unique_ptr<WalManager> open(Env& env, const TempDir& d,
                                 std::optional<std::string> key = std::nullopt,
                                 WalOptions o = {}) {
  auto m = WalManager::open_log(env, d.path(), key, o);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().error.message() + " " + m.error().path);
  return m.ok() ? std::move(m).value() : nullptr;
}

// A log of `d`, one frame appended to the user scope of each of `tenants`
// in turn (stamped 1, 2, ...), none flushed.
std::unique_ptr<WalManager> log_of(Env& env, const TempDir& d,
                                   const std::vector<std::string>& tenants) {
  auto m = open(env, d);
  if (!m) return m;
  uint64_t wall = 1;
  for (const std::string& tenant : tenants)
    EXPECT_TRUE(m->append(entry(tenant, MemoryScope::User, wall++)).ok());
  return m;
}

TEST(WalManager, FirstAppendsCreateThePartition) {
  TempDir d;
  auto m = open(Env::posix(), d);
  ASSERT_TRUE(m);
  EXPECT_EQ(mode_of(d.wal()), 0700u);
  EXPECT_EQ(m->partition_count(), 0u);
  EXPECT_EQ(*m->append(entry("acme", MemoryScope::User, 1)), 0u);
  EXPECT_EQ(*m->append(entry("acme", MemoryScope::User, 2)), 1u);
  EXPECT_EQ(*m->append(entry("acme", MemoryScope::Org, 3)), 0u);
  EXPECT_EQ(m->partition_count(), 2u);
  EXPECT_EQ(mode_of(d.wal("acme_user.000000.wal")), 0600u);
  EXPECT_EQ(m->total_bytes(), fs::file_size(d.wal("acme_user.000000.wal")) +
                                  fs::file_size(d.wal("acme_org.000000.wal")));
}

TEST(WalManager, InvalidTenantRefusedBeforeAnyFile) {
  TempDir d;
  auto m = open(Env::posix(), d);
  for (std::string t : {std::string(""), std::string("bad name"), std::string("../x"),
                        std::string("a.b"), std::string(129, 'a')}) {
    SCOPED_TRACE(t);
    auto r = m->append(entry(t, MemoryScope::User, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.code(), VexlError::Code::InvalidTenantId);
  }
  EXPECT_TRUE(fs::is_empty(d.wal()));
  EXPECT_EQ(m->partition_count(), 0u);
  EXPECT_TRUE(m->append(entry(std::string(128, 'a'), MemoryScope::User, 1)).ok());
}

TEST(WalManager, KeyTextErrors) {
  TempDir d;
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Internal error: WAL HMAC key: HMAC key must not be empty"},
      {"abc", "Internal error: WAL HMAC key: invalid HMAC hex key: odd-length hex string"},
      {"xy", "Internal error: WAL HMAC key: invalid HMAC hex key: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto m = WalManager::open_log(Env::posix(), d.path(), std::string(c.text));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().error.message(), c.message);
  }
}

TEST(WalManager, DiscoveryFromFileNames) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, MemoryScope>> parsed;
  } cases[] = {
      {"acme_team_org.000004.wal", std::make_pair(std::string("acme_team"), MemoryScope::Org)},
      {"acme_public_template.000000.wal",
       std::make_pair(std::string("acme"), MemoryScope::PublicTemplate)},
      {"a_workspace_user.000001.wal",
       std::make_pair(std::string("a_workspace"), MemoryScope::User)},
      {"acme_user.wal", std::nullopt},
      {"acme.000001.wal", std::nullopt},
      {"notes.txt", std::nullopt},
      {".000001.wal", std::nullopt},
      {"_user.000001.wal", std::nullopt},          // empty tenant
      {"a b_user.000001.wal", std::nullopt},       // tenant not valid
      {"acme_user.000001.wal.bak", std::nullopt},
      {"acme_user.99999999999999999999.wal", std::nullopt},  // above 2^64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_segment_name(c.name);
    ASSERT_EQ(p.has_value(), c.parsed.has_value());
    if (p) {
      EXPECT_EQ(p->tenant, c.parsed->first);
      EXPECT_EQ(p->scope, c.parsed->second);
    }
  }
  TempDir d;
  fs::create_directories(d.wal());
  write(d.wal("acme_user.000000.wal"), "");
  write(d.wal("acme_user.000001.wal"), "");
  write(d.wal("a b_user.000001.wal"), "junk");
  write(d.wal("notes.txt"), "junk");
  auto m = open(Env::posix(), d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->partition_count(), 1u);
  m->for_each_partition([](WalPartition& p) { EXPECT_EQ(p.active_segment(), 1u); });
}

TEST(WalManager, CorruptionFailsOpenAndChangesNoFile) {
  TempDir d;
  {
    auto m = open(Env::posix(), d);
    for (uint64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, i)).ok());
      ASSERT_TRUE(m->append(entry("beta", MemoryScope::User, i)).ok());
    }
  }
  // acme has a torn tail (repairable), beta damage followed by a valid frame.
  const std::string acme = d.wal("acme_user.000000.wal"), beta = d.wal("beta_user.000000.wal");
  std::string a = *Env::posix().read_file(acme), b = *Env::posix().read_file(beta);
  write(acme, a + "torn");
  const size_t third = b.size() / 3;
  b[third + 10] ^= 1;
  write(beta, b);
  const auto before = snapshot(d.wal());
  auto m = WalManager::open_log(Env::posix(), d.path(), std::nullopt);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().error.code(), VexlError::Code::WalCorruption);
  EXPECT_EQ(m.error().error.message(), "WAL corruption detected at offset " +
                                          std::to_string(third) + " in " + beta +
                                          " (CRC mismatch followed by a valid frame)");
  EXPECT_EQ(m.error().path, beta);
  EXPECT_EQ(snapshot(d.wal()), before);
}

TEST(WalManager, SequencesContinueAfterRestartFromTheHighest) {
  TempDir d;
  {
    auto m = open(Env::posix(), d);
    for (uint64_t i = 0; i < 4; ++i)
      ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, i)).ok());
  }
  auto m = open(Env::posix(), d);
  EXPECT_EQ(*m->append(entry("acme", MemoryScope::User, 9)), 4u);
}

TEST(WalManager, ConcurrentAppendsFileOrderIsSequenceOrder) {
  TempDir d;
  auto m = open(Env::posix(), d, std::nullopt, WalOptions{4096});
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Half the threads share one partition created concurrently.
        auto tenant = t % 2 ? "shared" : "solo" + std::to_string(t);
        ASSERT_TRUE(m->append(entry(tenant, MemoryScope::User, i, t)).ok());
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m->partition_count(), 3u);
  m->for_each_partition([&](WalPartition& p) {
    auto numbers = WalPartition::list_segments(Env::posix(), d.wal(), p.tenant(), p.scope(), {});
    std::vector<uint64_t> seqs;
    for (uint64_t n : *numbers) {
      auto es = WalPartition::read_all_with_hmac(Env::posix(), p.segment_path(n), {});
      for (const auto& e : *es) seqs.push_back(e.sequence);
    }
    const size_t want = p.tenant() == "shared" ? 2 * kEach : kEach;
    ASSERT_EQ(seqs.size(), want);
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
    EXPECT_GT(numbers->size(), 1u);  // rolled under concurrency
  });
}

TEST(WalManager, GcDeletesOnlyCoveredClosedSegments) {
  TempDir d;
  const WalOptions small{300};
  auto m = open(Env::posix(), d, std::nullopt, small);
  // Segments of about two entries each: walls 10,11 | 12,13 | 14,15 | 16 (active).
  for (uint64_t w = 10; w < 17; ++w)
    ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, w)).ok());
  uint64_t active = 0;
  m->for_each_partition([&](WalPartition& p) { active = p.active_segment(); });
  ASSERT_GE(active, 2u);
  auto seg = [&](uint64_t n) {
    return d.wal(WalPartition::segment_name("acme", MemoryScope::User, n));
  };
  const uint64_t total = m->total_bytes();
  EXPECT_EQ(*m->gc_segments_before({9, 0}), 0u);  // older than everything
  EXPECT_EQ(m->total_bytes(), total);
  const uint64_t s0 = fs::file_size(seg(0));
  // Segment 0's newest entry equals the watermark exactly: deleted.
  auto first = WalPartition::read_all_with_hmac(Env::posix(), seg(0), {});
  EXPECT_EQ(*m->gc_segments_before(first->back().timestamp), 1u);
  EXPECT_FALSE(fs::exists(seg(0)));
  EXPECT_EQ(m->total_bytes(), total - s0);
  // Segments this log closed itself are known without reading them: damage
  // that appears later cannot make them hold anything newer.
  std::string s1 = *Env::posix().read_file(seg(1));
  write(seg(1), s1 + "xx");
  EXPECT_EQ(*m->gc_segments_before({1000, 0}), active - 1);  // all but the active one
  EXPECT_FALSE(fs::exists(seg(1)));
  EXPECT_TRUE(fs::exists(seg(active)));
}

TEST(WalManager, GcReadsSegmentsOfEarlierRunsAndKeepsDamagedOnes) {
  TempDir d;
  const WalOptions small{300};
  uint64_t active = 0;
  {
    auto m = open(Env::posix(), d, std::nullopt, small);
    for (uint64_t w = 10; w < 17; ++w)
      ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, w)).ok());
    m->for_each_partition([&](WalPartition& p) { active = p.active_segment(); });
  }
  auto seg = [&](uint64_t n) {
    return d.wal(WalPartition::segment_name("acme", MemoryScope::User, n));
  };
  auto m = open(Env::posix(), d, std::nullopt, small);
  // A segment of an earlier run damaged after open, before any collection
  // read it: its end is unknown, so it stays.
  std::string s1 = *Env::posix().read_file(seg(1));
  write(seg(1), s1 + "xx");
  auto first = WalPartition::read_all_with_hmac(Env::posix(), seg(0), {});
  EXPECT_EQ(*m->gc_segments_before({first->back().timestamp.wall_ms - 1, 0}), 0u);
  EXPECT_EQ(*m->gc_segments_before(first->back().timestamp), 1u);
  // The damaged segment keeps every later one too: what a partition keeps
  // stays an unbroken run of numbers.
  EXPECT_EQ(*m->gc_segments_before({1000, 0}), 0u);
  for (uint64_t n = 1; n <= active; ++n) EXPECT_TRUE(fs::exists(seg(n))) << n;
}

// Stamps are not in file order across a roll (a mark is stamped, then
// appended after a write stamped later), so a later segment can be wholly
// covered while an earlier one is not. Collection goes oldest first and
// stops at the first segment it keeps: a gap in the numbers is what a
// segment lost by hand leaves, and the next open would take it for one.
TEST(WalManager, GcCollectsEachPartitionInOrder) {
  TempDir d;
  const WalOptions one_frame{1};  // every append after the first rolls
  {
    auto m = open(Env::posix(), d, std::nullopt, one_frame);
    for (uint64_t w : {30, 10, 40, 50})
      ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, w)).ok());
  }
  auto seg = [&](uint64_t n) {
    return d.wal(WalPartition::segment_name("acme", MemoryScope::User, n));
  };
  auto m = open(Env::posix(), d, std::nullopt, one_frame);
  EXPECT_EQ(*m->gc_segments_before({20, 0}), 0u);  // segment 1 waits for segment 0
  for (uint64_t n : {0, 1, 2, 3}) EXPECT_TRUE(fs::exists(seg(n))) << n;
  EXPECT_EQ(*m->gc_segments_before({35, 0}), 2u);
  EXPECT_FALSE(fs::exists(seg(0)));
  EXPECT_FALSE(fs::exists(seg(1)));
  m.reset();
  m = open(Env::posix(), d, std::nullopt, one_frame);
  EXPECT_TRUE(m->tenants_with_lost_segments().empty());
}

// The segments that take over from the collected ones (a drain's roll has
// just created them) must keep their names first: when the directory flush
// fails, nothing is deleted.
TEST(WalManager, GcDeletesNothingWhenTheDirectoryFlushFails) {
  TempDir d;
  FaultEnv fault;
  auto m = open(fault, d, std::nullopt, WalOptions{1});
  for (uint64_t w : {10, 20, 30}) ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, w)).ok());
  fault.fail(FaultEnv::Op::SyncDir, EIO);
  auto r = m->gc_segments_before({25, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("injected fault"), std::string::npos) << r.error().message();
  for (uint64_t n : {0, 1, 2})
    EXPECT_TRUE(fs::exists(d.wal(WalPartition::segment_name("acme", MemoryScope::User, n)))) << n;
  // A failed flush is final until the log is opened again: a retried
  // flush could succeed without the names on the disk.
  auto again = m->gc_segments_before({25, 0});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("injected fault"), std::string::npos);
  for (uint64_t n : {0, 1, 2})
    EXPECT_TRUE(fs::exists(d.wal(WalPartition::segment_name("acme", MemoryScope::User, n)))) << n;
  m.reset();
  m = open(fault, d, std::nullopt, WalOptions{1});
  ASSERT_TRUE(m);
  auto reopened = m->gc_segments_before({25, 0});
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(*reopened, 2u);
}

TEST(WalManager, RecoveryOrder) {
  TempDir d;
  auto m = open(Env::posix(), d);
  // wall times: acme 5, 3, 3 ; beta 4, 3
  ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 5, 1)).ok());
  ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 3, 2)).ok());
  ASSERT_TRUE(m->append(entry("beta", MemoryScope::User, 4, 3)).ok());
  ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 3, 4)).ok());
  ASSERT_TRUE(m->append(entry("beta", MemoryScope::User, 3, 5)).ok());
  auto all = m->log_entries();
  std::vector<uint64_t> walls;
  for (const auto& e : all) walls.push_back(e.timestamp.wall_ms);
  EXPECT_EQ(walls, (std::vector<uint64_t>{3, 3, 3, 4, 5}));
  // Equal timestamps keep partition order and then sequence order.
  std::multiset<uint8_t> tags;
  for (int i = 0; i < 3; ++i) tags.insert(all[i].event_id.bytes()[0]);
  EXPECT_EQ(tags, (std::multiset<uint8_t>{2, 4, 5}));
  auto acme_first = all[0].tenant_id == "acme";
  if (acme_first) {
    EXPECT_EQ(all[0].event_id.bytes()[0], 2);
    EXPECT_EQ(all[1].event_id.bytes()[0], 4);
  }
}

// Counts the reads of each partition's segment files, by tenant.
class SegmentReads final : public ForwardingEnv {
 public:
  IoResult<std::string> read_file(const std::string& path) override {
    const std::string name = fs::path(path).filename().string();
    if (name.ends_with(".wal")) ++by_tenant[name.substr(0, name.find('_'))];
    return ForwardingEnv::read_file(path);
  }
  std::map<std::string, int> by_tenant;
};

std::vector<std::string> described(const std::vector<WalEntry>& entries) {
  std::vector<std::string> out;
  for (const WalEntry& e : entries)
    out.push_back(e.tenant_id + " " + std::to_string(e.sequence) + " " +
                  std::to_string(e.timestamp.wall_ms) + " " + e.event_id.to_string() + " " +
                  e.data);
  return out;
}

// Opening the log reads and decodes every segment; recovery takes those
// entries instead of reading them again, but only from a partition that
// nothing was written to since: a second call, or a partition written to,
// reads the segments as they are.
TEST(WalManager, RecoveryTakesWhatTheOpenReadFromUnchangedPartitions) {
  TempDir d;
  const WalOptions small{300};
  {
    auto m = open(Env::posix(), d, std::nullopt, small);
    for (uint64_t w = 10; w < 17; ++w) {
      ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, w, 1)).ok());
      ASSERT_TRUE(m->append(entry("beta", MemoryScope::User, w, 2)).ok());
    }
  }
  // A torn frame ends acme's newest segment: the open cuts it off.
  uint64_t newest = 0;
  for (const auto& f : fs::directory_iterator(d.wal()))
    if (auto n = parse_segment_name(f.path().filename().string()); n && n->tenant == "acme")
      newest = std::max(newest, n->number);
  const std::string acme_newest = d.wal(WalPartition::segment_name("acme", MemoryScope::User, newest));
  write(acme_newest, *Env::posix().read_file(acme_newest) + "torn");

  SegmentReads reads;
  auto m = open(reads, d, std::nullopt, small);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->tail_cuts().size(), 1u);
  const std::map<std::string, int> at_open = reads.by_tenant;
  EXPECT_GT(at_open.at("acme"), 1);
  const std::vector<WalEntry> first = m->log_entries();
  EXPECT_EQ(reads.by_tenant, at_open);  // nothing read again
  EXPECT_EQ(first.size(), 14u);
  const std::vector<WalEntry> again = m->log_entries();
  EXPECT_GT(reads.by_tenant.at("acme"), at_open.at("acme"));
  const std::vector<std::string> all = described(first);
  EXPECT_EQ(described(again), all);

  m.reset();
  SegmentReads later;
  m = open(later, d, std::nullopt, small);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 30, 1)).ok());
  const std::map<std::string, int> before = later.by_tenant;
  const std::vector<WalEntry> after_write = m->log_entries();
  EXPECT_GT(later.by_tenant.at("acme"), before.at("acme"));
  EXPECT_EQ(later.by_tenant.at("beta"), before.at("beta"));
  ASSERT_EQ(after_write.size(), 15u);
  EXPECT_EQ(after_write.back().timestamp.wall_ms, 30u);
  EXPECT_EQ(described(after_write), described(m->log_entries()));
}

// Every regular file of the directory; a directory, FIFO or link in it is
// no file a refused open could have changed.
std::map<std::string, std::string> regular_files(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir))
    if (fs::is_regular_file(fs::symlink_status(e.path())))
      m[e.path().filename().string()] = *Env::posix().read_file(e.path().string());
  return m;
}

// A file of kept frames alone says which frames an earlier open left out,
// and once its segment is gone it is their only copy: one that does not
// read to its end fails the open, whatever its segment, naming the file,
// the offset where reading stopped and why, and no file is changed. The
// store never leaves an empty one: emptied, it lost what it held.
TEST(WalManager, AKeptFileThatDoesNotReadFailsTheOpen) {
  enum Damage { Intact, Emptied, Flip, Cut, Zeros, Directory, Fifo, DanglingLink };
  struct Case {
    const char* name;
    Damage damage;
    // The reason of the refusal, less where the segment is (none: the open
    // succeeds); "" for a file that cannot be read at all.
    std::optional<std::string> reason;
    size_t frames_read;  // when the open succeeds
  };
  const Case cases[] = {
      {"intact", Intact, std::nullopt, 2},
      {"emptied", Emptied, "incomplete frame", 0},
      {"a bit flipped in its second frame", Flip, "CRC mismatch", 0},
      {"cut inside its second frame", Cut, "incomplete frame", 0},
      {"zeros after its frames", Zeros, "zero bytes", 0},
      {"a directory in its place", Directory, "", 0},
      {"a FIFO in its place", Fifo, "", 0},
      {"a dangling symbolic link in its place", DanglingLink, "", 0},
  };
  // A failed assertion ends its case only: every case reports.
  auto run = [&](const Case& c, bool segment_there) {
    TempDir d;
    const std::string segment = d.wal("acme_user.000000.wal");
    std::string kept;
    {
      auto m = open(Env::posix(), d);
      for (uint64_t w = 1; w <= 3; ++w)
        ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, w)).ok());
      const std::vector<WalEntry> all = m->log_entries();
      auto paths = m->kept_frames().keep({&all[1], &all[2]});
      ASSERT_TRUE(paths.ok());
      ASSERT_EQ(paths->size(), 1u);
      kept = paths->at(0);
    }
    if (!segment_there) fs::rename(segment, d.file("segment-aside"));
    std::string bytes = *Env::posix().read_file(kept);
    const FrameRun run = read_frame_run(bytes, WalHmacKey{});
    ASSERT_EQ(run.entries.size(), 2u);
    const uint64_t second = run.offsets[1];
    uint64_t offset = 0;
    switch (c.damage) {
      case Intact:
        break;
      case Emptied:
        write(kept, "");
        break;
      case Flip:
        bytes[second + 6] ^= 1;
        write(kept, bytes);
        offset = second;
        break;
      case Cut:
        fs::resize_file(kept, second + 5);
        offset = second;
        break;
      case Zeros:
        write(kept, bytes + std::string(16, '\0'));
        offset = bytes.size();
        break;
      case Directory:
        fs::remove(kept);
        fs::create_directory(kept);
        break;
      case Fifo:
        fs::remove(kept);
        ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
        break;
      case DanglingLink:
        fs::remove(kept);
        fs::create_symlink(d.file("nowhere"), kept);
        break;
    }
    const auto before = regular_files(d.wal());
    auto m = WalManager::open_log(Env::posix(), d.path(), std::nullopt);
    if (!c.reason) {
      ASSERT_TRUE(m.ok()) << m.error().error.message();
      EXPECT_EQ((*m)->kept_frames().entries().size(), c.frames_read);
      return;
    }
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().error.code(), VexlError::Code::WalCorruption);
    EXPECT_EQ(m.error().path, kept);
    const std::string head =
        "WAL corruption detected at offset " + std::to_string(offset) + " in " + kept + " (";
    const std::string where = segment_there ? " in a file of kept frames beside its segment"
                                            : " in a file of kept frames whose segment is gone";
    const std::string message = m.error().error.message();
    if (c.reason->empty())
      EXPECT_TRUE(message.starts_with(head) && message.ends_with(where + ")")) << message;
    else
      EXPECT_EQ(message, head + *c.reason + where + ")");
    EXPECT_EQ(regular_files(d.wal()), before);
  };
  for (const Case& c : cases)
    for (const bool segment_there : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(segment_there ? "segment there" : "segment gone");
      run(c, segment_there);
    }
}

TEST(WalManager, SyncFailureIsInternal) {
  TempDir d;
  FaultEnv env;
  auto m = open(env, d);
  ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 1)).ok());
  EXPECT_TRUE(m->sync_all().ok());
  ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 2)).ok());
  env.fail(FaultEnv::Op::Sync, EIO);
  auto r = m->sync_all();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), VexlError::Code::Internal);
}

TEST(WalManager, AppendFailuresAreInternalWithTheIoText) {
  TempDir d;
  FaultEnv env;
  auto m = open(env, d);
  env.fail(FaultEnv::Op::Open, EACCES);
  auto r = m->append(entry("acme", MemoryScope::User, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error.code(), VexlError::Code::Internal);
  EXPECT_EQ(r.error().error.message().rfind("Internal error: Failed to open WAL partition: ", 0),
            0u);
  ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 1)).ok());
  env.fail(FaultEnv::Op::Write, ENOSPC);
  auto w = m->append(entry("acme", MemoryScope::User, 2));
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().error.message().find("No space left on device"), std::string::npos);
  EXPECT_EQ(*m->append(entry("acme", MemoryScope::User, 3)), 2u);
}

// Changing the key never cuts synced frames: every change that would make
// them unreadable fails the open instead and leaves the files alone.
TEST(WalManager, ReopenWithTheKeyAddedRemovedOrChanged) {
  const std::string k1 = "00112233", k2 = "44556677";
  struct Case {
    const char* name;
    std::optional<std::string> written, reopened;
    int frames;
    bool opens;
  } cases[] = {
      {"added, three frames", std::nullopt, k1, 3, false},
      {"added, one frame", std::nullopt, k1, 1, false},
      {"removed, three frames", k1, std::nullopt, 3, false},
      {"changed, three frames", k1, k2, 3, false},
      {"changed, one frame", k1, k2, 1, false},
      {"same key", k1, k1, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    {
      auto m = open(Env::posix(), d, c.written);
      for (int i = 0; i < c.frames; ++i)
        ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, i)).ok());
      ASSERT_TRUE(m->sync_all().ok());
    }
    const auto before = snapshot(d.wal());
    auto m = WalManager::open_log(Env::posix(), d.path(), c.reopened);
    EXPECT_EQ(m.ok(), c.opens);
    if (!m.ok()) {
      EXPECT_EQ(m.error().error.code(), VexlError::Code::WalCorruption);
      EXPECT_EQ(m.error().path, d.wal("acme_user.000000.wal"));
    }
    EXPECT_EQ(snapshot(d.wal()), before);
  }
}

// A flush costs what changed since the last one: a segment flush per
// partition appended to, and one flush of the directory per call, only
// after a segment was created, renamed or removed. With many partitions a
// flush of each one written to long ago dominated every memtable flush.
TEST(WalManager, AFlushSyncsOnlyWhatChanged) {
  constexpr int kPartitions = 40;
  enum class Call { Sync, Roll };
  struct Case {
    const char* name;
    int written;  // partitions appended to since the last flush
    Call call;    // a sync, or a roll of every partition and then a sync
    size_t segment_flushes, dir_flushes;
  };
  const Case cases[] = {
      {"sync, nothing written", 0, Call::Sync, 0, 0},
      {"sync, one partition written", 1, Call::Sync, 1, 0},
      {"sync, seven written", 7, Call::Sync, 7, 0},
      {"sync, every partition written", kPartitions, Call::Sync, kPartitions, 0},
      // Each roll needs only its closing segment's name durable, and those
      // were flushed before; the new names, once, by the next sync.
      {"roll, nothing written", 0, Call::Roll, 0, 1},
      {"roll, three written", 3, Call::Roll, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      TempDir d;
      FaultEnv env;
      auto m = open(env, d);
      ASSERT_TRUE(m);
      auto tenant = [](int i) { return "t" + std::to_string(i); };
      uint64_t wall = 1;
      for (int i = 0; i < kPartitions; ++i)
        ASSERT_TRUE(m->append(entry(tenant(i), MemoryScope::User, wall++)).ok());
      ASSERT_TRUE(m->sync_all().ok());
      for (int i = 0; i < c.written; ++i)
        ASSERT_TRUE(m->append(entry(tenant(i), MemoryScope::User, wall++)).ok());
      env.log_calls(true);
      if (c.call == Call::Roll) {
        // Only segments holding frames roll, and every one holds some.
        ASSERT_EQ(m->roll_active_segments(), static_cast<uint64_t>(kPartitions));
      }
      ASSERT_TRUE(m->sync_all().ok());
      env.log_calls(false);
      size_t segment_flushes = 0, dir_flushes = 0;
      for (const auto& [op, path] : env.calls()) {
        segment_flushes += op == FaultEnv::Op::Sync && path.ends_with(".wal");
        dir_flushes += op == FaultEnv::Op::SyncDir && path == d.wal();
      }
      EXPECT_EQ(segment_flushes, c.segment_flushes);
      EXPECT_EQ(dir_flushes, c.dir_flushes);
    }();
  }
}

// Once a flush of the log failed, nothing of the log is retried into a
// success: every later append, flush, roll and collection fails with the
// first error until the log is opened again.
TEST(WalManager, AFailedFlushRefusesEveryLaterCallOfTheLog) {
  struct Case {
    const char* name;
    FaultEnv::Op op;
    std::string path_part;
  };
  const Case cases[] = {
      {"a segment's flush", FaultEnv::Op::Sync, "beta_user"},
      {"the directory's flush", FaultEnv::Op::SyncDir, "wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      TempDir d;
      FaultEnv env;
      auto m = log_of(env, d, {"acme", "beta"});
      ASSERT_TRUE(m);
      env.fail(c.op, EIO, 1, c.path_part);
      auto failed = m->sync_all();
      ASSERT_FALSE(failed.ok());
      const std::string first = failed.error().message();
      EXPECT_NE(first.find("injected fault on"), std::string::npos) << first;
      EXPECT_EQ(m->flush_failures(), 1u);
      const size_t from = first.find("the log takes no more writes: flushing ");
      ASSERT_NE(from, std::string::npos) << first;
      const std::string cause = first.substr(from);
      auto refused = [&](const std::string& said) {
        EXPECT_NE(said.find(cause), std::string::npos) << said;
      };
      auto again = m->sync_all();
      ASSERT_FALSE(again.ok());
      refused(again.error().message());
      auto appended = m->append(entry("acme", MemoryScope::User, 3));
      ASSERT_FALSE(appended.ok());
      refused(appended.error().error.message());
      auto fresh = m->append(entry("gamma", MemoryScope::Org, 4));  // a new partition
      ASSERT_FALSE(fresh.ok());
      refused(fresh.error().error.message());
      EXPECT_EQ(m->roll_active_segments(), 0u);
      auto gc = m->gc_segments_before({UINT64_MAX, 0});
      ASSERT_FALSE(gc.ok());
      refused(gc.error().message());
      auto mark = m->note_synced({2, 0});
      ASSERT_FALSE(mark.ok());
      refused(mark.error().to_string());
      // Opened again, the log reads what is there and takes writes again.
      m.reset();
      env.clear_faults();
      m = open(env, d);
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->append(entry("acme", MemoryScope::User, 5)).ok());
      EXPECT_TRUE(m->sync_all().ok());
    }();
  }
}

// A file of bytes kept beside a segment (frames an open leaves out or
// retires, a torn tail cut off) is a file of the log: once its flush, or
// the directory's after its rename or removal, failed, the log refuses
// every later call as after any failed flush of it, though the fault
// struck once; opened again, it takes the step as ever. A partition opened
// after the log (by its first append) cuts a torn tail as an open does.
TEST(WalManager, AFailedFlushOfAKeptOrCutFileRefusesEveryLaterCallOfTheLog) {
  using Step = vexl_test::KeptStep;
  // The bytes of a segment of `tenant` holding two frames, as the store
  // writes them.
  auto segment_of = [](const std::string& tenant) {
    TempDir elsewhere;
    EXPECT_TRUE(log_of(Env::posix(), elsewhere, {tenant, tenant})->sync_all().ok());
    return *Env::posix().read_file(elsewhere.wal(tenant + "_user.000000.wal"));
  };
  for (const vexl_test::KeptFlush& c : vexl_test::kKeptFlushes) {
    SCOPED_TRACE(c.name);
    [&] {
      TempDir d;
      FaultEnv env;
      fs::create_directories(d.wal());
      // Frames kept by an earlier open, their segment gone since.
      if (c.step == Step::Retire || c.step == Step::RetireAll)
        write(d.wal("gone_user.000000.wal.orphans-0"), segment_of("gone"));
      auto m = log_of(env, d, {"acme", "beta"});
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->sync_all().ok());
      // A partition the log has not opened, its newest segment torn.
      if (c.step == Step::Cut)
        write(d.wal("late_user.000000.wal"),
              segment_of("late") + std::string("\x40\0\0\0{\"seq", 9));
      // Takes the step; says why it failed, or nothing.
      auto take = [&]() -> std::optional<std::string> {
        switch (c.step) {
          case Step::Keep: {
            const std::vector<WalEntry> entries = m->log_entries();
            auto r = m->kept_frames().keep({&entries.at(1)});
            if (r.ok()) return std::nullopt;
            return r.error().to_string();
          }
          case Step::Retire:
          case Step::RetireAll: {
            const EventId first = entry("gone", MemoryScope::User, 1).event_id;
            auto r = m->kept_frames().retire(
                [&](const EventId& id) { return c.step == Step::RetireAll || id == first; });
            if (r.ok()) return std::nullopt;
            return r.error().to_string();
          }
          case Step::Cut: {
            auto r = m->append(entry("late", MemoryScope::User, 3));
            if (r.ok()) return std::nullopt;
            return r.error().error.message();
          }
        }
        return std::nullopt;
      };

      const std::string part = c.op == FaultEnv::Op::Sync ? ".tmp" : d.wal();
      env.fail(c.op, EIO, 1, part);
      env.log_calls(true);
      const std::optional<std::string> failed = take();
      ASSERT_TRUE(failed) << "the step met no fault";
      std::string flushed;  // the first flush the fault matched
      for (const auto& [op, path] : env.calls())
        if (op == c.op && path.find(part) != std::string::npos && flushed.empty()) flushed = path;
      const std::string cause = "the log takes no more writes: flushing " + flushed +
                                " failed: injected fault on " + flushed;
      EXPECT_NE(failed->find(cause), std::string::npos) << *failed;
      EXPECT_EQ(m->flush_failures(), 1u);

      // Every later call of the log says so, and flushes nothing.
      env.log_calls(true);
      auto synced = m->sync_all();
      ASSERT_FALSE(synced.ok()) << "a flush of the log succeeded after one failed";
      EXPECT_NE(synced.error().message().find(cause), std::string::npos)
          << synced.error().message();
      auto appended = m->append(entry("acme", MemoryScope::User, 4));
      ASSERT_FALSE(appended.ok());
      EXPECT_NE(appended.error().error.message().find(cause), std::string::npos)
          << appended.error().error.message();
      for (const auto& [op, path] : env.calls())
        EXPECT_FALSE(op == FaultEnv::Op::Sync || op == FaultEnv::Op::SyncDir) << path;
      env.log_calls(false);
      for (const auto& [name, bytes] : snapshot(d.wal()))
        EXPECT_FALSE(name.ends_with(".tmp")) << name;

      // Opened again, the log takes the step and flushes as ever.
      m.reset();
      env.clear_faults();
      m = open(env, d);
      ASSERT_TRUE(m);
      if (c.step == Step::Cut) {
        EXPECT_EQ(m->tail_cuts().size(), 1u);  // cut by the open
      } else {
        EXPECT_FALSE(take());
      }
      EXPECT_TRUE(m->sync_all().ok());
      EXPECT_EQ(m->flush_failures(), 0u);
    }();
  }
}

// A segment that does not read is no damage of its bytes: the refusal says
// what stands in the way and what to do, instead of reporting corruption.
TEST(WalManager, ASegmentThatCannotBeReadSaysWhyAndWhatToDo) {
  enum class Kind { DanglingLink, LinkLoop, NotReadable };
  struct Case {
    const char* name;
    Kind kind;
    std::string says;
  };
  const Case cases[] = {
      {"a link to nothing", Kind::DanglingLink,
       "it is a symbolic link to nothing: put back the file the link names"},
      {"a link that never reaches a file", Kind::LinkLoop,
       "it is a symbolic link that never reaches a file"},
      {"a file its user may not read", Kind::NotReadable,
       "the store's user may not read it: give that user read access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      TempDir d;
      {
        auto m = open(Env::posix(), d);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 1)).ok());
        ASSERT_EQ(m->roll_active_segments(), 1u);
        ASSERT_TRUE(m->append(entry("acme", MemoryScope::User, 2)).ok());
        ASSERT_TRUE(m->sync_all().ok());
      }
      const std::string seg = d.wal(WalPartition::segment_name("acme", MemoryScope::User, 0));
      switch (c.kind) {
        case Kind::DanglingLink:
          fs::remove(seg);
          fs::create_symlink(d.file("gone.wal"), seg);
          break;
        case Kind::LinkLoop:
          fs::remove(seg);
          fs::create_symlink(seg, seg);
          break;
        case Kind::NotReadable:
          fs::permissions(seg, fs::perms::none);
          break;
      }
      // 0 when the open is refused with the message the case expects.
      auto refused_as_expected = [&] {
        auto m = WalManager::open_log(Env::posix(), d.path(), std::nullopt);
        const std::string said = m.ok() ? "(opened)" : m.error().error.message();
        const bool as_expected = said.find(seg) != std::string::npos &&
                                 said.find(c.says) != std::string::npos &&
                                 said.find("corruption") == std::string::npos;
        if (!as_expected) ADD_FAILURE() << said;
        return as_expected ? 0 : 1;
      };
      if (c.kind != Kind::NotReadable || ::geteuid() != 0) {
        EXPECT_EQ(refused_as_expected(), 0);
        return;
      }
      // Root reads any file: the log is given to another user, whose
      // process opens it.
      const uid_t nobody = 65534;
      fs::permissions(d.path(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);
      for (const auto& f : fs::recursive_directory_iterator(d.path()))
        ASSERT_EQ(::lchown(f.path().c_str(), nobody, nobody), 0) << f.path();
      EXPECT_EQ(vexl_test::exit_status_in_child([&] {
                  if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                      ::setresuid(nobody, nobody, nobody) != 0)
                    return 2;
                  return refused_as_expected();
                }),
                0);
    }();
  }
}

}  // namespace
