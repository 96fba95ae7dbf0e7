// Turns at the CPUs for threads that come back from work done without a
// shared lock and then need the lock again (the interpreter's lock, for the
// Python module's threads).
//
// Where more such threads run than there are CPUs, nearly every one that
// comes back finds the lock held, sleeps, and is woken again: with eight
// writers on two CPUs, about one sleep and wake-up a record, and as many
// threads' memory passing through the caches. Only as many threads as there
// are CPUs can run at once anyway. So a thread that comes back and finds
// every turn taken waits for one (asleep, holding nothing), and a thread
// that holds a turn keeps it from call to call, hands it on to a waiting
// thread once it has held it for a quantum, and gives it back when it ends.
// The threads then sleep once a quantum rather than once a call, as the
// interpreter itself lets a thread that never waits run for its switch
// interval before another takes over.
//
// Only threads that come back often take turns: those whose calls follow
// each other within `idle`, as a writer's do when it builds the next payload
// between writes. A thread that calls now and then (a reader between its
// other work) never waits for a turn: it would wait a quantum for what costs
// it a single wake-up without turns.
//
// Turns are a hint, never a lock: a turn whose holder has not come back for
// `idle` (it runs other code, sleeps, or waits on I/O) may be taken by any
// thread, and no thread waits for a turn longer than `longest_wait`; after
// that it goes on without one. So a holder that stops calling keeps no one
// out for long, and nothing can deadlock on a turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/wake_line.h"

namespace vexl {

// One thread's side of its turns; each thread keeps its own.
struct ThreadTurn {
  uint64_t token = 0;    // the thread's, given at its first `take`
  int slot = -1;         // the turn it last held
  int64_t since_ns = 0;  // when it took that turn
  int64_t left_ns = 0;   // when its last `take` returned; 0: none yet
  int64_t apart_ns = 0;  // how far apart its calls come, smoothed
};

class CpuTurns {
 public:
  // With more CPUs than this there are no turns.
  static constexpr unsigned kMaxTurns = 64;

  struct Timing {
    std::chrono::nanoseconds quantum;
    std::chrono::nanoseconds idle;
    std::chrono::nanoseconds longest_wait;
  };

  constexpr explicit CpuTurns(Timing t)
      : quantum_ns_(t.quantum.count()),
        idle_ns_(t.idle.count()),
        longest_wait_ns_(t.longest_wait.count()) {}

  // Returns once the calling thread holds one of `cpus` turns, or after it
  // waited `longest_wait` for one, or at once (holding none) when its calls
  // do not come often.
  void take(ThreadTurn& mine, unsigned cpus);

  // Gives back the calling thread's turn (the thread ends), waking a
  // thread that waits for one.
  void leave(ThreadTurn& mine);

  // Threads inside `take` waiting for a turn.
  unsigned waiting() const { return waiting_.load(std::memory_order_seq_cst); }

  // For the child of fork(), which has only the forking thread.
  void reset_after_fork();

  // The steps of `take` at the time `now_ns`, with `waiting` threads
  // waiting for a turn.
  //
  // Notes a call of `mine` and tells whether its calls come within `idle`
  // of each other, over the last few (never at its first).
  bool calls_often(ThreadTurn& mine, int64_t now_ns) const;
  enum class Kept { kKept, kNone, kHandedOn };
  // Whether `mine` goes on with the turn it holds: kNone when it holds
  // none, kHandedOn when its quantum ran out while others wait (the turn is
  // then kept for one of them).
  Kept keep(ThreadTurn& mine, int64_t now_ns, unsigned cpus, unsigned waiting);
  // Takes a free turn, one handed on by another thread, or one whose holder
  // has not come back for `idle`.
  bool claim(ThreadTurn& mine, int64_t now_ns, unsigned cpus);

 private:
  // A handed-on turn's owner is the hander's token with this bit set: the
  // hander itself may not take it back until it goes idle.
  static constexpr uint64_t kHanded = uint64_t{1} << 63;

  struct alignas(64) Turn {
    std::atomic<uint64_t> owner{0};  // 0: free
    std::atomic<int64_t> seen_ns{0};
  };

  // Whether `t`, whose owner was read as `owner`, may be taken by `mine`.
  bool claimable(uint64_t owner, const Turn& t, const ThreadTurn& mine, int64_t now_ns) const;
  bool any_claimable(const ThreadTurn& mine, int64_t now_ns, unsigned cpus) const;

  Turn turns_[kMaxTurns];
  std::atomic<uint64_t> next_token_{1};
  std::atomic<unsigned> waiting_{0};
  WakeLine line_;
  int64_t quantum_ns_;
  int64_t idle_ns_;
  int64_t longest_wait_ns_;
};

}  // namespace vexl
