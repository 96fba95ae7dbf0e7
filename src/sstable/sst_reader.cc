#include "sstable/sst_reader.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <tuple>

#include "core/pool.h"
#include "sstable/pax.h"
#include "sstable/sst_writer.h"


namespace vexl {
namespace sst_detail {

uint64_t lz4_max_output(uint64_t compressed) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (compressed > kMax / 255) return kMax;
  return compressed * 255;
}

namespace {

Expected<size_t, std::string> portable_decode(std::string_view src, char* dst, size_t cap) {
  const auto* in = reinterpret_cast<const uint8_t*>(src.data());
  size_t n = src.size(), ip = 0, op = 0;
  auto read_len = [&](size_t& len) -> bool {
    uint8_t x;
    do {
      if (ip >= n) return false;
      x = in[ip++];
      if (len > SIZE_MAX - 255) return false;
      len += x;
    } while (x == 255);
    return true;
  };
  if (n == 0) return unexpected(std::string("empty block"));
  while (true) {
    if (ip >= n) return unexpected(std::string("block ends inside a sequence at byte ") +
                                   std::to_string(ip));
    uint8_t token = in[ip++];
    size_t lit = token >> 4;
    if (lit == 15 && !read_len(lit))
      return unexpected(std::string("literal length runs past the block"));
    if (lit > n - ip) return unexpected(std::string("literals run past the block"));
    if (lit > cap - op) return unexpected(std::string("output larger than the declared length"));
    std::memcpy(dst + op, in + ip, lit);
    ip += lit;
    op += lit;
    if (ip == n) return op;  // the last sequence has literals only
    if (n - ip < 2) return unexpected(std::string("truncated match offset"));
    size_t offset = in[ip] | (size_t{in[ip + 1]} << 8);
    ip += 2;
    if (offset == 0 || offset > op)
      return unexpected(std::string("match offset ") + std::to_string(offset) +
                        " outside the output at byte " + std::to_string(op));
    size_t mlen = token & 15;
    if (mlen == 15 && !read_len(mlen))
      return unexpected(std::string("match length runs past the block"));
    mlen += 4;
    if (mlen > cap - op) return unexpected(std::string("output larger than the declared length"));
    if (offset >= mlen) {
      std::memcpy(dst + op, dst + op - offset, mlen);
      op += mlen;
    } else {
      // An overlapping match repeats the last `offset` bytes: byte by byte.
      for (size_t k = 0; k < mlen; ++k, ++op) dst[op] = dst[op - offset];
    }
  }
}

}  // namespace

Expected<size_t, std::string> lz4_decode_block(std::string_view src, char* dst, size_t cap,
                                               bool portable) {
  if (!portable && src.size() <= static_cast<size_t>(INT_MAX) &&
      cap <= static_cast<size_t>(INT_MAX)) {
    int n = LZ4_decompress_safe(src.data(), dst, static_cast<int>(src.size()),
                                static_cast<int>(cap));
    if (n < 0)
      return unexpected("malformed block or output larger than " + std::to_string(cap) +
                        " bytes (error at input byte " + std::to_string(-n - 1) + ")");
    return static_cast<size_t>(n);
  }
  return portable_decode(src, dst, cap);
}

}  // namespace sst_detail

