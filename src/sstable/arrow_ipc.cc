/*
 * Writes and reads Arrow IPC streams: a schema message, then record batches whose metadata is a
 * flatbuffer and whose body holds the raw column buffers. ColumnBuilder gathers one column's
 * bitmap, offsets and values; StreamWriter writes the schema on construction, each batch through
 * write_batch, and the end marker in finish. On the reading side, open turns the schema into field
 * descriptions and buffer counts, and next uses those counts to find each column's buffers in a
 * batch. The views it returns point into the caller's stream, which must outlive them.
 */
#include "sstable/arrow_ipc.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>

#include "arrow_ipc_generated.h"

namespace vexl::arrow_ipc {

namespace fb = vexl::arrow_fb;

// Arrow data is little-endian and read here with plain memcpy.
static_assert(std::endian::native == std::endian::little);

namespace {

// Read as a signed length this is -1, so it cannot be mistaken for the bare length of the older
// framing.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// Utf8 offsets are int32, so a column can hold no more text bytes than this.
constexpr int32_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// Rounds up to a multiple of `align`, which must not be zero: pad_to(9, 8) is 16, pad_to(0, 8) is
// 0.
size_t pad_to(size_t n, size_t align) { return (n + align - 1) / align * align; }

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}

uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  // Goes through uint8_t because a plain char may be signed, and a byte of 0x80 or more would then
  // set the higher bits as well.
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

// Frames one message up to its body: continuation marker, metadata length,
// the flatbuffer padded with zeros so that the 8-byte prefix plus metadata
// fills whole alignment units (so the body starts on one).
void append_message(std::string& out, const flatbuffers::FlatBufferBuilder& fbb,
                    size_t alignment) {
  size_t fb_size = fbb.GetSize();
  // The prefix counts towards the alignment but not the stored length: a 100-byte flatbuffer at
  // alignment 64 takes pad_to(108, 64) = 128 bytes in all, so 120 is stored and 20 zeros follow.
  // Alignments under 8 are raised to 8.
  size_t meta_len = pad_to(8 + fb_size, std::max<size_t>(alignment, 8)) - 8;
  put_u32(out, kContinuation);
  put_u32(out, static_cast<uint32_t>(meta_len));
  out.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fb_size);
  out.append(meta_len - fb_size, '\0');
}

// The names are indexed by type tag, so they must keep the order of fb::Type; a tag past the end
// yields "unknown".
const char* type_name(fb::Type t) {
  static constexpr const char* kNames[] = {
      "NONE",          "Null",        "Int",           "FloatingPoint", "Binary",
      "Utf8",          "Bool",        "Decimal",       "Date",          "Time",
      "Timestamp",     "Interval",    "List",          "Struct",        "Union",
      "FixedSizeBinary", "FixedSizeList", "Map",       "Duration",      "LargeBinary",
      "LargeUtf8",     "LargeList",   "RunEndEncoded", "BinaryView",    "Utf8View",
      "ListView",      "LargeListView"};
  auto i = static_cast<size_t>(t);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

const char* header_name(fb::MessageHeader h) {
  switch (h) {
    case fb::MessageHeader::NONE: return "empty";
    case fb::MessageHeader::Schema: return "Schema";
    case fb::MessageHeader::DictionaryBatch: return "DictionaryBatch";
    case fb::MessageHeader::RecordBatch: return "RecordBatch";
    case fb::MessageHeader::Tensor: return "Tensor";
    case fb::MessageHeader::SparseTensor: return "SparseTensor";
  }
  return "unknown";
}

IpcError err(std::string m) { return IpcError{std::move(m)}; }

// The verifier only checks vectors to be 4-byte aligned, so the elements of
// vectors of 8-byte scalars and of structs (FieldNode, Buffer: two int64
// each) are copied out instead of being read in place.
int64_t load_i64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// A Buffer read this way is offset then length; a FieldNode is length then null count.
struct I64Pair {
  int64_t first, second;
};
// `vec` must not be null and `i` must be below its size; neither is checked here.
template <class Vec>
I64Pair pair_at(const Vec* vec, size_t i) {
  const uint8_t* p = vec->Data() + 16 * i;
  return {load_i64(p), load_i64(p + 8)};
}
// pair_at steps 16 bytes per element and would read the wrong fields if either struct had another
// size.
static_assert(sizeof(fb::Buffer) == 16 && sizeof(fb::FieldNode) == 16);

}  // namespace

