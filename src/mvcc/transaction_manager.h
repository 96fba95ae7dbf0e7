// Optimistic transactions with write-write conflict detection, first
// committer wins: a commit fails when a transaction that committed after its
// start wrote one of the same record ids.
//
// Soundness rests on two atomic steps:
// - Commits are serialised by one mutex, so the conflict test and the
//   publication of the committed entry are one step: of two conflicting
//   transactions that commit at the same time exactly one wins.
// - `begin` takes its start stamp and enters the active table under the
//   shared side of a gate whose exclusive side the prune holds, so a prune
//   never misses a transaction whose start stamp was already taken (it would
//   drop committed entries that transaction must still be tested against).
//
// Lock order: commit mutex -> begin gate -> one active shard; the clock's
// mutex is a leaf taken under any of them. No shard lock is held while the
// commit mutex or the gate is taken. No lock of this file is held when the
// call returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/event_id.h"
#include "core/event_id_map.h"
#include "core/hybrid_timestamp.h"
#include "core/locks.h"
#include "mvcc/hlc_clock.h"

namespace vexl {

// A transaction number; the first of a manager is 1.
struct TxnId {
  uint64_t value = 0;

  // "TxnId(<decimal>)", the form used inside messages.
  std::string debug_string() const { return "TxnId(" + std::to_string(value) + ")"; }
  friend constexpr auto operator<=>(const TxnId&, const TxnId&) = default;
};

struct TxnIdHash {
  size_t operator()(TxnId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};

struct CommitResult {
  HybridTimestamp commit_ts;
  // The ids the transaction wrote, in no particular order.
  std::vector<EventId> write_set;
};

class TransactionManager {
 public:
  // Committed entries retained before a commit prunes those no active
  // transaction can conflict with.
  static constexpr uint64_t kCommittedRetainLimit = 10'000;

  explicit TransactionManager(std::shared_ptr<HlcClock> clock,
                              uint64_t committed_retain_limit = kCommittedRetainLimit);

  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  TxnId begin();
  // Adds `id` to the write set. Internal "Transaction {} not found" (never
  // begun, or already ended) or "Transaction {} is not active" (its commit
  // or abort is under way).
  Result<void> record_write(TxnId txn, const EventId& id);
  // Tests for conflicts and on success takes the commit stamp from the
  // clock. The transaction ends either way: on WriteConflict it is removed,
  // so a failed commit leaves nothing behind. Errors as record_write, and
  // WriteConflict naming one conflicting id.
  Result<CommitResult> commit(TxnId txn);
  // record_write with the conflict test done up front, so that a write can
  // be refused before anything of it is stored: WriteConflict when a
  // transaction that committed after this one's start wrote `id`, or when
  // another active transaction has claimed it. The claim ends with the
  // transaction; the commit-time test then cannot fail for claimed ids.
  Result<void> claim_write(TxnId txn, const EventId& id);
  // Ends a transaction whose write failed. Errors as record_write.
  Result<void> abort(TxnId txn);

  // Observers for diagnostics and tests.
  size_t active_count() const;
  size_t committed_count() const;
  std::optional<HybridTimestamp> start_ts(TxnId txn) const;

 private:
  enum class TxnState : uint8_t { Active, Committing };
  struct Transaction {
    HybridTimestamp start_ts;
    std::unordered_set<EventId> write_set;
    TxnState state = TxnState::Active;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<TxnId, Transaction, TxnIdHash> txns;
  };
  struct CommittedTxn {
    HybridTimestamp commit_ts;
    std::vector<EventId> write_set;
  };
  static constexpr size_t kShards = 16;

  Shard& shard_of(TxnId txn) { return active_[txn.value % kShards]; }
  const Shard& shard_of(TxnId txn) const { return active_[txn.value % kShards]; }
  void remove_active(TxnId txn);
  void release_claims(TxnId txn);
  // Requires commit_mu_.
  void prune_locked();

  std::shared_ptr<HlcClock> clock_;
  const uint64_t retain_limit_;
  std::atomic<uint64_t> next_id_{1};
  std::array<Shard, kShards> active_;
  ReadMostlyLock begin_gate_;  // taken shared by every begin

  // Serialises commits; guards everything below.
  mutable BriefMutex commit_mu_;
  // Retained committed entries with a non-empty write set, oldest first.
  // Commit stamps are taken under commit_mu_ from a clock that only grows,
  // so this order is also commit_ts order and the prune pops from the front.
  std::deque<CommittedTxn> committed_;
  // For each id in a retained entry, the newest commit_ts that wrote it: the
  // conflict test is one lookup per id written instead of a scan.
  EventIdMap<HybridTimestamp> last_commit_;
  // Ids claimed by active transactions (claim_write), each by one. A leaf
  // lock: taken under commit_mu_ and a shard lock, never around them, so an
  // abort never waits for a commit.
  BriefMutex claims_mu_;
  EventIdMap<TxnId> claimed_;
  std::unordered_map<TxnId, std::vector<EventId>, TxnIdHash> claims_of_;
};

}  // namespace vexl

template <>
struct std::hash<vexl::TxnId> : vexl::TxnIdHash {};
