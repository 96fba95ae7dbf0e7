// SstError: the error of the table files, atomic file replacement and the
// manifest's persist. It reaches the engine as Internal ("sstable write: {}").
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/result.h"

namespace vexl {

class SstError {
 public:
  struct InvalidMagic {
    std::array<uint8_t, 8> found;
  };
  struct VersionMismatch {
    uint32_t expected, found;
  };
  struct CrcMismatch {
    uint32_t expected, found;
  };
  struct UnexpectedEof {
    uint64_t position;
  };
  struct Decompress {
    std::string message;
  };
  struct Json {
    std::string message;
  };
  struct Columnar {
    std::string message;
  };
  struct Io {
    IoError error;
  };
  // Two records of one table with one event id (positions in file order).
  // No writer makes such a table: a flush writes one version per id and a
  // compaction merges to one, so it is damage or an edit.
  struct DuplicateId {
    std::string event_id;
    uint64_t first, second;
  };
  using Variant = std::variant<InvalidMagic, VersionMismatch, CrcMismatch, UnexpectedEof,
                               Decompress, Json, Columnar, Io, DuplicateId>;

  template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, SstError>>>
  SstError(V v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  std::string message() const {
    struct Visitor {
      std::string operator()(const InvalidMagic& e) const {
        std::string s = "invalid magic: expected VEXLSST1, got [";
        for (size_t i = 0; i < e.found.size(); ++i) {
          if (i) s += ", ";
          s += std::to_string(e.found[i]);
        }
        return s + "]";
      }
      std::string operator()(const VersionMismatch& e) const {
        return "version mismatch: expected " + std::to_string(e.expected) + ", got " +
               std::to_string(e.found);
      }
      std::string operator()(const CrcMismatch& e) const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "crc32 mismatch: expected %08x, got %08x", e.expected,
                      e.found);
        return buf;
      }
      std::string operator()(const UnexpectedEof& e) const {
        return "unexpected EOF reading SSTable at byte " + std::to_string(e.position);
      }
      std::string operator()(const Decompress& e) const {
        return "lz4 decompression failed: " + e.message;
      }
      std::string operator()(const Json& e) const { return "json encode/decode failed: " + e.message; }
      std::string operator()(const Columnar& e) const {
        return "arrow columnar encode/decode failed: " + e.message;
      }
      std::string operator()(const Io& e) const { return "io error: " + e.error.to_string(); }
      std::string operator()(const DuplicateId& e) const {
        return "duplicate event id " + e.event_id + ": records " + std::to_string(e.first) +
               " and " + std::to_string(e.second) + " of the table both hold it";
      }
    };
    return std::visit(Visitor{}, v_);
  }

 private:
  Variant v_;
};

template <class T>
using SstResult = Expected<T, SstError>;

}  // namespace vexl
