#include "wal/wal_manager.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/tenant_id.h"
#include "core/text.h"

namespace vexl {
namespace {

WalError from_open_error(const WalOpenError& e, std::string_view io_prefix) {
  if (e.fault)
    return WalError{VexlError::WalCorruption{e.fault->offset, e.fault->path, e.fault->reason},
                    e.fault->path};
  return WalError{VexlError::internal(std::string(io_prefix) + e.io.to_string()), ""};
}

FrameBuilder& thread_builder() {
  // One reusable frame buffer per thread: no allocation per append once it
  // has grown to the largest entry.
  thread_local FrameBuilder b;
  return b;
}

}  // namespace

std::optional<SegmentName> parse_segment_name(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "wal")
    return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  size_t ndot = stem.rfind('.');
  if (ndot == std::string_view::npos) return std::nullopt;
  std::string_view digits = stem.substr(ndot + 1), base = stem.substr(0, ndot);
  std::optional<uint64_t> number = parse_decimal_u64(digits);
  if (!number) return std::nullopt;
  const uint64_t n = *number;
  static constexpr std::pair<std::string_view, MemoryScope> kSuffixes[] = {
      {"_public_template", MemoryScope::PublicTemplate},
      {"_workspace", MemoryScope::Workspace},
      {"_user", MemoryScope::User},
      {"_org", MemoryScope::Org}};
  for (const auto& [suffix, scope] : kSuffixes) {
    if (base.size() >= suffix.size() && base.substr(base.size() - suffix.size()) == suffix) {
      std::string_view tenant = base.substr(0, base.size() - suffix.size());
      // A name no append of ours could have made is not a segment.
      if (TenantId::validate(tenant)) return std::nullopt;
      return SegmentName{std::string(tenant), scope, n};
    }
  }
  return std::nullopt;
}

WalResult<std::unique_ptr<WalManager>> WalManager::open_log(
    Env& env, const std::string& data_dir, const std::optional<std::string>& key_hex,
    WalOptions options) {
  const std::string dir = join_path(data_dir, "wal");
  WalHmacKey key;
  if (key_hex) {
    auto k = WalHmacKey::from_hex(*key_hex);
    if (!k.ok()) return unexpected(WalError{VexlError::internal("WAL HMAC key: " + k.error()), ""});
    key = std::move(k).value();
  }
  if (auto r = env.create_dirs(dir, 0700); !r.ok())
    return unexpected(WalError{VexlError::io(r.error()), dir});
  if (auto r = env.set_permissions(dir, 0700); !r.ok())
    return unexpected(WalError{VexlError::io(r.error()), dir});
  return discover_existing(env, dir, key, options);
}

WalResult<std::unique_ptr<WalManager>> WalManager::discover_existing(Env& env,
                                                                     const std::string& dir,
                                                                     const WalHmacKey& key,
                                                                     WalOptions options) {
  auto names = env.list_dir(dir);
  if (!names.ok()) return unexpected(WalError{VexlError::io(names.error()), dir});
  std::set<Key> keys;
  bool mark_listed = false;
  for (const std::string& name : *names) {
    if (auto s = parse_segment_name(name)) keys.emplace(s->tenant, s->scope);
    mark_listed = mark_listed || name == SyncMark::kFileName;
  }
  // The mark decides which intact records recovery may leave out; one that
  // does not read must not pass for "nothing was ever synced".
  auto log = std::make_shared<LogDirectory>(env, dir);
  auto mark = SyncMark::open(log->watched(), dir, mark_listed);
  if (!mark.ok()) {
    const std::string path = join_path(dir, SyncMark::kFileName);
    std::string message = "Failed to reopen WAL: the sync mark " + path + " " + mark.error().said();
    if (!mark.error().error)
      message +=
          ". It tells recovery which log records a sync made durable; move it out of the log "
          "directory to open the store, which then takes every record in the log as synced";
    return unexpected(WalError{VexlError::internal(std::move(message)), path});
  }

  // Check every partition before changing any file.
  std::vector<WalPartition::Plan> plans;
  for (const Key& k : keys) {
    auto plan =
        WalPartition::plan_open(env, dir, k.first, k.second, key, options.max_segment_bytes);
    if (!plan.ok()) return unexpected(from_open_error(plan.error(), "Failed to reopen WAL: "));
    plans.push_back(std::move(plan).value());
  }
  std::unique_ptr<WalManager> m(new WalManager(env, dir, key, options, std::move(log)));
  m->sync_mark_ = std::move(mark).value();
  m->synced_at_open_ = m->sync_mark_->current();
  if (auto read = m->kept_.read_files(*names); !read.ok())
    return unexpected(from_open_error(WalOpenError{read.error(), {}}, ""));
  VEXL_TRY(flush_closed_segments(env, dir, plans));
  for (auto& plan : plans) {
    Key k{plan.tenant, plan.scope};
    plan.log = m->log_;
    if (plan.loss) m->losses_.try_emplace(plan.tenant, *plan.loss);
    m->opened_entries_[k] = std::move(plan.entries);
    auto part = WalPartition::open_planned(env, std::move(plan));
    if (!part.ok())
      return unexpected(
          WalError{VexlError::internal("Failed to reopen WAL: " + part.error().to_string()), ""});
    m->shard_for(k).parts.emplace(k, std::move(part).value());
  }
  m->kept_.remove_temps();
  return m;
}