// ---------------------------------------------------------------- builder

void ColumnBuilder::reserve(size_t rows, size_t text_bytes) {
  if (type_ == ColumnType::Utf8) {
    // One offset more than rows, because offsets mark both ends of every string.
    offsets_.reserve(rows + 1);
    values_.reserve(text_bytes);
  } else {
    values_.reserve(rows * 8);
  }
}

// Counts one valid row. As long as the column has no null there is no bitmap and only the length
// grows; afterwards row 9, for instance, sets bit 1 of byte 1.
void ColumnBuilder::mark_valid() {
  if (null_count_ > 0) {
    validity_.resize(length_ / 8 + 1, 0);
    validity_[length_ / 8] |= static_cast<uint8_t>(1u << (length_ % 8));
  }
  ++length_;
}

void ColumnBuilder::append_utf8(std::string_view v) {
  assert(type_ == ColumnType::Utf8);
  // The limit check subtracts instead of adding, so a huge size cannot wrap; values_ never exceeds
  // kMaxInt32 here. Once a string does not fit, the flag stays set, and that row and later ones
  // become empty so that the row count still agrees. write_batch then refuses the column.
  if (offsets_overflowed_ || v.size() > static_cast<size_t>(kMaxInt32) - values_.size()) {
    offsets_overflowed_ = true;
    offsets_.push_back(offsets_.back());
  } else {
    values_.append(v);
    offsets_.push_back(static_cast<int32_t>(values_.size()));
  }
  mark_valid();
}

void ColumnBuilder::append_u64(uint64_t v) {
  assert(type_ == ColumnType::UInt64);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  values_.append(b, 8);
  mark_valid();
}

void ColumnBuilder::append_f64(double v) {
  assert(type_ == ColumnType::Float64);
  uint64_t bits;
  // Takes the bit pattern; a cast to an integer would convert the number and drop its fraction.
  std::memcpy(&bits, &v, 8);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(bits >> (8 * i));
  values_.append(b, 8);
  mark_valid();
}

void ColumnBuilder::append_null() {
  // Tested before null_count_ is raised, as the count also tells whether a bitmap exists.
  if (null_count_ == 0) {
    // First null: materialise the bitmap with every earlier row valid.
    validity_.assign(length_ / 8 + 1, 0);
    for (size_t i = 0; i < length_; ++i) validity_[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  } else {
    // The new bit stays zero, which marks the row as null.
    validity_.resize(length_ / 8 + 1, 0);
  }
  ++null_count_;
  // A null still takes its place in the data: a repeated offset, or eight zero bytes, so that row
  // i stays at byte 8 * i.
  if (type_ == ColumnType::Utf8) {
    offsets_.push_back(offsets_.back());
  } else {
    values_.append(8, '\0');
  }
  ++length_;
}

// ----------------------------------------------------------------- writer

StreamWriter::StreamWriter(const Schema& schema, size_t alignment)
    : schema_(schema), alignment_(alignment) {
  assert(alignment >= 1 && alignment <= 64 && (alignment & (alignment - 1)) == 0);
  flatbuffers::FlatBufferBuilder fbb(1024);
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(schema_.fields.size());
  for (const Field& f : schema_.fields) {
    // Flatbuffers cannot build one table inside another, so the name, type and children are
    // finished before CreateField starts its own.
    auto name = fbb.CreateString(f.name);
    fb::Type tag = fb::Type::NONE;
    flatbuffers::Offset<void> type;
    switch (f.type) {
      case ColumnType::Utf8:
        tag = fb::Type::Utf8;
        type = fb::CreateUtf8(fbb).Union();
        break;
      case ColumnType::UInt64:
        tag = fb::Type::Int;
        type = fb::CreateInt(fbb, 64, false).Union();
        break;
      case ColumnType::Float64:
        tag = fb::Type::FloatingPoint;
        type = fb::CreateFloatingPoint(fbb, fb::Precision::DOUBLE).Union();
        break;
    }
    // Readers built on Arrow C++ refuse a field without a children vector,
    // so flat fields carry an empty one.
    auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    fields.push_back(fb::CreateField(fbb, name, f.nullable, tag, type, 0, children, 0));
  }
  auto schema_off = fb::CreateSchema(fbb, fb::Endianness::Little, fbb.CreateVector(fields));
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                               schema_off.Union(), 0));
  append_message(out_, fbb, alignment_);
}

