// The write path and commit.
//
// A write is refused, leaving nothing behind, by any of: an invalid tenant,
// the size limits and storability checks, a cause that is not a live record
// of the same tenant, a policy rule, a taken idempotency key, a write-write
// conflict, the memory budget, or a failed log append. All of them run before the log append; after it the
// memtable insert cannot fail (it runs under the active slot's read lock, so
// no rotation can freeze the memtable in between, and the idempotency
// reservation keeps the key unique), and only then do the chain tip, the
// idempotency filter and the derived indexes learn of the record.
#include <algorithm>
#include <cassert>

#include "core/json_writer.h"
#include "core/record_check.h"
#include "engine/engine.h"
#include "engine/idempotency_reservation.h"
#include "storage/temporal_index.h"

namespace vexl {
namespace {

CausalRecord without_payload(CausalRecord& rec) {
  JsonValue payload = std::move(rec.payload);
  CausalRecord copy = rec;
  rec.payload = std::move(payload);
  return copy;
}

}  // namespace

size_t StorageEngine::tenant_shard(std::string_view tenant) {
  return std::hash<std::string_view>{}(tenant) % kTenantLockShards;
}

size_t StorageEngine::thread_in_flight_shard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kInFlightShards;
  return shard;
}

TurnMutex& StorageEngine::tenant_write_lock(std::string_view tenant) const {
  return tenant_locks_[tenant_shard(tenant)].mu;
}

HybridTimestamp StorageEngine::stamp_in_flight(size_t shard) {
  // Under the shard's mutex, so a flush that reads the shard either sees
  // this stamp or reads it before the stamp exists (and then the stamp is
  // later than every record being flushed).
  InFlightShard& s = in_flight_[shard];
  std::lock_guard lock(s.mu);
  const HybridTimestamp ts = clock_->now();
  s.stamps.push_back(ts.packed());
  return ts;
}

void StorageEngine::unregister_in_flight(size_t shard, HybridTimestamp ts) {
  InFlightShard& s = in_flight_[shard];
  std::lock_guard lock(s.mu);
  auto it = std::find(s.stamps.begin(), s.stamps.end(), ts.packed());
  if (it == s.stamps.end()) return;
  *it = s.stamps.back();
  s.stamps.pop_back();
}

std::optional<HybridTimestamp> StorageEngine::oldest_in_flight() const {
  std::optional<uint64_t> oldest;
  for (InFlightShard& s : in_flight_) {
    std::lock_guard lock(s.mu);
    for (uint64_t packed : s.stamps)
      if (!oldest || packed < *oldest) oldest = packed;
  }
  if (!oldest) return std::nullopt;
  return HybridTimestamp::from_packed(*oldest);
}

HybridTimestamp StorageEngine::logged_through() const {
  // A write-path stamp at or below the clock's last one, read first, was
  // taken and registered (one step, under its shard's mutex) before that
  // reading, so when its shard is read below it is either still registered
  // or gone, and it leaves only after its append: its shard's mutex orders
  // this reading after that append. Stamps registered later are above the
  // reading and lower nothing.
  HybridTimestamp through = clock_->last();
  for (InFlightShard& s : in_flight_) {
    std::lock_guard lock(s.mu);
    for (uint64_t packed : s.stamps)
      through = std::min(through, HybridTimestamp::from_packed(packed).one_tick_before());
  }
  return through;
}

Result<void> StorageEngine::check_idempotency(const CausalRecord& rec) const {
  const std::string& key = *rec.idempotency_key;
  {
    std::lock_guard lock(bloom_mu_);
    if (!idempotency_bloom_.may_contain(key)) return {};
  }
  auto conflict = [&](const EventId& existing) {
    stats_->add(stats_->writes_rejected_idempotency);
    return unexpected(VexlError(VexlError::IdempotencyConflict{key, existing}));
  };
  // Active before frozen before tables: a rotation moves a memtable from the
  // active slot to the frozen list under the slot's write lock, and a flush
  // lists the table before it drops the memtable, so this order never
  // misses a record that moves while it looks.
  if (auto id = active_snapshot()->lookup_idempotency_key(rec.tenant_id, key))
    return conflict(*id);
  {
    std::shared_lock lock(frozen_mu_);
    for (const auto& m : frozen_)
      if (auto id = m->lookup_idempotency_key(rec.tenant_id, key)) return conflict(*id);
  }
  if (auto id = sstable_idempotency_key_holder(rec.tenant_id, key)) return conflict(*id);
  return {};
}

