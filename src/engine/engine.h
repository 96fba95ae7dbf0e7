// StorageEngine: everything that belongs to one open data directory — the
// directory lock, the write-ahead log, the memtables, the table catalogue and
// the cache of opened tables, the clock and its watermark file, transactions,
// the embedder and its cache, the vector, tag and observed-time indexes, the
// causal graph, the per-tenant chain tips, the idempotency filter, the policy
// slots and the counters.
//
// It lives behind one shared handle (std::shared_ptr); every operation takes
// it by shared reference and there is no engine-wide lock. There is no close
// operation: the engine ends with its last handle, which writes and flushes
// the clock watermark and closes the log before it releases LOCK, so the next
// opener never starts below a stamp this engine issued.
//
// Durability: an accepted write is in the log (not yet flushed) when `write`
// returns; `sync` makes every accepted write durable. Flushed tables, the
// manifest and the checkpoint are replaced atomically.
//
// Lock order (a lock on the left may be held while taking one on its right):
//   tenant write lock -> a chain-tips shard / an in-flight stamps shard (leaves)
//   tenant write lock -> active slot (read) -> memtable locks
//   commit/flush lock -> active slot (read) -> memtable locks
//   commit/flush lock -> frozen list -> memtable locks
//   commit/flush lock -> manifest
//   idempotency reservations, idempotency filter: leaves
// A tenant write lock is held from a write's time stamp to its memtable
// insert: its log append and insert are the only I/O done under it, so the
// records of one tenant link into its chain, reach the log and reach the
// memtable in one order. Nothing a write takes is shared by all tenants
// except for an instant: the active slot, the frozen list and the
// commit/flush lock are read-mostly locks (a reader touches only its
// thread's slot), and the chain tips and in-flight stamps are split into
// shards; a commit holds the commit/flush lock shared, everything that must
// not run beside a commit (flush, field updates, marks) holds it exclusive.
//
// Tables: every table the manifest lists is held decoded by the catalogue
// (TableLevels) from open, or from the flush or compaction that wrote it. A
// read takes the catalogue once, after the memtables, and holds it to its
// end, so it reads every table it listed even when a compaction deletes
// their files meanwhile; no read opens a file, so none can fail or skip a
// table. A listed table that cannot be read fails the open, naming it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "causal/causal_dag.h"
#include "core/causal_record.h"
#include "core/config.h"
#include "core/env.h"
#include "core/error.h"
#include "core/process_owner.h"
#include "embedding/embedder.h"
#include "embedding/embedding_cache.h"
#include "index/event_id_set.h"
#include "index/tag_index.h"
#include "index/vector_index.h"
#include "mvcc/hlc_clock.h"
#include "mvcc/persistent_hlc_clock.h"
#include "mvcc/transaction_manager.h"
#include "policy/policy_check.h"
#include "policy/policy_evaluator.h"
#include "sstable/bloom.h"
#include "sstable/compactions_mark.h"
#include "sstable/manifest.h"
#include "sstable/purge_mark.h"
#include "sstable/sst_reader.h"
#include "storage/checkpoint.h"
#include "engine/export.h"
#include "storage/lockfile.h"
#include "storage/memtable.h"
#include "engine/recall.h"
#include "engine/tagged_view.h"
#include "storage/temporal_index.h"
#include "trust/chain.h"
#include "wal/wal_manager.h"

namespace vexl {

struct Purged;  // sstable/compactor.h

// The engine counters: atomic, only growing, read one by one.
struct EngineStats {
  std::atomic<uint64_t> writes_accepted{0};
  std::atomic<uint64_t> writes_rejected_budget{0};
  std::atomic<uint64_t> writes_rejected_idempotency{0};
  std::atomic<uint64_t> writes_rejected_other{0};
  std::atomic<uint64_t> txns_committed{0};
  std::atomic<uint64_t> txns_aborted{0};
  std::atomic<uint64_t> reads_get{0};
  std::atomic<uint64_t> reads_scan{0};
  std::atomic<uint64_t> rotations_total{0};
  std::atomic<uint64_t> rotations_threshold{0};
  std::atomic<uint64_t> rotations_pressure{0};
  std::atomic<uint64_t> sstable_flushes{0};
  std::atomic<uint64_t> wal_appends{0};
  std::atomic<uint64_t> wal_recovery_records{0};
  std::atomic<uint64_t> causal_traces{0};
  std::atomic<uint64_t> hlc_persists{0};
  // Compactions that could not run (a mark that could not be written, a
  // table that could not be written or listed); each waits for a later
  // flush, and reads and purges wait with it.
  std::atomic<uint64_t> compaction_failures{0};
  // Set at open: newest log segments whose unreadable tail was cut off (the
  // bytes kept beside them), how many bytes that was, and log records left
  // out because the record before them in their tenant's chain is missing
  // (a power loss that kept a later, unacknowledged record), those an
  // earlier open left out and still missing it included.
  std::atomic<uint64_t> wal_tail_cuts{0};
  std::atomic<uint64_t> wal_tail_cut_bytes{0};
  std::atomic<uint64_t> wal_recovery_orphans{0};

