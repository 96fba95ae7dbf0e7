// Throughput of the storage engine's write path next to bare log appends of
// the same records in the same run, get and scan rates, and the time to
// open a directory of many stored records.
//
//   engine_bench [--dir D] [--records N] [--ops K] [--rounds R]
//                [--open-records M] [--chain-records C] [--chain-rounds Q]
//                [--flush-partitions P] [--flush-rounds F] [--sync-seconds S]
//
// Rows:
//   write_auto T threads   StorageEngine::write_auto of N records (T
//                          tenants, one per thread), a fresh directory per
//                          round; automatic embedding off, no idempotency
//                          keys, a memtable and log rotation threshold large
//                          enough that nothing is flushed while timed
//   log append T threads   WalManager::append of N WalEntry objects carrying
//                          the same record JSON (stamped and chained as the
//                          engine logs it), same tenants and threads
//   get memtable / tables  get of K random ids of records in the active
//                          memtable / in tables (N/2 each, four flushes and
//                          one L0->L1 compaction behind the tables)
//   scan limit 10 / 100    scan of one tenant holding those N records
//   open M records         StorageEngine::open of a directory whose M records
//                          were written (8 threads, 8 tenants, default
//                          memtable) and drained into tables
//   chain check            recall_consistency_check of one tenant of 2C
//                          records, every other one soft-deleted, drained;
//                          then again after a compaction a retention period
//                          later purged the deleted half (C records left,
//                          C gaps); the engine reads a clock the bench moves
//   sync T threads         T threads each write_auto a record to their own
//                          tenant and sync() the engine, for S seconds; on a
//                          file layer whose segment flushes take 2 ms
//                          longer, then on the disk as it is; 8 threads
//                          also with a drain running over and over beside
//                          them
// Best of R rounds for the timed write rows; the chain checks are the median
// of --chain-rounds each. The last lines:
//   target write_auto_1thread_vs_append: ratio <x> (goal >= 0.5) met|missed
//   target chain_check_purged_vs_unpurged_32k: ratio <x> (goal <= 2) met|missed
//   target memtable_flush_1000_partitions_vs_1: ratio <x> (goal <= 1.5) met|missed
//   target sync_threads_8_vs_1: ratio <x> (goal >= 1.3) met|missed
// The last compares a memtable flush of 50 records of one tenant in a store
// whose log has --flush-partitions partitions (one record each, written and
// flushed before) with the same flush in a store of that one partition
// (holding as many records); medians of --flush-rounds flushes, the two
// stores alternating. The sync ratio is 8 threads' syncs per second over 1
// thread's with the slower segment flushes: syncs of different tenants
// flush different segments, which a disk can do at once.
// The exit status is 0 whether or not the goals are met.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "engine/engine.h"
#include "mvcc/hlc_clock.h"

using namespace vexl;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> g_sink{0};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "engine_bench: %s\n", msg.c_str());
  std::exit(1);
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Options {
  std::string dir = fs::temp_directory_path().string();
  size_t records = 20'000;
  size_t ops = 100'000;
  size_t rounds = 3;
  size_t open_records = 1'000'000;
  size_t chain_records = 32'000;
  size_t chain_rounds = 5;
  size_t flush_partitions = 1000;
  size_t flush_rounds = 31;
  double sync_seconds = 1;
};

std::string tenant_name(size_t t) { return "tenant-" + std::to_string(t); }

// An agent-memory record with a payload of about 1 KB of compact JSON.
CausalRecord bench_record(const std::string& tenant, uint64_t i) {
  static const char* words = "the agent observed that the tool call returned a long answer; ";
  std::string text;
  for (size_t w = i % 62; text.size() < 960; ++w) text.push_back(words[w % 62]);
  JsonObject o;
  o.set("text", JsonValue(std::move(text)));
  o.set("step", JsonValue(i));
  o.set("kind", JsonValue("observation"));
  return CausalRecord::make(TenantId::make(tenant), MemoryScope::User, MemoryType::Session,
                            JsonValue(std::move(o)));
}

// Records for `threads` writers, thread t's slice in tenant t.
std::vector<std::vector<CausalRecord>> make_slices(size_t n, size_t threads) {
  std::vector<std::vector<CausalRecord>> out(threads);
  for (size_t i = 0; i < n; ++i) out[i % threads].push_back(bench_record(tenant_name(i % threads), i));
  return out;
}

