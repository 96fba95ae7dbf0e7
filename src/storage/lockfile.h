// The data-directory lock: one data directory belongs to one open store at a
// time. The store takes an exclusive, non-blocking advisory lock (flock) on
// `<data_dir>/LOCK` before it touches anything else in the directory and
// keeps it for its whole life. The file also describes its holder, so that a
// refused opener can say who holds the directory. Exclusion rests on the
// operating system's lock alone: the content decides nothing except the
// refusal of a newer lock-file format.
//
// LOCK file format (UTF-8 JSON text, two-space pretty form, members in this
// order, written by `lock_metadata_to_json`):
//
//   byte-exact layout              type               written value
//   {\n
//     "format_version": N,\n      u32                1
//     "pid": N,\n                 u32                the holder's process id
//     "hostname": "S",\n          string             HOSTNAME, HOST or "unknown"
//     "open_ts_ms": N,\n          u128               wall-clock ms at acquisition
//     "version": "S"\n            string             the library version "0.2.14"
//   }                              (no line feed after the closing brace)
//
// Numbers are plain decimal integers. Strings escape quotation mark and
// backslash, use \b \f \n \r \t, write other characters below U+0020 as
// \u00xx and every other character (non-ASCII included) as its UTF-8 bytes.
//
// The reader is more lenient than the writer: members in any order, unknown
// members skipped, any JSON whitespace, a missing `format_version` read as 1,
// and the array form [format_version, pid, hostname, open_ts_ms, version]
// (exactly five values). It refuses a repeated member, a missing required
// member, a value of the wrong type, null, a fraction or exponent, a
// negative or out-of-range number, text that is not UTF-8 and anything but
// whitespace after the document.
//
// The file is never flushed to stable storage: a crash loses at most the
// holder description, and the lock itself dies with its process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace vexl {

inline constexpr uint32_t kLockFormatVersion = 1;
inline constexpr std::string_view kLockLibraryVersion = "0.2.14";
inline constexpr std::string_view kLockFileName = "LOCK";

struct LockMetadata {
  uint32_t format_version = kLockFormatVersion;
  uint32_t pid = 0;
  std::string hostname;
  unsigned __int128 open_ts_ms = 0;
  std::string version;

  friend bool operator==(const LockMetadata&, const LockMetadata&) = default;
};

// The pretty JSON text above; cannot fail.
std::string lock_metadata_to_json(const LockMetadata& m);
json::JResult<LockMetadata> parse_lock_metadata(std::string_view text);

// The first of the two variables that is set and valid UTF-8 (an empty value
// counts as set), else "unknown". Null means unset.
std::string choose_lock_hostname(const char* hostname_var, const char* host_var);
// choose_lock_hostname over the environment's HOSTNAME and HOST.
std::string lock_hostname_from_environment();

// Decimal text of a 128-bit unsigned integer.
std::string u128_decimal(unsigned __int128 v);

class DataDirLock {
 public:
  // Creates the data directory (mode 0700), refuses a LOCK file whose format
  // is newer than ours (before locking, so even an unheld one), takes the
  // lock and writes this process's description into LOCK (mode 0600).
  // Errors: Io, IncompatibleLockVersion, LockHeldByProcess. On every error no
  // lock remains held.
  static Result<DataDirLock> acquire(const std::string& data_dir, Env& env = Env::posix());

  // The description in the file at `lock_path`; absent when the file cannot
  // be read, is not UTF-8 or does not parse. Never changes the file.
  static std::optional<LockMetadata> read_existing_meta(const std::string& lock_path,
                                                        Env& env = Env::posix());

  DataDirLock(DataDirLock&&) noexcept = default;
  // Releases the lock held by this object before taking over `other`'s.
  DataDirLock& operator=(DataDirLock&&) noexcept = default;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock() { release(); }

  // Unlocks and closes the file, leaving it (and its description) in place.
  // Idempotent; also done on destruction.
  void release();
  bool held() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  DataDirLock(std::string path, std::unique_ptr<FileLock> file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  std::unique_ptr<FileLock> file_;
};

}  // namespace vexl
