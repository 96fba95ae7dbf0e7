#include "mvcc/persistent_hlc_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fault_env.h"
#include "temp_dir.h"

namespace vexl {
namespace {

using TS = HybridTimestamp;
namespace fs = std::filesystem;

constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kDay = 86'400'000;

using ScratchDir = vexl_test::TempDir;

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct FixedWall {
  std::atomic<uint64_t> ms{kNow};
  WallClockMs fn() {
    return [this] { return ms.load(); };
  }
};

std::string watermark_text(uint64_t wall, uint64_t logical) {
  return "{\n  \"wall_ms\": " + std::to_string(wall) + ",\n  \"logical\": " +
         std::to_string(logical) + ",\n  \"format_version\": 1\n}";
}

TEST(PersistentHlcClock, RenderIsTwoSpaceIndentedWithoutFinalLineFeed) {
  EXPECT_EQ(PersistentHlcClock::render({1'700'000'000'123, 7}),
            "{\n  \"wall_ms\": 1700000000123,\n  \"logical\": 7,\n  \"format_version\": 1\n}");
  EXPECT_EQ(PersistentHlcClock::render({0, 0}),
            "{\n  \"wall_ms\": 0,\n  \"logical\": 0,\n  \"format_version\": 1\n}");
  EXPECT_EQ(PersistentHlcClock::render({UINT64_MAX, 65535}),
            "{\n  \"wall_ms\": 18446744073709551615,\n  \"logical\": 65535,\n"
            "  \"format_version\": 1\n}");
}

TEST(PersistentHlcClock, LoadStartsAboveTheWatermark) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    TS want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {kNow, 0}},
      {"empty file", "", {kNow, 0}},
      {"white space only", " \n\t\r\n ", {kNow, 0}},
      {"Unicode white space only", "\xe3\x80\x80\xc2\xa0\n", {kNow, 0}},
      {"ahead of the wall clock", watermark_text(kNow + 10'000, 7), {kNow + 10'000, 8}},
      {"equal to (now, 0)", watermark_text(kNow, 0), {kNow, 0}},
      {"(now, 5)", watermark_text(kNow, 5), {kNow, 6}},
      {"behind the wall clock", watermark_text(kNow - 1, 900), {kNow, 0}},
      {"logical exhausted ahead carries", watermark_text(kNow + 5, 65535), {kNow + 6, 0}},
      {"logical exhausted at now carries", watermark_text(kNow, 65535), {kNow + 1, 0}},
      {"logical exhausted behind", watermark_text(kNow - 5, 65535), {kNow, 0}},
      {"exactly one day ahead", watermark_text(kNow + kDay, 0), {kNow + kDay, 1}},
      {"array form", "[" + std::to_string(kNow + 3) + ",4,1]", {kNow + 3, 5}},
      {"keys in another order, unknown key, format_version 9",
       R"({"format_version": 9, "extra": [1, {"a": null}], "logical": 2, "wall_ms": )" +
           std::to_string(kNow + 1) + "}",
       {kNow + 1, 3}},
      {"compact with surrounding white space",
       "\n {\"wall_ms\":" + std::to_string(kNow + 1) + ",\"logical\":0,\"format_version\":0} \n",
       {kNow + 1, 1}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.content) spit(dir.file("hlc.json"), *c.content);
    FixedWall wall;
    auto p = PersistentHlcClock::load(dir.path(), Env::posix(), wall.fn());
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    EXPECT_EQ((*p)->clock()->last(), c.want) << c.name;
    // The open writes the start stamp back at once.
    EXPECT_EQ(slurp(dir.file("hlc.json")), PersistentHlcClock::render(c.want)) << c.name;
    EXPECT_FALSE(fs::exists(dir.file("hlc.tmp"))) << c.name;
  }
}