// The entries the engine would log for those records: stamped, chained per
// tenant, in the record's JSON form.
std::vector<std::vector<WalEntry>> make_entries(const std::vector<std::vector<CausalRecord>>& slices) {
  std::vector<std::vector<WalEntry>> out(slices.size());
  uint64_t tick = 0;
  for (size_t t = 0; t < slices.size(); ++t) {
    std::optional<ChainHash> prev;
    for (CausalRecord r : slices[t]) {
      const HybridTimestamp ts{r.timestamp.wall_ms, static_cast<uint16_t>(++tick & 0xFFFF)};
      r.timestamp = r.write_ts = ts;
      r.prev_chain_hash = prev;
      r.chain_hash = compute_record_hash(r);
      r.decision = DecisionLabel::Allow;
      prev = r.chain_hash;
      out[t].push_back(StorageEngine::insert_entry(r, ts, record_to_json(r)));
    }
  }
  return out;
}

VexlConfig bench_config(const std::string& dir, uint64_t memtable_bytes, uint64_t rotation) {
  VexlConfig c = VexlConfig::for_store(dir, false);
  c.wal_hmac_key.reset();
  c.memtable_capacity_bytes = memtable_bytes;
  c.wal_rotation_bytes = rotation;
  return c;
}

std::shared_ptr<StorageEngine> open_engine(const VexlConfig& c) {
  auto e = StorageEngine::open(c);
  if (!e.ok()) die("open: " + e.error().message());
  return *e;
}

template <class Work>
double run_threads(size_t threads, Work work) {
  std::vector<std::thread> pool;
  const auto t0 = Clock::now();
  for (size_t t = 0; t < threads; ++t) pool.emplace_back([&, t] { work(t); });
  for (auto& th : pool) th.join();
  return since(t0);
}

double time_write_auto(const std::string& root, std::vector<std::vector<CausalRecord>> slices) {
  fs::remove_all(root);
  auto e = open_engine(bench_config(root, uint64_t{4} << 30, 0));
  const double s = run_threads(slices.size(), [&](size_t t) {
    for (CausalRecord& r : slices[t])
      if (!e->write_auto(std::move(r)).ok()) die("write_auto refused a record");
  });
  if (e->sstable_count() != 0) die("the timed write run flushed");
  return s;
}

double time_append(const std::string& root, const std::vector<std::vector<WalEntry>>& entries) {
  fs::remove_all(root);
  fs::create_directories(root);
  auto m = WalManager::open_log(Env::posix(), root, std::nullopt);
  if (!m.ok()) die(m.error().error.message());
  WalManager& wal = **m;
  return run_threads(entries.size(), [&](size_t t) {
    for (const WalEntry& e : entries[t])
      if (!wal.append(e).ok()) die("append failed");
  });
}

struct WriteRow {
  double engine = 1e300, append = 1e300;
};

WriteRow measure_writes(const Options& o, const std::string& root, size_t threads) {
  auto slices = make_slices(o.records, threads);
  auto entries = make_entries(slices);
  WriteRow best;
  for (size_t r = 0; r < o.rounds; ++r) {
    // Alternate which side goes first, so neither always meets the other's
    // files still being written back.
    auto engine = [&] { best.engine = std::min(best.engine, time_write_auto(root, slices)); };
    auto append = [&] { best.append = std::min(best.append, time_append(root, entries)); };
    if (r % 2 == 0) {
      engine();
      append();
    } else {
      append();
      engine();
    }
  }
  fs::remove_all(root);
  return best;
}

void drain(StorageEngine& e) {
  e.rotate_memtable(true);
  while (true) {
    auto r = e.flush_oldest_frozen_memtable();
    if (!r.ok()) die("flush: " + r.error().message());
    if (!*r) break;
  }
}

double median(std::vector<double> s) {
  std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
  return s[s.size() / 2];
}

// Per second, of `ops` calls of `op(i)`.
template <class Op>
double rate(size_t ops, Op op) {
  const auto t0 = Clock::now();
  for (size_t i = 0; i < ops; ++i) op(i);
  return ops / since(t0);
}

