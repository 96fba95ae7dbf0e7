#include "wal/sync_mark.h"

#include "core/byte_io.h"
#include "wal/wal_frame.h"

namespace vexl {

std::string SyncMark::encode(HybridTimestamp through) {
  std::string out(kMagic);
  put_le<uint64_t>(out, through.wall_ms);
  put_le<uint16_t>(out, through.logical);
  put_le<uint16_t>(out, 0);
  put_le<uint32_t>(out, crc32_ieee(out));
  return out;
}

std::optional<HybridTimestamp> SyncMark::read(Env& env, const std::string& dir) {
  auto bytes = env.read_file(join_path(dir, kFileName));
  if (!bytes.ok() || bytes->size() != kBytes) return std::nullopt;
  ByteReader r(*bytes);
  uint64_t wall = 0;
  uint16_t logical = 0, zero = 0;
  uint32_t crc = 0;
  if (!r.skip(kMagic.size()) || !r.take_le(wall) || !r.take_le(logical) || !r.take_le(zero) ||
      !r.take_le(crc))
    return std::nullopt;
  const std::string_view covered = std::string_view(*bytes).substr(0, kBytes - 4);
  if (covered.substr(0, kMagic.size()) != kMagic || zero != 0 || crc32_ieee(covered) != crc)
    return std::nullopt;
  return HybridTimestamp{wall, logical};
}

std::optional<HybridTimestamp> SyncMark::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

IoResult<void> SyncMark::raise(HybridTimestamp through) {
  std::lock_guard lock(mu_);
  if (current_ && through <= *current_) return {};
  if (!file_) {
    OpenOptions o;
    o.mode = 0600;
    VEXL_ASSIGN_OR_RETURN(file_, env_.open_writable(path_, o));
  }
  // In place, one write: a torn or lost write leaves a mark that does not
  // read (the CRC), never a wrong one.
  VEXL_TRY(file_->write_at(0, encode(through)));
  current_ = through;
  return {};
}

}  // namespace vexl
