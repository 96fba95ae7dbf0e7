/*
 * Marks one stored record as superseded by another of the same tenant. Checks come first: both
 * records must be live, and the marks followed from the successor must not lead back to the old
 * record. Under the flush lock a Supersede entry then goes to the log, and the mark goes to the
 * memtable holding the record, or onto a copy of it put in the active one. Recovery replays that
 * entry to bring the mark back.
 */
#include <unordered_set>

#include "core/json_writer.h"
#include "engine/engine.h"

namespace vexl {
namespace {

// The most marks the walk follows from the successor: one found after 1024 have been followed is
// refused, reported as depth 1025 against 1024.
constexpr uint32_t kAuthorityLinkLimit = 1024;

VexlError invalid(std::string message) { return VexlError::input_validation(std::move(message)); }

// Replay reads "superseded_by" back by that name and skips an entry without it, so the key must
// match superseding_id.
std::string supersede_entry_data(const EventId& old_id, const EventId& by) {
  JsonObject o;
  o.set("event_id", JsonValue(old_id.to_string()));
  o.set("superseded_by", JsonValue(by.to_string()));
  return json::to_string(JsonValue(std::move(o)));
}

}  // namespace

Result<HybridTimestamp> StorageEngine::supersede(const EventId& old_id, const EventId& by) {
  if (old_id == by) return unexpected(invalid("a claim cannot supersede itself"));
  std::optional<CausalRecord> old = get(old_id);
  if (!old) return unexpected(VexlError(VexlError::EventNotFound{old_id}));
  std::optional<CausalRecord> next = get(by);
  if (!next) return unexpected(VexlError(VexlError::EventNotFound{by}));
  const std::string& tenant = old->tenant_id;
  if (next->tenant_id != tenant)
    return unexpected(invalid("supersession cannot cross tenant boundaries (" + tenant + " -> " +
                              next->tenant_id + ")"));
  if (old->deleted_at || next->deleted_at)
    return unexpected(invalid("supersession requires two live records"));
  // A mark naming a record no longer live in the tenant is no mark.
  auto live_mark = [&](const CausalRecord& r) -> std::optional<EventId> {
    if (r.superseded_by && live_in(*r.superseded_by, tenant)) return r.superseded_by;
    return std::nullopt;
  };
  // Repeating a mark that stands logs nothing and returns a fresh clock reading; a different live
  // successor is a conflict.
  if (auto mark = live_mark(*old)) {
    if (*mark == by) return clock_->now();
    return unexpected(VexlError(VexlError::WriteConflict{old_id}));
  }

  // With B marked by C and C by A, superseding A by B visits B, C, then A and is refused. The
  // visited set also ends a loop that never reaches old_id.
  std::unordered_set<EventId, EventIdHash> visited;
  EventId current = by;
  for (uint32_t links = 0;; ++links) {
    if (current == old_id || !visited.insert(current).second)
      return unexpected(invalid("supersession would create an authority cycle"));
    std::optional<CausalRecord> c = get(current);
    if (!c) return unexpected(VexlError(VexlError::EventNotFound{current}));
    if (c->tenant_id != tenant)
      return unexpected(invalid("supersession chain crosses a tenant boundary"));
    std::optional<EventId> mark = live_mark(*c);
    if (!mark) break;
    if (links == kAuthorityLinkLimit)
      return unexpected(
          VexlError(VexlError::CausalDepthExceeded{kAuthorityLinkLimit + 1, kAuthorityLinkLimit}));
    current = *mark;
  }

  // From the lookup to the mark no flush moves the record; the entry is
  // logged before memory changes and its stamp stays in flight until the
  // mark is in a memtable.
  std::lock_guard flush_lock(commit_flush_mu_);
  // Read again under the lock, since this copy may be the one inserted below.
  std::optional<CausalRecord> target = newest_version(old_id);
  if (!target) return unexpected(VexlError(VexlError::EventNotFound{old_id}));
  const InFlightStamp in_flight(*this);
  WalEntry entry;
  entry.timestamp = in_flight.ts;
  entry.event_id = old_id;
  entry.tenant_id = target->tenant_id;
  entry.scope = target->scope;
  entry.operation = WalOperation::Supersede;
  entry.data = supersede_entry_data(old_id, by);
  if (auto r = wal_->append(entry); !r.ok()) return unexpected(std::move(r).error().error);

  // The memtable that takes the mark notes the entry's stamp, which lies
  // after the write_ts the marked version keeps.
  std::shared_lock slot(active_mu_);
  auto marked_in = [&](MemTable& m) {
    m.note_logged(in_flight.ts);
    return in_flight.ts;
  };
  if (active_->mark_superseded(old_id, by)) return marked_in(*active_);
  {
    std::shared_lock frozen(frozen_mu_);
    for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it)
      if ((*it)->mark_superseded(old_id, by)) return marked_in(**it);
  }
  // No memtable took the mark, so a marked copy of the newest version enters the active one.
  target->superseded_by = by;
  auto inserted = active_->insert(std::move(*target));
  if (!inserted.ok()) return unexpected(std::move(inserted).error());
  return marked_in(*active_);
}

}  // namespace vexl