  static void add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static uint64_t read(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }
};

// Five weights a caller may store per tenant (the engine itself never reads
// them).
struct RecallWeights {
  float similarity = 0, recency = 0, causal_proximity = 0, importance = 0, tag_overlap = 0;
};

struct PolicyCheckReport {
  DecisionLabel decision = DecisionLabel::Allow;
  std::vector<std::string> policies_applied;
  std::optional<std::string> violated_rule;
  std::optional<std::string> message;
  uint64_t latency_us = 0;
};

// Where a record's authority chain ends (resolve_current_head).
struct CurrentHeadResolution {
  EventId requested;
  std::string tenant_id;
  EventId current_head;
  std::vector<EventId> chain;                // requested first, head last
  std::vector<EventId> supporting_evidence;  // head's causes outside the chain
  std::vector<EventId> dissent;              // live contradictions, by id bytes
};

// What the currency rule (StorageEngine::currency) needs of one live effect
// of a record, taken from the effect and its envelope as a caller read them,
// so that judging the records it cites reads nothing twice. An effect
// without an envelope, or whose envelope does not read, has no facts: it
// neither hides a record nor sets its retention state.
struct EffectFacts {
  EventId event_id;
  HybridTimestamp timestamp;
  // The records its envelope supersedes, corrects or names as current head
  // (usually none), in link order.
  std::vector<EventId> succeeds;
  // When it is a retention receipt: the record it names and the state it sets.
  std::optional<std::pair<EventId, RetentionState>> retention_receipt;

  static EffectFacts of(const CausalRecord& effect, const EpistemicEnvelope& envelope);
};

// Whether a record is the current statement of its subject: temporally
// valid at the time asked, and in the active retention state.
struct RecordCurrency {
  bool valid = true;
  RetentionState retention = RetentionState::Active;
  bool current() const { return valid && retention == RetentionState::Active; }
};

// What tests and tools may change about how an engine touches the world.
struct EngineOptions {
  Env* env = nullptr;  // null: the POSIX file layer
  WallClockMs wall;    // empty: the system clock
  uint64_t wal_max_segment_bytes = WalPartition::kMaxSegmentBytes;
};

class StorageEngine {
 public:
  static constexpr uint64_t kIdempotencyBloomBits = 10'000'000;
  static constexpr uint32_t kL0CompactionTrigger = 4;
  static constexpr uint64_t kTombstoneRetentionSecs = 86'400;
  static constexpr int kMaxInsertAttempts = 6;

  // Opens (creating when missing) the data directory of `config` and brings
  // back every stored record (see recovery in engine_recovery.cc).
  static Result<std::shared_ptr<StorageEngine>> open(VexlConfig config,
                                                     EngineOptions options = {});
  // In a process made by fork() after the open, releases memory only: the
  // parent still owns the files, the log and the lock (see below).
  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // ---- write path (engine_write.cc)
  // Validates, gates, stamps, links, logs and inserts one record inside
  // transaction `txn`; the record stays invisible to snapshot reads until
  // commit_txn. Every check that can refuse the record runs before its log
  // append, and nothing after the append refuses it.
  Result<EventId> write(TxnId txn, CausalRecord record);
  Result<HybridTimestamp> commit_txn(TxnId txn);
  // begin, write, commit; a failed write or commit ends the transaction.
  Result<EventId> write_auto(CausalRecord record);
  // Embeds the first usable text field of the payload when automatic
  // embedding is on and the record has no vector. A vector that is all
  // zeros (the no-op embedder's) is not attached: it would stand in for a
  // similarity it does not have.
  void maybe_embed(CausalRecord& record) const;

  // ---- reads (engine_read.cc); none fails: the tables are held decoded
  // The newest stored version (any tenant, marked or not, committed or not).
  std::optional<CausalRecord> get(const EventId& id) const;
  // get, when the newest version is the tenant's and carries no deletion mark.
  std::optional<CausalRecord> get_scoped(const EventId& id, std::string_view tenant) const;
  // The version tenant `tenant` sees at snapshot time `at`: the newest
  // version committed at or before `at`, unless it belongs to another
  // tenant or carries a deletion mark at or before `at`.
  std::optional<CausalRecord> get_visible_scoped_at(const EventId& id, std::string_view tenant,
                                                    HybridTimestamp at) const;
  // The tenant's records visible now (as above), optionally one scope and a
  // timestamp range (inclusive), newest timestamp first, each id once, at
  // most `limit`.
  std::vector<CausalRecord> scan(std::string_view tenant, std::optional<MemoryScope> scope,
                                 std::optional<TimeRange> range, size_t limit) const;
  // scan, handing each record in place to `visit` (newest first) instead
  // of copying them all; `visit` must not call back into the engine.
  void visit_scan(std::string_view tenant, std::optional<MemoryScope> scope,
                  std::optional<TimeRange> range, size_t limit,
                  const std::function<void(const CausalRecord&)>& visit) const;
  // visit_scan at snapshot time `at` (not counted as a read), stopping
  // early once `visit` returns false. It merges the places newest first and
  // stops after `limit` records, so it costs what it returns plus the
  // versions it looks past.
  void visit_scan_at(std::string_view tenant, std::optional<MemoryScope> scope,
                     std::optional<TimeRange> range, size_t limit, HybridTimestamp at,
                     const std::function<bool(const CausalRecord&)>& visit) const;
  // What scan returns at `at`, found by offering every version of the
  // tenant and cutting to `limit` at the end: the plain form the bounded
  // scan is checked against.
  std::vector<CausalRecord> scan_every_version_at(std::string_view tenant,
                                                  std::optional<MemoryScope> scope,
                                                  std::optional<TimeRange> range, size_t limit,
                                                  HybridTimestamp at) const;
  // The tenant's records visible now that carry any of `tags`, newest
  // timestamp first, at most `limit` (copies of what tagged_at lists).
  std::vector<CausalRecord> scan_tags_any(std::string_view tenant,
                                          const std::vector<std::string>& tags,
                                          size_t limit) const;
  // The list tagged_at gives, held with what it points into (the catalogue
  // it was read from, its view, the copies of memtable versions) for as
  // long as this lives, so it can be taken on another thread.
  class TaggedRecords {
   public:
    std::span<const CausalRecord* const> records() const { return records_; }
    // What recall scores records()[i] by, copied out of it.
    std::span<const TaggedFacts> facts() const { return facts_; }
    // The tag lists facts()[i].tags names.
    std::span<const std::vector<std::string>* const> tag_lists() const { return tag_lists_; }

