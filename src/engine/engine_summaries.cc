// Table summaries that agree with their tables.
//
// A listed table's summary (record count, write-time range, tenants, event
// ids, bloom filter) is what reads trust before they open the table: a get
// skips a table whose filter rules the id out, a tenant's scan one whose
// tenant set lacks the tenant, counts and the clock's floor read its record
// count and max_ts. manifest.json carries no checksum, so a damaged summary
// would give silent wrong answers: a get missing a record that the tenant's
// scan lists, a tenant vanishing, a wrong count. Every listed table is read
// at open anyway, so each summary is compared with the one its table gives,
// and one that disagrees is replaced by the table's. The file is corrected
// by the next persist of the manifest; until then each open repeats it.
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
  manifest_->levels()->for_each_table([&](const TableLevels::Table& t) {
    // Every table was opened (or the open failed) before this runs.
    if (!t.reader || agrees(t.entry->summary, t.reader->summary)) return;
    manifest_->replace_summary(t.entry->filename, t.reader->summary);
    ++repaired;
  });
  return repaired;
}

}  // namespace vexl
