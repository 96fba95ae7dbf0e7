// Durable changes of single fields of a stored record (recall feedback,
// re-embedding): the record keeps its id, key and chain-hash inputs, and
// its new version is logged before memory changes, so `sync` makes it
// survive a restart.
#include <cassert>

#include "engine/engine.h"

namespace vexl {

Result<std::optional<CausalRecord>> StorageEngine::update_record(
    const EventId& id, std::optional<std::string_view> tenant,
    const std::function<bool(CausalRecord&)>& change) {
  // Held from the read to the memory update: no flush moves the record and
  // no other update interleaves, so the change is one step per record.
  std::lock_guard flush_lock(commit_flush_mu_);
  std::optional<CausalRecord> current = newest_version(id);
  if (!current) return std::optional<CausalRecord>();
  if (tenant && (current->tenant_id != *tenant || current->deleted_at))
    return std::optional<CausalRecord>();
  CausalRecord updated = *current;
  if (!change(updated)) return std::optional<CausalRecord>();
  // Scans meet all versions of a record at its key, so a version never
  // moves to another one.
  assert(MemTableKey::of(updated) == MemTableKey::of(*current));
  // A table copy is committed; a memtable version keeps its state and gets
  // its commit stamp from its own commit, which waits for this lock.
  const InFlightStamp in_flight(*this);
  const WalEntry entry = insert_entry(updated, in_flight.ts, record_to_json(updated));
  if (auto r = wal_->append(entry); !r.ok()) return unexpected(std::move(r).error().error);

  // The memtable that takes the new version notes the entry's stamp, which
  // lies after the write_ts the version keeps.
  std::shared_lock slot(active_mu_);
  auto stored_in = [&](MemTable& m) {
    m.note_logged(in_flight.ts);
    return std::optional<CausalRecord>(updated);
  };
  if (active_->replace(updated)) return stored_in(*active_);
  {
    std::shared_lock frozen(frozen_mu_);
    for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it)
      if ((*it)->replace(updated)) return stored_in(**it);
  }
  // Only tables hold it: the active memtable gains the new version. Under the
  // slot's read lock the memtable cannot be frozen, and the record's own id
  // owns its idempotency key, so the insert cannot be refused.
  auto inserted = active_->insert(updated);
  if (!inserted.ok()) return unexpected(std::move(inserted).error());
  return stored_in(*active_);
}

}  // namespace vexl