namespace {

// Below this many records a reader's indexes are built on the calling
// thread: for a small table, tasks would cost more than they save.
constexpr size_t kParallelBuildRecords = 4096;

uint64_t get_le(std::string_view in, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
  return v;
}

SstError bad_magic(std::string_view eight) {
  SstError::InvalidMagic m{};
  std::memcpy(m.found.data(), eight.data(), 8);
  return m;
}

// Checks the payload length against the file, then the trailing magic and
// the CRC; returns the payload. The CRC and trailing magic are found from
// the file's end, so bytes between payload and CRC are ignored.
SstResult<std::string_view> framed_payload(std::string_view file, size_t header, uint64_t p) {
  const uint64_t fixed = header + kSstTrailerSize;
  if (p > file.size() - fixed) {
    uint64_t at = p > std::numeric_limits<uint64_t>::max() - header
                      ? std::numeric_limits<uint64_t>::max()
                      : header + p;
    return unexpected(SstError::UnexpectedEof{at});
  }
  std::string_view tail = file.substr(file.size() - 8);
  if (tail != kSstMagic) return unexpected(bad_magic(tail));
  auto stored = static_cast<uint32_t>(get_le(file, file.size() - 12, 4));
  std::string_view payload = file.substr(header, p);
  uint32_t computed = sst_detail::crc32_of(payload);
  if (stored != computed) return unexpected(SstError::CrcMismatch{stored, computed});
  return payload;
}

// `release` is called once the block is decoded, before the records are
// read: the caller may free the file's bytes (`block` among them) there.
SstResult<std::vector<CausalRecord>> decode_row(std::string_view block, uint64_t declared,
                                                const std::function<void()>& release) {
  // No block of P bytes decodes to more than lz4_max_output(P) bytes, so a
  // larger declared length changes nothing but the allocation: bound it.
  uint64_t cap = std::min(declared, sst_detail::lz4_max_output(block.size()));
  if (cap > std::numeric_limits<size_t>::max())
    return unexpected(SstError::Decompress{"cannot allocate " + std::to_string(cap) + " bytes"});
  // Uninitialised on purpose: zero-filling a large buffer would commit
  // memory the block may never use.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[cap == 0 ? 1 : cap]);
  if (!buf)
    return unexpected(SstError::Decompress{"cannot allocate " + std::to_string(cap) + " bytes"});
  auto n = sst_detail::lz4_decode_block(block, buf.get(), cap);
  if (!n) return unexpected(SstError::Decompress{std::move(n).error()});
  release();
  auto recs = parse_record_list(std::string_view(buf.get(), *n));
  if (!recs) return unexpected(SstError::Json{recs.error().to_string()});
  return std::move(recs).value();
}

}  // namespace

namespace {

SstResult<std::shared_ptr<const SstReader>> decode_table(std::string_view file,
                                                         const std::function<void()>& release) {
  constexpr size_t kMinFile = kSstRowHeaderSize + kSstTrailerSize;
  if (file.size() < kMinFile) return unexpected(SstError::UnexpectedEof{file.size()});
  if (file.substr(0, 8) != kSstMagic) return unexpected(bad_magic(file.substr(0, 8)));
  auto version = static_cast<uint32_t>(get_le(file, 8, 4));
  auto header_count = static_cast<uint32_t>(get_le(file, 12, 4));
  std::vector<CausalRecord> records;
  if (version == kSstRowVersion) {
    VEXL_ASSIGN_OR_RETURN(std::string_view block,
                          framed_payload(file, kSstRowHeaderSize, get_le(file, 40, 8)));
    // Decoded even when the header says 0 records: the header is outside
    // the CRC, so a damaged count must not hide a payload.
    VEXL_ASSIGN_OR_RETURN(records, decode_row(block, get_le(file, 32, 8), release));
  } else if (version == kSstPaxVersion) {
    VEXL_ASSIGN_OR_RETURN(std::string_view stream,
                          framed_payload(file, kSstPaxHeaderSize, get_le(file, 32, 8)));
    VEXL_ASSIGN_OR_RETURN(records, PaxReader::decode(stream));
  } else {
    // Names 1 as expected even though 2 is read too.
    return unexpected(SstError::VersionMismatch{kSstRowVersion, version});
  }
  if (records.size() != header_count)
    return unexpected(SstError::Json{"record count mismatch: header=" +
                                     std::to_string(header_count) +
                                     " payload=" + std::to_string(records.size())});
  return SstReader::from_decoded(std::move(records));
}

}  // namespace

SstResult<std::shared_ptr<const SstReader>> SstReader::from_bytes(std::string_view file) {
  return decode_table(file, [] {});
}

