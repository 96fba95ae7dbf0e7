// The Arrow IPC stream layer and the columnar table payload built on it.
// pyarrow checks the same streams from the other side (tests/python/test_pax.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "sstable/arrow_ipc.h"
#include "sstable/pax.h"

using namespace vexl;
using namespace vexl::arrow_ipc;

namespace {

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(s[at + i])} << (8 * i);
  return v;
}

Schema three_columns() {
  return Schema{{{"s", ColumnType::Utf8, true},
                 {"u", ColumnType::UInt64, true},
                 {"f", ColumnType::Float64, false}}};
}

std::vector<ColumnBuilder> columns_for(const Schema& schema) {
  std::vector<ColumnBuilder> cols;
  for (const Field& f : schema.fields) cols.emplace_back(f.type);
  return cols;
}

CausalRecord record(int i, bool with_pack) {
  CausalRecord r = CausalRecord::make(TenantId::make("acme"), MemoryScope::Workspace,
                                      MemoryType::LongTerm, JsonValue::object());
  r.write_ts = {1'700'000'000'000 + static_cast<uint64_t>(i), static_cast<uint16_t>(i)};
  r.timestamp = {HybridTimestamp::kMaxPackedWallMs, 0xFFFF};  // packed: 2^64 - 1
  r.importance = 0.1 * i;
  if (with_pack) r.pack_id = "pack-" + std::to_string(i);
  return r;
}

std::vector<CausalRecord> some_records(int n) {
  std::vector<CausalRecord> v;
  for (int i = 0; i < n; ++i) v.push_back(record(i, i % 2 == 1));
  return v;
}

// A stream of `batches` batches of the three-column schema; row r of batch b
// holds "b.r", b*100+r and r/4, with a null in every third row of s and u.
std::string sample_stream(int batches, int rows, size_t alignment = 64) {
  Schema schema = three_columns();
  StreamWriter w(schema, alignment);
  for (int b = 0; b < batches; ++b) {
    auto cols = columns_for(schema);
    for (int r = 0; r < rows; ++r) {
      if (r % 3 == 2) {
        cols[0].append_null();
        cols[1].append_null();
      } else {
        cols[0].append_utf8(std::to_string(b) + "." + std::to_string(r));
        cols[1].append_u64(static_cast<uint64_t>(b * 100 + r));
      }
      cols[2].append_f64(r / 4.0);
    }
    EXPECT_TRUE(w.write_batch(cols).ok());
  }
  return std::move(w).finish();
}

