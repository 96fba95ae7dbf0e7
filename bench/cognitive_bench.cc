// Cost of the cognitive maintenance functions next to the engine reads they
// are built on, each measured in the same run on the same store.
//
//   cognitive_bench [--dir D] [--records N] [--rounds R]
//
// Each cognitive area adds one function to `kAreas` that fills a store,
// times its operations and its references, and returns its targets. Times
// are the best of R rounds. The store per area is fresh, in a temporary
// directory under D, with automatic embedding off.
//
// Replay (select_replay_candidates, replay_receipt_by_idempotency_key):
//   store      N typed records of one tenant (default 100,000) over N/8
//              subjects, provenance signals on every third, 30% caused by an
//              earlier record; 500 replay receipts of 64 candidates each,
//              drawn from the first 2,000 records, written early. The first
//              half is flushed to tables in five steps (so the receipts lie
//              in the oldest table), the second half stays in the memtable.
//   scan       StorageEngine::scan of the whole tenant
//   select     select_replay_candidates, max_candidates 16, the same limit
//   lookup     the receipt lookup of a key held by a receipt in the oldest
//              table
// Targets:
//   target replay_select_vs_scan: ratio <select / scan> (goal <= 3) met|missed
//   target replay_receipt_lookup_vs_scan: ratio <lookup / scan> (goal <= 0.25) met|missed
// Also printed, not targets: run_replay_cycle without a key.
//
// Prospective memory (list_eligible_prospective), once with 1,000 and once
// with 10,000 intentions:
//   store      N records of one tenant in all (default 100,000): the
//              intentions spread evenly, a third of the others typed; a
//              quarter of the intentions claimed (one receipt each). The
//              first half is flushed to tables in five steps.
//   scan       StorageEngine::scan of the whole tenant, every scope, no limit
//   list       list_eligible_prospective at a fixed time, no context, limit 100
// Targets (medians of R rounds):
//   target list_eligible_1k_of_100k_vs_scan: ratio <list / scan> (goal <= 1.5) met|missed
//   target list_eligible_10k_of_100k_vs_scan: ratio <list / scan> (goal <= 2.5) met|missed
// The exit status is 0 whether or not the goals are met.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cognitive/prospective.h"
#include "cognitive/replay.h"
#include "engine/engine.h"

using namespace vexl;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "cognitive_bench: %s\n", msg.c_str());
  std::exit(1);
}

struct Options {
  std::string dir = fs::temp_directory_path().string();
  size_t records = 100'000;
  size_t rounds = 3;
};

// A goal is "ratio <op> value"; `lower_is_better` picks the operator.
struct Target {
  std::string name;
  double ratio;
  bool lower_is_better;
  double goal;
};

