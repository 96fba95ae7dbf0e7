// The two durability operations of an open store.
//
// sync: flushes every log partition and the clock watermark to stable
// storage — every write accepted before it survives a crash after it.
//
// drain: the clean stop. Moves every memtable into tables, saves the
// snapshot files (hnsw.snap with the graph strategy, dag.snap, and
// embedding.cache when the cache holds entries), writes checkpoint.json
// durably, deletes the log segments the tables cover and persists the
// clock. The checkpoint marks a snapshot file saved only when this drain
// wrote it. A compaction that one of its flushes could not run fails the
// drain once all that is done. Drains are serialised; writers may go on
// meanwhile.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "storage/checkpoint.h"
#include "engine/engine.h"

namespace vexl {

struct DrainResult {
  // How much the table-flush counter grew while the drain ran.
  uint64_t tables_flushed = 0;
  checkpoint::CheckpointManifest checkpoint;
};

Result<void> sync_store(StorageEngine& engine);
Result<DrainResult> drain_store(StorageEngine& engine);

}  // namespace vexl