   private:
    friend class StorageEngine;
    std::shared_ptr<const TableLevels> tables_;
    std::shared_ptr<const TaggedTableView> view_;
    std::deque<CausalRecord> copies_;
    // Filled unless the list is the view's as it stands.
    std::vector<const CausalRecord*> list_;
    std::vector<TaggedFacts> list_facts_;
    std::vector<const std::vector<std::string>*> list_tag_lists_;
    std::span<const CausalRecord* const> records_;
    std::span<const TaggedFacts> facts_;
    std::span<const std::vector<std::string>* const> tag_lists_;
  };
  // The records of `tenant` that the tag index lists under any of `tags`,
  // each as get_visible_scoped_at(id, tenant, at) gives it (ids it hides
  // are left out), newest timestamp first (then id), at most `limit`.
  // Table records are listed in place and memtable ones copied, so a
  // caller that keeps a few of many copies only those. With one tag, the
  // table versions of the ids its view covers come from the view
  // (tagged_view.h) when `at` is past the view's stamps.
  TaggedRecords tagged_at(std::string_view tenant, const std::vector<std::string>& tags,
                          size_t limit, HybridTimestamp at) const;

  // ---- table summaries (engine_summaries.cc)
  // Replaces every listed summary that disagrees with its table by the
  // table's own; returns how many were replaced.
  uint64_t repair_table_summaries();

  // ---- tables and counts (engine_tables.cc)
  // The Env pause point every read passes right after it has taken the
  // table catalogue, before it looks at any table.
  static constexpr std::string_view kTablesListed = "engine: tables listed";
  std::shared_ptr<MemTable> active_snapshot() const;
  std::optional<CausalRecord> sstable_get(const EventId& id) const;
  // Calls `fn` with the version of `id` each table holds, L0 then L1, newest
  // table first.
  void for_each_table_version(const EventId& id,
                              const std::function<void(const CausalRecord&)>& fn) const;
  // The id of the record of `tenant` that carries `key` in a table, marked
  // or not (a key stays taken after its record is deleted); none when no
  // table holds one.
  std::optional<EventId> sstable_idempotency_key_holder(std::string_view tenant,
                                                        std::string_view key) const;
  // The record of `tenant` stored under idempotency `key` that is live now
  // (its newest version is the tenant's and carries no deletion mark), as
  // that newest version: memtables first (active, then frozen oldest
  // first), then the tables (L0 newest first, then L1, each in stored
  // order). A record deleted after it was flushed is not found through an
  // older table copy. Reads only.
  std::optional<CausalRecord> find_by_idempotency_key(std::string_view tenant,
                                                      std::string_view key) const;
  void index_observed_time(const CausalRecord& record);
  uint64_t total_memory_bytes() const;
  uint64_t total_memory_records() const;
  uint64_t total_records() const;
  uint64_t sstable_count() const;
  uint64_t sstable_record_count() const;
  uint64_t wal_partition_count() const;
  // Logs a re-embedded record as an Insert entry (memory is the caller's).
  Result<void> wal_append_reembed(const CausalRecord& record);
  // The Insert entry that logs `record`, stamped `ts`, whose data is the
  // record's JSON text `data`.
  static WalEntry insert_entry(const CausalRecord& record, HybridTimestamp ts, std::string data);