namespace {

std::vector<uint32_t> key_order(const std::vector<CausalRecord>& records) {
  std::vector<uint32_t> order(records.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  auto less = [&](uint32_t a, uint32_t b) {
    const CausalRecord& x = records[a];
    const CausalRecord& y = records[b];
    return std::forward_as_tuple(x.tenant_id, x.scope, x.timestamp, x.event_id, a) <
           std::forward_as_tuple(y.tenant_id, y.scope, y.timestamp, y.event_id, b);
  };
  if (!std::is_sorted(order.begin(), order.end(), less))
    std::sort(order.begin(), order.end(), less);
  return order;
}

}  // namespace

std::shared_ptr<const SstReader> SstReader::from_records(std::vector<CausalRecord> records,
                                                         SstSummary summary) {
  // Not checked: the flush and the compaction hand their writers one
  // version per id; only a table read from a file can hold one twice.
  std::optional<std::pair<uint32_t, uint32_t>> duplicate;
  return build(std::move(records), std::move(summary), duplicate);
}

SstResult<std::shared_ptr<const SstReader>> SstReader::from_decoded(
    std::vector<CausalRecord> records) {
  std::optional<std::pair<uint32_t, uint32_t>> duplicate;
  auto reader = build(std::move(records), std::nullopt, duplicate);
  if (duplicate)
    return unexpected(SstError::DuplicateId{reader->records[duplicate->first].event_id.to_string(),
                                            duplicate->first, duplicate->second});
  return reader;
}

std::shared_ptr<const SstReader> SstReader::build(
    std::vector<CausalRecord> records, std::optional<SstSummary> summary,
    std::optional<std::pair<uint32_t, uint32_t>>& duplicate) {
  auto reader = std::make_shared<SstReader>();
  reader->records = std::move(records);
  if (summary) reader->summary = std::move(*summary);
  // Three passes over the same records, each filling its own part: on the
  // pool for a large table, one after the other for a small one.
  auto summarize = [&] {
    if (!summary) reader->summary = SstSummary::from_records(reader->records);
  };
  auto index_ids = [&] {
    reader->first_of_.reserve(reader->records.size());
    for (size_t i = 0; i < reader->records.size(); ++i) {
      auto [first, fresh] =
          reader->first_of_.try_emplace(reader->records[i].event_id, static_cast<uint32_t>(i));
      if (!fresh && !duplicate) duplicate.emplace(*first, static_cast<uint32_t>(i));
    }
  };
  auto order_keys = [&] {
    reader->by_key_ = key_order(reader->records);
    for (uint32_t i = 0; i < reader->by_key_.size(); ++i) {
      const CausalRecord& r = reader->records[reader->by_key_[i]];
      const auto scope = static_cast<uint8_t>(r.scope);
      if (reader->runs_.empty() || reader->runs_.back().tenant != r.tenant_id ||
          reader->runs_.back().scope != scope)
        reader->runs_.push_back(Run{r.tenant_id, scope, i, i});
      reader->runs_.back().end = i + 1;
    }
  };
  if (reader->records.size() < kParallelBuildRecords) {
    summarize();
    index_ids();
    order_keys();
  } else {
    pool::parallel_invoke(summarize, index_ids, order_keys);
  }
  return reader;
}

std::span<const uint32_t> SstReader::key_run(std::string_view tenant, MemoryScope scope,
                                             HybridTimestamp lo, HybridTimestamp hi) const {
  if (hi < lo) return {};
  const uint8_t code = static_cast<uint8_t>(scope);
  auto run = std::lower_bound(runs_.begin(), runs_.end(), std::pair(tenant, code),
                              [](const Run& r, const std::pair<std::string_view, uint8_t>& k) {
                                return std::pair<std::string_view, uint8_t>(r.tenant, r.scope) < k;
                              });
  if (run == runs_.end() || run->tenant != tenant || run->scope != code) return {};
  auto time = [&](uint32_t i) { return records[i].timestamp; };
  auto first = by_key_.begin() + run->begin, last = by_key_.begin() + run->end;
  // No search for the open ends of a scan without a time window.
  if (lo != HybridTimestamp{})
    first = std::partition_point(first, last, [&](uint32_t i) { return time(i) < lo; });
  if (time(*std::prev(last)) > hi)
    last = std::partition_point(first, last, [&](uint32_t i) { return !(hi < time(i)); });
  return {by_key_.data() + (first - by_key_.begin()), static_cast<size_t>(last - first)};
}

SstResult<std::shared_ptr<const SstReader>> SstReader::open(const std::string& path, Env& env) {
  auto bytes = env.read_file(path);
  if (!bytes) return unexpected(SstError::Io{std::move(bytes).error()});
  // A row table's file bytes go as soon as its block is decoded: the
  // records are read from the decoded text alone.
  std::string& file = *bytes;
  return decode_table(file, [&] { std::string().swap(file); });
}

}  // namespace vexl
