#include "wal/stamp_mark.h"

#include <cerrno>

#include "core/byte_io.h"
#include "wal/wal_frame.h"

namespace vexl {
namespace {

constexpr mode_t kMarkMode = 0600;

// What stands at the mark's name when it cannot be opened as a file.
std::string not_a_mark(const IoError& e) {
  if (e.os_code == ELOOP) return "a symbolic link";
  if (e.os_code == EISDIR) return "a directory";
  if (is_not_a_regular_file(e)) return "not a regular file";
  return "it cannot be opened: " + e.to_string();
}

}  // namespace

std::string StampMark::encode(std::string_view magic, HybridTimestamp stamp) {
  std::string out(magic);
  put_le<uint64_t>(out, stamp.wall_ms);
  put_le<uint16_t>(out, stamp.logical);
  put_le<uint16_t>(out, 0);
  put_le<uint32_t>(out, crc32_ieee(out));
  return out;
}

Expected<HybridTimestamp, std::string> StampMark::decode(std::string_view magic,
                                                         std::string_view bytes) {
  if (bytes.size() != kBytes)
    return unexpected("it holds " + std::to_string(bytes.size()) + " bytes, a mark " +
                      std::to_string(kBytes));
  ByteReader r(bytes);
  uint64_t wall = 0;
  uint16_t logical = 0, zero = 0;
  uint32_t crc = 0;
  (void)(r.skip(magic.size()) && r.take_le(wall) && r.take_le(logical) && r.take_le(zero) &&
         r.take_le(crc));
  const std::string_view covered = bytes.substr(0, kBytes - 4);
  if (covered.substr(0, magic.size()) != magic)
    return unexpected(std::string("it does not begin with ") + std::string(magic));
  if (crc32_ieee(covered) != crc) return unexpected(std::string("its CRC-32 does not match"));
  if (zero != 0) return unexpected(std::string("its bytes 18-19 are not zero"));
  return HybridTimestamp{wall, logical};
}

Expected<StampMark::Found, std::string> StampMark::find(std::string_view magic, Env& env,
                                                        const std::string& path, bool listed) {
  if (!listed) return Found{};
  // Opened as it will be written (never through a link, never anything but
  // a regular file), and read through that same check.
  OpenOptions o;
  o.create = false;
  auto file = env.open_writable(path, o);
  if (!file.ok()) {
    if (file.error().os_code == ENOENT) return Found{};  // gone since the listing
    return unexpected(not_a_mark(file.error()));
  }
  if ((*file)->size() == 0) return Found{nullptr, std::nullopt, true};
  auto bytes = env.read_file(path);
  if (!bytes.ok()) return unexpected(not_a_mark(bytes.error()));
  auto stamp = decode(magic, *bytes);
  if (!stamp.ok()) return unexpected(std::move(stamp).error());
  return Found{std::move(file).value(), *stamp, false};
}

std::optional<HybridTimestamp> StampMark::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

IoResult<void> StampMark::create_locked(HybridTimestamp through) {
  // Whole and durable under its name before anything relies on it: a name
  // whose first bytes never reached the disk would read as damage.
  VEXL_TRY(write_file_atomic(env_, path_, encode(magic_, through), path_ + ".tmp", kMarkMode));
  OpenOptions o;
  o.create = false;
  VEXL_ASSIGN_OR_RETURN(file_, env_.open_writable(path_, o));
  return {};
}

IoResult<void> StampMark::raise(HybridTimestamp through) {
  std::lock_guard lock(mu_);
  if (current_ && through <= *current_) {
    if (file_) return {};
    through = *current_;  // what a missing or empty file stood for, now on disk
  }
  if (!file_) {
    VEXL_TRY(create_locked(through));
  } else {
    // In place, one write within one block, then flushed: a power loss
    // leaves the old mark or this one.
    VEXL_TRY(file_->write_at(0, encode(magic_, through)));
    VEXL_TRY(file_->sync());
  }
  current_ = through;
  return {};
}

}  // namespace vexl