void StorageEngine::maybe_embed(CausalRecord& rec) const {
  if (rec.embedding) return;
  if (!rec.payload.is_object() || rec.payload.as_object().empty()) return;
  std::optional<std::string> text = config_.embed_text(rec.payload);
  if (!text) return;
  std::shared_ptr<EmbeddingCache> cache = embedding_cache();
  if (auto hit = cache->get(*text)) {
    rec.embedding = std::move(*hit);
    return;
  }
  auto vec = embedder()->embed(*text);
  if (!vec.ok() || is_zero_vector(*vec)) return;
  cache->insert(*text, *vec);
  rec.embedding = std::move(*vec);
}

WalEntry StorageEngine::insert_entry(const CausalRecord& rec, HybridTimestamp ts,
                                     std::string data) {
  WalEntry entry;
  entry.timestamp = ts;
  entry.event_id = rec.event_id;
  entry.tenant_id = rec.tenant_id;
  entry.scope = rec.scope;
  entry.operation = WalOperation::Insert;
  entry.data = std::move(data);
  entry.policy_decision = rec.decision;
  entry.causal_parents = rec.caused_by;
  return entry;
}

Result<EventId> StorageEngine::write(TxnId txn, CausalRecord rec) {
  // The tenant names log files: it is checked before anything else.
  if (auto why = TenantId::validate(rec.tenant_id))
    return unexpected(VexlError::invalid_tenant(*why));

  // Serialized once: the size limit, the chain hash and the memtable's
  // accounting all measure this text.
  const std::string payload_json = json::to_string(rec.payload);
  VEXL_TRY(check_write_limits(rec, payload_json.size(), config_));
  VEXL_TRY(check_record_storable(rec));

  // A cause is a live record of the writing tenant: an id of another tenant
  // is refused exactly as an unknown one, so a write can neither link into
  // another tenant's graph nor learn whether an id exists elsewhere.
  for (const EventId& cause : rec.caused_by)
    if (!live_in(cause, rec.tenant_id))
      return unexpected(VexlError(VexlError::EventNotFound{cause}));

  auto outcome = policies_->evaluate(rec, PolicyContext{});
  if (!outcome.ok()) {
    stats_->add(stats_->writes_rejected_other);
    return unexpected(std::move(outcome).error());
  }
  rec.decision = outcome->decision;

  IdempotencyReservation reservation(*this, rec);
  if (rec.idempotency_key) VEXL_TRY(check_idempotency(rec));

  // Claims the id for this transaction: a conflicting transaction is
  // refused here rather than at commit, when the record would already be
  // stored.
  VEXL_TRY(txn_manager_->claim_write(txn, rec.event_id));

  maybe_embed(rec);

  const uint64_t budget = config_.total_memory_budget_bytes;
  if (budget != 0 && total_memory_bytes() >= config_.memory_pressure_threshold())
    rotate_memtable(true);

  const EventId id = rec.event_id;
  CausalRecord indexed;
  std::optional<uint64_t> observed_ms;
  bool memtable_full = false;
  uint64_t logged_bytes = 0;
  {
    const size_t shard = tenant_shard(rec.tenant_id);
    std::lock_guard tenant_lock(tenant_locks_[shard].mu);
    // Stamped and linked in one critical section per tenant, so the
    // tenant's records link in write_ts order; the stamp is registered as
    // in flight until the record is in a memtable, so no flush declares it
    // flushed before it is.
    const InFlightStamp in_flight(*this, shard);
    const HybridTimestamp now = in_flight.ts;

    rec.timestamp = now;
    rec.write_ts = now;
    rec.prev_chain_hash = chain_tips_.tip(rec.tenant_id);
    rec.chain_hash = compute_record_hash(rec, payload_json);

    std::string data = record_to_json(rec, payload_json);
    if (budget != 0) {
      const uint64_t used = total_memory_bytes();
      if (used + data.size() > budget) {
        stats_->add(stats_->writes_rejected_budget);
        return unexpected(VexlError(VexlError::MemoryBudgetExceeded{
            used, budget, 250, flush_failure().value_or(""), compaction_failure().value_or("")}));
      }
    }

    logged_bytes = data.size();
    const WalEntry entry = insert_entry(rec, now, std::move(data));
    if (auto r = wal_->append(entry); !r.ok()) return unexpected(std::move(r).error().error);
    // Counts the log appends of writes only: soft deletes, supersessions,
    // feedback, re-embedding and imports append too, but are not writes.
    stats_->add(stats_->wal_appends);

    // The record moves into the memtable; what the indexes read of it is
    // kept aside first, since copying the payload tree cost more than all
    // the index updates together.
    observed_ms = observed_time_ms(rec.payload);
    indexed = without_payload(rec);
    {
      std::shared_lock slot(active_mu_);
      auto inserted = active_->insert(std::move(rec), payload_json.size());
      // The reservation and the slot lock leave the insert nothing to
      // refuse; a failure here would be a bug, not bad input.
      assert(inserted.ok());
      if (!inserted.ok()) return unexpected(std::move(inserted).error());
      memtable_full = active_->size_bytes() >= active_->capacity_bytes();
    }
    stats_->add(stats_->writes_accepted);
    chain_tips_.set_tip(indexed.tenant_id, *indexed.chain_hash, indexed.write_ts);
  }

  index_stored_record(indexed, observed_ms);

  // A rotation meanwhile by another write leaves rotate_memtable nothing
  // to do: it checks the slot's memtable again under the slot lock.
  if (memtable_full)
    rotate_memtable(false);
  else
    collect_log_if_due(logged_bytes);
  return id;
}