IpcResult<void> StreamWriter::write_batch(std::span<const ColumnBuilder> columns) {
  // All checks run before the first byte is written, so a refused batch leaves the stream as it
  // was.
  if (columns.size() != schema_.fields.size()) {
    return unexpected(err("record batch has " + std::to_string(columns.size()) +
                          " columns, schema has " + std::to_string(schema_.fields.size())));
  }
  // The first column sets the row count; a schema without fields gives batches of zero rows.
  size_t rows = columns.empty() ? 0 : columns[0].length();
  for (size_t c = 0; c < columns.size(); ++c) {
    const Field& f = schema_.fields[c];
    const ColumnBuilder& col = columns[c];
    if (col.type() != f.type) return unexpected(err("column '" + f.name + "' has the wrong type"));
    if (col.length() != rows) {
      return unexpected(err("column '" + f.name + "' has " + std::to_string(col.length()) +
                            " rows, expected " + std::to_string(rows)));
    }
    if (col.null_count() > 0 && !f.nullable) {
      return unexpected(err("column '" + f.name + "' is not nullable but holds a null"));
    }
    if (col.offsets_overflowed_) {
      return unexpected(
          err("column '" + f.name + "' holds more than 2147483647 bytes of Utf8 data"));
    }
  }

  // Buffer offsets first, so the metadata can be written before the body
  // and the column bytes are copied once, straight into the stream.
  struct Part {
    const char* data;
    size_t len;
  };
  // parts and buffers run in step, one entry in each per buffer. The pointers in parts borrow from
  // `columns`.
  std::vector<Part> parts;
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  size_t body_len = 0;
  // Records the unpadded length but moves on by the padded one. At alignment 8, buffers of 1 and
  // 12 bytes get offsets 0 and 8, and body_len ends at 24.
  auto add_buffer = [&](const void* data, size_t len) {
    buffers.emplace_back(static_cast<int64_t>(body_len), static_cast<int64_t>(len));
    parts.push_back({static_cast<const char*>(data), len});
    body_len = pad_to(body_len + len, alignment_);
  };
  // Order matters here: the reader finds buffers by position only, as validity, then offsets for
  // Utf8, then values.
  for (const ColumnBuilder& col : columns) {
    nodes.emplace_back(static_cast<int64_t>(col.length()), static_cast<int64_t>(col.null_count()));
    // Without nulls the bitmap is omitted: a zero-length buffer.
    if (col.null_count() > 0) {
      add_buffer(col.validity_.data(), (col.length() + 7) / 8);
    } else {
      add_buffer(nullptr, 0);
    }
    if (col.type() == ColumnType::Utf8) add_buffer(col.offsets_.data(), col.offsets_.size() * 4);
    add_buffer(col.values_.data(), col.values_.size());
  }

  flatbuffers::FlatBufferBuilder fbb(1024);
  auto batch = fb::CreateRecordBatch(fbb, static_cast<int64_t>(rows),
                                     fbb.CreateVectorOfStructs(nodes),
                                     fbb.CreateVectorOfStructs(buffers));
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                               batch.Union(), static_cast<int64_t>(body_len)));
  append_message(out_, fbb, alignment_);
  // The eight spare bytes leave room for the end marker that finish appends.
  out_.reserve(out_.size() + body_len + 8);
  const size_t body_start = out_.size();
  // Padding is measured from body_start, as in add_buffer, so each buffer lands on the offset the
  // metadata already states.
  for (const Part& p : parts) {
    if (p.len > 0) out_.append(p.data, p.len);
    out_.append(pad_to(out_.size() - body_start, alignment_) - (out_.size() - body_start), '\0');
  }
  return {};
}

