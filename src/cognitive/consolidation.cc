#include "cognitive/consolidation.h"

#include <algorithm>
#include <cmath>

#include "core/json_writer.h"
#include "core/typed_json.h"

namespace vexl {
namespace {

using json::Reader;
using json::JResult;

constexpr std::string_view kSignalNames[] = {"surprise",    "prediction_error", "contradiction",
                                             "failure",     "consequence",      "novelty",
                                             "rehearsal_deficit"};
constexpr std::string_view kCandidateNames[] = {"event_id", "subject", "kind",
                                                "score",    "signals", "reasons"};
constexpr std::string_view kReportNames[] = {"tenant_id",          "scanned",
                                             "typed_current_eligible", "candidates",
                                             "promotion_performed", "held_out_validation_required"};

std::array<float*, 7> signal_fields(ReplaySignals& s) {
  return {&s.surprise,    &s.prediction_error, &s.contradiction,    &s.failure,
          &s.consequence, &s.novelty,          &s.rehearsal_deficit};
}
std::array<float, 7> signal_values(const ReplaySignals& s) {
  return {s.surprise,    s.prediction_error, s.contradiction,    s.failure,
          s.consequence, s.novelty,          s.rehearsal_deficit};
}

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void write_candidate(std::string& out, const ReplayCandidate& c) {
  out += "{\"event_id\":";
  json::write_event_id(out, c.event_id);
  out += ",\"subject\":";
  json::write_string(out, c.subject);
  out += ",\"kind\":";
  json::write_enum(out, c.kind);
  out += ",\"score\":";
  json::write_f32(out, c.score);
  out += ",\"signals\":{";
  const auto values = signal_values(c.signals);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, kSignalNames[i]);
    out += ':';
    json::write_f32(out, values[i]);
  }
  out += "},\"reasons\":[";
  for (size_t i = 0; i < c.reasons.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, c.reasons[i]);
  }
  out += "]}";
}

JsonValue widened(float f) {
  if (!std::isfinite(f)) return JsonValue(nullptr);
  return JsonValue(static_cast<double>(f));
}

JsonValue candidate_value(const ReplayCandidate& c) {
  JsonObject signals;
  const auto values = signal_values(c.signals);
  for (size_t i = 0; i < values.size(); ++i)
    signals.set(std::string(kSignalNames[i]), widened(values[i]));
  JsonValue::Array reasons;
  for (const std::string& r : c.reasons) reasons.emplace_back(r);
  JsonObject o;
  o.set("event_id", JsonValue(c.event_id.to_string()));
  o.set("subject", JsonValue(c.subject));
  o.set("kind", JsonValue(std::string(json_name(c.kind))));
  o.set("score", widened(c.score));
  o.set("signals", JsonValue(std::move(signals)));
  o.set("reasons", JsonValue(std::move(reasons)));
  return JsonValue(std::move(o));
}

// A 32-bit number from any JSON number, rounded once; null stands for the
// NaN the writers put there.
JResult<float> read_f32(Reader& r) {
  if (r.take_null()) return std::nanf("");
  if (r.peek() != Reader::Kind::Number) {
    if (r.peek() == Reader::Kind::End)
      return unexpected(r.error(json::ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(r.invalid_type("f32"));
  }
  VEXL_ASSIGN_OR_RETURN(json::NumberToken n, r.read_number());
  return json::to_f32(r, n);
}

JResult<ReplaySignals> read_signals(Reader& r) {
  static constexpr json::StructShape kShape{"struct ReplaySignals",
                                            "struct ReplaySignals with 7 elements", kSignalNames,
                                            json::first_fields(7), 7};
  ReplaySignals s;
  auto fields = signal_fields(s);
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    VEXL_ASSIGN_OR_RETURN(*fields[f], read_f32(r));
    return {};
  }));
  return s;
}

