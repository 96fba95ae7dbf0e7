#include "core/record_check.h"

#include <cmath>

#include "core/text.h"

namespace vexl {
namespace {

Result<void> fail(std::string msg) { return unexpected(VexlError::input_validation(std::move(msg))); }

Result<void> finite(const char* name, std::optional<double> v) {
  if (v && !std::isfinite(*v)) return fail(std::string(name) + " must be a finite number");
  return {};
}

}  // namespace

Result<void> check_record_storable(const CausalRecord& rec) {
  VEXL_TRY(finite("importance", rec.importance));
  VEXL_TRY(finite("risk_score", rec.risk_score));
  VEXL_TRY(finite("importance_hint", rec.importance_hint));
  if (rec.hypothesis) VEXL_TRY(finite("hypothesis confidence", rec.hypothesis->confidence));
  if (rec.embedding) {
    const auto& e = *rec.embedding;
    for (size_t i = 0; i < e.size(); ++i)
      if (!std::isfinite(e[i]))
        return fail("embedding element " + std::to_string(i) + " must be a finite number");
  }
  // The record object is level 1, so its free-form members start at level 2
  // and a hypothesis' expected outcome at level 3.
  constexpr int kMemberBudget = kMaxRecordNesting - 1;
  const std::string depth_msg = "record nests deeper than " + std::to_string(kMaxRecordNesting) +
                                " levels of arrays and objects";
  if (!nests_within(rec.payload, kMemberBudget)) return fail("payload: " + depth_msg);
  if (!nests_within(rec.lineage, kMemberBudget)) return fail("lineage: " + depth_msg);
  if (!nests_within(rec.consent, kMemberBudget)) return fail("consent: " + depth_msg);
  if (rec.hypothesis && !nests_within(rec.hypothesis->expected_outcome, kMemberBudget - 1))
    return fail("hypothesis expected_outcome: " + depth_msg);
  if (rec.timestamp.wall_ms > HybridTimestamp::kMaxPackedWallMs)
    return fail("timestamp wall_ms " + std::to_string(rec.timestamp.wall_ms) +
                " does not fit in 48 bits");
  if (rec.write_ts.wall_ms > HybridTimestamp::kMaxPackedWallMs)
    return fail("write_ts wall_ms " + std::to_string(rec.write_ts.wall_ms) +
                " does not fit in 48 bits");
  return {};
}

Result<void> check_write_limits(const CausalRecord& rec, size_t payload_json_bytes,
                                const VexlConfig& c) {
  auto s = [](uint64_t v) { return std::to_string(v); };
  if (payload_json_bytes > c.max_payload_bytes)
    return fail("payload size " + s(payload_json_bytes) + " bytes exceeds limit of " +
                s(c.max_payload_bytes) + " bytes");
  if (rec.tags.size() > c.max_tags)
    return fail("tag count " + s(rec.tags.size()) + " exceeds limit of " + s(c.max_tags));
  for (const std::string& tag : rec.tags)
    if (tag.size() > c.max_tag_length)
      return fail("tag length " + s(tag.size()) + " exceeds limit of " + s(c.max_tag_length) +
                  " chars: " + debug_quote(prefix_bytes_on_boundary(tag, 50)));
  if (rec.embedding && rec.embedding->size() > c.max_embedding_dim)
    return fail("embedding dimension " + s(rec.embedding->size()) + " exceeds limit of " +
                s(c.max_embedding_dim));
  if (rec.caused_by.size() > c.max_causal_parents)
    return fail("causal parent count " + s(rec.caused_by.size()) + " exceeds limit of " +
                s(c.max_causal_parents));
  auto text = [&](const char* name, const std::string& v) -> Result<void> {
    if (v.size() > kMaxTextFieldBytes)
      return fail(std::string(name) + " size " + s(v.size()) + " bytes exceeds limit of " +
                  s(kMaxTextFieldBytes) + " bytes");
    return {};
  };
  auto opt_text = [&](const char* name, const std::optional<std::string>& v) -> Result<void> {
    return v ? text(name, *v) : Result<void>{};
  };
  VEXL_TRY(text("tenant_id", rec.tenant_id));
  VEXL_TRY(opt_text("run_id", rec.run_id));
  VEXL_TRY(opt_text("trace_id", rec.trace_id));
  VEXL_TRY(opt_text("pack_id", rec.pack_id));
  VEXL_TRY(text("actor", rec.actor));
  for (const std::string& cap : rec.capabilities) VEXL_TRY(text("capability", cap));
  VEXL_TRY(opt_text("blob_ref", rec.blob_ref));
  VEXL_TRY(opt_text("idempotency_key", rec.idempotency_key));
  if (rec.hypothesis) VEXL_TRY(text("hypothesis prediction", rec.hypothesis->prediction));
  return {};
}

}  // namespace vexl