void measure_reads(const Options& o, const std::string& root) {
  fs::remove_all(root);
  auto e = open_engine(bench_config(root, uint64_t{4} << 30, 0));
  const std::string tenant = tenant_name(0);
  std::vector<EventId> in_tables, in_memtable;
  const size_t half = o.records / 2, chunk = half / 4;
  for (size_t i = 0; i < o.records; ++i) {
    auto id = e->write_auto(bench_record(tenant, i));
    if (!id.ok()) die("write_auto refused a record");
    (i < half ? in_tables : in_memtable).push_back(*id);
    // Four flushes (the fourth L0 table triggers a compaction into L1).
    if (i + 1 <= half && ((i + 1) % chunk == 0 || i + 1 == half)) drain(*e);
  }
  if (e->active_snapshot()->len() != in_memtable.size()) die("the memtable holds other records");
  std::mt19937_64 rng(42);
  auto pick = [&](const std::vector<EventId>& ids) { return ids[rng() % ids.size()]; };
  const double get_mem = rate(o.ops, [&](size_t) { g_sink += e->get(pick(in_memtable)).has_value(); });
  const double get_sst = rate(o.ops, [&](size_t) { g_sink += e->get(pick(in_tables)).has_value(); });
  const size_t scans = std::max<size_t>(20, o.ops / 1000);
  const double scan10 = rate(scans, [&](size_t) {
    g_sink += e->scan(tenant, std::nullopt, std::nullopt, 10).size();
  });
  const double scan100 = rate(scans, [&](size_t) {
    g_sink += e->scan(tenant, std::nullopt, std::nullopt, 100).size();
  });
  std::printf("reads over one tenant of %zu records: %zu in %llu tables, %zu in the memtable\n",
              o.records, in_tables.size(), static_cast<unsigned long long>(e->sstable_count()),
              in_memtable.size());
  std::printf("%-26s %12.0f gets/s\n", "get (memtable)", get_mem);
  std::printf("%-26s %12.0f gets/s\n", "get (tables)", get_sst);
  std::printf("%-26s %12.0f scans/s\n", "scan limit 10", scan10);
  std::printf("%-26s %12.0f scans/s\n", "scan limit 100", scan100);
  e.reset();
  fs::remove_all(root);
}

void measure_open(const Options& o, const std::string& root) {
  fs::remove_all(root);
  constexpr size_t kThreads = 8;
  const VexlConfig c = bench_config(root, VexlConfig{}.memtable_capacity_bytes, 0);
  auto e = open_engine(c);
  const auto t0 = Clock::now();
  run_threads(kThreads, [&](size_t t) {
    const std::string tenant = tenant_name(t);
    for (size_t i = t; i < o.open_records; i += kThreads)
      if (!e->write_auto(bench_record(tenant, i)).ok()) die("write_auto refused a record");
  });
  drain(*e);
  const double write_s = since(t0);
  const uint64_t tables = e->sstable_count(), stored = e->total_records();
  e.reset();
  uint64_t bytes = 0;
  for (const auto& f : fs::recursive_directory_iterator(root))
    if (f.is_regular_file()) bytes += f.file_size();

  const auto t1 = Clock::now();
  e = open_engine(c);
  const double open_s = since(t1);
  if (e->total_records() != stored) die("open found another record count");
  std::printf("open %zu records: %.2f s (%llu tables, %.0f MB on disk; written and drained in "
              "%.1f s)\n",
              o.open_records, open_s, static_cast<unsigned long long>(tables), bytes / 1e6,
              write_s);
  e.reset();
  fs::remove_all(root);
}

struct ChainRow {
  double unpurged = 0, purged = 0;  // seconds per check, medians
};

