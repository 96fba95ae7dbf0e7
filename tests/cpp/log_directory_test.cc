// Once a flush of the log has failed, no flush that starts afterwards
// returns success, on any thread, even before the failing thread has noted
// its failure: a directory flushed again on a fresh descriptor answers 0,
// and a file whose write-back failed has its pages marked clean, so a
// flush in that gap would vouch for bytes the disk may lack. Yet flushes
// of different files run at once: syncs of different tenants overlap.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/fault_env.h"
#include "temp_dir.h"
#include "wal/log_directory.h"
#include "wal/sync_mark.h"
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

// A log in a fresh data directory whose flushes a test makes fail (fault)
// and races (env.hook); m is null when it did not open.
struct RacedLog {
  RacedLog() {
    auto opened = WalManager::open_log(env, d.path(), std::nullopt, WalOptions{});
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) m = std::move(opened).value();
  }
  vexl_test::TempDir d;
  FaultEnv fault;
  HookEnv env{fault};
  std::unique_ptr<WalManager> m;
};

// Runs `failing`, whose flush is to fail, and `racing` on another thread
// from inside that flush, after it failed and before its failure is noted;
// returns what `racing` answered, read once both ended.
bool races_a_failure(HookEnv& env, const std::function<bool()>& failing,
                     const std::function<bool()>& racing) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer;  // under mu
  std::thread other;
  env.hook = [&] {
    other = std::thread([&] {
      const bool ok = racing();
      std::lock_guard l(mu);
      answer = ok;
      cv.notify_all();
    });
    // Where the rule holds, the racing call waits for this failure to be
    // noted and then fails; where it does not, it succeeds meanwhile. The
    // wait gives it the time to.
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(1), [&] { return answer.has_value(); });
  };
  EXPECT_FALSE(failing());
  EXPECT_TRUE(other.joinable()) << "the flush did not fail where aimed";
  if (other.joinable()) other.join();
  return answer.value_or(true);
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
      RacedLog log;
      ASSERT_TRUE(log.m);
      WalManager* m = log.m.get();
      // Something for every call to flush: frames in two segments whose
      // names are not flushed yet, closed segments to collect, a mark to raise.
      ASSERT_TRUE(m->append(entry("acme", 1)).ok());
      ASSERT_TRUE(m->append(entry("beta", 2)).ok());
      ASSERT_TRUE(m->sync_all().ok());
      ASSERT_TRUE(m->note_synced({2, 0}).ok());
      ASSERT_EQ(m->roll_active_segments(), 2u);
      ASSERT_TRUE(m->append(entry("acme", 3)).ok());
      ASSERT_TRUE(m->append(entry("beta", 4)).ok());

      log.fault.fail(c.op, EIO, 1, c.path_part, c.pass);
      const bool racing =
          races_a_failure(log.env, [&] { return c.failing(*m); }, [&] { return c.racing(*m); });
      EXPECT_EQ(m->flush_failures(), 1u);
      EXPECT_FALSE(racing) << "a call that started after a flush failed succeeded";
    }();
  }
}

TEST(LogDirectoryConcurrency, ARaiseOfTheMarkAfterAFailedFlushLeavesTheMark) {
  // The mark vouches for every partition: a raise that starts once a
  // segment's flush failed must not reach the file, not even its page
  // cache, which the kernel may write back whenever it likes.
  RacedLog log;
  ASSERT_TRUE(log.m);
  WalManager* m = log.m.get();
  ASSERT_TRUE(m->append(entry("acme", 1)).ok());
  ASSERT_TRUE(m->sync_all().ok());
  ASSERT_TRUE(m->note_synced({1, 0}).ok());
  ASSERT_TRUE(m->append(entry("acme", 2)).ok());
  log.fault.fail(FaultEnv::Op::Sync, EIO, 1, "acme_user");
  EXPECT_FALSE(races_a_failure(
      log.env, [&] { return m->sync_all().ok(); }, [&] { return m->note_synced({10, 0}).ok(); }))
      << "a raise of the mark that started after a flush failed succeeded";
  auto bytes = log.fault.read_file(log.d.path() + "/wal/" + std::string(SyncMark::kFileName));
  ASSERT_TRUE(bytes.ok());
  auto mark = SyncMark::decode(*bytes);
  ASSERT_TRUE(mark.ok()) << mark.error();
  EXPECT_EQ(mark->wall_ms, 1u) << "the raise wrote the mark";
}

