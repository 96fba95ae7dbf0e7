#include "mvcc/transaction_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexl {
namespace {

using TS = HybridTimestamp;

EventId id_of(uint8_t n) {
  EventId::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;  // version 7
  b[8] = 0x80;
  b[15] = n;
  return EventId(b);
}

EventId id_of_index(uint32_t n) {
  EventId::Bytes b{};
  b[6] = 0x70;
  b[8] = 0x80;
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return EventId(b);
}

std::shared_ptr<HlcClock> system_clock() { return std::make_shared<HlcClock>(); }

int env_count(const char* name, int dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  int n = std::atoi(v);
  return n > 0 ? n : dflt;
}

TEST(TransactionManager, NumbersTransactionsFromOne) {
  TransactionManager tm(system_clock());
  EXPECT_EQ(tm.begin(), TxnId{1});
  EXPECT_EQ(tm.begin(), TxnId{2});
  EXPECT_EQ(TxnId{7}.debug_string(), "TxnId(7)");
  EXPECT_EQ(tm.active_count(), 2u);
}

TEST(TransactionManager, OneWriteTakesThreeIncreasingStamps) {
  auto clock = system_clock();
  TransactionManager tm(clock);
  TxnId t = tm.begin();
  TS start = *tm.start_ts(t);
  TS write_ts = clock->now();  // what the engine stamps on the record
  ASSERT_TRUE(tm.record_write(t, id_of(1)).ok());
  auto c = tm.commit(t);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_LT(start, write_ts);
  EXPECT_LT(write_ts, c->commit_ts);
  EXPECT_EQ(c->write_set, std::vector<EventId>{id_of(1)});
}

TEST(TransactionManager, UnknownAndEndedTransactionsAreNotFound) {
  struct Case {
    const char* name;
    // Brings transaction 1 to the state under test; returns the id to use.
    std::function<TxnId(TransactionManager&)> setup;
  };
  const Case cases[] = {
      {"never begun", [](TransactionManager&) { return TxnId{7}; }},
      {"committed",
       [](TransactionManager& tm) {
         TxnId t = tm.begin();
         EXPECT_TRUE(tm.record_write(t, id_of(1)).ok());
         EXPECT_TRUE(tm.commit(t).ok());
         return t;
       }},
      {"committed with an empty write set",
       [](TransactionManager& tm) {
         TxnId t = tm.begin();
         EXPECT_TRUE(tm.commit(t).ok());
         return t;
       }},
      {"aborted",
       [](TransactionManager& tm) {
         TxnId t = tm.begin();
         EXPECT_TRUE(tm.abort(t).ok());
         return t;
       }},
      {"ended by a write conflict",
       [](TransactionManager& tm) {
         TxnId a = tm.begin(), b = tm.begin();
         EXPECT_TRUE(tm.record_write(a, id_of(1)).ok());
         EXPECT_TRUE(tm.record_write(b, id_of(1)).ok());
         EXPECT_TRUE(tm.commit(a).ok());
         EXPECT_FALSE(tm.commit(b).ok());
         return b;
       }},
  };
  for (const Case& c : cases) {
    TransactionManager tm(system_clock());
    TxnId t = c.setup(tm);
    const std::string want = "Internal error: Transaction " + t.debug_string() + " not found";
    auto w = tm.record_write(t, id_of(9));
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.error().code(), VexlError::Code::Internal) << c.name;
    EXPECT_EQ(w.error().message(), want) << c.name;
    auto cm = tm.commit(t);
    ASSERT_FALSE(cm.ok()) << c.name;
    EXPECT_EQ(cm.error().message(), want) << c.name;
    auto ab = tm.abort(t);
    ASSERT_FALSE(ab.ok()) << c.name;
    EXPECT_EQ(ab.error().message(), want) << c.name;
    EXPECT_EQ(tm.active_count(), 0u) << c.name;
  }
  EXPECT_EQ(TransactionManager(system_clock()).commit(TxnId{7}).error().message(),
            "Internal error: Transaction TxnId(7) not found");
}

