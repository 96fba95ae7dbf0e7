/*
 * Writes through the engine first, so a failed write leaves the cache untouched, while an empty
 * read-back still returns the id.
 */
#include "engine/session.h"

namespace vexl {

Session::Session(std::shared_ptr<StorageEngine> engine, std::shared_ptr<WorkingMemoryCache> cache)
    : engine_(std::move(engine)), cache_(std::move(cache)) {}

Result<EventId> Session::write_auto(CausalRecord record) {
  VEXL_ASSIGN_OR_RETURN(EventId id, engine_->write_auto(std::move(record)));
  if (auto stored = engine_->get(id)) cache_->insert(std::move(*stored));
  return id;
}

}  // namespace vexl
