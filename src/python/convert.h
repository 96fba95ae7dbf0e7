// Conversions between the module's Python values and the engine's types:
// the shared word and id parsers (ValueError with the surface's texts) and
// the record dictionary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "engine/recall.h"
#include "python/py_ref.h"

namespace vexl::py {

// ValueError "Invalid scope: {}" / "Invalid mem_type: {}" / "Invalid
// event_id: {}" on refusal (nullopt returned, error set).
std::optional<MemoryScope> parse_scope(std::string_view word);
std::optional<MemoryType> parse_mem_type(std::string_view word);
std::optional<EventId> parse_event_id(std::string_view text);
// Lenient: texts that are not event ids are skipped, in order.
std::vector<EventId> parse_event_ids_lenient(const std::vector<std::string>& texts);
// Strict: the first bad text fails the whole list.
bool parse_event_id_list(const std::vector<std::string>& texts, std::vector<EventId>& out);

// The single event_id argument of `function`, parsed strictly.
std::optional<EventId> parse_event_id_argument(const char* function, PyObject* args,
                                               PyObject* kwargs);

// Inserts `owned` (a new reference, or null after a failed conversion)
// under `key` and releases it; false with an error set on any failure.
bool set_item(PyObject* dict, const char* key, PyObject* owned);

// A new list of str.
PyObject* str_list(const std::vector<std::string>& items);

// The record dictionary: fourteen keys in their fixed order.
PyObject* record_to_pydict(const CausalRecord& record);
PyObject* records_to_pylist(const std::vector<CausalRecord>& records);
// The ranked record dictionary of a recall hit, and the list of them.
PyObject* ranked_memory_to_pydict(const RecallHit& hit);
PyObject* hits_to_pylist(const std::vector<RecallHit>& hits);

}  // namespace vexl::py
