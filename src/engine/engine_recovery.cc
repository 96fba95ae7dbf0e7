// Recovery, the last phase of open.
//
// 1. The embedding cache comes back from embedding.cache when the last
//    checkpoint says it was saved.
// 2. The log entries stamped after the flush watermark, and those at or
//    below it whose effect the tables show is not there (replay_entries.h),
//    are replayed, oldest first, into the active memtable (leaving out
//    records another record's idempotency key refuses, see replay_keys.h,
//    and records whose tenant chain a power loss cut, see chain_gaps.h,
//    after keeping their frames beside the log): inserts, and the deletion and
//    supersession marks (a mark on a record that lives only in a table is
//    a marked copy of it, which keeps the record's write_ts and every other
//    chain-hash input). The clock observes every replayed stamp (the entry's and
//    each stamp of an inserted record); one far ahead of it refuses the open.
// 3. The records replayed from frames an earlier open kept beside the log
//    are logged again once every segment is flushed (the closed ones were
//    when the log was opened), and the kept frames of every record back in
//    the store retire (engine_kept_frames.cc).
// 4. Derived state is rebuilt from the stored records themselves: for the
//    newest version of every record in the tables and the memtable, its
//    vector, its causes, its tags, its observed time, its idempotency key,
//    and per tenant the chain tip (the chain hash of the record with the
//    greatest write_ts, the order records link in). Each record enters each
//    structure once. The snapshot files (dag.snap, hnsw.snap) are not read:
//    they describe a subset of what the records already hold, and a record
//    flushed after they were written would otherwise be missing.
#include <algorithm>
#include <map>
#include <set>

#include "core/json_reader.h"
#include "core/pool.h"
#include "core/record_check.h"
#include "engine/chain_gaps.h"
#include "engine/engine.h"
#include "engine/replay_entries.h"
#include "engine/replay_keys.h"
#include "engine/time_keys.h"
#include "index/event_id_set.h"
#include "storage/checkpoint.h"

