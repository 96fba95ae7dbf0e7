// The POSIX file layer: a data file that is not a regular file is refused
// at once, by name, and never blocks the caller.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "core/env.h"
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

}  // namespace