template <class T, class F>
JResult<std::vector<T>> read_list(Reader& r, F&& read_one) {
  if (r.peek() != Reader::Kind::Array) {
    if (r.peek() == Reader::Kind::End)
      return unexpected(r.error(json::ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(r.invalid_type("a sequence"));
  }
  VEXL_TRY(r.begin_array());
  std::vector<T> out;
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    VEXL_ASSIGN_OR_RETURN(T item, read_one(r));
    out.push_back(std::move(item));
  }
  return out;
}

JResult<ReplayCandidate> read_candidate(Reader& r) {
  static constexpr json::StructShape kShape{"struct ReplayCandidate",
                                            "struct ReplayCandidate with 6 elements",
                                            kCandidateNames, json::first_fields(6), 6};
  ReplayCandidate c;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    switch (f) {
      case 0: {
        VEXL_ASSIGN_OR_RETURN(c.event_id, json::read_event_id(r));
        break;
      }
      case 1: {
        c.subject.clear();
        VEXL_TRY(r.read_string_into(c.subject));
        break;
      }
      case 2: {
        VEXL_ASSIGN_OR_RETURN(c.kind, json::read_enum<MemoryKind>(r));
        break;
      }
      case 3: {
        VEXL_ASSIGN_OR_RETURN(c.score, read_f32(r));
        break;
      }
      case 4: {
        VEXL_ASSIGN_OR_RETURN(c.signals, read_signals(r));
        break;
      }
      default: {
        VEXL_ASSIGN_OR_RETURN(c.reasons, read_list<std::string>(r, [](Reader& rr) {
                                return rr.read_string();
                              }));
      }
    }
    return {};
  }));
  return c;
}

// The provenance number under `key`, clamped to [0, 1]; 0 when provenance
// is not an object, the key is absent or its value is not a number.
double provenance_number(const EpistemicEnvelope& env, std::string_view key) {
  const JsonValue* v = env.provenance.get(key);
  if (!v || !v->is_number()) return 0.0;
  return std::clamp(v->number_as_f64(), 0.0, 1.0);
}

bool names_contradiction(RelationshipKind k) {
  return k == RelationshipKind::Contradicts || k == RelationshipKind::Invalidates;
}

float failure_signal(const CausalRecord& record, const EpistemicEnvelope& env) {
  if (env.status == EpistemicStatus::Invalidated) return 1.0f;
  if (env.kind == MemoryKind::Outcome) {
    const JsonValue* success = record.payload.get("success");
    if (success && success->is_bool() && !success->as_bool()) return 1.0f;
    const JsonValue* status = record.payload.get("status");
    if (status && status->is_string() && status->as_string() == "failed") return 1.0f;
  }
  return static_cast<float>(provenance_number(env, "failure"));
}

}  // namespace

Result<void> check_replay_options(const ReplaySelectionOptions& o) {
  if (o.max_candidates == 0 || o.max_candidates > 1000)
    return unexpected(VexlError::input_validation("max_candidates must be in 1..=1000"));
  if (o.max_per_subject == 0 || o.max_per_subject > o.max_candidates)
    return unexpected(VexlError::input_validation("max_per_subject must be in 1..=max_candidates"));
  if (!std::isfinite(o.min_score) || o.min_score < 0.0f || o.min_score > 1.0f)
    return unexpected(VexlError::input_validation("min_score must be finite and in [0, 1]"));
  if (o.scan_limit == 0)
    return unexpected(VexlError::input_validation("scan_limit must be greater than zero"));
  return {};
}

ReplaySignals replay_signals(const CausalRecord& record, const EpistemicEnvelope& env,
                             const ReplayEffectEvidence& evidence) {
  ReplaySignals s;
  s.surprise = static_cast<float>(provenance_number(env, "surprise"));
  s.prediction_error = static_cast<float>(provenance_number(env, "prediction_error"));
  const bool own_contradiction = std::any_of(
      env.relationships.begin(), env.relationships.end(),
      [](const MemoryRelationship& rel) { return names_contradiction(rel.kind); });
  s.contradiction =
      env.status == EpistemicStatus::Contested || evidence.contradicted || own_contradiction
          ? 1.0f
          : 0.0f;
  s.failure = failure_signal(record, env);
  s.consequence = static_cast<float>(std::max({provenance_number(env, "consequence"),
                                               provenance_number(env, "risk"),
                                               provenance_number(env, "loss")}));
  s.novelty = static_cast<float>(provenance_number(env, "novelty"));
  s.rehearsal_deficit =
      1.0f / (1.0f + static_cast<float>(record.access_count) +
              2.0f * static_cast<float>(evidence.replay_links));
  return s;
}

float replay_score(const ReplaySignals& s) {
  // One addition at a time, in this order: the score is compared against
  // thresholds and persisted, so its rounding is part of the result.
  float score = 0.18f * s.surprise + 0.18f * s.prediction_error;
  score = score + 0.16f * s.contradiction;
  score = score + 0.16f * s.failure;
  score = score + 0.12f * s.consequence;
  score = score + 0.08f * s.novelty;
  score = score + 0.12f * s.rehearsal_deficit;
  return score;
}

