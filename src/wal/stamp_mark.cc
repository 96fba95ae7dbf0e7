#include "wal/stamp_mark.h"

#include "core/byte_io.h"

namespace vexl {

std::string StampMark::encode(std::string_view magic, HybridTimestamp stamp) {
  std::string fields;
  put_le<uint64_t>(fields, stamp.wall_ms);
  put_le<uint16_t>(fields, stamp.logical);
  return MarkFile::seal(magic, fields);
}

Expected<HybridTimestamp, std::string> StampMark::decode(std::string_view magic,
                                                         std::string_view bytes) {
  VEXL_ASSIGN_OR_RETURN(std::string_view fields, MarkFile::unseal(magic, kBytes, bytes));
  ByteReader r(fields);
  HybridTimestamp stamp;
  (void)(r.take_le(stamp.wall_ms) && r.take_le(stamp.logical));
  return stamp;
}

Expected<StampMark::Found, MarkFile::Problem> StampMark::find(std::string_view magic, Env& env,
                                                              const std::string& path,
                                                              bool listed) {
  VEXL_ASSIGN_OR_RETURN(MarkFile::Found found, MarkFile::find(env, path, listed));
  if (!found.bytes) return Found{};
  if (found.bytes->empty()) return Found{nullptr, std::nullopt, true};
  auto stamp = decode(magic, *found.bytes);
  if (!stamp.ok()) return unexpected(MarkFile::Problem{std::move(stamp).error(), {}});
  return Found{std::move(found.file), *stamp, false};
}

std::optional<HybridTimestamp> StampMark::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

IoResult<void> StampMark::raise(HybridTimestamp through) {
  std::lock_guard lock(mu_);
  if (current_ && through <= *current_) {
    if (file_.on_disk()) return {};
    through = *current_;  // what a missing or empty file stood for, now on disk
  }
  VEXL_TRY(file_.write(encode(magic_, through)));
  current_ = through;
  return {};
}

}  // namespace vexl