// The chain check of a tenant whose deleted records a compaction purged
// walks fewer records than before the purge, but meets a gap at each purged
// one; a gap must not cost more than a record.
ChainRow measure_chain_check(const Options& o, const std::string& root) {
  fs::remove_all(root);
  std::atomic<uint64_t> wall_ms{system_wall_ms()};
  EngineOptions options;
  options.wall = [&] { return wall_ms.load(); };
  auto opened = StorageEngine::open(bench_config(root, uint64_t{4} << 30, 0), options);
  if (!opened.ok()) die("open: " + opened.error().message());
  std::shared_ptr<StorageEngine> e = *opened;
  const std::string tenant = "chain";
  std::vector<EventId> ids;
  for (size_t i = 0; i < 2 * o.chain_records; ++i) {
    auto id = e->write_auto(bench_record(tenant, i));
    if (!id.ok()) die("write_auto refused a record");
    ids.push_back(*id);
  }
  for (size_t i = 0; i < ids.size(); i += 2)
    if (!e->soft_delete(ids[i]).ok()) die("soft_delete failed");
  drain(*e);
  auto median_check = [&](uint64_t records) {
    std::vector<double> s;
    for (size_t r = 0; r < o.chain_rounds; ++r) {
      const auto t0 = Clock::now();
      const ChainVerdict v = e->recall_consistency_check(tenant);
      s.push_back(since(t0));
      if (!v.intact || v.total != records)
        die("chain check: " + v.reason.value_or("intact") + ", " + std::to_string(v.total) +
            " records");
    }
    std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
    return s[s.size() / 2];
  };
  ChainRow row;
  row.unpurged = median_check(ids.size());
  // The deletion marks age past the retention period (an hour more: the
  // bench's clock stands still, so the stamps of this many writes ran ahead
  // of it); the flush that lists the last level-0 table needed compacts
  // them all into level 1.
  wall_ms += (StorageEngine::kTombstoneRetentionSecs + 3600) * 1000;
  for (uint32_t t = 1; t < StorageEngine::kL0CompactionTrigger; ++t) {
    if (!e->write_auto(bench_record("filler", t)).ok()) die("write_auto refused a record");
    drain(*e);
  }
  if (e->manifest().levels()->l1.empty() || e->get(ids[0]).has_value())
    die("the compaction purged nothing");
  row.purged = median_check(o.chain_records);
  std::printf("chain check, %zu records, every other one soft-deleted: %.3f s; after the "
              "purge (%zu records, %zu gaps): %.3f s (medians of %zu)\n",
              ids.size(), row.unpurged, o.chain_records, o.chain_records, row.purged,
              o.chain_rounds);
  e.reset();
  fs::remove_all(root);
  return row;
}

// A memtable flush where one partition of many was written since the last
// flush, next to the same flush in a store of that partition alone.
struct FlushRow {
  double one = 0, many = 0;  // medians, seconds
};

FlushRow measure_flush(const Options& o, const std::string& root) {
  constexpr size_t kRecordsPerFlush = 50;
  struct Store {
    std::shared_ptr<StorageEngine> e;
    std::vector<double> s;
  };
  // Both stores hold as many records in their tables (the catalogue a
  // flush rewrites lists them all), over that many partitions or one.
  auto open_store = [&](const std::string& dir, size_t partitions) {
    fs::remove_all(dir);
    auto opened = StorageEngine::open(bench_config(dir, uint64_t{4} << 30, 0));
    if (!opened.ok()) die("open: " + opened.error().message());
    Store st{*opened, {}};
    for (size_t t = 0; t < o.flush_partitions; ++t)
      if (!st.e->write_auto(bench_record(tenant_name(t % partitions), t)).ok())
        die("write_auto refused");
    if (!st.e->sync().ok()) die("sync failed");
    drain(*st.e);
    return st;
  };
  Store one = open_store(root + "/one", 1), many = open_store(root + "/many", o.flush_partitions);
  uint64_t i = 0;
  for (size_t r = 0; r < o.flush_rounds; ++r) {
    for (Store* st : r % 2 ? std::vector<Store*>{&many, &one} : std::vector<Store*>{&one, &many}) {
      for (size_t k = 0; k < kRecordsPerFlush; ++k)
        if (!st->e->write_auto(bench_record(tenant_name(0), ++i)).ok()) die("write_auto refused");
      const uint64_t before = EngineStats::read(st->e->stats().sstable_flushes);
      const auto t0 = Clock::now();
      st->e->rotate_memtable(true);
      st->s.push_back(since(t0));
      if (EngineStats::read(st->e->stats().sstable_flushes) != before + 1) die("no flush");
    }
  }
  FlushRow row{median(std::move(one.s)), median(std::move(many.s))};
  std::printf("memtable flush of %zu records: 1 partition %.2f ms, %zu partitions %.2f ms "
              "(medians of %zu)\n",
              kRecordsPerFlush, row.one * 1e3, o.flush_partitions, row.many * 1e3,
              o.flush_rounds);
  one.e.reset();
  many.e.reset();
  fs::remove_all(root);
  return row;
}

