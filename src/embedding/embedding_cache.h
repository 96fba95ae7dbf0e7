// EmbeddingCache: a least-recently-used map from the XXH3-64 hash (seed 0)
// of a text to the vector the embedder produced for it, so the same text is
// not embedded twice. The text itself is not stored: texts with equal hashes
// share an entry. Capacity 0 switches the cache off.
//
// Every vector of one cache has one length (the first stored vector's): a
// vector of another length is not cached, so the file always has one `dim`.
//
// embedding.cache, all integers little-endian, no padding, no checksum:
//
//   offset  size  field
//   0       8     magic, the ASCII bytes "VEXLEMBC"
//   8       4     version, u32, 1
//   12      4     entry count N, u32
//   16      4     dim, u32 (floats per vector; 0 when N is 0)
//   20      ...   N entries, least recently used first: key u64, dim float32
//
// Reading is all or nothing: a short field is "failed to fill whole buffer"
// and no cache results; the count is checked against the bytes left before
// anything is allocated. Bytes after the N-th entry are ignored.
// docs/formats/embedding_cache.md has the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env.h"

namespace vexl {

class EmbeddingCache {
 public:
  explicit EmbeddingCache(size_t capacity);

  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  static uint64_t key_of(std::string_view text);

  // A copy of the cached vector; a hit becomes the most recently used.
  std::optional<std::vector<float>> get(std::string_view text);
  // Replaces a cached vector (evicting nothing) or adds one, evicting the
  // least recently used entries while the cache is full.
  void insert(std::string_view text, std::vector<float> vector);
  size_t len() const;
  size_t capacity() const { return capacity_; }

  // The file's bytes, least recently used first.
  std::string serialize() const;
  // Writes `path` by a temporary sibling ("embedding.cache" ->
  // "embedding.tmp"), flushed and renamed over it; creates the parent.
  IoResult<void> save(Env& env, const std::string& path) const;

  static IoResult<std::unique_ptr<EmbeddingCache>> parse(std::string_view bytes,
                                                         size_t capacity);
  static IoResult<std::unique_ptr<EmbeddingCache>> load(Env& env, const std::string& path,
                                                        size_t capacity);

 private:
  struct Slot {
    std::vector<float> vector;
    std::list<uint64_t>::iterator recency_pos;
  };
  void insert_locked(uint64_t key, std::vector<float> vector);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<uint64_t> recency_;  // least recently used at the front
  std::unordered_map<uint64_t, Slot> map_;
  std::optional<size_t> dim_;
};

}  // namespace vexl