std::vector<std::string> replay_reasons(const ReplaySignals& s) {
  const std::pair<float, const char*> tests[] = {
      {s.surprise, "surprise"},       {s.prediction_error, "prediction_error"},
      {s.contradiction, "contradiction"}, {s.failure, "failure"},
      {s.consequence, "high_consequence"}, {s.novelty, "novelty"},
      {s.rehearsal_deficit, "under_rehearsed"},
  };
  std::vector<std::string> reasons;
  for (const auto& [value, word] : tests)
    if (value >= 0.5f) reasons.emplace_back(word);
  return reasons;
}

void write_replay_report(std::string& out, const ReplaySelectionReport& report) {
  out += "{\"tenant_id\":";
  json::write_string(out, report.tenant_id);
  out += ",\"scanned\":";
  json::write_u64(out, report.scanned);
  out += ",\"typed_current_eligible\":";
  json::write_u64(out, report.typed_current_eligible);
  out += ",\"candidates\":[";
  for (size_t i = 0; i < report.candidates.size(); ++i) {
    if (i) out += ',';
    write_candidate(out, report.candidates[i]);
  }
  out += "],\"promotion_performed\":";
  write_bool(out, report.promotion_performed);
  out += ",\"held_out_validation_required\":";
  write_bool(out, report.held_out_validation_required);
  out += '}';
}

std::string replay_report_json(const ReplaySelectionReport& report) {
  std::string out;
  write_replay_report(out, report);
  return out;
}

std::string replay_outcome_json(const ReplayCycleOutcome& outcome) {
  std::string out = "{\"receipt_event_id\":";
  json::write_event_id(out, outcome.receipt_event_id);
  out += ",\"selection\":";
  write_replay_report(out, outcome.selection);
  out += '}';
  return out;
}

JsonValue replay_report_value(const ReplaySelectionReport& report) {
  JsonValue::Array candidates;
  candidates.reserve(report.candidates.size());
  for (const ReplayCandidate& c : report.candidates) candidates.push_back(candidate_value(c));
  JsonObject o;
  o.set("tenant_id", JsonValue(report.tenant_id));
  o.set("scanned", JsonValue(report.scanned));
  o.set("typed_current_eligible", JsonValue(report.typed_current_eligible));
  o.set("candidates", JsonValue(std::move(candidates)));
  o.set("promotion_performed", JsonValue(report.promotion_performed));
  o.set("held_out_validation_required", JsonValue(report.held_out_validation_required));
  return JsonValue(std::move(o));
}

JResult<ReplaySelectionReport> read_replay_report(Reader& r) {
  static constexpr json::StructShape kShape{"struct ReplaySelectionReport",
                                            "struct ReplaySelectionReport with 6 elements",
                                            kReportNames, json::first_fields(6), 6};
  ReplaySelectionReport report;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> JResult<void> {
    switch (f) {
      case 0: {
        report.tenant_id.clear();
        VEXL_TRY(r.read_string_into(report.tenant_id));
        break;
      }
      case 1: {
        VEXL_ASSIGN_OR_RETURN(report.scanned, json::read_unsigned(r, UINT64_MAX, "u64"));
        break;
      }
      case 2: {
        VEXL_ASSIGN_OR_RETURN(report.typed_current_eligible,
                              json::read_unsigned(r, UINT64_MAX, "u64"));
        break;
      }
      case 3: {
        VEXL_ASSIGN_OR_RETURN(report.candidates, read_list<ReplayCandidate>(r, read_candidate));
        break;
      }
      case 4: {
        VEXL_ASSIGN_OR_RETURN(report.promotion_performed, r.read_bool());
        break;
      }
      default: {
        VEXL_ASSIGN_OR_RETURN(report.held_out_validation_required, r.read_bool());
      }
    }
    return {};
  }));
  return report;
}

JResult<ReplaySelectionReport> replay_report_from_value(const JsonValue& v) {
  // A held value reads exactly like its compact text.
  const std::string text = json::to_string(v);
  Reader r(text);
  auto report = read_replay_report(r);
  if (report.ok()) {
    if (auto end = r.expect_end(); !end.ok()) report = unexpected(std::move(end).error());
  }
  if (!report.ok()) {
    json::JsonError e = std::move(report).error();
    e.line = e.column = 0;
    return unexpected(std::move(e));
  }
  return report;
}

}  // namespace vexl
