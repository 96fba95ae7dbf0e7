// Test-only driver of the storage engine for the SIGKILL harness
// (tests/python/test_engine_crash.py). Never installed.
//
// Both commands run the engine on a wall clock `R` times two days ahead of
// the system clock (R: --round), so that each round's clock is more than
// the tombstone retention past every earlier round's: the compactions of a
// round purge the records removed in earlier rounds. The offset only grows
// with the round, so stamps never go backwards from one open to the next.
//
//   vexl_engine_crash child <data_dir> --round R [--seed S] [--threads N]
//                            [--bring-back 1|2] [--retry-kept 1|2] [--import F]
//                            [--syncs N] [--flush-log L] [--kill-at N]
//       Opens the engine with small memtables, log segments and log
//       rotation threshold, so that rotations, flushes and L0->L1
//       compactions happen within a few hundred writes, and reports which
//       records of the frames recovery kept beside the log (wal/*.orphans-*,
//       read before the open) the store holds after it: those the open
//       replayed from them, and any brought back before. With --bring-back,
//       first imports the kept records that the store does not hold, as
//       the README's bring_back does (a refused one is skipped), and
//       removes about half of those that came back live (with 2: every
//       one). With --retry-kept, before that, writes again about half of
//       the kept records the store does not hold after its open (with 2:
//       every one), each as a new record with the same tenant and
//       idempotency key (the application's retry of a write never
//       acknowledged). With --import, after that, imports the records of
//       file F (one record's JSON a line, as verify prints them), one at a
//       time. Then writes from N threads until killed (with 0, only
//       syncs); now and then a thread removes records instead: one live
//       record of its tenant (soft_delete; any earlier one, this round's
//       or an earlier round's), or every record of its tenant written
//       since the tenant's named snapshot (a snapshot step: it takes the
//       snapshot when the tenant has none, else rolls back to it). A
//       removal holds its tenant against every other write and removal, so
//       the records a rollback removes are exactly the live ones written
//       since the snapshot, and no write names a removed record as its
//       cause. With --syncs, after its Nth sync the child syncs no more:
//       it stops the writers and leaves, in tenants no writer touches, a
//       tail no sync covers (leave_tail), then waits to be killed. Prints,
//       one line each (flushed at once):
//         O {"recovered":..,"orphans":..,"tail_cuts":..,"records":..,
//            "tables":..,"l1":..,"segments":{"<segment>":<bytes>,..}}
//                    after open (log records replayed and left out, torn
//                    tails cut; L1 tables: compactions; the size of each
//                    log segment, as the open left it)
//         L {"ids":[..]}   after open: the kept records the store holds
//         B {"ids":[..]}   before a bring-back: the records it may import
//         K {"id":..}      after an import of the bring-back returned: the
//                          record it stored
//         E {"id":..}      after an import of --import returned: the
//                          record it stored
//         W {"ok":true,"kind":K,"id":..,["of":..,]"tenant":..,"key":..|null,
//            "chain":"<hex>","write_ts":{stamp},"scope":..,"payload":..,
//            "tags":[..],"causes":[..],"embedding":[..]|null}
//         W {"ok":false,"kind":K,"id":..,["of":..,]"tenant":..,"key":..,
//            "error":CODE}
//         X {"by":"delete"|"rollback","tenant":..,"ids":[..]}
//                    before a removal: the records it is to remove
//         D {"by":"delete"|"rollback","id":..,"deleted_at":{stamp}}
//                    after the removal returned, per record it removed,
//                    with the deletion stamp the store holds for it
//         S <n> {"<segment>":<bytes>,..}
//                    after a sync() that began once the first n W, D, K and
//                    L lines (together, in print order) were printed: every
//                    write, removal and import of those lines is durable, and
//                    so is every record an L line among them names; and
//                    the size of each log segment after it returned (how
//                    much of it reached the disk, only the flush log says)
//         H {}       with --syncs: the tail is written, nothing more follows
//       A W line is printed after its write returned, with the chain hash
//       and write stamp the store gave the record; kinds and the outcome
//       the driver expects: "plain" (accepted), "retry" (of the kept record
//       "of", whose key is free while it is out: accepted), "dup" (a key the
//       store already holds: IdempotencyConflict), "race" (a key other
//       threads may take at the same moment: either), "tags", "payload"
//       (over the limits: InputValidation) and "cause" (an unknown cause:
//       EventNotFound). A removal that fails, or a rollback that removes
//       other records than the live ones written since its snapshot, ends
//       the child with status 4 and the reason on stderr. A record of an X
//       line without its D line may or may not have been removed (killed
//       in between).
//   vexl_engine_crash script <data_dir> --round R [--seed S] [--flush-log L]
//       Opens the directory as the child does, prints its O and L lines,
//       then runs the steps stdin lists, one a line, on one thread, and
//       waits to be killed:
//         write <tenant> user|workspace [key]   a W line
//         remove <n>       soft-deletes the nth record this run wrote
//                          (from 0): X and D lines
//         sync             an S line, or F {"op":"sync","error":..}
//         flush            moves the memtables into tables, as a drain
//                          does but rolling no segment (a compaction
//                          follows when level 0 is full): then
//                          M {"tables":..,"l1":..}, or F {"op":"flush",..}
//         import <file>    imports the records of the file, as --import
//                          does: E lines
//         roll             closes every active log segment (the next
//                          flush collects those its tables cover)
//         fail-flush       the next flush of a log segment fails once
//                          (flush_log_env.h)
//       and then H {}. A scenario of the harness so places a sync, a
//       removal, a table flush and a failed log flush exactly where it
//       needs them.
//   vexl_engine_crash verify <data_dir> --round R [--flush-log L]
//                             [--kill-at N]
//       Opens the directory and prints what it holds; stdin carries the
//       queries, one per line: "get <id>" or "search <tenant> <k> <v1> ..".
//         O {..}                          as above
//         R <record json>                 the newest version of each record,
//                                         removed ones included
//         S <tenant> <id> <id> ..         scan of the tenant, in its order
//         C {"id":..,"causes":[..],"effects":[..]}   causal graph, per record
//         I {"tenant":..,"hits":[[id,sim],..]}   every indexed vector of the
//                                                tenant (search, no floor)
//         T <tenant> <hex chain tip>|none
//         V {"tenant":..,"intact":..,"broken_at":..|null,"reason":..|null}
//                                         the engine's own chain check of
//                                         the tenant
//         G <id> <record json>|null       per "get" query, in input order
//         Q {"hits":[[id,sim],..]}        per "search" query, in input order
//
// Both commands, with --flush-log, write to file L a line before each flush
// of a file or directory (flush_log_env.h): what a power loss after a kill
// cannot take. With --kill-at, the open kills its own process at its Nth
// write or flush, before doing it: the harness then plays a power loss in
// the middle of an open, such as one replaying kept records.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/typed_json.h"
#include "engine/engine.h"
#include "flush_log_env.h"
#include "wal/wal_frame.h"