TEST(PersistentHlcClock, FirstStampAfterAWatermarkAheadKeepsCounting) {
  ScratchDir dir;
  spit(dir.file("hlc.json"), watermark_text(kNow + 10'000, 7));
  FixedWall wall;
  auto p = PersistentHlcClock::load(dir.path(), Env::posix(), wall.fn());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->clock()->now(), (TS{kNow + 10'000, 9}));
}

TEST(PersistentHlcClock, LoadRefusesCorruptWatermarks) {
  struct Case {
    const char* name;
    std::string content;
    std::string reader_text;  // the JSON reader's description, after the path
  };
  const std::string w = std::to_string(kNow);
  const Case cases[] = {
      {"format_version missing", R"({"wall_ms": )" + w + R"(, "logical": 1})",
       "missing field `format_version` at line 1 column 40"},
      {"wall_ms missing", R"({"logical": 1, "format_version": 1})",
       "missing field `wall_ms` at line 1 column 35"},
      {"logical above 65535", R"({"wall_ms": )" + w + R"(, "logical": 70000, "format_version": 1})",
       "invalid value: integer `70000`, expected u16 at line 1 column 44"},
      {"format_version above 255",
       R"({"wall_ms": )" + w + R"(, "logical": 1, "format_version": 256})",
       "invalid value: integer `256`, expected u8 at line 1 column 63"},
      {"negative wall_ms", R"({"wall_ms": -1, "logical": 1, "format_version": 1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {"wall_ms as a string", R"({"wall_ms": "5", "logical": 1, "format_version": 1})",
       "invalid type: string \"5\", expected u64 at line 1 column 13"},
      {"wall_ms with a fraction", R"({"wall_ms": 5.0, "logical": 1, "format_version": 1})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 16"},
      {"wall_ms with an exponent", R"({"wall_ms": 5e3, "logical": 1, "format_version": 1})",
       "invalid type: floating point `5e3`, expected u64 at line 1 column 16"},
      {"repeated key", R"({"wall_ms": 1, "wall_ms": 2, "logical": 1, "format_version": 1})",
       "duplicate field `wall_ms` at line 1 column 26"},
      {"short array", "[1, 2]", "invalid length 2, expected struct HlcWatermark with 3 elements "
                                "at line 1 column 6"},
      {"long array", "[1, 2, 3, 4]",
       "trailing elements: expected struct HlcWatermark with 3 elements at line 1 column 11"},
      {"trailing text", watermark_text(kNow, 1) + "x", "trailing characters at line 5 column 2"},
      {"not an object", "42", "invalid type: integer `42`, expected struct HlcWatermark "
                              "at line 1 column 1"},
      {"not JSON", "wall_ms=5", "expected value at line 1 column 1"},
      {"cut short", "{\n  \"wall_ms\": 17", "EOF while parsing an object at line 2 column 15"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    spit(dir.file("hlc.json"), c.content);
    FixedWall wall;
    auto p = PersistentHlcClock::load(dir.path(), Env::posix(), wall.fn());
    ASSERT_FALSE(p.ok()) << c.name;
    ASSERT_EQ(p.error().code(), VexlError::Code::Internal) << c.name;
    EXPECT_EQ(p.error().message(), "Internal error: HLC watermark file corrupt at \"" +
                                       dir.file("hlc.json") + "\": " + c.reader_text)
        << c.name;
    // A refused file is left as it was.
    EXPECT_EQ(slurp(dir.file("hlc.json")), c.content) << c.name;
  }
}

TEST(PersistentHlcClock, LoadRefusesAWatermarkMoreThanADayAhead) {
  ScratchDir dir;
  const std::string content = watermark_text(kNow + kDay + 1, 0);
  spit(dir.file("hlc.json"), content);
  FixedWall wall;
  auto p = PersistentHlcClock::load(dir.path(), Env::posix(), wall.fn());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "Internal error: HLC watermark is 86400001 ms ahead of system wall clock (max "
            "86400000 ms tolerated). System clock may be set incorrectly. Refusing to open: \"" +
                dir.file("hlc.json") + "\"");
  EXPECT_EQ(slurp(dir.file("hlc.json")), content);
}

TEST(PersistentHlcClock, LoadRefusesContentThatIsNotUtf8) {
  ScratchDir dir;
  spit(dir.file("hlc.json"), "{\"wall_ms\": 1\xff}");
  auto p = PersistentHlcClock::load(dir.path());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code(), VexlError::Code::Io);
  EXPECT_EQ(p.error().message(),
            "IO error: read " + dir.file("hlc.json") + ": content is not valid UTF-8");
}

TEST(PersistentHlcClock, LoadCreatesMissingDirectories) {
  ScratchDir dir;
  const std::string data_dir = dir.path() + "/a/b/data";
  FixedWall wall;
  auto p = PersistentHlcClock::load(data_dir, Env::posix(), wall.fn());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(slurp(data_dir + "/hlc.json"), PersistentHlcClock::render({kNow, 0}));
}

TEST(PersistentHlcClock, FlushWritesTheLastStampAndDropFlushesAgain) {
  ScratchDir dir;
  FixedWall wall;
  std::shared_ptr<HlcClock> clock;
  {
    auto p = PersistentHlcClock::load(dir.path(), Env::posix(), wall.fn());
    ASSERT_TRUE(p.ok()) << p.error().message();
    clock = (*p)->clock();
    for (int i = 0; i < 3; ++i) (void)clock->now();
    ASSERT_TRUE((*p)->flush_and_sync().ok());
    EXPECT_EQ(slurp(dir.file("hlc.json")), PersistentHlcClock::render({kNow, 3}));
    (void)clock->now();
    // Between flushes the file holds an older stamp than the clock.
    EXPECT_EQ(slurp(dir.file("hlc.json")), PersistentHlcClock::render({kNow, 3}));
  }
  EXPECT_EQ(slurp(dir.file("hlc.json")), PersistentHlcClock::render({kNow, 4}));
  // Reopened, the clock starts above everything issued before.
  auto again = PersistentHlcClock::load(dir.path(), Env::posix(), wall.fn());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->clock()->now(), (TS{kNow, 6}));
}

TEST(PersistentHlcClock, NoFileHandleStaysOpen) {
  ScratchDir dir;
  auto p = PersistentHlcClock::load(dir.path());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->flush().ok());
  int open_on_dir = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir.path(), 0) == 0) ++open_on_dir;
  }
  EXPECT_EQ(open_on_dir, 0);
}

