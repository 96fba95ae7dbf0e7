#include "core/cpu_turns.h"

#include <algorithm>

#include "core/steady_ns.h"

namespace vexl {

bool CpuTurns::claimable(uint64_t owner, const Turn& t, const ThreadTurn& mine,
                         int64_t now_ns) const {
  if (owner == 0) return true;
  // A turn handed on is kept for another thread than its hander.
  const bool handed_by_another = (owner & kHanded) && owner != (mine.token | kHanded);
  return handed_by_another || now_ns - t.seen_ns.load(std::memory_order_relaxed) > idle_ns_;
}

bool CpuTurns::any_claimable(const ThreadTurn& mine, int64_t now_ns, unsigned cpus) const {
  for (unsigned i = 0; i < cpus; ++i) {
    const Turn& t = turns_[i];
    if (claimable(t.owner.load(std::memory_order_relaxed), t, mine, now_ns)) return true;
  }
  return false;
}

bool CpuTurns::calls_often(ThreadTurn& mine, int64_t now_ns) const {
  if (mine.left_ns == 0) return false;
  const int64_t apart = now_ns - mine.left_ns;
  // Smoothed over about four calls: one pause does not end a thread's turns.
  mine.apart_ns = mine.apart_ns == 0 ? apart : mine.apart_ns + (apart - mine.apart_ns) / 4;
  return mine.apart_ns <= idle_ns_;
}

CpuTurns::Kept CpuTurns::keep(ThreadTurn& mine, int64_t now_ns, unsigned cpus,
                              unsigned waiting) {
  if (mine.slot < 0 || static_cast<unsigned>(mine.slot) >= cpus) return Kept::kNone;
  Turn& t = turns_[mine.slot];
  if (t.owner.load(std::memory_order_relaxed) != mine.token) return Kept::kNone;
  t.seen_ns.store(now_ns, std::memory_order_relaxed);
  if (waiting == 0 || now_ns - mine.since_ns < quantum_ns_) return Kept::kKept;
  uint64_t expected = mine.token;
  // Lost meanwhile to a thread that found it idle: then there is nothing
  // to hand on.
  if (!t.owner.compare_exchange_strong(expected, mine.token | kHanded,
                                       std::memory_order_seq_cst))
    return Kept::kNone;
  return Kept::kHandedOn;
}

bool CpuTurns::claim(ThreadTurn& mine, int64_t now_ns, unsigned cpus) {
  for (unsigned i = 0; i < cpus; ++i) {
    Turn& t = turns_[i];
    // Judged on the owner it replaces: a turn taken meanwhile is not taken
    // from its new holder.
    uint64_t owner = t.owner.load(std::memory_order_relaxed);
    if (!claimable(owner, t, mine, now_ns) ||
        !t.owner.compare_exchange_strong(owner, mine.token, std::memory_order_seq_cst))
      continue;
    t.seen_ns.store(now_ns, std::memory_order_relaxed);
    mine.slot = static_cast<int>(i);
    mine.since_ns = now_ns;
    return true;
  }
  mine.slot = -1;
  return false;
}

void CpuTurns::take(ThreadTurn& mine, unsigned cpus) {
  if (cpus > kMaxTurns) return;
  if (mine.token == 0) mine.token = next_token_.fetch_add(1, std::memory_order_relaxed);
  int64_t now = steady_ns();
  if (!calls_often(mine, now)) {
    leave(mine);
    mine.left_ns = now;
    return;
  }
  const Kept kept = keep(mine, now, cpus, waiting_.load(std::memory_order_relaxed));
  if (kept == Kept::kKept || (kept == Kept::kNone && claim(mine, now, cpus))) {
    mine.left_ns = now;
    return;
  }
  if (kept == Kept::kHandedOn) {
    mine.slot = -1;
    line_.release();
  }
  const int64_t give_up = now + longest_wait_ns_;
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  // Woken by a turn handed on or given back; a wait that sees neither for a
  // quantum looks for a holder gone idle.
  while (true) {
    const int64_t stall_ns = std::min(quantum_ns_, give_up - now);
    line_.wait([&] { return !any_claimable(mine, steady_ns(), cpus); },
               std::chrono::microseconds(std::max<int64_t>(1, stall_ns / 1000)));
    now = steady_ns();
    if (claim(mine, now, cpus) || now >= give_up) break;
  }
  mine.left_ns = now;
  const unsigned others = waiting_.fetch_sub(1, std::memory_order_seq_cst) - 1;
  // Turns given back by threads that ended or went idle wake nobody by
  // themselves; pass the word on while turns are left.
  if (others > 0 && any_claimable(mine, now, cpus)) line_.release();
}

void CpuTurns::leave(ThreadTurn& mine) {
  if (mine.slot < 0) return;
  uint64_t expected = mine.token;
  const bool gave = turns_[mine.slot].owner.compare_exchange_strong(expected, 0,
                                                                    std::memory_order_seq_cst);
  mine.slot = -1;
  if (gave && waiting_.load(std::memory_order_seq_cst) > 0) line_.release();
}

void CpuTurns::reset_after_fork() {
  for (Turn& t : turns_) t.owner.store(0, std::memory_order_relaxed);
  waiting_.store(0, std::memory_order_relaxed);
  line_.reset_after_fork();
}

}  // namespace vexl
