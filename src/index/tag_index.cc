#include "index/tag_index.h"

#include <charconv>
#include <mutex>

#include "core/pool.h"

namespace vexl {
namespace {

// A bulk insert of this many items or more runs as kInsertTasks tasks, each
// taking the keys of every kInsertTasks-th shard.
constexpr size_t kParallelInsertItems = 65'536;
constexpr size_t kInsertTasks = 4;

}  // namespace

void TagIndex::make_key(std::string& key, std::string_view tenant, std::string_view tag) {
  char len[24];
  auto end = std::to_chars(len, len + sizeof len, tenant.size()).ptr;
  key.assign(len, end);
  key.push_back(':');
  key.append(tenant);
  key.append(tag);
}

size_t TagIndex::shard_index(const std::string& key) {
  return std::hash<std::string>{}(key) & (kShards - 1);
}
const TagIndex::Shard& TagIndex::shard_of(const std::string& key) const {
  return shards_[shard_index(key)];
}
TagIndex::Shard& TagIndex::shard_of(const std::string& key) { return shards_[shard_index(key)]; }

void TagIndex::insert_key(const std::string& key, const EventId& id) {
  Shard& s = shard_of(key);
  Entry* entry = nullptr;
  {
    std::shared_lock shard_lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) entry = it->second.get();
  }
  if (!entry) {
    std::unique_lock shard_lock(s.mu);
    auto& slot = s.map[key];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
  }
  // Entries are never removed, so the pointer outlives the shard lock.
  std::unique_lock entry_lock(entry->mu);
  entry->ids.insert(id);
}

void TagIndex::insert(std::string_view tenant, const EventId& id,
                      const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) insert_one(tenant, id, tag);
}

void TagIndex::insert_one(std::string_view tenant, const EventId& id, std::string_view tag) {
  // Reused across calls: the key of a known tag costs no allocation.
  thread_local std::string key;
  make_key(key, tenant, tag);
  insert_key(key, id);
}

void TagIndex::insert_each(size_t n, const std::function<Item(size_t)>& item) {
  const size_t tasks = n < kParallelInsertItems ? 1 : kInsertTasks;
  pool::parallel_for(size_t{0}, tasks, [&](size_t task) {
    std::string key;
    for (size_t i = 0; i < n; ++i) {
      const Item it = item(i);
      for (const std::string& tag : it.tags) {
        make_key(key, it.tenant, tag);
        if (shard_index(key) % tasks == task) insert_key(key, it.id);
      }
    }
  });
}

const TagIndex::Entry* TagIndex::find(std::string_view tenant, std::string_view tag) const {
  std::string key;
  make_key(key, tenant, tag);
  const Shard& s = shard_of(key);
  std::shared_lock shard_lock(s.mu);
  auto it = s.map.find(key);
  return it == s.map.end() ? nullptr : it->second.get();
}

std::vector<EventId> TagIndex::get(std::string_view tenant, std::string_view tag) const {
  return get(tenant, tag, 0);
}

std::vector<EventId> TagIndex::get(std::string_view tenant, std::string_view tag,
                                   size_t from) const {
  const Entry* entry = find(tenant, tag);
  if (!entry) return {};
  std::shared_lock entry_lock(entry->mu);
  const std::vector<EventId>& ids = entry->ids.ids();
  if (from >= ids.size()) return {};
  return std::vector<EventId>(ids.begin() + static_cast<ptrdiff_t>(from), ids.end());
}

size_t TagIndex::count(std::string_view tenant, std::string_view tag) const {
  const Entry* entry = find(tenant, tag);
  if (!entry) return 0;
  std::shared_lock entry_lock(entry->mu);
  return entry->ids.size();
}

}  // namespace vexl