  // ---- rotation, flush, compaction (engine_flush.cc)
  // Freezes the active memtable (forced: when it holds records; otherwise:
  // when it is full) and flushes the oldest frozen one. Never fails.
  void rotate_memtable(bool force);
  // Writes the oldest frozen memtable as an L0 table. False when there is
  // none or it still holds an uncommitted record. A failure is kept until a
  // flush succeeds (flush_failure), so that a rotation, which cannot fail
  // the write that triggered it, still has it reported.
  Result<bool> flush_oldest_frozen_memtable();
  // Why memtable flushes fail: the log's refusal once a flush of it failed,
  // else why the last memtable flush failed, while none has succeeded since.
  std::optional<std::string> flush_failure() const;
  // How many flushes of the log failed since the store was opened.
  uint64_t wal_flush_failures() const;
  // Why the last compaction could not run, while none has run since: the
  // flush that met it succeeded, so this is reported on its own.
  std::optional<std::string> compaction_failure() const;
  // Deletes the closed log segments whose every entry has its effect in a
  // table (wal gc_segments_before, up to the flush watermark and below any
  // entry a memtable or a write in flight still holds); returns how many.
  Result<uint64_t> collect_log_segments();
  // The log-size rule: once the log has grown by `wal_rotation_bytes` since
  // the last time it was collected, closes the active log segments and
  // rotates with force, so that the flush can delete what it covers.
  void collect_log_if_due();
  // The same, after a write logged a record of `record_bytes` bytes.
  void collect_log_if_due(uint64_t record_bytes);

  // ---- durability
  // Flushes every log partition and the clock watermark to stable storage:
  // every write accepted before the call survives a crash after it.
  Result<void> sync();

  // ---- policies (engine_policy.cc)
  PolicyCheckReport check_policy(const CausalRecord& record, const PolicyContext& context) const;
  bool has_policy() const;
  size_t tenant_policy_count() const;

  // ---- recall, validity and lineage (engine_recall.cc, engine_lineage.cc,
  // engine_epistemic.cc). A record is live in a tenant when `get` returns it
  // with that tenant and no deletion mark (at any time); uncommitted records
  // can be live.

  // Writes a JSON-object payload carrying `envelope` under
  // "_vexl_epistemic", tagged "epistemic", "kind:<kind>" and
  // "subject:<subject>", caused by `caused_by` plus every relationship
  // target not already among them; each cause and target must be live in
  // the tenant. One transaction, through `write`.
  Result<EventId> write_epistemic(std::string_view tenant, MemoryScope scope, JsonValue payload,
                                  const EpistemicEnvelope& envelope, std::string actor,
                                  std::vector<EventId> caused_by,
                                  std::optional<std::string> idempotency_key);
  // The one rule for whether `record` is current, judged from `effects`: the
  // facts of its live direct effects in its tenant that carry an envelope
  // that reads, as the caller read them (in any order; a repeat changes
  // nothing). Valid at `at` unless it is stamped after `at` (strict only),
  // or a live record of its tenant stamped at or before `at` succeeds it:
  // the one its superseded_by mark names (looked up here: the only read),
  // or an effect that supersedes, corrects or names it as current head. A
  // mark naming a record not live in the tenant counts as absent. Its
  // retention state is the one set by the latest receipt naming it among
  // the effects (by timestamp, then id), or active. tv_visible and
  // retention_state (recall's tests) apply the same rule to the effects
  // they read themselves; nothing else judges currency.
  RecordCurrency currency(const CausalRecord& record, std::span<const EffectFacts> effects,
                          HybridTimestamp at, bool strict) const;
  // currency(...).valid, the record's live effects read here, and only when
  // its stamp and mark leave it valid.
  bool tv_visible(const CausalRecord& record, HybridTimestamp at, bool strict) const;
  // currency(...).retention, the record's live effects read here.
  // EventNotFound when the record is not live in the tenant.
  Result<RetentionState> retention_state(const EventId& id, std::string_view tenant) const;
  // Ranked recall within a token budget (see engine_recall.cc). Never fails.
  std::vector<RecallHit> recall(std::string_view query, std::string_view tenant, size_t top_k,
                                uint64_t budget_tokens,
                                const std::optional<std::vector<std::string>>& tag_filter,
                                bool include_pinned,
                                std::optional<HybridTimestamp> as_of = std::nullopt);
  // recall of the records tagged "skill": top_k 50, pinned included.
  std::vector<RecallHit> recall_skills(std::string_view query, std::string_view tenant,
                                       uint64_t budget_tokens);
  // The live direct effects of a live record, in graph order, repeats kept.
  std::vector<EventId> effects_of_scoped(const EventId& id, std::string_view tenant) const;
  // The live direct effects of `id` as read, in graph order, repeats kept;
  // empty when `id` is not live in the tenant. One read per effect, for
  // callers that look into every effect anyway.
  std::vector<CausalRecord> live_effects(const EventId& id, std::string_view tenant) const;
  // The trace edges whose two ends are live in the tenant, in discovery
  // order; empty (and not counted) when the root is not live.
  std::vector<DagEdge> trace_scoped(const EventId& root, std::string_view tenant,
                                    TraceDirection direction, uint32_t max_depth,
                                    const std::optional<TraceWindow>& window = std::nullopt) const;
  // The live effects whose envelope supersedes, corrects or names as current
  // head `record`, each once, in graph order. Effects whose envelope does
  // not parse are skipped.
  std::vector<EventId> authoritative_successors(const CausalRecord& record,
                                                std::string_view tenant) const;
  // Marks the newest version of the record deleted at a fresh clock
  // reading and logs the mark; returns that time. All or nothing: the mark
  // is made only after the log append succeeded, and cannot fail then.
  // Passes the pause point kMarkStamped between the reading and the append.
  Result<HybridTimestamp> soft_delete(const EventId& id);
  static constexpr std::string_view kMarkStamped = "engine: mark stamped";
  // Follows superseded_by marks and authoritative successors from `id` to
  // the record holding authority now; fails on a fork, a cycle, a record
  // not live in the tenant, or a chain of more than 1,024 hops.
  Result<CurrentHeadResolution> resolve_current_head(const EventId& id,
                                                     std::string_view tenant) const;

