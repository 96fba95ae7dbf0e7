#include "sstable/pax.h"

#include "core/enums.h"
#include "core/json_writer.h"

namespace vexl {

namespace {

using arrow_ipc::ColumnBuilder;
using arrow_ipc::ColumnType;

constexpr std::string_view kRecordJson = "record_json";

// The value as a JSON string with every leading and trailing '"' removed:
// the plain text for every valid tenant id, the escaped form otherwise.
std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  size_t b = out.find_first_not_of('"');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('"');
  return out.substr(b, e - b + 1);
}

SstError columnar(std::string text) { return SstError(SstError::Columnar{std::move(text)}); }

}  // namespace

std::shared_ptr<const arrow_ipc::Schema> pax_schema() {
  auto s = std::make_shared<arrow_ipc::Schema>();
  s->fields = {
      {"event_id", ColumnType::Utf8, false},    {"tenant_id", ColumnType::Utf8, false},
      {"write_ts", ColumnType::UInt64, false},  {"timestamp", ColumnType::UInt64, false},
      {"mem_type", ColumnType::Utf8, false},    {"scope", ColumnType::Utf8, false},
      {"pack_id", ColumnType::Utf8, true},      {"importance", ColumnType::Float64, false},
      {std::string(kRecordJson), ColumnType::Utf8, false},
  };
  return s;
}

SstResult<std::string> PaxWriter::encode_stream(std::span<const CausalRecord> records) {
  auto schema = pax_schema();
  std::vector<ColumnBuilder> cols;
  cols.reserve(schema->fields.size());
  for (const auto& f : schema->fields) cols.emplace_back(f.type);
  enum { kEventId, kTenant, kWriteTs, kTimestamp, kMemType, kScope, kPackId, kImportance, kJson };
  const size_t n = records.size();
  for (auto& c : cols) c.reserve(n);
  cols[kEventId].reserve(n, n * 36);

  std::string json;
  for (const CausalRecord& r : records) {
    cols[kEventId].append_utf8(r.event_id.to_string());
    cols[kTenant].append_utf8(json_text(r.tenant_id));
    cols[kWriteTs].append_u64(r.write_ts.packed());
    cols[kTimestamp].append_u64(r.timestamp.packed());
    cols[kMemType].append_utf8(json_text(json_name(r.mem_type)));
    cols[kScope].append_utf8(json_text(json_name(r.scope)));
    if (r.pack_id) {
      cols[kPackId].append_utf8(*r.pack_id);
    } else {
      cols[kPackId].append_null();
    }
    cols[kImportance].append_f64(r.importance);
    json.clear();
    write_record_json(json, r);
    cols[kJson].append_utf8(json);
  }

  arrow_ipc::StreamWriter writer(*schema);
  auto wrote = writer.write_batch(cols);
  if (!wrote.ok()) return unexpected(columnar(std::move(wrote).error().message));
  return std::move(writer).finish();
}

SstResult<std::vector<CausalRecord>> PaxReader::decode(std::string_view payload) {
  auto reader = arrow_ipc::StreamReader::open(payload);
  if (!reader.ok()) return unexpected(columnar(std::move(reader).error().message));
  std::vector<CausalRecord> records;
  for (;;) {
    auto batch = reader->next();
    if (!batch.ok()) return unexpected(columnar(std::move(batch).error().message));
    if (!batch->has_value()) break;
    const arrow_ipc::RecordBatchView& b = **batch;
    const auto& fields = reader->fields();
    size_t c = 0;
    while (c < fields.size() && fields[c].name != kRecordJson) ++c;
    if (c == fields.size()) return unexpected(columnar("missing record_json column"));
    const arrow_ipc::ArrayView& col = b.columns[c];
    if (col.kind != arrow_ipc::ColumnKind::Utf8) return unexpected(columnar("record_json not Utf8"));
    records.reserve(records.size() + b.length);
    // The validity bitmap is not consulted: a null cell is an empty text,
    // which fails as JSON.
    for (size_t i = 0; i < b.length; ++i) {
      auto rec = parse_record(col.utf8(i));
      if (!rec.ok()) return unexpected(SstError(SstError::Json{rec.error().to_string()}));
      records.push_back(std::move(rec).value());
    }
  }
  return records;
}

}  // namespace vexl
