// Table writers. A table file is one frame (all integers little-endian):
//
//   offset 0   8  magic "VEXLSST1"
//   offset 8   4  version: 1 row format, 2 columnar format
//   offset 12  4  record count
//   offset 16  8  smallest write_ts, packed (wall_ms << 16 | logical)
//   offset 24  8  largest write_ts, packed
//   offset 32  8  v1: length of the uncompressed JSON text; v2: P
//   offset 40  8  v1 only: P
//   H          P  payload (H = 48 for v1, 40 for v2)
//   H + P      4  CRC-32 (IEEE) of the payload bytes
//   H + P + 4  8  magic "VEXLSST1"
//
// The v1 payload is one LZ4 block (no frame, no size prefix) of
// "[" + compact record JSON objects joined by "," + "]". The v2 payload is
// the columnar IPC stream of sstable/pax.h. docs/formats/sstable.md has the
// whole layout.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/causal_record.h"
#include "core/env.h"
#include "sstable/bloom.h"
#include "sstable/sst_error.h"

namespace vexl {

inline constexpr std::string_view kSstMagic = "VEXLSST1";
inline constexpr uint32_t kSstRowVersion = 1;
inline constexpr uint32_t kSstPaxVersion = 2;
inline constexpr size_t kSstRowHeaderSize = 48;
inline constexpr size_t kSstPaxHeaderSize = 40;
inline constexpr size_t kSstTrailerSize = 12;  // CRC + magic

class SstWriter {
 public:
  // Writes a version-1 table at `path` through atomic_write, replacing any
  // file there, and returns the summary of `records`.
  static SstResult<SstSummary> write(const std::string& path,
                                     std::span<const CausalRecord> records,
                                     Env& env = Env::posix());

  // The whole version-1 file in memory; `summary` receives the summary.
  static std::string encode(std::span<const CausalRecord> records, SstSummary& summary);

  // Writes a version-2 (columnar) table at `path` through atomic_write.
  // `records` holds at least one record; the stream's only failure is
  // Columnar (a column outgrowing 32-bit offsets).
  static SstResult<SstSummary> write_pax(const std::string& path,
                                         std::span<const CausalRecord> records,
                                         Env& env = Env::posix());
  // The whole version-2 file in memory.
  static SstResult<std::string> encode_pax(std::span<const CausalRecord> records,
                                           SstSummary& summary);
  // The version-2 frame around an IPC stream.
  static std::string frame_pax(const SstSummary& summary, std::string_view stream);
};

namespace sst_detail {

// liblz4's one-call input limit (LZ4_MAX_INPUT_SIZE).
inline constexpr size_t kLz4MaxInput = 0x7E000000;

// One LZ4 block of `text`, of any length. Texts of at most `piece` bytes go
// through LZ4 in one call; longer ones (a large level-1 table) are
// compressed in pieces of `piece` bytes whose blocks are spliced into one
// valid block. Tests pass small pieces to exercise the splice.
std::string lz4_compress_block(std::string_view text, size_t piece = kLz4MaxInput);

uint32_t crc32_of(std::string_view bytes);

}  // namespace sst_detail

}  // namespace vexl
