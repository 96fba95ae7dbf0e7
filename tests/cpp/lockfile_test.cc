#include "storage/lockfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/fault_env.h"
#include "temp_dir.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;

constexpr unsigned __int128 kU128Max = ~static_cast<unsigned __int128>(0);

using vexl_test::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Whether an independent flock on the path can be taken right now.
bool lock_is_free(const std::string& path) {
  auto probe = Env::posix().lock_file(path, 0666);
  return probe.ok();
}

std::string held_text(const std::string& dir, std::string_view pid, std::string_view host,
                      std::string_view version, std::string_view ts) {
  return "Data directory " + dir + " is locked by another Vexl-Store process (holder: pid=" +
         std::string(pid) + ", hostname=" + std::string(host) + ", version=" +
         std::string(version) + ", opened_ts_ms=" + std::string(ts) +
         "). Options: (a) connect via the holder's HTTP gateway if running, (b) open in read-only "
         "secondary mode (VEXL_OPEN_AS_SECONDARY=true), (c) if the holder is dead, run "
         "`vexl-doctor unlock <data-dir>`, (d) set VEXL_STRICT_LOCK=true to refuse silent "
         "fallback in production.";
}

// ---------------------------------------------------------------------------
// The file format.

TEST(LockMetadataFormat, WritesTheByteExactPrettyForm) {
  struct Case {
    LockMetadata m;
    std::string text;
  };
  const Case cases[] = {
      {{1, 4242, "alpha", 1733900000123, "0.2.14"},
       "{\n  \"format_version\": 1,\n  \"pid\": 4242,\n  \"hostname\": \"alpha\",\n"
       "  \"open_ts_ms\": 1733900000123,\n  \"version\": \"0.2.14\"\n}"},
      {{0, 0, "", 0, ""},
       "{\n  \"format_version\": 0,\n  \"pid\": 0,\n  \"hostname\": \"\",\n"
       "  \"open_ts_ms\": 0,\n  \"version\": \"\"\n}"},
      {{UINT32_MAX, UINT32_MAX, "q\"b\\n\n\x01\x7f\xc3\xa9", kU128Max, "v"},
       "{\n  \"format_version\": 4294967295,\n  \"pid\": 4294967295,\n"
       "  \"hostname\": \"q\\\"b\\\\n\\n\\u0001\x7f\xc3\xa9\",\n"
       "  \"open_ts_ms\": 340282366920938463463374607431768211455,\n  \"version\": \"v\"\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lock_metadata_to_json(c.m), c.text);
    auto back = parse_lock_metadata(c.text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.m);
  }
}

TEST(LockMetadataFormat, ReaderAcceptsWhatItShouldAndRefusesTheRest) {
  const LockMetadata base{1, 7, "h", 9, "0.2.14"};
  struct Case {
    const char* name;
    std::string text;
    std::optional<LockMetadata> want;
  };
  const std::string tail = R"("pid":7,"hostname":"h","open_ts_ms":9,"version":"0.2.14")";
  const Case cases[] = {
      {"compact", R"({"format_version":1,)" + tail + "}", base},
      {"reordered", R"({"version":"0.2.14","open_ts_ms":9,"hostname":"h","pid":7,"format_version":1})",
       base},
      {"unknown keys skipped", R"({"x":[1,{"y":null}],"format_version":1,)" + tail + R"(,"z":"w"})",
       base},
      {"whitespace everywhere", " \t\r\n{ \"pid\" : 7 ,\n\"hostname\":\"h\",\"open_ts_ms\":9,"
                                "\"version\":\"0.2.14\" }\n\n",
       base},
      {"format_version absent reads as 1", "{" + tail + "}", base},
      {"format_version 0", R"({"format_version":0,)" + tail + "}",
       LockMetadata{0, 7, "h", 9, "0.2.14"}},
      {"format_version 2 still reads", R"({"format_version":2,)" + tail + "}",
       LockMetadata{2, 7, "h", 9, "0.2.14"}},
      {"array form", R"([1,7,"h",9,"0.2.14"])", base},
      {"pid at u32 max", R"({"pid":4294967295,"hostname":"h","open_ts_ms":9,"version":"0.2.14"})",
       LockMetadata{1, UINT32_MAX, "h", 9, "0.2.14"}},
      {"open_ts_ms at u128 max",
       R"({"pid":7,"hostname":"h","open_ts_ms":340282366920938463463374607431768211455,"version":"0.2.14"})",
       LockMetadata{1, 7, "h", kU128Max, "0.2.14"}},
      {"escapes in strings", R"({"pid":7,"hostname":"\u00e9\n\ud83d\ude00","open_ts_ms":9,"version":"0.2.14"})",
       LockMetadata{1, 7, "\xc3\xa9\n\xf0\x9f\x98\x80", 9, "0.2.14"}},
      // Refused.
      {"empty", "", std::nullopt},
      {"whitespace only", " \n", std::nullopt},
      {"garbage", "not json at all", std::nullopt},
      {"duplicate key", R"({"pid":7,"pid":7,"hostname":"h","open_ts_ms":9,"version":"0.2.14"})",
       std::nullopt},
      {"duplicate format_version", R"({"format_version":1,"format_version":1,)" + tail + "}",
       std::nullopt},
      {"missing pid", R"({"hostname":"h","open_ts_ms":9,"version":"0.2.14"})", std::nullopt},
      {"missing hostname", R"({"pid":7,"open_ts_ms":9,"version":"0.2.14"})", std::nullopt},
      {"missing open_ts_ms", R"({"pid":7,"hostname":"h","version":"0.2.14"})", std::nullopt},
      {"missing version", R"({"pid":7,"hostname":"h","open_ts_ms":9})", std::nullopt},
      {"pid as string", R"({"pid":"7","hostname":"h","open_ts_ms":9,"version":"0.2.14"})",
       std::nullopt},
      {"hostname as number", R"({"pid":7,"hostname":1,"open_ts_ms":9,"version":"0.2.14"})",
       std::nullopt},
      {"format_version null", R"({"format_version":null,)" + tail + "}", std::nullopt},
      {"pid 2^32", R"({"pid":4294967296,"hostname":"h","open_ts_ms":9,"version":"0.2.14"})",
       std::nullopt},
      {"format_version 2^32", R"({"format_version":4294967296,)" + tail + "}", std::nullopt},
      {"negative pid", R"({"pid":-1,"hostname":"h","open_ts_ms":9,"version":"0.2.14"})",
       std::nullopt},
      {"negative zero pid", R"({"pid":-0,"hostname":"h","open_ts_ms":9,"version":"0.2.14"})",
       std::nullopt},
      {"fractional pid", R"({"pid":7.0,"hostname":"h","open_ts_ms":9,"version":"0.2.14"})",
       std::nullopt},
      {"exponent open_ts_ms", R"({"pid":7,"hostname":"h","open_ts_ms":9e0,"version":"0.2.14"})",
       std::nullopt},
      {"negative open_ts_ms", R"({"pid":7,"hostname":"h","open_ts_ms":-9,"version":"0.2.14"})",
       std::nullopt},
      {"open_ts_ms 2^128",
       R"({"pid":7,"hostname":"h","open_ts_ms":340282366920938463463374607431768211456,"version":"0.2.14"})",
       std::nullopt},
      {"trailing characters", R"({"format_version":1,)" + tail + "} x", std::nullopt},
      {"two documents", R"({"format_version":1,)" + tail + "}{}", std::nullopt},
      {"array of four", R"([7,"h",9,"0.2.14"])", std::nullopt},
      {"array of six", R"([1,7,"h",9,"0.2.14",0])", std::nullopt},
      {"array with a wrong type", R"([1,"7","h",9,"0.2.14"])", std::nullopt},
      {"a bare string", R"("LOCK")", std::nullopt},
      {"truncated", R"({"format_version":1,"pid":7,"host)", std::nullopt},
      {"invalid UTF-8 in a string",
       "{\"pid\":7,\"hostname\":\"\xff\",\"open_ts_ms\":9,\"version\":\"0.2.14\"}", std::nullopt},
      {"invalid UTF-8 in an unknown key's value",
       "{\"x\":\"\xc3\",\"pid\":7,\"hostname\":\"h\",\"open_ts_ms\":9,\"version\":\"0.2.14\"}",
       std::nullopt},
      {"lone surrogate escape", R"({"pid":7,"hostname":"\ud800","open_ts_ms":9,"version":"0.2.14"})",
       std::nullopt},
  };
  TempDir dir;
  const std::string file = dir.file("LOCK");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_lock_metadata(c.text);
    EXPECT_EQ(parsed.ok(), c.want.has_value());
    if (parsed.ok() && c.want) {
      EXPECT_EQ(*parsed, *c.want);
    }
    put(file, c.text);
    EXPECT_EQ(DataDirLock::read_existing_meta(file), c.want);
    EXPECT_EQ(slurp(file), c.text) << "reading must not change the file";
  }
}

