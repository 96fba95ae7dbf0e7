#include "wal/mark_file.h"

#include <cerrno>

#include "core/byte_io.h"
#include "wal/wal_frame.h"

namespace vexl {
namespace {

constexpr mode_t kMarkMode = 0600;
constexpr size_t kMagicBytes = 8;
// Two zero bytes and the CRC-32 close every mark.
constexpr size_t kTrailerBytes = 6;
// A write within the first sector of a file reaches the disk whole or not
// at all.
constexpr size_t kSectorBytes = 512;

// What stands at the mark's name when it cannot be opened as a file: only
// something other than a regular file is damage.
MarkFile::Problem cannot_open(const IoError& e) {
  if (e.os_code == ELOOP) return {"a symbolic link", {}};
  if (e.os_code == EISDIR) return {"a directory", {}};
  if (is_not_a_regular_file(e)) return {"not a regular file", {}};
  return {{}, e};
}

}  // namespace

std::string MarkFile::Problem::said() const {
  if (!error) return "is damaged (" + damage + ")";
  return "cannot be opened for writing (" + error->to_string() + "), though it may be intact: " +
         remedy(*error, MetBy::Open);
}

std::string MarkFile::remedy(const IoError& e, MetBy by) {
  // Once the cause is gone, a compaction is retried by the next drain that
  // flushes: the store goes on taking writes meanwhile.
  const std::string then = by == MetBy::Open
                               ? ""
                               : "; the next drain that flushes compacts then, with nothing to "
                                 "reopen";
  switch (e.os_code) {
    case EACCES:
    case EPERM:
      return "the store's user may not write it; give that user write access to it, or clear "
             "its immutable attribute (chattr -i)" +
             (by == MetBy::Open ? std::string(", and open again") : then);
    case EROFS:
    case EIO:
      return "the file system is read-only or failing, as after an I/O error; copy the whole "
             "data directory to a healthy disk while it still reads, and open the copy (README, "
             "\"After an I/O error\")";
    case ENOSPC:
    case EDQUOT:
      return "the disk is full; free some space" + then;
    default:
      return "check the file's permissions and the disk" + then;
  }
}

std::string MarkFile::seal(std::string_view magic, std::string_view fields) {
  std::string out(magic);
  out += fields;
  put_le<uint16_t>(out, 0);
  put_le<uint32_t>(out, crc32_ieee(out));
  return out;
}

Expected<std::string_view, std::string> MarkFile::unseal(std::string_view magic, size_t size,
                                                         std::string_view bytes) {
  if (bytes.size() != size)
    return unexpected("it holds " + std::to_string(bytes.size()) + " bytes, a mark " +
                      std::to_string(size));
  return unseal_growing(magic, size, bytes);
}

Expected<std::string_view, std::string> MarkFile::unseal_growing(std::string_view magic,
                                                                 size_t min_size,
                                                                 std::string_view bytes) {
  if (bytes.size() < min_size)
    return unexpected("it holds " + std::to_string(bytes.size()) + " bytes, a mark at least " +
                      std::to_string(min_size));
  const size_t size = bytes.size();
  const std::string_view covered = bytes.substr(0, size - 4);
  if (covered.substr(0, magic.size()) != magic)
    return unexpected(std::string("it does not begin with ") + std::string(magic));
  ByteReader r(bytes.substr(size - kTrailerBytes));
  uint16_t zero = 0;
  uint32_t crc = 0;
  (void)(r.take_le(zero) && r.take_le(crc));
  if (crc32_ieee(covered) != crc) return unexpected(std::string("its CRC-32 does not match"));
  if (zero != 0)
    return unexpected("its bytes " + std::to_string(size - kTrailerBytes) + "-" +
                      std::to_string(size - kTrailerBytes + 1) + " are not zero");
  return bytes.substr(kMagicBytes, size - kMagicBytes - kTrailerBytes);
}

Expected<MarkFile::Found, MarkFile::Problem> MarkFile::find(Env& env, const std::string& path,
                                                            bool listed) {
  if (!listed) return Found{};
  // Opened as it will be written (never through a link, never anything but
  // a regular file), and read through that same check.
  OpenOptions o;
  o.create = false;
  auto file = env.open_writable(path, o);
  if (!file.ok()) {
    if (file.error().os_code == ENOENT) return Found{};  // gone since the listing
    return unexpected(cannot_open(file.error()));
  }
  if ((*file)->size() == 0) return Found{nullptr, std::string()};
  auto bytes = env.read_file(path);
  if (!bytes.ok()) return unexpected(cannot_open(bytes.error()));
  return Found{std::move(file).value(), std::move(bytes).value()};
}

IoResult<void> MarkFile::write(std::string_view bytes) {
  if (file_ && bytes.size() == file_->size() && bytes.size() <= kSectorBytes) {
    // In place, one write within one sector, then flushed: a power loss
    // leaves the old mark or this one.
    VEXL_TRY(file_->write_at(0, bytes));
    return file_->sync();
  }
  // Whole and durable under its name before anything relies on it: a name
  // whose first bytes never reached the disk, or a mark written over
  // sectors of which a power loss kept some, would read as damage.
  file_.reset();
  VEXL_TRY(write_file_atomic(env_, path_, bytes, path_ + ".tmp", kMarkMode));
  OpenOptions o;
  o.create = false;
  VEXL_ASSIGN_OR_RETURN(file_, env_.open_writable(path_, o));
  return {};
}

}  // namespace vexl
