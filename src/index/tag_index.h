// TagIndex: (tenant, tag) -> the set of event ids carrying that tag. Memory
// only; recovery rebuilds it. Ids and keys are only ever added.
//
// A sharded map: each shard has its own reader-writer lock, and each entry's
// id set its own. The shard lock is held only to find or create the entry;
// entries are never removed, so the entry's lock is then taken alone.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/event_id.h"
#include "index/event_id_set.h"

namespace vexl {

class TagIndex {
 public:
  TagIndex() = default;
  TagIndex(const TagIndex&) = delete;
  TagIndex& operator=(const TagIndex&) = delete;

  // Adds `id` under each (tenant, tag); repeats change nothing.
  void insert(std::string_view tenant, const EventId& id, const std::vector<std::string>& tags);
  // Adds `id` under (tenant, tag).
  void insert_one(std::string_view tenant, const EventId& id, std::string_view tag);
  // One record of a bulk insert.
  struct Item {
    std::string_view tenant;
    const EventId& id;
    const std::vector<std::string>& tags;
  };
  // Inserts item(0) .. item(n - 1), leaving the index as inserting them in
  // that order one by one would. The keys are split among tasks on the
  // worker pool by shard, each task taking every item in order, so each
  // key's ids are added in that order.
  void insert_each(size_t n, const std::function<Item(size_t)>& item);
  // A copy of the ids under (tenant, tag), in the order they were first added.
  std::vector<EventId> get(std::string_view tenant, std::string_view tag) const;
  // The same from the `from`-th id on. Ids are only ever appended, so the
  // first ids of a key never change: a reader that knows them asks only for
  // the ones added since.
  std::vector<EventId> get(std::string_view tenant, std::string_view tag, size_t from) const;
  // How many ids (tenant, tag) holds.
  size_t count(std::string_view tenant, std::string_view tag) const;

 private:
  // The tenant's length prefixes the key, so ("a", "bc") and ("ab", "c")
  // never meet.
  static void make_key(std::string& key, std::string_view tenant, std::string_view tag);
  static size_t shard_index(const std::string& key);
  void insert_key(const std::string& key, const EventId& id);

  struct Entry {
    mutable std::shared_mutex mu;
    EventIdSet ids;
  };
  // The entry of (tenant, tag), or null; entries are never removed.
  const Entry* find(std::string_view tenant, std::string_view tag) const;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Entry>> map;
  };
  static constexpr size_t kShards = 16;  // a power of two
  const Shard& shard_of(const std::string& key) const;
  Shard& shard_of(const std::string& key);

  std::array<Shard, kShards> shards_;
};

}  // namespace vexl
