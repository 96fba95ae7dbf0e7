#include "storage/lockfile.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/json_writer.h"
#include "core/text.h"
#include "core/typed_json.h"

namespace vexl {
namespace {

using json::ErrorKind;
using json::JResult;
using json::NumberToken;
using json::Reader;

constexpr mode_t kDataDirMode = 0700;
constexpr mode_t kLockCreateMode = 0666;  // before the umask; narrowed once written
constexpr mode_t kLockFileMode = 0600;

enum Field { kFormatVersion, kPid, kHostname, kOpenTsMs, kVersion, kFieldCount };
constexpr std::string_view kFieldNames[kFieldCount] = {"format_version", "pid", "hostname",
                                                       "open_ts_ms", "version"};


JResult<unsigned __int128> to_u128(Reader& r, const NumberToken& n) {
  auto refuse = [&](ErrorKind kind, std::string_view what) {
    return unexpected(r.error(kind, "invalid " + std::string(what) + ": `" + std::string(n.text) +
                                        "`, expected u128"));
  };
  if (!n.integral) return refuse(ErrorKind::InvalidType, "type: floating point");
  if (n.negative) return refuse(ErrorKind::InvalidValue, "value: integer");
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 v = 0;
  for (char c : n.text) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (kMax - d) / 10) return refuse(ErrorKind::InvalidValue, "value: integer");
    v = v * 10 + d;
  }
  return v;
}

JResult<void> read_field(Reader& r, LockMetadata& m, int f) {
  switch (f) {
    case kFormatVersion:
    case kPid: {
      VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
      VEXL_ASSIGN_OR_RETURN(uint64_t v, json::to_unsigned(r, n, UINT32_MAX, "u32"));
      (f == kPid ? m.pid : m.format_version) = static_cast<uint32_t>(v);
      return {};
    }
    case kHostname:
      return r.read_string_into(m.hostname);
    case kOpenTsMs: {
      VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
      VEXL_ASSIGN_OR_RETURN(m.open_ts_ms, to_u128(r, n));
      return {};
    }
    case kVersion:
      return r.read_string_into(m.version);
  }
  assert(false && "lock metadata field index out of range");
  return {};
}

JResult<LockMetadata> read_lock_metadata(Reader& r) {
  // format_version alone may be absent (files from before it existed).
  static constexpr json::StructShape kShape{
      "struct LockMetadata", "struct LockMetadata with 5 elements", kFieldNames,
      json::first_fields(kFieldCount) & ~(uint64_t{1} << kFormatVersion), kFieldCount};
  LockMetadata m;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) { return read_field(r, m, static_cast<int>(f)); }));
  return m;
}

// Whole seconds × 1000 + nanoseconds / 10^6 of the wall clock; 0 before the
// epoch.
unsigned __int128 wall_clock_ms() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) return 0;
  return static_cast<unsigned __int128>(ns) / 1000000;
}

VexlError io(IoError e) { return VexlError::io(std::move(e)); }

}  // namespace

std::string u128_decimal(unsigned __int128 v) {
  char buf[40];
  size_t i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

std::string lock_metadata_to_json(const LockMetadata& m) {
  std::string out = "{\n  \"format_version\": ";
  json::write_u64(out, m.format_version);
  out += ",\n  \"pid\": ";
  json::write_u64(out, m.pid);
  out += ",\n  \"hostname\": ";
  json::write_string(out, m.hostname);
  out += ",\n  \"open_ts_ms\": ";
  out += u128_decimal(m.open_ts_ms);
  out += ",\n  \"version\": ";
  json::write_string(out, m.version);
  out += "\n}";
  return out;
}

JResult<LockMetadata> parse_lock_metadata(std::string_view text) {
  Reader r(text);
  VEXL_ASSIGN_OR_RETURN(LockMetadata m, read_lock_metadata(r));
  VEXL_TRY(r.expect_end());
  return m;
}

std::string choose_lock_hostname(const char* hostname_var, const char* host_var) {
  for (const char* v : {hostname_var, host_var})
    if (v != nullptr && is_valid_utf8(v)) return v;
  return "unknown";
}

std::string lock_hostname_from_environment() {
  return choose_lock_hostname(std::getenv("HOSTNAME"), std::getenv("HOST"));
}

std::optional<LockMetadata> DataDirLock::read_existing_meta(const std::string& lock_path,
                                                            Env& env) {
  auto text = env.read_file(lock_path);
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  auto m = parse_lock_metadata(*text);
  if (!m.ok()) return std::nullopt;
  return std::move(*m);
}

Result<DataDirLock> DataDirLock::acquire(const std::string& data_dir, Env& env) {
  auto created = env.create_dirs(data_dir);
  if (!created.ok()) return unexpected(io(std::move(created).error()));
  auto narrowed = env.set_permissions(data_dir, kDataDirMode);
  if (!narrowed.ok()) return unexpected(io(std::move(narrowed).error()));
  std::string path = join_path(data_dir, kLockFileName);

  // Create the file (never truncating it) so that an unopenable path is an
  // Io error before the version test, as it is for an opener that locks the
  // very descriptor it reads through.
  {
    auto opened = env.open_writable(path, OpenOptions{true, false, false, kLockCreateMode});
    if (!opened.ok()) return unexpected(io(std::move(opened).error()));
  }

  // A newer format may give the content a meaning we do not know; refuse it
  // even when nobody holds the lock.
  if (auto existing = read_existing_meta(path, env);
      existing && existing->format_version > kLockFormatVersion) {
    return unexpected(VexlError(VexlError::IncompatibleLockVersion{
        data_dir, kLockFormatVersion, existing->format_version}));
  }

  auto locked = env.lock_file(path, kLockCreateMode);
  if (!locked.ok()) {
    IoError e = std::move(locked).error();
    if (e.os_code != EWOULDBLOCK) return unexpected(io(std::move(e)));
    // The holder may be between truncating and writing its description: that
    // reads as unreadable, which is all a refusal can honestly report.
    LockMetadata holder{kLockFormatVersion, 0, "unreadable", 0, "unreadable"};
    if (auto meta = read_existing_meta(path, env)) holder = std::move(*meta);
    return unexpected(VexlError(VexlError::LockHeldByProcess{
        data_dir, holder.pid, std::move(holder.hostname), std::move(holder.version),
        holder.open_ts_ms}));
  }
  std::unique_ptr<FileLock> file = std::move(*locked);

  LockMetadata mine{kLockFormatVersion, static_cast<uint32_t>(::getpid()),
                    lock_hostname_from_environment(), wall_clock_ms(),
                    std::string(kLockLibraryVersion)};
  // Any failure below drops `file`, which unlocks and closes it.
  auto written = file->rewrite(lock_metadata_to_json(mine));
  if (!written.ok()) return unexpected(io(std::move(written).error()));
  auto restricted = file->set_permissions(kLockFileMode);
  if (!restricted.ok()) return unexpected(io(std::move(restricted).error()));
  return DataDirLock(std::move(path), std::move(file));
}

void DataDirLock::release() {
  if (file_) {
    file_->release();
    file_.reset();
  }
}

}  // namespace vexl
