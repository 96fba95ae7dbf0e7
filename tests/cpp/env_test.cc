// The POSIX file layer: a data file that is not a regular file is refused
// at once, by name, and never blocks the caller; a file the store writes is
// never reached through a link in its own name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/env.h"
#include "core/fault_env.h"
#include "temp_dir.h"

using namespace vexl;
using vexl_test::TempDir;

namespace {

// A FIFO without a writer blocks a plain open for reading forever, and one
// without a reader blocks a plain open for writing: these calls must return.
TEST(PosixEnv, NonRegularFilesAreRefusedByName) {
  TempDir dir;
  const std::string fifo = dir / "hlc.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir / "manifest.json";
  std::filesystem::create_directory(subdir);
  Env& env = Env::posix();
  struct Case {
    const char* name;
    std::string path;
    std::function<IoError(const std::string&)> call;
  };
  auto read = [&](const std::string& p) { return env.read_file(p).error(); };
  auto write = [&](const std::string& p) {
    return env.open_writable(p, OpenOptions{false, false, false}).error();
  };
  auto lock = [&](const std::string& p) { return env.lock_file(p, 0600).error(); };
  const Case cases[] = {
      {"read a FIFO", fifo, read},
      {"open a FIFO for writing", fifo, write},
      {"lock a FIFO", fifo, lock},
      {"open /dev/null for writing", "/dev/null", write},
      {"read /dev/null", "/dev/null", read},
  };
  for (const Case& c : cases) {
    IoError e = c.call(c.path);
    EXPECT_EQ(e.os_code, EINVAL) << c.name;
    EXPECT_EQ(e.text, "not a regular file: " + c.path) << c.name;
  }
  // A directory fails as before, with the system's own error.
  EXPECT_NE(env.read_file(subdir).error().os_code, 0);
  // A regular file still reads and writes (and blocks as usual).
  const std::string plain = dir / "plain";
  {
    auto f = env.open_writable(plain, OpenOptions{});
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->append("bytes").ok());
  }
  auto bytes = env.read_file(plain);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "bytes");
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A link put in place of a data file, pointing at a file that is not the
// store's: every way of opening it for writing or locking fails, and the
// file it points at keeps its bytes and its mode. A link to a name that
// does not exist yet must not create it either.
TEST(PosixEnv, ALinkInPlaceOfADataFileIsNeverFollowed) {
  TempDir dir;
  const std::string victim = dir / "victim.txt";
  const std::string precious = "not the store's\n";
  std::ofstream(victim) << precious;
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const std::string link = dir / "LOCK";
  std::filesystem::create_symlink(victim, link);
  const std::string dangling = dir / "sync.mark";
  const std::string absent = dir / "absent";
  std::filesystem::create_symlink(absent, dangling);

  FaultEnv fault;  // the test layer must refuse the same way
  const std::string loop = std::strerror(ELOOP);
  struct Case {
    const char* name;
    std::string path;
    std::function<IoError(Env&, const std::string&)> call;
    int os_code;
    std::string text;  // empty: not checked (EEXIST is the system's own)
  };
  auto open_with = [](OpenOptions o) {
    return [o](Env& e, const std::string& p) { return e.open_writable(p, o).error(); };
  };
  const Case cases[] = {
      {"open an existing file", link, open_with({false, false, false}), ELOOP,
       "open " + link + ": " + loop},
      {"open, creating", link, open_with({true, false, false}), ELOOP,
       "open " + link + ": " + loop},
      {"open, truncating", link, open_with({true, false, true}), ELOOP,
       "open " + link + ": " + loop},
      {"create exclusively", link, open_with({true, true, false}), EEXIST, ""},
      {"lock", link, [](Env& e, const std::string& p) { return e.lock_file(p, 0600).error(); },
       ELOOP, "open " + link + ": " + loop},
      {"open a dangling link, creating", dangling, open_with({true, false, false}), ELOOP,
       "open " + dangling + ": " + loop},
      {"lock a dangling link", dangling,
       [](Env& e, const std::string& p) { return e.lock_file(p, 0600).error(); }, ELOOP,
       "open " + dangling + ": " + loop},
  };
  for (Env* env : {&Env::posix(), static_cast<Env*>(&fault)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      IoError e = c.call(*env, c.path);
      EXPECT_EQ(e.os_code, c.os_code) << e.to_string();
      if (!c.text.empty()) {
        EXPECT_EQ(e.text, c.text);
      }
    }
  }
  EXPECT_EQ(slurp(victim), precious);
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(std::filesystem::exists(absent));
  // Reading through a link changes nothing and stays allowed.
  auto read = Env::posix().read_file(link);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, precious);
}

