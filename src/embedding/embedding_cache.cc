#include "embedding/embedding_cache.h"
#include "core/byte_io.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace vexl {
namespace {

constexpr std::string_view kMagic = "VEXLEMBC";
constexpr uint32_t kVersion = 1;
constexpr std::string_view kTruncated = "failed to fill whole buffer";

IoError format_error(std::string text) { return IoError{0, std::move(text)}; }

template <class T>
T get_le(const char* p) {
  uint64_t acc = 0;
  for (size_t i = 0; i < sizeof(T); ++i) acc |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return static_cast<T>(acc);
}

}  // namespace

EmbeddingCache::EmbeddingCache(size_t capacity) : capacity_(capacity) {
  map_.reserve(std::max<size_t>(std::min<size_t>(capacity, 1 << 20), 1));
}

uint64_t EmbeddingCache::key_of(std::string_view text) {
  return XXH3_64bits_withSeed(text.data(), text.size(), 0);
}

std::optional<std::vector<float>> EmbeddingCache::get(std::string_view text) {
  const uint64_t key = key_of(text);
  std::lock_guard lock(mu_);
  if (capacity_ == 0) return std::nullopt;
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  recency_.splice(recency_.end(), recency_, it->second.recency_pos);
  return it->second.vector;
}

void EmbeddingCache::insert(std::string_view text, std::vector<float> vector) {
  const uint64_t key = key_of(text);
  std::lock_guard lock(mu_);
  insert_locked(key, std::move(vector));
}

void EmbeddingCache::insert_locked(uint64_t key, std::vector<float> vector) {
  if (capacity_ == 0) return;
  if (dim_ && *dim_ != vector.size()) return;
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second.vector = std::move(vector);
    recency_.splice(recency_.end(), recency_, it->second.recency_pos);
    return;
  }
  while (map_.size() >= capacity_ && !recency_.empty()) {
    map_.erase(recency_.front());
    recency_.pop_front();
  }
  dim_ = vector.size();
  recency_.push_back(key);
  map_.emplace(key, Slot{std::move(vector), std::prev(recency_.end())});
}

size_t EmbeddingCache::len() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::string EmbeddingCache::serialize() const {
  std::lock_guard lock(mu_);
  const uint32_t dim = map_.empty() ? 0 : static_cast<uint32_t>(*dim_);
  std::string out;
  out.reserve(20 + map_.size() * (8 + 4 * size_t{dim}));
  out.append(kMagic);
  put_le(out, kVersion);
  put_le(out, static_cast<uint32_t>(map_.size()));
  put_le(out, dim);
  for (uint64_t key : recency_) {
    put_le(out, key);
    for (float f : map_.at(key).vector) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put_le(out, bits);
    }
  }
  return out;
}

IoResult<void> EmbeddingCache::save(Env& env, const std::string& path) const {
  std::string bytes = serialize();
  std::string parent = parent_dir(path);
  if (!parent.empty()) VEXL_TRY(env.create_dirs(parent, 0777));
  return write_file_atomic(env, path, bytes, tmp_extension_sibling(path));
}

IoResult<std::unique_ptr<EmbeddingCache>> EmbeddingCache::parse(std::string_view bytes,
                                                                size_t capacity) {
  const auto truncated = [] { return unexpected(format_error(std::string(kTruncated))); };
  if (bytes.size() < 8) return truncated();
  if (bytes.substr(0, 8) != kMagic)
    return unexpected(format_error("invalid embedding cache magic"));
  if (bytes.size() < 12) return truncated();
  uint32_t version = get_le<uint32_t>(bytes.data() + 8);
  if (version != kVersion)
    return unexpected(format_error("unsupported cache version: " + std::to_string(version)));
  if (bytes.size() < 20) return truncated();
  const uint32_t count = get_le<uint32_t>(bytes.data() + 12);
  const uint32_t dim = get_le<uint32_t>(bytes.data() + 16);
  const uint64_t entry_size = 8 + 4 * uint64_t{dim};
  if ((bytes.size() - 20) / entry_size < count) return truncated();
  auto cache = std::make_unique<EmbeddingCache>(capacity);
  const char* p = bytes.data() + 20;
  std::lock_guard lock(cache->mu_);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t key = get_le<uint64_t>(p);
    p += 8;
    std::vector<float> v(dim);
    for (float& f : v) {
      uint32_t bits = get_le<uint32_t>(p);
      std::memcpy(&f, &bits, 4);
      p += 4;
    }
    cache->insert_locked(key, std::move(v));
  }
  return cache;
}

IoResult<std::unique_ptr<EmbeddingCache>> EmbeddingCache::load(Env& env, const std::string& path,
                                                               size_t capacity) {
  VEXL_ASSIGN_OR_RETURN(std::string bytes, env.read_file(path));
  return parse(bytes, capacity);
}

}  // namespace vexl