  // ---- chain check, export, snapshots (engine_chain.cc, export.cc,
  // engine_snapshots.cc; stored_records in engine_read.cc)
  static constexpr uint64_t kChainCheckDefaultCap = 100'000;
  static constexpr size_t kExportScanLimit = 1'000'000;
  // The newest version of every record stored for the tenant, each id
  // once, in no order: soft-deleted, superseded and uncommitted ones too.
  std::vector<CausalRecord> stored_records(std::string_view tenant) const;
  // Verifies the tenant's hash chain over its newest `max_records` links
  // (default kChainCheckDefaultCap) in write_ts order. Never fails.
  ChainVerdict recall_consistency_check(std::string_view tenant,
                                        std::optional<uint64_t> max_records = std::nullopt) const;
  // The tenant's live records (at most kExportScanLimit scanned) rendered
  // in memory; the chain verdict covers at least as many records. Never
  // fails.
  ExportBundle export_projection(const TenantId& tenant, ExportFormat format) const;
  // Writes a named-snapshot descriptor stamped by the clock, durably;
  // returns its id. Failure: Internal "failed to save snapshot: {}".
  Result<std::string> create_snapshot(std::string_view tenant, std::string name,
                                      std::optional<std::string> description);
  // Every readable descriptor, newest creation wall time first (stable).
  Result<std::vector<checkpoint::NamedSnapshot>> list_snapshots() const;
  // Soft-deletes every live record of the snapshot's tenant written after
  // the snapshot; returns how many. Any failed soft delete makes the
  // result an error naming both counts.
  Result<uint64_t> rollback_to_snapshot(std::string_view snapshot_id);

  // ---- supersession (engine_supersede.cc)
  // Marks `old_id` superseded by `by`, both live records of one tenant, when
  // the authority chain behind `by` neither loops back nor leaves the tenant
  // (at most 1,024 links). All or nothing: the Supersede entry is logged,
  // then the mark is made (in place, or on a copy of a table-only record
  // that keeps its write_ts and every other chain-hash input). A repeat of
  // the same supersession writes nothing. Returns the supersession time.
  Result<HybridTimestamp> supersede(const EventId& old_id, const EventId& by);

  // ---- import (engine_import.cc)
  struct ImportCounts {
    uint64_t imported = 0;
    uint64_t skipped_duplicates = 0;  // an id already stored, in any tenant or state
    uint64_t reembedded = 0;          // arrived without a vector and gained one
    std::set<std::string> tenants;    // of the imported records, ascending bytes
  };
  // Why `record` cannot be restored as it stands: an invalid tenant id (it
  // names log files), the write path's size limits and storability checks,
  // an envelope that does not read, or a stamp (timestamp, write_ts, commit
  // time, deletion time) the clock would refuse to merge. Changes nothing.
  Result<void> check_importable(const CausalRecord& record) const;
  // Restores exported records with their own ids, stamps, causes, keys and
  // chain hashes, bypassing policy, the memory budget and transactions.
  // Every record is checked first: the first refusal, in the given order,
  // is returned as InputValidation "record <index> (<id>): <why>" and
  // nothing is written; no later step returns InputValidation. Then, oldest
  // write_ts first (stable), each record not stored yet is logged and put
  // into memory as one step under its tenant's write lock, and then
  // indexed; a tenant's chain tip moves only to a record later than the
  // tip's. Imports run one at a time. A failure ends the import; records
  // restored before it stay.
  Result<ImportCounts> import_records(std::vector<CausalRecord> records);

 private:
  // Restores one checked record; false when its id is already stored.
  Result<bool> import_one(CausalRecord record, bool& reembedded);
  // Tells the idempotency filter and the causal, observed-time, tag and
  // vector indexes of a record just stored (engine_write.cc).
  void index_stored_record(const CausalRecord& record);
  // The same, for a record whose payload was left out and whose observed
  // time was read beforehand.
  void index_stored_record(const CausalRecord& record, std::optional<uint64_t> observed_ms);
  std::mutex import_mu_;  // held for a whole import

 public:
  // ---- durable field updates (engine_update.cc)
  // Applies `change` to a copy of the record's newest version and stores it
  // as that record's newest version, durably: the whole record is logged
  // (an Insert entry, as recovery replays it), then the memtable holding the
  // record is updated in place, or a record held only by tables gains a
  // memtable copy. `change` returns false to leave the record alone. With a
  // tenant, only a record live in that tenant is changed. Atomic per record:
  // no flush, commit or other update runs in between. Returns the stored
  // version, or nothing when no record was changed.
  Result<std::optional<CausalRecord>> update_record(
      const EventId& id, std::optional<std::string_view> tenant,
      const std::function<bool(CausalRecord&)>& change);

