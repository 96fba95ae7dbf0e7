/*
 * Runs transactions that gather written ids and are tested at commit against the newest commit
 * stamp of each id. Begin puts an entry in one shard, record_write and claim_write add ids to it,
 * and commit or abort takes it out. Commit freezes the entry under its shard lock, then under the
 * commit mutex tests, stamps and publishes to last_commit_ and committed_, which it may also
 * prune. Claims live in their own maps and are dropped when their transaction ends.
 */
#include "mvcc/transaction_manager.h"

#include <cassert>

namespace vexl {
namespace {

VexlError not_found(TxnId txn) {
  return VexlError::internal("Transaction " + txn.debug_string() + " not found");
}

VexlError not_active(TxnId txn) {
  return VexlError::internal("Transaction " + txn.debug_string() + " is not active");
}

}  // namespace

TransactionManager::TransactionManager(std::shared_ptr<HlcClock> clock,
                                       uint64_t committed_retain_limit)
    : clock_(std::move(clock)), retain_limit_(committed_retain_limit) {
  assert(clock_);
}

TxnId TransactionManager::begin() {
  // Relaxed order is enough because the id only has to be unique. Ids do not give start order: a
  // later id can get the earlier stamp.
  TxnId id{next_id_.fetch_add(1, std::memory_order_relaxed)};
  std::shared_lock<ReadMostlyLock> gate(begin_gate_);
  HybridTimestamp start = clock_->now();
  Shard& s = shard_of(id);
  std::unique_lock<std::shared_mutex> lock(s.mu);
  s.txns.emplace(id, Transaction{start, {}, TxnState::Active});
  return id;
}

Result<void> TransactionManager::record_write(TxnId txn, const EventId& id) {
  Shard& s = shard_of(txn);
  std::unique_lock<std::shared_mutex> lock(s.mu);
  auto it = s.txns.find(txn);
  if (it == s.txns.end()) return unexpected(not_found(txn));
  if (it->second.state != TxnState::Active) return unexpected(not_active(txn));
  it->second.write_set.insert(id);
  return {};
}

Result<void> TransactionManager::claim_write(TxnId txn, const EventId& id) {
  std::lock_guard commit_lock(commit_mu_);
  Shard& s = shard_of(txn);
  std::unique_lock<std::shared_mutex> lock(s.mu);
  auto it = s.txns.find(txn);
  if (it == s.txns.end()) return unexpected(not_found(txn));
  if (it->second.state != TxnState::Active) return unexpected(not_active(txn));
  const HybridTimestamp* last = last_commit_.find(id);
  // Strictly greater: with start 10, a commit at 12 conflicts and one at 10 does not.
  if (last && *last > it->second.start_ts)
    return unexpected(VexlError(VexlError::WriteConflict{id}));
  {
    std::lock_guard claims_lock(claims_mu_);
    auto [claimer, fresh] = claimed_.try_emplace(id, txn);
    if (!fresh && *claimer != txn)
      return unexpected(VexlError(VexlError::WriteConflict{id}));
    // Claiming an id again succeeds without a second entry here, so the list holds each id once.
    if (fresh) claims_of_[txn].push_back(id);
  }
  // The shard lock is still held, so the transaction cannot have left Active since the test above.
  it->second.write_set.insert(id);
  return {};
}

void TransactionManager::release_claims(TxnId txn) {
  std::lock_guard claims_lock(claims_mu_);
  auto it = claims_of_.find(txn);
  if (it == claims_of_.end()) return;
  for (const EventId& id : it->second) claimed_.erase(id);
  claims_of_.erase(it);
}

Result<void> TransactionManager::abort(TxnId txn) {
  {
    Shard& s = shard_of(txn);
    std::unique_lock<std::shared_mutex> lock(s.mu);
    auto it = s.txns.find(txn);
    if (it == s.txns.end()) return unexpected(not_found(txn));
    if (it->second.state != TxnState::Active) return unexpected(not_active(txn));
    // The entry goes before the claims do. A racing claim_write registers its claim under this
    // shard lock, so once the entry is gone no claim can be added that release_claims would miss.
    s.txns.erase(it);
  }
  release_claims(txn);
  return {};
}

void TransactionManager::remove_active(TxnId txn) {
  Shard& s = shard_of(txn);
  std::unique_lock<std::shared_mutex> lock(s.mu);
  s.txns.erase(txn);
}

Result<CommitResult> TransactionManager::commit(TxnId txn) {
  HybridTimestamp start;
  std::unordered_set<EventId> write_set;
  {
    Shard& s = shard_of(txn);
    std::unique_lock<std::shared_mutex> lock(s.mu);
    auto it = s.txns.find(txn);
    if (it == s.txns.end()) return unexpected(not_found(txn));
    if (it->second.state != TxnState::Active) return unexpected(not_active(txn));
    // From here the write set is frozen: a racing record_write, commit or
    // abort of this transaction is refused as "not active". The entry stays
    // in the table so that its start stamp still holds back the prune.
    it->second.state = TxnState::Committing;
    start = it->second.start_ts;
    write_set = std::move(it->second.write_set);
  }

  std::lock_guard commit_lock(commit_mu_);
  for (const EventId& id : write_set) {
    const HybridTimestamp* last = last_commit_.find(id);
    // The set has no order, so which of several conflicting ids is reported is arbitrary.
    if (last && *last > start) {
      remove_active(txn);
      release_claims(txn);
      return unexpected(VexlError(VexlError::WriteConflict{id}));
    }
  }
  HybridTimestamp commit_ts = clock_->now();
  // Removed before the prune below, so that this transaction's own start does not hold entries
  // back.
  remove_active(txn);
  // Claiming needs commit_mu_, held here, so nobody can claim these ids before their new stamps
  // are published.
  release_claims(txn);
  std::vector<EventId> ids(write_set.begin(), write_set.end());
  // A transaction without writes still gets a commit stamp but leaves no entry.
  if (!ids.empty()) {
    assert(committed_.empty() || committed_.back().commit_ts < commit_ts);
    for (const EventId& id : ids) last_commit_[id] = commit_ts;
    committed_.push_back(CommittedTxn{commit_ts, ids});
  }
  if (committed_.size() > retain_limit_) prune_locked();
  return CommitResult{commit_ts, std::move(ids)};
}

void TransactionManager::prune_locked() {
  std::unique_lock<ReadMostlyLock> gate(begin_gate_);
  std::optional<HybridTimestamp> oldest_start;
  for (const Shard& s : active_) {
    // Shards are read one by one. An abort during the scan can only leave oldest_start too old,
    // which keeps entries longer than needed.
    std::shared_lock<std::shared_mutex> lock(s.mu);
    for (const auto& [id, t] : s.txns)
      if (!oldest_start || t.start_ts < *oldest_start) oldest_start = t.start_ts;
  }
  // An entry committed at or before every active start can conflict with
  // no active transaction, nor with one begun later (its start is greater).
  while (!committed_.empty() &&
         (!oldest_start || committed_.front().commit_ts <= *oldest_start)) {
    const CommittedTxn& e = committed_.front();
    for (const EventId& id : e.write_set) {
      const HybridTimestamp* last = last_commit_.find(id);
      // A later commit may have overwritten the stamp: for an id written at 5 and 9, dropping
      // entry 5 must keep the 9.
      if (last && *last == e.commit_ts) last_commit_.erase(id);
    }
    committed_.pop_front();
  }
}

size_t TransactionManager::active_count() const {
  size_t n = 0;
  for (const Shard& s : active_) {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    // Counts committing transactions too; the sum is no single snapshot, as shards change between
    // locks.
    n += s.txns.size();
  }
  return n;
}

size_t TransactionManager::committed_count() const {
  std::lock_guard lock(commit_mu_);
  return committed_.size();
}

std::optional<HybridTimestamp> TransactionManager::start_ts(TxnId txn) const {
  const Shard& s = shard_of(txn);
  std::shared_lock<std::shared_mutex> lock(s.mu);
  auto it = s.txns.find(txn);
  if (it == s.txns.end()) return std::nullopt;
  return it->second.start_ts;
}

}  // namespace vexl
