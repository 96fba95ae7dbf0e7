/*
 * Tests how a WAL partition names, lists, opens, appends to, rolls and syncs its segment files, on
 * real files in a temporary directory. Small builders produce frames byte by byte, so a test can
 * write intact, torn or damaged segments by hand and then open the partition over them. Open tests
 * compare directory contents before and after. Fault tests go through a fixture whose environment
 * injects errors, tears writes or simulates power loss, then read the files back through the plain
 * POSIX environment to see what really reached them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "core/fault_env.h"
#include "wal/wal_partition.h"
#include "temp_dir.h"

using namespace vexl;
namespace fs = std::filesystem;

namespace {

using vexl_test::TempDir;

// The file must be readable, since the result is dereferenced without a check.
std::string read(const std::string& path) { return *Env::posix().read_file(path); }
// Replaces whatever the file held, which the tests that rewrite a segment depend on. A failed
// ASSERT here ends only this helper, not the calling test.
void write(const std::string& path, const std::string& bytes) {
  auto f = Env::posix().open_writable(path, OpenOptions{true, false, true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->append(bytes).ok());
}
// Maps file name to full content, so comparing two snapshots detects a rename, a new file or a
// changed byte, but not a changed mode. The map also sorts the names.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir))
    m[e.path().filename().string()] = read(e.path().string());
  return m;
}
mode_t mode_of(const std::string& path) {
  struct stat st;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// The payload and ids derive from seq, so equal numbers give equal frames. With single-digit
// numbers the frames also have equal length, which the tests that count in multiples of one frame
// need.
WalEntry entry(uint64_t seq) {
  WalEntry e;
  e.sequence = seq;
  e.timestamp = {1000 + seq, 0};
  EventId::Bytes b{};
  // Holds only the low 8 bits, so ids repeat from 256 on.
  b[15] = static_cast<uint8_t>(seq);
  e.event_id = EventId(b);
  e.tenant_id = "acme";
  e.data = "{\"n\":" + std::to_string(seq) + "}";
  return e;
}

// Joins the frames in the given order with nothing between them, so frames({2}) is an exact prefix
// of frames({2, 3}). The default key gives unkeyed frames.
std::string frames(std::vector<uint64_t> seqs, const WalHmacKey& k = {}) {
  std::string out;
  for (uint64_t s : seqs) out += encode_frame(entry(s), k);
  return out;
}

// A frame with a correct length and CRC around any text.
std::string raw_frame(const std::string& text) {
  std::string out;
  // The CRC covers the text alone, not the length. For "{}" the result is 10 bytes: length 2, the
  // two characters, then the CRC.
  uint32_t n = static_cast<uint32_t>(text.size()), crc = crc32_ieee(text);
  // Low byte first: a length of 2 is written as 02 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  out += text;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  return out;
}

Expected<std::shared_ptr<WalPartition>, WalOpenError> open_acme(const std::string& dir) {
  return WalPartition::open_with_full_config(Env::posix(), dir, "acme", MemoryScope::User, {});
}

std::vector<uint64_t> seqs_of(const std::vector<WalEntry>& es) {
  std::vector<uint64_t> out;
  for (const auto& e : es) out.push_back(e.sequence);
  return out;
}

TEST(WalSegmentName, PaddedToSixDigits) {
  EXPECT_EQ(WalPartition::segment_name("acme", MemoryScope::User, 12), "acme_user.000012.wal");
  // Six digits is a minimum width; a longer number is written in full rather than truncated.
  EXPECT_EQ(WalPartition::segment_name("acme", MemoryScope::User, 1234567),
            "acme_user.1234567.wal");
  EXPECT_EQ(WalPartition::segment_name("a-b", MemoryScope::PublicTemplate, 0),
            "a-b_public_template.000000.wal");
  // The trailing dot is part of the prefix, so acme_users.000001.wal does not match acme_user.
  EXPECT_EQ(WalPartition::segment_prefix("acme", MemoryScope::Org), "acme_org.");
}

// Listing may rename files. A stray that holds a valid frame takes the number after the highest
// existing one, so with segment 3 present it becomes 4, and with no segment present it becomes 0.
TEST(WalListSegments, NumbersStraysAndForeignFiles) {
  const std::string f = frames({0});
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<uint64_t> numbers;
    std::vector<std::string> after;  // file names afterwards
  } cases[] = {
      {"gap kept", {{"acme_user.000000.wal", f}, {"acme_user.000003.wal", f}}, {0, 3},
       {"acme_user.000000.wal", "acme_user.000003.wal"}},
      {"stray with a frame adopted",
       {{"acme_user.old.wal", f}, {"acme_user.000003.wal", f}}, {3, 4},
       {"acme_user.000003.wal", "acme_user.000004.wal"}},
      {"name without number is a stray", {{"acme_user.wal", f}}, {0}, {"acme_user.000000.wal"}},
      {"non-canonical number is a stray", {{"acme_user.7.wal", f}}, {0},
       {"acme_user.000000.wal"}},
      {"stray without a valid frame left alone",
       {{"acme_user.old.wal", "not a log"}, {"acme_user.000001.wal", f}}, {1},
       {"acme_user.000001.wal", "acme_user.old.wal"}},
      {"empty stray left alone", {{"acme_user.x.wal", ""}}, {}, {"acme_user.x.wal"}},
      {"other partitions and shapes ignored",
       {{"acme_org.000000.wal", f}, {"notes.txt", f}, {"acme_user.000001.wal.bak", f},
        {"acme_users.000001.wal", f}},
       {},
       {"acme_org.000000.wal", "acme_user.000001.wal.bak", "acme_users.000001.wal", "notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& [n, b] : c.files) write(d.file(n), b);
    auto got = WalPartition::list_segments(Env::posix(), d.path(), "acme", MemoryScope::User, {});
    ASSERT_TRUE(got.ok());
    // Compares order too: numbers come back ascending, with gaps such as 0, 3 left in place.
    EXPECT_EQ(*got, c.numbers);
    std::vector<std::string> names;
    // The snapshot yields names in sorted order, so each expected list in the table has to be
    // sorted as well.
    for (const auto& [n, b] : snapshot(d.path())) names.push_back(n);
    EXPECT_EQ(names, c.after);
  }
  // A missing directory counts as an empty partition, not as an error.
  auto none = WalPartition::list_segments(Env::posix(), "/nonexistent/wal", "acme",
                                          MemoryScope::User, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(WalPartitionOpen, EmptyDirectoryCreatesSegmentZero) {
  TempDir d;
  auto p = open_acme(d.path());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->active_segment(), 0u);
  EXPECT_EQ((*p)->next_sequence(), 0u);
  EXPECT_EQ((*p)->active_bytes(), 0u);
  EXPECT_EQ((*p)->total_bytes(), 0u);
  EXPECT_EQ(mode_of(d.file("acme_user.000000.wal")), 0600u);
}

// The checks made at open. Only a torn tail at the end of the newest segment
// with no valid frame after it is cut; every other fault fails the open and
// leaves every file as it was.
TEST(WalPartitionOpen, ClassifiesEverySegmentBeforeChangingAny) {
  const WalHmacKey none;
  const WalHmacKey key = WalHmacKey::from_bytes("k");
  const std::string f01 = frames({0, 1}), f2 = frames({2}), f23 = frames({2, 3});
  const std::string k01 = frames({0, 1}, key), k2 = frames({2}, key);
  // Size of one unkeyed frame, and so the offset where whatever follows f2 begins. f23.substr(pf,
  // 10) is therefore the first 10 bytes of frame 3.
  const size_t pf = f2.size();
  // Works on a copy and inverts one bit. Offset 20 lies beyond the 4-byte length, so the frame
  // keeps its stated size and only its CRC stops matching.
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x40;
    return s;
  };
  const WalHmacKey other = WalHmacKey::from_bytes("other");
  const std::string s0 = "acme_user.000000.wal", s1 = "acme_user.000001.wal";
  // A set newest_size means the open must succeed; an empty one means it must fail at bad_file and
  // bad_offset. In keyed files a 32-byte tag follows each frame, so k01.size() / 2 is where the
  // second frame starts, and 32 less is where the first tag starts. A partly written tag counts as
  // torn and is cut, while a tag that is wrong or wholly absent is a fault.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const WalHmacKey* key;
    // Success: the newest file's size afterwards and the sequences read.
    std::optional<uint64_t> newest_size;
    std::vector<uint64_t> seqs;
    // Failure: the faulty file and the offset.
    std::string bad_file = {};
    uint64_t bad_offset = 0;
  } cases[] = {
      {"clean", {{s0, f01}, {s1, f23}}, &none, f23.size(), {0, 1, 2, 3}},
      {"torn tail cut", {{s0, f01}, {s1, f2 + f23.substr(pf, 10)}}, &none, pf, {0, 1, 2}},
      {"zero tail cut", {{s0, f01}, {s1, f2 + std::string(4096, '\0')}}, &none, pf, {0, 1, 2}},
      {"CRC mismatch at the end cut", {{s1, f2 + flip(frames({3}), 20)}}, &none, pf, {2}},
      {"newest wholly torn", {{s0, f01}, {s1, f2.substr(0, 7)}}, &none, 0, {0, 1}},
      {"keyed partial tag cut", {{s1, k01 + k2.substr(0, k2.size() - 5)}}, &key, k01.size(),
       {0, 1}},
      {"damage followed by a valid frame", {{s1, f2 + "junk" + frames({3})}}, &none, {}, {}, s1,
       pf},
      {"CRC mismatch before a good frame", {{s1, flip(f2, 20) + frames({3})}}, &none, {}, {}, s1,
       0},
      {"torn tail in a closed segment", {{s0, f01 + "xx"}, {s1, f2}}, &none, {}, {}, s0,
       f01.size()},
      {"undecodable frame at the end", {{s1, f2 + raw_frame("{}")}},
       &none, {}, {}, s1, pf},
      {"key added: unkeyed frames", {{s1, f01}}, &key, {}, {}, s1, 0},
      {"key added: single unkeyed frame", {{s1, f2}}, &key, {}, {}, s1, 0},
      {"key changed", {{s1, k01}}, &other, {}, {}, s1, 0},
      {"key removed: frame followed by its tag and a frame", {{s1, k01}}, &none, {}, {}, s1,
       k01.size() / 2 - 32},
      {"keyed wrong tag at the end", {{s1, flip(k01, k01.size() - 3)}}, &key, {}, {}, s1,
       k01.size() / 2},
      {"keyed missing tag at the end", {{s1, k01.substr(0, k01.size() - 32)}}, &key, {}, {}, s1,
       k01.size() / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& [n, b] : c.files) write(d.file(n), b);
    // Taken before the open, so the failure branch can prove that nothing was renamed, cut or
    // added.
    const auto before = snapshot(d.path());
    auto p = WalPartition::open_with_full_config(Env::posix(), d.path(), "acme", MemoryScope::User,
                                                 *c.key);
    if (c.newest_size) {
      ASSERT_TRUE(p.ok()) << (p.error().fault ? p.error().fault->reason : p.error().io.to_string());
      // The map sorts by name and the numbers are zero-padded, so the last key is the newest
      // segment.
      const std::string newest = d.file(c.files.rbegin()->first);
      EXPECT_EQ(fs::file_size(newest), *c.newest_size);
      EXPECT_EQ((*p)->active_bytes(), *c.newest_size);
      std::vector<WalEntry> all;
      for (const auto& [n, b] : c.files) {
        auto es = WalPartition::read_all_with_hmac(Env::posix(), d.file(n), *c.key);
        all.insert(all.end(), es->begin(), es->end());
      }
      EXPECT_EQ(seqs_of(all), c.seqs);
      // The cut bytes are kept beside the segment, whole.
      const std::string original = c.files.rbegin()->second;
      const auto& cut = (*p)->tail_cut();
      // A cut is reported exactly when bytes were removed; the clean case must report none.
      ASSERT_EQ(cut.has_value(), original.size() > *c.newest_size);
      if (cut) {
        EXPECT_EQ(cut->segment, newest);
        EXPECT_EQ(cut->offset, *c.newest_size);
        EXPECT_EQ(cut->bytes, original.size() - *c.newest_size);
        EXPECT_EQ(cut->kept, newest + ".cut-" + std::to_string(*c.newest_size));
        // Segment and kept file joined must give back the original bytes, so nothing is lost or
        // stored twice.
        EXPECT_EQ(read(newest) + read(cut->kept), original);
        EXPECT_EQ(mode_of(cut->kept), 0600u);
      }
      // Appending continues behind the last good frame.
      FrameBuilder b;
      // The 99 does not become the sequence: the partition assigns its own. After the wholly torn
      // case, which leaves 0 and 1, the append gets 2. A frame that was cut gives its number back,
      // so where frame 3 was cut, 3 is assigned again.
      auto seq = (*p)->append(entry(99), b);
      ASSERT_TRUE(seq.ok());
      auto es = WalPartition::read_all_with_hmac(Env::posix(), newest, *c.key);
      ASSERT_FALSE(es->empty());
      EXPECT_EQ(es->back().sequence, *seq);
      EXPECT_EQ(*seq, c.seqs.empty() ? 0 : c.seqs.back() + 1);
    } else {
      ASSERT_FALSE(p.ok());
      ASSERT_TRUE(p.error().fault.has_value());
      EXPECT_EQ(p.error().fault->path, d.file(c.bad_file));
      EXPECT_EQ(p.error().fault->offset, c.bad_offset) << p.error().fault->reason;
      // Covers the intact segments too, not just the faulty one.
      EXPECT_EQ(snapshot(d.path()), before);
    }
  }
}

// The kept bytes are never mistaken for a segment or a stray, a second cut
// at the same offset gets a name of its own, and a cut whose bytes cannot
// be kept is not made.
TEST(WalPartitionOpen, KeptTailsStayAsideAndAreNeverLost) {
  TempDir d;
  const std::string seg = d.file("acme_user.000000.wal");
  const std::string good = frames({0, 1});
  write(seg, good + std::string(100, '\0'));
  {
    // The inner scope releases the partition before the segment is rewritten underneath it.
    auto p = open_acme(d.path());
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE((*p)->tail_cut());
  }
  // The hex escape stops at g, which is not a hex digit, so the tail is the byte 05 followed by
  // "garbage". The good part is unchanged, so this cut falls on the same offset as the first.
  write(seg, good + "\x05garbage");
  {
    auto p = open_acme(d.path());
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE((*p)->tail_cut());
    EXPECT_EQ((*p)->tail_cut()->kept, seg + ".cut-" + std::to_string(good.size()) + ".1");
    EXPECT_EQ((*p)->active_segment(), 0u);
  }
  // Listing is what adopts strays, so calling it here shows that the two kept files are neither
  // numbered nor renamed.
  auto listed = WalPartition::list_segments(Env::posix(), d.path(), "acme", MemoryScope::User, {});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<uint64_t>{0});
  const std::string first = seg + ".cut-" + std::to_string(good.size());
  EXPECT_EQ(read(first), std::string(100, '\0'));
  EXPECT_EQ(read(first + ".1"), "\x05garbage");

  // Keeping fails (a full disk): the open fails and the segment is whole.
  write(seg, good + "torn");
  FaultEnv env;
  // The error is aimed at the kept copy. The segment must still be whole afterwards, which
  // requires the copy to be written before the segment is cut.
  env.fail(FaultEnv::Op::Write, ENOSPC, 1, ".cut-");
  auto p = WalPartition::open_with_full_config(env, d.path(), "acme", MemoryScope::User, {});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().io.to_string().find("keeping 4 bytes of " + seg), std::string::npos)
      << p.error().io.to_string();
  EXPECT_EQ(read(seg), good + "torn");
  // The segment and the two tails kept earlier.
  EXPECT_EQ(snapshot(d.path()).size(), 3u);  // no half-written sibling
}

// Alone, segment 0 would be the newest and its torn tail would be cut. The stray holds a valid
// frame and would become segment 1, which turns that same tail into a fault. The failed open must
// also leave the stray under its old name.
TEST(WalPartitionOpen, StrayAdoptedOnlyAfterEverySegmentIsChecked) {
  TempDir d;
  write(d.file("acme_user.000000.wal"), frames({0}) + "torn");  // closed once the stray is adopted
  write(d.file("acme_user.old.wal"), frames({1}));
  const auto before = snapshot(d.path());
  auto p = open_acme(d.path());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().fault->path, d.file("acme_user.000000.wal"));
  EXPECT_EQ(snapshot(d.path()), before);
}

// Sequences need not ascend within or across segments. The highest is 9, so the next is 10,
// although the last frame on disk is 8. The empty segment 2 is accepted and becomes the active
// one.
TEST(WalPartitionOpen, NextSequenceFollowsTheHighestSeen) {
  TempDir d;
  write(d.file("acme_user.000000.wal"), frames({5, 9, 7}));
  write(d.file("acme_user.000001.wal"), frames({8}));
  write(d.file("acme_user.000002.wal"), "");
  auto p = open_acme(d.path());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->next_sequence(), 10u);
  EXPECT_EQ((*p)->active_segment(), 2u);
  EXPECT_EQ((*p)->total_bytes(), frames({5, 9, 7, 8}).size());
}

// A partition running on a fault-injecting environment. Members are destroyed in reverse order, so
// the partition goes before the environment and directory it was opened with.
struct Fixture {
  TempDir dir;
  FaultEnv env;
  std::shared_ptr<WalPartition> part;
  FrameBuilder b;
  explicit Fixture(uint64_t max = WalPartition::kMaxSegmentBytes) { reopen(max); }
  // Drops the old partition before opening the same directory again. Without an argument the size
  // limit returns to the default, even if the fixture was built with a small one.
  void reopen(uint64_t max = WalPartition::kMaxSegmentBytes) {
    part.reset();
    auto p =
        WalPartition::open_with_full_config(env, dir.path(), "acme", MemoryScope::User, {}, max);
    ASSERT_TRUE(p.ok());
    part = *p;
  }
  // i only shapes the entry's content; the sequence written is the one returned, which may differ.
  IoResult<uint64_t> append(uint64_t i) { return part->append(entry(i), b); }
  // Reads the disk through the POSIX environment, so injected faults and call logging do not touch
  // the check, and counts the segments found there rather than those the partition remembers.
  std::vector<uint64_t> read_all() {
    std::vector<uint64_t> out;
    auto numbers =
        WalPartition::list_segments(Env::posix(), dir.path(), "acme", MemoryScope::User, {});
    for (uint64_t n : *numbers) {
      auto es = WalPartition::read_all_with_hmac(Env::posix(), part->segment_path(n), {});
      for (auto& e : *es) out.push_back(e.sequence);
    }
    return out;
  }
};

TEST(WalPartitionFaults, FailedWriteLosesItsNumberAndLeavesNoBytes) {
  Fixture fx;
  ASSERT_TRUE(fx.append(0).ok());
  const uint64_t size = fx.part->active_bytes();
  fx.env.fail(FaultEnv::Op::Write, ENOSPC);
  auto r = fx.append(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code, ENOSPC);
  EXPECT_EQ(fx.part->active_bytes(), size);
  EXPECT_EQ(fs::file_size(fx.part->segment_path(0)), size);
  // Sequence 1 was used up by the failed append, so a gap stays between 0 and 2. A reader must not
  // take such a gap for lost data.
  auto next = fx.append(2);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 2u);
  EXPECT_EQ(fx.read_all(), (std::vector<uint64_t>{0, 2}));
}

TEST(WalPartitionFaults, TornWriteIsCutBackToTheLastGoodFrame) {
  // The write stops inside the 4-byte length, right after it, and at two points further into the
  // frame.
  for (size_t keep : {size_t{1}, size_t{4}, size_t{9}, size_t{30}}) {
    SCOPED_TRACE(keep);
    Fixture fx;
    ASSERT_TRUE(fx.append(0).ok());
    const uint64_t size = fx.part->active_bytes();
    fx.env.tear_next_write(keep);
    ASSERT_FALSE(fx.append(1).ok());
    EXPECT_EQ(fs::file_size(fx.part->segment_path(0)), size);
    EXPECT_FALSE(fx.part->refuses_appends());
    ASSERT_TRUE(fx.append(2).ok());
    EXPECT_EQ(fx.read_all(), (std::vector<uint64_t>{0, 2}));
  }
}

TEST(WalPartitionFaults, UncutTornWriteStopsAppendsUntilReopen) {
  Fixture fx;
  ASSERT_TRUE(fx.append(0).ok());
  // Ten bytes reach the file and the truncate meant to remove them fails too. Another frame behind
  // that remnant would turn a torn tail, which open can cut, into damage followed by a valid
  // frame, which makes open fail.
  fx.env.tear_next_write(10);
  fx.env.fail(FaultEnv::Op::Truncate, EIO);
  ASSERT_FALSE(fx.append(1).ok());
  EXPECT_TRUE(fx.part->refuses_appends());
  auto refused = fx.append(2);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("refuses appends"), std::string::npos);
  const uint64_t torn_size = fs::file_size(fx.part->segment_path(0));
  EXPECT_EQ(torn_size, frames({0}).size() + 10);
  // Reopening cuts the torn tail and continues after the highest sequence.
  fx.reopen();
  EXPECT_EQ(fs::file_size(fx.part->segment_path(0)), frames({0}).size());
  auto r = fx.append(3);
  ASSERT_TRUE(r.ok());
  // Unlike a failure within one running partition, number 1 is assigned again: after reopening,
  // only what is on disk counts, and the highest there is 0.
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(fx.read_all(), (std::vector<uint64_t>{0, 1}));
}

// A frame that exactly fills the limit still fits; the next one rolls. Five appends give segments
// {0, 1}, {2, 3} and {4}. Only the first two were flushed by a roll, so the crash loses 4.
TEST(WalPartitionRoll, FullSegmentIsFlushedThenTheNextNumberStarts) {
  const uint64_t one = frames({0}).size();
  Fixture fx(2 * one);  // two frames per segment
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(fx.append(i).ok());
  EXPECT_EQ(fx.part->active_segment(), 2u);
  EXPECT_EQ(fx.part->total_bytes(), 5 * one);
  EXPECT_EQ(fx.part->active_bytes(), one);
  EXPECT_EQ(mode_of(fx.part->segment_path(1)), 0600u);
  EXPECT_EQ(mode_of(fx.part->segment_path(2)), 0600u);
  // A power loss keeps what the rolls flushed and drops the unflushed tail.
  fx.env.crash();
  EXPECT_EQ(fx.read_all(), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(WalPartitionRoll, ExistingNumbersAreSkipped) {
  const uint64_t one = frames({0}).size();
  Fixture fx(one);
  ASSERT_TRUE(fx.append(0).ok());
  // Created after the open, so the partition can only discover it when it rolls.
  write(fx.part->segment_path(1), "someone else's");
  ASSERT_TRUE(fx.append(1).ok());
  EXPECT_EQ(fx.part->active_segment(), 2u);
  EXPECT_EQ(read(fx.part->segment_path(1)), "someone else's");
}

// A roll that failed changes nothing. One whose flush failed is final:
// a flush retried after a failure could succeed without the bytes on the
// disk, so the partition takes no more appends.
TEST(WalPartitionRoll, FailedRollChangesNothing) {
  const uint64_t one = frames({0}).size();
  struct Case {
    const char* name;
    FaultEnv::Op op;
    // Whether a later append may attempt the roll again.
    bool retried;
  } cases[] = {{"flush fails", FaultEnv::Op::Sync, false},
               {"create fails", FaultEnv::Op::Open, true},
               {"directory flush fails", FaultEnv::Op::SyncDir, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(one);
    ASSERT_TRUE(fx.append(0).ok());
    // Segment 0 has never been synced, so this roll has to flush both its bytes and its name
    // before segment 1 is created. That is how a directory flush can fail while segment 1 does not
    // yet exist.
    fx.env.fail(c.op, EIO);
    ASSERT_FALSE(fx.append(1).ok());
    EXPECT_EQ(fx.part->active_segment(), 0u);
    EXPECT_FALSE(fs::exists(fx.part->segment_path(1)));
    auto r = fx.append(2);
    EXPECT_EQ(r.ok(), c.retried);
    EXPECT_EQ(fx.part->refuses_appends(), !c.retried);
    if (!r.ok()) continue;
    EXPECT_EQ(*r, 1u);  // the failed roll drew no number
    EXPECT_EQ(fx.part->active_segment(), 1u);
  }
}

TEST(WalPartitionSync, PowerLossKeepsWhatSyncFlushed) {
  Fixture fx;
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(fx.append(i).ok());
  ASSERT_TRUE(fx.part->sync().ok());
  for (uint64_t i = 3; i < 6; ++i) ASSERT_TRUE(fx.append(i).ok());
  fx.env.crash();
  fx.reopen();
  EXPECT_EQ(fx.read_all(), (std::vector<uint64_t>{0, 1, 2}));
  // Numbers 3 to 5 were lost with their unflushed frames, so the sequence resumes at 3.
  EXPECT_EQ(*fx.append(9), 3u);
  fx.env.fail(FaultEnv::Op::Sync, EIO);
  EXPECT_FALSE(fx.part->sync().ok());
}

}  // namespace

namespace {

// A new segment's name is flushed with the first sync (or roll) after its
// creation, once; the segment itself only when bytes were appended.
TEST(WalPartitionSync, FlushesTheDirectoryOnceAfterANewSegment) {
  // The limit is one frame, so the second append has to roll.
  Fixture fx(frames({0}).size());
  // Runs one step and counts its flush calls. The (0, 0) results further down rely on the log
  // holding only the calls of the current step.
  auto flushes = [&](const std::function<void()>& step) {
    fx.env.log_calls(true);
    step();
    fx.env.log_calls(false);
    std::pair<int, int> n{0, 0};  // segment, directory
    for (const auto& [op, path] : fx.env.calls()) {
      n.first += op == FaultEnv::Op::Sync;
      n.second += op == FaultEnv::Op::SyncDir;
    }
    return n;
  };
  auto sync = [&] { EXPECT_TRUE(fx.part->sync().ok()); };
  // The open's segment: its bytes and name may be a crashed writer's.
  EXPECT_EQ(flushes(sync), std::make_pair(1, 1));
  EXPECT_EQ(flushes(sync), std::make_pair(0, 0));  // nothing new
  ASSERT_TRUE(fx.append(0).ok());
  EXPECT_EQ(flushes(sync), std::make_pair(1, 0));
  // Rolls: segment 0 holds no unflushed byte and its name is durable.
  EXPECT_EQ(flushes([&] { ASSERT_TRUE(fx.append(1).ok()); }), std::make_pair(0, 0));
  EXPECT_EQ(flushes(sync), std::make_pair(1, 1));  // segment 1, new
  EXPECT_EQ(flushes(sync), std::make_pair(0, 0));
}

}  // namespace
