// Frames: how one log entry is stored in a segment file, and how a run of
// frames is read back and classified. The byte layout is in
// docs/formats/wal.md.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "wal/wal_entry.h"

namespace vexl {

constexpr uint64_t kFrameLengthBytes = 4;
constexpr uint64_t kFrameCrcBytes = 4;
constexpr uint64_t kFrameTagBytes = 32;
// Length field and CRC around the JSON text.
constexpr uint64_t kFrameOverhead = kFrameLengthBytes + kFrameCrcBytes;

using HmacTag = std::array<uint8_t, 32>;

// A keyed HMAC-SHA256 computation in progress.
class HmacState {
 public:
  HmacState(HmacState&&) noexcept;
  HmacState& operator=(HmacState&&) noexcept;
  ~HmacState();
  void update(std::string_view bytes);
  HmacTag finish();

 private:
  friend class WalHmacKey;
  explicit HmacState(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // EVP_MAC_CTX, kept out of this header
};

// The log's optional key. Absent: frames carry no tag. Present: a non-empty
// byte string (RFC 2104 hashes a key longer than 64 bytes first).
class WalHmacKey {
 public:
  WalHmacKey() = default;  // no key
  // Hexadecimal text, two digits per byte, high digit first, either case.
  // Also an error when the crypto library cannot key HMAC-SHA256.
  static Expected<WalHmacKey, std::string> from_hex(std::string_view text);
  // Non-empty. Ends the process when the crypto library cannot key
  // HMAC-SHA256.
  static WalHmacKey from_bytes(std::string_view bytes);

  bool has_key() const { return prepared_ != nullptr; }
  const std::string& bytes() const { return bytes_; }
  // A fresh keyed state, or nothing when the log has no key.
  std::optional<HmacState> mac() const;
  HmacTag tag_of(std::string_view bytes) const;  // requires has_key()

 private:
  static Expected<WalHmacKey, std::string> keyed(std::string_view bytes);

  std::string bytes_;
  // A state initialised with the key; mac() duplicates it, which saves the
  // key schedule on every frame. Shared between copies: it is only read.
  std::shared_ptr<void> prepared_;
};

// Builds frames in one reusable buffer. The entry is encoded in two steps so
// that only the sequence number and what covers it (the CRC and the tag)
// have to be produced while the partition's file lock is held: `prepare`
// encodes everything after the sequence, `finish` puts the length, the
// sequence text, the CRC and the tag around it.
class FrameBuilder {
 public:
  void prepare(const WalEntry& e);
  // The whole frame for `sequence`; valid until the next call.
  std::string_view finish(uint64_t sequence, const WalHmacKey& key);

 private:
  // Room in front of the prepared text for the length field, the text
  // `{"sequence":` and up to 20 digits.
  static constexpr size_t kHeadRoom = 4 + 12 + 20;
  std::string buf_;
  size_t tail_len_ = 0;
};

// The complete frame of `e` (with e.sequence) under `key`.
std::string encode_frame(const WalEntry& e, const WalHmacKey& key);

// CRC-32 (IEEE 802.3), the value of zlib's crc32(0, bytes). The second form
// never uses the carry-less multiply path (tests compare the two).
uint32_t crc32_ieee(std::string_view bytes);
uint32_t crc32_ieee_portable(std::string_view bytes);

// Why a run of frames stopped before the end of its bytes.
enum class FrameStop : uint8_t {
  End,           // read to the end: nothing left over
  AllZero,       // only zero bytes remain
  Incomplete,    // fewer bytes remain than the frame needs
  CrcMismatch,
  PartialTag,    // a prefix of the right tag, then nothing or zero bytes
  MissingTag,    // key configured, a valid frame ends exactly at the end
  WrongTag,
  BadEntry,      // CRC matches but the text is not an entry
};

// True for the stops that a write cut short (by a crash or a power loss)
// can leave behind; the others mean damaged or foreign bytes.
bool is_torn_stop(FrameStop s);
const char* frame_stop_name(FrameStop s);

struct FrameRun {
  std::vector<WalEntry> entries;  // the accepted frames, in file order
  uint64_t end = 0;               // offset just after the last accepted frame
  FrameStop stop = FrameStop::End;
  // Offsets of the accepted frames (same order as `entries`).
  std::vector<uint64_t> offsets;

  // The bytes of accepted frame `i` within `bytes`, the run's input.
  std::string_view frame(std::string_view bytes, size_t i) const {
    const uint64_t to = i + 1 < offsets.size() ? offsets[i + 1] : end;
    return bytes.substr(offsets[i], to - offsets[i]);
  }
};

// Reads frames from offset 0 until the first one that is not accepted. With
// a key a frame is accepted only with a complete, matching tag.
FrameRun read_frame_run(std::string_view bytes, const WalHmacKey& key);

// True when a frame with a matching length and CRC whose text decodes as an
// entry starts at `at` (tags are not looked at).
bool valid_frame_at(std::string_view bytes, uint64_t at);
// True when such a frame starts anywhere in (from, end).
bool valid_frame_after(std::string_view bytes, uint64_t from);

}  // namespace vexl
