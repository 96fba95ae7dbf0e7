// VexlStore's replay methods: read-only replay selection and the replay
// cycle that makes one selection durable as a receipt.
#include "cognitive/replay.h"
#include "python/args.h"
#include "python/exceptions.h"
#include "python/store.h"

namespace vexl::py {
namespace {

// The selection options in signature order after the leading arguments;
// the defaults are the methods' own.
bool get_options(PyObject* max_candidates, PyObject* max_per_subject, PyObject* min_score,
                 PyObject* scan_limit, ReplaySelectionOptions& out) {
  // All options get their defaults first, so an omitted argument keeps its value from here. The
  // initializer order differs from the signature: 50,000 is the scan limit and 0.10f the minimum
  // score.
  out = ReplaySelectionOptions{16, 2, 50'000, 0.10f};
  // get_f64 fills a double while the option is a float, hence the detour. score has to start at
  // the same 0.10 as above, because it overwrites min_score even when the argument was omitted.
  double score = 0.10;
  if (!get_u64(max_candidates, "max_candidates", out.max_candidates) ||
      !get_u64(max_per_subject, "max_per_subject", out.max_per_subject) ||
      !get_f64(min_score, "min_score", score) || !get_u64(scan_limit, "scan_limit", out.scan_limit))
    return false;
  out.min_score = static_cast<float>(score);
  return true;
}

// Selection needs neither an actor nor a key, since it leaves no receipt. No range check is added
// here for the options; they go to the engine as get_options filled them.
PyObject* select_replay_candidates(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant;
  ReplaySelectionOptions options;
  if (!bind({"select_replay_candidates",
             {"tenant_id", "max_candidates", "max_per_subject", "min_score", "scan_limit"},
             1},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_options(v[1], v[2], v[3], v[4], options) ||
      !check_tenant(tenant))
    return nullptr;
  StorageEngine& e = engine_of(self);
  auto report = without_gil([&] { return vexl::select_replay_candidates(e, tenant, options); });
  if (!report.ok()) return raise_vexl_error("select_replay_candidates", report.error());
  return str_of(replay_report_json(*report));
}

// Uses the same get_options as select_replay_candidates, so the defaults agree, but the options
// start at v[3] here. The indexes follow the name list given to bind, and a name added in the
// middle shifts those after it.
PyObject* run_replay_cycle(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> v;
  std::string tenant, actor;
  std::optional<std::string> key;
  ReplaySelectionOptions options;
  if (!bind({"run_replay_cycle",
             {"tenant_id", "actor", "idempotency_key", "max_candidates", "max_per_subject",
              "min_score", "scan_limit"},
             2},
            args, kwargs, v) ||
      !get_str(v[0], "tenant_id", tenant) || !get_str(v[1], "actor", actor) ||
      !get_opt_str(v[2], "idempotency_key", key) ||
      !get_options(v[3], v[4], v[5], v[6], options) || !check_tenant(tenant))
    return nullptr;
  StorageEngine& e = engine_of(self);
  // An omitted idempotency_key reaches the engine as an empty optional. actor and key are moved
  // away by this call.
  auto outcome = without_gil([&] {
    return vexl::run_replay_cycle(e, tenant, options, std::move(actor), std::move(key));
  });
  if (!outcome.ok()) return raise_vexl_error("run_replay_cycle", outcome.error());
  return str_of(replay_outcome_json(*outcome));
}

}  // namespace

const std::vector<PyMethodDef>& replay_methods() {
  // Each docstring opens with the signature, then "--" and a blank line. CPython splits the text
  // there to provide the signature to inspect and help(), so that form must be kept.
  static const std::vector<PyMethodDef> methods = {
      {"select_replay_candidates", with_keywords(select_replay_candidates),
       METH_VARARGS | METH_KEYWORDS,
       "select_replay_candidates($self, tenant_id, max_candidates=16, max_per_subject=2, "
       "min_score=0.10, scan_limit=50000)\n--\n\n0.2.14 read-only replay planning for autonomous "
       "consolidation."},
      {"run_replay_cycle", with_keywords(run_replay_cycle), METH_VARARGS | METH_KEYWORDS,
       "run_replay_cycle($self, tenant_id, actor, idempotency_key=None, max_candidates=16, "
       "max_per_subject=2, min_score=0.10, scan_limit=50000)\n--\n\n0.2.14 immutable replay "
       "receipt. Reusing `idempotency_key` returns the\noriginal durable receipt, which is safe "
       "for autonomous crash retries."},
  };
  return methods;
}

}  // namespace vexl::py