TEST(ArrowIpc, WrittenBatchesReadBackWithNullsInEveryType) {
  // Alignment 1 packs buffers and messages at odd offsets: the reader takes
  // any offsets inside the body and metadata at any address.
  for (size_t alignment : {64, 8, 1})
  for (int rows : {0, 1, 7, 8, 9, 64, 65}) {
    SCOPED_TRACE(testing::Message() << "alignment " << alignment << " rows " << rows);
    std::string stream = sample_stream(2, rows, alignment);
    auto reader = StreamReader::open(stream);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    ASSERT_EQ(reader->fields().size(), 3u);
    EXPECT_EQ(reader->fields()[0].name, "s");
    EXPECT_EQ(reader->fields()[0].kind, ColumnKind::Utf8);
    EXPECT_TRUE(reader->fields()[0].nullable);
    EXPECT_EQ(reader->fields()[1].kind, ColumnKind::UInt64);
    EXPECT_EQ(reader->fields()[2].kind, ColumnKind::Float64);
    EXPECT_FALSE(reader->fields()[2].nullable);
    for (int b = 0; b < 2; ++b) {
      auto batch = reader->next();
      ASSERT_TRUE(batch.ok()) << batch.error().message;
      ASSERT_TRUE(batch->has_value());
      const RecordBatchView& v = **batch;
      ASSERT_EQ(v.length, static_cast<size_t>(rows));
      EXPECT_EQ(v.columns[0].null_count, static_cast<size_t>(rows / 3));
      for (int r = 0; r < rows; ++r) {
        bool null = r % 3 == 2;
        EXPECT_EQ(v.columns[0].is_null(r), null);
        EXPECT_EQ(v.columns[1].is_null(r), null);
        EXPECT_FALSE(v.columns[2].is_null(r));
        if (!null) {
          EXPECT_EQ(v.columns[0].utf8(r), std::to_string(b) + "." + std::to_string(r));
          EXPECT_EQ(v.columns[1].u64(r), static_cast<uint64_t>(b * 100 + r));
        } else {
          EXPECT_EQ(v.columns[0].utf8(r), "");
        }
        EXPECT_EQ(v.columns[2].f64(r), r / 4.0);
      }
    }
    auto end = reader->next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(ArrowIpc, FramingPaddingAndBufferAlignment) {
  std::string stream = sample_stream(1, 5);
  // Schema message: continuation marker, metadata length padding the prefix
  // and metadata to a multiple of 64, no body.
  ASSERT_EQ(le32(stream, 0), 0xFFFFFFFFu);
  uint32_t meta = le32(stream, 4);
  EXPECT_EQ((8 + meta) % 64, 0u);
  size_t batch_at = 8 + meta;
  ASSERT_EQ(le32(stream, batch_at), 0xFFFFFFFFu);
  EXPECT_EQ((8 + le32(stream, batch_at + 4)) % 64, 0u);
  // End-of-stream marker.
  EXPECT_EQ(stream.substr(stream.size() - 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
  // Every body buffer starts on a 64-byte boundary of the stream.
  auto reader = StreamReader::open(stream);
  ASSERT_TRUE(reader.ok());
  auto batch = reader->next();
  ASSERT_TRUE(batch.ok() && batch->has_value());
  for (const ArrayView& c : (*batch)->columns) {
    for (std::string_view b : {c.validity, c.offsets, c.values}) {
      if (b.empty()) continue;
      EXPECT_EQ(static_cast<size_t>(b.data() - stream.data()) % 64, 0u);
    }
  }
  EXPECT_EQ((*batch)->columns[0].validity.size(), 1u);  // 5 rows: one bitmap byte
  EXPECT_EQ((*batch)->columns[2].validity.size(), 0u);  // no nulls: bitmap omitted
}

TEST(ArrowIpc, UnalignedWriterReallyProducesOddOffsets) {
  std::string stream = sample_stream(1, 5, 1);
  auto reader = StreamReader::open(stream);
  ASSERT_TRUE(reader.ok());
  auto batch = reader->next();
  ASSERT_TRUE(batch.ok() && batch->has_value());
  // s: validity 1 byte at body offset 0, offsets 24 bytes at 1, data after.
  const auto& s = (*batch)->columns[0];
  EXPECT_EQ(s.offsets.data() - s.validity.data(), 1);
  EXPECT_EQ(s.values.data() - s.offsets.data(), 24);
}

TEST(ArrowIpc, WriterRefusesBatchesThatDoNotFitTheSchema) {
  Schema schema = three_columns();
  struct Case {
    const char* name;
    std::vector<ColumnBuilder> cols;
    std::string message;
  };
  std::vector<Case> cases;
  {
    auto c = columns_for(schema);
    c.pop_back();
    cases.push_back({"too few columns", std::move(c), "record batch has 2 columns, schema has 3"});
  }
  {
    std::vector<ColumnBuilder> c{ColumnBuilder(ColumnType::Utf8), ColumnBuilder(ColumnType::Utf8),
                                 ColumnBuilder(ColumnType::Float64)};
    cases.push_back({"wrong type", std::move(c), "column 'u' has the wrong type"});
  }
  {
    auto c = columns_for(schema);
    c[0].append_utf8("x");
    c[1].append_u64(1);
    cases.push_back({"unequal lengths", std::move(c), "column 'f' has 0 rows, expected 1"});
  }
  {
    auto c = columns_for(schema);
    c[0].append_utf8("x");
    c[1].append_u64(1);
    c[2].append_null();
    cases.push_back({"null in a non-nullable column", std::move(c),
                     "column 'f' is not nullable but holds a null"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWriter w(schema);
    auto r = w.write_batch(c.cols);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    // Nothing of the refused batch reached the stream.
    std::string s = std::move(w).finish();
    auto reader = StreamReader::open(s);
    ASSERT_TRUE(reader.ok());
    auto next = reader->next();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next->has_value());
  }
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(ArrowIpc, ReaderRefusesMalformedStreams) {
  std::string good = sample_stream(1, 3);
  uint32_t schema_len = 8 + le32(good, 4);
  std::string batch_only = good.substr(schema_len);
  std::string long_meta = good;  // the schema message claims 65535 metadata bytes
  long_meta[4] = '\xFF';
  long_meta[5] = '\xFF';
  struct Case {
    const char* name;
    std::string stream;
    std::string message;
  };
  std::vector<Case> cases = {
      {"empty", "", "stream ends before its schema message"},
      {"end marker only", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
       "stream ends before its schema message"},
      {"three bytes", bytes({0xFF, 0xFF, 0xFF}), "message at byte 0: truncated message length"},
      {"negative length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}),
       "message at byte 0: negative metadata length -2147483648"},
      {"metadata past the end", long_meta.substr(0, 64),
       "message at byte 0: metadata of 65535 bytes runs past the end of the stream (56 bytes "
       "left)"},
      {"garbage metadata", bytes({0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F, 1, 2, 3, 4}),
       "message at byte 0: invalid message metadata flatbuffer"},
      {"batch before schema", batch_only, "first message is RecordBatch, expected Schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StreamReader::open(c.stream);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Minimal flatbuffer navigation for crafting metadata by hand: the position
// of field `id` of the table at `table`, or 0 when absent.
size_t fb_field(const std::string& m, size_t table, int id) {
  size_t vt = table - static_cast<int32_t>(le32(m, table));
  uint16_t vt_len = static_cast<uint8_t>(m[vt]) | static_cast<uint8_t>(m[vt + 1]) << 8;
  size_t slot = vt + 4 + 2 * static_cast<size_t>(id);
  if (slot + 2 > vt + vt_len) return 0;
  uint16_t off = static_cast<uint8_t>(m[slot]) | static_cast<uint8_t>(m[slot + 1]) << 8;
  return off ? table + off : 0;
}
size_t fb_deref(const std::string& m, size_t at) { return at + le32(m, at); }

TEST(ArrowIpc, VectorsOfEightByteStructsMayBeMisalignedInMetadata) {
  // Flatbuffers' verifier only checks vectors for 4-byte alignment; a crafted
  // (or damaged) batch may put its Buffer and FieldNode vectors at 4 mod 8.
  // Move both there and expect the same values (and no misaligned read).
  std::string stream = sample_stream(1, 5);
  size_t batch_at = 8 + le32(stream, 4);
  uint32_t meta_len = le32(stream, batch_at + 4);
  std::string meta = stream.substr(batch_at + 8, meta_len);
  std::string rest = stream.substr(batch_at + 8 + meta_len);
  size_t message = fb_deref(meta, 0);
  size_t batch = fb_deref(meta, fb_field(meta, message, 2));
  for (int id : {1, 2}) {  // RecordBatch.nodes, RecordBatch.buffers
    size_t ref = fb_field(meta, batch, id);
    ASSERT_NE(ref, 0u);
    size_t vec = fb_deref(meta, ref);
    size_t bytes = 4 + 16 * le32(meta, vec);
    std::string copy = meta.substr(vec, bytes);
    while (meta.size() % 8 != 0) meta.push_back('\0');  // prefix at 0 mod 8: elements at 4
    size_t moved = meta.size();
    meta += copy;
    uint32_t rel = static_cast<uint32_t>(moved - ref);
    for (int i = 0; i < 4; ++i) meta[ref + i] = static_cast<char>(rel >> (8 * i));
  }
  while (meta.size() % 8 != 0) meta.push_back('\0');
  std::string crafted = stream.substr(0, batch_at + 4);
  for (int i = 0; i < 4; ++i) crafted.push_back(static_cast<char>(meta.size() >> (8 * i)));
  crafted += meta + rest;

  auto reader = StreamReader::open(crafted);
  ASSERT_TRUE(reader.ok());
  auto got = reader->next();
  if (!got.ok()) {
    // A stricter verifier (a later flatbuffers release) may refuse the
    // layout outright, which is just as safe.
    EXPECT_EQ(got.error().message, "message at byte " + std::to_string(batch_at) +
                                       ": invalid message metadata flatbuffer");
    return;
  }
  ASSERT_TRUE(got->has_value());
  const RecordBatchView& v = **got;
  ASSERT_EQ(v.length, 5u);
  EXPECT_EQ(v.columns[0].utf8(1), "0.1");
  EXPECT_TRUE(v.columns[1].is_null(2));
  EXPECT_EQ(v.columns[1].u64(4), 4u);
  EXPECT_EQ(v.columns[2].f64(3), 0.75);
}

TEST(ArrowIpc, BatchBodyCutShortIsRefused) {
  std::string good = sample_stream(1, 3);
  std::string cut = good.substr(0, good.size() - 9);  // the EOS marker and one body byte
  auto reader = StreamReader::open(cut);
  ASSERT_TRUE(reader.ok());
  auto batch = reader->next();
  ASSERT_FALSE(batch.ok());
  EXPECT_NE(batch.error().message.find("does not fit the stream"), std::string::npos)
      << batch.error().message;
}

// ------------------------------------------------------------------- pax

TEST(Pax, SchemaIsTheNineFieldsInOrder) {
  auto s = pax_schema();
  std::vector<Field> expected = {
      {"event_id", ColumnType::Utf8, false},   {"tenant_id", ColumnType::Utf8, false},
      {"write_ts", ColumnType::UInt64, false}, {"timestamp", ColumnType::UInt64, false},
      {"mem_type", ColumnType::Utf8, false},   {"scope", ColumnType::Utf8, false},
      {"pack_id", ColumnType::Utf8, true},     {"importance", ColumnType::Float64, false},
      {"record_json", ColumnType::Utf8, false}};
  EXPECT_EQ(s->fields, expected);
  EXPECT_NE(pax_schema().get(), s.get());  // built afresh
}

TEST(Pax, EncodeThenDecodeGivesTheSameRecordsAndFlatColumns) {
  for (int n : {0, 1, 5}) {
    SCOPED_TRACE(n);
    auto recs = some_records(n);
    auto stream = PaxWriter::encode_stream(recs);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    auto back = PaxReader::decode(*stream);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, recs);

    auto reader = StreamReader::open(*stream);
    ASSERT_TRUE(reader.ok());
    auto batch = reader->next();
    ASSERT_TRUE(batch.ok() && batch->has_value());
    const auto& c = (*batch)->columns;
    ASSERT_EQ((*batch)->length, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const CausalRecord& r = recs[i];
      EXPECT_EQ(c[0].utf8(i), r.event_id.to_string());
      EXPECT_EQ(c[1].utf8(i), "acme");
      EXPECT_EQ(c[2].u64(i), (r.write_ts.wall_ms << 16) | r.write_ts.logical);
      EXPECT_EQ(c[3].u64(i), ~uint64_t{0});
      EXPECT_EQ(c[4].utf8(i), "long_term");
      EXPECT_EQ(c[5].utf8(i), "workspace");
      EXPECT_EQ(c[6].is_null(i), !r.pack_id.has_value());
      if (r.pack_id) {
        EXPECT_EQ(c[6].utf8(i), *r.pack_id);
      }
      EXPECT_EQ(c[7].f64(i), r.importance);
      EXPECT_EQ(c[8].utf8(i), record_to_json(r));
      for (int k : {0, 1, 2, 3, 4, 5, 7, 8}) EXPECT_FALSE(c[k].is_null(i)) << k;
    }
    auto end = reader->next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(Pax, TenantTextIsTheJsonStringWithoutSurroundingQuotes) {
  CausalRecord r = record(1, false);
  r.tenant_id = "a\"b\\\n\"";  // not a valid tenant id; shows the rule
  auto stream = PaxWriter::encode_stream(std::span(&r, 1));
  ASSERT_TRUE(stream.ok());
  auto reader = StreamReader::open(*stream);
  auto batch = reader->next();
  ASSERT_TRUE(batch.ok() && batch->has_value());
  // JSON "a\"b\\\n\"" loses its leading quote and every trailing quote.
  EXPECT_EQ((*batch)->columns[1].utf8(0), "a\\\"b\\\\\\n\\");
}

// A stream of our writer with chosen columns, one row per text.
std::string custom_stream(const Schema& schema, const std::vector<std::vector<std::string>>& batches) {
  StreamWriter w(schema);
  for (const auto& rows : batches) {
    auto cols = columns_for(schema);
    for (const std::string& text : rows) {
      for (auto& c : cols) {
        switch (c.type()) {
          case ColumnType::Utf8: c.append_utf8(text); break;
          case ColumnType::UInt64: c.append_u64(7); break;
          case ColumnType::Float64: c.append_f64(0.5); break;
        }
      }
    }
    EXPECT_TRUE(w.write_batch(cols).ok());
  }
  return std::move(w).finish();
}

TEST(Pax, DecodeCases) {
  std::string a = record_to_json(record(1, true)), b = record_to_json(record(2, false));
  Schema only_json{{{"record_json", ColumnType::Utf8, false}}};
  Schema other_first{{{"x", ColumnType::UInt64, false},
                      {"record_json", ColumnType::Utf8, true},
                      {"record_json", ColumnType::UInt64, false}}};
  Schema no_json{{{"event_id", ColumnType::Utf8, false}}};
  Schema json_u64{{{"record_json", ColumnType::UInt64, false}}};
  Schema json_f64{{{"a", ColumnType::Utf8, false}, {"record_json", ColumnType::Float64, false}}};
  struct Case {
    const char* name;
    std::string stream;
    size_t records;       // when ok
    std::string message;  // when not ok
  };
  std::vector<Case> cases = {
      {"two batches", custom_stream(only_json, {{a}, {b, a}}), 3, ""},
      {"no batches", custom_stream(only_json, {}), 0, ""},
      {"empty batch", custom_stream(only_json, {{}}), 0, ""},
      {"first record_json column is used", custom_stream(other_first, {{a, b}}), 2, ""},
      {"missing column", custom_stream(no_json, {{a}}), 0,
       "arrow columnar encode/decode failed: missing record_json column"},
      {"missing column but no batch", custom_stream(no_json, {}), 0, ""},
      {"record_json UInt64", custom_stream(json_u64, {{a}}), 0,
       "arrow columnar encode/decode failed: record_json not Utf8"},
      {"record_json Float64", custom_stream(json_f64, {{a}}), 0,
       "arrow columnar encode/decode failed: record_json not Utf8"},
      {"cell not a record", custom_stream(only_json, {{a, "{\"x\":1}"}}), 0,
       "json encode/decode failed: missing field `event_id` at line 1 column 7"},
      {"cell not JSON", custom_stream(only_json, {{"{"}}), 0, "json encode/decode failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PaxReader::decode(c.stream);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->size(), c.records);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.message.back() == ' ') {
        EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
        EXPECT_NE(r.error().get_if<SstError::Json>(), nullptr);
      } else {
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
  }
}

TEST(Pax, ArrayFormCellsAreRecordsToo) {
  // The record reader also takes the array form; the column is read with it.
  CausalRecord rec = record(3, true);
  std::string obj = record_to_json(rec);
  auto parsed = parse_record(obj);
  ASSERT_TRUE(parsed.ok());
  Schema only_json{{{"record_json", ColumnType::Utf8, false}}};
  auto r = PaxReader::decode(custom_stream(only_json, {{obj}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at(0), rec);
}

size_t fuzz_rounds() {
  const char* v = std::getenv("VEXL_FUZZ_ROUNDS");
  return v ? std::strtoul(v, nullptr, 10) : 3000;
}

TEST(PaxFuzz, TruncationAtEveryByteNeverCrashes) {
  auto recs = some_records(3);
  auto stream = PaxWriter::encode_stream(recs);
  ASSERT_TRUE(stream.ok());
  for (size_t len = 0; len < stream->size(); ++len) {
    auto r = PaxReader::decode(std::string_view(*stream).substr(0, len));
    // A cut exactly between two messages reads as a shorter stream (as Arrow
    // readers do); the table's record count catches that.
    if (r.ok()) {
      EXPECT_TRUE(r->empty() || *r == recs) << len;
    }
  }
}

TEST(PaxFuzz, RandomByteFlipsNeverCrash) {
  auto stream = PaxWriter::encode_stream(some_records(3));
  ASSERT_TRUE(stream.ok());
  std::mt19937_64 rng(20261212);
  size_t ok = 0;
  for (size_t round = 0; round < fuzz_rounds(); ++round) {
    std::string s = *stream;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      // Bias towards the metadata at the front, where lengths and offsets live.
      size_t at = rng() % 2 ? rng() % std::min<size_t>(s.size(), 700) : rng() % s.size();
      s[at] = static_cast<char>(rng());
    }
    auto r = PaxReader::decode(s);
    // Flips inside JSON text or padding may still decode, but never to a
    // different number of rows than the batch holds.
    if (r.ok()) {
      ++ok;
      EXPECT_TRUE(r->size() == 3 || r->empty()) << r->size();
    }
  }
  EXPECT_LT(ok, fuzz_rounds());
}

TEST(PaxFuzz, RandomBytesAfterAValidPrefixNeverCrash) {
  auto stream = PaxWriter::encode_stream(some_records(2));
  ASSERT_TRUE(stream.ok());
  std::mt19937_64 rng(7);
  for (size_t round = 0; round < fuzz_rounds() / 4; ++round) {
    size_t keep = rng() % stream->size();
    std::string s = stream->substr(0, keep);
    size_t extra = rng() % 300;
    for (size_t i = 0; i < extra; ++i) s.push_back(static_cast<char>(rng()));
    (void)PaxReader::decode(s);
  }
}

}  // namespace
