// The export projection and its lineage Markdown (formats in export.h).
#include "engine/export.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "core/json_writer.h"
#include "core/pretty_writer.h"
#include "core/text.h"
#include "engine/engine.h"

namespace vexl {
namespace {

constexpr size_t kPayloadPreviewChars = 280;
constexpr std::string_view kLineageHeaderNote =
    "> Causal projection — each record shows its `caused_by`. This tree is the source of truth; "
    "the index is derived.\n\n";
constexpr std::string_view kManifestInvariant =
    "The index is derived; this causal projection plus the WAL are the source of truth. Delete "
    "the index and rebuild — no memory is lost.";
constexpr std::string_view kManifestOrganization =
    "By causal root: one lineage tree per file, caused_by shown inline.";

std::string hex_bytes(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string fixed2(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The record map and the sorted children map of one rendering.
class Projection {
 public:
  explicit Projection(const std::vector<CausalRecord>& records) {
    for (const CausalRecord& r : records) by_id_[r.event_id] = &r;
    for (const CausalRecord& r : records)
      for (const EventId& cause : r.caused_by) children_[cause].push_back(r.event_id);
    for (auto& [cause, ids] : children_) sort_by_key(ids);
  }

  const CausalRecord* find(const EventId& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }
  // Ids missing from the map order first (key 0).
  uint64_t key(const EventId& id) const {
    const CausalRecord* r = find(id);
    return r ? r->write_ts.packed() : 0;
  }
  void sort_by_key(std::vector<EventId>& ids) const {
    std::stable_sort(ids.begin(), ids.end(),
                     [&](const EventId& a, const EventId& b) { return key(a) < key(b); });
  }
  const std::vector<EventId>* children(const EventId& id) const {
    auto it = children_.find(id);
    return it == children_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<EventId, const CausalRecord*, EventIdHash> by_id_;
  std::unordered_map<EventId, std::vector<EventId>, EventIdHash> children_;
};

void append_node(std::string& out, const std::string& indent, uint64_t depth, const EventId& id,
                 const CausalRecord* r) {
  out += indent + "- **[" + std::to_string(depth) + "] `" + short_id(id) + "`**";
  if (!r) {
    out += " — (outside export set)\n";
    return;
  }
  for (const std::string& tag : r->tags) out += " `" + tag + "`";
  out += "\n" + indent + "  - caused_by: ";
  if (r->caused_by.empty()) out += "root";
  for (size_t i = 0; i < r->caused_by.size(); ++i)
    out += (i ? ", `" : "`") + short_id(r->caused_by[i]) + "`";
  out += "\n" + indent + "  - ts: " + std::to_string(r->timestamp.wall_ms) +
         " · importance: " + fixed2(r->importance) + " · chain: ";
  out += r->chain_hash ? hex_bytes(r->chain_hash->data(), 6) + "…" : std::string("—");
  out += " · embedding: ";
  out += r->embedding ? "present" : "absent";
  out += "\n" + indent + "  - payload: ";
  out += prefix_chars(json::to_string(r->payload), kPayloadPreviewChars);
  out += "\n";
}

// Depth-first, pre-order, with an explicit stack: a causal chain can be a
// million records long, far deeper than the call stack allows. Children are
// pushed in reverse so they pop in list order, and the visited test runs at
// pop time, when the recursive walk would reach the child.
std::string lineage_document(const TenantId& tenant, const EventId& root, const Projection& p) {
  std::string out = "# Lineage `" + short_id(root) + "`\n\n_tenant: `" + tenant.str() + "`_\n\n";
  out += kLineageHeaderNote;
  std::unordered_set<EventId, EventIdHash> visited;
  std::vector<std::pair<EventId, uint64_t>> stack{{root, 0}};
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    append_node(out, std::string(2 * std::min(depth, kMaxIndentDepth), ' '), depth, id,
                p.find(id));
    if (const std::vector<EventId>* kids = p.children(id))
      for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return out;
}

// The shortest prefix of the id text, cut at a group boundary, not yet
// taken; the full id is unique among roots.
std::string unique_root_name(const EventId& id, std::unordered_set<std::string>& taken) {
  const std::string text = id.to_string();
  for (size_t len : {8, 13, 18, 23}) {
    std::string name = text.substr(0, len);
    if (taken.insert(name).second) return name;
  }
  taken.insert(text);
  return text;
}

std::string records_json(const std::vector<CausalRecord>& records) {
  std::string out = "[";
  bool first = true;
  for (const CausalRecord& r : records) {
    // Re-read through the free-form value so every object, nested ones
    // included, comes out in sorted key order.
    auto value = json::parse(record_to_json(r));
    if (!value.ok() || !value->is_object()) continue;
    value->as_object().set("embedding", JsonValue());
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::write_value_pretty(out, *value, 1);
  }
  out += first ? "]" : "\n]";
  return out;
}

std::string manifest_json(const TenantId& tenant, uint64_t records, uint64_t roots,
                          const CausalRecord* head, bool chain_intact) {
  std::string out;
  json::PrettyWriter w(out);
  w.begin_object();
  w.key("vexl_export_version");
  w.u64(1);
  w.key("tenant_id");
  w.string(tenant.str());
  w.key("record_count");
  w.u64(records);
  w.key("root_count");
  w.u64(roots);
  w.key("chain_head");
  if (head && head->chain_hash)
    w.string(hex_bytes(head->chain_hash->data(), head->chain_hash->size()));
  else
    w.null();
  w.key("chain_intact");
  w.boolean(chain_intact);
  w.key("invariant");
  w.string(kManifestInvariant);
  w.key("organization");
  w.string(kManifestOrganization);
  w.end_object();
  return out;
}

}  // namespace

std::string short_id(const EventId& id) { return id.to_string().substr(0, 8); }

ExportBundle render_projection(const TenantId& tenant, const std::vector<CausalRecord>& records,
                               bool chain_intact, ExportFormat format) {
  const Projection p(records);
  std::vector<EventId> roots;
  for (const CausalRecord& r : records) {
    const bool cited_inside = std::any_of(r.caused_by.begin(), r.caused_by.end(),
                                          [&](const EventId& c) { return p.find(c) != nullptr; });
    if (!cited_inside) roots.push_back(r.event_id);
  }
  p.sort_by_key(roots);

  const CausalRecord* head = nullptr;
  for (const CausalRecord& r : records)
    if (!head || r.write_ts.packed() >= head->write_ts.packed()) head = &r;

  ExportBundle bundle;
  bundle.record_count = records.size();
  bundle.root_count = roots.size();
  bundle.chain_intact = chain_intact;
  if (format != ExportFormat::Json) {
    std::unordered_set<std::string> taken;
    for (const EventId& root : roots)
      bundle.files.emplace_back("lineage/" + unique_root_name(root, taken) + ".md",
                                lineage_document(tenant, root, p));
  }
  if (format != ExportFormat::Markdown) bundle.files.emplace_back("records.json", records_json(records));
  bundle.files.emplace_back(
      "MANIFEST.json", manifest_json(tenant, bundle.record_count, bundle.root_count, head, chain_intact));
  return bundle;
}

ExportBundle StorageEngine::export_projection(const TenantId& tenant, ExportFormat format) const {
  std::vector<CausalRecord> records =
      scan(tenant.str(), std::nullopt, std::nullopt, kExportScanLimit);
  std::erase_if(records, [](const CausalRecord& r) { return r.deleted_at.has_value(); });
  // The check covers at least as many records as the export holds.
  const ChainVerdict verdict = recall_consistency_check(
      tenant.str(), std::max<uint64_t>(kChainCheckDefaultCap, kExportScanLimit));
  ExportBundle bundle = render_projection(tenant, records, verdict.intact, format);
  // A soft-deleted record stays a link of the tenant's chain: an import
  // without it would hold a chain with a hole, which its chain check
  // reports as tampering. The links travel beside the projection, which
  // stays the live records; the file is written (empty too) with every
  // records.json, so a stale one of an earlier export is never read back.
  if (format != ExportFormat::Markdown) {
    std::vector<CausalRecord> deleted = stored_records(tenant.str());
    std::erase_if(deleted, [](const CausalRecord& r) { return !r.deleted_at.has_value(); });
    std::stable_sort(deleted.begin(), deleted.end(), [](const CausalRecord& a, const CausalRecord& b) {
      return b.timestamp < a.timestamp;
    });
    bundle.files.insert(bundle.files.end() - 1,
                        {std::string(kDeletedRecordsFile), records_json(deleted)});
  }
  return bundle;
}

}  // namespace vexl
