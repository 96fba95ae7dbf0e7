// The arguments of a write (VexlStore.write and Session.write) turned into
// the record they describe, with every check made before the engine is
// touched.
//
// A write is read in two steps so that the interpreter lock is held only
// while Python objects are read: `parse_write_arguments` copies the
// arguments out and checks them (under the lock), `write_parsed_record`
// parses the payload, builds the record and writes it with the lock
// released, and takes the lock back only to hand over the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/error.h"
#include "python/args.h"
#include "python/exceptions.h"
#include "python/py_ref.h"

namespace vexl::py {

// A write's arguments as plain values; the payload is still JSON text.
struct WriteArguments {
  std::string tenant;
  MemoryScope scope = MemoryScope::Workspace;
  MemoryType type = MemoryType::Session;
  std::string payload;
  std::optional<std::string> run_id, idempotency_key, actor, pack_id;
  std::optional<std::vector<std::string>> tags, caused_by;
  std::optional<double> risk_score, importance_hint;
};

// `session_tenant` set: the session form (no tenant_id parameter; the
// session's tenant, validated when the session was opened). Returns the
// arguments, or nothing with a Python error set. Every argument error is
// raised here, in the order the checks were always made (an invalid JSON
// payload before a non-finite number or an invalid tenant), so the payload
// itself is parsed here only when a later check fails.
std::optional<WriteArguments> parse_write_arguments(
    const char* function, PyObject* args, PyObject* kwargs,
    const std::optional<std::string>& session_tenant);

// The record the arguments describe, or the message of the ValueError an
// invalid payload raises. Touches no Python object.
Expected<CausalRecord, std::string> build_record(WriteArguments&& a);

// Builds the record and hands it to `write` (returning Result<EventId>)
// with the interpreter lock released; returns the event id's text as a
// Python str, or null with ValueError (payload) or the engine's error
// raised under `context`.
template <class Write>
PyObject* write_parsed_record(WriteArguments&& a, const char* context, Write&& write) {
  std::optional<std::string> invalid_payload;
  std::optional<VexlError> failed;
  std::string id_text;
  without_gil([&] {
    auto rec = build_record(std::move(a));
    if (!rec.ok()) {
      invalid_payload = std::move(rec).error();
      return;
    }
    auto written = write(std::move(*rec));
    if (!written.ok())
      failed = std::move(written).error();
    else
      id_text = written->to_string();
  });
  if (invalid_payload) return raise(PyExc_ValueError, *invalid_payload);
  if (failed) return raise_vexl_error(context, *failed);
  return str_of(id_text);
}

// ValueError "<name> must be finite" for a NaN or an infinity: a NaN passes
// every comparison of a risk cap.
bool check_finite(const std::optional<double>& value, const char* name);

}  // namespace vexl::py
