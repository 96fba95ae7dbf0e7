// The worker pool as the process exits: its threads have ended before the
// exit handlers of the libraries they used run (the crypto library's frees
// every thread's state for it, and a thread still ending then frees the same
// state again), a child made by fork() that exits waits for none of the
// threads it did not inherit, and a thread still calling in (an
// interpreter's daemon thread) does its work on its own thread once the pool
// has ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/pool.h"
#include "engine/drain.h"
#include "engine/engine.h"
#include "engine_fixture.h"
#include "parallel_work_here.h"
#include "temp_dir.h"
#include "test_in_new_process.h"
#include "wal/wal_frame.h"

using namespace vexl;

namespace {

// Set in the environment of this binary run again as a child: the file the
// child reports to.
constexpr const char* kChildReport = "VEXL_POOL_EXIT_CHILD_REPORT";
constexpr int kChildStatus = 7;

std::atomic<bool> crypto_cleanup_began{false};
int report_fd = -1;
pthread_key_t probe_key;

// Runs as a pool thread ends, after the crypto library's own per-thread
// cleanup (a key made later runs later).
void note_thread_end(void*) {
  const char c = crypto_cleanup_began.load() ? 'A' : 'B';
  (void)!::write(report_fd, &c, 1);
}

// The child: crypto work on the pool's threads, as a keyed log's open does,
// then a normal exit. Reports how many pool threads did that work, then one
// letter per such thread as it ends: B before the crypto library's exit
// handler began, A after.
[[noreturn]] void run_child(const char* report) {
  ::alarm(60);  // a hang fails the parent's check instead of stopping the suite
  report_fd = ::open(report, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (report_fd < 0 || ::pthread_key_create(&probe_key, note_thread_end) != 0) std::_Exit(2);
  OPENSSL_atexit([] { crypto_cleanup_began = true; });

  const std::thread::id self = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::thread::id> probed;
  // The pool starts its threads as work comes: loop until one took some.
  while (probed.empty()) {
    pool::parallel_for(0, 256, [&](int) {
      auto key = WalHmacKey::from_hex("00112233445566778899aabbccddeeff");
      if (!key || key->tag_of("frame") == HmacTag{}) std::_Exit(3);
      if (std::this_thread::get_id() == self || ::pthread_getspecific(probe_key)) return;
      ::pthread_setspecific(probe_key, &probe_key);
      std::lock_guard lock(mu);
      probed.insert(std::this_thread::get_id());
    });
  }
  const std::string count = std::to_string(probed.size()) + "\n";
  if (::write(report_fd, count.data(), count.size()) != static_cast<ssize_t>(count.size()))
    std::_Exit(4);
  std::exit(kChildStatus);
}

// A thread inside a parallel call as the process exits, and its calls after
// the pool has ended. Set in the environment of this binary run again as
// the child.
constexpr const char* kLateCallerChild = "VEXL_POOL_LATE_CALLER_CHILD";

// Exit statuses of that child besides 0 (all well) and those of
// parallel_work_stays_on_this_thread().
constexpr int kNoHandler = 30;
constexpr int kOpenFailed = 31;
constexpr int kEndDidNotWait = 32;
constexpr int kDrainFailed = 33;
constexpr int kNested = 100;  // added to the status of the work nested in the call

// Leaked on purpose: the late calls use them while the process exits.
std::shared_ptr<StorageEngine>* late_store = nullptr;
std::string* late_dir = nullptr;

enum Stage : int { kStarted, kInside, kCallFinished, kDone };
std::atomic<int> stage{kStarted};
std::atomic<int> late_status{-1};

// Enough records that the drain's table is built on the pool.
constexpr int kRecords = 5000;

// Like an interpreter's daemon thread: inside a call as the process exits,
// and calling in again afterwards.
void call_through_the_end() {
  int status = 0;
  pool::isolate([&] {
    stage = kInside;
    // Stays inside until the end has shut the doors.
    while (pool::usable()) std::this_thread::yield();
    // Nested in a call the end waits for, and yet must not wait for it.
    if (const int s = vexl_test::parallel_work_stays_on_this_thread(); s != 0) status = kNested + s;
    stage = kCallFinished;
  });
  if (status == 0) status = vexl_test::parallel_work_stays_on_this_thread();
  if (status == 0 && !drain_store(**late_store).ok()) status = kDrainFailed;
  if (status == 0) {
    // A background job goes to a thread of its own.
    std::atomic<bool> ran{false};
    pool::BackgroundJobs jobs;
    jobs.run([&] { ran = true; });
    while (!ran.load()) std::this_thread::yield();
  }
  late_status = status;
  stage = kDone;
}

// The crypto library's exit handler, which runs after the pool's end
// (pool.cc): by then the call that was inside has left.
void after_the_pools_end() {
  if (stage.load() < kCallFinished) std::_Exit(kEndDidNotWait);
  while (stage.load() < kDone) std::this_thread::yield();
  std::error_code ec;
  std::filesystem::remove_all(*late_dir, ec);
  std::_Exit(late_status.load());
}

[[noreturn]] void exit_while_a_call_is_inside() {
  ::alarm(60);  // a hang fails the parent's check instead of stopping the suite
  if (OPENSSL_atexit(after_the_pools_end) != 1) std::_Exit(kNoHandler);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexl-pool-end-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::_Exit(kOpenFailed);
  late_dir = new std::string(tmpl);
  VexlConfig c = VexlConfig::for_store(*late_dir + "/data", false);
  c.wal_hmac_key.reset();
  auto opened = StorageEngine::open(std::move(c), {});
  if (!opened.ok()) std::_Exit(kOpenFailed);
  late_store = new std::shared_ptr<StorageEngine>(*opened);
  for (int i = 0; i < kRecords; ++i)
    if (!(*late_store)->write_auto(vexl_test::rec("acme", "note " + std::to_string(i))).ok())
      std::_Exit(kOpenFailed);
  // The pool has started its threads.
  std::atomic<size_t> sum{0};
  pool::parallel_for(size_t{0}, size_t{100'000}, [&](size_t i) { sum += i; });
  std::thread(call_through_the_end).detach();
  while (stage.load() < kInside) std::this_thread::yield();
  std::exit(kNoHandler);
}

}  // namespace

TEST(WorkerPoolAtExit, AThreadCallingInAfterThePoolEndedWorksOnItsOwnThread) {
  if (std::getenv(kLateCallerChild)) exit_while_a_call_is_inside();
  EXPECT_EQ(vexl_test::status_of_this_test_in_a_new_process(kLateCallerChild, "1"), 0);
}

TEST(WorkerPoolAtExit, ItsThreadsHaveEndedBeforeTheCryptoLibraryCleansUp) {
  // The child waits for a thread of the pool to take work: none ever does
  // where the pool's threads are limited to the caller's alone (as in the
  // ThreadSanitizer build).
  if (pool::max_concurrency() < 2) GTEST_SKIP() << "no thread of the pool works beside the caller";
  if (const char* report = std::getenv(kChildReport)) run_child(report);
  vexl_test::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    const std::string report = dir / ("report" + std::to_string(round));
    EXPECT_EQ(vexl_test::status_of_this_test_in_a_new_process(kChildReport, report), kChildStatus);
    std::ifstream in(report);
    size_t threads = 0;
    std::string ends;
    in >> threads >> ends;
    EXPECT_GT(threads, 0u);
    EXPECT_EQ(ends, std::string(threads, 'B')) << "B: ended before, A: after";
  }
}

TEST(WorkerPoolAtExit, AForkedChildExitsWithoutWaitingForThePoolsThreads) {
  // The parent's threads are still in the pool (or just leaving it) as the
  // child is made; none of them exists in the child.
  for (int round = 0; round < 20; ++round) {
    std::atomic<size_t> sum{0};
    pool::parallel_for(size_t{0}, size_t{100'000}, [&](size_t i) { sum += i; });
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(20);
      // The crypto library's exit handler runs after the pool's: the child
      // leaves there, past the pool's handler and before oneTBB's own
      // teardown, which may find a lock of the pool held by a thread that
      // is not in the child.
      OPENSSL_atexit([] { ::_exit(kChildStatus); });
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kChildStatus);
  }
}
