#include "vector_hnsw/persist.h"
#include "core/byte_io.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/text.h"

namespace vexl {
namespace {

constexpr std::string_view kMagic = "VEXLHNSW";
constexpr uint32_t kVersion = 1;
constexpr std::string_view kTruncated = "failed to fill whole buffer";
constexpr size_t kEntryFixed = 16 + 8 + 2;

IoError format_error(std::string text) { return IoError{0, std::move(text)}; }

void put_f32(std::string& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  put_le(out, bits);
}


void put_record(std::string& out, const std::string& tenant, uint64_t bucket_key,
                const HnswEntryData* first, size_t count) {
  uint32_t dim = count == 0 ? 0 : static_cast<uint32_t>(first->vector.size());
  put_le(out, static_cast<uint32_t>(tenant.size()));
  out.append(tenant);
  put_le(out, bucket_key);
  put_le(out, static_cast<uint32_t>(count));
  put_le(out, dim);
  for (size_t i = 0; i < count; ++i) {
    const HnswEntryData& e = first[i];
    out.append(reinterpret_cast<const char*>(e.event_id.bytes().data()), 16);
    put_le(out, e.wall_ms);
    put_le(out, e.logical);
    for (float f : e.vector) put_f32(out, f);
  }
}

// A record is written as runs of equal-length entries, each run at most
// UINT32_MAX entries long, so every count and `dim` fits its field.
template <class Fn>
void for_each_run(const HnswSnapshotRecord& r, Fn&& fn) {
  if (r.entries.empty()) {
    fn(static_cast<const HnswEntryData*>(nullptr), size_t{0});
    return;
  }
  size_t start = 0;
  const size_t limit = std::numeric_limits<uint32_t>::max();
  for (size_t i = 1; i <= r.entries.size(); ++i) {
    if (i == r.entries.size() || i - start == limit ||
        r.entries[i].vector.size() != r.entries[start].vector.size()) {
      fn(&r.entries[start], i - start);
      start = i;
    }
  }
}

}  // namespace

std::string serialize_snapshot(const HnswSnapshot& records) {
  size_t total = 16, count = 0;
  for (const HnswSnapshotRecord& r : records) {
    for_each_run(r, [&](const HnswEntryData* first, size_t n) {
      ++count;
      total += 20 + r.tenant.size();
      for (size_t i = 0; i < n; ++i) total += kEntryFixed + 4 * first[i].vector.size();
    });
  }
  std::string out;
  out.reserve(total);
  out.append(kMagic);
  put_le(out, kVersion);
  put_le(out, static_cast<uint32_t>(count));
  for (const HnswSnapshotRecord& r : records)
    for_each_run(r, [&](const HnswEntryData* first, size_t n) {
      put_record(out, r.tenant, r.bucket_key, first, n);
    });
  return out;
}

IoResult<void> save_snapshot(Env& env, const std::string& path, const HnswSnapshot& records) {
  std::string bytes = serialize_snapshot(records);
  if (path.find_first_not_of('/') == std::string::npos)
    return unexpected(format_error("path has no parent"));
  std::string parent = parent_dir(path);
  if (!parent.empty()) VEXL_TRY(env.create_dirs(parent, 0777));
  return write_file_atomic(env, path, bytes, tmp_extension_sibling(path));
}

IoResult<HnswSnapshot> deserialize_snapshot(std::string_view bytes) {
  const auto truncated = [] { return unexpected(format_error(std::string(kTruncated))); };
  if (bytes.size() < kMagic.size()) return truncated();
  if (bytes.substr(0, kMagic.size()) != kMagic) {
    std::string got = "[";
    for (size_t i = 0; i < kMagic.size(); ++i) {
      if (i) got += ", ";
      got += std::to_string(static_cast<uint8_t>(bytes[i]));
    }
    return unexpected(format_error("invalid HNSW magic: expected VEXLHNSW, got " + got + "]"));
  }
  ByteReader c(bytes.substr(kMagic.size()));
  uint32_t version = 0, count = 0;
  if (!c.take_le(version)) return truncated();
  if (version != kVersion)
    return unexpected(format_error("unsupported HNSW version: " + std::to_string(version)));
  if (!c.take_le(count)) return truncated();

  HnswSnapshot records;
  // A record takes at least 20 bytes: the reservation is bounded by the
  // bytes present, not by the count the file claims.
  records.reserve(std::min<size_t>(count, c.left() / 20));
  for (uint32_t r = 0; r < count; ++r) {
    HnswSnapshotRecord rec;
    uint32_t tlen = 0, n = 0, dim = 0;
    std::string_view tenant;
    if (!c.take_le(tlen) || !c.take(tlen, tenant)) return truncated();
    if (!is_valid_utf8(tenant))
      return unexpected(format_error("invalid UTF-8 in HNSW snapshot tenant id"));
    rec.tenant.assign(tenant);
    if (!c.take_le(rec.bucket_key) || !c.take_le(n) || !c.take_le(dim)) return truncated();
    const uint64_t entry_size = kEntryFixed + 4 * uint64_t{dim};
    if (c.left() / entry_size < n) return truncated();
    rec.entries.resize(n);
    for (HnswEntryData& e : rec.entries) {
      std::string_view raw;
      c.take(16, raw);
      EventId::Bytes id;
      std::memcpy(id.data(), raw.data(), 16);
      e.event_id = EventId(id);
      c.take_le(e.wall_ms);
      c.take_le(e.logical);
      e.vector.resize(dim);
      for (float& f : e.vector) {
        uint32_t bits = 0;
        c.take_le(bits);
        std::memcpy(&f, &bits, 4);
      }
    }
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace vexl