using namespace vexl;

namespace {

const std::vector<std::string> kTenants = {"acme", "beta-co", "gamma_2"};
// The tenants of the tails (leave_tail), which no writer touches: their
// partitions change only by a tail, a retry or an import, so a segment of
// theirs rolls only when every active segment does, and goes whole.
const std::vector<std::string> kTailTenants = {"tail-0", "tail-1", "tail-2"};
const std::vector<MemoryScope> kScopes = {MemoryScope::User, MemoryScope::Workspace};
constexpr size_t kDim = 16;
constexpr uint64_t kMaxTags = 6;
constexpr uint64_t kMaxPayload = 2500;

struct Args {
  std::string cmd, dir;
  uint64_t round = 0, seed = 1, threads = 4, bring_back = 0, retry_kept = 0, kill_at = 0,
           syncs = 0;
  std::string flush_log, import;
};

VexlConfig crash_config(const std::string& dir) {
  VexlConfig c = VexlConfig::for_store(dir, false);
  c.wal_hmac_key.reset();
  c.memtable_capacity_bytes = 32 * 1024;
  c.wal_rotation_bytes = 512 * 1024;
  c.max_tags = kMaxTags;
  c.max_payload_bytes = kMaxPayload;
  return c;
}

// How far ahead of the system clock the engine's clock runs in round
// `round`: two days a round, more than the tombstone retention.
constexpr uint64_t kRoundClockAheadMs = 2 * 86'400'000;

std::shared_ptr<StorageEngine> open_engine(const Args& a, FlushLogEnv& env) {
  EngineOptions o;
  o.env = &env;
  o.wal_max_segment_bytes = 16 * 1024;
  const uint64_t ahead = a.round * kRoundClockAheadMs;
  o.wall = [ahead] { return system_wall_ms() + ahead; };
  env.arm(true);
  auto e = StorageEngine::open(crash_config(a.dir), o);
  env.arm(false);
  if (!e.ok()) {
    std::fprintf(stderr, "open failed: %s\n", e.error().message().c_str());
    std::exit(2);
  }
  return *e;
}

// {"<segment file>":<bytes>,..}: every log segment's size as it is now.
std::string segment_sizes(const std::string& dir) {
  std::string out = "{";
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(dir + "/wal", ec)) {
    const std::string name = file.path().filename().string();
    std::error_code size_ec;
    const uintmax_t size = file.file_size(size_ec);
    // Collection may delete a segment while it is listed.
    if (!name.ends_with(".wal") || size_ec) continue;
    if (out.size() > 1) out += ',';
    json::write_string(out, name);
    out += ':';
    json::write_u64(out, size);
  }
  return out + "}";
}

void print_open(StorageEngine& e, const std::string& dir) {
  std::printf("O {\"recovered\":%llu,\"orphans\":%llu,\"tail_cuts\":%llu,\"records\":%llu,"
              "\"tables\":%llu,\"l1\":%llu,\"segments\":%s}\n",
              static_cast<unsigned long long>(EngineStats::read(e.stats().wal_recovery_records)),
              static_cast<unsigned long long>(EngineStats::read(e.stats().wal_recovery_orphans)),
              static_cast<unsigned long long>(EngineStats::read(e.stats().wal_tail_cuts)),
              static_cast<unsigned long long>(e.total_records()),
              static_cast<unsigned long long>(e.sstable_count()),
              static_cast<unsigned long long>(e.manifest().levels()->l1.size()),
              segment_sizes(dir).c_str());
  std::fflush(stdout);
}

