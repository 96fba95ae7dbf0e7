#include "mvcc/persistent_hlc_clock.h"

#include <optional>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/typed_json.h"

namespace vexl {
namespace {

constexpr uint64_t kMaxAheadMs = HlcClock::kMaxAheadMs;

// The watermark as read; format_version is checked for range and dropped.
json::JResult<HybridTimestamp> read_watermark_value(json::Reader& r) {
  static constexpr std::string_view kNames[] = {"wall_ms", "logical", "format_version"};
  static constexpr json::StructShape kShape{"struct HlcWatermark",
                                            "struct HlcWatermark with 3 elements", kNames,
                                            json::first_fields(3), 3};
  HybridTimestamp ts;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) -> json::JResult<void> {
    switch (f) {
      case 0: {
        VEXL_ASSIGN_OR_RETURN(ts.wall_ms, json::read_unsigned(r, UINT64_MAX, "u64"));
        return {};
      }
      case 1: {
        VEXL_ASSIGN_OR_RETURN(uint64_t l, json::read_unsigned(r, UINT16_MAX, "u16"));
        ts.logical = static_cast<uint16_t>(l);
        return {};
      }
      default: {
        VEXL_TRY(json::read_unsigned(r, UINT8_MAX, "u8"));
        return {};
      }
    }
  }));
  return ts;
}

json::JResult<HybridTimestamp> parse_watermark(std::string_view text) {
  json::Reader r(text);
  VEXL_ASSIGN_OR_RETURN(HybridTimestamp ts, read_watermark_value(r));
  VEXL_TRY(r.expect_end());
  return ts;
}

}  // namespace

std::string PersistentHlcClock::render(HybridTimestamp ts) {
  std::string out;
  out.reserve(128);
  out += "{\n  \"wall_ms\": ";
  json::write_u64(out, ts.wall_ms);
  out += ",\n  \"logical\": ";
  json::write_u64(out, ts.logical);
  out += ",\n  \"format_version\": 1\n}";
  return out;
}

HybridTimestamp PersistentHlcClock::start_stamp(HybridTimestamp watermark, uint64_t now_ms) {
  HybridTimestamp now{now_ms, 0};
  // Carrying past logical 65,535 keeps the start strictly above the
  // watermark, so no stamp issued before the reopen is issued again.
  return watermark > now ? HlcClock::successor(watermark) : now;
}

Result<std::unique_ptr<PersistentHlcClock>> PersistentHlcClock::load(const std::string& data_dir,
                                                                     Env& env,
                                                                     WallClockMs wall) {
  if (!wall) wall = &system_wall_ms;
  std::string path = join_path(data_dir, kFileName);
  std::string parent = parent_dir(path);
  if (!parent.empty()) {
    auto made = env.create_dirs(parent, 0777);
    if (!made.ok()) return unexpected(VexlError::io(std::move(made).error()));
  }

  std::string text;
  auto exists = env.exists(path);
  if (!exists.ok()) return unexpected(VexlError::io(std::move(exists).error()));
  if (*exists) {
    auto read = env.read_file(path);
    if (!read.ok()) return unexpected(VexlError::io(std::move(read).error()));
    text = std::move(read).value();
  }
  if (!is_valid_utf8(text))
    return unexpected(VexlError::io(IoError{0, "read " + path + ": content is not valid UTF-8"}));

  std::optional<HybridTimestamp> watermark;
  if (!is_blank(text)) {
    auto parsed = parse_watermark(text);
    if (!parsed.ok())
      return unexpected(VexlError::internal("HLC watermark file corrupt at " + debug_quote(path) +
                                            ": " + parsed.error().to_string()));
    watermark = *parsed;
    uint64_t pt = wall();
    if (pt < watermark->wall_ms && watermark->wall_ms - pt > kMaxAheadMs)
      return unexpected(VexlError::internal(
          "HLC watermark is " + std::to_string(watermark->wall_ms - pt) +
          " ms ahead of system wall clock (max " + std::to_string(kMaxAheadMs) +
          " ms tolerated). System clock may be set incorrectly. Refusing to open: " +
          debug_quote(path)));
  }
  uint64_t now_ms = wall();
  HybridTimestamp start = watermark ? start_stamp(*watermark, now_ms) : HybridTimestamp{now_ms, 0};

  auto clock = std::make_shared<HlcClock>(start, std::move(wall));
  auto p = std::make_unique<PersistentHlcClock>(env, data_dir, std::move(clock));
  VEXL_TRY(p->flush());
  return p;
}

PersistentHlcClock::PersistentHlcClock(Env& env, const std::string& data_dir,
                                       std::shared_ptr<HlcClock> clock)
    : env_(env),
      path_(join_path(data_dir, kFileName)),
      tmp_path_(join_path(data_dir, kTempName)),
      clock_(std::move(clock)) {}

PersistentHlcClock::~PersistentHlcClock() {
  // In a child made by fork() the parent's clock runs on: a watermark from
  // the child's stale copy must not replace the parent's file.
  if (owner_.is_current()) (void)flush_and_sync();
}

Result<void> PersistentHlcClock::flush() {
  HybridTimestamp copy = clock_->last();
  std::lock_guard<std::mutex> lock(file_mu_);
  // Two flushes may take their copies in one order and the lock in the
  // other; the file must not step back to the older copy.
  HybridTimestamp stamp = have_written_ && highest_written_ > copy ? highest_written_ : copy;
  auto written = write_file_atomic(env_, path_, render(stamp), tmp_path_);
  if (!written.ok()) return unexpected(VexlError::io(std::move(written).error()));
  have_written_ = true;
  highest_written_ = stamp;
  return {};
}

Result<void> PersistentHlcClock::flush_and_sync() { return flush(); }

Result<void> PersistentHlcClock::cover(uint64_t lead_ms) {
  const HybridTimestamp last = clock_->last();
  std::lock_guard<std::mutex> lock(file_mu_);
  if (have_written_ && highest_written_ >= last) return {};
  const HybridTimestamp stamp{last.wall_ms + lead_ms, 0};
  auto written = write_file_atomic(env_, path_, render(stamp), tmp_path_);
  if (!written.ok()) return unexpected(VexlError::io(std::move(written).error()));
  have_written_ = true;
  highest_written_ = stamp;
  return {};
}

}  // namespace vexl
