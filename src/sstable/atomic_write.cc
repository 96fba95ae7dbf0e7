#include "sstable/atomic_write.h"

#include "core/text.h"

namespace vexl {
namespace {

struct PathParts {
  std::string parent;  // "." for a bare name
  size_t name_begin = 0;
  size_t name_end = 0;
};

SstError io(std::string text) { return SstError::Io{IoError{0, std::move(text)}}; }
SstError io(IoError e) { return SstError::Io{std::move(e)}; }

// Splits off the final component, ignoring trailing slashes. Returns false
// for a path with no parent (empty, or only slashes).
bool split_path(const std::string& path, PathParts& out) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return false;
  size_t slash = path.find_last_of('/', end - 1);
  out.name_end = end;
  if (slash == std::string::npos) {
    out.parent = ".";
    out.name_begin = 0;
    return true;
  }
  out.name_begin = slash + 1;
  size_t pend = slash;
  while (pend > 0 && path[pend - 1] == '/') --pend;
  out.parent = pend == 0 ? std::string("/") : path.substr(0, pend);
  return true;
}

// Replaces each maximal invalid UTF-8 subsequence by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    size_t good = 0;
    if (len == 1) {
      good = 1;
    } else if (len > 1) {
      good = 1;
      for (size_t k = 1; k < len && i + k < s.size(); ++k) {
        auto d = static_cast<uint8_t>(s[i + k]);
        uint8_t lo = 0x80, hi = 0xBF;
        if (k == 1 && c == 0xE0) lo = 0xA0;
        if (k == 1 && c == 0xED) hi = 0x9F;
        if (k == 1 && c == 0xF0) lo = 0x90;
        if (k == 1 && c == 0xF4) hi = 0x8F;
        if (d < lo || d > hi) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace

std::string atomic_write_temp_path(const std::string& path) {
  PathParts p;
  if (!split_path(path, p)) return "";
  std::string_view name(path.data() + p.name_begin, p.name_end - p.name_begin);
  if (name == "." || name == "..") return "";
  return path.substr(0, p.name_begin) + utf8_lossy(name) + ".tmp";
}

SstResult<void> atomic_write(const std::string& path, std::string_view bytes, Env& env) {
  PathParts p;
  if (!split_path(path, p)) return unexpected(io("path has no parent"));
  std::string tmp = atomic_write_temp_path(path);
  if (tmp.empty()) return unexpected(io("path has no file name: " + path));
  if (auto r = env.create_dirs(p.parent, 0777); !r) return unexpected(io(std::move(r).error()));
  {
    auto f = env.open_writable(tmp, OpenOptions{.create = true, .truncate = true, .mode = 0666});
    if (!f) return unexpected(io(std::move(f).error()));
    // A failed write or flush (a full disk) removes the temporary: it
    // holds nothing anybody will read.
    auto written = (*f)->append(bytes);
    if (written) written = (*f)->sync();
    if (!written) {
      f->reset();
      (void)env.remove(tmp);
      return unexpected(io(std::move(written).error()));
    }
    // The file closes here; a close error is not reported, the flush above
    // already made the bytes durable.
  }
  if (auto r = env.rename(tmp, path); !r) {
    (void)env.remove(tmp);
    return unexpected(io(std::move(r).error()));
  }
  // Callers (log truncation after a flush) rely on the rename being durable
  // once this returns, so a failed directory flush is a failure.
  if (auto r = env.sync_dir(p.parent); !r) return unexpected(io(std::move(r).error()));
  return {};
}

}  // namespace vexl