// Only the file's own name must not be a link: a data directory reached
// through one works, and a file's mode is changed through its handle.
TEST(PosixEnv, ADirectoryReachedThroughALinkStillWorks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
  const std::string data = dir / "alias/data.wal";
  const std::string lock = dir / "alias/LOCK";
  FaultEnv fault;
  for (Env* env : {&Env::posix(), static_cast<Env*>(&fault)}) {
    {
      auto f = env->open_writable(data, OpenOptions{true, false, true, 0644});
      ASSERT_TRUE(f.ok()) << f.error().to_string();
      ASSERT_TRUE((*f)->append("bytes").ok());
      ASSERT_TRUE((*f)->set_permissions(0600).ok());
    }
    EXPECT_EQ(slurp(dir / "real/data.wal"), "bytes");
    EXPECT_EQ(mode_of(dir / "real/data.wal"), 0600u);
    ASSERT_EQ(::chmod((dir / "real/data.wal").c_str(), 0644), 0);

    auto l = env->lock_file(lock, 0644);
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    ASSERT_TRUE((*l)->rewrite("holder").ok());
    ASSERT_TRUE((*l)->set_permissions(0600).ok());
    EXPECT_EQ(slurp(dir / "real/LOCK"), "holder");
    EXPECT_EQ(mode_of(dir / "real/LOCK"), 0600u);
    (*l)->release();
    ASSERT_EQ(::chmod((dir / "real/LOCK").c_str(), 0644), 0);
  }
}

}  // namespace

// The fault layer's power loss cuts a file back to what was flushed of it,
// and never to what was flushed of another file that had the same name: one
// removed behind the layer's back (a test's directory removed whole) and
// made anew.
TEST(FaultEnv, APowerLossKeepsOnlyWhatWasFlushedOfTheFileUnderTheName) {
  enum Gone { RemovedThroughTheLayer, RemovedBehindIt, DirectoryRemovedAndForgotten };
  for (const Gone gone : {RemovedThroughTheLayer, RemovedBehindIt, DirectoryRemovedAndForgotten}) {
    SCOPED_TRACE(static_cast<int>(gone));
    TempDir d;
    const std::string dir = d.path() + "/data";
    const std::string path = dir + "/f";
    FaultEnv fault;
    std::filesystem::create_directories(dir);
    {
      auto f = fault.open_writable(path, OpenOptions{});
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE((*f)->append(std::string(100, 'a')).ok());
      ASSERT_TRUE((*f)->sync().ok());
    }
    switch (gone) {
      case RemovedThroughTheLayer:
        ASSERT_TRUE(fault.remove(path).ok());
        break;
      case RemovedBehindIt:
        std::filesystem::remove(path);
        break;
      case DirectoryRemovedAndForgotten:
        std::filesystem::remove_all(dir);
        fault.forget(dir);
        // Made again behind the layer's back, then opened through it.
        std::filesystem::create_directories(dir);
        std::ofstream(path) << std::string(10, 'c');
        break;
    }
    {
      auto f = fault.open_writable(path, OpenOptions{});
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE((*f)->append(std::string(150, 'b')).ok());  // never flushed
    }
    fault.crash();
    const uint64_t kept = gone == DirectoryRemovedAndForgotten ? 10 : 0;
    EXPECT_EQ(std::filesystem::file_size(path), kept);
  }
}

// As Linux does after a failed write-back, a file whose flush failed is
// never flushed past that point again: a retry succeeds, and a power loss
// still cuts the bytes it claimed; after the power loss the disk is all
// there is, and flushes count again.
TEST(FaultEnv, AFlushRetriedAfterAFailureMakesNothingDurable) {
  TempDir d;
  const std::string path = d.path() + "/f";
  FaultEnv fault;
  auto f = fault.open_writable(path, OpenOptions{});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->append(std::string(100, 'a')).ok());
  ASSERT_TRUE((*f)->sync().ok());
  ASSERT_TRUE((*f)->append(std::string(50, 'b')).ok());
  fault.fail(FaultEnv::Op::Sync, EIO, 1, "/f");
  EXPECT_FALSE((*f)->sync().ok());
  EXPECT_TRUE((*f)->sync().ok());  // the retry "succeeds"
  f->reset();
  fault.crash();
  EXPECT_EQ(std::filesystem::file_size(path), 100u);
  auto reopened = fault.open_writable(path, OpenOptions{});
  ASSERT_TRUE(reopened.ok());
  ASSERT_TRUE((*reopened)->append(std::string(20, 'c')).ok());
  ASSERT_TRUE((*reopened)->sync().ok());
  fault.crash();
  EXPECT_EQ(std::filesystem::file_size(path), 120u);
}

// A file on a file system that takes no writes needs no flush: squashfs
// has none (fdatasync fails with EINVAL), and nothing of the file can be
// unwritten. Needs root, mksquashfs and loop mounts.
TEST(PosixEnv, AFileOnAReadOnlyFileSystemIsDurableAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  TempDir d;
  const std::string src = d.path() + "/src", img = d.path() + "/img", mnt = d.path() + "/mnt";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(mnt);
  std::ofstream(src + "/copy.wal") << "bytes";
  const std::string pack =
      "mksquashfs '" + src + "' '" + img + "' -quiet -noappend >/dev/null 2>&1";
  if (std::system(pack.c_str()) != 0)
    GTEST_SKIP() << "mksquashfs (squashfs-tools) is not installed";
  const std::string mount = "mount -t squashfs -o loop,ro '" + img + "' '" + mnt + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "this machine cannot loop-mount squashfs";
  EXPECT_TRUE(Env::posix().sync_file(mnt + "/copy.wal").ok());
  // Only a file system that takes no writes: a missing file still fails.
  EXPECT_FALSE(Env::posix().sync_file(mnt + "/absent.wal").ok());
  EXPECT_EQ(std::system(("umount '" + mnt + "'").c_str()), 0);
}