double best_of(size_t rounds, const std::function<void()>& work) {
  double best = 1e300;
  for (size_t i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

double median_of(size_t rounds, const std::function<void()>& work) {
  std::vector<double> times;
  for (size_t i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times.size() % 2 ? times[times.size() / 2]
                          : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
}

// A fresh engine in its own directory, removed when it goes.
class BenchStore {
 public:
  BenchStore(const Options& o, const std::string& name)
      : dir_(o.dir + "/cognitive_bench_" + name + "_" + std::to_string(::getpid())) {
    fs::remove_all(dir_);
    VexlConfig c = VexlConfig::for_store(dir_, false);
    c.wal_hmac_key.reset();
    c.auto_embed = false;
    c.memtable_capacity_bytes = uint64_t{1} << 40;
    auto e = StorageEngine::open(std::move(c));
    if (!e.ok()) die("open: " + e.error().message());
    engine_ = *e;
  }
  ~BenchStore() {
    engine_.reset();
    fs::remove_all(dir_);
  }
  StorageEngine& engine() { return *engine_; }

 private:
  std::string dir_;
  std::shared_ptr<StorageEngine> engine_;
};

// ---- replay

constexpr const char* kTenant = "bench";
constexpr size_t kReceipts = 500, kReceiptCandidates = 64, kReceiptPool = 2'000;
constexpr size_t kTableSteps = 5;
constexpr const char* kOldestReceiptKey = "bench-receipt-0";

void flush_all(StorageEngine& e) {
  e.rotate_memtable(true);
  while (true) {
    auto r = e.flush_oldest_frozen_memtable();
    if (!r.ok()) die("flush: " + r.error().message());
    if (!*r) break;
  }
}

EventId write_typed(StorageEngine& e, size_t i, size_t n, const std::vector<EventId>& earlier,
                    uint64_t& rng) {
  EpistemicEnvelope env;
  env.kind = i % 5 == 0 ? MemoryKind::Outcome : MemoryKind::Observation;
  env.source = "bench-agent";
  env.subject = "subject-" + std::to_string(i % (n / 8 + 1));
  env.confidence = 0.8;
  if (i % 3 == 0) {
    JsonObject p;
    p.set("surprise", JsonValue(static_cast<double>(i % 100) / 100.0));
    p.set("risk", JsonValue(static_cast<double>(i % 7) / 7.0));
    env.provenance = JsonValue(std::move(p));
  }
  JsonObject body;
  body.set("text", JsonValue("observation number " + std::to_string(i)));
  if (env.kind == MemoryKind::Outcome) body.set("success", JsonValue(i % 2 == 0));
  std::vector<EventId> causes;
  rng = rng * 6364136223846793005ull + 1442695040888963407ull;
  if (!earlier.empty() && (rng >> 33) % 10 < 3) {
    const EventId cited = earlier[(rng >> 40) % earlier.size()];
    // Some cite through a relationship that counts as evidence, some only
    // as a cause.
    if (i % 4 == 0)
      env.relationships = {MemoryRelationship{RelationshipKind::Contradicts, cited,
                                              HybridTimestamp{}, JsonValue()}};
    else
      causes.push_back(cited);
  }
  auto id = e.write_epistemic(kTenant, MemoryScope::User, JsonValue(std::move(body)), env, "bench",
                              std::move(causes), std::nullopt);
  if (!id.ok()) die("write: " + id.error().message());
  return *id;
}

// A receipt as the replay cycle writes it: every candidate linked and the
// whole selection kept in the payload.
void write_receipt(StorageEngine& e, size_t r, const std::vector<EventId>& pool) {
  ReplaySelectionReport report;
  report.tenant_id = kTenant;
  report.scanned = report.typed_current_eligible = pool.size();
  EpistemicEnvelope env;
  env.kind = MemoryKind::ContextMap;
  env.source = std::string(kReplaySelectorSource);
  env.subject = std::string("replay-cycle:") + kTenant;
  env.confidence = 1.0;
  for (size_t k = 0; k < kReceiptCandidates; ++k) {
    ReplayCandidate c;
    c.event_id = pool[(r * 131 + k * 31) % pool.size()];
    c.subject = "subject";
    c.score = 0.5f;
    c.signals.rehearsal_deficit = 1.0f;
    c.reasons = {"under_rehearsed"};
    env.relationships.push_back(
        MemoryRelationship{RelationshipKind::ReplayedFrom, c.event_id, HybridTimestamp{},
                           JsonValue()});
    report.candidates.push_back(std::move(c));
  }
  JsonObject payload;
  payload.set("held_out_validation_required", JsonValue(true));
  payload.set("operation", JsonValue("episodic_replay"));
  payload.set("promotion_performed", JsonValue(false));
  payload.set("selection", replay_report_value(report));
  std::optional<std::string> key;
  if (r == 0) key = kOldestReceiptKey;
  auto id = e.write_epistemic(kTenant, MemoryScope::Workspace, JsonValue(std::move(payload)), env,
                              "bench", {}, key);
  if (!id.ok()) die("write receipt: " + id.error().message());
}

void fill_replay_store(StorageEngine& e, size_t n) {
  std::vector<EventId> typed;
  typed.reserve(n);
  uint64_t rng = 42;
  const size_t pool = std::min(kReceiptPool, n);
  const size_t half = n / 2, step = std::max<size_t>(half / kTableSteps, 1);
  for (size_t i = 0; i < n; ++i) {
    typed.push_back(write_typed(e, i, n, typed, rng));
    if (i + 1 == pool) {
      const std::vector<EventId> drawn(typed.begin(), typed.begin() + pool);
      for (size_t r = 0; r < kReceipts; ++r) write_receipt(e, r, drawn);
    }
    if (i < half && (i + 1) % step == 0) flush_all(e);
  }
}

std::vector<Target> replay_targets(const Options& o) {
  BenchStore store(o, "replay");
  StorageEngine& e = store.engine();
  const auto f0 = Clock::now();
  fill_replay_store(e, o.records);
  const double fill = std::chrono::duration<double>(Clock::now() - f0).count();
  const size_t stored = e.total_records();
  const size_t limit = stored + 1;

  size_t scanned = 0;
  const double scan = best_of(o.rounds, [&] {
    scanned = e.scan(kTenant, std::nullopt, std::nullopt, limit).size();
  });
  const ReplaySelectionOptions defaults{16, 2, limit, 0.10f};
  size_t candidates = 0;
  const double select = best_of(o.rounds, [&] {
    auto r = select_replay_candidates(e, kTenant, defaults);
    if (!r.ok()) die("select: " + r.error().message());
    candidates = r->candidates.size();
  });
  const double lookup = best_of(o.rounds, [&] {
    auto r = replay_receipt_by_idempotency_key(e, kTenant, kOldestReceiptKey);
    if (!r.ok() || !*r) die("lookup did not find the oldest receipt");
  });
  const double cycle = best_of(1, [&] {
    if (!run_replay_cycle(e, kTenant, defaults, "bench", std::nullopt).ok()) die("cycle");
  });

  std::printf("replay: %zu stored records in %llu tables and the memtable (filled in %.1f s), "
              "%zu scanned, %zu candidates\n",
              stored, static_cast<unsigned long long>(e.sstable_count()), fill, scanned,
              candidates);
  std::printf("  %-36s %10.3f ms\n", "scan", scan * 1e3);
  std::printf("  %-36s %10.3f ms\n", "select_replay_candidates", select * 1e3);
  std::printf("  %-36s %10.3f ms\n", "receipt lookup, oldest table", lookup * 1e3);
  std::printf("  %-36s %10.3f ms\n", "run_replay_cycle (no key)", cycle * 1e3);
  return {
      {"replay_select_vs_scan", select / scan, true, 3.0},
      {"replay_receipt_lookup_vs_scan", lookup / scan, true, 0.25},
  };
}

// ---- prospective memory

void write_plain(StorageEngine& e, size_t i) {
  JsonObject body;
  body.set("text", JsonValue("note number " + std::to_string(i)));
  CausalRecord r = CausalRecord::make(TenantId::make(kTenant), MemoryScope::User,
                                      MemoryType::Session, JsonValue(std::move(body)));
  if (!e.write_auto(std::move(r)).ok()) die("write plain");
}

EventId write_intention(StorageEngine& e, size_t i) {
  ProspectiveIntention intention;
  intention.description = "intention " + std::to_string(i);
  JsonObject action;
  action.set("tool", JsonValue("mail"));
  intention.action = JsonValue(std::move(action));
  intention.cue.not_before = HybridTimestamp{1, 0};
  auto id = register_prospective(e, kTenant, MemoryScope::Workspace, intention, {}, "bench",
                                 std::nullopt);
  if (!id.ok()) die("register: " + id.error().message());
  return *id;
}

void fill_prospective_store(StorageEngine& e, size_t n, size_t intentions) {
  const size_t every = std::max<size_t>(n / intentions, 1);
  const size_t half = n / 2, step = std::max<size_t>(half / kTableSteps, 1);
  std::vector<EventId> ids;
  std::vector<EventId> typed_pool;
  uint64_t rng = 7;
  for (size_t i = 0; i < n; ++i) {
    if (i % every == 0 && ids.size() < intentions)
      ids.push_back(write_intention(e, i));
    else if (i % 3 == 0)
      write_typed(e, i, n, {}, rng);
    else
      write_plain(e, i);
    if (i < half && (i + 1) % step == 0) flush_all(e);
  }
  for (size_t k = 0; k < ids.size(); k += 4)
    if (!transition_prospective(e, ids[k], kTenant, ProspectiveState::Claimed, {}, "bench",
                                std::nullopt, std::nullopt)
             .ok())
      die("claim");
}

Target prospective_target(const Options& o, size_t intentions, const std::string& name,
                          double goal) {
  BenchStore store(o, "prospective_" + std::to_string(intentions));
  StorageEngine& e = store.engine();
  const auto f0 = Clock::now();
  fill_prospective_store(e, o.records, intentions);
  const double fill = std::chrono::duration<double>(Clock::now() - f0).count();
  const HybridTimestamp now = e.clock()->now();

  size_t scanned = 0, listed = 0;
  const double scan = median_of(o.rounds, [&] {
    scanned = e.scan(kTenant, std::nullopt, std::nullopt, SIZE_MAX).size();
  });
  const double list = median_of(o.rounds, [&] {
    auto r = list_eligible_prospective(e, kTenant, now, std::nullopt, 100);
    if (!r.ok()) die("list: " + r.error().message());
    listed = r->size();
  });
  std::printf("prospective: %zu records (%zu intentions) in %llu tables and the memtable "
              "(filled in %.1f s), %zu scanned, %zu listed\n",
              static_cast<size_t>(e.total_records()), intentions,
              static_cast<unsigned long long>(e.sstable_count()), fill, scanned, listed);
  std::printf("  %-36s %10.3f ms\n", "scan", scan * 1e3);
  std::printf("  %-36s %10.3f ms\n", "list_eligible_prospective", list * 1e3);
  return {name, list / scan, true, goal};
}

std::vector<Target> prospective_targets(const Options& o) {
  return {prospective_target(o, 1'000, "list_eligible_1k_of_100k_vs_scan", 1.5),
          prospective_target(o, 10'000, "list_eligible_10k_of_100k_vs_scan", 2.5)};
}

// One entry per cognitive area; later areas add theirs here.
const std::vector<std::function<std::vector<Target>(const Options&)>> kAreas = {
    replay_targets,
    prospective_targets,
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--dir")
      o.dir = next();
    else if (a == "--records")
      o.records = std::stoull(next());
    else if (a == "--rounds")
      o.rounds = std::max<size_t>(std::stoull(next()), 1);
    else
      die("unknown argument " + a);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_args(argc, argv);
  std::vector<Target> targets;
  for (const auto& area : kAreas)
    for (Target& t : area(o)) targets.push_back(std::move(t));
  for (const Target& t : targets) {
    const bool met = t.lower_is_better ? t.ratio <= t.goal : t.ratio >= t.goal;
    std::printf("target %s: ratio %.3g (goal %s %g) %s\n", t.name.c_str(), t.ratio,
                t.lower_is_better ? "<=" : ">=", t.goal, met ? "met" : "missed");
  }
  return 0;
}
