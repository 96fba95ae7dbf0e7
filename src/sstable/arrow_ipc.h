// A small Apache Arrow IPC stream writer and reader for the column types our
// columnar tables hold: Utf8 (32-bit offsets), UInt64 and Float64, each with
// an optional validity bitmap. The byte layout is documented in
// docs/formats/arrow_ipc.md.
//
// The writer emits a schema message, record batch messages and the
// end-of-stream marker, with metadata version V5, continuation-marker framing,
// no compression and no dictionaries, every body buffer starting on a 64-byte
// boundary of its body.
//
// The reader accepts any stream a conforming Arrow writer produces for any
// schema, as long as no record batch body is compressed: columns of other
// types are walked over (so that the columns after them are found) and
// reported as ColumnKind::Other. Every length and offset is checked against
// the message and body before use, so arbitrary bytes give an error, never a
// crash or an out-of-bounds read. The flatbuffers types stay in arrow_ipc.cc.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vexl::arrow_ipc {

struct IpcError {
  std::string message;
};

template <class T>
using IpcResult = Expected<T, IpcError>;

// The column types the writer produces.
enum class ColumnType : uint8_t { Utf8, UInt64, Float64 };

struct Field {
  std::string name;
  ColumnType type = ColumnType::Utf8;
  bool nullable = false;

  friend bool operator==(const Field&, const Field&) = default;
};

struct Schema {
  std::vector<Field> fields;

  friend bool operator==(const Schema&, const Schema&) = default;
};

// One column of one record batch under construction.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(ColumnType type) : type_(type) {}

  ColumnType type() const { return type_; }
  size_t length() const { return length_; }
  size_t null_count() const { return null_count_; }

  // `text_bytes` only matters for Utf8 columns.
  void reserve(size_t rows, size_t text_bytes = 0);

  // Each append must match the column type (asserted).
  void append_utf8(std::string_view v);
  void append_u64(uint64_t v);
  void append_f64(double v);
  void append_null();

 private:
  friend class StreamWriter;
  void mark_valid();

  ColumnType type_;
  size_t length_ = 0;
  size_t null_count_ = 0;
  // Bit i set = row i valid; grown lazily on the first null, so a column
  // without nulls carries no bitmap (Arrow allows omitting it then).
  std::vector<uint8_t> validity_;
  std::vector<int32_t> offsets_{0};  // Utf8 only: length_ + 1 entries
  std::string values_;               // Utf8 bytes or little-endian 8-byte values
  bool offsets_overflowed_ = false;
};

// Builds a whole stream in memory.
class StreamWriter {
 public:
  // Starts the stream with the schema message. `alignment` (a power of two
  // up to 64) is where body buffers start and what the prefix plus metadata
  // is padded to (never less than 8); 64 is what our tables use, smaller
  // values exist to show that readers cope with other writers' layouts.
  explicit StreamWriter(const Schema& schema, size_t alignment = 64);

  // Appends one record batch. The columns must match the schema in number
  // and type, have equal lengths, hold no null in a non-nullable field and
  // keep Utf8 data within 32-bit offsets; otherwise nothing is appended.
  IpcResult<void> write_batch(std::span<const ColumnBuilder> columns);

  // Appends the end-of-stream marker and hands over the stream.
  std::string finish() &&;

 private:
  Schema schema_;
  size_t alignment_;
  std::string out_;
};

// What the reader makes of a field's type.
enum class ColumnKind : uint8_t { Utf8, UInt64, Float64, Other };

struct FieldInfo {
  std::string name;
  ColumnKind kind = ColumnKind::Other;
  bool nullable = true;
  bool dictionary_encoded = false;
  // Arrow's type name, for messages ("Utf8", "LargeUtf8", "Int", ...).
  std::string type_name;
};

// A checked view of one top-level column of a record batch. It points into
// the stream given to the reader, which must outlive it. For a Utf8 column
// the offsets have been checked to be non-decreasing and within the data;
// the bytes are not checked to be UTF-8.
struct ArrayView {
  ColumnKind kind = ColumnKind::Other;
  size_t length = 0;
  size_t null_count = 0;
  std::string_view validity;  // empty when the writer omitted it
  std::string_view offsets;   // Utf8: (length + 1) little-endian int32
  std::string_view values;    // Utf8 bytes, or length little-endian 8-byte values

  bool is_null(size_t i) const {
    if (null_count == 0 || validity.empty()) return false;
    return (static_cast<uint8_t>(validity[i >> 3]) >> (i & 7) & 1) == 0;
  }
  std::string_view utf8(size_t i) const {
    int32_t b = offset_at(i), e = offset_at(i + 1);
    return values.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
  }
  uint64_t u64(size_t i) const {
    uint64_t v;
    std::memcpy(&v, values.data() + i * 8, 8);
    return v;
  }
  double f64(size_t i) const {
    double v;
    std::memcpy(&v, values.data() + i * 8, 8);
    return v;
  }

 private:
  int32_t offset_at(size_t i) const {
    int32_t v;
    std::memcpy(&v, offsets.data() + i * 4, 4);
    return v;
  }
};

struct RecordBatchView {
  size_t length = 0;
  // One per schema field; columns of kind Other carry only kind and length.
  std::vector<ArrayView> columns;
};

class StreamReader {
 public:
  // Reads up to and including the schema message. `stream` must outlive the
  // reader and every view it returns.
  static IpcResult<StreamReader> open(std::string_view stream);

  const std::vector<FieldInfo>& fields() const { return fields_; }

  // The next record batch, or nullopt once the end-of-stream marker (or the
  // end of the bytes at a message boundary) is reached. Dictionary batches
  // are skipped.
  IpcResult<std::optional<RecordBatchView>> next();

 private:
  // One array of the depth-first walk over a field and its children: how
  // many buffers it owns, not counting the variadic data buffers of a view
  // type, which each record batch declares.
  struct NodeLayout {
    uint8_t buffers = 0;
    bool variadic = false;
  };
  StreamReader() = default;

  std::string_view in_;
  size_t pos_ = 0;
  bool done_ = false;
  int16_t version_ = 0;
  std::vector<FieldInfo> fields_;
  std::vector<std::vector<NodeLayout>> layouts_;  // one per top-level field
};

}  // namespace vexl::arrow_ipc
