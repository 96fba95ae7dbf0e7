#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexl {

// Fills `out` from the kernel's random source. Ends the process when the
// source fails, which only a broken system does. No lock of the process is
// taken, so a child made by fork() while another thread draws still can.
void fill_system_random(uint8_t* out, size_t n);

// A 16-byte UUID. The system generates version 7 ids; any UUID read back is
// accepted. Order and hash are those of the raw bytes.
class EventId {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr EventId() : bytes_{} {}
  explicit constexpr EventId(const Bytes& b) : bytes_(b) {}

  // A new version 7 id from the process-wide monotonic generator.
  static EventId generate();
  // Accepts 32 hex digits, the hyphenated 36-char form, "{...}" and
  // "urn:uuid:..."; digits in either case. On failure returns nullopt and,
  // when `why` is given, a description of the fault.
  static std::optional<EventId> parse(std::string_view text, std::string* why = nullptr);

  const Bytes& bytes() const { return bytes_; }
  // 36-character lower-case hyphenated text.
  std::string to_string() const;
  void append_to(std::string& out) const;
  // "EventId(<text>)".
  std::string debug_string() const { return "EventId(" + to_string() + ")"; }

  // Byte order, compared as two big-endian words: the maps keyed by id
  // compare on every probe, and a library memcmp call costs more than the
  // comparison itself.
  friend bool operator==(const EventId& a, const EventId& b) noexcept {
    return a.word(0) == b.word(0) && a.word(1) == b.word(1);
  }
  friend std::strong_ordering operator<=>(const EventId& a, const EventId& b) noexcept {
    const uint64_t a0 = __builtin_bswap64(a.word(0)), b0 = __builtin_bswap64(b.word(0));
    if (a0 != b0) return a0 <=> b0;
    return __builtin_bswap64(a.word(1)) <=> __builtin_bswap64(b.word(1));
  }

 private:
  static_assert(std::endian::native == std::endian::little, "byte order assumes a little-endian host");
  uint64_t word(int i) const noexcept {
    uint64_t w;
    std::memcpy(&w, bytes_.data() + 8 * i, 8);
    return w;
  }

  Bytes bytes_;
};

// "None" or "Some(EventId(...))".
std::string debug_optional(const std::optional<EventId>& id);

struct EventIdHash {
  size_t operator()(const EventId& id) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    // The low bytes of a v7 id are random; mix both halves anyway so that
    // hand-made ids (tests, imports) still spread.
    return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

// EventIdHash with every input bit carried into the high bits, for the
// open-addressing tables that take a slot from the top bits: EventIdHash
// keeps the low bits of a hand-made id's first word, and the causal graph
// shards by its low bits, so low bits alone would crowd ids into a few slots.
inline uint64_t spread_hash(const EventId& id) {
  uint64_t x = EventIdHash{}(id);
  x ^= x >> 29;
  return x * 0xD6E8FEB86659FD93ull;
}

}  // namespace vexl

template <>
struct std::hash<vexl::EventId> : vexl::EventIdHash {};