std::string error_name(const VexlError& e) {
  const std::string debug = e.debug_string();
  return debug.substr(0, debug.find_first_of(" ({"));
}

void write_ids(std::string& out, const std::vector<EventId>& ids) {
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, ids[i].to_string());
  }
  out += ']';
}

void write_hits(std::string& out, const std::vector<SearchHit>& hits) {
  out += '[';
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::write_string(out, hits[i].event_id.to_string());
    out += ',';
    json::write_f32(out, hits[i].similarity);
    out += ']';
  }
  out += ']';
}

// ---- child

// What the writers share, per tenant: the live records they may name as
// causes or remove, and the keys those hold. Filled from the reopened
// store, then from this run's writes and removals.
struct TenantPool {
  // Shared by a write, from choosing its causes to adding its record to
  // the pool; exclusive for a removal or a snapshot step, so that no write
  // names a record being removed and a rollback meets no write in flight.
  std::shared_mutex turn;
  // The fields below are guarded by Shared::mu.
  std::vector<EventId> live;
  std::vector<std::pair<std::string, EventId>> keys;  // (key, holder)
  std::optional<std::string> snapshot;  // the pending snapshot's id
  std::vector<EventId> since_snapshot;  // accepted since it was taken
};

struct Shared {
  std::mutex mu;
  std::map<std::string, TenantPool> tenants;  // every tenant made before the threads start

  std::mutex out_mu;
  uint64_t lines = 0;  // W and D lines printed

  std::atomic<bool> stop{false};  // the writers return at their next step
};

// Prints whole lines at once; `counted` of them are W or D lines, which S
// lines count.
void print_lines(Shared& sh, const std::string& lines, uint64_t counted) {
  std::lock_guard lock(sh.out_mu);
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);
  sh.lines += counted;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(4);
}

std::string sentence(std::mt19937_64& rng, size_t min_bytes, size_t max_bytes) {
  static const char* words[] = {"agent", "tool",   "observed", "the",  "answer", "café",
                                "naïve", "→",      "résumé",   "日本", "plan",   "\"q\"",
                                "a\\b",  "line\n", "tab\t",    "€5",   "ok",     "step"};
  const size_t want = std::uniform_int_distribution<size_t>(min_bytes, max_bytes)(rng);
  std::string s;
  while (s.size() < want) {
    if (!s.empty()) s += ' ';
    s += words[rng() % std::size(words)];
  }
  return s;
}

CausalRecord make_record(std::mt19937_64& rng, const Args& a, uint64_t writer, uint64_t n,
                         const std::string& tenant, size_t payload_bytes) {
  JsonObject p;
  p.set("text", JsonValue(sentence(rng, payload_bytes / 2, payload_bytes)));
  p.set("r", JsonValue(a.round));
  p.set("w", JsonValue(writer));
  p.set("n", JsonValue(n));
  if (rng() % 3 == 0) p.set("score", JsonValue(static_cast<double>(rng() % 1000) / 8.0));
  CausalRecord r = CausalRecord::make(TenantId::make(tenant), kScopes[rng() % kScopes.size()],
                                      MemoryType::Session, JsonValue(std::move(p)));
  const size_t tags = rng() % 4;
  for (size_t i = 0; i < tags; ++i) r.tags.push_back("tag" + std::to_string(rng() % 12));
  std::sort(r.tags.begin(), r.tags.end());
  r.tags.erase(std::unique(r.tags.begin(), r.tags.end()), r.tags.end());
  const uint64_t v = rng() % 20;
  if (v < 3) {
    r.embedding = std::vector<float>(kDim, 0.0f);  // must stay out of the index
  } else if (v < 12) {
    // Multiples of 1/8: exact in float32 and in JSON text.
    std::vector<float> vec(kDim);
    for (float& x : vec) x = static_cast<float>(static_cast<int>(rng() % 33) - 16) / 8.0f;
    r.embedding = std::move(vec);
  }
  return r;
}

