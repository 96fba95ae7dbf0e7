// Throughput of MemTable insert, get by id and scan at 1 and 8 threads,
// against a reference measured in the same run: a std::map under one
// std::mutex doing the same work without the memtable's indexes, payload
// accounting or reader-writer locks.
//
//   memtable_bench [--records N] [--ops N] [--rounds R]
//
// Prints the machine's core count, one row per operation and thread count
// (records/s for ours and the reference, and their ratio), then lines
//   target <name>: ratio <x> (goal <op> <y>) met|missed
// The exit status is 0 whether or not the goals are met.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/memtable.h"

namespace {

using namespace vexl;
using Clock = std::chrono::steady_clock;

// Keeps every result that feeds it, and with it the work behind the result.
std::atomic<uint64_t> g_sink{0};

constexpr const char* kTenants[] = {"acme", "globex", "initech", "umbrella"};
constexpr size_t kTenantCount = 4;
constexpr size_t kScanLimit = 100;
const HybridTimestamp kAsOf{uint64_t{1} << 46, 0};

struct Options {
  size_t records = 100'000;  // inserted per insert measurement; held for get/scan
  size_t ops = 200'000;      // gets per get measurement, scans x 100 per scan one
  int rounds = 3;            // best of
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: memtable_bench [--records N] [--ops N] [--rounds R]\n");
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    auto next = [&]() -> long long {
      if (i + 1 >= argc) usage();
      long long v = std::atoll(argv[++i]);
      if (v <= 0) usage();
      return v;
    };
    if (!std::strcmp(argv[i], "--records"))
      o.records = static_cast<size_t>(next());
    else if (!std::strcmp(argv[i], "--ops"))
      o.ops = static_cast<size_t>(next());
    else if (!std::strcmp(argv[i], "--rounds"))
      o.rounds = static_cast<int>(next());
    else
      usage();
  }
  return o;
}

// Agent-memory-like records: a few hundred bytes of payload, four tenants,
// all scopes, increasing timestamps, committed, every tenth with an
// idempotency key.
std::vector<CausalRecord> make_records(size_t n) {
  std::vector<CausalRecord> out;
  out.reserve(n);
  const std::string text =
      "The user asked to summarise the quarterly report and flag any revenue line that "
      "moved more than five percent; the agent fetched the sheet and found two such lines.";
  for (size_t i = 0; i < n; ++i) {
    CausalRecord r;
    EventId::Bytes b{};
    const uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    std::memcpy(b.data(), &x, 8);
    std::memcpy(b.data() + 8, &i, 8);
    r.event_id = EventId(b);
    r.tenant_id = kTenants[i % kTenantCount];
    r.scope = static_cast<MemoryScope>((i / kTenantCount) % 4);
    r.timestamp = {1'700'000'000'000 + i, static_cast<uint16_t>(i & 0xFF)};
    r.write_ts = r.timestamp;
    r.commit_ts = r.timestamp;
    JsonObject p;
    p.set("text", JsonValue(text));
    p.set("turn", JsonValue(static_cast<uint64_t>(i)));
    p.set("tool", JsonValue("spreadsheet.read"));
    p.set("score", JsonValue(0.25 + static_cast<double>(i % 100) / 400.0));
    r.payload = JsonValue(std::move(p));
    r.tags = {"report", "finance"};
    if (i % 10 == 0) r.idempotency_key = "req-" + std::to_string(i);
    out.push_back(std::move(r));
  }
  return out;
}

// Runs body(thread_index) on `threads` threads released together; returns
// the seconds from the release until the last one finished.
double timed_threads(int threads, const std::function<void(int)>& body) {
  std::latch ready(threads);
  std::latch go(1);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      ready.count_down();
      go.wait();
      body(t);
    });
  ready.wait();
  const auto start = Clock::now();
  go.count_down();
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reference: one ordered map under one mutex, as a straightforward
// thread-safe table would be written.
struct RefTable {
  std::mutex mu;
  std::map<MemTableKey, CausalRecord> by_key;
  std::map<EventId, CausalRecord> by_id;  // only for the get measurement
};