WalResult<void> WalManager::flush_closed_segments(Env& env, const std::string& dir,
                                                  const std::vector<WalPartition::Plan>& plans) {
  // The store flushed each closed segment when it rolled it, but one put
  // back by hand may never have been, name included; recovery shows what
  // it replays from it, and a sync flushes only the active segments. This
  // needs nothing the rest of the open writes, so it comes before any of
  // it: an open refused here has changed no file of the log.
  auto refused = [](const std::string& path, const IoError& e) {
    return unexpected(WalError{
        VexlError::internal("Failed to reopen WAL: making the closed segments durable: " +
                            e.to_string() +
                            ". No file of the log was changed. The page cache may show bytes "
                            "the disk lacks, and opening again here would read them back: copy "
                            "the whole data directory to a healthy disk while it still reads, "
                            "and open the copy (a segment put back that cannot be flushed: "
                            "put back a copy of it that the store's user owns)"),
        path});
  };
  bool any = false;
  for (const WalPartition::Plan& plan : plans)
    for (const std::string& path : plan.closed) {
      if (auto r = env.sync_file(path); !r.ok()) return refused(path, r.error());
      any = true;
    }
  if (any)
    if (auto r = env.sync_dir(dir); !r.ok()) return refused(dir, r.error());
  return {};
}

IoResult<std::map<std::string, std::vector<std::string>>> WalManager::names_by_prefix() const {
  VEXL_ASSIGN_OR_RETURN(std::vector<std::string> names, env_.list_dir(dir_));
  std::map<std::string, std::vector<std::string>> out;
  for (std::string& name : names) {
    if (!name.ends_with(".wal")) continue;
    const size_t dot = name.rfind('.', name.size() - 5);
    if (dot == std::string::npos) continue;
    std::string prefix = name.substr(0, dot + 1);
    out[std::move(prefix)].push_back(std::move(name));
  }
  return out;
}

WalManager::Shard& WalManager::shard_for(const Key& k) const {
  size_t h = std::hash<std::string>{}(k.first) * 31 + static_cast<size_t>(k.second);
  return shards_[h % kShards];
}

WalResult<std::shared_ptr<WalPartition>> WalManager::partition_for(const std::string& tenant,
                                                                   MemoryScope scope) {
  Key k{tenant, scope};
  Shard& s = shard_for(k);
  {
    std::shared_lock<std::shared_mutex> l(s.mu);
    auto it = s.parts.find(k);
    if (it != s.parts.end()) return it->second;
  }
  // Created under the write lock, so one (tenant, scope) has one partition.
  std::unique_lock<std::shared_mutex> l(s.mu);
  auto it = s.parts.find(k);
  if (it != s.parts.end()) return it->second;
  auto part = WalPartition::open_with_full_config(env_, dir_, tenant, scope, key_,
                                                  options_.max_segment_bytes, log_);
  if (!part.ok())
    return unexpected(from_open_error(part.error(), "Failed to open WAL partition: "));
  s.parts.emplace(k, *part);
  return std::move(part).value();
}

WalResult<uint64_t> WalManager::append(const WalEntry& e) {
  // The tenant names the segment file: refuse it before any file work.
  if (auto why = TenantId::validate(e.tenant_id))
    return unexpected(WalError{VexlError::invalid_tenant(*why), ""});
  VEXL_ASSIGN_OR_RETURN(auto part, partition_for(e.tenant_id, e.scope));
  auto seq = part->append(e, thread_builder());
  if (!seq.ok())
    return unexpected(WalError{VexlError::internal(seq.error().to_string()),
                               part->segment_path(part->active_segment())});
  return *seq;
}