// A file layer that adds `delay` to every flush of a log segment, before
// the flush itself, and counts how many such flushes run at once. A fixed
// delay stands for a disk whose flush takes that long whatever else it
// does, so the figures show only what lets flushes of different segments
// run side by side; with no delay it counts on the disk as it is.
class SegmentFlushEnv final : public ForwardingEnv {
 public:
  explicit SegmentFlushEnv(std::chrono::microseconds delay) : delay_(delay) {}
  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                         const OpenOptions& opts) override {
    auto file = ForwardingEnv::open_writable(path, opts);
    if (!file.ok() || !path.ends_with(".wal")) return file;
    return std::unique_ptr<WritableFile>(new Segment(*this, std::move(file).value()));
  }
  int most_at_once() const { return most_.load(); }

 private:
  class Segment final : public ForwardingWritableFile {
   public:
    Segment(SegmentFlushEnv& env, std::unique_ptr<WritableFile> base)
        : ForwardingWritableFile(std::move(base)), env_(env) {}
    IoResult<void> sync() override {
      const int now = env_.running_.fetch_add(1) + 1;
      int most = env_.most_.load();
      while (now > most && !env_.most_.compare_exchange_weak(most, now)) {
      }
      std::this_thread::sleep_for(env_.delay_);
      auto r = base().sync();
      env_.running_.fetch_sub(1);
      return r;
    }

   private:
    SegmentFlushEnv& env_;
  };

  const std::chrono::microseconds delay_;
  std::atomic<int> running_{0}, most_{0};
};

struct SyncRun {
  double per_second = 0;
  double p50_ms = 0;
  int most_at_once = 0;  // segment flushes
};

// `threads` threads each write a record to their own tenant and sync the
// engine, over and over, for --sync-seconds; with `drain_beside`, one more
// thread drains the memtables into tables meanwhile, over and over.
SyncRun time_syncs(const Options& o, const std::string& root, std::chrono::microseconds delay,
                   size_t threads, bool drain_beside) {
  fs::remove_all(root);
  SegmentFlushEnv env(delay);
  EngineOptions options;
  options.env = &env;
  auto opened = StorageEngine::open(bench_config(root, uint64_t{4} << 30, 0), options);
  if (!opened.ok()) die("open: " + opened.error().message());
  std::shared_ptr<StorageEngine> e = *opened;
  // Every tenant's partition exists before the clock starts.
  for (size_t t = 0; t < threads; ++t)
    if (!e->write_auto(bench_record(tenant_name(t), t)).ok()) die("write_auto refused a record");
  if (!e->sync().ok()) die("sync failed");
  std::atomic<bool> stop{false};
  std::thread drainer;
  if (drain_beside)
    drainer = std::thread([&] {
      while (!stop.load()) drain(*e);
    });
  std::vector<std::vector<double>> took(threads);
  const auto until = Clock::now() + std::chrono::duration<double>(o.sync_seconds);
  const double s = run_threads(threads, [&](size_t t) {
    const std::string tenant = tenant_name(t);
    for (uint64_t i = 0; Clock::now() < until; ++i) {
      if (!e->write_auto(bench_record(tenant, i)).ok()) die("write_auto refused a record");
      const auto t0 = Clock::now();
      if (!e->sync().ok()) die("sync failed");
      took[t].push_back(since(t0));
    }
  });
  stop = true;
  if (drainer.joinable()) drainer.join();
  std::vector<double> all;
  for (const auto& v : took) all.insert(all.end(), v.begin(), v.end());
  SyncRun run{all.size() / s, median(std::move(all)) * 1e3, env.most_at_once()};
  e.reset();
  fs::remove_all(root);
  return run;
}

void print_sync_run(const char* disk, size_t threads, bool drain_beside, const SyncRun& r) {
  std::printf("sync %zu thread%s %-26s %-13s %8.0f syncs/s   p50 %6.2f ms   segment flushes "
              "at once at most %d\n",
              threads, threads == 1 ? " " : "s", disk, drain_beside ? "drain beside" : "",
              r.per_second, r.p50_ms, r.most_at_once);
}

