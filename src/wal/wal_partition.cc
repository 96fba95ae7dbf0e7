#include "wal/wal_partition.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/text.h"

namespace vexl {
namespace {

constexpr mode_t kSegmentMode = 0600;
// Bounds the search for a free segment number; far more files than any
// directory of ours holds.
constexpr int kMaxCreateAttempts = 1 << 16;

bool parse_number(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Creates `path` exclusively (mode 0600 before the umask); null when a file
// of that name exists.
IoResult<std::unique_ptr<WritableFile>> create_new(Env& env, const std::string& path) {
  OpenOptions o;
  o.create = true;
  o.exclusive = true;
  o.mode = kSegmentMode;
  auto f = env.open_writable(path, o);
  if (f.ok()) return std::move(f).value();
  if (f.error().os_code == EEXIST) return std::unique_ptr<WritableFile>();
  return unexpected(std::move(f).error());
}

// A listed segment that does not read is no damage of its bytes: it says
// what stands in the way and what to do.
IoError unreadable_segment(const std::string& path, const IoError& e) {
  std::string what;
  switch (e.os_code) {
    case EACCES:
    case EPERM:
      what = "the store's user may not read it: give that user read access, or put back a "
             "copy of it that the user owns";
      break;
    case ENOENT:
      what = "it is a symbolic link to nothing: put back the file the link names, or the "
             "segment itself in its place";
      break;
    case ELOOP:
      what = "it is a symbolic link that never reaches a file: put back the segment itself in "
             "its place";
      break;
    default:
      what = "put back a copy of it that reads";
      break;
  }
  return IoError{0, "the segment " + path + " cannot be read (" + e.to_string() + "): " + what};
}

// Whether the file's first frame is accepted under `key`.
bool begins_with_valid_frame(Env& env, const std::string& path, const WalHmacKey& key) {
  auto bytes = env.read_file(path);
  if (!bytes.ok()) return false;
  return !read_frame_run(*bytes, key).entries.empty();
}

}  // namespace

std::string WalPartition::segment_prefix(const std::string& tenant, MemoryScope scope) {
  return tenant + "_" + std::string(json_name(scope)) + ".";
}

std::string WalPartition::segment_name(const std::string& tenant, MemoryScope scope,
                                       uint64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(number));
  return segment_prefix(tenant, scope) + digits + ".wal";
}

std::string WalPartition::segment_path(uint64_t number) const {
  return join_path(dir_, segment_name(tenant_, scope_, number));
}

IoResult<WalPartition::Listing> WalPartition::plan_listing(
    Env& env, const std::string& dir, const std::string& tenant, MemoryScope scope,
    const WalHmacKey& key, const std::vector<std::string>* listed) {
  Listing out;
  std::vector<std::string> own;
  if (!listed) {
    auto there = env.exists(dir);
    if (!there.ok() || !*there) return out;
    VEXL_ASSIGN_OR_RETURN(own, env.list_dir(dir));
  }
  const std::vector<std::string>& names = listed ? *listed : own;
  const std::string prefix = segment_prefix(tenant, scope);
  constexpr std::string_view kExt = ".wal";
  std::vector<std::string> strays;
  for (const std::string& name : names) {
    if (!is_valid_utf8(name)) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() < kExt.size() ||
        name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0)
      continue;
    std::string_view middle;
    if (name.size() >= prefix.size() + kExt.size())
      middle = std::string_view(name).substr(prefix.size(),
                                             name.size() - prefix.size() - kExt.size());
    uint64_t n = 0;
    // Only the canonical spelling is a segment: "acme_user.7.wal" and
    // "acme_user.000007.wal" would otherwise claim the same number.
    if (parse_number(middle, n) && name == segment_name(tenant, scope, n))
      out.numbers.push_back(n);
    else
      strays.push_back(name);
  }
  std::sort(out.numbers.begin(), out.numbers.end());
  if (!strays.empty()) {
    uint64_t next = out.numbers.empty() ? 0 : out.numbers.back() + 1;
    for (const std::string& stray : strays) {
      auto taken = env.exists(join_path(dir, segment_name(tenant, scope, next)));
      if (!taken.ok() || *taken) continue;
      // A stray that does not start with a frame is someone else's file.
      if (!begins_with_valid_frame(env, join_path(dir, stray), key)) continue;
      out.adopt.emplace_back(stray, next);
      ++next;
    }
  }
  return out;
}

