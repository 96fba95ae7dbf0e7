// VexlStore's typed epistemic write, recall feedback and re-embedding.
#include <cmath>

#include "core/epistemic.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// Tenant, scope, payload, envelope and causes are checked in that order while the lock is held, so
// malformed input raises ValueError without reaching the engine. What the engine itself refuses is
// raised through raise_vexl_error.
PyObject* write_epistemic(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"write_epistemic",
             {"tenant_id", "scope", "payload_json", "envelope_json", "actor", "caused_by",
              "idempotency_key"},
             5},
            args, kwargs, v))
    return nullptr;
  std::string tenant, scope, payload, envelope_text, actor;
  std::optional<std::vector<std::string>> caused_by;
  std::optional<std::string> idem;
  if (!get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "scope", scope) ||
      !get_str(v[2], "payload_json", payload) || !get_str(v[3], "envelope_json", envelope_text) ||
      !get_str(v[4], "actor", actor) || !get_opt_str_list(v[5], "caused_by", caused_by) ||
      !get_opt_str(v[6], "idempotency_key", idem))
    return nullptr;
  if (!check_tenant(tenant)) return nullptr;
  auto scope_v = parse_scope(scope);
  if (!scope_v) return nullptr;
  auto body = json::parse(payload);
  if (!body.ok()) return raise(PyExc_ValueError, "invalid payload_json: " + body.error().to_string());
  auto envelope = parse_envelope(envelope_text);
  if (!envelope.ok())
    return raise(PyExc_ValueError, "invalid envelope_json: " + envelope.error().to_string());
  // An omitted caused_by leaves this list empty, which is how the engine is told that no cause was
  // given.
  std::vector<EventId> causes;
  if (caused_by && !parse_event_id_list(*caused_by, causes)) return nullptr;

  StorageEngine& e = engine_of(self);
  auto written = without_gil([&] {
    return e.write_epistemic(tenant, *scope_v, std::move(*body), *envelope, std::move(actor),
                             std::move(causes), std::move(idem));
  });
  if (!written.ok()) return raise_vexl_error("write_epistemic", written.error());
  return str_of(written->to_string());
}

PyObject* recall_feedback(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  if (!bind({"recall_feedback",
             {"tenant_id", "query", "used_event_ids", "unused_event_ids", "quality_signal"}, 4},
            args, kwargs, v))
    return nullptr;
  std::string tenant, query;
  std::vector<std::string> used_texts, unused_texts;
  std::optional<double> quality;
  if (!get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "query", query) ||
      !get_str_list(v[2], "used_event_ids", used_texts) ||
      !get_str_list(v[3], "unused_event_ids", unused_texts) ||
      !get_opt_f64(v[4], "quality_signal", quality))
    return nullptr;
  // Unlike parse_event_id_list elsewhere, this parser reports no failure, so a malformed id text
  // does not make the call fail.
  const std::vector<EventId> used = parse_event_ids_lenient(used_texts), unused = parse_event_ids_lenient(unused_texts);
  if (!check_tenant(tenant)) return nullptr;

  StorageEngine& e = engine_of(self);
  // Each record changes on its own, logged like a re-embedding; only the
  // tenant's live records are touched. A failed update of one record does
  // not stop the others.
  without_gil([&] {
    auto adjust = [&](const EventId& id, bool was_used) {
      (void)e.update_record(id, tenant, [&](CausalRecord& r) {
        const double now = r.importance;
        if (was_used) {
          // NaN is handled apart because std::min would hand it back: NaN + 0.05 is still NaN, and
          // 1.0 < NaN is false. Otherwise 0.50 becomes 0.55, and 0.98 is capped at 1.0.
          r.importance = std::isnan(now) ? 1.0 : std::min(now + 0.05, 1.0);
          r.access_count += 1;
        } else {
          // The floor mirrors the cap: 0.005 - 0.01 ends at 0.0, and a NaN restarts from 0.0.
          // access_count is left alone here.
          r.importance = std::isnan(now) ? 0.0 : std::max(now - 0.01, 0.0);
        }
        return true;
      });
    };
    // Used ids go first, which matters for an id in both lists: 1.0 stays at 1.0 and then drops to
    // 0.99, while the reverse order would end at 1.0 again.
    for (const EventId& id : used) adjust(id, true);
    for (const EventId& id : unused) adjust(id, false);
    return 0;
  });
  return str_of("Feedback recorded");
}

