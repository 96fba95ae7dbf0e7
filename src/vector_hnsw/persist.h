// hnsw.snap: the entries (not the graphs) of a TimeBucketedHnsw.
//
// All integers little-endian, no padding, no checksum:
//
//   offset  size  field
//   0       8     magic, the ASCII bytes "VEXLHNSW"
//   8       4     version, u32, 1
//   12      4     record count R, u32
//   16      ...   R records, back to back
//
// Record (relative offsets; T tenant bytes, N entries, D floats per entry):
//
//   0       4     T, u32
//   4       T     tenant id, UTF-8
//   4+T     8     bucket_key, u64
//   12+T    4     N, u32
//   16+T    4     D, u32 (the first entry's length; 0 when N is 0)
//   20+T    ...   N entries of 26 + 4*D bytes each:
//                   16 event id, 8 wall_ms u64, 2 logical u16, D float32
//
// A bucket whose vectors differ in length is written as several records
// with the same tenant and bucket_key, one per run of consecutive entries of
// one length, so every record's entries carry exactly D floats and reloading
// the records in file order restores the insertion order.
//
// Reading is all or nothing: a short field anywhere is "failed to fill whole
// buffer" and no record is returned; every count is checked against the bytes
// left before anything is allocated for it. Bytes after the last record are
// ignored. docs/formats/hnsw_snap.md has the same layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/result.h"
#include "index/vector_index.h"

namespace vexl {

struct HnswSnapshotRecord {
  std::string tenant;
  uint64_t bucket_key = 0;
  std::vector<HnswEntryData> entries;

  friend bool operator==(const HnswSnapshotRecord&, const HnswSnapshotRecord&) = default;
};

using HnswSnapshot = std::vector<HnswSnapshotRecord>;

// The file's bytes. Records with entries of mixed lengths are split into
// runs, so what is written can always be read back.
std::string serialize_snapshot(const HnswSnapshot& records);

// Writes `path` by a temporary sibling ("hnsw.snap" -> "hnsw.tmp"), flushed
// and renamed over it; the parent directory is created when missing.
IoResult<void> save_snapshot(Env& env, const std::string& path, const HnswSnapshot& records);

IoResult<HnswSnapshot> deserialize_snapshot(std::string_view bytes);

// "<stem>.tmp": the path with its extension replaced by "tmp".
inline std::string snapshot_temp_path(const std::string& path) {
  return tmp_extension_sibling(path);
}

}  // namespace vexl