  // False in a child made by fork() after the open. Such a child has a copy
  // of the engine but not of its ownership: its writes would land at the
  // parent's log offsets, and locks held by other threads at the fork stay
  // held for ever in its copy. Callers refuse every operation there.
  bool in_opening_process() const { return owner_.is_current(); }
  pid_t opening_process_id() const { return owner_.pid(); }

  // ---- components, for the layers above
  const VexlConfig& config() const { return config_; }
  Env& env() const { return *env_; }
  EngineStats& stats() const { return *stats_; }
  const std::shared_ptr<HlcClock>& clock() const { return clock_; }
  PersistentHlcClock& persistent_clock() const { return *persistent_clock_; }
  TransactionManager& txn_manager() const { return *txn_manager_; }
  const std::shared_ptr<CausalDag>& dag() const { return dag_; }
  std::shared_ptr<VectorIndex> vector_index() const;
  std::shared_ptr<const Embedder> embedder() const;
  std::shared_ptr<EmbeddingCache> embedding_cache() const;
  PolicyEvaluator& policies() const { return *policies_; }
  Manifest& manifest() const { return *manifest_; }
  WalManager& wal() const { return *wal_; }
  TagIndex& tag_index() const { return *tag_index_; }
  ObservedTimeIndex& observed_time_index() const { return *observed_time_index_; }
  std::mutex& receipt_lock() const { return receipt_lock_; }
  ReadMostlyLock& commit_flush_lock() const { return commit_flush_mu_; }
  std::optional<ChainHash> chain_tip(std::string_view tenant) const;
  std::vector<std::shared_ptr<MemTable>> frozen_snapshot() const;
  void set_recall_weights(const std::string& tenant, RecallWeights w);
  std::optional<RecallWeights> recall_weights(const std::string& tenant) const;

  // Replaces the embedder and its cache (the store constructor's choice).
  void install_embedder(std::shared_ptr<const Embedder> embedder,
                        std::shared_ptr<EmbeddingCache> cache);
  // Replaces the vector index and fills it with the newest stored vector of
  // every record.
  void install_vector_index(std::shared_ptr<VectorIndex> index);

  // Calls `visit` with the newest version of every stored record (tables,
  // frozen and active memtables), in no defined order.
  void for_each_newest_version(const std::function<void(const CausalRecord&)>& visit) const;
  // The same versions handed over at once, in the order for_each_newest_version
  // visits them; the pointers are valid only during the call.
  void with_newest_versions(
      const std::function<void(const std::vector<const CausalRecord*>&)>& use) const;

 private:
  explicit StorageEngine(VexlConfig config, Env& env);

  // open and recovery (engine_open.cc, engine_recovery.cc)
  // Refuses a data directory whose sstables/manifest.json is missing while
  // something says tables were written: a table file beside it, or a
  // checkpoint that records a flush. The store writes the manifest before
  // its first table and never removes it, so only damage or a hand can have
  // taken it, and opening without it would show a store without those
  // tables' records. A missing manifest in a new directory is no fault.
  Result<void> refuse_lost_manifest() const;
  // Loads the manifest, then sstables/purge.mark: a mark that does not
  // read, or none where manifest version 2 says one was made, refuses the
  // open (nothing changed), naming the file and what to put in its place.
  Result<void> load_manifest();
  // Opens every table the manifest lists.
  Result<void> load_tables();
  Result<void> recover();

  // kept frames at open (engine_kept_frames.cc)
  // The records of the kept frames that a table or an Insert entry of the
  // log not kept aside holds again.
  EventIdSet kept_records_back(const std::vector<WalEntry>& entries,
                               const TableLevels& listed) const;
  // Copies the frames of the log entries recovery leaves out (and of the
  // entries about the same records) into files beside the log.
  Result<void> keep_left_out(const std::vector<WalEntry>& entries,
                             const std::vector<bool>& orphaned);
  // Logs again, as the memtable holds them after replay, the records
  // replayed from kept frames, each in an Insert entry under a new stamp
  // (as an import logs a record), so that the kept files are never the
  // only copy of a record the store shows. The caller has flushed every
  // segment, so that no such entry outlives a predecessor the log holds.
  Result<void> log_kept_records_again(const EventIdSet& ids);

  // `what` names the stamp in the refusal ("Log entry timestamp"); `field`,
  // when given, follows it ("Record" "write_ts"), so a caller naming many
  // stamps builds no text unless one is refused.
  Result<void> observe_stored_stamp(HybridTimestamp ts, std::string_view what,
                                    std::string_view field = {});
  void rebuild_derived_state();
  void seed_vectors(VectorIndex& index) const;