IoResult<std::vector<uint64_t>> WalPartition::list_segments(
    Env& env, const std::string& dir, const std::string& tenant, MemoryScope scope,
    const WalHmacKey& key, const std::vector<std::string>* names) {
  VEXL_ASSIGN_OR_RETURN(Listing l, plan_listing(env, dir, tenant, scope, key, names));
  std::vector<uint64_t> numbers = l.numbers;
  for (const auto& [stray, n] : l.adopt) {
    if (env.rename(join_path(dir, stray), join_path(dir, segment_name(tenant, scope, n))).ok())
      numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

IoResult<FrameRun> WalPartition::read_segment(Env& env, const std::string& path,
                                              const WalHmacKey& key) {
  VEXL_ASSIGN_OR_RETURN(std::string bytes, env.read_file(path));
  return read_frame_run(bytes, key);
}

IoResult<std::vector<WalEntry>> WalPartition::read_all_with_hmac(Env& env, const std::string& path,
                                                                 const WalHmacKey& key) {
  VEXL_ASSIGN_OR_RETURN(FrameRun run, read_segment(env, path, key));
  return std::move(run.entries);
}

Expected<WalPartition::Plan, WalOpenError> WalPartition::plan_open(
    Env& env, const std::string& dir, const std::string& tenant, MemoryScope scope,
    const WalHmacKey& key, uint64_t max_segment_bytes) {
  Plan p;
  p.dir = dir;
  p.tenant = tenant;
  p.scope = scope;
  p.key = key;
  p.max_segment_bytes = max_segment_bytes;
  auto listing = plan_listing(env, dir, tenant, scope, key);
  if (!listing.ok()) return unexpected(WalOpenError{std::nullopt, listing.error()});
  p.listing = std::move(listing).value();

  std::vector<std::pair<uint64_t, std::string>> segments;  // number, current name
  for (uint64_t n : p.listing.numbers) segments.emplace_back(n, segment_name(tenant, scope, n));
  for (const auto& [stray, n] : p.listing.adopt) segments.emplace_back(n, stray);
  std::sort(segments.begin(), segments.end());
  for (const auto& s : segments) p.numbers.push_back(s.first);
  for (size_t i = 0; i + 1 < segments.size(); ++i)
    p.closed.push_back(join_path(dir, segments[i].second));
  // A roll creates the next number only after the segment before it was
  // flushed, and collection deletes whole segments whose entries all lie in
  // tables; so a number missing between two present ones was removed by
  // hand or by damage.
  for (size_t i = 1; i < p.numbers.size() && !p.loss; ++i)
    if (p.numbers[i] != p.numbers[i - 1] + 1)
      p.loss = segment_name(tenant, scope, p.numbers[i - 1] + 1) + " is missing";

  // Every segment is classified before any file changes. The only damage
  // that may be repaired is a torn tail: bytes a write cut short at the end
  // of the newest segment, with no valid frame after them. Anything else
  // means lost or foreign data, and the open stops with the file untouched.
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string path = join_path(dir, segments[i].second);
    auto bytes = env.read_file(path);
    if (!bytes.ok())
      return unexpected(WalOpenError{std::nullopt, unreadable_segment(path, bytes.error())});
    const bool newest = i + 1 == segments.size();
    // A segment is rolled only once it holds frames and was flushed.
    if (!newest && bytes->empty() && !p.loss) p.loss = segments[i].second + " is empty";
    FrameRun run = read_frame_run(*bytes, key);
    for (const WalEntry& e : run.entries)
      if (e.sequence >= p.next_sequence && e.sequence != UINT64_MAX)
        p.next_sequence = e.sequence + 1;
    if (run.stop == FrameStop::End) {
      p.entries[segments[i].first] = std::move(run.entries);
      continue;
    }
    if (newest && is_torn_stop(run.stop) && !valid_frame_after(*bytes, run.end)) {
      p.cut = run.end;
      p.entries[segments[i].first] = std::move(run.entries);
      continue;
    }
    std::string reason = frame_stop_name(run.stop);
    if (is_torn_stop(run.stop))
      reason += newest ? " followed by a valid frame" : " in a closed segment";
    return unexpected(WalOpenError{WalSegmentFault{path, run.end, reason}, {}});
  }
  return p;
}

IoResult<std::pair<uint64_t, std::unique_ptr<WritableFile>>> create_segment_exclusive(
    Env& env, const std::string& dir, const std::string& tenant, MemoryScope scope,
    uint64_t first) {
  uint64_t n = first;
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt, ++n) {
    if (n < first) break;  // wrapped
    const std::string path = join_path(dir, WalPartition::segment_name(tenant, scope, n));
    VEXL_ASSIGN_OR_RETURN(auto f, create_new(env, path));
    if (!f) continue;
    auto undo = [&](IoError e) -> IoResult<std::pair<uint64_t, std::unique_ptr<WritableFile>>> {
      f.reset();
      (void)env.remove(path);
      return unexpected(std::move(e));
    };
    if (auto r = f->set_permissions(kSegmentMode); !r.ok()) return undo(r.error());
    return std::make_pair(n, std::move(f));
  }
  return unexpected(
      IoError{0, "no free segment number for " + WalPartition::segment_prefix(tenant, scope)});
}