void StorageEngine::index_pinned(const CausalRecord& rec) {
  // Under the one empty tag. No static holds it: a thread still writing as
  // the process exits (a daemon thread of the interpreter) would read that
  // after the static destructors ran.
  if (pinned_score(rec, true)) pinned_index_->insert_one(rec.tenant_id, rec.event_id, "");
}

void StorageEngine::index_stored_record(const CausalRecord& rec) {
  index_stored_record(rec, observed_time_ms(rec.payload));
}

void StorageEngine::index_stored_record(const CausalRecord& rec,
                                        std::optional<uint64_t> observed_ms) {
  if (rec.idempotency_key) {
    std::lock_guard lock(bloom_mu_);
    idempotency_bloom_.insert(*rec.idempotency_key);
  }
  dag_->register_record(rec.event_id, rec.caused_by, rec.timestamp);
  if (observed_ms) observed_time_index_->insert(rec.tenant_id, rec.event_id, *observed_ms);
  tag_index_->insert(rec.tenant_id, rec.event_id, rec.tags);
  index_pinned(rec);
  if (rec.embedding && !is_zero_vector(*rec.embedding))
    vector_index()->insert(rec.tenant_id, rec.event_id, *rec.embedding, rec.timestamp.wall_ms,
                           rec.timestamp.logical);
}

Result<HybridTimestamp> StorageEngine::commit_txn(TxnId txn) {
  // The transaction manager ends the transaction on every failure.
  VEXL_ASSIGN_OR_RETURN(CommitResult committed, txn_manager_->commit(txn));
  stats_->add(stats_->txns_committed);
  // Held (shared: commits do not exclude one another) so that no flush runs
  // while commit stamps are set: an uncommitted record keeps its memtable
  // from being flushed, so the record is always found in a memtable here.
  std::shared_lock flush_lock(commit_flush_mu_);
  for (const EventId& id : committed.write_set) {
    {
      std::shared_lock slot(active_mu_);
      if (active_->set_commit_ts(id, committed.commit_ts)) continue;
    }
    std::shared_lock lock(frozen_mu_);
    for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it)
      if ((*it)->set_commit_ts(id, committed.commit_ts)) break;
  }
  return committed.commit_ts;
}

Result<EventId> StorageEngine::write_auto(CausalRecord record) {
  const TxnId txn = txn_manager_->begin();
  auto id = write(txn, std::move(record));
  if (!id.ok()) {
    (void)txn_manager_->abort(txn);
    return id;
  }
  VEXL_TRY(commit_txn(txn));
  return id;
}

}  // namespace vexl
