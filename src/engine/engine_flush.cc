// Memtable rotation, flush and compaction. Everything runs on the thread of
// the write or drain that crosses a threshold; flushes are serialised by the
// commit/flush lock, which commits also hold while they set commit stamps.
//
// The flush watermark. Recovery replays only log entries stamped after the
// manifest's flushed_high_water_mark, and closed log segments whose entries
// are all at or below it are deleted. So it is a bound on log entry stamps:
// every entry stamped at or below it has its effect in a table. A table's
// greatest write_ts is not that bound. Entries are often stamped later than
// the write_ts of the record version they leave in memory (an import keeps
// the record's own write times, a deletion or supersession mark and a field
// update keep the write_ts of the record they change), so such entries
// stayed above the watermark for good: replayed at every open, flushed again
// into one more table at every drain, and their segments never deleted.
// Each memtable therefore notes the stamps of the entries it holds, and a
// flush raises the watermark to the flushed memtable's newest noted stamp,
// capped one tick below the oldest stamp still in flight (taken, not yet in
// a memtable) or noted by another memtable; it only grows.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <strings.h>

#include "sstable/compactor.h"
#include "sstable/pax.h"
#include "sstable/sst_writer.h"
#include "engine/engine.h"

namespace vexl {
namespace {

bool columnar_format_requested() {
  const char* v = std::getenv("VEXL_SSTABLE_FORMAT");
  return v && std::strlen(v) == 3 && strncasecmp(v, "pax", 3) == 0;
}

}  // namespace

// Only closed log segments can be deleted, and while the log lay mostly in
// active segments (one per tenant and scope, each below its 64 MiB roll) a
// forced rotation freed nothing: the log stayed over the threshold and every
// later write rotated again, flushing a table of one record each time. So
// the active segments are closed first, and the next collection waits until
// the log has grown by the threshold again over what this one could not
// delete (records still in flight, or a flush held back by an open
// transaction).
void StorageEngine::collect_log_if_due() {
  const uint64_t threshold = config_.wal_rotation_bytes;
  if (threshold == 0) return;
  auto due = [&] {
    const uint64_t total = wal_->total_bytes();
    uint64_t floor = log_floor_bytes_.load(std::memory_order_relaxed);
    if (total < floor) {
      // Segments went with another flush since.
      floor = total;
      log_floor_bytes_.store(total, std::memory_order_relaxed);
    }
    const uint64_t grown = total - floor;
    log_measure_after_.store(grown >= threshold ? 0 : (threshold - grown) / 8,
                             std::memory_order_relaxed);
    return grown >= threshold;
  };
  if (!due()) return;
  std::unique_lock lock(log_collect_mu_, std::try_to_lock);
  if (!lock.owns_lock() || !due()) return;  // another writer is collecting
  wal_->roll_active_segments();
  rotate_memtable(true);
  log_floor_bytes_.store(wal_->total_bytes(), std::memory_order_relaxed);
  log_measure_after_.store(threshold / 8, std::memory_order_relaxed);
}

void StorageEngine::collect_log_if_due(uint64_t record_bytes) {
  if (config_.wal_rotation_bytes == 0) return;
  const uint64_t unmeasured =
      log_unmeasured_bytes_.fetch_add(record_bytes, std::memory_order_relaxed) + record_bytes;
  if (unmeasured < log_measure_after_.load(std::memory_order_relaxed)) return;
  log_unmeasured_bytes_.store(0, std::memory_order_relaxed);
  collect_log_if_due();
}

void StorageEngine::rotate_memtable(bool force) {
  {
    std::unique_lock slot(active_mu_);
    if (force ? active_->len() == 0 : active_->size_bytes() < active_->capacity_bytes()) return;
    stats_->add(stats_->rotations_total);
    stats_->add(force ? stats_->rotations_pressure : stats_->rotations_threshold);
    active_->freeze();
    std::shared_ptr<MemTable> old = std::move(active_);
    active_ = std::make_shared<MemTable>(config_.memtable_capacity_bytes);
    std::unique_lock frozen(frozen_mu_);
    frozen_.push_back(std::move(old));
  }
  (void)flush_oldest_frozen_memtable();
}

HybridTimestamp StorageEngine::flushed_bound(const MemTable& flushing) const {
  // In-flight stamps first, memtables second: a write leaves the in-flight
  // set only after its entry's stamp is noted in a memtable, so reading in
  // this order sees every older entry in one place or the other.
  HybridTimestamp bound = flushing.newest_logged();
  if (auto oldest = oldest_in_flight()) bound = std::min(bound, oldest->one_tick_before());
  auto consider = [&](const MemTable& m) {
    if (&m == &flushing || m.len() == 0) return;
    bound = std::min(bound, m.oldest_logged().one_tick_before());
  };
  consider(*active_snapshot());
  for (const auto& m : frozen_snapshot()) consider(*m);
  return bound;
}

Result<bool> StorageEngine::flush_oldest_frozen_memtable() {
  Result<bool> r = flush_frozen_front();
  std::lock_guard l(flush_failure_mu_);
  if (!r.ok())
    flush_failure_ = r.error().message();
  else if (*r)
    flush_failure_.reset();
  return r;
}

std::optional<std::string> StorageEngine::flush_failure() const {
  // A log that takes no more writes blocks every flush, whichever call met
  // its failure first.
  if (std::optional<std::string> log = wal_->refusal()) return log;
  std::lock_guard l(flush_failure_mu_);
  return flush_failure_;
}

uint64_t StorageEngine::wal_flush_failures() const { return wal_->flush_failures(); }

std::optional<std::string> StorageEngine::compaction_failure() const {
  std::lock_guard l(flush_failure_mu_);
  return compaction_failure_;
}

Result<bool> StorageEngine::flush_frozen_front() {
  std::lock_guard flush_lock(commit_flush_mu_);
  std::shared_ptr<MemTable> oldest;
  {
    std::shared_lock lock(frozen_mu_);
    if (frozen_.empty()) return false;
    oldest = frozen_.front();
  }
  // A commit stamps under this same lock, so an uncommitted record here
  // belongs to a write whose commit has not run yet: wait for it.
  if (oldest->has_uncommitted()) return false;
  std::vector<CausalRecord> records = oldest->one_version_per_id();
  auto drop_oldest = [&] {
    std::unique_lock lock(frozen_mu_);
    if (!frozen_.empty() && frozen_.front() == oldest) frozen_.erase(frozen_.begin());
  };
  if (records.empty()) {
    drop_oldest();
    return false;
  }

  // Write-ahead: every entry whose effect the table will hold is durable in
  // the log first. A table holding a deletion whose mark a power loss took
  // from the log would lose it to compaction's purge, and the record's
  // insert entry, still in a segment, would bring it back live.
  // The log's error names the file and what to do.
  if (auto r = wal_->sync_all(); !r.ok()) return unexpected(std::move(r).error());
  // The first table of a directory waits for its manifest.json: a table
  // file never lies on disk without one, so a missing manifest beside
  // table files is always a lost one, which the open refuses.
  if (auto r = manifest_->persist_if_absent(); !r.ok())
    return unexpected(VexlError::internal("sstable manifest: " + r.error().message()));
  VEXL_ASSIGN_OR_RETURN(Manifest::NewTable table, manifest_->allocate_table(0));
  const uint64_t seq = table.seq;
  const std::string name = std::move(table.filename);
  const std::string path = join_path(manifest_->dir(), name);
  auto summary = columnar_format_requested() ? PaxWriter::write(path, records, *env_)
                                             : SstWriter::write(path, records, *env_);
  if (!summary.ok())
    return unexpected(VexlError::internal("sstable write: " + summary.error().message()));

  const HybridTimestamp bound = flushed_bound(*oldest);
  // Listed with its records: the table is never read back while this
  // engine lives, and reads find it the moment it is listed.
  auto reader = SstReader::from_records(std::move(records), *summary);
  manifest_->record_flush(SstEntry{name, 0, seq, std::move(*summary)}, bound, std::move(reader));
  if (auto r = manifest_->persist(); !r.ok())
    return unexpected(VexlError::internal("sstable manifest: " + r.error().message()));
  drop_oldest();
  stats_->add(stats_->sstable_flushes);

  // The compacted tables' records go when the last read holding a
  // catalogue that lists them lets go of it.
  const std::shared_ptr<const TableLevels> tables = manifest_->levels();
  if (tables->l0.size() >= kL0CompactionTrigger) {
    // Purged by the system clock, not a stamp of ours: a stamp runs ahead of
    // it after an import of stamps from a clock that ran fast, and would age
    // deletions by time that has not passed. Recovery and the chain check
    // judge whether a record can have been purged by what the marks record,
    // so they record this compaction before its table is written; when they
    // cannot be written, the compaction waits for a later flush.
    const uint64_t purge_ms = clock_->wall_ms();
    auto compacted = Compactor::compact_level0(
        *manifest_, tables->l0, purge_ms, kTombstoneRetentionSecs * 1000, *env_,
        [&](const CausalRecord& r) { return kept_records_.holds(r); },
        [&](uint64_t l1_seq, const Purged& purged) {
          return record_compaction(l1_seq, purge_ms, purged);
        });
    // The flush itself succeeded, so its caller hears of this only here: a
    // compaction that keeps failing would otherwise stop every purge and
    // let level 0 grow without a word.
    std::lock_guard l(flush_failure_mu_);
    if (compacted.ok()) {
      compaction_failure_.reset();
    } else {
      stats_->add(stats_->compaction_failures);
      const VexlError& e = compacted.error();
      const auto* internal = e.get_if<VexlError::Internal>();
      compaction_failure_ = "compaction waits: " + (internal ? internal->message : e.message());
    }
  }

  (void)collect_log_segments();
  return true;
}

std::optional<uint64_t> StorageEngine::purged_by(const TableLevels& listed) const {
  if (listed.l1.empty()) return std::nullopt;
  return purge_mark_->purged_by();
}

HybridTimestamp StorageEngine::purge_reach(std::string_view tenant) const {
  return compactions_mark_->reach_of(tenant);
}

Result<void> StorageEngine::record_compaction(uint64_t l1_seq, uint64_t purge_ms,
                                              const Purged& purged) {
  auto failed = [&](std::string_view file, const IoError& e) {
    return unexpected(VexlError::internal("writing " +
                                          join_path(manifest_->dir(), std::string(file)) +
                                          " failed (" + e.to_string() + "): " +
                                          MarkFile::remedy(e, MarkFile::MetBy::Compaction)));
  };
  if (auto r = purge_mark_->raise_to(purge_ms); !r.ok())
    return failed(PurgeMark::kFileName, r.error());
  CompactionsMark::Record next = compactions_mark_->current();
  next.l1_seq = std::max(next.l1_seq, l1_seq);
  for (const auto& [tenant, newest] : purged.newest) next.raise(tenant, newest);
  if (auto r = compactions_mark_->record(next); !r.ok())
    return failed(CompactionsMark::kFileName, r.error());
  // Only now that both marks are on disk: the version says they exist, and
  // is written by the compaction's own manifest persist, before the
  // manifest lists what the compaction purged.
  manifest_->raise_version(Manifest::kCompactionsMarkVersion);
  return {};
}

namespace {

// Each tenant's newest write time among the records the tables hold and
// those the log's Insert entries carry.
std::map<std::string, HybridTimestamp, std::less<>> newest_stored_records(
    const std::vector<WalEntry>& log, const TableLevels& listed) {
  std::map<std::string, HybridTimestamp, std::less<>> newest;
  auto note = [&](const std::string& tenant, HybridTimestamp ts) {
    auto [it, fresh] = newest.try_emplace(tenant, ts);
    if (!fresh) it->second = std::max(it->second, ts);
  };
  for (std::span<const CausalRecord> table : listed.records())
    for (const CausalRecord& r : table) note(r.tenant_id, r.write_ts);
  // The log is in ascending stamp order, and no entry is stamped before
  // the write time of the record it carries (an import or a field update
  // is logged later than that): from the newest entry back, one stamped at
  // or before what its tenant already has cannot raise it, so most entries
  // are never decoded.
  for (auto e = log.rbegin(); e != log.rend(); ++e) {
    if (e->operation != WalOperation::Insert) continue;
    if (auto it = newest.find(e->tenant_id); it != newest.end() && e->timestamp <= it->second)
      continue;
    if (auto rec = parse_record(e->data); rec.ok()) note(rec->tenant_id, rec->write_ts);
  }
  return newest;
}

}  // namespace

Result<void> StorageEngine::account_for_unrecorded_compactions(const std::vector<WalEntry>& log,
                                                                const TableLevels& listed) {
  CompactionsMark::Record next = compactions_mark_->current();
  uint64_t newest_l1 = 0;
  for (const TableLevels::Table& t : listed.l1) newest_l1 = std::max(newest_l1, t.entry->seq);
  const bool unrecorded = newest_l1 > next.l1_seq;
  if (!unrecorded && next.unlisted_reach == HybridTimestamp{}) return {};
  // A mark of an earlier build: the newest record its compactions purged,
  // of whichever tenant.
  HybridTimestamp bound = next.unlisted_reach;
  uint64_t purged_by_ms = 0;
  if (unrecorded) {
    // Such a compaction can only have purged a record a table held, so
    // none written after the newest stamp a table holds or the watermark
    // covers.
    HybridTimestamp held = manifest_->flushed_high_water_mark();
    listed.for_each([&](const SstEntry& entry) {
      if (entry.summary.record_count > 0) held = std::max(held, entry.summary.max_ts);
    });
    // It purged by a time no later than the purge mark says (this build's
    // compactions raise it first), or than the clock's (an earlier build
    // purged by a stamp of the clock, covered by hlc.json first, or by the
    // system clock); a purged record was deleted, and so written, a
    // retention period before. An unknown purge time (an emptied mark)
    // says nothing of when a compaction after it ran: the clock bounds it.
    const uint64_t retention_ms = kTombstoneRetentionSecs * 1000;
    const std::optional<uint64_t> marked = purge_mark_->purged_by();
    purged_by_ms = std::max(clock_->wall_ms(), clock_->last().wall_ms);
    if (marked && *marked != PurgeMark::kUnknown) purged_by_ms = std::max(purged_by_ms, *marked);
    if (purged_by_ms >= retention_ms)
      bound = std::max(bound, std::min(held, HybridTimestamp{purged_by_ms - retention_ms,
                                                             UINT16_MAX}));
  }
  // A record purged after its tenant's newest record stored now is linked
  // by no record the store holds, and by none written from here on (a
  // tenant's next record links to its newest stored one), so a tenant's
  // reach goes no further than that record.
  next.unlisted_reach = {};
  for (const auto& [tenant, newest] : newest_stored_records(log, listed))
    next.raise(tenant, std::min(bound, newest));
  auto refuse = [&](const std::string& path, const IoError& e) {
    return unexpected(VexlError::internal(
        "recording in " + path + " what compactions up to level-1 table seq " +
        std::to_string(newest_l1) + " can have purged: " + e.to_string()));
  };
  // The purge mark only rises (an unknown one stays unknown).
  if (unrecorded)
    if (auto r = purge_mark_->raise_to(purged_by_ms); !r.ok())
      return refuse(join_path(manifest_->dir(), PurgeMark::kFileName), r.error());
  next.l1_seq = std::max(next.l1_seq, newest_l1);
  if (auto r = compactions_mark_->record(next); !r.ok())
    return refuse(join_path(manifest_->dir(), CompactionsMark::kFileName), r.error());
  manifest_->raise_version(Manifest::kCompactionsMarkVersion);
  return {};
}

Result<uint64_t> StorageEngine::collect_log_segments() {
  HybridTimestamp bound = manifest_->flushed_high_water_mark();
  if (bound.wall_ms == 0) return 0;  // nothing was ever flushed
  // An entry stays in its segment until its effect is in a table. Entries a
  // memtable or a write in flight holds are normally stamped after the
  // watermark; those recovery replayed from below it (their effect was in
  // no table, whatever the watermark said) are not, and keep their
  // segments until they are flushed.
  if (auto oldest = oldest_in_flight()) bound = std::min(bound, oldest->one_tick_before());
  auto consider = [&](const MemTable& m) {
    if (m.len() != 0) bound = std::min(bound, m.oldest_logged().one_tick_before());
  };
  consider(*active_snapshot());
  for (const auto& m : frozen_snapshot()) consider(*m);
  return wal_->gc_segments_before(bound);
}

}  // namespace vexl
