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
#include <thread>
#include <vector>

#include "engine/drain.h"
#include "engine/engine.h"
#include "engine_fixture.h"
#include "forked_child.h"
#include "storage/lockfile.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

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

TEST_F(EngineTest, AHolderThatDiesLeavesNoLockBehindInItsLivingForkedChild) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The holder opens the store, forks a child that lives on, and dies
    // without releasing anything, as a crash would.
    ::close(gate[1]);
    auto e = StorageEngine::open(config());
    if (!e.ok() || !(*e)->write_auto(rec()).ok()) ::_exit(3);
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(4);
    if (::fork() == 0) {
      // Running here means the fork handlers have run in this child.
      char c = 'r';
      (void)::write(ready[1], &c, 1);
      (void)::read(gate[0], &c, 1);
      ::_exit(0);
    }
    char c;
    if (::read(ready[0], &c, 1) != 1) ::_exit(5);
    ::_exit(0);
  }
  ::close(gate[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's copy of the lock's descriptor would keep the directory
  // locked for as long as the child lives.
  auto again = StorageEngine::open(config());
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().message());
  if (again.ok()) {
    EXPECT_EQ((*again)->total_records(), 1u);
  }
  ::close(gate[1]);  // the child reads end of file and exits
}

// Another thread writes and drains its store without pause while this one
// forks; each child opens a store of its own, writes to it and drains it.
// The child must not wait for a lock of the whole process that the other
// thread held at the fork: the id generator's, the drain's, the checkpoint
// writer's.
TEST_F(EngineTest, AChildForkedWhileAnotherThreadWritesAndDrainsUsesAStoreOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  // The system allocator keeps its arenas whole across fork(); AddressSanitizer's does not, and a
  // child made while the writer allocates can wait for ever in malloc.
  GTEST_SKIP() << "the sanitizer's allocator is not kept whole across fork()";
#endif
  auto e = open();
  ASSERT_TRUE(e);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> drains{0};
  std::thread busy([&] {
    while (!stop) {
      for (int i = 0; i < 20; ++i) (void)e->write_auto(rec());
      if (drain_store(*e).ok()) ++drains;
    }
  });
  while (drains.load() == 0) std::this_thread::yield();
  constexpr int kRounds = 20;
  std::vector<int> statuses;
  for (int round = 0; round < kRounds; ++round) {
    TempDir own;
    VexlConfig c = config();
    c.data_dir = own.path() + "/data";
    statuses.push_back(exit_status_in_child([&] {
      auto child = StorageEngine::open(c);
      if (!child.ok()) return 1;
      auto id = (*child)->write_auto(rec("acme", "the child's own"));
      if (!id.ok()) return 2;
      if (!drain_store(**child).ok()) return 3;
      return (*child)->get(*id) ? 0 : 4;
    }));
  }
  stop = true;
  busy.join();
  EXPECT_EQ(statuses, std::vector<int>(kRounds, 0));
  EXPECT_GT(drains.load(), 0u);
}