// A script of operations on named transactions, each with the outcome it
// must have. "ok", "conflict:<n>" (WriteConflict naming id n).
struct Step {
  char op;  // b begin, w write, c commit, a abort
  char txn;
  int id;   // for writes
  const char* want;
};

void run_script(const char* name, const std::vector<Step>& steps) {
  TransactionManager tm(system_clock());
  std::map<char, TxnId> txns;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string where = std::string(name) + " step " + std::to_string(i);
    Result<void> r;
    std::string got = "ok";
    switch (s.op) {
      case 'b': txns[s.txn] = tm.begin(); break;
      case 'w': r = tm.record_write(txns.at(s.txn), id_of(static_cast<uint8_t>(s.id))); break;
      case 'a': r = tm.abort(txns.at(s.txn)); break;
      case 'c': {
        auto c = tm.commit(txns.at(s.txn));
        if (!c.ok()) {
          if (auto* wc = c.error().get_if<VexlError::WriteConflict>()) {
            got = "conflict:" + std::to_string(wc->event_id.bytes()[15]);
            EXPECT_EQ(c.error().message(), "Write conflict on event " +
                                               wc->event_id.to_string() +
                                               ": concurrent modification detected")
                << where;
          } else {
            got = c.error().message();
          }
        }
        break;
      }
    }
    if (!r.ok()) got = r.error().message();
    EXPECT_EQ(got, s.want) << where;
  }
}

TEST(TransactionManager, FirstCommitterWins) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"B began before A committed: B conflicts",
       {{'b', 'A', 0, "ok"}, {'b', 'B', 0, "ok"}, {'w', 'A', 1, "ok"}, {'w', 'B', 1, "ok"},
        {'c', 'A', 0, "ok"}, {'c', 'B', 0, "conflict:1"}}},
      {"B commits first: A conflicts",
       {{'b', 'A', 0, "ok"}, {'b', 'B', 0, "ok"}, {'w', 'A', 1, "ok"}, {'w', 'B', 1, "ok"},
        {'c', 'B', 0, "ok"}, {'c', 'A', 0, "conflict:1"}}},
      {"B began after A committed: both win",
       {{'b', 'A', 0, "ok"}, {'w', 'A', 1, "ok"}, {'c', 'A', 0, "ok"}, {'b', 'B', 0, "ok"},
        {'w', 'B', 1, "ok"}, {'c', 'B', 0, "ok"}}},
      {"disjoint write sets: both win",
       {{'b', 'A', 0, "ok"}, {'b', 'B', 0, "ok"}, {'w', 'A', 1, "ok"}, {'w', 'B', 2, "ok"},
        {'c', 'A', 0, "ok"}, {'c', 'B', 0, "ok"}}},
      {"overlap in one id of several",
       {{'b', 'A', 0, "ok"}, {'b', 'B', 0, "ok"}, {'w', 'A', 1, "ok"}, {'w', 'A', 2, "ok"},
        {'w', 'B', 3, "ok"}, {'w', 'B', 2, "ok"}, {'c', 'A', 0, "ok"},
        {'c', 'B', 0, "conflict:2"}}},
      {"writing the same id twice counts once",
       {{'b', 'A', 0, "ok"}, {'w', 'A', 1, "ok"}, {'w', 'A', 1, "ok"}, {'c', 'A', 0, "ok"}}},
      {"empty write set never conflicts",
       {{'b', 'A', 0, "ok"}, {'b', 'B', 0, "ok"}, {'w', 'A', 1, "ok"}, {'c', 'A', 0, "ok"},
        {'c', 'B', 0, "ok"}}},
      {"an aborted writer conflicts with nobody",
       {{'b', 'A', 0, "ok"}, {'b', 'B', 0, "ok"}, {'w', 'A', 1, "ok"}, {'w', 'B', 1, "ok"},
        {'a', 'A', 0, "ok"}, {'c', 'B', 0, "ok"}}},
      {"a conflicted writer conflicts with nobody",
       {{'b', 'A', 0, "ok"}, {'b', 'B', 0, "ok"}, {'b', 'C', 0, "ok"}, {'w', 'A', 1, "ok"},
        {'w', 'B', 1, "ok"}, {'w', 'B', 2, "ok"}, {'w', 'C', 2, "ok"}, {'c', 'A', 0, "ok"},
        {'c', 'B', 0, "conflict:1"}, {'c', 'C', 0, "ok"}}},
      {"a later committer conflicts with every earlier one",
       {{'b', 'A', 0, "ok"}, {'b', 'B', 0, "ok"}, {'b', 'C', 0, "ok"}, {'w', 'A', 1, "ok"},
        {'w', 'B', 2, "ok"}, {'w', 'C', 2, "ok"}, {'c', 'A', 0, "ok"}, {'c', 'B', 0, "ok"},
        {'c', 'C', 0, "conflict:2"}}},
  };
  for (const Case& c : cases) run_script(c.name, c.steps);
}

