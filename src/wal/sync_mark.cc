#include "wal/sync_mark.h"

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

std::string SyncMark::encode(HybridTimestamp through) {
  std::string out(kMagic);
  put_le<uint64_t>(out, through.wall_ms);
  put_le<uint16_t>(out, through.logical);
  put_le<uint16_t>(out, 0);
  put_le<uint32_t>(out, crc32_ieee(out));
  return out;
}

Expected<HybridTimestamp, std::string> SyncMark::decode(std::string_view bytes) {
  if (bytes.size() != kBytes)
    return unexpected("it holds " + std::to_string(bytes.size()) + " bytes, a mark " +
                      std::to_string(kBytes));
  ByteReader r(bytes);
  uint64_t wall = 0;
  uint16_t logical = 0, zero = 0;
  uint32_t crc = 0;
  (void)(r.skip(kMagic.size()) && r.take_le(wall) && r.take_le(logical) && r.take_le(zero) &&
         r.take_le(crc));
  const std::string_view covered = bytes.substr(0, kBytes - 4);
  if (covered.substr(0, kMagic.size()) != kMagic)
    return unexpected(std::string("it does not begin with ") + std::string(kMagic));
  if (crc32_ieee(covered) != crc) return unexpected(std::string("its CRC-32 does not match"));
  if (zero != 0) return unexpected(std::string("its bytes 18-19 are not zero"));
  return HybridTimestamp{wall, logical};
}

Expected<std::unique_ptr<SyncMark>, std::string> SyncMark::open(Env& env, const std::string& dir,
                                                                bool listed) {
  const std::string path = join_path(dir, kFileName);
  auto none = [&] {
    return std::unique_ptr<SyncMark>(new SyncMark(env, path, nullptr, std::nullopt));
  };
  if (!listed) return none();
  // Opened as it will be written (never through a link, never anything but
  // a regular file), and read through that same check.
  OpenOptions o;
  o.create = false;
  auto file = env.open_writable(path, o);
  if (!file.ok()) {
    if (file.error().os_code == ENOENT) return none();  // gone since the listing
    return unexpected(not_a_mark(file.error()));
  }
  if ((*file)->size() == 0) return none();
  auto bytes = env.read_file(path);
  if (!bytes.ok()) return unexpected(not_a_mark(bytes.error()));
  auto through = decode(*bytes);
  if (!through.ok()) return unexpected(std::move(through).error());
  return std::unique_ptr<SyncMark>(new SyncMark(env, path, std::move(file).value(), *through));
}

std::optional<HybridTimestamp> SyncMark::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

IoResult<void> SyncMark::create_locked(HybridTimestamp through) {
  // Whole and durable under its name before anything relies on it: a name
  // whose first bytes never reached the disk would read as damage.
  VEXL_TRY(write_file_atomic(env_, path_, encode(through), path_ + ".tmp", kMarkMode));
  OpenOptions o;
  o.create = false;
  VEXL_ASSIGN_OR_RETURN(file_, env_.open_writable(path_, o));
  return {};
}

IoResult<void> SyncMark::raise(HybridTimestamp through) {
  std::lock_guard lock(mu_);
  if (current_ && through <= *current_) return {};
  if (!file_) {
    VEXL_TRY(create_locked(through));
  } else {
    // In place, one write within one block, then flushed: a power loss
    // leaves the old mark or this one.
    VEXL_TRY(file_->write_at(0, encode(through)));
    VEXL_TRY(file_->sync());
  }
  current_ = through;
  return {};
}

}  // namespace vexl
