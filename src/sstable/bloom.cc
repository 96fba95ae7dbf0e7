#include "sstable/bloom.h"
#include "core/byte_io.h"

#include <xxhash.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace vexl {
namespace {

constexpr size_t kHeaderSize = 12;

uint64_t byte_count(uint64_t num_bits) { return num_bits / 8 + (num_bits % 8 != 0); }

uint64_t get_le(std::string_view in, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
  return v;
}

std::string_view id_bytes(const EventId& id) {
  return {reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()};
}

}  // namespace

BloomFilter::BloomFilter(std::vector<uint8_t> bits, uint64_t num_bits, uint32_t num_hashes)
    : bits_(std::move(bits)), num_bits_(num_bits), num_hashes_(num_hashes) {
  assert(bits_.size() == byte_count(num_bits_));
  assert(num_bits_ != 0 || num_hashes_ == 0);
}

BloomFilter BloomFilter::with_capacity(uint64_t capacity) {
  capacity = std::max<uint64_t>(capacity, 1);
  assert(capacity <= std::numeric_limits<uint64_t>::max() / kBitsPerKey);
  uint64_t num_bits = std::max(kBitsPerKey * capacity, kMinBits);
  return BloomFilter(std::vector<uint8_t>(byte_count(num_bits), 0), num_bits, kDefaultHashes);
}

std::pair<uint64_t, uint64_t> BloomFilter::hash_pair(std::string_view key) {
  return {XXH3_64bits_withSeed(key.data(), key.size(), 0),
          XXH3_64bits_withSeed(key.data(), key.size(), 42)};
}

// Probe i is ((h1 + i * h2) mod 2^64) mod num_bits: the accumulator wraps at
// 2^64 before the reduction, which unsigned arithmetic gives for free.
void BloomFilter::insert(std::string_view key) {
  if (num_hashes_ == 0) return;
  auto [h, h2] = hash_pair(key);
  for (uint32_t i = 0; i < num_hashes_; ++i, h += h2) {
    uint64_t b = h % num_bits_;
    bits_[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  }
}

bool BloomFilter::may_contain(std::string_view key) const {
  if (num_hashes_ == 0) return true;
  auto [h, h2] = hash_pair(key);
  for (uint32_t i = 0; i < num_hashes_; ++i, h += h2) {
    uint64_t b = h % num_bits_;
    if (!(bits_[b / 8] & (1u << (b % 8)))) return false;
  }
  return true;
}

std::string BloomFilter::to_bytes() const {
  std::string out;
  out.reserve(kHeaderSize + bits_.size());
  put_le<uint64_t>(out, num_bits_);
  put_le<uint32_t>(out, num_hashes_);
  out.append(reinterpret_cast<const char*>(bits_.data()), bits_.size());
  return out;
}

Expected<BloomFilter, BloomDecodeError> BloomFilter::from_bytes(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return unexpected(BloomDecodeError{});
  uint64_t num_bits = get_le(bytes, 0, 8);
  auto num_hashes = static_cast<uint32_t>(get_le(bytes, 8, 4));
  // Compared without adding to the header size, so no declared size wraps.
  uint64_t n = byte_count(num_bits);
  if (n > bytes.size() - kHeaderSize) return unexpected(BloomDecodeError{});
  if (num_bits == 0 && num_hashes != 0) return unexpected(BloomDecodeError{});
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + kHeaderSize;
  return BloomFilter(std::vector<uint8_t>(p, p + n), num_bits, num_hashes);
}

void sort_distinct(std::vector<EventId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

SstSummary SstSummary::from_records(std::span<const CausalRecord> records) {
  SstSummary s;
  s.bloom = BloomFilter::with_capacity(records.size());
  s.tenants.reserve(8);
  s.event_ids.reserve(records.size());
  for (const CausalRecord& r : records) {
    if (r.write_ts < s.min_ts) s.min_ts = r.write_ts;
    if (r.write_ts > s.max_ts) s.max_ts = r.write_ts;
    s.tenants.insert(r.tenant_id);
    s.event_ids.push_back(r.event_id);
    s.bloom->insert(id_bytes(r.event_id));
  }
  sort_distinct(s.event_ids);
  s.record_count = static_cast<uint32_t>(records.size());
  return s;
}

bool SstSummary::contains_event(const EventId& id) const {
  if (bloom) return bloom->may_contain(id_bytes(id));
  return std::binary_search(event_ids.begin(), event_ids.end(), id);
}

}  // namespace vexl
