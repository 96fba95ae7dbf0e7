// Little-endian integers in the store's binary files (dag.snap, hnsw.snap,
// embedding.cache, table headers, bloom bytes): appending them, and a
// reader that checks what is left before every take, so a forged length
// or count never reads past the end or sizes an allocation.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/event_id.h"

namespace vexl {

template <class T>
void put_le(std::string& out, T v) {
  static_assert(std::is_integral_v<T>);
  const auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((static_cast<uint64_t>(u) >> (8 * i)) & 0xFF));
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : b_(bytes) {}

  size_t left() const { return b_.size() - pos_; }
  bool skip(size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  template <class T>
  bool take_le(T& v) {
    static_assert(std::is_integral_v<T>);
    if (left() < sizeof(T)) return false;
    uint64_t acc = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      acc |= uint64_t{static_cast<uint8_t>(b_[pos_ + i])} << (8 * i);
    v = static_cast<T>(acc);
    pos_ += sizeof(T);
    return true;
  }
  bool take(size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool take_id(EventId& id) {
    if (left() < 16) return false;
    EventId::Bytes raw;
    std::memcpy(raw.data(), b_.data() + pos_, 16);
    id = EventId(raw);
    pos_ += 16;
    return true;
  }
  // `count` ids; the bytes for all of them must be present before the list
  // is sized.
  bool take_ids(uint64_t count, std::vector<EventId>& out) {
    if (left() / 16 < count) return false;
    out.resize(count);
    for (EventId& id : out) take_id(id);
    return true;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace vexl