  // write-path helpers (engine_write.cc)
  class IdempotencyReservation;
  Result<void> check_idempotency(const CausalRecord& record) const;
  // Takes a stamp from the clock and registers it in shard `shard` of the
  // registry, in one step under that shard's mutex.
  HybridTimestamp stamp_in_flight(size_t shard);
  void unregister_in_flight(size_t shard, HybridTimestamp ts);
  // A stamp taken by stamp_in_flight, unregistered when this goes. A write
  // registers in its tenant lock's shard; other callers in their thread's.
  struct InFlightStamp {
    StorageEngine& e;
    size_t shard;
    HybridTimestamp ts;
    explicit InFlightStamp(StorageEngine& engine)
        : InFlightStamp(engine, thread_in_flight_shard()) {}
    InFlightStamp(StorageEngine& engine, size_t in_flight_shard)
        : e(engine), shard(in_flight_shard), ts(engine.stamp_in_flight(in_flight_shard)) {}
    ~InFlightStamp() { e.unregister_in_flight(shard, ts); }
    InFlightStamp(const InFlightStamp&) = delete;
    InFlightStamp& operator=(const InFlightStamp&) = delete;
  };
  std::optional<HybridTimestamp> oldest_in_flight() const;
  // A stamp at or above which no write-path log entry is still to be
  // appended: every entry stamped at or below it is in the log.
  HybridTimestamp logged_through() const;
  static size_t thread_in_flight_shard();
  static size_t tenant_shard(std::string_view tenant);
  TurnMutex& tenant_write_lock(std::string_view tenant) const;

  // table helpers (engine_tables.cc)
  // Hands `visit` the tenant's records in the tables, L0 newest table first,
  // then L1, each in stored order, until it returns true (then true). No
  // lock is held while `visit` runs, so it may read through the engine.
  bool visit_tenant_table_records(std::string_view tenant,
                                  const std::function<bool(const CausalRecord&)>& visit) const;

  // flush helpers (engine_flush.cc)
  // How far the log is covered once `flushing` is in a table.
  HybridTimestamp flushed_bound(const MemTable& flushing) const;
  // What the store recorded about its compactions (purge_mark.h,
  // compactions_mark.h), which recovery and the chain check read to tell a
  // record a purge removed from one that was lost. A record can have been
  // purged only when it was written at or before its tenant's
  // purge_reach() and deleted a retention period before purged_by(). Both
  // hold for every compaction listed, whichever build ran it:
  // account_for_unrecorded_compactions() makes it so at open.
  //
  // The latest time any compaction of this directory can have purged by
  // (the time it measured a deletion's age against); none while `listed`
  // has no level-1 table (no compaction ever listed one, and none is ever
  // unlisted).
  std::optional<uint64_t> purged_by(const TableLevels& listed) const;
  // The newest write time of a record of `tenant` any compaction can have
  // purged.
  HybridTimestamp purge_reach(std::string_view tenant) const;
  // Records, durably, a compaction that purges by `purge_ms` what `purged`
  // says into the level-1 table `l1_seq`, and the manifest version that
  // witnesses the marks, before that table is written.
  Result<void> record_compaction(uint64_t l1_seq, uint64_t purge_ms, const Purged& purged);
  // At open, before recovery judges `log` (every entry of the log): a
  // listed level-1 table the compactions mark does not account for was
  // made by a compaction that recorded nothing (an earlier build's, or one
  // whose record was lost), and a mark of an earlier build records one
  // reach for every tenant. What they can have purged is bounded by what
  // the tables held and by the time they can have purged by, and, for each
  // tenant, by its newest record stored now: a record purged later than
  // that would be linked by none the store holds or will write. That is
  // recorded now, durably and per tenant, so that a gap after a tenant's
  // newest record, and every record written from here on, is judged
  // exactly again.
  Result<void> account_for_unrecorded_compactions(const std::vector<WalEntry>& log,
                                                  const TableLevels& listed);

  // The places a scan of `tenant` reads: each memtable under its read view
  // (active, then frozen newest first; place 0, 1, ...), then each listed
  // table holding the tenant (L0 newest first, then L1; places from
  // 2^16 + 1); then `then`, while all of them are still held.
  void read_places(std::string_view tenant,
                   const std::function<void(const MemTable::ReadView&, uint32_t)>& memtable,
                   const std::function<void(const SstReader&, uint32_t)>& table,
                   const std::function<void()>& then) const;

  // The catalogue with every listed table's records, as reads take it;
  // passes the pause point kTablesListed after taking it.
  std::shared_ptr<const TableLevels> listed_tables() const;

  // reads: the newest version of `id` over every place, or none
  std::optional<CausalRecord> newest_version(const EventId& id) const;
  // Every stored version of `id`, newest place first.
  std::vector<CausalRecord> versions_of(const EventId& id) const;
  // Whether get_scoped would return the record, judged on the newest
  // version in place: no version is copied. Counted as a get.
  bool live_in(const EventId& id, std::string_view tenant) const;

  // recall, validity and lineage helpers (engine_lineage.cc)
  std::vector<CausalRecord> successor_records(const CausalRecord& record,
                                              std::string_view tenant) const;
  // Inserts (or marks in place) the deletion of `id` at `at`; runs under the
  // commit/flush lock with the record known to exist.
  void mark_deleted_locked(const EventId& id, HybridTimestamp at,
                           const std::optional<CausalRecord>& table_copy);

