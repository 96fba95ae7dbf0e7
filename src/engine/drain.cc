#include "engine/drain.h"

#include <algorithm>
#include <mutex>

#include "core/process_mutex.h"
#include "vector_hnsw/bucketed.h"
#include "vector_hnsw/persist.h"

namespace vexl {
namespace {

// Two drains would share checkpoint.tmp and the snapshot temporaries.
ProcessMutex drain_mutex;

}  // namespace

Result<void> sync_store(StorageEngine& engine) { return engine.sync(); }

Result<DrainResult> drain_store(StorageEngine& engine) {
  std::lock_guard<ProcessMutex> serial(drain_mutex);
  Env& env = engine.env();
  const std::string& dir = engine.config().data_dir;
  EngineStats& stats = engine.stats();
  const uint64_t start = EngineStats::read(stats.sstable_flushes);
  const uint64_t compactions_failed = EngineStats::read(stats.compaction_failures);

  DrainResult out;
  checkpoint::CheckpointManifest& cp = out.checkpoint;
  engine.rotate_memtable(true);
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool flushed, engine.flush_oldest_frozen_memtable());
    if (!flushed) break;
    ++cp.frozen_flushed;
  }

  std::shared_ptr<VectorIndex> index = engine.vector_index();
  if (index->hnsw() && index->hnsw()->as_any() == typeid(TimeBucketedHnsw)) {
    HnswSnapshot snap = static_cast<const TimeBucketedHnsw&>(*index->hnsw()).snapshot();
    for (const HnswSnapshotRecord& r : snap) cp.hnsw_entry_count += r.entries.size();
    cp.hnsw_saved = save_snapshot(env, join_path(dir, "hnsw.snap"), snap).ok();
  }

  VEXL_ASSIGN_OR_RETURN(const uint64_t next_seq, engine.manifest().allocate_seq());
  cp.sstable_seq = next_seq == 0 ? 0 : next_seq - 1;

  DagSnapshot dag = engine.dag()->snapshot(cp.sstable_seq);
  std::sort(dag.nodes.begin(), dag.nodes.end(),
            [](const DagNodeSnapshot& a, const DagNodeSnapshot& b) { return a.id < b.id; });
  cp.dag_node_count = dag.nodes.size();
  cp.dag_saved = save_dag(env, join_path(dir, "dag.snap"), dag).ok();

  std::shared_ptr<EmbeddingCache> cache = engine.embedding_cache();
  cp.embedding_cache_size = cache->len();
  cp.embedding_cache_saved =
      cp.embedding_cache_size == 0 || cache->save(env, join_path(dir, "embedding.cache")).ok();

  const HybridTimestamp watermark = engine.manifest().flushed_high_water_mark();
  cp.hwm_wall_ms = watermark.wall_ms;
  cp.hwm_logical = watermark.logical;
  auto previous = checkpoint::load_manifest(env, dir);
  cp.checkpoint_id = previous.ok() && *previous ? (*previous)->checkpoint_id + 1 : 1;
  VEXL_TRY(checkpoint::write_checkpoint(env, dir, cp));

  if (watermark.wall_ms != 0) {
    // Only closed segments are collected, and without a roll the active
    // segments (where a store below 64 MiB of log keeps everything) would
    // hold what the tables cover for good. A segment closed here that still
    // holds uncovered entries goes with a later collection.
    engine.wal().roll_active_segments();
    (void)engine.collect_log_segments();
  }
  VEXL_TRY(engine.persistent_clock().flush_and_sync());

  // Everything else is done; a compaction this drain could not run is
  // still its failure to report, or nothing would say that purges stopped.
  if (EngineStats::read(stats.compaction_failures) != compactions_failed)
    if (std::optional<std::string> failure = engine.compaction_failure())
      return unexpected(
          VexlError::internal("drain: every table was flushed, but " + *failure));
  const uint64_t end = EngineStats::read(stats.sstable_flushes);
  out.tables_flushed = end > start ? end - start : 0;
  return out;
}

}  // namespace vexl