TEST(TransactionManager, EmptyWriteSetLeavesNoCommittedEntry) {
  TransactionManager tm(system_clock());
  TxnId t = tm.begin();
  auto c = tm.commit(t);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->write_set.empty());
  EXPECT_EQ(tm.committed_count(), 0u);
  EXPECT_EQ(tm.active_count(), 0u);
}

// Fills the committed table past its limit: `old_commits` entries, then one
// transaction that stays active (or is aborted), then commits up to
// limit + 1 entries.
TEST(TransactionManager, PruneDropsWhatNoActiveTransactionCanConflictWith) {
  struct Case {
    const char* name;
    uint64_t limit;
    int old_commits;    // committed before the long transaction begins
    int total_commits;  // committed entries added in all
    enum { None, Active, Aborted } long_txn;
    size_t want_retained;
  };
  const uint64_t big = TransactionManager::kCommittedRetainLimit;
  const Case cases[] = {
      {"at the limit nothing is pruned", 3, 0, 3, Case::None, 3},
      {"past the limit with none active: everything", 3, 0, 4, Case::None, 0},
      {"past the limit: entries before the oldest start go", 3, 2, 4, Case::Active, 2},
      {"an active transaction older than all entries keeps them", 3, 0, 4, Case::Active, 4},
      {"an aborted transaction holds nothing back", 3, 2, 4, Case::Aborted, 0},
      {"limit 10,000: 10,000 entries stay", big, 0, static_cast<int>(big), Case::None, big},
      {"limit 10,000: the 10,001st empties the table", big, 0, static_cast<int>(big) + 1,
       Case::None, 0},
      {"limit 10,000: entries after the active start stay", big, 100,
       static_cast<int>(big) + 1, Case::Active, big + 1 - 100},
  };
  for (const Case& c : cases) {
    TransactionManager tm(system_clock(), c.limit);
    TxnId long_txn{0};
    for (int i = 0; i < c.total_commits; ++i) {
      if (i == c.old_commits && c.long_txn != Case::None) {
        long_txn = tm.begin();
        ASSERT_TRUE(tm.record_write(long_txn, id_of_index(i)).ok());
        if (c.long_txn == Case::Aborted) {
          ASSERT_TRUE(tm.abort(long_txn).ok());
        }
      }
      TxnId t = tm.begin();
      ASSERT_TRUE(tm.record_write(t, id_of_index(i)).ok());
      ASSERT_TRUE(tm.commit(t).ok()) << c.name << " commit " << i;
    }
    EXPECT_EQ(tm.committed_count(), c.want_retained) << c.name;
    if (c.long_txn == Case::Active) {
      // Everything it must be tested against is still there: the id that
      // was committed after its start conflicts.
      auto r = tm.commit(long_txn);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().get_if<VexlError::WriteConflict>(), nullptr) << c.name;
    }
  }
}