// Ends the stream with a marker of zero length. It moves the text out, so it is called on an
// expiring writer and comes last.
std::string StreamWriter::finish() && {
  put_u32(out_, kContinuation);
  put_u32(out_, 0);
  return std::move(out_);
}

// ----------------------------------------------------------------- reader

namespace {

struct RawMessage {
  const fb::Message* msg = nullptr;  // points into the reader's metadata copy
  std::string_view body;
  size_t at = 0;  // stream offset of the message, for error texts
};

// Reads the message at `pos`. Sets `end` (and returns no message) at the
// end-of-stream marker or when the bytes end exactly at a message boundary.
// The metadata is copied into `meta` (8-byte aligned) because flatbuffers
// reads scalars in place and the stream may sit at any address.
IpcResult<RawMessage> read_message(std::string_view in, size_t& pos, bool& end,
                                   std::vector<uint64_t>& meta) {
  RawMessage m;
  m.at = pos;
  end = false;
  auto where = [&] { return "message at byte " + std::to_string(m.at) + ": "; };
  // Bytes not yet accounted for. Each length is compared with what is left rather than added to
  // `pos`, so that no sum can overflow.
  size_t left = in.size() - pos;
  if (left == 0) {
    end = true;
    return m;
  }
  if (left < 4) return unexpected(err(where() + "truncated message length"));
  uint32_t word = get_u32(in.data() + pos);
  size_t prefix = 4;
  if (word == kContinuation) {
    if (left < 8) return unexpected(err(where() + "truncated message length"));
    word = get_u32(in.data() + pos + 4);
    prefix = 8;
  }
  // Older writers framed messages with the bare length (no continuation).
  int32_t meta_len = static_cast<int32_t>(word);
  // Zero ends the stream under either framing; `pos` moves past the 4 or 8 bytes of the marker.
  if (meta_len == 0) {
    pos += prefix;
    end = true;
    return m;
  }
  // Checked before the casts to size_t below, which would turn a negative length into a huge one.
  if (meta_len < 0) {
    return unexpected(err(where() + "negative metadata length " + std::to_string(meta_len)));
  }
  left -= prefix;
  if (static_cast<size_t>(meta_len) > left) {
    return unexpected(err(where() + "metadata of " + std::to_string(meta_len) +
                          " bytes runs past the end of the stream (" + std::to_string(left) +
                          " bytes left)"));
  }
  if (static_cast<size_t>(meta_len) >= static_cast<size_t>(FLATBUFFERS_MAX_BUFFER_SIZE)) {
    return unexpected(err(where() + "metadata too large"));
  }
  meta.assign((static_cast<size_t>(meta_len) + 7) / 8, 0);
  std::memcpy(meta.data(), in.data() + pos + prefix, static_cast<size_t>(meta_len));
  const auto* bytes = reinterpret_cast<const uint8_t*>(meta.data());
  flatbuffers::Verifier verifier(bytes, static_cast<size_t>(meta_len));
  // Must come before the first accessor: generated accessors follow offsets in the data without
  // checking them.
  if (!fb::VerifyMessageBuffer(verifier)) {
    return unexpected(err(where() + "invalid message metadata flatbuffer"));
  }
  m.msg = fb::GetMessage(bytes);
  auto version = m.msg->version();
  if (version < fb::MetadataVersion::V4 || version > fb::MetadataVersion::V5) {
    return unexpected(err(where() + "unsupported metadata version " +
                          std::to_string(static_cast<int>(version) + 1)));
  }
  int64_t body_len = m.msg->body_length();
  left -= static_cast<size_t>(meta_len);
  if (body_len < 0 || static_cast<uint64_t>(body_len) > left) {
    return unexpected(err(where() + "body of " + std::to_string(body_len) +
                          " bytes does not fit the stream (" + std::to_string(left) +
                          " bytes left)"));
  }
  size_t body_at = pos + prefix + static_cast<size_t>(meta_len);
  m.body = in.substr(body_at, static_cast<size_t>(body_len));
  // Apart from the end marker, `pos` moves only here, past the body to the next message; an error
  // leaves it where it was.
  pos = body_at + static_cast<size_t>(body_len);
  return m;
}

// Appends the arrays of `field` (depth-first) to `out`.
template <class NodeLayout>
IpcResult<void> layout_of(const fb::Field* field, fb::MetadataVersion version, int depth,
                          std::vector<NodeLayout>& out) {
  // The top field has depth 0. The limit keeps a deeply nested schema from exhausting the stack.
  if (depth > 64) return unexpected(err("schema nests deeper than 64 levels"));
  if (field->dictionary() != nullptr) {
    // A dictionary-encoded array carries only its integer indices here; its
    // values travel in dictionary batches.
    out.push_back({2, false});
    return {};
  }
  fb::Type t = field->type_type();
  uint8_t buffers = 0;
  bool variadic = false;
  bool nested = false;
  // Each case gives the buffers the array itself owns, which next uses to find where the following
  // array starts. For flat types two means validity and values, and three adds offsets; lists have
  // validity and offsets, their items being in the child array.
  switch (t) {
    case fb::Type::Null: break;
    case fb::Type::Int:
    case fb::Type::FloatingPoint:
    case fb::Type::Bool:
    case fb::Type::Decimal:
    case fb::Type::Date:
    case fb::Type::Time:
    case fb::Type::Timestamp:
    case fb::Type::Interval:
    case fb::Type::Duration:
    case fb::Type::FixedSizeBinary: buffers = 2; break;
    case fb::Type::Binary:
    case fb::Type::Utf8:
    case fb::Type::LargeBinary:
    case fb::Type::LargeUtf8: buffers = 3; break;
    // Validity and views, plus a number of data buffers that varies by batch and is listed there.
    case fb::Type::BinaryView:
    case fb::Type::Utf8View:
      buffers = 2;
      variadic = true;
      break;
    case fb::Type::List:
    case fb::Type::LargeList:
    case fb::Type::Map:
      buffers = 2;
      nested = true;
      break;
    case fb::Type::ListView:
    case fb::Type::LargeListView:
      buffers = 3;
      nested = true;
      break;
    case fb::Type::FixedSizeList:
    case fb::Type::Struct_:
      buffers = 1;
      nested = true;
      break;
    // No buffer of its own: run ends and values are both children.
    case fb::Type::RunEndEncoded: nested = true; break;
    case fb::Type::Union: {
      // Type ids, and offsets too when dense: a dense V4 union has 3 buffers, a sparse V5 one has
      // 1.
      const fb::Union* u = field->type_as_Union();
      bool dense = u != nullptr && u->mode() == fb::UnionMode::Dense;
      // Before V5 a union also carried a validity bitmap.
      buffers = static_cast<uint8_t>((version < fb::MetadataVersion::V5 ? 1 : 0) + (dense ? 2 : 1));
      nested = true;
      break;
    }
    // Refused because an unknown buffer count would shift the columns after it onto the wrong
    // buffers.
    default:
      return unexpected(err("field '" + (field->name() ? field->name()->str() : std::string()) +
                            "' has an unknown type (tag " +
                            std::to_string(static_cast<int>(t)) + ")"));
  }
  // The parent goes in before its children, the order in which a batch lists its field nodes.
  out.push_back({buffers, variadic});
  if (nested && field->children() != nullptr) {
    for (const fb::Field* child : *field->children()) {
      VEXL_TRY(layout_of(child, version, depth + 1, out));
    }
  }
  return {};
}

}  // namespace

