// Restoring exported records: the records come back with the ids, stamps,
// causes, idempotency keys and chain hashes they were exported with, so the
// restore cannot take the write path (which stamps and links anew).
//
// What it keeps of the write path's guarantees: a file is checked whole
// before anything is written, since a stored record with an unusable tenant
// id, an unreadable form or a stamp far ahead of the clock would break the
// log, the tables or the next open; each record reaches the log and the
// memtable as one step; and its log entry is stamped by the clock, not with
// the record's old write_ts, which may lie below the flush watermark, where
// recovery would never replay it.
#include <algorithm>
#include <cassert>

#include "core/json_writer.h"
#include "core/record_check.h"
#include "engine/engine.h"
#include "engine/idempotency_reservation.h"

namespace vexl {
Result<void> StorageEngine::check_importable(const CausalRecord& rec) const {
  if (auto why = TenantId::validate(rec.tenant_id))
    return unexpected(VexlError::invalid_tenant(*why));
  VEXL_TRY(check_write_limits(rec, json::to_string(rec.payload).size(), config_));
  // No envelope check: the write path stores a payload whose epistemic
  // member does not read (it is then a plain record), so its export must
  // come back the same way.
  VEXL_TRY(check_record_storable(rec));
  return check_record_stamps(rec, [&](const char* name, HybridTimestamp ts) -> Result<void> {
    if (clock_->would_observe(ts.wall_ms) == HlcClock::Observe::Merged) return {};
    return unexpected(VexlError::input_validation(
        std::string(name) + " wall_ms " + std::to_string(ts.wall_ms) +
        " is beyond what the clock accepts (at most 24 hours ahead of now, below 2^48)"));
  });
}

Result<StorageEngine::ImportCounts> StorageEngine::import_records(
    std::vector<CausalRecord> records) {
  for (size_t i = 0; i < records.size(); ++i)
    if (auto r = check_importable(records[i]); !r.ok())
      return unexpected(VexlError::input_validation("record " + std::to_string(i) + " (" +
                                                    records[i].event_id.to_string() +
                                                    "): " + r.error().message()));
  // Oldest first, so each tenant's records reach its chain in link order.
  std::stable_sort(records.begin(), records.end(),
                   [](const CausalRecord& a, const CausalRecord& b) {
                     return a.write_ts.packed() < b.write_ts.packed();
                   });
  // One import at a time: the existence test and the restore of a record
  // are separate steps, and two overlapping imports would both pass the test.
  std::lock_guard import_lock(import_mu_);
  ImportCounts counts;
  for (CausalRecord& rec : records) {
    bool reembedded = false;
    std::string tenant = rec.tenant_id;
    VEXL_ASSIGN_OR_RETURN(bool restored, import_one(std::move(rec), reembedded));
    if (!restored) {
      ++counts.skipped_duplicates;
      continue;
    }
    ++counts.imported;
    if (reembedded) ++counts.reembedded;
    counts.tenants.insert(std::move(tenant));
  }
  return counts;
}

Result<bool> StorageEngine::import_one(CausalRecord rec, bool& reembedded) {
  if (get(rec.event_id)) return false;
  if (!rec.is_committed()) rec.commit_ts = rec.write_ts;
  if (!rec.embedding) {
    maybe_embed(rec);
    reembedded = rec.embedding.has_value();
  }

  // Taken before the tenant lock, as the write path does.
  IdempotencyReservation reservation(*this, rec);
  if (rec.idempotency_key) VEXL_TRY(check_idempotency(rec));

  const std::string payload_json = json::to_string(rec.payload);
  {
    std::lock_guard tenant_lock(tenant_write_lock(rec.tenant_id));
    // Checked stamps: the clock merges them (it only moves forward), so
    // later writes are stamped after every restored record.
    for (HybridTimestamp ts : {rec.timestamp, rec.write_ts, rec.commit_ts})
      (void)clock_->observe(ts.wall_ms, ts.logical);
    const InFlightStamp in_flight(*this, tenant_shard(rec.tenant_id));
    const WalEntry entry = insert_entry(rec, in_flight.ts, record_to_json(rec));
    if (auto r = wal_->append(entry); !r.ok()) return unexpected(std::move(r).error().error);
    {
      // Under the slot's read lock no rotation freezes the memtable between
      // the append and the insert, and the reservation keeps the key free.
      std::shared_lock slot(active_mu_);
      auto inserted = active_->insert(rec, payload_json.size());
      assert(inserted.ok());
      if (!inserted.ok()) return unexpected(std::move(inserted).error());
      // Logged later than its own write_ts: the flush that writes it must
      // cover this entry too, or every open would replay it.
      active_->note_logged(in_flight.ts);
    }
    if (rec.chain_hash) chain_tips_.advance(rec.tenant_id, *rec.chain_hash, rec.write_ts);
  }

  index_stored_record(rec);

  std::shared_ptr<MemTable> active = active_snapshot();
  if (active->size_bytes() >= active->capacity_bytes()) rotate_memtable(false);
  return true;
}

}  // namespace vexl