IoResult<std::string> keep_beside_segment(Env& env, const std::string& segment_path,
                                          std::string_view kind, uint64_t offset,
                                          std::string_view bytes) {
  const std::string base = segment_path + "." + std::string(kind) + "-" + std::to_string(offset);
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    const std::string path = attempt == 0 ? base : base + "." + std::to_string(attempt);
    VEXL_ASSIGN_OR_RETURN(bool taken, env.exists(path));
    if (taken) {
      // Kept by an earlier open: the same bytes need no second copy.
      auto there = env.read_file(path);
      if (there.ok() && *there == bytes) return path;
      continue;
    }
    // Written whole under a temporary name first: a file of kept bytes is
    // read back as the only copy once its segment is gone, so a crash must
    // never leave a torn one under the name.
    if (auto written = write_file_atomic(env, path, bytes, path + ".tmp", kSegmentMode);
        !written.ok()) {
      (void)env.remove(path);
      return unexpected(IoError{written.error().os_code, "keeping " + std::to_string(bytes.size()) +
                                                             " bytes of " + segment_path + " in " +
                                                             path + ": " +
                                                             written.error().to_string()});
    }
    return path;
  }
  return unexpected(IoError{0, "no free name to keep the bytes of " + segment_path});
}

IoResult<std::shared_ptr<WalPartition>> WalPartition::open_planned(Env& env, Plan plan) {
  if (!plan.log) plan.log = std::make_shared<LogDirectory>(env, plan.dir);
  VEXL_TRY(plan.log->usable());
  // Segments, and the file a torn tail's bytes are kept in, are written
  // through the log's layer, so that a failed flush of any is the whole
  // log's.
  Env& segments = plan.log->watched();
  // The change that named the active segment, for its roll (LogDirectory);
  // one found at open counts as the open's first change.
  uint64_t name_change = 1;
  std::vector<uint64_t> numbers = plan.listing.numbers;
  for (const auto& [stray, n] : plan.listing.adopt) {
    if (env.rename(join_path(plan.dir, stray),
                   join_path(plan.dir, segment_name(plan.tenant, plan.scope, n)))
            .ok()) {
      numbers.push_back(n);
      name_change = plan.log->name_changed();
    }
  }
  std::sort(numbers.begin(), numbers.end());

  std::unique_ptr<WritableFile> file;
  uint64_t active = 0;
  std::optional<WalTailCut> cut;
  if (numbers.empty()) {
    VEXL_ASSIGN_OR_RETURN(auto created, create_segment_exclusive(segments, plan.dir, plan.tenant,
                                                                 plan.scope, 0));
    active = created.first;
    file = std::move(created.second);
    numbers.push_back(active);
    name_change = plan.log->name_changed();
  } else {
    active = numbers.back();
    const std::string path = join_path(plan.dir, segment_name(plan.tenant, plan.scope, active));
    OpenOptions o;
    o.create = false;
    o.mode = kSegmentMode;
    VEXL_ASSIGN_OR_RETURN(file, segments.open_writable(path, o));
    VEXL_TRY(file->set_permissions(kSegmentMode));
    // The cut was planned for the newest segment; a stray whose adoption
    // failed leaves an older, cleanly read segment newest instead. The cut
    // bytes are kept durably beside the segment before it is shortened: a
    // torn write and damage look alike here, and damage is evidence.
    if (plan.cut && !plan.numbers.empty() && plan.numbers.back() == active &&
        file->size() > *plan.cut) {
      VEXL_ASSIGN_OR_RETURN(std::string bytes, env.read_file(path));
      if (bytes.size() > *plan.cut) {
        const std::string_view tail = std::string_view(bytes).substr(*plan.cut);
        VEXL_ASSIGN_OR_RETURN(std::string kept,
                              keep_beside_segment(segments, path, "cut", *plan.cut, tail));
        VEXL_TRY(file->truncate(*plan.cut));
        VEXL_TRY(file->sync());
        cut = WalTailCut{path, *plan.cut, tail.size(), std::move(kept)};
      }
    }
  }
  auto part = std::shared_ptr<WalPartition>(new WalPartition(plan, std::move(file), active));
  part->tail_cut_ = std::move(cut);
  part->name_change_ = name_change;
  uint64_t total = 0;
  for (uint64_t n : numbers) {
    if (n == active) {
      total += part->active_bytes();
      continue;
    }
    auto s = env.file_size(part->segment_path(n));
    if (s.ok()) total += *s;
  }
  part->total_bytes_.store(total, std::memory_order_release);
  part->oldest_segment_.store(numbers.front(), std::memory_order_release);
  return part;
}