struct Row {
  const char* op;
  int threads;
  double ours, ref;  // records per second
};

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Records/s of inserting all records, split evenly over the threads; the
// copies that insert consumes are made before the clock starts.
std::pair<double, double> bench_insert(const std::vector<CausalRecord>& base, int threads,
                                       int rounds) {
  double best_ours = 0, best_ref = 0;
  const size_t n = base.size();
  for (int round = 0; round < rounds; ++round) {
    {
      std::vector<CausalRecord> recs = base;
      MemTable mt(uint64_t{1} << 40);
      const double s = timed_threads(threads, [&](int t) {
        for (size_t i = static_cast<size_t>(t); i < n; i += static_cast<size_t>(threads)) {
          auto r = mt.insert(std::move(recs[i]));
          if (!r.ok()) std::abort();
        }
      });
      g_sink += mt.len();
      best_ours = std::max(best_ours, static_cast<double>(n) / s);
    }
    {
      std::vector<CausalRecord> recs = base;
      RefTable ref;
      const double s = timed_threads(threads, [&](int t) {
        for (size_t i = static_cast<size_t>(t); i < n; i += static_cast<size_t>(threads)) {
          MemTableKey key = MemTableKey::of(recs[i]);
          std::lock_guard lock(ref.mu);
          ref.by_key.insert_or_assign(std::move(key), std::move(recs[i]));
        }
      });
      g_sink += ref.by_key.size();
      best_ref = std::max(best_ref, static_cast<double>(n) / s);
    }
  }
  return {best_ours, best_ref};
}

std::pair<double, double> bench_get(MemTable& mt, RefTable& ref,
                                    const std::vector<EventId>& ids, size_t ops, int threads,
                                    int rounds) {
  double best_ours = 0, best_ref = 0;
  const size_t per_thread = ops / static_cast<size_t>(threads);
  const double total = static_cast<double>(per_thread * static_cast<size_t>(threads));
  for (int round = 0; round < rounds; ++round) {
    double s = timed_threads(threads, [&](int t) {
      uint64_t seed = static_cast<uint64_t>(t) * 7919 + static_cast<uint64_t>(round);
      uint64_t acc = 0;
      for (size_t k = 0; k < per_thread; ++k) {
        auto r = mt.get(ids[splitmix(seed) % ids.size()]);
        acc += r->access_count + r->tags.size();
      }
      g_sink += acc;
    });
    best_ours = std::max(best_ours, total / s);
    s = timed_threads(threads, [&](int t) {
      uint64_t seed = static_cast<uint64_t>(t) * 7919 + static_cast<uint64_t>(round);
      uint64_t acc = 0;
      for (size_t k = 0; k < per_thread; ++k) {
        const EventId& id = ids[splitmix(seed) % ids.size()];
        std::optional<CausalRecord> r;
        {
          std::lock_guard lock(ref.mu);
          auto it = ref.by_id.find(id);
          if (it != ref.by_id.end()) r = it->second;
        }
        acc += r->access_count + r->tags.size();
      }
      g_sink += acc;
    });
    best_ref = std::max(best_ref, total / s);
  }
  return {best_ours, best_ref};
}

// Records/s returned by scans of one tenant and scope with a limit of 100,
// starting at a random time.
std::pair<double, double> bench_scan(MemTable& mt, RefTable& ref, uint64_t max_wall,
                                     size_t ops, int threads, int rounds) {
  double best_ours = 0, best_ref = 0;
  const size_t scans = std::max<size_t>(1, ops / kScanLimit / static_cast<size_t>(threads));
  for (int round = 0; round < rounds; ++round) {
    std::atomic<uint64_t> returned{0};
    double s = timed_threads(threads, [&](int t) {
      uint64_t seed = static_cast<uint64_t>(t) * 104729 + static_cast<uint64_t>(round);
      uint64_t got = 0;
      for (size_t k = 0; k < scans; ++k) {
        const uint64_t x = splitmix(seed);
        const HybridTimestamp start{1'700'000'000'000 + x % max_wall, 0};
        auto rs = mt.scan(kTenants[x % kTenantCount], MemoryScope::User,
                          TimeRange{start, kAsOf}, kAsOf, kScanLimit);
        got += rs.size();
      }
      returned += got;
    });
    best_ours = std::max(best_ours, static_cast<double>(returned.load()) / s);
    returned = 0;
    s = timed_threads(threads, [&](int t) {
      uint64_t seed = static_cast<uint64_t>(t) * 104729 + static_cast<uint64_t>(round);
      uint64_t got = 0;
      for (size_t k = 0; k < scans; ++k) {
        const uint64_t x = splitmix(seed);
        const HybridTimestamp start{1'700'000'000'000 + x % max_wall, 0};
        const MemTableKey from{kTenants[x % kTenantCount], 0, start.packed(), EventId{}};
        std::vector<CausalRecord> rs;
        std::lock_guard lock(ref.mu);
        for (auto it = ref.by_key.lower_bound(from);
             it != ref.by_key.end() && rs.size() < kScanLimit; ++it) {
          if (it->first.tenant != from.tenant || it->first.scope != 0) break;
          const CausalRecord& r = it->second;
          if (r.commit_ts.is_not_committed() || r.commit_ts > kAsOf) continue;
          if (r.deleted_at && *r.deleted_at <= kAsOf) continue;
          rs.push_back(r);
        }
        got += rs.size();
      }
      returned += got;
    });
    best_ref = std::max(best_ref, static_cast<double>(returned.load()) / s);
  }
  return {best_ours, best_ref};
}