IpcResult<StreamReader> StreamReader::open(std::string_view stream) {
  StreamReader r;
  r.in_ = stream;
  std::vector<uint64_t> meta;
  bool end = false;
  VEXL_ASSIGN_OR_RETURN(RawMessage m, read_message(stream, r.pos_, end, meta));
  if (end) return unexpected(err("stream ends before its schema message"));
  const fb::Schema* schema = m.msg->header_as_Schema();
  if (schema == nullptr) {
    return unexpected(err("first message is " + std::string(header_name(m.msg->header_type())) +
                          ", expected Schema"));
  }
  if (schema->endianness() != fb::Endianness::Little) {
    return unexpected(err("big-endian streams are not supported"));
  }
  r.version_ = static_cast<int16_t>(m.msg->version());
  if (schema->fields() != nullptr) {
    for (const fb::Field* f : *schema->fields()) {
      FieldInfo info;
      if (f->name() != nullptr) info.name = f->name()->str();
      info.nullable = f->nullable();
      info.dictionary_encoded = f->dictionary() != nullptr;
      info.type_name = type_name(f->type_type());
      // Only plain Utf8, unsigned 64-bit Int and double get a kind here; a signed Int or one of
      // another width does not, but stays listed with its type name.
      if (!info.dictionary_encoded) {
        switch (f->type_type()) {
          case fb::Type::Utf8: info.kind = ColumnKind::Utf8; break;
          case fb::Type::Int: {
            const fb::Int* t = f->type_as_Int();
            if (t != nullptr && t->bit_width() == 64 && !t->is_signed()) info.kind = ColumnKind::UInt64;
            break;
          }
          case fb::Type::FloatingPoint: {
            const fb::FloatingPoint* t = f->type_as_FloatingPoint();
            if (t != nullptr && t->precision() == fb::Precision::DOUBLE) info.kind = ColumnKind::Float64;
            break;
          }
          default: break;
        }
      }
      // Worked out for the remaining types too, because next must step over their nodes and
      // buffers to reach the columns after them.
      std::vector<NodeLayout> layout;
      VEXL_TRY(layout_of(f, m.msg->version(), 0, layout));
      r.fields_.push_back(std::move(info));
      r.layouts_.push_back(std::move(layout));
    }
  }
  return r;
}

