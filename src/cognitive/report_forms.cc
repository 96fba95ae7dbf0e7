/*
 * Turns the results of promotion, prospective and retention operations into JSON. The three report
 * functions append text straight to one string through ObjectWriter, which expects exactly one
 * value after each key and a final close. The cue is built as a JsonValue instead, so it can sit
 * inside a larger payload. Prospective state names come from one table that serves both writing
 * and parsing.
 */
#include "cognitive/report_forms.h"

#include <array>

#include "core/json_writer.h"
#include "core/typed_json.h"

namespace vexl {
namespace {

// Indexed by the enumerator's value, so the order must match ProspectiveState; a new state needs a
// name here and a larger size.
constexpr std::array<std::string_view, 5> kProspectiveStateNames = {
    "pending", "claimed", "completed", "cancelled", "expired"};

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void write_strings(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  // The comma goes before each item but the first, so an empty list comes out as [] and nothing
  // has to be trimmed at the end.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, items[i]);
  }
  out += ']';
}

void write_ids(std::string& out, const std::vector<EventId>& ids) {
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    json::write_event_id(out, ids[i]);
  }
  out += ']';
}

// By the time this runs the key and its colon are already in the text, so an absent id must still
// write a value.
void write_optional_id(std::string& out, const std::optional<EventId>& id) {
  if (id)
    json::write_event_id(out, *id);
  else
    out += "null";
}

// Writes `"key":` with the separating comma for every key but the first.
class ObjectWriter {
 public:
  // The brace is written on construction, so a nested writer may be created only after its
  // parent's key.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Returns the output string so the call can stand as the first argument of a value writer:
  // arguments are evaluated before the function runs, which puts the key ahead of its value.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    json::write_string(out_, k);
    out_ += ':';
    return out_;
  }
  // No destructor does this; a writer left unclosed leaves the text without its closing brace.
  void close() { out_ += '}'; }

 private:
  // Borrowed, so the string must outlive the writer.
  std::string& out_;
  bool first_ = true;
};

void write_stats(std::string& out, const PromotionStats& s) {
  // A second writer on the same string with its own first-key flag, so the commas of the inner
  // object do not disturb those of the outer one.
  ObjectWriter o(out);
  json::write_u64(o.key("validation_events"), s.validation_events);
  json::write_u64(o.key("successful"), s.successful);
  json::write_u64(o.key("failed"), s.failed);
  json::write_u64(o.key("independent_sources"), s.independent_sources);
  json::write_f32(o.key("success_rate"), s.success_rate);
  json::write_f32(o.key("wilson_lower_bound_95"), s.wilson_lower_bound_95);
  o.close();
}

JsonValue optional_time(const std::optional<HybridTimestamp>& t) {
  return t ? json::timestamp_value(*t) : JsonValue(nullptr);
}

JsonValue string_list(const std::vector<std::string>& items) {
  JsonValue::Array out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return JsonValue(std::move(out));
}

}  // namespace

std::string_view prospective_state_name(ProspectiveState state) {
  // There is no range check: the state must be one of the declared enumerators.
  return kProspectiveStateNames[static_cast<size_t>(state)];
}

// Inverse of prospective_state_name. The match is case-sensitive: "claimed" is found at index 1
// and gives Claimed, "Claimed" gives nothing.
std::optional<ProspectiveState> parse_prospective_state(std::string_view text) {
  for (size_t i = 0; i < kProspectiveStateNames.size(); ++i)
    if (kProspectiveStateNames[i] == text) return static_cast<ProspectiveState>(i);
  return std::nullopt;
}

std::string promotion_report_json(const PromotionEvaluationReport& r) {
  std::string out;
  ObjectWriter o(out);
  json::write_string(o.key("tenant_id"), r.tenant_id);
  json::write_event_id(o.key("replay_receipt_id"), r.replay_receipt_id);
  json::write_event_id(o.key("proposal_id"), r.proposal_id);
  json::write_string(o.key("proposal_subject"), r.proposal_subject);
  write_ids(o.key("validation_event_ids"), r.validation_event_ids);
  // The stats become a nested object, complete with its brace before the next key is written.
  write_stats(o.key("stats"), r.stats);
  write_bool(o.key("eligible"), r.eligible);
  write_strings(o.key("rejection_reasons"), r.rejection_reasons);
  write_optional_id(o.key("already_promoted_skill"), r.already_promoted_skill);
  write_bool(o.key("biological_equivalence_claimed"), r.biological_equivalence_claimed);
  o.close();
  return out;
}

std::string prospective_evaluation_json(const ProspectiveEvaluation& e) {
  std::string out;
  ObjectWriter o(out);
  json::write_event_id(o.key("intention_event_id"), e.intention_event_id);
  json::write_string(o.key("tenant_id"), e.tenant_id);
  json::write_string(o.key("state"), prospective_state_name(e.state));
  write_bool(o.key("eligible"), e.eligible);
  write_bool(o.key("temporal_cue_satisfied"), e.temporal_cue_satisfied);
  write_bool(o.key("contextual_cue_satisfied"), e.contextual_cue_satisfied);
  write_bool(o.key("expired"), e.expired);
  write_optional_id(o.key("context_event_id"), e.context_event_id);
  write_strings(o.key("reasons"), e.reasons);
  write_bool(o.key("side_effect_executed"), e.side_effect_executed);
  write_bool(o.key("biological_equivalence_claimed"), e.biological_equivalence_claimed);
  o.close();
  return out;
}

std::string retention_transition_json(const RetentionTransitionReceipt& r) {
  std::string out;
  ObjectWriter o(out);
  json::write_event_id(o.key("transition_event_id"), r.transition_event_id);
  json::write_event_id(o.key("target_event_id"), r.target_event_id);
  json::write_string(o.key("previous_state"), retention_state_name(r.previous_state));
  json::write_string(o.key("new_state"), retention_state_name(r.new_state));
  write_ids(o.key("evidence"), r.evidence);
  o.close();
  return out;
}

JsonValue prospective_cue_value(const ProspectiveCue& cue) {
  JsonObject o;
  o.set("not_before", optional_time(cue.not_before));
  o.set("expires_at", optional_time(cue.expires_at));
  // An empty tag list stays an empty array, unlike an absent time, which becomes null.
  o.set("all_context_tags", string_list(cue.all_context_tags));
  o.set("any_context_tags", string_list(cue.any_context_tags));
  return JsonValue(std::move(o));
}

}  // namespace vexl