const Row& find(const std::vector<Row>& rows, const char* op, int threads) {
  for (const auto& r : rows)
    if (!std::strcmp(r.op, op) && r.threads == threads) return r;
  std::abort();
}

void target(const char* name, double ratio, double goal) {
  std::printf("target %s: ratio %.2f (goal >= %.1f) %s\n", name, ratio, goal,
              ratio >= goal ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_args(argc, argv);
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("memtable_bench: %u cores, %zu records, %zu ops, best of %d rounds\n", cores,
              opt.records, opt.ops, opt.rounds);

  const std::vector<CausalRecord> base = make_records(opt.records);
  std::vector<EventId> ids;
  for (const auto& r : base) ids.push_back(r.event_id);

  // Filled once for the read measurements.
  MemTable mt(uint64_t{1} << 40);
  RefTable ref;
  for (const auto& r : base) {
    if (!mt.insert(r).ok()) std::abort();
    ref.by_key.emplace(MemTableKey::of(r), r);
    ref.by_id.emplace(r.event_id, r);
  }

  std::vector<Row> rows;
  for (int threads : {1, 8}) {
    auto [ins_o, ins_r] = bench_insert(base, threads, opt.rounds);
    rows.push_back({"insert", threads, ins_o, ins_r});
    auto [get_o, get_r] = bench_get(mt, ref, ids, opt.ops, threads, opt.rounds);
    rows.push_back({"get", threads, get_o, get_r});
    auto [scan_o, scan_r] = bench_scan(mt, ref, opt.records, opt.ops, threads, opt.rounds);
    rows.push_back({"scan", threads, scan_o, scan_r});
  }

  std::printf("\n%-7s %7s %16s %16s %9s\n", "op", "threads", "memtable rec/s", "std::map rec/s",
              "ratio");
  for (const auto& r : rows)
    std::printf("%-7s %7d %16.0f %16.0f %9.2f\n", r.op, r.threads, r.ours, r.ref, r.ours / r.ref);
  std::printf("\n");

  // Goals. Reads take shared locks, so 8 readers should beat one by a wide
  // margin when the machine has the cores; inserts serialise on the record
  // map's write lock, so the goal is only that contention does not cost
  // throughput. Against the one-mutex map, a single-threaded insert (which
  // also serialises the payload and maintains two indexes) should keep at
  // least half its speed, and reads under many threads should win.
  target("insert_8t_vs_1t", find(rows, "insert", 8).ours / find(rows, "insert", 1).ours, 1.0);
  target("get_8t_vs_1t", find(rows, "get", 8).ours / find(rows, "get", 1).ours, 2.0);
  target("scan_8t_vs_1t", find(rows, "scan", 8).ours / find(rows, "scan", 1).ours, 2.0);
  target("insert_1t_vs_std_map", find(rows, "insert", 1).ours / find(rows, "insert", 1).ref, 0.5);
  target("get_8t_vs_std_map", find(rows, "get", 8).ours / find(rows, "get", 8).ref, 1.0);
  target("scan_8t_vs_std_map", find(rows, "scan", 8).ours / find(rows, "scan", 8).ref, 1.0);
  return 0;
}