uint64_t WalManager::total_bytes() const {
  uint64_t sum = 0;
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> l(s.mu);
    for (const auto& [k, p] : s.parts) sum += p->total_bytes();
  }
  return sum;
}

size_t WalManager::partition_count() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> l(s.mu);
    n += s.parts.size();
  }
  return n;
}

std::vector<WalTailCut> WalManager::tail_cuts() const {
  std::vector<WalTailCut> cuts;
  for_each_partition([&](WalPartition& p) {
    if (p.tail_cut()) cuts.push_back(*p.tail_cut());
  });
  std::sort(cuts.begin(), cuts.end(),
            [](const WalTailCut& a, const WalTailCut& b) { return a.segment < b.segment; });
  return cuts;
}

bool WalManager::has_partition(const std::string& tenant, MemoryScope scope) const {
  const Key k{tenant, scope};
  const Shard& s = shard_for(k);
  std::shared_lock<std::shared_mutex> l(s.mu);
  return s.parts.contains(k);
}

std::optional<std::string> WalManager::refusal() const {
  if (auto r = log_->usable(); !r.ok()) return r.error().to_string();
  return std::nullopt;
}

IoResult<void> WalManager::note_synced(HybridTimestamp through) {
  // The mark vouches for every partition: a flush of any of them that
  // began before this raise and failed must keep it as it is, even where
  // the failure is not noted yet.
  VEXL_TRY(log_->settled());
  // A failed write of the mark may be tried again; a failed flush of it (or
  // of the directory, the first time) is the log's own (LogDirectory).
  return sync_mark_->raise(through);
}

void WalManager::for_each_partition(const std::function<void(WalPartition&)>& fn) const {
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> l(s.mu);
    for (const auto& [k, p] : s.parts) fn(*p);
  }
}

Result<void> WalManager::sync_all() {
  if (auto r = log_->usable(); !r.ok())
    return unexpected(VexlError::internal(r.error().to_string()));
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> l(s.mu);
    for (const auto& [k, p] : s.parts)
      if (auto r = p->sync(); !r.ok())
        return unexpected(VexlError::internal(r.error().to_string()));
  }
  if (auto r = log_->flush(); !r.ok())
    return unexpected(VexlError::internal(r.error().to_string()));
  return {};
}

uint64_t WalManager::roll_active_segments() {
  uint64_t rolled = 0;
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> l(s.mu);
    for (const auto& [k, p] : s.parts)
      if (p->active_bytes() > 0 && p->roll_segment().ok()) ++rolled;
  }
  return rolled;
}

