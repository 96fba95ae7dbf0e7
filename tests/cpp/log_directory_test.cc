// Once a flush of the log has failed, no flush that starts afterwards
// returns success, on any thread, even before the failing thread has noted
// its failure: a directory flushed again on a fresh descriptor answers 0,
// and a file whose write-back failed has its pages marked clean, so a
// flush in that gap would vouch for bytes the disk may lack.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/fault_env.h"
#include "temp_dir.h"
#include "wal/wal_manager.h"

using namespace vexl;

namespace {

// Runs `hook` once, on the failing thread, after a flush (of a file opened
// through it, or of a directory) failed and before the failure reaches the
// caller.
class HookEnv final : public ForwardingEnv {
 public:
  explicit HookEnv(Env& base) : ForwardingEnv(base) {}
  std::function<void()> hook;

  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                         const OpenOptions& opts) override {
    VEXL_ASSIGN_OR_RETURN(auto file, base().open_writable(path, opts));
    return std::unique_ptr<WritableFile>(new File(*this, std::move(file)));
  }
  IoResult<void> sync_dir(const std::string& path) override {
    return after(base().sync_dir(path));
  }

 private:
  class File final : public ForwardingWritableFile {
   public:
    File(HookEnv& env, std::unique_ptr<WritableFile> base)
        : ForwardingWritableFile(std::move(base)), env_(env) {}
    IoResult<void> sync() override { return env_.after(base().sync()); }

   private:
    HookEnv& env_;
  };

  IoResult<void> after(IoResult<void> flushed) {
    if (!flushed.ok() && hook) std::exchange(hook, nullptr)();
    return flushed;
  }
};

WalEntry entry(const std::string& tenant, uint64_t wall) {
  WalEntry e;
  e.timestamp = {wall, 0};
  EventId::Bytes b{};
  b[15] = static_cast<uint8_t>(wall);
  e.event_id = EventId(b);
  e.tenant_id = tenant;
  e.scope = MemoryScope::User;
  e.data = "{}";
  return e;
}

TEST(LogDirectoryConcurrency, NoFlushSucceedsOnceAnotherFailed) {
  // Each call reports whether it succeeded.
  using Call = std::function<bool(WalManager&)>;
  const Call sync = [](WalManager& m) { return m.sync_all().ok(); };
  const Call collect = [](WalManager& m) { return m.gc_segments_before({UINT64_MAX, 0}).ok(); };
  const Call mark = [](WalManager& m) { return m.note_synced({10, 0}).ok(); };
  const Call mark_later = [](WalManager& m) { return m.note_synced({11, 0}).ok(); };
  struct Case {
    const char* name;
    FaultEnv::Op op;  // the flush that fails, on the test's thread
    const char* path_part;
    int pass;  // how many such flushes succeed first
    Call failing, racing;  // the racing call starts after the failure
  };
  const Case cases[] = {
      // A collection flushes the directory, with no partition lock held,
      // before it deletes (the rolled names) and after (the removals).
      {"the collection's first directory flush, then a sync", FaultEnv::Op::SyncDir, "wal", 0,
       collect, sync},
      {"the collection's second directory flush, then a sync", FaultEnv::Op::SyncDir, "wal", 1,
       collect, sync},
      {"a sync's flush of a segment, then a raise of the mark", FaultEnv::Op::Sync, "acme_user",
       0, sync, mark},
      // The partition's lock holds the second sync off that segment.
      {"a sync's flush of a segment, then a sync", FaultEnv::Op::Sync, "acme_user", 0, sync,
       sync},
      {"the mark's flush, then a sync", FaultEnv::Op::Sync, "sync.mark", 0, mark, sync},
      // The mark's lock holds the second raise off until the first ended;
      // its flush of the same file must fail all the same.
      {"the mark's flush, then a raise of it", FaultEnv::Op::Sync, "sync.mark", 0, mark,
       mark_later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {  // a failed assertion ends this case only
      vexl_test::TempDir d;
      FaultEnv fault;
      HookEnv env(fault);
      auto opened = WalManager::open_log(env, d.path(), std::nullopt, WalOptions{});
      ASSERT_TRUE(opened.ok());
      auto m = std::move(opened).value();
      // Something for every call to flush: frames in two segments whose
      // names are not flushed yet, closed segments to collect, a mark to raise.
      ASSERT_TRUE(m->append(entry("acme", 1)).ok());
      ASSERT_TRUE(m->append(entry("beta", 2)).ok());
      ASSERT_TRUE(m->sync_all().ok());
      ASSERT_TRUE(m->note_synced({2, 0}).ok());
      ASSERT_EQ(m->roll_active_segments(), 2u);
      ASSERT_TRUE(m->append(entry("acme", 3)).ok());
      ASSERT_TRUE(m->append(entry("beta", 4)).ok());

      fault.fail(c.op, EIO, 1, c.path_part, c.pass);
      std::mutex mu;
      std::condition_variable cv;
      std::optional<bool> racing;  // under mu
      std::thread other;
      env.hook = [&] {
        other = std::thread([&] {
          const bool ok = c.racing(*m);
          std::lock_guard l(mu);
          racing = ok;
          cv.notify_all();
        });
        // Where the rule holds, the racing call waits for this failure to be
        // noted and then fails; where it does not, it succeeds meanwhile. The
        // wait gives it the time to; the verdict is read once both ended.
        std::unique_lock l(mu);
        cv.wait_for(l, std::chrono::seconds(1), [&] { return racing.has_value(); });
      };
      EXPECT_FALSE(c.failing(*m));
      ASSERT_TRUE(other.joinable()) << "the flush did not fail where aimed";
      other.join();
      EXPECT_EQ(m->flush_failures(), 1u);
      EXPECT_FALSE(*racing) << "a call that started after a flush failed succeeded";
    }();
  }
}

}  // namespace
