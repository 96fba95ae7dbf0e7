#include "embedding/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/error.h"
#include "core/json_reader.h"

namespace vexl {

namespace {

struct DtypeInfo {
  std::string_view name;
  SafetensorsDtype dtype;
  size_t size;
};

constexpr std::array<DtypeInfo, 15> kDtypes = {{
    {"BOOL", SafetensorsDtype::Bool, 1},
    {"U8", SafetensorsDtype::U8, 1},
    {"I8", SafetensorsDtype::I8, 1},
    {"F8_E5M2", SafetensorsDtype::F8_E5M2, 1},
    {"F8_E4M3", SafetensorsDtype::F8_E4M3, 1},
    {"I16", SafetensorsDtype::I16, 2},
    {"U16", SafetensorsDtype::U16, 2},
    {"F16", SafetensorsDtype::F16, 2},
    {"BF16", SafetensorsDtype::BF16, 2},
    {"I32", SafetensorsDtype::I32, 4},
    {"U32", SafetensorsDtype::U32, 4},
    {"F32", SafetensorsDtype::F32, 4},
    {"F64", SafetensorsDtype::F64, 8},
    {"I64", SafetensorsDtype::I64, 8},
    {"U64", SafetensorsDtype::U64, 8},
}};

// A header larger than this is refused before it is read: real headers are
// a few hundred bytes per tensor.
constexpr uint64_t kMaxHeaderBytes = 100u << 20;
// Dimensions per tensor; more is taken as a hostile header.
constexpr size_t kMaxRank = 16;

std::string shape_text(std::span<const uint64_t> shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

using Error = SafetensorsFile::Error;

Expected<uint64_t, Error> read_u64(json::Reader& r, const std::string& where) {
  auto n = r.read_number();
  if (!n.ok()) return unexpected(where + ": " + n.error().to_string());
  auto v = json::to_unsigned(r, *n, UINT64_MAX, "an unsigned integer");
  if (!v.ok()) return unexpected(where + ": " + v.error().to_string());
  return *v;
}

Expected<std::vector<uint64_t>, Error> read_u64_list(json::Reader& r, const std::string& where,
                                                     size_t max_len) {
  std::vector<uint64_t> out;
  auto b = r.begin_array();
  if (!b.ok()) return unexpected(where + ": " + b.error().to_string());
  while (true) {
    auto more = r.next_element();
    if (!more.ok()) return unexpected(where + ": " + more.error().to_string());
    if (!*more) break;
    if (out.size() == max_len)
      return unexpected(where + ": more than " + std::to_string(max_len) + " elements");
    VEXL_ASSIGN_OR_RETURN(uint64_t v, read_u64(r, where));
    out.push_back(v);
  }
  return out;
}

Expected<SafetensorsTensor, Error> read_tensor(json::Reader& r, const std::string& where) {
  auto b = r.begin_object();
  if (!b.ok()) return unexpected(where + ": " + b.error().to_string());
  bool have_dtype = false, have_shape = false, have_offsets = false;
  SafetensorsTensor t{};
  std::string_view key;
  while (true) {
    auto more = r.next_key(key);
    if (!more.ok()) return unexpected(where + ": " + more.error().to_string());
    if (!*more) break;
    if (key == "dtype") {
      if (have_dtype) return unexpected(where + ": field `dtype` given twice");
      auto s = r.read_string();
      if (!s.ok()) return unexpected(where + ": dtype: " + s.error().to_string());
      auto it = std::find_if(kDtypes.begin(), kDtypes.end(),
                             [&](const DtypeInfo& d) { return d.name == *s; });
      if (it == kDtypes.end()) return unexpected(where + ": unknown dtype \"" + *s + "\"");
      t.dtype = it->dtype;
      have_dtype = true;
    } else if (key == "shape") {
      if (have_shape) return unexpected(where + ": field `shape` given twice");
      VEXL_ASSIGN_OR_RETURN(t.shape, read_u64_list(r, where + ": shape", kMaxRank));
      have_shape = true;
    } else if (key == "data_offsets") {
      if (have_offsets) return unexpected(where + ": field `data_offsets` given twice");
      VEXL_ASSIGN_OR_RETURN(auto offs, read_u64_list(r, where + ": data_offsets", 2));
      if (offs.size() != 2) return unexpected(where + ": data_offsets must hold 2 numbers");
      t.begin = offs[0];
      t.end = offs[1];
      have_offsets = true;
    } else {
      auto s = r.skip_value();
      if (!s.ok()) return unexpected(where + ": " + s.error().to_string());
    }
  }
  if (!have_dtype) return unexpected(where + ": missing field `dtype`");
  if (!have_shape) return unexpected(where + ": missing field `shape`");
  if (!have_offsets) return unexpected(where + ": missing field `data_offsets`");
  return t;
}

}  // namespace

std::string_view safetensors_dtype_name(SafetensorsDtype d) {
  return kDtypes[static_cast<size_t>(d)].name;
}
size_t safetensors_dtype_size(SafetensorsDtype d) { return kDtypes[static_cast<size_t>(d)].size; }

SafetensorsFile::~SafetensorsFile() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

Expected<std::unique_ptr<SafetensorsFile>, Error> SafetensorsFile::open(const std::string& path) {
  // The mapping needs a file descriptor, which the Env layer does not hand
  // out; the file is only read, so nothing here bypasses its write rules.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(path + ": " + IoError::from_errno(errno).to_string());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return unexpected(path + ": " + IoError::from_errno(e).to_string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(path + ": not a regular file");
  }
  std::unique_ptr<SafetensorsFile> f(new SafetensorsFile());
  f->name_ = path;
  f->size_ = static_cast<size_t>(st.st_size);
  if (f->size_ > 0) {
    void* m = ::mmap(nullptr, f->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return unexpected(path + ": mmap: " + IoError::from_errno(e).to_string());
    }
    f->map_ = m;
    f->base_ = static_cast<const uint8_t*>(m);
  }
  ::close(fd);
  return parse(std::move(f));
}

Expected<std::unique_ptr<SafetensorsFile>, Error> SafetensorsFile::from_bytes(
    std::string_view bytes, std::string name) {
  std::unique_ptr<SafetensorsFile> f(new SafetensorsFile());
  f->name_ = std::move(name);
  f->base_ = reinterpret_cast<const uint8_t*>(bytes.data());
  f->size_ = bytes.size();
  return parse(std::move(f));
}

Expected<std::unique_ptr<SafetensorsFile>, Error> SafetensorsFile::parse(
    std::unique_ptr<SafetensorsFile> f) {
  const std::string& nm = f->name_;
  if (f->size_ < 8)
    return unexpected(nm + ": file of " + std::to_string(f->size_) +
                      " bytes is too short for the 8-byte header length");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | f->base_[i];
  if (n > kMaxHeaderBytes)
    return unexpected(nm + ": header length " + std::to_string(n) + " exceeds the limit of " +
                      std::to_string(kMaxHeaderBytes) + " bytes");
  if (n > f->size_ - 8)
    return unexpected(nm + ": header length " + std::to_string(n) + " exceeds the " +
                      std::to_string(f->size_ - 8) + " bytes after the length field");
  f->data_start_ = 8 + static_cast<size_t>(n);
  const uint64_t data_len = f->size_ - f->data_start_;
  std::string_view header(reinterpret_cast<const char*>(f->base_ + 8), static_cast<size_t>(n));

  json::Reader r(header);
  auto b = r.begin_object();
  if (!b.ok()) return unexpected(nm + ": header: " + b.error().to_string());
  std::string_view key;
  bool have_meta = false;
  while (true) {
    auto more = r.next_key(key);
    if (!more.ok()) return unexpected(nm + ": header: " + more.error().to_string());
    if (!*more) break;
    std::string name(key);
    if (name == "__metadata__") {
      if (have_meta) return unexpected(nm + ": header: `__metadata__` given twice");
      have_meta = true;
      auto mb = r.begin_object();
      if (!mb.ok()) return unexpected(nm + ": __metadata__: " + mb.error().to_string());
      while (true) {
        auto mm = r.next_key(key);
        if (!mm.ok()) return unexpected(nm + ": __metadata__: " + mm.error().to_string());
        if (!*mm) break;
        std::string mk(key);
        auto v = r.read_string();
        if (!v.ok()) return unexpected(nm + ": __metadata__: " + v.error().to_string());
        f->metadata_[mk] = std::move(*v);
      }
      continue;
    }
    const std::string where = nm + ": tensor \"" + name + "\"";
    if (f->tensors_.count(name)) return unexpected(where + " given twice");
    VEXL_ASSIGN_OR_RETURN(SafetensorsTensor t, read_tensor(r, where));
    // Element and byte counts, refusing any product that overflows 64 bits.
    uint64_t bytes = safetensors_dtype_size(t.dtype);
    for (uint64_t d : t.shape) {
      if (d != 0 && bytes > UINT64_MAX / d)
        return unexpected(where + ": shape " + shape_text(t.shape) + " overflows");
      bytes *= d;
    }
    if (t.begin > t.end)
      return unexpected(where + ": data_offsets [" + std::to_string(t.begin) + ", " +
                        std::to_string(t.end) + "] run backwards");
    if (t.end > data_len)
      return unexpected(where + ": data_offsets [" + std::to_string(t.begin) + ", " +
                        std::to_string(t.end) + "] exceed the data region of " +
                        std::to_string(data_len) + " bytes");
    if (t.end - t.begin != bytes)
      return unexpected(where + ": data_offsets [" + std::to_string(t.begin) + ", " +
                        std::to_string(t.end) + "] hold " + std::to_string(t.end - t.begin) +
                        " bytes but " + std::string(safetensors_dtype_name(t.dtype)) + " " +
                        shape_text(t.shape) + " needs " + std::to_string(bytes));
    f->tensors_.emplace(std::move(name), std::move(t));
  }
  auto e = r.expect_end();
  if (!e.ok()) return unexpected(nm + ": header: " + e.error().to_string());

  // No two tensors may share bytes.
  std::vector<std::pair<const std::string*, const SafetensorsTensor*>> by_offset;
  for (const auto& [k, t] : f->tensors_)
    if (t.end > t.begin) by_offset.emplace_back(&k, &t);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const auto& a, const auto& b) { return a.second->begin < b.second->begin; });
  for (size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i].second->begin < by_offset[i - 1].second->end)
      return unexpected(nm + ": tensors \"" + *by_offset[i - 1].first + "\" and \"" +
                        *by_offset[i].first + "\" overlap");
  }
  return f;
}

Expected<std::span<const float>, Error> SafetensorsFile::f32(std::string_view name,
                                                             std::span<const uint64_t> shape) {
  auto it = tensors_.find(name);
  if (it == tensors_.end())
    return unexpected(name_ + ": tensor \"" + std::string(name) + "\" is missing");
  const SafetensorsTensor& t = it->second;
  const std::string where = name_ + ": tensor \"" + std::string(name) + "\"";
  if (t.dtype != SafetensorsDtype::F32)
    return unexpected(where + " has dtype " + std::string(safetensors_dtype_name(t.dtype)) +
                      ", expected F32");
  if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end()))
    return unexpected(where + " has shape " + shape_text(t.shape) + ", expected " +
                      shape_text(shape));
  const size_t count = static_cast<size_t>((t.end - t.begin) / sizeof(float));
  const uint8_t* p = base_ + data_start_ + t.begin;
  if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0)
    return std::span<const float>(reinterpret_cast<const float*>(p), count);
  auto copy = std::make_unique<float[]>(count);
  std::memcpy(copy.get(), p, count * sizeof(float));
  std::span<const float> out(copy.get(), count);
  aligned_copies_.push_back(std::move(copy));
  return out;
}

}  // namespace vexl