IpcResult<std::optional<RecordBatchView>> StreamReader::next() {
  std::vector<uint64_t> meta;
  // Loops only to pass over dictionary batches. After the end or an error done_ stays set, and
  // further calls return an empty optional.
  while (!done_) {
    bool end = false;
    auto read = read_message(in_, pos_, end, meta);
    if (!read.ok()) {
      done_ = true;
      return unexpected(std::move(read).error());
    }
    if (end) {
      done_ = true;
      break;
    }
    RawMessage m = std::move(read).value();
    auto fail = [&](std::string text) {
      done_ = true;
      return unexpected(err("message at byte " + std::to_string(m.at) + ": " + std::move(text)));
    };
    fb::MessageHeader kind = m.msg->header_type();
    if (kind == fb::MessageHeader::DictionaryBatch) continue;  // values of dictionary columns
    const fb::RecordBatch* rb = m.msg->header_as_RecordBatch();
    if (rb == nullptr) {
      return fail("unexpected " + std::string(header_name(kind)) + " message in the stream");
    }
    if (rb->compression() != nullptr) return fail("compressed record batch bodies are not supported");
    if (rb->length() < 0) return fail("negative record batch length");
    const size_t rows = static_cast<size_t>(rb->length());
    const size_t body = m.body.size();

    // Every buffer must lie inside the body, whichever column it belongs to.
    std::vector<std::string_view> buffers;
    if (rb->buffers() != nullptr) {
      buffers.reserve(rb->buffers()->size());
      for (size_t i = 0; i < rb->buffers()->size(); ++i) {
        auto [off, len] = pair_at(rb->buffers(), i);
        // Compares `len` with the room behind `off`, as off + len could overflow: in a body of 100
        // bytes, offset 96 with length 8 fails because 8 > 4.
        if (off < 0 || len < 0 || static_cast<uint64_t>(off) > body ||
            static_cast<uint64_t>(len) > body - static_cast<uint64_t>(off)) {
          return fail("buffer " + std::to_string(buffers.size()) + " (offset " +
                      std::to_string(off) + ", length " + std::to_string(len) +
                      ") lies outside the body of " + std::to_string(body) + " bytes");
        }
        buffers.push_back(m.body.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
      }
    }
    const size_t node_count = rb->nodes() ? rb->nodes()->size() : 0;
    const auto* variadic = rb->variadic_buffer_counts();

    RecordBatchView batch;
    batch.length = rows;
    // These cursors run on across all columns, since a batch keeps its nodes, buffers and variadic
    // counts in flat lists in schema order.
    size_t node_i = 0, buf_i = 0, var_i = 0;
    for (size_t c = 0; c < fields_.size(); ++c) {
      const FieldInfo& field = fields_[c];
      const size_t first_node = node_i, first_buf = buf_i;
      for (const NodeLayout& n : layouts_[c]) {
        if (node_i >= node_count) {
          return fail("record batch has " + std::to_string(node_count) +
                      " field nodes, fewer than the schema needs");
        }
        auto [length, nulls] = pair_at(rb->nodes(), node_i);
        if (length < 0 || nulls < 0 || nulls > length) {
          return fail("field node " + std::to_string(node_i) + " has length " +
                      std::to_string(length) + " and null count " + std::to_string(nulls));
        }
        ++node_i;
        size_t need = n.buffers;
        if (n.variadic) {
          if (variadic == nullptr || var_i >= variadic->size()) {
            return fail("record batch lacks the variadic buffer count of a view column");
          }
          int64_t extra = load_i64(variadic->Data() + 8 * var_i++);
          // The bound also keeps the addition to `need` from overflowing.
          if (extra < 0 || static_cast<uint64_t>(extra) > buffers.size()) {
            return fail("invalid variadic buffer count " + std::to_string(extra));
          }
          need += static_cast<size_t>(extra);
        }
        // buf_i never exceeds buffers.size(), because this test precedes every advance, so the
        // subtraction cannot wrap.
        if (need > buffers.size() - buf_i) {
          return fail("record batch has " + std::to_string(buffers.size()) +
                      " buffers, fewer than the schema needs");
        }
        buf_i += need;
      }

      ArrayView col;
      col.kind = field.kind;
      // layout_of adds at least one entry per field, so the loop above has already checked that
      // this node exists.
      auto [top_length, top_nulls] = pair_at(rb->nodes(), first_node);
      if (static_cast<uint64_t>(top_length) != rows) {
        return fail("column '" + field.name + "' has " + std::to_string(top_length) +
                    " rows, the record batch " + std::to_string(rows));
      }
      col.length = rows;
      col.null_count = static_cast<size_t>(top_nulls);
      // Columns of kind Other get only length and null count. For the rest the layout counted 2 or
      // 3 buffers, so the indices used below exist.
      if (field.kind != ColumnKind::Other) {
        col.validity = buffers[first_buf];
        if (col.null_count > 0 && col.validity.size() < (rows + 7) / 8) {
          return fail("column '" + field.name + "' has " + std::to_string(col.null_count) +
                      " nulls but a validity bitmap of " + std::to_string(col.validity.size()) +
                      " bytes");
        }
      }
      if (field.kind == ColumnKind::UInt64 || field.kind == ColumnKind::Float64) {
        col.values = buffers[first_buf + 1];
        // Divides the size instead of multiplying `rows`, which comes from the stream and could
        // overflow.
        if (col.values.size() / 8 < rows) {
          return fail("column '" + field.name + "' has " + std::to_string(rows) +
                      " rows but " + std::to_string(col.values.size()) + " value bytes");
        }
      } else if (field.kind == ColumnKind::Utf8) {
        col.offsets = buffers[first_buf + 1];
        col.values = buffers[first_buf + 2];
        // With no rows the offsets buffer may be empty, so it is not looked at.
        if (rows > 0) {
          if (col.offsets.size() / 4 < rows + 1) {
            return fail("column '" + field.name + "' has " + std::to_string(rows) +
                        " rows but " + std::to_string(col.offsets.size()) + " offset bytes");
          }
          int32_t prev = 0;
          // Offsets must never fall nor pass the data, so each string lies within values. 0, 3, 3,
          // 7 over 7 bytes gives lengths 3, 0 and 4; starting from 0, `prev` also rejects a
          // negative offset.
          for (size_t i = 0; i <= rows; ++i) {
            int32_t o;
            std::memcpy(&o, col.offsets.data() + i * 4, 4);
            if (o < prev || static_cast<size_t>(o) > col.values.size()) {
              return fail("column '" + field.name + "' has an invalid offset " +
                          std::to_string(o) + " at row " + std::to_string(i) + " (" +
                          std::to_string(col.values.size()) + " data bytes)");
            }
            prev = o;
          }
        }
      }
      batch.columns.push_back(col);
    }
    return std::optional<RecordBatchView>(std::move(batch));
  }
  return std::optional<RecordBatchView>();
}

}  // namespace vexl::arrow_ipc