// Every failing step of a flush leaves hlc.json whole: the old content while
// the rename has not happened, the new content once it has.
TEST(PersistentHlcClock, FailedFlushLeavesTheFileWhole) {
  using Op = FaultEnv::Op;
  struct Case {
    const char* name;
    Op op;
    bool renamed;  // whether the failing step comes after the rename
  };
  const Case cases[] = {
      {"open of hlc.tmp fails", Op::Open, false},
      {"write fails (disk full)", Op::Write, false},
      {"flush of hlc.tmp fails", Op::Sync, false},
      {"rename fails", Op::Rename, false},
      {"directory flush fails", Op::SyncDir, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    FaultEnv env;
    FixedWall wall;
    auto p = PersistentHlcClock::load(dir.path(), env, wall.fn());
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    const std::string old_bytes = PersistentHlcClock::render({kNow, 0});
    ASSERT_EQ(slurp(dir.file("hlc.json")), old_bytes);
    (void)(*p)->clock()->now();
    const std::string new_bytes = PersistentHlcClock::render({kNow, 1});

    env.fail(c.op, c.op == Op::Write ? ENOSPC : EIO);
    auto r = (*p)->flush_and_sync();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), VexlError::Code::Io) << c.name;
    EXPECT_EQ(slurp(dir.file("hlc.json")), c.renamed ? new_bytes : old_bytes) << c.name;
    // No failure leaves the temporary behind.
    EXPECT_FALSE(fs::exists(dir.file("hlc.tmp"))) << c.name;

    // The next flush succeeds and the store still opens.
    ASSERT_TRUE((*p)->flush().ok()) << c.name;
    EXPECT_EQ(slurp(dir.file("hlc.json")), new_bytes) << c.name;
  }
}

TEST(PersistentHlcClock, TornWriteLeavesTheOldFile) {
  ScratchDir dir;
  FaultEnv env;
  FixedWall wall;
  auto p = PersistentHlcClock::load(dir.path(), env, wall.fn());
  ASSERT_TRUE(p.ok());
  (void)(*p)->clock()->now();
  env.tear_next_write(10);
  ASSERT_FALSE((*p)->flush().ok());
  EXPECT_EQ(slurp(dir.file("hlc.json")), PersistentHlcClock::render({kNow, 0}));
  EXPECT_FALSE(fs::exists(dir.file("hlc.tmp")));
}

TEST(PersistentHlcClock, FailedFirstWriteFailsTheLoad) {
  ScratchDir dir;
  spit(dir.file("hlc.json"), watermark_text(kNow, 2));
  FaultEnv env;
  FixedWall wall;
  // Enough failures for the write of load and the retry when the object
  // is dropped.
  env.fail(FaultEnv::Op::Open, EACCES, 2, "hlc.tmp");
  auto p = PersistentHlcClock::load(dir.path(), env, wall.fn());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code(), VexlError::Code::Io);
  EXPECT_EQ(slurp(dir.file("hlc.json")), watermark_text(kNow, 2));
}