// Holds one flush inside the file layer, as a slow disk would, and tells
// which flushes (of a file opened through it, or of a directory) began.
class GateEnv final : public ForwardingEnv {
 public:
  explicit GateEnv(Env& base) : ForwardingEnv(base) {}

  // The next flush of `path` waits inside the layer until let_go().
  void hold(const std::string& path) {
    std::lock_guard l(mu_);
    held_ = path;
  }
  void let_go() {
    std::lock_guard l(mu_);
    held_.reset();
    holding_ = false;
    cv_.notify_all();
  }
  // Whether `n` flushes of `path` began within `limit`.
  bool began(const std::string& path, int n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return begun_[path] >= n; });
  }

  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                         const OpenOptions& opts) override {
    VEXL_ASSIGN_OR_RETURN(auto file, base().open_writable(path, opts));
    return std::unique_ptr<WritableFile>(new File(*this, std::move(file)));
  }
  IoResult<void> sync_dir(const std::string& path) override {
    gate(path);
    return base().sync_dir(path);
  }

 private:
  class File final : public ForwardingWritableFile {
   public:
    File(GateEnv& env, std::unique_ptr<WritableFile> base)
        : ForwardingWritableFile(std::move(base)), env_(env) {}
    IoResult<void> sync() override {
      env_.gate(path());
      return base().sync();
    }

   private:
    GateEnv& env_;
  };

  void gate(const std::string& path) {
    std::unique_lock l(mu_);
    ++begun_[path];
    cv_.notify_all();
    if (held_ != path) return;
    held_.reset();
    holding_ = true;
    cv_.wait(l, [&] { return !holding_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> begun_;
  std::optional<std::string> held_;
  bool holding_ = false;
};

TEST(LogDirectoryConcurrency, AFlushWaitsOnlyForOneOfTheSameFile) {
  enum Target { Acme, Beta, Mark, Directory };
  struct Case {
    const char* name;
    Target first, second;  // the first one's flush is held while the second starts
  };
  const Case cases[] = {
      {"two segments", Acme, Beta},
      {"a segment, then the sync mark", Acme, Mark},
      {"the sync mark, then a segment", Mark, Acme},
      {"a segment, then the directory", Acme, Directory},
      {"the directory, then a segment", Directory, Acme},
      // A second flush of one file must not find the pages a failed one
      // left clean.
      {"a segment twice", Acme, Acme},
      {"the sync mark twice", Mark, Mark},
      {"the directory twice", Directory, Directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexl_test::TempDir d;
    GateEnv env(Env::posix());
    LogDirectory log(env, d.path());
    std::map<Target, std::string> paths{{Acme, d / "acme_user.000000.wal"},
                                        {Beta, d / "beta_user.000000.wal"},
                                        {Mark, d / SyncMark::kFileName},
                                        {Directory, d.path()}};
    std::map<Target, std::unique_ptr<WritableFile>> files;
    for (Target t : {Acme, Beta, Mark}) {
      auto f = log.watched().open_writable(paths[t], OpenOptions{});
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE((*f)->append("x").ok());
      files[t] = std::move(f).value();
    }
    auto flush = [&](Target t) {
      return t == Directory ? log.watched().sync_dir(d.path()) : files[t]->sync();
    };
    const std::string& first = paths[c.first];
    const std::string& second = paths[c.second];

    env.hold(first);
    IoResult<void> held, other;
    std::thread a([&] { held = flush(c.first); });
    if (!env.began(first, 1, std::chrono::seconds(10))) {
      env.let_go();
      a.join();
      ADD_FAILURE() << "the first flush never began";
      continue;
    }
    std::thread b([&] { other = flush(c.second); });
    if (c.first == c.second)
      // A flush that has not begun by then could only let a broken build
      // pass, never fail a sound one.
      EXPECT_FALSE(env.began(second, 2, std::chrono::milliseconds(200)))
          << "a second flush of the same file began while the first was under way";
    else
      EXPECT_TRUE(env.began(second, 1, std::chrono::seconds(10)))
          << "the flush of " << second << " never began while one of " << first
          << " was under way";
    env.let_go();
    a.join();
    b.join();
    EXPECT_TRUE(held.ok());
    EXPECT_TRUE(other.ok());
    EXPECT_TRUE(env.began(second, c.first == c.second ? 2 : 1, std::chrono::seconds(0)));
  }
}

}  // namespace
