#include "index/tag_index.h"

#include <mutex>

namespace vexl {

std::string TagIndex::make_key(std::string_view tenant, std::string_view tag) {
  std::string key = std::to_string(tenant.size());
  key.push_back(':');
  key.append(tenant);
  key.append(tag);
  return key;
}

const TagIndex::Shard& TagIndex::shard_of(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) & (kShards - 1)];
}
TagIndex::Shard& TagIndex::shard_of(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) & (kShards - 1)];
}

void TagIndex::insert(std::string_view tenant, const EventId& id,
                      const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    std::string key = make_key(tenant, tag);
    Shard& s = shard_of(key);
    std::unique_lock shard_lock(s.mu);
    auto& slot = s.map[key];
    if (!slot) slot = std::make_unique<Entry>();
    std::unique_lock entry_lock(slot->mu);
    slot->ids.insert(id);
  }
}

std::vector<EventId> TagIndex::get(std::string_view tenant, std::string_view tag) const {
  std::string key = make_key(tenant, tag);
  const Shard& s = shard_of(key);
  std::shared_lock shard_lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return {};
  std::shared_lock entry_lock(it->second->mu);
  return {it->second->ids.begin(), it->second->ids.end()};
}

}  // namespace vexl
