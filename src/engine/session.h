// The engine-level session: an engine handle plus a working-memory cache of
// its own. A session write reads the stored record back into the cache, so
// the session sees its own writes without a query.
#pragma once

#include <memory>

#include "context/working_memory_cache.h"
#include "engine/engine.h"

namespace vexl {

class Session {
 public:
  Session(std::shared_ptr<StorageEngine> engine, std::shared_ptr<WorkingMemoryCache> cache);
  // write_auto on the engine; after the commit the stored record (with its
  // commit stamp) enters the cache. The event id is returned either way.
  Result<EventId> write_auto(CausalRecord record);
  const std::shared_ptr<StorageEngine>& engine() const { return engine_; }
  const std::shared_ptr<WorkingMemoryCache>& cache() const { return cache_; }

 private:
  std::shared_ptr<StorageEngine> engine_;
  std::shared_ptr<WorkingMemoryCache> cache_;
};

}  // namespace vexl
