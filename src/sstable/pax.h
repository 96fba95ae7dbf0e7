// The payload of a version-2 (columnar) table: one Arrow IPC stream holding
// the records as one record batch of nine columns. Eight columns are flat
// copies of record fields for columnar readers; `record_json`, the compact
// JSON of the whole record, is the only one read back, so a columnar table
// yields exactly the records a row table of the same records yields. The
// file frame around the stream is SstWriter::frame_pax / SstReader::open.
// docs/formats/arrow_ipc.md describes the stream byte by byte.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/env.h"
#include "sstable/bloom.h"
#include "sstable/arrow_ipc.h"
#include "sstable/sst_error.h"

namespace vexl {

// The nine fields, in column order: event_id, tenant_id, write_ts,
// timestamp, mem_type, scope, pack_id (the only nullable one), importance,
// record_json. Built afresh on each call.
std::shared_ptr<const arrow_ipc::Schema> pax_schema();

struct PaxWriter {
  // Schema message, one record batch (row i = records[i]), end-of-stream
  // marker. Fails (Columnar) only when a Utf8 column outgrows 32-bit offsets.
  static SstResult<std::string> encode_stream(std::span<const CausalRecord> records);
  // A whole version-2 table at `path` (framed and replaced atomically);
  // defined beside the row writer, which owns the table frame.
  static SstResult<SstSummary> write(const std::string& path,
                                     std::span<const CausalRecord> records,
                                     Env& env = Env::posix());
};

struct PaxReader {
  // The records of every batch in stream order, read from each batch's first
  // `record_json` column (which must be Utf8). Stream faults are Columnar,
  // a cell that is not a record is Json.
  static SstResult<std::vector<CausalRecord>> decode(std::string_view payload);
};

}  // namespace vexl