Result<uint64_t> WalManager::gc_segments_before(HybridTimestamp watermark) {
  if (auto r = log_->usable(); !r.ok())
    return unexpected(VexlError::internal("WAL GC: " + r.error().to_string()));
  // The newest stamp of a closed segment, known when it read cleanly to its
  // end with at least one entry.
  auto newest_of = [&](WalPartition& p, uint64_t n) -> std::optional<HybridTimestamp> {
    const std::string path = p.segment_path(n);
    if (std::optional<HybridTimestamp> newest = p.closed_newest(n)) return newest;
    {
      std::lock_guard<std::mutex> lock(closed_mu_);
      if (auto it = closed_newest_.find(path); it != closed_newest_.end()) return it->second;
    }
    auto run = WalPartition::read_segment(env_, path, key_);
    if (!run.ok() || run->stop != FrameStop::End || run->entries.empty()) return std::nullopt;
    HybridTimestamp newest = run->entries.front().timestamp;
    for (const WalEntry& e : run->entries) newest = std::max(newest, e.timestamp);
    std::lock_guard<std::mutex> lock(closed_mu_);
    closed_newest_[path] = newest;
    return newest;
  };
  // Oldest first, stopping at the first segment to keep: stamps are not in
  // file order across a roll (a mark or an update is stamped, then appended
  // after writes stamped later), so a later segment can be all covered
  // while an earlier one is not, and deleting it would open a gap in the
  // numbers, which the next open takes for a segment lost by hand.
  std::vector<std::pair<std::shared_ptr<WalPartition>, std::vector<uint64_t>>> doomed;
  // Most partitions hold their active segment alone: listing the directory
  // for them would make every flush cost the number of partitions.
  bool any_closed = false;
  for_each_partition([&](WalPartition& p) {
    any_closed = any_closed || p.oldest_segment() < p.active_segment();
  });
  if (!any_closed) return 0;
  auto listed = names_by_prefix();
  if (!listed.ok()) return unexpected(VexlError::internal("WAL GC: " + listed.error().to_string()));
  const std::vector<std::string> none;
  auto names_of = [&](const WalPartition& p) {
    auto it = listed->find(WalPartition::segment_prefix(p.tenant(), p.scope()));
    return it == listed->end() ? &none : &it->second;
  };
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> l(s.mu);
    for (const auto& [k, p] : s.parts) {
      const uint64_t active = p->active_segment();
      if (p->oldest_segment() >= active) continue;
      auto numbers =
          WalPartition::list_segments(env_, dir_, p->tenant(), p->scope(), key_, names_of(*p));
      if (!numbers.ok())
        return unexpected(VexlError::internal("WAL GC: " + numbers.error().to_string()));
      std::vector<uint64_t> mine;
      for (uint64_t n : *numbers) {
        if (n >= active) break;
        const std::optional<HybridTimestamp> newest = newest_of(*p, n);
        if (!newest || *newest > watermark) break;
        mine.push_back(n);
      }
      if (!mine.empty()) doomed.emplace_back(p, std::move(mine));
    }
  }
  if (doomed.empty()) return 0;
  // The segments a drain's roll just created must keep their names before
  // the ones they replace go: a power loss must not leave a partition with
  // neither, which the next open would take for a partition lost by hand.
  if (auto r = log_->flush(); !r.ok())
    return unexpected(VexlError::internal("WAL GC: " + r.error().to_string()));
  uint64_t count = 0;
  for (const auto& [p, numbers] : doomed) {
    for (uint64_t n : numbers) {
      const std::string path = p->segment_path(n);
      auto size = env_.file_size(path);
      // A segment that will not go keeps the ones after it too.
      if (!env_.remove(path).ok()) break;
      log_->name_changed();
      p->note_collected(n);
      p->subtract_total_bytes(size.ok() ? *size : 0);
      ++count;
      std::lock_guard<std::mutex> lock(closed_mu_);
      closed_newest_.erase(path);
    }
  }
  // Deletions undone by a power loss only bring back covered segments.
  if (auto r = log_->flush(); !r.ok())
    return unexpected(VexlError::internal("WAL GC: " + r.error().to_string()));
  return count;
}

std::vector<WalEntry> WalManager::log_entries() const {
  std::vector<WalEntry> all;
  // A directory that does not list reads as one without segments, as each
  // partition's own listing did.
  auto listed = names_by_prefix();
  const std::vector<std::string> none;
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> l(s.mu);
    for (const auto& [k, p] : s.parts) {
      std::map<uint64_t, std::vector<WalEntry>> read_at_open;
      {
        std::lock_guard<std::mutex> o(opened_mu_);
        if (auto it = opened_entries_.find(k); it != opened_entries_.end()) {
          if (p->unchanged_since_open()) read_at_open = std::move(it->second);
          opened_entries_.erase(it);
        }
      }
      const std::vector<std::string>* names = &none;
      if (listed.ok())
        if (auto it = listed->find(WalPartition::segment_prefix(p->tenant(), p->scope()));
            it != listed->end())
          names = &it->second;
      auto numbers = WalPartition::list_segments(env_, dir_, p->tenant(), p->scope(), key_, names);
      if (!numbers.ok()) continue;
      std::vector<WalEntry> part;
      for (uint64_t n : *numbers) {
        if (auto it = read_at_open.find(n); it != read_at_open.end()) {
          for (WalEntry& e : it->second) part.push_back(std::move(e));
          continue;
        }
        auto entries = WalPartition::read_all_with_hmac(env_, p->segment_path(n), key_);
        if (!entries.ok()) continue;
        for (WalEntry& e : *entries) part.push_back(std::move(e));
      }
      std::stable_sort(part.begin(), part.end(), [](const WalEntry& a, const WalEntry& b) {
        return a.sequence < b.sequence;
      });
      for (WalEntry& e : part) all.push_back(std::move(e));
    }
  }
  // A kept frame whose segment was collected is only in its file now; it
  // is judged again like the rest.
  if (!kept_.entries().empty()) {
    std::set<KeptFrames::FrameId> in_segments;
    for (const WalEntry& e : all)
      if (kept_.aside(e)) in_segments.insert(KeptFrames::frame_id(e));
    for (const WalEntry& e : kept_.entries())
      if (!in_segments.contains(KeptFrames::frame_id(e))) all.push_back(e);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const WalEntry& a, const WalEntry& b) { return a.timestamp < b.timestamp; });
  return all;
}

}  // namespace vexl