// Embeds the scanned records that have no vector and stores each result twice, in the record and
// then in the vector index. Records with a vector are skipped, so a repeated run takes up only
// what earlier runs left.
PyObject* reembed(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  if (!bind({"reembed", {"tenant_id"}, 1}, args, kwargs, v) || !get_str(v[0], "tenant_id", tenant) ||
      !check_tenant(tenant))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // Each scanned record ends in exactly one of the other four counts, so they add up to scanned:
  // 10 scanned may be 6 embedded, 3 already, 1 no_text and 0 errors. A new way out of the loop
  // needs a count as well.
  struct Counts {
    uint64_t scanned = 0, embedded = 0, already = 0, no_text = 0, errors = 0;
  } c;
  // "Active" means an embedder that produces vectors is installed: with the
  // no-op embedder nothing can be backfilled.
  const bool active = e.config().auto_embed && e.embedder()->model_id() != "noop";
  // Without an active embedder nothing is scanned: all counts are reported as 0 and the note says
  // why, with no exception raised.
  if (active) {
    without_gil([&] {
      for (CausalRecord& r : e.scan(tenant, std::nullopt, std::nullopt, 1'000'000)) {
        ++c.scanned;
        if (r.embedding) {
          ++c.already;
          continue;
        }
        e.maybe_embed(r);
        // A vector of zeros is treated like no vector at all, so it is neither stored nor indexed.
        if (!r.embedding || is_zero_vector(*r.embedding)) {
          ++c.no_text;
          continue;
        }
        const std::vector<float> vector = *r.embedding;
        auto stored = e.update_record(r.event_id, tenant, [&](CausalRecord& current) {
          // The record may have gained an embedding since the scan. Returning false keeps that one
          // and leaves the record unchanged.
          if (current.embedding) return false;
          current.embedding = vector;
          return true;
        });
        if (!stored.ok() || !*stored) {
          ++c.errors;
          continue;
        }
        // Comes after the record update and only when that succeeded, so a failed update adds no
        // index entry for a vector the record does not hold.
        e.vector_index()->insert(tenant, r.event_id, vector, r.timestamp.wall_ms,
                                 r.timestamp.logical);
        ++c.embedded;
      }
      return 0;
    });
  }
  // The report is put together by hand in a fixed key order. Only the tenant and the note go
  // through write_string, which quotes and escapes them; the other values are integers and a bool,
  // and the keys are plain literals.
  std::string out = "{\"tenant_id\":";
  json::write_string(out, tenant);
  out += ",\"embedder_active\":";
  out += active ? "true" : "false";
  auto number = [&](const char* key, uint64_t n) {
    out += ",\"";
    out += key;
    out += "\":" + std::to_string(n);
  };
  number("scanned", c.scanned);
  number("embedded", c.embedded);
  number("already_embedded", c.already);
  number("skipped_no_text", c.no_text);
  number("errors", c.errors);
  out += ",\"note\":";
  json::write_string(
      out, active ? "Backfilled " + std::to_string(c.embedded) + " of " +
                        std::to_string(c.scanned) + " live records; " + std::to_string(c.already) +
                        " already embedded. Embedding is not in the chain hash, so tamper-evident "
                        "integrity is preserved."
                  : std::string("No embedder active (embedding disabled). Enable it (e.g. "
                                "embedding=\"eigen\") before backfilling."));
  out += "}";
  return str_of(out);
}

}  // namespace

const std::vector<PyMethodDef>& update_methods() {
  // The texts repeat values that live in the functions, such as the 0.05 and 0.01 steps of
  // recall_feedback and the report keys of reembed, so a change there has to be made here too.
  static const std::vector<PyMethodDef> methods = {
      {"write_epistemic", with_keywords(write_epistemic), METH_VARARGS | METH_KEYWORDS,
       "write_epistemic($self, tenant_id, scope, payload_json, envelope_json, actor, "
       "caused_by=None, idempotency_key=None)\n--\n\nThe typed write: a JSON object payload with "
       "a complete, valid epistemic envelope. Every cause and relationship target must be a live "
       "record of the tenant; all is checked before the log is touched. Returns the event id."},
      {"recall_feedback", with_keywords(recall_feedback), METH_VARARGS | METH_KEYWORDS,
       "recall_feedback($self, tenant_id, query, used_event_ids, unused_event_ids, "
       "quality_signal=None)\n--\n\nRecords recall feedback: importance +0.05 (and one more "
       "access) for each used memory, -0.01 for each unused one, clamped to [0, 1]; only the "
       "tenant's live records change, durably after sync() or drain()."},
      {"reembed", with_keywords(reembed), METH_VARARGS | METH_KEYWORDS,
       "reembed($self, tenant_id)\n--\n\nA one-time backfill: embeds every record of the tenant "
       "written before the embedder was enabled. Chain-safe (the embedding is not a chain-hash "
       "input) and idempotent. Returns a JSON report: tenant_id, embedder_active, scanned, "
       "embedded, already_embedded, skipped_no_text, errors, note."},
  };
  return methods;
}

}  // namespace vexl::py
