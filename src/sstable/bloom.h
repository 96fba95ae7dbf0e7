// BloomFilter: a fixed-size bit array probed by double hashing over two
// XXH3-64 hashes (seeds 0 and 42) of a key's bytes. SstSummary: the digest
// of one table (count, write-time range, tenants, ids and a filter over the
// ids) that the writers return, the reader recomputes and the manifest keeps.
//
// Serialized filter (all integers little-endian):
//   offset 0   8 bytes  num_bits
//   offset 8   4 bytes  num_hashes
//   offset 12  ceil(num_bits / 8) bytes of bits, byte 0 first; bit b is
//              byte b / 8 under mask 1 << (b % 8)
// Bytes beyond the bit array are ignored by the decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/causal_record.h"
#include "core/event_id.h"
#include "core/hybrid_timestamp.h"
#include "core/result.h"

namespace vexl {

// The decoder's one failure.
struct BloomDecodeError {
  static constexpr const char* kMessage = "invalid bloom filter data";
  std::string message() const { return kMessage; }
};

class BloomFilter {
 public:
  static constexpr uint32_t kDefaultHashes = 7;
  static constexpr uint64_t kBitsPerKey = 10;
  static constexpr uint64_t kMinBits = 64;

  // No bits, no hashes: holds nothing, and answers every probe with true.
  BloomFilter() = default;

  // An all-zero filter of max(10 * max(capacity, 1), 64) bits and 7 hashes.
  static BloomFilter with_capacity(uint64_t capacity);

  // (XXH3-64 seed 0, XXH3-64 seed 42) of the key bytes.
  static std::pair<uint64_t, uint64_t> hash_pair(std::string_view key);

  void insert(std::string_view key);
  bool may_contain(std::string_view key) const;

  std::string to_bytes() const;
  // Refuses input shorter than its declared bit array, and a filter with
  // hashes but no bits (it could not be probed).
  static Expected<BloomFilter, BloomDecodeError> from_bytes(std::string_view bytes);

  const std::vector<uint8_t>& bits() const { return bits_; }
  uint64_t num_bits() const { return num_bits_; }
  uint32_t num_hashes() const { return num_hashes_; }

  friend bool operator==(const BloomFilter&, const BloomFilter&) = default;

 private:
  BloomFilter(std::vector<uint8_t> bits, uint64_t num_bits, uint32_t num_hashes);

  std::vector<uint8_t> bits_;
  uint64_t num_bits_ = 0;
  uint32_t num_hashes_ = 0;
};

// Sorts `ids` ascending and drops repeats: the form of SstSummary::event_ids.
void sort_distinct(std::vector<EventId>& ids);

struct SstSummary {
  // Number of records summarised, duplicates included.
  uint32_t record_count = 0;
  // Smallest and largest write_ts; (not-committed marker) and (0, 0) when empty.
  HybridTimestamp min_ts = HybridTimestamp::not_committed();
  HybridTimestamp max_ts{};
  std::unordered_set<std::string> tenants;
  // Ascending, each id once: 16 bytes an id, where a hash set of a table's
  // million ids cost some fifty more, twice (manifest and reader).
  std::vector<EventId> event_ids;
  // Over the 16 raw bytes of every event id. Absent only when read from a
  // manifest entry that stores none.
  std::optional<BloomFilter> bloom;

  static SstSummary from_records(std::span<const CausalRecord> records);

  // May be wrongly true (bloom), never wrongly false.
  bool contains_event(const EventId& id) const;

  friend bool operator==(const SstSummary&, const SstSummary&) = default;
};

}  // namespace vexl
