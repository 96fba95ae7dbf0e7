#include "sstable/sst_writer.h"
#include "core/byte_io.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "sstable/atomic_write.h"
#include "sstable/pax.h"

namespace vexl {
namespace sst_detail {
namespace {

// One LZ4 sequence inside a block: literals, then (except in the last
// sequence of a block) a 2-byte offset and a match length.
struct Sequence {
  size_t start;          // the token
  size_t lit_begin;      // first literal byte
  size_t lit_len;
  size_t after_lits;     // offset field, or the block end for the last one
  bool last;
};

// Walks a block that LZ4 itself produced; never called on foreign input.
std::vector<Sequence> sequences(std::string_view b) {
  std::vector<Sequence> out;
  size_t p = 0;
  while (p < b.size()) {
    Sequence s{};
    s.start = p;
    auto token = static_cast<uint8_t>(b[p++]);
    size_t lit = token >> 4;
    if (lit == 15) {
      uint8_t x;
      do {
        x = static_cast<uint8_t>(b[p++]);
        lit += x;
      } while (x == 255);
    }
    s.lit_begin = p;
    s.lit_len = lit;
    p += lit;
    s.after_lits = p;
    s.last = p >= b.size();
    out.push_back(s);
    if (s.last) break;
    p += 2;
    if ((token & 15) == 15) {
      uint8_t x;
      do {
        x = static_cast<uint8_t>(b[p++]);
      } while (x == 255);
    }
  }
  return out;
}

void put_token(std::string& out, size_t lit_len, uint8_t match_nibble) {
  out.push_back(static_cast<char>((std::min<size_t>(lit_len, 15) << 4) | match_nibble));
  if (lit_len >= 15) {
    size_t rest = lit_len - 15;
    while (rest >= 255) {
      out.push_back(static_cast<char>(255));
      rest -= 255;
    }
    out.push_back(static_cast<char>(rest));
  }
}

std::string compress_one(std::string_view text) {
  assert(text.size() <= LZ4_MAX_INPUT_SIZE);
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
  int n = LZ4_compress_default(text.data(), out.data(), static_cast<int>(text.size()),
                               static_cast<int>(out.size()));
  assert(n > 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Splicing: every piece's block ends with a literals-only sequence. Those
// literals are carried forward and prepended to the first literals of the
// next piece's first sequence; match offsets count back from the current
// position, so they stay valid. The last piece's end rules (final literals,
// no late match) hold for the whole block because they hold for that piece.
static_assert(kLz4MaxInput == LZ4_MAX_INPUT_SIZE);

std::string lz4_compress_block(std::string_view text, size_t piece) {
  piece = std::min<size_t>(std::max<size_t>(piece, 1), LZ4_MAX_INPUT_SIZE);
  if (text.size() <= piece) return compress_one(text);
  std::string out;
  std::string pending;  // literals not yet emitted
  for (size_t at = 0; at < text.size(); at += piece) {
    std::string block = compress_one(text.substr(at, piece));
    std::string_view b(block);
    std::vector<Sequence> seqs = sequences(b);
    const Sequence& first = seqs.front();
    if (first.last) {
      pending.append(b.substr(first.lit_begin, first.lit_len));
      continue;
    }
    pending.append(b.substr(first.lit_begin, first.lit_len));
    put_token(out, pending.size(), static_cast<uint8_t>(b[first.start]) & 15);
    out.append(pending);
    pending.clear();
    const Sequence& last = seqs.back();
    out.append(b.substr(first.after_lits, last.start - first.after_lits));
    pending.append(b.substr(last.lit_begin, last.lit_len));
  }
  put_token(out, pending.size(), 0);
  out.append(pending);
  return out;
}

uint32_t crc32_of(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace sst_detail

namespace {

std::string frame(uint32_t version, const SstSummary& s, uint64_t field32,
                  const uint64_t* field40, std::string_view payload) {
  std::string out;
  out.reserve(kSstRowHeaderSize + payload.size() + kSstTrailerSize);
  out.append(kSstMagic);
  put_le<uint32_t>(out, version);
  put_le<uint32_t>(out, s.record_count);
  put_le<uint64_t>(out, s.min_ts.packed());
  put_le<uint64_t>(out, s.max_ts.packed());
  put_le<uint64_t>(out, field32);
  if (field40) put_le<uint64_t>(out, *field40);
  out.append(payload);
  put_le<uint32_t>(out, sst_detail::crc32_of(payload));
  out.append(kSstMagic);
  return out;
}

}  // namespace

std::string SstWriter::encode(std::span<const CausalRecord> records, SstSummary& summary) {
  summary = SstSummary::from_records(records);
  std::string text;
  text.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) text.push_back(',');
    write_record_json(text, records[i]);
  }
  text.push_back(']');
  std::string block = sst_detail::lz4_compress_block(text);
  uint64_t p = block.size();
  return frame(kSstRowVersion, summary, text.size(), &p, block);
}

std::string SstWriter::frame_pax(const SstSummary& summary, std::string_view stream) {
  return frame(kSstPaxVersion, summary, stream.size(), nullptr, stream);
}

SstResult<std::string> SstWriter::encode_pax(std::span<const CausalRecord> records,
                                             SstSummary& summary) {
  summary = SstSummary::from_records(records);
  VEXL_ASSIGN_OR_RETURN(std::string stream, PaxWriter::encode_stream(records));
  return frame_pax(summary, stream);
}

SstResult<SstSummary> SstWriter::write_pax(const std::string& path,
                                           std::span<const CausalRecord> records, Env& env) {
  SstSummary summary;
  VEXL_ASSIGN_OR_RETURN(std::string bytes, encode_pax(records, summary));
  VEXL_TRY(atomic_write(path, bytes, env));
  return summary;
}

SstResult<SstSummary> PaxWriter::write(const std::string& path,
                                       std::span<const CausalRecord> records, Env& env) {
  return SstWriter::write_pax(path, records, env);
}

SstResult<SstSummary> SstWriter::write(const std::string& path,
                                       std::span<const CausalRecord> records, Env& env) {
  SstSummary summary;
  std::string bytes = encode(records, summary);
  VEXL_TRY(atomic_write(path, bytes, env));
  return summary;
}

}  // namespace vexl
