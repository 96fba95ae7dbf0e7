/*
 * Folds a set of level-0 tables into one level-1 table. compact_level0 gathers the input records,
 * lets merge pick one version per id and purge aged deletion marks, writes the result, and then
 * swaps the tables in the manifest before it deletes the old files. merge itself touches no file
 * and asks through a callback whether a mark must stay. The order of the steps after the merge is
 * what keeps a failure from losing records.
 */
#include "sstable/compactor.h"

#include <algorithm>
#include <unordered_map>

#include "core/record_version.h"
#include "index/event_id_set.h"
#include "sstable/sst_reader.h"
#include "sstable/sst_writer.h"

namespace vexl {

std::vector<CausalRecord> Compactor::merge(
    std::vector<std::vector<CausalRecord>> tables_newest_first, uint64_t now_ms,
    uint64_t retention_ms, const std::function<bool(const EventId&)>& older_version_may_exist,
    Purged* purged) {
  std::unordered_map<EventId, CausalRecord, EventIdHash> newest;
  for (auto& table : tables_newest_first) {
    for (CausalRecord& r : table) {
      // The held version gives way only to a strictly newer one, so on a tie the table given first
      // wins; the order of the input tables therefore matters.
      auto it = newest.find(r.event_id);
      if (it == newest.end())
        newest.emplace(r.event_id, std::move(r));
      else if (is_newer_version(r, it->second))
        it->second = std::move(r);
    }
  }

  std::vector<CausalRecord> out;
  out.reserve(newest.size());
  Purged dropped;
  for (auto& [id, r] : newest) {
    if (r.deleted_at) {
      const uint64_t at = r.deleted_at->wall_ms;
      // A mark stamped after now_ms counts as age 0 instead of wrapping to a huge age. With now_ms
      // 90,000,000 and a mark at 3,600,000 the age is 86,400,000, which just meets the default
      // retention.
      const uint64_t age = now_ms > at ? now_ms - at : 0;
      if (age >= retention_ms && !older_version_may_exist(id)) {
        ++dropped.count;
        auto [newest_of_tenant, fresh] = dropped.newest.try_emplace(r.tenant_id, r.write_ts);
        if (!fresh) newest_of_tenant->second = std::max(newest_of_tenant->second, r.write_ts);
        continue;
      }
    }
    out.push_back(std::move(r));
  }
  if (purged) *purged = dropped;
  // The hash map yields records in no fixed order; ids are unique here, so these three keys give
  // one definite order.
  std::sort(out.begin(), out.end(), [](const CausalRecord& a, const CausalRecord& b) {
    return std::tie(a.tenant_id, a.write_ts, a.event_id) <
           std::tie(b.tenant_id, b.write_ts, b.event_id);
  });
  return out;
}

Result<CompactionResult> Compactor::compact_level0(
    Manifest& manifest, const std::vector<TableLevels::Table>& l0, uint64_t now_ms,
    uint64_t retention_ms, Env& env, const std::function<bool(const CausalRecord&)>& keep_mark,
    const BeforeWriting& before_writing) {
  CompactionResult result;
  std::vector<std::vector<CausalRecord>> inputs;
  inputs.reserve(l0.size());
  for (const TableLevels::Table& t : l0) {
    std::shared_ptr<const SstReader> reader = t.reader;
    if (!reader) {
      auto opened = SstReader::open(join_path(manifest.dir(), t.entry->filename), env);
      if (!opened.ok())
        return unexpected(VexlError::internal("sstable read: " + t.entry->filename + ": " +
                                              opened.error().message()));
      reader = std::move(*opened);
    }
    result.records_in += reader->records.size();
    // Copied, because merge moves records out of its input while the reader is shared and const.
    inputs.push_back(reader->records);
  }
  // Collected before the merge, which passes only an id to its callback. A kept mark counts even
  // when it is on a version that is not the newest of its id.
  EventIdSet kept;  // ids with a version whose mark the caller keeps
  if (keep_mark)
    for (const auto& table : inputs)
      for (const CausalRecord& r : table)
        if (r.deleted_at && keep_mark(r)) kept.insert(r.event_id);

  // Older versions can only live in L1: memtables and later L0 tables hold
  // newer ones, and the flush lock keeps new L0 tables out meanwhile. The
  // records say so exactly where they are at hand; a summary's filter may
  // only say "maybe".
  const std::shared_ptr<const TableLevels> levels = manifest.levels();
  auto mark_stays = [&](const EventId& id) {
    if (kept.contains(id)) return true;
    for (const TableLevels::Table& t : levels->l1) {
      if (t.reader ? t.reader->find(id) != nullptr : t.entry->summary.contains_event(id))
        return true;
    }
    return false;
  };
  std::vector<CausalRecord> merged =
      merge(std::move(inputs), now_ms, retention_ms, mark_stays, &result.purged);
  result.records_out = merged.size();

  // The number is used up even if a later step fails; the next compaction then takes a higher one.
  VEXL_ASSIGN_OR_RETURN(Manifest::NewTable table, manifest.allocate_table(1));
  const uint64_t seq = table.seq;
  if (before_writing) VEXL_TRY(before_writing(seq, result.purged));
  result.l1_filename = std::move(table.filename);
  auto summary = SstWriter::write(join_path(manifest.dir(), result.l1_filename), merged, env);
  if (!summary.ok())
    return unexpected(VexlError::internal("sstable write: " + summary.error().message()));

  std::vector<std::string> names;
  for (const TableLevels::Table& t : l0) names.push_back(t.entry->filename);
  // Built before the next line moves the summary out.
  auto reader = SstReader::from_records(std::move(merged), *summary);
  manifest.add_l1(SstEntry{result.l1_filename, 1, seq, std::move(*summary)}, std::move(reader));
  // Listed before the inputs go: a snapshot taken in between shows records twice, where the
  // reverse order would show them missing.
  manifest.remove_l0(names);
  auto persisted = manifest.persist();
  if (!persisted.ok())
    return unexpected(VexlError::internal("sstable manifest: " + persisted.error().message()));

  for (const std::string& name : names) (void)env.remove(join_path(manifest.dir(), name));
  return result;
}

}  // namespace vexl
