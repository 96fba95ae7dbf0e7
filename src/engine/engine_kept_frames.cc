// The records earlier opens left out, whose frames lie in files beside the
// log (wal/kept_frames.h), as recovery judges them at open: which are back
// in the store, which a retry's idempotency key refuses, which frames
// retire, and which records compaction must keep until their frames are
// retired. The rules are in docs/formats/wal.md, "Replay and tenant chains".
#include <cassert>
#include <map>
#include <set>

#include "engine/engine.h"
#include "index/event_id_set.h"

namespace vexl {

EventIdSet StorageEngine::kept_records_back(const std::vector<WalEntry>& entries,
                                            const TableLevels& listed) const {
  // Back in the store: a table or another Insert entry holds them (an
  // import, or the write's frame read from a segment put back).
  const KeptFrames& kept = wal_->kept_frames();
  EventIdSet back;
  if (kept.entries().empty()) return back;
  EventIdSet logged;
  for (const WalEntry& e : entries)
    if (e.operation == WalOperation::Insert && !kept.aside(e)) logged.insert(e.event_id);
  for (const WalEntry& e : kept.entries())
    if (logged.contains(e.event_id) || listed.newest_version(e.event_id)) back.insert(e.event_id);
  return back;
}

Result<void> StorageEngine::log_kept_records_again(const EventIdSet& ids) {
  // A record replayed from a kept frame is shown like any other, and a sync
  // must vouch for it like any other; but until a table holds it, its kept
  // frames would be its only durable copy, which no sync covers and any
  // damage to the file would take without a word. Logged again, as an
  // import logs a record (its id, stamps, causes and chain links as they
  // are; the later stamp says it was not linked by this entry), it is the
  // log's like any write, and its kept frames retire at this open. A crash
  // before the entry is durable leaves the frames to replay it again; one
  // after leaves the entry, which then holds the record (kept_records_back):
  // either way it is there once.
  // The entry is judged by no later open, so it must never outlive the
  // record it links to, which came back by other means: an import no sync
  // covered (in an active segment), or a segment put back by hand (the
  // closed ones were flushed when the log was opened). The active segments
  // are flushed first, so entries logged now are durable only after all of
  // it, whatever order the partitions reach the disk.
  if (ids.size() == 0) return {};
  if (auto r = wal_->sync_all(); !r.ok())
    return unexpected(VexlError::internal("Failed to reopen WAL: making the segments it replays "
                                          "durable: " + r.error().message() +
                                          ". Check the disk and open again"));
  for (const EventId& id : ids.ids()) {
    std::optional<CausalRecord> rec = active_->get(id);
    assert(rec);  // replayed into the memtable just before
    if (!rec) continue;
    const HybridTimestamp ts = clock_->now();
    const WalEntry entry = insert_entry(*rec, ts, record_to_json(*rec));
    if (auto r = wal_->append(entry); !r.ok())
      return unexpected(VexlError::internal(
          "Failed to reopen WAL: logging again the records replayed from kept frames: " +
          r.error().error.message()));
    // The next flush must cover the new entry too, or every open replays it.
    active_->note_logged(ts);
  }
  return {};
}

void StorageEngine::retire_kept_frames(const EventIdSet& back,
                                       const std::vector<const CausalRecord*>& left_out) {
  // A kept frame whose record came back stops counting for good: the
  // application may delete that record, and compaction purge it, and then
  // nothing would tell the frame from a record still missing. The same
  // holds for a record whose idempotency key another record holds: once
  // that one is deleted and purged, the frame would make the write twice.
  // A frame not retired yet keeps its record, and the holder of its key,
  // from being purged (kept_records_). A mark whose record's Insert frame
  // is gone from the kept files goes too: it changes nothing on its own.
  KeptFrames& kept = wal_->kept_frames();
  auto kept_inserts = [&] {
    EventIdSet ids;
    for (const WalEntry& e : kept.entries())
      if (e.operation == WalOperation::Insert) ids.insert(e.event_id);
    return ids;
  };
  const EventIdSet before = kept_inserts();
  auto retire = [&](const EventId& id) { return back.contains(id) || !before.contains(id); };
  const bool any = std::any_of(kept.entries().begin(), kept.entries().end(),
                               [&](const WalEntry& e) { return retire(e.event_id); });
  // What holds them instead must outlive a power loss: tables do, the
  // log's entries (an import's, or those this open logged again) once
  // flushed. A failed write (a full disk) retires less: an unretired frame
  // only keeps deletion marks until a later open retires it, so the open
  // goes on. A failed flush of a kept file or of the directory is the
  // log's own, as any flush of the log: the open refuses at its end.
  if (any && wal_->sync_all().ok()) (void)kept.retire(retire);

  const EventIdSet after = kept_inserts();
  for (const WalEntry& e : kept.entries()) {
    if (e.operation != WalOperation::Insert || kept_records_.ids.contains(e.event_id)) continue;
    if (auto rec = parse_record(e.data); rec.ok()) kept_records_.note(*rec);
    else kept_records_.ids.insert(e.event_id);
  }
  // Left out by this open, so kept from now on (in new files this open
  // wrote, or beside segments still there), unless retired just now.
  for (const CausalRecord* r : left_out)
    if (!before.contains(r->event_id) || after.contains(r->event_id)) kept_records_.note(*r);
}

void StorageEngine::KeptRecords::note(const CausalRecord& r) {
  ids.insert(r.event_id);
  if (r.idempotency_key) keys.emplace(r.tenant_id, *r.idempotency_key);
}

bool StorageEngine::KeptRecords::holds(const CausalRecord& r) const {
  if (ids.size() == 0) return false;
  return ids.contains(r.event_id) ||
         (r.idempotency_key && keys.contains({r.tenant_id, *r.idempotency_key}));
}

Result<void> StorageEngine::keep_left_out(const std::vector<WalEntry>& entries,
                                          const std::vector<bool>& orphaned) {
  // The records recovery leaves out may yet be wanted (and the evidence of
  // what happened is theirs): their frames, and those of the marks logged
  // on them, are kept beside the log before any collection may delete the
  // segments that hold them.
  EventIdSet ids;
  for (size_t i = 0; i < entries.size(); ++i)
    if (orphaned[i]) ids.insert(entries[i].event_id);
  std::vector<const WalEntry*> left_out;
  for (const WalEntry& e : entries)
    if (ids.contains(e.event_id)) left_out.push_back(&e);
  auto kept = wal_->kept_frames().keep(left_out);
  if (!kept.ok())
    return unexpected(VexlError::internal("Failed to reopen WAL: keeping the records left out: " +
                                          kept.error().to_string()));
  return {};
}

}  // namespace vexl