// Returns the target's ratio: 8 threads over 1, segment flushes 2 ms longer.
double measure_syncs(const Options& o, const std::string& root) {
  using std::chrono::microseconds;
  double ratio = 0;
  for (const auto& [disk, delay] : {std::pair{"(segment flushes +2 ms)", microseconds(2000)},
                                    std::pair{"(disk as it is)", microseconds(0)}}) {
    const SyncRun one = time_syncs(o, root, delay, 1, false);
    const SyncRun eight = time_syncs(o, root, delay, 8, false);
    const SyncRun drained = time_syncs(o, root, delay, 8, true);
    print_sync_run(disk, 1, false, one);
    print_sync_run(disk, 8, false, eight);
    print_sync_run(disk, 8, true, drained);
    if (delay.count() > 0) ratio = eight.per_second / one.per_second;
  }
  return ratio;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: engine_bench [--dir D] [--records N] [--ops K] [--rounds R] "
               "[--open-records M] [--chain-records C] [--chain-rounds Q] "
               "[--flush-partitions P] [--flush-rounds F] [--sync-seconds S]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], val = argv[i + 1];
    const size_t n = std::strtoull(val.c_str(), nullptr, 10);
    if (opt == "--dir") o.dir = val;
    else if (opt == "--records") o.records = n;
    else if (opt == "--ops") o.ops = n;
    else if (opt == "--rounds") o.rounds = n;
    else if (opt == "--open-records") o.open_records = n;
    else if (opt == "--chain-records") o.chain_records = n;
    else if (opt == "--chain-rounds") o.chain_rounds = n;
    else if (opt == "--flush-partitions") o.flush_partitions = n;
    else if (opt == "--flush-rounds") o.flush_rounds = n;
    else if (opt == "--sync-seconds") o.sync_seconds = std::strtod(val.c_str(), nullptr);
    else usage();
  }
  if (o.records < 16 || o.ops == 0 || o.rounds == 0 || o.chain_records == 0 ||
      o.chain_rounds == 0 || o.flush_partitions == 0 || o.flush_rounds == 0 ||
      !(o.sync_seconds > 0))
    usage();
  const std::string root = o.dir + "/engine_bench_" + std::to_string(::getpid());

  std::printf("engine_bench: %u cores, %zu records of about %zu B record JSON, best of %zu rounds\n",
              std::thread::hardware_concurrency(), o.records,
              record_to_json(bench_record(tenant_name(0), 0)).size(), o.rounds);
  double ratio_1t = 0;
  for (size_t threads : {size_t{1}, size_t{8}}) {
    const WriteRow w = measure_writes(o, root, threads);
    const double ratio = w.append / w.engine;
    if (threads == 1) ratio_1t = ratio;
    std::printf("write_auto %zu thread%s %14.0f records/s   log append %10.0f records/s   "
                "ratio %.2f\n",
                threads, threads == 1 ? " " : "s", o.records / w.engine, o.records / w.append,
                ratio);
  }
  measure_reads(o, root);
  if (o.open_records > 0) measure_open(o, root);
  const ChainRow chain = measure_chain_check(o, root);
  const double chain_ratio = chain.purged / chain.unpurged;
  const FlushRow flush = measure_flush(o, root);
  const double flush_ratio = flush.many / flush.one;
  const double sync_ratio = measure_syncs(o, root);
  std::printf("target write_auto_1thread_vs_append: ratio %.2f (goal >= 0.5) %s\n", ratio_1t,
              ratio_1t >= 0.5 ? "met" : "missed");
  std::printf("target chain_check_purged_vs_unpurged_32k: ratio %.2f (goal <= 2) %s\n",
              chain_ratio, chain_ratio <= 2 ? "met" : "missed");
  std::printf("target memtable_flush_%zu_partitions_vs_1: ratio %.2f (goal <= 1.5) %s\n",
              o.flush_partitions, flush_ratio, flush_ratio <= 1.5 ? "met" : "missed");
  std::printf("target sync_threads_8_vs_1: ratio %.2f (goal >= 1.3) %s\n", sync_ratio,
              sync_ratio >= 1.3 ? "met" : "missed");
  return g_sink.load() == 0 ? 1 : 0;
}