namespace vexl {
namespace {

// Below this many log entries a replay decodes on the calling thread.
constexpr size_t kParallelReplayEntries = 4096;

std::optional<EventId> superseding_id(std::string_view data) {
  auto value = json::parse(data);
  if (!value.ok()) return std::nullopt;
  const JsonValue* s = value->get("superseded_by");
  if (!s || !s->is_string()) return std::nullopt;
  return EventId::parse(s->as_string());
}

}  // namespace

Result<void> StorageEngine::recover() {
  auto cp = checkpoint::load_manifest(*env_, data_dir_);
  if (cp.ok() && *cp && (*cp)->embedding_cache_saved) {
    auto cache = EmbeddingCache::load(*env_, join_path(data_dir_, "embedding.cache"),
                                      config_.auto_embed ? config_.embedding_cache_capacity : 0);
    if (cache.ok()) embedding_cache_ = std::shared_ptr<EmbeddingCache>(std::move(*cache));
  }

  const std::shared_ptr<const TableLevels> listed = listed_tables();
  const HybridTimestamp watermark = manifest_->flushed_high_water_mark();
  std::vector<WalEntry> entries = wal_->log_entries();
  // Before anything judges what a purge can have removed.
  VEXL_TRY(account_for_unrecorded_compactions(entries, *listed));
  // Compaction purges long-deleted records; it lists a level-1 table.
  const std::optional<uint64_t> purge_bound = purged_by(*listed);
  const CompactionsMark::Record compactions = compactions_mark_->current();
  auto reach = [&](std::string_view tenant) { return compactions.reach_of(tenant); };
  EventIdSet kept_back = kept_records_back(entries, *listed);
  {
    const std::vector<bool> take = entries_to_replay(
        {entries, watermark, [&](const EventId& id) { return listed->newest_version(id); },
         [&](const WalEntry& e) { return wal_->kept_frames().aside(e); }, purge_bound,
         kTombstoneRetentionSecs * 1000, reach});
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!take[i]) continue;
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
    entries.resize(kept);
  }
  // Inserts are decoded up front: which of them a tenant's chain still
  // reaches is known only from all of them together.
  // Decoded on the worker pool; the first entry in log order that does not
  // decode names the error.
  std::vector<std::optional<CausalRecord>> records(entries.size());
  std::vector<uint8_t> undecodable(entries.size(), 0);
  auto decode = [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (entries[i].operation != WalOperation::Insert) continue;
      auto rec = parse_record(entries[i].data);
      if (!rec.ok()) {
        undecodable[i] = 1;
        continue;
      }
      records[i] = std::move(*rec);
      std::string().swap(entries[i].data);  // decoded: the text is not needed again
    }
  };
  const tbb::blocked_range<size_t> all(0, entries.size(), 256);
  if (entries.size() < kParallelReplayEntries) decode(all);
  else pool::parallel_for(all, decode);
  for (size_t i = 0; i < entries.size(); ++i)
    if (undecodable[i])
      return unexpected(VexlError::internal("WAL replay deser error: " +
                                            parse_record(entries[i].data).error().to_string()));
  const std::vector<std::span<const CausalRecord>> tables = listed->records();
  const KeyRefusals keys = refused_for_key(entries, records, tables);
  const auto& losses = wal_->tenants_with_lost_segments();
  // Without a mark nothing tells a power loss from damage: every record is
  // taken as synced, so none is left out for a link a power loss may have
  // taken (the chain check reports the gap instead).
  const std::optional<HybridTimestamp> synced =
      wal_->mark_found() ? wal_->synced_at_open()
                         : std::optional<HybridTimestamp>(HybridTimestamp{UINT64_MAX, UINT16_MAX});
  const std::vector<bool> orphaned = find_chain_orphans(
      {entries, records, tables, watermark, kTombstoneRetentionSecs * 1000, reach, synced,
       [&](const std::string& tenant) { return losses.contains(tenant); },
       [&](const std::string& tenant, MemoryScope scope) {
         return wal_->has_partition(tenant, scope);
       },
       [&](const WalEntry& e) { return wal_->kept_frames().aside(e); },
       [&](size_t i) { return keys.refused[i] != 0; }});
  const auto orphans = static_cast<uint64_t>(std::count(orphaned.begin(), orphaned.end(), true));
  if (orphans > 0) VEXL_TRY(keep_left_out(entries, orphaned));
  std::vector<const CausalRecord*> left_out;
  for (size_t i = 0; i < entries.size(); ++i)
    if (orphaned[i]) left_out.push_back(&*records[i]);
  // A record refused for its key needs its frames no more once the record
  // holding the key is in the store: a table holds it, or this open
  // replays it. While that one is left out too, the refused one stays kept
  // and counted, until the open that brings the holder back.
  if (!keys.holder_of.empty()) {
    EventIdSet replayed;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].operation == WalOperation::Insert && !orphaned[i])
        replayed.insert(entries[i].event_id);
    for (const auto& [id, holder] : keys.holder_of)
      if (holder.in_table || replayed.contains(holder.id)) kept_back.insert(id);
  }
  EventIdSet replayed_kept;  // records replayed from kept frames
  stats_->add(stats_->wal_recovery_orphans, orphans);
  stats_->add(stats_->wal_recovery_records, entries.size() - orphans);
  for (size_t i = 0; i < entries.size(); ++i) {
    const WalEntry& entry = entries[i];
    VEXL_TRY(observe_stored_stamp(entry.timestamp, "Log entry timestamp"));
    if (orphaned[i]) continue;
    switch (entry.operation) {
      case WalOperation::Insert: {
        std::optional<CausalRecord>& rec = records[i];
        if (!rec->is_committed()) rec->commit_ts = rec->write_ts;
        // Every stamp the import path checks: a write_ts or commit_ts far
        // ahead would become the flush watermark at the next drain, and no
        // later open would accept it.
        VEXL_TRY(check_record_stamps(*rec, [&](const char* name, HybridTimestamp ts) {
          return observe_stored_stamp(ts, "Record", name);
        }));
        const EventId id = rec->event_id;
        // No two records replayed hold one key (refused_for_key), so the
        // memtable refuses none; if it did, the record would be dropped
        // without a count, so the open fails instead.
        if (auto r = active_->insert(std::move(*rec)); !r.ok())
          return unexpected(VexlError::internal("WAL replay: record " + id.to_string() +
                                                ": " + r.error().message()));
        if (wal_->kept_frames().aside(entry)) replayed_kept.insert(id);
        break;
      }
      case WalOperation::SoftDelete:
        if (!active_->mark_deleted(entry.event_id, entry.timestamp)) {
          if (auto copy = sstable_get(entry.event_id)) {
            copy->deleted_at = entry.timestamp;
            (void)active_->insert(std::move(*copy));
          }
        }
        break;
      case WalOperation::Supersede: {
        std::optional<EventId> successor = superseding_id(entry.data);
        if (!successor) break;
        if (!active_->mark_superseded(entry.event_id, *successor)) {
          if (auto copy = sstable_get(entry.event_id)) {
            copy->superseded_by = *successor;
            (void)active_->insert(std::move(*copy));
          }
        }
        break;
      }
      case WalOperation::Update:
      case WalOperation::Commit:
        break;
    }
    // The next flush must cover the entry, whatever stamp its version keeps.
    active_->note_logged(entry.timestamp);
  }
  VEXL_TRY(log_kept_records_again(replayed_kept));
  for (const EventId& id : replayed_kept.ids()) kept_back.insert(id);
  retire_kept_frames(kept_back, left_out);
  rebuild_derived_state();
  return {};
}

