// The recall methods' arguments, shared by VexlStore and Session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "python/py_ref.h"
#include "engine/engine.h"

namespace vexl::py {

struct RecallArguments {
  std::string query;
  std::string tenant;
  uint64_t budget_tokens = 4000;
  uint64_t top_k = 50;
  std::optional<std::vector<std::string>> tag_filter;
  bool include_pinned = true;
  std::optional<HybridTimestamp> as_of;
};

// `with_tenant` false: the session form (no tenant_id, no as_of_ms).
bool parse_recall_arguments(const char* function, bool with_tenant, PyObject* args,
                            PyObject* kwargs, RecallArguments& out);
bool parse_recall_skills_arguments(const char* function, bool with_tenant, PyObject* args,
                                   PyObject* kwargs, RecallArguments& out);
std::vector<RecallHit> run_recall(StorageEngine& engine, const RecallArguments& a);

const std::vector<PyMethodDef>& recall_methods();

}  // namespace vexl::py