Expected<std::shared_ptr<WalPartition>, WalOpenError> WalPartition::open_with_full_config(
    Env& env, const std::string& dir, const std::string& tenant, MemoryScope scope,
    const WalHmacKey& key, uint64_t max_segment_bytes, std::shared_ptr<LogDirectory> log) {
  VEXL_ASSIGN_OR_RETURN(Plan plan, plan_open(env, dir, tenant, scope, key, max_segment_bytes));
  plan.log = std::move(log);
  auto part = open_planned(env, std::move(plan));
  if (!part.ok()) return unexpected(WalOpenError{std::nullopt, part.error()});
  return std::move(part).value();
}

WalPartition::WalPartition(Plan& plan, std::unique_ptr<WritableFile> file, uint64_t active)
    : dir_(plan.dir),
      tenant_(plan.tenant),
      scope_(plan.scope),
      key_(plan.key),
      max_segment_bytes_(plan.max_segment_bytes),
      file_(std::move(file)),
      log_(plan.log) {
  active_segment_.store(active, std::memory_order_release);
  next_sequence_.store(plan.next_sequence, std::memory_order_release);
  active_bytes_.store(file_->size(), std::memory_order_release);
  active_only_ours_ = file_->size() == 0;
  opened_segment_ = active;
  opened_bytes_ = file_->size();
}

bool WalPartition::unchanged_since_open() const {
  std::lock_guard<std::mutex> l(file_mu_);
  return !broken_ && active_segment_.load(std::memory_order_acquire) == opened_segment_ &&
         active_bytes_.load(std::memory_order_acquire) == opened_bytes_;
}

bool WalPartition::refuses_appends() const {
  std::lock_guard<std::mutex> l(file_mu_);
  return broken_.has_value() || !log_->usable().ok();
}

void WalPartition::note_collected(uint64_t number) {
  uint64_t cur = oldest_segment_.load(std::memory_order_acquire);
  while (cur <= number &&
         !oldest_segment_.compare_exchange_weak(cur, number + 1, std::memory_order_acq_rel)) {
  }
}

void WalPartition::subtract_total_bytes(uint64_t n) {
  uint64_t cur = total_bytes_.load(std::memory_order_acquire);
  while (!total_bytes_.compare_exchange_weak(cur, cur > n ? cur - n : 0,
                                             std::memory_order_acq_rel)) {
  }
}

