#include "index/tag_index.h"

#include <charconv>
#include <mutex>

namespace vexl {

void TagIndex::make_key(std::string& key, std::string_view tenant, std::string_view tag) {
  char len[24];
  auto end = std::to_chars(len, len + sizeof len, tenant.size()).ptr;
  key.assign(len, end);
  key.push_back(':');
  key.append(tenant);
  key.append(tag);
}

const TagIndex::Shard& TagIndex::shard_of(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) & (kShards - 1)];
}
TagIndex::Shard& TagIndex::shard_of(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) & (kShards - 1)];
}

void TagIndex::insert(std::string_view tenant, const EventId& id,
                      const std::vector<std::string>& tags) {
  // Reused across calls: the key of a known tag costs no allocation.
  thread_local std::string key;
  for (const std::string& tag : tags) {
    make_key(key, tenant, tag);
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
}

std::vector<EventId> TagIndex::get(std::string_view tenant, std::string_view tag) const {
  std::string key;
  make_key(key, tenant, tag);
  const Shard& s = shard_of(key);
  const Entry* entry = nullptr;
  {
    std::shared_lock shard_lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return {};
    entry = it->second.get();
  }
  std::shared_lock entry_lock(entry->mu);
  return entry->ids.ids();
}

}  // namespace vexl
