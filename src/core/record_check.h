// Checks every path that stores a record runs before anything is stored
// (write, import, re-embedding, importance updates).
#pragma once

#include <cstddef>

#include "core/causal_record.h"
#include "core/config.h"
#include "core/error.h"

namespace vexl {

// The deepest a stored record may nest, counting the record object as level
// 1. The reader allows 127 levels per document; a record in a row table or
// records.json sits inside one more array, so 126 keeps every stored form
// readable.
inline constexpr int kMaxRecordNesting = 126;

// Refuses with InputValidation a record that could not be read back
// unchanged from every stored form: a non-finite float (importance,
// risk_score, importance_hint, hypothesis confidence, an embedding element),
// nesting deeper than kMaxRecordNesting, or a timestamp/write_ts whose
// wall_ms does not fit the packed form's 48 bits.
Result<void> check_record_storable(const CausalRecord& rec);

// Calls check(name, stamp) for each stamp of a record the clock must accept
// before the record is stored or replayed ("timestamp", "write_ts", then
// "commit_ts" when committed and "deleted_at" when set), stopping at the
// first refusal. A stamp far ahead of the clock would otherwise become the
// flush watermark or a chain's tip, which every later open refuses.
template <class Check>
Result<void> check_record_stamps(const CausalRecord& rec, Check check) {
  VEXL_TRY(check("timestamp", rec.timestamp));
  VEXL_TRY(check("write_ts", rec.write_ts));
  if (rec.is_committed()) VEXL_TRY(check("commit_ts", rec.commit_ts));
  if (rec.deleted_at) VEXL_TRY(check("deleted_at", *rec.deleted_at));
  return {};
}

// The byte limit of every text field of a record other than the payload and
// tags (which have their own): ample for any id, name or actor, and small
// enough that no single field can make a log frame, and the replay of it at
// every open, huge.
inline constexpr size_t kMaxTextFieldBytes = 64 * 1024;

// The write path's size limits, in their fixed order: payload size (its
// compact JSON length, given), tag count, each tag's length, embedding
// dimension, parent count, then each other text field (tenant_id, run_id,
// trace_id, pack_id, actor, each capability, blob_ref, idempotency_key,
// hypothesis prediction) against kMaxTextFieldBytes. Limits are inclusive.
Result<void> check_write_limits(const CausalRecord& rec, size_t payload_json_bytes,
                                const VexlConfig& config);

}  // namespace vexl