std::string hex(const ChainHash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A written record's W line. An accepted one names its chain hash, read
// back from the store (the write stamps and links it): should it be lost,
// a record linking to it names it. A retry names the record it retries.
std::string written_line(StorageEngine& e, const CausalRecord& r, const char* kind, bool ok,
                         const std::string& error, const std::optional<EventId>& of = {}) {
  std::string out = "W {\"ok\":";
  out += ok ? "true" : "false";
  out += ",\"kind\":";
  json::write_string(out, kind);
  out += ",\"id\":";
  json::write_string(out, r.event_id.to_string());
  if (of) {
    out += ",\"of\":";
    json::write_string(out, of->to_string());
  }
  out += ",\"tenant\":";
  json::write_string(out, r.tenant_id);
  out += ",\"key\":";
  if (r.idempotency_key) json::write_string(out, *r.idempotency_key);
  else out += "null";
  if (!ok) {
    out += ",\"error\":";
    json::write_string(out, error);
    return out + "}\n";
  }
  out += ",\"chain\":";
  const std::optional<CausalRecord> stored = e.get(r.event_id);
  if (stored && stored->chain_hash) json::write_string(out, hex(*stored->chain_hash));
  else out += "null";
  out += ",\"write_ts\":";
  if (stored) json::write_timestamp(out, stored->write_ts);
  else out += "null";
  out += ",\"scope\":";
  json::write_string(out, json_name(r.scope));
  out += ",\"payload\":";
  json::write_value(out, r.payload);
  out += ",\"tags\":[";
  for (size_t i = 0; i < r.tags.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, r.tags[i]);
  }
  out += "],\"causes\":";
  write_ids(out, r.caused_by);
  out += ",\"embedding\":";
  if (r.embedding) {
    out += '[';
    for (size_t i = 0; i < r.embedding->size(); ++i) {
      if (i) out += ',';
      json::write_f32(out, (*r.embedding)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  return out + "}\n";
}

// Mostly one of the newest entries of a list of `size`, sometimes any.
size_t pick_recent(std::mt19937_64& rng, size_t size) {
  const size_t span = rng() % 4 == 0 ? size : std::min<size_t>(size, 20);
  return size - 1 - rng() % span;
}

// Takes a removed record out of the pool (Shared::mu held): no write names
// it as a cause or reuses its key, whose record compaction may purge.
void forget(TenantPool& pool, const EventId& id) {
  std::erase(pool.live, id);
  std::erase_if(pool.keys, [&](const auto& k) { return k.second == id; });
}

std::string removal_line(const char* by, const std::string& tenant,
                         const std::vector<EventId>& ids) {
  std::string out = "X {\"by\":";
  json::write_string(out, by);
  out += ",\"tenant\":";
  json::write_string(out, tenant);
  out += ",\"ids\":";
  write_ids(out, ids);
  return out + "}\n";
}

std::string removed_line(const char* by, const EventId& id, HybridTimestamp at) {
  std::string out = "D {\"by\":";
  json::write_string(out, by);
  out += ",\"id\":";
  json::write_string(out, id.to_string());
  out += ",\"deleted_at\":";
  json::write_timestamp(out, at);
  return out + "}\n";
}

// Soft-deletes a live record of the tenant, taken out of the pool (its
// tenant's turn held).
void remove_record(StorageEngine& e, Shared& sh, const std::string& tenant, const EventId& id) {
  print_lines(sh, removal_line("delete", tenant, {id}), 0);
  auto at = e.soft_delete(id);
  if (!at.ok()) fail("soft_delete " + id.to_string() + ": " + at.error().message());
  print_lines(sh, removed_line("delete", id, *at), 1);
}

// Soft-deletes one live record of the tenant.
void remove_one(StorageEngine& e, Shared& sh, const std::string& tenant, std::mt19937_64& rng) {
  TenantPool& pool = sh.tenants.at(tenant);
  std::unique_lock turn(pool.turn);
  EventId id;
  {
    std::lock_guard lock(sh.mu);
    if (pool.live.empty()) return;
    id = pool.live[pick_recent(rng, pool.live.size())];
    forget(pool, id);
  }
  remove_record(e, sh, tenant, id);
}

// Takes a snapshot of the tenant when it has none pending, else rolls the
// tenant back to it: the records it removes are exactly the live ones
// written since, as nothing else ran in the tenant meanwhile.
void snapshot_step(StorageEngine& e, Shared& sh, const Args& a, const std::string& tenant,
                   uint64_t writer, uint64_t n) {
  TenantPool& pool = sh.tenants.at(tenant);
  std::unique_lock turn(pool.turn);
  std::optional<std::string> snapshot;
  std::vector<EventId> doomed;
  {
    std::lock_guard lock(sh.mu);
    snapshot = pool.snapshot;
    for (const EventId& id : pool.since_snapshot)
      if (std::find(pool.live.begin(), pool.live.end(), id) != pool.live.end())
        doomed.push_back(id);
  }
  if (!snapshot) {
    auto id = e.create_snapshot(tenant,
                                "r" + std::to_string(a.round) + "-w" + std::to_string(writer) +
                                    "-" + std::to_string(n),
                                std::nullopt);
    if (!id.ok()) fail("create_snapshot: " + id.error().message());
    std::lock_guard lock(sh.mu);
    pool.snapshot = *id;
    pool.since_snapshot.clear();
    return;
  }
  print_lines(sh, removal_line("rollback", tenant, doomed), 0);
  auto removed = e.rollback_to_snapshot(*snapshot);
  if (!removed.ok()) fail("rollback_to_snapshot: " + removed.error().message());
  if (*removed != doomed.size())
    fail("rollback removed " + std::to_string(*removed) + " records, " +
         std::to_string(doomed.size()) + " live ones were written since its snapshot");
  std::string lines;
  for (const EventId& id : doomed) {
    auto r = e.get(id);
    if (!r || !r->deleted_at) fail("rollback left " + id.to_string() + " live");
    lines += removed_line("rollback", id, *r->deleted_at);
  }
  {
    std::lock_guard lock(sh.mu);
    for (const EventId& id : doomed) forget(pool, id);
    pool.snapshot.reset();
    pool.since_snapshot.clear();
  }
  print_lines(sh, lines, doomed.size());
}

// The records of the frames recovery kept beside the log
// (wal/*.orphans-*), each as its entries leave it (a soft-deleted one
// deleted), oldest write first.
std::vector<CausalRecord> kept_records(const std::string& dir) {
  std::vector<WalEntry> entries;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(dir + "/wal", ec)) {
    // A name ending in .tmp is a rewrite a crash cut short: never read.
    const std::string name = file.path().filename().string();
    if (name.find(".orphans-") == std::string::npos || name.ends_with(".tmp")) continue;
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (WalEntry& entry : read_frame_run(bytes, WalHmacKey{}).entries)
      entries.push_back(std::move(entry));
  }
  // In the order they were logged, as recovery replays them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalEntry& x, const WalEntry& y) { return x.timestamp < y.timestamp; });
  std::map<EventId, CausalRecord> records;
  for (const WalEntry& entry : entries) {
    if (entry.operation == WalOperation::Insert) {
      auto r = parse_record(entry.data);
      if (!r.ok()) fail("kept frame of " + entry.event_id.to_string() + " does not read");
      records[entry.event_id] = std::move(*r);
    } else if (entry.operation == WalOperation::SoftDelete) {
      if (auto it = records.find(entry.event_id); it != records.end())
        it->second.deleted_at = entry.timestamp;
    }
  }
  std::vector<CausalRecord> out;
  for (auto& [id, r] : records) out.push_back(std::move(r));
  std::stable_sort(out.begin(), out.end(), [](const CausalRecord& x, const CausalRecord& y) {
    return x.write_ts < y.write_ts;
  });
  return out;
}

// Imports the kept records the store does not hold, one at a time so that
// one refused (its idempotency key was taken since) leaves the others to
// come back, then removes about half of those that came back live (with
// --bring-back 2, every one). Runs before the writers start.
void bring_back(StorageEngine& e, Shared& sh, std::mt19937_64& rng, const Args& a) {
  std::vector<CausalRecord> todo;
  std::vector<EventId> ids;
  for (CausalRecord& r : kept_records(a.dir)) {
    if (e.get(r.event_id)) continue;
    ids.push_back(r.event_id);
    todo.push_back(std::move(r));
  }
  std::string line = "B {\"ids\":";
  write_ids(line, ids);
  print_lines(sh, line + "}\n", 0);
  std::vector<std::pair<std::string, EventId>> back;  // (tenant, id), live
  for (CausalRecord& r : todo) {
    const std::string tenant = r.tenant_id;
    const EventId id = r.event_id;
    const bool live = !r.deleted_at;
    const std::optional<std::string> key = r.idempotency_key;
    auto imported = e.import_records({std::move(r)});
    if (!imported.ok() || imported->imported == 0) continue;
    std::string done = "K {\"id\":";
    json::write_string(done, id.to_string());
    print_lines(sh, done + "}\n", 1);
    if (!live) continue;
    TenantPool& pool = sh.tenants.at(tenant);
    pool.live.push_back(id);
    if (key) pool.keys.emplace_back(*key, id);
    back.emplace_back(tenant, id);
  }
  for (const auto& [tenant, id] : back) {
    if (a.bring_back == 1 && rng() % 2) continue;
    forget(sh.tenants.at(tenant), id);
    remove_record(e, sh, tenant, id);
  }
}

// Writes again, with its idempotency key, about half of the kept records
// the store does not hold after its open (left out: a power loss took a
// record their chain leads back to), as an application retries a write it
// never saw acknowledged. While the record is out its key is free, so the
// retry must be accepted. A key another stored record holds (a removed one
// included) is left alone. Runs before the writers start.
void retry_kept(StorageEngine& e, Shared& sh, std::mt19937_64& rng, const Args& a,
                const std::vector<CausalRecord>& kept) {
  std::set<std::pair<std::string, std::string>> held;
  e.for_each_newest_version([&](const CausalRecord& r) {
    if (r.idempotency_key) held.emplace(r.tenant_id, *r.idempotency_key);
  });
  uint64_t n = 0;
  for (const CausalRecord& k : kept) {
    if (!k.idempotency_key || (a.retry_kept == 1 && rng() % 2) || e.get(k.event_id)) continue;
    if (!held.emplace(k.tenant_id, *k.idempotency_key).second) continue;
    CausalRecord r = make_record(rng, a, 0, n++, k.tenant_id, 40 + rng() % 600);
    r.idempotency_key = k.idempotency_key;
    auto id = e.write_auto(r);
    print_lines(sh,
                written_line(e, r, "retry", id.ok(), id.ok() ? "" : error_name(id.error()),
                             k.event_id),
                1);
    if (!id.ok()) continue;
    TenantPool& pool = sh.tenants.at(k.tenant_id);
    pool.live.push_back(*id);
    pool.keys.emplace_back(*r.idempotency_key, *id);
  }
}

// Imports the records of the file --import names (one record's JSON a
// line, as a verify prints it: soft-deleted records of an earlier export,
// some purged since), one at a time: a record the store holds is skipped.
// Runs before the writers start.
void import_deleted(StorageEngine& e, Shared& sh, const Args& a) {
  std::ifstream in(a.import);
  std::string text;
  while (std::getline(in, text)) {
    auto r = parse_record(text);
    if (!r.ok()) fail("a record to import does not read: " + r.error().to_string());
    const EventId id = r->event_id;
    auto imported = e.import_records({std::move(*r)});
    if (!imported.ok()) fail("import of " + id.to_string() + ": " + imported.error().message());
    if (imported->imported == 0) continue;
    std::string line = "E {\"id\":";
    json::write_string(line, id.to_string());
    print_lines(sh, line + "}\n", 0);
  }
}

void writer_loop(StorageEngine& e, Shared& sh, const Args& a, uint64_t writer) {
  std::mt19937_64 rng(a.seed * 1000003 + writer);
  for (uint64_t n = 0; !sh.stop.load(); ++n) {
    const std::string& tenant = kTenants[rng() % kTenants.size()];
    // About one step in 25 removes a record, one in 100 is a snapshot step.
    const uint64_t removal = rng() % 100;
    if (removal < 4) {
      remove_one(e, sh, tenant, rng);
      continue;
    }
    if (removal == 4) {
      snapshot_step(e, sh, a, tenant, writer, n);
      continue;
    }
    TenantPool& pool = sh.tenants.at(tenant);
    std::shared_lock turn(pool.turn);
    const uint64_t pick = rng() % 100;
    const char* kind = "plain";
    CausalRecord r = make_record(rng, a, writer, n, tenant, 40 + rng() % 600);
    {
      std::lock_guard lock(sh.mu);
      const std::vector<EventId>& live = pool.live;
      const size_t causes = live.empty() ? 0 : rng() % 3;
      for (size_t i = 0; i < causes; ++i) {
        const EventId& c = live[pick_recent(rng, live.size())];
        if (std::find(r.caused_by.begin(), r.caused_by.end(), c) == r.caused_by.end())
          r.caused_by.push_back(c);
      }
      if (pick < 15) {
        r.idempotency_key = "k-" + std::to_string(a.round) + "-" + std::to_string(writer) + "-" +
                            std::to_string(n);
      } else if (pick < 20 && !pool.keys.empty()) {
        r.idempotency_key = pool.keys[rng() % pool.keys.size()].first;
        kind = "dup";
      }
    }
    if (pick >= 20 && pick < 24) {
      r.idempotency_key = "race-" + std::to_string(a.round) + "-" + std::to_string(rng() % 16);
      kind = "race";
    } else if (pick == 24) {
      r.tags.clear();
      for (uint64_t i = 0; i <= kMaxTags; ++i) r.tags.push_back("many" + std::to_string(i));
      kind = "tags";
    } else if (pick == 25) {
      r.payload.as_object().set("text", JsonValue(std::string(kMaxPayload, 'x')));
      kind = "payload";
    } else if (pick == 26) {
      r.caused_by.push_back(EventId::generate());
      kind = "cause";
    }

    auto id = e.write_auto(r);
    print_lines(sh, written_line(e, r, kind, id.ok(), id.ok() ? "" : error_name(id.error())),
                1);
    if (id.ok()) {
      std::lock_guard lock(sh.mu);
      pool.live.push_back(*id);
      if (r.idempotency_key) pool.keys.emplace_back(*r.idempotency_key, *id);
      if (pool.snapshot) pool.since_snapshot.push_back(*id);
    }
  }
}

// Stops the writers, then writes in each tail tenant a record of the user
// scope and syncs, and then, with no sync covering them, in each a record
// of the user scope that it removes at once, and then, one after the other,
// a record of the user scope and two of the workspace scope (the first with
// an idempotency key), and prints "H {}". A power loss that takes a
// tenant's last user record then leaves out its workspace records (their
// chain leads back to it, and the record stored just before it, in no table
// yet, says no purge took it) whatever the writers did meanwhile, and a
// retry of the keyed one is possible; the synced record keeps the user
// segment from being left empty, which would never roll. The records go in
// passes until one meets no table flush and no memtable rotation (which
// rolls every active segment, flushing it) after its sync: the last pass's
// unsynced records are then in no table and no flushed segment, and each
// tenant's user record is the last frame of its segment. So the removed
// records reach a table only under a later round's clock, a retention or
// more after their removal, and no kept frame holds them: the first
// compaction that reads them purges them. A tail tenant's segments roll
// seldom, so a copy of the one where a later import logs such a record
// again can be kept until it is collected.
[[noreturn]] void leave_tail(StorageEngine& e, Shared& sh, const Args& a,
                             std::vector<std::thread>& writers, std::mt19937_64& rng) {
  sh.stop = true;
  for (std::thread& t : writers) t.join();
  auto write = [&](const std::string& tenant, MemoryScope scope, uint64_t n,
                   std::optional<std::string> key) {
    CausalRecord r = make_record(rng, a, 0, n, tenant, 40 + rng() % 600);
    r.scope = scope;
    r.idempotency_key = std::move(key);
    auto id = e.write_auto(r);
    if (!id.ok()) fail("tail write: " + id.error().message());
    print_lines(sh, written_line(e, r, "plain", true, ""), 1);
    return *id;
  };
  for (uint64_t pass = 0, n = 0;; ++pass) {
    for (const std::string& tenant : kTailTenants) write(tenant, MemoryScope::User, n++, {});
    uint64_t lines;
    {
      std::lock_guard lock(sh.out_mu);
      lines = sh.lines;
    }
    if (auto s = e.sync(); !s.ok()) fail("sync failed: " + s.error().message());
    print_lines(sh, "S " + std::to_string(lines) + " " + segment_sizes(a.dir) + "\n", 0);
    const uint64_t flushes = EngineStats::read(e.stats().sstable_flushes);
    const uint64_t rotations = EngineStats::read(e.stats().rotations_total);
    for (const std::string& tenant : kTailTenants)
      remove_record(e, sh, tenant, write(tenant, MemoryScope::User, n++, {}));
    for (size_t t = 0; t < kTailTenants.size(); ++t) {
      write(kTailTenants[t], MemoryScope::User, n++, {});
      write(kTailTenants[t], MemoryScope::Workspace, n++,
            "tail-" + std::to_string(a.round) + "-" + std::to_string(pass) + "-" +
                std::to_string(t));
      write(kTailTenants[t], MemoryScope::Workspace, n++, {});
    }
    if (flushes == EngineStats::read(e.stats().sstable_flushes) &&
        rotations == EngineStats::read(e.stats().rotations_total))
      break;
  }
  print_lines(sh, "H {}\n", 0);
  while (true) ::pause();
}

int cmd_child(const Args& a) {
  // Read before the open, which retires the frames of the records it
  // replays from them.
  const std::vector<CausalRecord> kept = kept_records(a.dir);
  FlushLogEnv env(a.flush_log, a.kill_at);
  auto e = open_engine(a, env);
  print_open(*e, a.dir);
  Shared sh;
  std::vector<EventId> held;
  for (const CausalRecord& r : kept)
    if (e->get(r.event_id)) held.push_back(r.event_id);
  std::string line = "L {\"ids\":";
  write_ids(line, held);
  print_lines(sh, line + "}\n", 1);
  for (const std::string& t : kTenants) sh.tenants[t];
  for (const std::string& t : kTailTenants) sh.tenants[t];
  e->for_each_newest_version([&](const CausalRecord& r) {
    if (r.deleted_at) return;
    TenantPool& pool = sh.tenants.at(r.tenant_id);
    pool.live.push_back(r.event_id);
    if (r.idempotency_key) pool.keys.emplace_back(*r.idempotency_key, r.event_id);
  });
  for (auto& [tenant, pool] : sh.tenants)
    std::sort(pool.live.begin(), pool.live.end());  // v7: time order
  std::mt19937_64 rng(a.seed);
  if (a.retry_kept) retry_kept(*e, sh, rng, a, kept);
  if (a.bring_back) bring_back(*e, sh, rng, a);
  if (!a.import.empty()) import_deleted(*e, sh, a);

  std::vector<std::thread> threads;
  for (uint64_t w = 0; w < a.threads; ++w)
    threads.emplace_back([&, w] { writer_loop(*e, sh, a, w); });
  for (uint64_t syncs = 0;; ++syncs) {
    ::usleep(1000 + rng() % 8000);
    if (a.syncs && syncs == a.syncs) leave_tail(*e, sh, a, threads, rng);
    uint64_t n;
    {
      std::lock_guard lock(sh.out_mu);
      n = sh.lines;
    }
    if (auto s = e->sync(); !s.ok()) {
      std::fprintf(stderr, "sync failed: %s\n", s.error().message().c_str());
      std::_Exit(3);
    }
    print_lines(sh, "S " + std::to_string(n) + " " + segment_sizes(a.dir) + "\n", 0);
  }
}

// ---- script

void print_failed(Shared& sh, const char* op, const VexlError& error) {
  std::string line = "F {\"op\":";
  json::write_string(line, op);
  line += ",\"error\":";
  json::write_string(line, error.message());
  print_lines(sh, line + "}\n", 0);
}

int cmd_script(const Args& a) {
  FlushLogEnv env(a.flush_log, 0);
  auto e = open_engine(a, env);
  print_open(*e, a.dir);
  Shared sh;
  print_lines(sh, "L {\"ids\":[]}\n", 1);
  std::mt19937_64 rng(a.seed);
  std::vector<std::pair<std::string, EventId>> written;  // (tenant, id)
  std::string step;
  while (std::getline(std::cin, step)) {
    std::istringstream in(step);
    std::string op;
    in >> op;
    if (op == "write") {
      std::string tenant, scope, key;
      in >> tenant >> scope >> key;
      CausalRecord r = make_record(rng, a, 0, written.size(), tenant, 40 + rng() % 600);
      r.scope = scope == "user" ? MemoryScope::User : MemoryScope::Workspace;
      if (!key.empty()) r.idempotency_key = key;
      auto id = e->write_auto(r);
      print_lines(sh, written_line(*e, r, "plain", id.ok(), id.ok() ? "" : error_name(id.error())),
                  1);
      written.emplace_back(tenant, r.event_id);
    } else if (op == "remove") {
      size_t n = 0;
      in >> n;
      if (n >= written.size()) fail("no record " + std::to_string(n) + " to remove");
      remove_record(*e, sh, written[n].first, written[n].second);
    } else if (op == "sync") {
      uint64_t lines;
      {
        std::lock_guard lock(sh.out_mu);
        lines = sh.lines;
      }
      if (auto s = e->sync(); !s.ok()) print_failed(sh, "sync", s.error());
      else print_lines(sh, "S " + std::to_string(lines) + " " + segment_sizes(a.dir) + "\n", 0);
    } else if (op == "flush") {
      e->rotate_memtable(true);
      Result<bool> flushed = true;
      while (flushed.ok() && *flushed) flushed = e->flush_oldest_frozen_memtable();
      if (!flushed.ok()) {
        print_failed(sh, "flush", flushed.error());
        continue;
      }
      print_lines(sh,
                  "M {\"tables\":" + std::to_string(e->sstable_count()) + ",\"l1\":" +
                      std::to_string(e->manifest().levels()->l1.size()) + "}\n",
                  0);
    } else if (op == "import") {
      Args from = a;
      in >> from.import;
      import_deleted(*e, sh, from);
    } else if (op == "roll") {
      e->wal().roll_active_segments();
    } else if (op == "fail-flush") {
      env.fail_next_segment_flush();
    } else {
      fail("unknown step " + step);
    }
  }
  print_lines(sh, "H {}\n", 0);
  while (true) ::pause();
}

// ---- verify

std::vector<float> parse_floats(std::istringstream& in) {
  std::vector<float> v;
  float x;
  while (in >> x) v.push_back(x);
  return v;
}

int cmd_verify(const Args& a) {
  FlushLogEnv env(a.flush_log, a.kill_at);
  auto e = open_engine(a, env);
  print_open(*e, a.dir);
  std::set<std::string> tenants;
  std::vector<EventId> ids;
  std::string out;
  e->for_each_newest_version([&](const CausalRecord& r) {
    tenants.insert(r.tenant_id);
    ids.push_back(r.event_id);
    out = "R ";
    write_record_json(out, r);
    out += '\n';
    std::fputs(out.c_str(), stdout);
  });
  for (const std::string& t : tenants) {
    out = "S " + t;
    for (const CausalRecord& r : e->scan(t, std::nullopt, std::nullopt, SIZE_MAX))
      out += " " + r.event_id.to_string();
    out += '\n';
    std::fputs(out.c_str(), stdout);
  }
  for (const EventId& id : ids) {
    out = "C {\"id\":";
    json::write_string(out, id.to_string());
    out += ",\"causes\":";
    write_ids(out, e->dag()->causes_of(id));
    out += ",\"effects\":";
    write_ids(out, e->dag()->effects_of(id));
    out += "}\n";
    std::fputs(out.c_str(), stdout);
  }
  for (const std::string& t : tenants) {
    // Any query of nonzero length scores every entry; no floor keeps them all.
    out = "I {\"tenant\":";
    json::write_string(out, t);
    out += ",\"hits\":";
    write_hits(out, e->vector_index()->search(t, std::vector<float>(kDim, 1.0f), SIZE_MAX,
                                              std::nullopt, -2.0f));
    out += "}\n";
    std::fputs(out.c_str(), stdout);
    out = "T " + t + " ";
    if (auto tip = e->chain_tip(t)) out += hex(*tip);
    else out += "none";
    out += '\n';
    std::fputs(out.c_str(), stdout);
    const ChainVerdict verdict = e->recall_consistency_check(t);
    out = "V {\"tenant\":";
    json::write_string(out, t);
    out += ",\"intact\":";
    out += verdict.intact ? "true" : "false";
    out += ",\"broken_at\":";
    if (verdict.broken_at) json::write_string(out, *verdict.broken_at);
    else out += "null";
    out += ",\"reason\":";
    if (verdict.reason) json::write_string(out, *verdict.reason);
    else out += "null";
    out += "}\n";
    std::fputs(out.c_str(), stdout);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "get") {
      std::string text;
      in >> text;
      auto id = EventId::parse(text);
      out = "G " + text + " ";
      auto r = id ? e->get(*id) : std::nullopt;
      if (r) write_record_json(out, *r);
      else out += "null";
    } else if (op == "search") {
      std::string tenant;
      size_t k = 0;
      in >> tenant >> k;
      out = "Q {\"hits\":";
      write_hits(out, e->vector_index()->search(tenant, parse_floats(in), k, std::nullopt, -2.0f));
      out += '}';
    } else {
      std::fprintf(stderr, "unknown query %s\n", line.c_str());
      return 2;
    }
    out += '\n';
    std::fputs(out.c_str(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: vexl_engine_crash child|script|verify <data_dir> [options]\n", stderr);
    return 2;
  }
  Args a;
  a.cmd = argv[1];
  a.dir = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const uint64_t val = std::strtoull(argv[i + 1], nullptr, 10);
    if (opt == "--round") a.round = val;
    else if (opt == "--seed") a.seed = val;
    else if (opt == "--threads") a.threads = val;
    else if (opt == "--bring-back") a.bring_back = val;
    else if (opt == "--retry-kept") a.retry_kept = val;
    else if (opt == "--kill-at") a.kill_at = val;
    else if (opt == "--syncs") a.syncs = val;
    else if (opt == "--flush-log") a.flush_log = argv[i + 1];
    else if (opt == "--import") a.import = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (a.cmd == "child") return cmd_child(a);
  if (a.cmd == "verify") return cmd_verify(a);
  if (a.cmd == "script") return cmd_script(a);
  std::fprintf(stderr, "unknown command %s\n", a.cmd.c_str());
  return 2;
}
