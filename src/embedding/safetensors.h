// SafetensorsFile: a read-only, memory-mapped safetensors weight file.
//
// File layout (all integers little-endian):
//   bytes 0..8        u64 N: length of the header
//   bytes 8..8+N      header: a UTF-8 JSON object; each member names one
//                     tensor: {"dtype": "F32", "shape": [d0, d1, ...],
//                     "data_offsets": [begin, end]}; an optional member
//                     "__metadata__" maps strings to strings
//   bytes 8+N..       data region; a tensor's bytes are
//                     [8+N+begin, 8+N+end), row-major, little-endian
//
// Opening checks everything the header claims before any tensor byte of
// the mapping is read: the header length against the file size, the JSON,
// every dtype (known names only), every shape (element count and byte
// count without overflow), every data_offsets range (begin <= end, inside
// the data region, byte count equal to what dtype and shape need, no two
// ranges overlapping) and tensor names given once. A hostile or truncated
// file is refused with a message; it never makes a reader step outside the
// mapping.
//
// The file is mapped rather than read: the weights stay in the page cache
// and are shared by every process that maps them. Replacing the file in
// place while it is mapped is not supported (the cache only ever renames a
// new file over an old one, which leaves the mapping intact).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vexl {

enum class SafetensorsDtype : uint8_t {
  Bool,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64,
};

std::string_view safetensors_dtype_name(SafetensorsDtype d);
size_t safetensors_dtype_size(SafetensorsDtype d);

struct SafetensorsTensor {
  SafetensorsDtype dtype;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // byte offsets into the data region
  uint64_t end = 0;
};

class SafetensorsFile {
 public:
  // Errors are messages naming the file and the offending tensor or field.
  using Error = std::string;

  static Expected<std::unique_ptr<SafetensorsFile>, Error> open(const std::string& path);
  // The same checks over bytes in memory (the caller keeps them alive).
  static Expected<std::unique_ptr<SafetensorsFile>, Error> from_bytes(std::string_view bytes,
                                                                      std::string name);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::map<std::string, SafetensorsTensor, std::less<>>& tensors() const {
    return tensors_;
  }
  const std::map<std::string, std::string, std::less<>>& metadata() const { return metadata_; }

  // The elements of an F32 tensor whose shape equals `shape` exactly. A
  // tensor whose bytes are not 4-aligned in memory is copied once into an
  // aligned buffer owned by this object.
  Expected<std::span<const float>, Error> f32(std::string_view name,
                                              std::span<const uint64_t> shape);

 private:
  SafetensorsFile() = default;
  static Expected<std::unique_ptr<SafetensorsFile>, Error> parse(std::unique_ptr<SafetensorsFile> f);

  std::string name_;
  const uint8_t* base_ = nullptr;  // whole file
  size_t size_ = 0;
  void* map_ = nullptr;  // non-null when base_ is our mapping
  size_t data_start_ = 0;
  std::map<std::string, SafetensorsTensor, std::less<>> tensors_;
  std::map<std::string, std::string, std::less<>> metadata_;
  std::vector<std::unique_ptr<float[]>> aligned_copies_;
};

}  // namespace vexl
