// An engine inherited by a child made by fork() and released there: the
// parent's files, lock and clock watermark stay exactly as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "storage/lockfile.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

struct FileState {
  std::string bytes;
  ino_t inode;  // a replacement by rename gives a new inode even for equal bytes
  bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> tree(const std::string& dir) {
  std::map<std::string, FileState> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    struct stat st {};
    EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
    out[entry.path().string()] = {bytes.str(), st.st_ino};
  }
  return out;
}

}  // namespace

TEST_F(EngineTest, AnEngineReleasedInAForkedChildLeavesTheParentsFilesAndLock) {
  auto e = open();
  ASSERT_TRUE(e);
  auto first = e->write_auto(rec());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(e->wal().sync_all().ok());
  EXPECT_TRUE(e->in_opening_process());
  EXPECT_EQ(e->opening_process_id(), ::getpid());
  const auto before = tree(data());

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's copy is the only owner here: releasing it runs the whole
    // teardown (clock watermark, log sync, lock release) were it not skipped.
    const bool foreign = !e->in_opening_process();
    e.reset();
    ::_exit(foreign ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_TRUE(tree(data()) == before) << "the child changed or replaced a file";
  auto second_opener = DataDirLock::acquire(data());
  EXPECT_FALSE(second_opener.ok()) << "the child released the parent's lock";

  // The parent goes on as if nothing happened, and its release is complete.
  auto second = e->write_auto(rec("acme", "after the fork"));
  ASSERT_TRUE(second.ok());
  e.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->get(*first).has_value());
  EXPECT_TRUE(reopened->get(*second).has_value());
}