IoResult<void> WalPartition::flush_locked() {
  VEXL_TRY(flush_file_locked());
  return log_->flush();
}

IoResult<void> WalPartition::flush_file_locked() {
  VEXL_TRY(log_->usable());
  const uint64_t bytes = active_bytes_.load(std::memory_order_acquire);
  if (flushed_bytes_ == bytes) return {};
  VEXL_TRY(file_->sync());
  flushed_bytes_ = bytes;
  return {};
}

IoResult<void> WalPartition::roll_locked() {
  // The closing segment whole under its name before the next number
  // exists: the open takes a number missing below a present one for loss.
  VEXL_TRY(flush_file_locked());
  VEXL_TRY(log_->flush_through(name_change_));
  const uint64_t closing = active_segment_.load(std::memory_order_acquire);
  if (active_only_ours_ && active_newest_) closed_newest_[closing] = *active_newest_;
  const uint64_t next = closing + 1;
  if (next == 0)
    return unexpected(
        IoError{0, "segment numbers exhausted for " + segment_prefix(tenant_, scope_)});
  VEXL_ASSIGN_OR_RETURN(auto created,
                        create_segment_exclusive(log_->watched(), dir_, tenant_, scope_, next));
  file_ = std::move(created.second);
  flushed_bytes_ = 0;  // empty: only its name needs flushing
  name_change_ = log_->name_changed();
  active_bytes_.store(0, std::memory_order_release);
  active_segment_.store(created.first, std::memory_order_release);
  active_only_ours_ = true;
  active_newest_.reset();
  return {};
}

IoResult<void> WalPartition::roll_segment() {
  std::lock_guard<std::mutex> l(file_mu_);
  if (broken_) return unexpected(*broken_);
  VEXL_TRY(log_->usable());
  return roll_locked();
}

IoResult<void> WalPartition::write_locked(std::string_view frame) {
  if (broken_) return unexpected(*broken_);
  VEXL_TRY(log_->usable());
  const uint64_t good_end = active_bytes_.load(std::memory_order_acquire);
  auto r = file_->append(frame);
  if (r.ok()) {
    active_bytes_.fetch_add(frame.size(), std::memory_order_acq_rel);
    total_bytes_.fetch_add(frame.size(), std::memory_order_acq_rel);
    return {};
  }
  // Part of the frame may be in the file: cut back to the last good frame so
  // that no later frame lands behind torn bytes.
  if (file_->size() != good_end) {
    auto t = file_->truncate(good_end);
    if (!t.ok()) {
      broken_ = IoError{t.error().os_code,
                        "WAL partition " + segment_prefix(tenant_, scope_) +
                            " refuses appends: a failed write could not be cut back: " +
                            t.error().to_string()};
    }
  }
  return r;
}

IoResult<void> WalPartition::write_frame(std::string_view frame) {
  std::lock_guard<std::mutex> l(file_mu_);
  return write_locked(frame);
}

IoResult<uint64_t> WalPartition::append(const WalEntry& e, FrameBuilder& builder) {
  builder.prepare(e);
  std::lock_guard<std::mutex> l(file_mu_);
  if (broken_) return unexpected(*broken_);
  VEXL_TRY(log_->usable());
  if (active_bytes_.load(std::memory_order_acquire) >= max_segment_bytes_) VEXL_TRY(roll_locked());
  // A failed write loses its number: the next entry gets the following one.
  const uint64_t seq = next_sequence_.fetch_add(1, std::memory_order_acq_rel);
  VEXL_TRY(write_locked(builder.finish(seq, key_)));
  // A frame cut back after a failed write may leave the stamp too new: the
  // segment is then kept longer, never deleted too early.
  active_newest_ = active_newest_ ? std::max(*active_newest_, e.timestamp) : e.timestamp;
  return seq;
}

std::optional<HybridTimestamp> WalPartition::closed_newest(uint64_t number) const {
  std::lock_guard<std::mutex> l(file_mu_);
  auto it = closed_newest_.find(number);
  if (it == closed_newest_.end()) return std::nullopt;
  return it->second;
}

IoResult<void> WalPartition::sync() {
  std::lock_guard<std::mutex> l(file_mu_);
  return flush_locked();
}

}  // namespace vexl
