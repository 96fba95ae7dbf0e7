/*
 * Builds and caches, per tenant and tag, an array of the records a table catalogue shows, ready
 * for scoring. TaggedViewCache::view returns a cached view or has TaggedTableView::make build one,
 * which resolves each id through newest_table_version, drops hidden ones and lays out records,
 * facts and tag lists newest first. Views hold raw pointers into the tables, so a reader must keep
 * the catalogue alive while using one.
 */
#include "engine/tagged_view.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/record_version.h"
#include "engine/parallel_indexes.h"
#include "engine/recall.h"
#include "engine/time_keys.h"

namespace vexl {
namespace {

// Tag lists compared by their texts, so records that carry the same tags
// share one entry and recall judges each list once per read.
struct SameTags {
  size_t operator()(const std::vector<std::string>* tags) const {
    size_t h = tags->size();
    for (const std::string& t : *tags) h = h * 1'000'003 ^ std::hash<std::string>{}(t);
    return h;
  }
  bool operator()(const std::vector<std::string>* a, const std::vector<std::string>* b) const {
    return *a == *b;
  }
};

// The tenant's length prefixes the key, so ("a", "bc") and ("ab", "c")
// never meet.
std::string view_key(std::string_view tenant, std::string_view tag) {
  // ("a", "bc") becomes "1:abc" and ("ab", "c") becomes "2:abc".
  std::string key = std::to_string(tenant.size());
  key.push_back(':');
  key.append(tenant);
  key.append(tag);
  return key;
}

}  // namespace

TaggedFacts TaggedFacts::of(const CausalRecord& record, uint32_t tags) {
  // NaN marks a record that pins nothing; pins() relies on NaN being unequal to itself.
  const std::optional<float> pinned = pinned_score(record.importance_hint, true);
  return TaggedFacts{record.timestamp, record.event_id, static_cast<float>(record.importance),
                     pinned ? *pinned : std::numeric_limits<float>::quiet_NaN(), tags};
}

const CausalRecord* newest_table_version(const TableLevels& tables, const EventId& id,
                                         HybridTimestamp at, const CausalRecord* kept,
                                         HybridTimestamp* settled) {
  tables.for_each_table([&](const TableLevels::Table& t) {
    const CausalRecord* version = t.reader->find(id);
    if (!version || !version->is_committed()) return;
    // Raised before the check against at, so versions too new for this read count too: one
    // committed at 5 and deleted at 9 raises settled to 9 even when at is 3.
    if (settled) {
      *settled = std::max(*settled, version->commit_ts);
      if (version->deleted_at) *settled = std::max(*settled, *version->deleted_at);
    }
    if (version->commit_ts > at) return;
    if (!kept || is_newer_version(*version, *kept)) kept = version;
  });
  return kept;
}

std::shared_ptr<const TaggedTableView> TaggedTableView::make(const TableLevels& tables,
                                                             std::string_view tenant,
                                                             const std::vector<EventId>& ids) {
  auto view = std::make_shared<TaggedTableView>();
  view->covered_ = ids.size();
  // Resolved as of a time after every stamp: what a read at or after
  // settled() finds, every version met being committed and every deletion
  // mark in force by then.
  const HybridTimestamp last = HybridTimestamp::from_packed(~uint64_t{0});
  std::vector<TimeKey> keys(ids.size());
  std::vector<HybridTimestamp> settled(ids.size());
  // Each index writes only its own slots in keys and settled, so the workers need no lock; the
  // maximum is taken afterwards.
  for_each_index(ids.size(), 512, [&](size_t i) {
    const CausalRecord* r = newest_table_version(tables, ids[i], last, nullptr, &settled[i]);
    // An id that is missing, deleted or another tenant's leaves its key with a null record, which
    // the erase below removes before sorting.
    if (r && r->tenant_id == tenant && !r->deleted_at) keys[i] = time_key(*r);
  });
  for (const HybridTimestamp& s : settled) view->settled_ = std::max(view->settled_, s);
  std::erase_if(keys, [](const TimeKey& k) { return k.record == nullptr; });
  sort_oldest_first(keys);

  std::unordered_map<const std::vector<std::string>*, uint32_t, SameTags, SameTags> lists;
  view->records_.reserve(keys.size());
  view->facts_.reserve(keys.size());
  // The keys are sorted oldest first, so walking them backwards gives newest first.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    const CausalRecord& r = *k->record;
    const auto list = lists.try_emplace(&r.tags, static_cast<uint32_t>(lists.size())).first;
    // A new list gets the next free index, which equals the current size of tag_lists_. Tags X, Y,
    // X get 0, 1, 0, and only the first two are appended.
    if (list->second == view->tag_lists_.size()) view->tag_lists_.push_back(&r.tags);
    view->records_.push_back(&r);
    view->facts_.push_back(TaggedFacts::of(r, list->second));
  }
  return view;
}

std::shared_ptr<const TaggedTableView> TaggedViewCache::view(
    const std::shared_ptr<const TableLevels>& tables, std::string_view tenant,
    std::string_view tag, size_t count, const std::function<std::vector<EventId>()>& ids) {
  if (count < kMinIds) return nullptr;
  const std::string key = view_key(tenant, tag);
  {
    std::lock_guard lock(mu_);
    // An expired catalogue locks to null and so differs from tables too, which drops views whose
    // pointers may dangle.
    if (catalogue_.lock() != tables) {
      views_.clear();
      catalogue_ = tables;
    }
    if (auto it = views_.find(key); it != views_.end()) return it->second;
  }
  std::shared_ptr<const TaggedTableView> made = TaggedTableView::make(*tables, tenant, ids());
  std::lock_guard lock(mu_);
  // Another read may have switched catalogues while this view was being made, so it is stored only
  // if its own is still current. If the same key was added meanwhile, the earlier view stays
  // cached and this caller keeps its own.
  if (catalogue_.lock() == tables) views_.try_emplace(key, made);
  return made;
}

}  // namespace vexl