// A power loss after any step of a flush (or in the middle of its write)
// leaves a whole hlc.json, old or new, which the next open reads without
// error and starts above.
TEST(PersistentHlcClock, CrashAtAnyStepNeverLeavesATornFile) {
  using Op = FaultEnv::Op;
  struct Case {
    const char* name;
    std::optional<Op> op;  // the step that is cut; nullopt: torn write
    bool renamed;
  };
  const Case cases[] = {
      {"crash at open of hlc.tmp", Op::Open, false},
      {"crash in the middle of the write", std::nullopt, false},
      {"crash before the flush of hlc.tmp", Op::Sync, false},
      {"crash before the rename", Op::Rename, false},
      {"crash before the directory flush", Op::SyncDir, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    FaultEnv env;
    FixedWall wall;
    {
      auto p = PersistentHlcClock::load(dir.path(), env, wall.fn());
      ASSERT_TRUE(p.ok()) << c.name;
      for (int i = 0; i < 5; ++i) (void)(*p)->clock()->now();
      if (c.op)
        env.fail(*c.op, EIO, 100);
      else
        env.tear_next_write(20);
      ASSERT_FALSE((*p)->flush().ok()) << c.name;
      env.crash();
      // The process is gone: nothing more reaches the disk (the drop's retry
      // fails too).
      env.fail(Op::Open, EIO, 100);
    }
    env.clear_faults();
    const auto bytes = slurp(dir.file("hlc.json"));
    const TS old_ts{kNow, 0}, new_ts{kNow, 5};
    EXPECT_EQ(bytes, PersistentHlcClock::render(c.renamed ? new_ts : old_ts)) << c.name;
    auto reopened = PersistentHlcClock::load(dir.path(), Env::posix(), wall.fn());
    ASSERT_TRUE(reopened.ok()) << c.name << ": " << reopened.error().message();
    // (now, 0) is not later than the wall clock: the start is the wall clock.
    EXPECT_EQ((*reopened)->clock()->last(), (c.renamed ? TS{kNow, 6} : TS{kNow, 0})) << c.name;
  }
}

// An Env that records the content of every hlc.tmp at the moment it is
// renamed over hlc.json.
class RecordingEnv final : public ForwardingEnv {
 public:
  IoResult<void> rename(const std::string& from, const std::string& to) override {
    auto content = base().read_file(from);
    if (content.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      renamed_.push_back(*content);
    }
    return base().rename(from, to);
  }

  std::vector<std::string> renamed() {
    std::lock_guard<std::mutex> l(mu_);
    return renamed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> renamed_;
};

TS parse_rendered(const std::string& s) {
  unsigned long long w = 0;
  unsigned l = 0;
  EXPECT_EQ(std::sscanf(s.c_str(), "{\n  \"wall_ms\": %llu,\n  \"logical\": %u,", &w, &l), 2) << s;
  return {w, static_cast<uint16_t>(l)};
}

int env_count(const char* name, int dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  int n = std::atoi(v);
  return n > 0 ? n : dflt;
}

// Flushes racing with stamps: each flush copies the stamp before it takes
// the file lock, so copies can reach the lock out of order; the file must
// still never step back.
TEST(PersistentHlcClockConcurrency, WrittenStampsNeverDecrease) {
  ScratchDir dir;
  RecordingEnv env;
  FixedWall wall;
  wall.ms = kNow;
  const int threads = 4;
  const int rounds = env_count("VEXL_HLC_FLUSH_ROUNDS", 15);
  {
    auto p = PersistentHlcClock::load(dir.path(), env, wall.fn());
    ASSERT_TRUE(p.ok());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          (void)(*p)->clock()->now();
          EXPECT_TRUE((*p)->flush().ok());
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  auto written = env.renamed();
  // load, every flush, the drop.
  ASSERT_EQ(written.size(), static_cast<size_t>(threads * rounds + 2));
  for (size_t i = 1; i < written.size(); ++i)
    ASSERT_GE(parse_rendered(written[i]), parse_rendered(written[i - 1])) << "write " << i;
  EXPECT_EQ(parse_rendered(written.back()), (TS{kNow, static_cast<uint16_t>(threads * rounds)}));
}

}  // namespace
}  // namespace vexl