void StorageEngine::rebuild_derived_state() {
  // Each structure is filled by one task, from the same list in the same
  // order, so each ends exactly as one pass filling all of them leaves it;
  // the tasks share nothing but the records they read.
  with_newest_versions([&](const std::vector<const CausalRecord*>& all) {
    pool::parallel_invoke(
        [&] {
          for (const CausalRecord* r : all)
            if (r->idempotency_key) idempotency_bloom_.insert(*r->idempotency_key);
        },
        [&] {
          tag_index_->insert_each(all.size(), [&](size_t i) {
            return TagIndex::Item{all[i]->tenant_id, all[i]->event_id, all[i]->tags};
          });
        },
        [&] {
          for (const CausalRecord* r : all) {
            index_pinned(*r);
            observed_time_index_->insert_record(*r);
          }
        },
        [&] {
          for (const CausalRecord* r : all)
            if (r->embedding && !is_zero_vector(*r->embedding))
              vector_index_->insert(r->tenant_id, r->event_id, *r->embedding,
                                    r->timestamp.wall_ms, r->timestamp.logical);
        },
        [&] {
          // Oldest first, so every effect list is in the order the effects
          // were written, as the running engine builds it. Each id is
          // listed once, so any sort gives that order.
          std::vector<TimeKey> by_time;
          by_time.reserve(all.size());
          for (const CausalRecord* r : all) by_time.push_back(time_key(*r));
          sort_oldest_first(by_time);
          for (const TimeKey& k : by_time)
            dag_->register_record(k.id, k.record->caused_by, k.timestamp);
        },
        [&] {
          std::unordered_map<std::string, std::pair<HybridTimestamp, ChainHash>> tips;
          for (const CausalRecord* r : all) {
            if (!r->chain_hash) continue;
            auto [it, fresh] = tips.try_emplace(r->tenant_id, r->write_ts, *r->chain_hash);
            if (!fresh && r->write_ts > it->second.first) it->second = {r->write_ts, *r->chain_hash};
          }
          for (auto& [tenant, tip] : tips) chain_tips_.set_tip(tenant, tip.second, tip.first);
        });
  });
}

void StorageEngine::seed_vectors(VectorIndex& index) const {
  for_each_newest_version([&](const CausalRecord& r) {
    if (r.embedding && !is_zero_vector(*r.embedding))
      index.insert(r.tenant_id, r.event_id, *r.embedding, r.timestamp.wall_ms,
                   r.timestamp.logical);
  });
}

}  // namespace vexl