  // ---- fields; released in reverse order by ~StorageEngine, which first
  // persists the clock and closes the log, and releases LOCK last.
  VexlConfig config_;
  Env* env_;
  std::string data_dir_;
  ProcessOwner owner_;
  bool opened_ = false;  // the open succeeded: teardown may raise the sync mark
  std::optional<DataDirLock> dir_lock_;
  std::shared_ptr<HlcClock> clock_;
  std::unique_ptr<PersistentHlcClock> persistent_clock_;
  std::unique_ptr<WalManager> wal_;
  std::unique_ptr<EngineStats> stats_;
  std::unique_ptr<TransactionManager> txn_manager_;
  std::shared_ptr<CausalDag> dag_;

  mutable std::shared_mutex components_mu_;  // guards the three handles below
  std::shared_ptr<const Embedder> embedder_;
  std::shared_ptr<EmbeddingCache> embedding_cache_;
  std::shared_ptr<VectorIndex> vector_index_;

  std::unique_ptr<PolicyEvaluator> policies_;
  std::shared_ptr<Manifest> manifest_;
  std::unique_ptr<PurgeMark> purge_mark_;  // raised under commit_flush_mu_
  std::unique_ptr<CompactionsMark> compactions_mark_;  // the same

  mutable ReadMostlyLock active_mu_;
  std::shared_ptr<MemTable> active_;
  mutable ReadMostlyLock frozen_mu_;
  std::vector<std::shared_ptr<MemTable>> frozen_;  // oldest first

  mutable std::mutex bloom_mu_;
  BloomFilter idempotency_bloom_;

  // (tenant, key) pairs whose writes are between their idempotency test and
  // their memtable insert; a second writer of the same pair waits for the
  // first to finish, so a key is taken once even across a rotation.
  mutable std::mutex reservations_mu_;
  mutable std::condition_variable reservations_cv_;
  mutable std::set<std::pair<std::string, std::string>> reservations_;

  std::unique_ptr<ObservedTimeIndex> observed_time_index_;
  std::unique_ptr<TagIndex> tag_index_;
  mutable TaggedViewCache tagged_views_;
  // Per tenant, the records whose importance hint pins them in recall (the
  // hint never changes after a write), so recall reads those instead of
  // walking the tenant.
  std::unique_ptr<TagIndex> pinned_index_;
  void index_pinned(const CausalRecord& record);
  mutable std::shared_mutex weights_mu_;
  std::unordered_map<std::string, RecallWeights> recall_weights_;

  ShardedChainTips chain_tips_;

  // The records whose frames an earlier open kept beside the log and no
  // open has retired (engine_kept_frames.cc), and their idempotency keys
  // (tenant, key). Until a frame is retired, the frame can bring its
  // record back at an open where nothing else holds the record or its
  // key; so compaction keeps
  // the deletion marks of these records, and of the records holding these
  // keys, whatever their age. Set by recover(), read-only after.
  struct KeptRecords {
    EventIdSet ids;
    std::set<std::pair<std::string, std::string>> keys;
    void note(const CausalRecord& r);
    bool holds(const CausalRecord& r) const;
  };
  KeptRecords kept_records_;
  // Retires the kept frames of the records back in the store (a table or
  // an Insert entry of the log holds them) or refused for good (their
  // idempotency key is another record's), then notes the records still
  // kept, and those this open left out, in kept_records_.
  void retire_kept_frames(const EventIdSet& back,
                          const std::vector<const CausalRecord*>& left_out);

  static constexpr size_t kTenantLockShards = 64;
  struct alignas(64) TenantLock {
    TurnMutex mu;
  };
  mutable std::array<TenantLock, kTenantLockShards> tenant_locks_;

  // Stamps of writes taken but not yet in a memtable (packed, with
  // multiplicity), in shards: a flush never declares them flushed. A stamp
  // is taken from the clock under its shard's mutex, so a flush reading the
  // shards one by one either sees it or reads its shard before the stamp
  // exists, and then the stamp is later than every record being flushed.
  static constexpr size_t kInFlightShards = kTenantLockShards;
  struct alignas(64) InFlightShard {
    std::mutex mu;
    std::vector<uint64_t> stamps;
  };
  mutable std::array<InFlightShard, kInFlightShards> in_flight_;

  mutable ReadMostlyLock commit_flush_mu_;
  mutable std::mutex receipt_lock_;

  // One log collection at a time; the log's size right after the last one
  // (what it could not delete), from which the next is measured.
  std::mutex log_collect_mu_;
  std::atomic<uint64_t> log_floor_bytes_{0};
  // Measuring the log visits every partition, so writes measure it only
  // once the record bytes they logged since the last measurement reach an
  // eighth of what was then left to the threshold (a frame is at least
  // twice its record's bytes, so the log has grown by at least a quarter
  // of it): far from the threshold a measurement is rare, near it every
  // write measures.
  std::atomic<uint64_t> log_unmeasured_bytes_{0};
  std::atomic<uint64_t> log_measure_after_{0};

  mutable std::mutex flush_failure_mu_;  // guards the two below
  std::optional<std::string> flush_failure_;
  std::optional<std::string> compaction_failure_;
  // flush_oldest_frozen_memtable's work.
  Result<bool> flush_frozen_front();
};

}  // namespace vexl
