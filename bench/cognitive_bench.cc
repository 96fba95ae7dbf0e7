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
// Replay (select_replay_candidates, run_replay_cycle):
//   store      N typed records of one tenant over N/8 subjects, provenance
//              signals on every third, and one typed effect per ten records
//              (a contradiction or a replay link), then as many untyped
//              records
//   scan       StorageEngine::scan of the whole tenant, envelopes read
//              (the reads selection cannot avoid)
//   select     select_replay_candidates over the whole tenant
//   select/4   the same over a store of a quarter of the records
//   cycle      run_replay_cycle without a key (selection, receipt write,
//              read-back)
// Targets:
//   target replay_selection_vs_scan: ratio <select / scan> (goal <= 4) met|missed
//   target replay_selection_per_record_growth: ratio <per-record time at N
//       / at N/4> (goal <= 1.5) met|missed     (no records x records work)
//   target replay_cycle_vs_selection: ratio <cycle / select> (goal <= 1.5) met|missed
// The exit status is 0 whether or not the goals are met.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
  size_t records = 20'000;
  size_t rounds = 5;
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

void fill_replay_store(StorageEngine& e, size_t n) {
  std::vector<EventId> typed;
  typed.reserve(n);
  for (size_t i = 0; i < n; ++i) {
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
    auto id = e.write_epistemic(kTenant, MemoryScope::User, JsonValue(std::move(body)), env,
                                "bench", {}, std::nullopt);
    if (!id.ok()) die("write: " + id.error().message());
    typed.push_back(*id);
    if (i % 10 == 9) {
      EpistemicEnvelope effect = env;
      effect.provenance = JsonValue();
      effect.relationships = {MemoryRelationship{
          i % 20 == 9 ? RelationshipKind::Contradicts : RelationshipKind::ReplayedFrom,
          typed[i - 3], HybridTimestamp{}, JsonValue()}};
      if (!e.write_epistemic(kTenant, MemoryScope::User, JsonValue::object(), effect, "bench",
                             {}, std::nullopt)
               .ok())
        die("write effect");
    }
    JsonObject plain;
    plain.set("text", JsonValue("untyped note " + std::to_string(i)));
    CausalRecord r = CausalRecord::make(TenantId::make(kTenant), MemoryScope::User,
                                        MemoryType::Session, JsonValue(std::move(plain)));
    if (!e.write_auto(std::move(r)).ok()) die("write untyped");
  }
}

double time_selection(StorageEngine& e, size_t rounds, size_t& candidates) {
  const ReplaySelectionOptions all{1000, 8, uint64_t{1} << 40, 0.10f};
  return best_of(rounds, [&] {
    auto r = select_replay_candidates(e, kTenant, all);
    if (!r.ok()) die("select: " + r.error().message());
    candidates = r->candidates.size();
  });
}

std::vector<Target> replay_targets(const Options& o) {
  const size_t n = o.records, quarter = std::max<size_t>(o.records / 4, 1);
  double select_small = 0;
  size_t stored_small = 0;
  {
    BenchStore small(o, "replay_small");
    fill_replay_store(small.engine(), quarter);
    stored_small = small.engine().total_records();
    size_t c = 0;
    select_small = time_selection(small.engine(), o.rounds, c);
  }
  BenchStore store(o, "replay");
  StorageEngine& e = store.engine();
  fill_replay_store(e, n);
  const size_t stored = e.total_records();

  size_t typed = 0;
  const double scan = best_of(o.rounds, [&] {
    typed = 0;
    for (const CausalRecord& r : e.scan(kTenant, std::nullopt, std::nullopt, SIZE_MAX)) {
      auto env = epistemic_envelope(r);
      if (env.ok() && *env) ++typed;
    }
  });
  size_t candidates = 0;
  const double select = time_selection(e, o.rounds, candidates);
  const ReplaySelectionOptions defaults{16, 2, uint64_t{1} << 40, 0.10f};
  const double cycle = best_of(o.rounds, [&] {
    if (!run_replay_cycle(e, kTenant, defaults, "bench", std::nullopt).ok()) die("cycle");
  });

  std::printf("replay: %zu stored records (%zu typed), %zu candidates at max 1000\n", stored,
              typed, candidates);
  std::printf("  %-28s %10.3f ms\n", "scan + envelopes", scan * 1e3);
  std::printf("  %-28s %10.3f ms\n", "select_replay_candidates", select * 1e3);
  std::printf("  %-28s %10.3f ms  (%zu records)\n", "select, quarter store", select_small * 1e3,
              stored_small);
  std::printf("  %-28s %10.3f ms\n", "run_replay_cycle", cycle * 1e3);
  const double per_big = select / static_cast<double>(stored);
  const double per_small = select_small / static_cast<double>(stored_small);
  return {
      {"replay_selection_vs_scan", select / scan, true, 4.0},
      {"replay_selection_per_record_growth", per_big / per_small, true, 1.5},
      {"replay_cycle_vs_selection", cycle / select, true, 1.5},
  };
}

// One entry per cognitive area; later areas add theirs here.
const std::vector<std::function<std::vector<Target>(const Options&)>> kAreas = {
    replay_targets,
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
    std::printf("target %s: ratio %.2f (goal %s %g) %s\n", t.name.c_str(), t.ratio,
                t.lower_is_better ? "<=" : ">=", t.goal, met ? "met" : "missed");
  }
  return 0;
}
