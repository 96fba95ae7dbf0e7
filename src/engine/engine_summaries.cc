// Table summaries that agree with their tables.
//
// A listed table's summary (record count, write-time range, tenants, event
// ids, bloom filter) is what reads trust before they open the table: a get
// skips a table whose filter rules the id out, a tenant's scan one whose
// tenant set lacks the tenant. manifest.json carries no checksum, so a
// damaged summary would make reads skip records silently: a get would miss
// a record that the tenant's scan lists, or a tenant would vanish. Every
// listed table is read at open anyway (the indexes are seeded from it), so
// each summary is compared with the one its table gives, and one that
// disagrees is replaced by the table's. The file is corrected by the next
// persist of the manifest; until then each open repeats the repair.
#include "engine/engine.h"

namespace vexl {
namespace {

// The listed summary may answer what the table holds: the same counts,
// range and sets, and a filter (when it has one) that admits every id.
bool agrees(const SstSummary& listed, const SstSummary& table) {
  if (listed.record_count != table.record_count || listed.min_ts != table.min_ts ||
      listed.max_ts != table.max_ts || listed.tenants != table.tenants ||
      listed.event_ids != table.event_ids)
    return false;
  for (const EventId& id : table.event_ids)
    if (!listed.contains_event(id)) return false;
  return true;
}

}  // namespace

uint64_t StorageEngine::repair_table_summaries() {
  uint64_t repaired = 0;
  manifest_->levels()->for_each([&](const SstEntry& entry) {
    // A table that cannot be read is reported where it is read.
    auto reader = load_sstable_reader(entry.filename);
    if (!reader || agrees(entry.summary, reader->summary)) return;
    manifest_->replace_summary(entry.filename, reader->summary);
    ++repaired;
  });
  return repaired;
}

}  // namespace vexl