TEST(TransactionManager, PrunedIdsNoLongerConflict) {
  TransactionManager tm(system_clock(), 0);  // prune at every commit
  TxnId a = tm.begin();
  ASSERT_TRUE(tm.record_write(a, id_of(1)).ok());
  ASSERT_TRUE(tm.commit(a).ok());
  EXPECT_EQ(tm.committed_count(), 0u);
  // Began after the pruned commit: no conflict to find, none reported.
  TxnId b = tm.begin();
  ASSERT_TRUE(tm.record_write(b, id_of(1)).ok());
  EXPECT_TRUE(tm.commit(b).ok());
}

// A wall clock that can be made to stop inside the clock (and so inside a
// commit, which holds the commit mutex while it takes its stamp).
class GateWall {
 public:
  WallClockMs fn() {
    return [this] {
      std::unique_lock<std::mutex> l(mu_);
      if (armed_) {
        inside_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return !armed_; });
      }
      return uint64_t{1'000};
    };
  }
  void arm() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
  }
  void wait_inside() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return inside_; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, inside_ = false;
};

TEST(TransactionManager, TransactionBeingCommittedIsNotActive) {
  GateWall wall;
  auto clock = std::make_shared<HlcClock>(TS{1'000, 0}, wall.fn());
  TransactionManager tm(clock);
  TxnId first = tm.begin(), second = tm.begin();
  ASSERT_TRUE(tm.record_write(first, id_of(1)).ok());
  ASSERT_TRUE(tm.record_write(second, id_of(2)).ok());

  wall.arm();
  std::thread a([&] { EXPECT_TRUE(tm.commit(first).ok()); });
  wall.wait_inside();  // `first` holds the commit mutex, stopped in the clock
  Result<CommitResult> second_result = unexpected(VexlError::internal("unset"));
  std::thread b([&] { second_result = tm.commit(second); });

  // Once `second` has started its commit (it then waits for the commit
  // mutex), further writes to it are refused, not silently lost.
  const std::string want = "Internal error: Transaction TxnId(2) is not active";
  Result<void> w;
  do {
    w = tm.record_write(second, id_of(3));
    if (w.ok()) std::this_thread::yield();
  } while (w.ok());
  EXPECT_EQ(w.error().message(), want);
  EXPECT_EQ(tm.abort(second).error().message(), want);
  EXPECT_EQ(tm.commit(second).error().message(), want);

  wall.release();
  a.join();
  b.join();
  ASSERT_TRUE(second_result.ok()) << second_result.error().message();
  // Writes accepted before the commit began are in its write set; no other.
  for (const EventId& id : second_result->write_set)
    EXPECT_TRUE(id == id_of(2) || id == id_of(3));
  EXPECT_NE(std::find(second_result->write_set.begin(), second_result->write_set.end(),
                      id_of(2)),
            second_result->write_set.end());
  EXPECT_EQ(tm.active_count(), 0u);
}

// Two transactions that write the same id begin, then commit at the same
// moment from two threads: exactly one wins, every round.
TEST(TransactionManagerConcurrency, ExactlyOneOfTwoConflictingCommitsWins) {
  const int rounds = env_count("VEXL_TXN_RACE_ROUNDS", 2000);
  TransactionManager tm(system_clock());
  struct Round {
    EventId x;
    TxnId txn[2];
    bool won[2] = {false, false};
    bool lost_on_x[2] = {false, false};  // WriteConflict naming x
  };
  std::vector<Round> log(rounds);
  int next_round = 0;
  int phase = 0;
  // The barrier's completion: runs while both racers wait. Of the two
  // phases of a round only the first opens that round's transactions.
  auto prepare = [&]() noexcept {
    if (phase++ % 2 != 0 || next_round == rounds) return;
    Round& r = log[next_round++];
    r.x = id_of_index(static_cast<uint32_t>(next_round % 7));
    for (TxnId& t : r.txn) {
      t = tm.begin();
      if (!tm.record_write(t, r.x).ok()) std::abort();
    }
  };
  std::barrier sync(2, prepare);
  auto racer = [&](int side) {
    for (int i = 0; i < rounds; ++i) {
      sync.arrive_and_wait();  // round i is prepared; both commit at once
      Round& r = log[i];
      auto c = tm.commit(r.txn[side]);
      r.won[side] = c.ok();
      if (!c.ok()) {
        auto* wc = c.error().get_if<VexlError::WriteConflict>();
        r.lost_on_x[side] = wc && wc->event_id == r.x;
      }
      sync.arrive_and_wait();  // both results are in before the next round
    }
  };
  std::thread a(racer, 0), b(racer, 1);
  a.join();
  b.join();
  int wins[2] = {0, 0};
  for (int i = 0; i < rounds; ++i) {
    const Round& r = log[i];
    ASSERT_NE(r.won[0], r.won[1]) << "round " << i;
    const int loser = r.won[0] ? 1 : 0;
    EXPECT_TRUE(r.lost_on_x[loser]) << "round " << i;
    ++wins[r.won[0] ? 0 : 1];
  }
  EXPECT_EQ(wins[0] + wins[1], rounds);
  EXPECT_EQ(tm.active_count(), 0u);
  EXPECT_EQ(tm.committed_count(), static_cast<size_t>(rounds));
}

// Many threads run begin / write / commit on a few shared ids, with the
// committed table pruned at every commit (limit 0) and at the default limit.
// Checked afterwards against the definition of first committer wins: a
// transaction that committed saw no other commit of its id between its
// start and its commit, and one refused had such a commit to lose against.
TEST(TransactionManagerConcurrency, CommitsObeyFirstCommitterWinsUnderPruning) {
  const int threads = 6;
  const int per_thread = env_count("VEXL_TXN_STRESS_ROUNDS", 2000);
  for (uint64_t limit : {uint64_t{0}, uint64_t{2}, TransactionManager::kCommittedRetainLimit}) {
    TransactionManager tm(system_clock(), limit);
    struct Outcome {
      TS start, commit;
      uint32_t id;
      bool won;
    };
    std::vector<std::vector<Outcome>> outcomes(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        for (int i = 0; i < per_thread; ++i) {
          const uint32_t id = static_cast<uint32_t>((i * 7 + t) % 3);
          TxnId txn = tm.begin();
          auto start = tm.start_ts(txn);
          ASSERT_TRUE(start.has_value());
          ASSERT_TRUE(tm.record_write(txn, id_of_index(id)).ok());
          auto c = tm.commit(txn);
          if (c.ok()) {
            outcomes[t].push_back({*start, c->commit_ts, id, true});
          } else {
            ASSERT_NE(c.error().get_if<VexlError::WriteConflict>(), nullptr)
                << c.error().message();
            outcomes[t].push_back({*start, {}, id, false});
          }
        }
      });
    }
    for (auto& th : pool) th.join();

    std::map<uint32_t, std::vector<TS>> commits_of;  // per id, sorted
    for (const auto& v : outcomes)
      for (const Outcome& o : v)
        if (o.won) commits_of[o.id].push_back(o.commit);
    for (auto& [id, v] : commits_of) std::sort(v.begin(), v.end());
    size_t won = 0;
    for (const auto& v : outcomes) {
      for (const Outcome& o : v) {
        const auto& cs = commits_of[o.id];
        if (o.won) {
          ++won;
          // The commit just before this one, for the same id, is at or
          // before this transaction's start.
          auto it = std::lower_bound(cs.begin(), cs.end(), o.commit);
          ASSERT_TRUE(it != cs.end() && *it == o.commit);
          if (it != cs.begin()) {
            ASSERT_LE(*std::prev(it), o.start) << "limit " << limit;
          }
        } else {
          ASSERT_TRUE(!cs.empty() && cs.back() > o.start)
              << "limit " << limit << ": a conflict with no later commit";
        }
      }
    }
    EXPECT_GT(won, 0u);
    EXPECT_EQ(tm.active_count(), 0u);
    if (limit == 0) {
      EXPECT_EQ(tm.committed_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace vexl
