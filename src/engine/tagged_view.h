// What a tag-filtered read keeps of the records a table catalogue holds for
// one (tenant, tag) key of the tag index.
//
// A catalogue's tables never change, so the version of an id they show at
// any time after every stamp they hold for it is fixed for as long as the
// catalogue is listed. A view resolves the ids the key listed when it was
// made once, newest first, and copies out what recall scores them by into
// one array: a read walks that array instead of looking each id up in
// every table and reading records that lie kilobytes apart. Whatever can
// change a read's answer for an id goes elsewhere: a new version lands in
// a memtable (the read looks such ids up), a flush or a compaction lists a
// new catalogue (a new view), an id listed later is past the view's ids
// (looked up), and a read at a time before the view's stamps does without.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "sstable/manifest.h"

namespace vexl {

// The fields of a listed record its vector-mode score reads, beside its
// place in the time order.
struct TaggedFacts {
  HybridTimestamp timestamp;
  EventId id;
  float importance = 0;  // the importance converted to float, as scored
  float pinned = 0;      // the pinned score its hint gives, NaN when it pins nothing
  uint32_t tags = 0;     // its tag list: an index into the list's tag lists

  static TaggedFacts of(const CausalRecord& record, uint32_t tags);
  bool pins() const { return pinned == pinned; }
};

// Among the versions of `id` that `tables` hold committed at `at`, the
// newest when it is newer than `kept` (a version found in an earlier
// place), else `kept`. With `settled`, raises it to the commit and deletion
// stamps of every committed version met.
const CausalRecord* newest_table_version(const TableLevels& tables, const EventId& id,
                                         HybridTimestamp at, const CausalRecord* kept,
                                         HybridTimestamp* settled = nullptr);

class TaggedTableView {
 public:
  // Resolves `ids` (every id a key of the tag index lists, in its order) in
  // `tables` for `tenant`, on the pool. The view points into the tables:
  // whoever reads it holds them.
  static std::shared_ptr<const TaggedTableView> make(const TableLevels& tables,
                                                     std::string_view tenant,
                                                     const std::vector<EventId>& ids);

  // How many of the key's first ids the view resolved.
  size_t covered() const { return covered_; }
  // Every commit and deletion stamp of the versions the tables hold of
  // those ids lies at or before this: at any time from here on, each of
  // them reads from the tables as the view shows it (absent when hidden).
  HybridTimestamp settled() const { return settled_; }
  // The covered ids the tables show to the tenant, newest timestamp first
  // (then id), and their facts.
  std::span<const CausalRecord* const> records() const { return records_; }
  std::span<const TaggedFacts> facts() const { return facts_; }
  // The distinct tag lists of those records, which facts()[i].tags indexes.
  std::span<const std::vector<std::string>* const> tag_lists() const { return tag_lists_; }

 private:
  size_t covered_ = 0;
  HybridTimestamp settled_;
  std::vector<const CausalRecord*> records_;
  std::vector<TaggedFacts> facts_;
  std::vector<const std::vector<std::string>*> tag_lists_;
};

// The views of the catalogue reads last took, by (tenant, tag); all are
// dropped when a read brings another catalogue. The cache holds no table:
// a view is handed out only with the catalogue it was made from, which the
// asking read holds. Views are made outside the lock; two reads that make
// the same one at once each use their own.
class TaggedViewCache {
 public:
  // Below this many ids, looking each up costs no more than a view.
  static constexpr size_t kMinIds = 1024;

  // The view of (tenant, tag) over `tables` when the key lists `count`
  // ids, made from `ids()` (every id it lists now) when there is none; null
  // below kMinIds ids.
  std::shared_ptr<const TaggedTableView> view(const std::shared_ptr<const TableLevels>& tables,
                                              std::string_view tenant, std::string_view tag,
                                              size_t count,
                                              const std::function<std::vector<EventId>()>& ids);

 private:
  std::mutex mu_;
  std::weak_ptr<const TableLevels> catalogue_;
  std::map<std::string, std::shared_ptr<const TaggedTableView>, std::less<>> views_;
};

}  // namespace vexl