TEST(LockMetadataFormat, UnreadableFilesHaveNoMetadata) {
  TempDir dir;
  EXPECT_EQ(DataDirLock::read_existing_meta(dir.file("absent")), std::nullopt);
  EXPECT_EQ(DataDirLock::read_existing_meta(dir.path()), std::nullopt);  // a directory
  fs::create_directories(dir.file("d/LOCK"));
  EXPECT_EQ(DataDirLock::read_existing_meta(dir.file("d/LOCK")), std::nullopt);
}

TEST(LockHostname, FirstSetValidVariableWins) {
  struct Case {
    const char* hostname;
    const char* host;
    std::string want;
  };
  const Case cases[] = {
      {"box1", "alpha", "box1"},
      {nullptr, "alpha", "alpha"},
      {nullptr, nullptr, "unknown"},
      {"", "alpha", ""},                 // set but empty still counts
      {"\xff\xfe", "alpha", "alpha"},    // not valid UTF-8
      {"\xc3", nullptr, "unknown"},      // cut UTF-8 sequence, no fallback
      {"\xc3", "\xed\xa0\x80", "unknown"},  // an encoded surrogate is not UTF-8 either
      {"h\xc3\xa9te", nullptr, "h\xc3\xa9te"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_lock_hostname(c.hostname, c.host), c.want)
        << (c.hostname ? c.hostname : "(unset)") << " / " << (c.host ? c.host : "(unset)");
}

// ---------------------------------------------------------------------------
// Acquisition.

TEST(DataDirLock, FreshDirectoryGetsPrivateModesAndThisProcessesDescription) {
  TempDir root;
  const std::string data_dir = root.file("a/b/data");  // parents are missing
  const uint64_t before = now_ms();
  auto lock = DataDirLock::acquire(data_dir);
  const uint64_t after = now_ms();
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), data_dir + "/LOCK");
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(lock->path()), 0600u);

  const std::string text = slurp(lock->path());
  EXPECT_EQ(text.rfind("{\n  \"format_version\": 1,\n  \"pid\": ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  auto meta = parse_lock_metadata(text);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_EQ(meta->format_version, 1u);
  EXPECT_EQ(meta->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(meta->hostname, lock_hostname_from_environment());
  EXPECT_EQ(meta->version, "0.2.14");
  EXPECT_GE(meta->open_ts_ms, before);
  EXPECT_LE(meta->open_ts_ms, after);
  EXPECT_EQ(lock_metadata_to_json(*meta), text);
  EXPECT_FALSE(lock_is_free(lock->path()));
}

TEST(DataDirLock, ExistingContentThatIsNotNewerIsOverwritten) {
  using namespace std::string_literals;
  const std::string contents[] = {
      ""s,
      "\x00\x01garbage\xff"s,
      R"({"format_version":1,"pid":999999,"hostname":"dead-box","open_ts_ms":5,"version":"0.1.0"})",
      R"({"pid":999999,"hostname":"dead-box","open_ts_ms":5,"version":"0.1.0"})",
      R"({"format_version":0,"pid":1,"hostname":"x","open_ts_ms":5,"version":"0.1.0"})",
      R"({"format_version":2})",  // unreadable (fields missing), so not a refusal
      "{\n  \"format_version\": 1,\n  \"pid\": 1,\n  \"hostname\": \"a very long host name "
      "that is longer than the description this process writes\",\n  \"open_ts_ms\": 1,\n"
      "  \"version\": \"0.2.14\"\n}",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    put(dir.file("LOCK"), content);
    auto lock = DataDirLock::acquire(dir.path());
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    auto meta = parse_lock_metadata(slurp(lock->path()));
    ASSERT_TRUE(meta.ok()) << "old bytes left behind: " << slurp(lock->path());
    EXPECT_EQ(meta->pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(mode_of(lock->path()), 0600u);
  }
}

TEST(DataDirLock, NewerFormatIsRefusedBeforeLockingAndLeftUnchanged) {
  struct Case {
    std::string content;
    uint32_t found;
  };
  const Case cases[] = {
      {R"({"format_version":2,"pid":1,"hostname":"x","open_ts_ms":5,"version":"9.0"})", 2},
      {R"([4294967295,1,"x",5,"9.0"])", UINT32_MAX},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string lock_path = dir.file("LOCK");
    put(lock_path, c.content);
    ::chmod(lock_path.c_str(), 0644);
    auto lock = DataDirLock::acquire(dir.path());
    ASSERT_FALSE(lock.ok());
    const auto* e = lock.error().get_if<VexlError::IncompatibleLockVersion>();
    ASSERT_NE(e, nullptr) << lock.error().message();
    EXPECT_EQ(e->expected, 1u);
    EXPECT_EQ(e->found, c.found);
    EXPECT_EQ(lock.error().message(),
              "Incompatible LOCK file format: expected 1, found " + std::to_string(c.found) +
                  " in " + dir.path() +
                  ". Either downgrade the VEXL binary or run `vexl-doctor migrate " + dir.path() +
                  "` (when available).");
    EXPECT_EQ(slurp(lock_path), c.content);
    EXPECT_EQ(mode_of(lock_path), 0644u);
    EXPECT_TRUE(lock_is_free(lock_path));
  }
}

TEST(DataDirLock, NewerFormatIsRefusedEvenWhileHeld) {
  TempDir dir;
  auto holder = DataDirLock::acquire(dir.path());
  ASSERT_TRUE(holder.ok());
  put(holder->path(),
      R"({"format_version":3,"pid":1,"hostname":"x","open_ts_ms":5,"version":"9"})");
  auto second = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), VexlError::Code::IncompatibleLockVersion);
}

TEST(DataDirLock, SecondAcquireInTheSameProcessNamesTheHolder) {
  TempDir dir;
  auto first = DataDirLock::acquire(dir.path());
  ASSERT_TRUE(first.ok());
  const std::string before = slurp(first->path());
  auto meta = parse_lock_metadata(before);
  ASSERT_TRUE(meta.ok());

  auto second = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(second.ok());
  const auto* e = second.error().get_if<VexlError::LockHeldByProcess>();
  ASSERT_NE(e, nullptr) << second.error().message();
  EXPECT_EQ(e->data_dir, dir.path());
  EXPECT_EQ(e->holder_pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(e->holder_hostname, meta->hostname);
  EXPECT_EQ(e->holder_version, "0.2.14");
  EXPECT_EQ(e->holder_opened_ts_ms, meta->open_ts_ms);
  EXPECT_EQ(second.error().message(),
            held_text(dir.path(), std::to_string(::getpid()), meta->hostname, "0.2.14",
                      u128_decimal(meta->open_ts_ms)));
  EXPECT_EQ(slurp(first->path()), before) << "a refused opener must not write";
  EXPECT_TRUE(first->held());
}

TEST(DataDirLock, RefusalReportsWhateverTheHolderFileSays) {
  struct Case {
    const char* name;
    std::string content;
    std::string pid, host, version, ts;
  };
  const Case cases[] = {
      {"empty (holder between truncate and write)", "", "0", "unreadable", "unreadable", "0"},
      {"garbage", "{{{", "0", "unreadable", "unreadable", "0"},
      {"pid 2^32",
       R"({"format_version":1,"pid":4294967296,"hostname":"h","open_ts_ms":1,"version":"0.2.14"})",
       "0", "unreadable", "unreadable", "0"},
      {"not UTF-8", "{\"pid\":1,\"hostname\":\"\xff\",\"open_ts_ms\":1,\"version\":\"v\"}", "0",
       "unreadable", "unreadable", "0"},
      {"other holder, array form, huge time",
       R"([1,4294967295,"b\u00e9ta",340282366920938463463374607431768211455,"0.3.0"])",
       "4294967295", "b\xc3\xa9ta", "0.3.0", "340282366920938463463374607431768211455"},
      {"no format_version", R"({"pid":12,"hostname":"","open_ts_ms":0,"version":""})", "12", "",
       "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto holder = DataDirLock::acquire(dir.path());
    ASSERT_TRUE(holder.ok());
    put(holder->path(), c.content);
    auto second = DataDirLock::acquire(dir.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code(), VexlError::Code::LockHeldByProcess);
    EXPECT_EQ(second.error().message(), held_text(dir.path(), c.pid, c.host, c.version, c.ts));
    EXPECT_EQ(slurp(holder->path()), c.content);
  }
}

TEST(DataDirLock, ReleaseUnlocksLeavesTheFileAndAllowsReacquire) {
  TempDir dir;
  auto lock = DataDirLock::acquire(dir.path());
  ASSERT_TRUE(lock.ok());
  const std::string path = lock->path();
  const std::string written = slurp(path);
  lock->release();
  EXPECT_FALSE(lock->held());
  lock->release();  // idempotent
  EXPECT_EQ(slurp(path), written) << "release keeps the last holder's description";
  EXPECT_TRUE(lock_is_free(path));

  auto again = DataDirLock::acquire(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(lock_is_free(path));
}

TEST(DataDirLock, DestructionReleasesAndMovesCarryTheLock) {
  TempDir dir;
  const std::string path = dir.file("LOCK");
  std::optional<DataDirLock> keeper;
  {
    auto lock = DataDirLock::acquire(dir.path());
    ASSERT_TRUE(lock.ok());
    keeper.emplace(std::move(*lock));
    EXPECT_FALSE(lock->held());
  }  // the moved-from lock is destroyed here and must not unlock
  EXPECT_TRUE(keeper->held());
  EXPECT_FALSE(lock_is_free(path));
  keeper.reset();
  EXPECT_TRUE(lock_is_free(path));

  // Assigning over a held lock releases the old one.
  TempDir other;
  auto a = DataDirLock::acquire(dir.path());
  auto b = DataDirLock::acquire(other.path());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  *a = std::move(*b);
  EXPECT_TRUE(lock_is_free(path));
  EXPECT_FALSE(lock_is_free(other.file("LOCK")));
  EXPECT_EQ(a->path(), other.file("LOCK"));
}

// ---------------------------------------------------------------------------
// Operating-system failures.

// Forwards to the POSIX layer; fails the locked file's rewrite or
// permission change, or a permission change of a chosen path.
class LockFaultEnv final : public ForwardingEnv {
 public:
  int fail_rewrite = 0;               // errno for FileLock::rewrite, 0 for none
  int fail_lock_chmod = 0;            // errno for FileLock::set_permissions, 0 for none
  int fail_chmod = 0;                 // errno for set_permissions(chmod_path)
  std::string chmod_path;

  IoResult<void> set_permissions(const std::string& p, mode_t m) override {
    if (fail_chmod && p == chmod_path)
      return unexpected(IoError::from_errno(fail_chmod, "chmod " + p));
    return base().set_permissions(p, m);
  }
  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& p, mode_t m) override {
    VEXL_ASSIGN_OR_RETURN(auto inner, base().lock_file(p, m));
    return std::unique_ptr<FileLock>(
        new FailingLock(std::move(inner), fail_rewrite, fail_lock_chmod));
  }

 private:
  class FailingLock final : public FileLock {
   public:
    FailingLock(std::unique_ptr<FileLock> inner, int err, int chmod_err)
        : inner_(std::move(inner)), err_(err), chmod_err_(chmod_err) {}
    void release() override { inner_->release(); }
    IoResult<void> set_permissions(mode_t mode) override {
      if (chmod_err_) return unexpected(IoError::from_errno(chmod_err_, "chmod LOCK"));
      return inner_->set_permissions(mode);
    }
    IoResult<void> rewrite(std::string_view data) override {
      if (err_) {
        // A failure after the truncation leaves the file empty.
        VEXL_TRY(inner_->rewrite(""));
        return unexpected(IoError::from_errno(err_, "write LOCK"));
      }
      return inner_->rewrite(data);
    }

   private:
    std::unique_ptr<FileLock> inner_;
    int err_;
    int chmod_err_;
  };
};

TEST(DataDirLock, OperatingSystemFailuresAreIoAndLeaveNoLock) {
  struct Case {
    const char* name;
    // Prepares the directory and the env; returns the data directory to open.
    std::function<std::string(const TempDir&, LockFaultEnv&, FaultEnv&)> setup;
    bool use_fault_env;
    int os_code;
    std::string lock_left_content;  // "*" when the test does not care
  };
  const Case cases[] = {
      {"data directory below a regular file",
       [](const TempDir& t, LockFaultEnv&, FaultEnv&) {
         put(t.file("plain"), "x");
         return t.file("plain/data");
       },
       false, ENOTDIR, "*"},
      {"data directory permissions cannot be set",
       [](const TempDir& t, LockFaultEnv& e, FaultEnv&) {
         e.fail_chmod = EPERM;
         e.chmod_path = t.file("data");
         return t.file("data");
       },
       false, EPERM, "*"},
      {"LOCK is a directory",
       [](const TempDir& t, LockFaultEnv&, FaultEnv&) {
         fs::create_directories(t.file("data/LOCK"));
         return t.file("data");
       },
       false, EISDIR, "*"},
      {"LOCK cannot be opened",
       [](const TempDir& t, LockFaultEnv&, FaultEnv& f) {
         f.fail(FaultEnv::Op::Open, EACCES, 1, "LOCK");
         return t.file("data");
       },
       true, EACCES, "*"},
      {"writing the description fails",
       [](const TempDir& t, LockFaultEnv& e, FaultEnv&) {
         e.fail_rewrite = ENOSPC;
         return t.file("data");
       },
       false, ENOSPC, ""},
      {"LOCK permissions cannot be set",
       [](const TempDir& t, LockFaultEnv& e, FaultEnv&) {
         e.fail_lock_chmod = EROFS;
         return t.file("data");
       },
       false, EROFS, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    LockFaultEnv lenv;
    FaultEnv fenv;
    std::string data_dir = c.setup(t, lenv, fenv);
    Env& env = c.use_fault_env ? static_cast<Env&>(fenv) : static_cast<Env&>(lenv);
    auto lock = DataDirLock::acquire(data_dir, env);
    ASSERT_FALSE(lock.ok());
    const auto* io = lock.error().get_if<VexlError::Io>();
    ASSERT_NE(io, nullptr) << lock.error().message();
    EXPECT_EQ(io->error.os_code, c.os_code) << lock.error().message();
    EXPECT_EQ(lock.error().message(), "IO error: " + io->error.to_string());
    const std::string lock_path = data_dir + "/LOCK";
    if (fs::is_regular_file(lock_path)) {
      EXPECT_TRUE(lock_is_free(lock_path));
      if (c.lock_left_content != "*") {
        EXPECT_EQ(slurp(lock_path), c.lock_left_content);
      }
    }
  }
}

}  // namespace
}  // namespace vexl
