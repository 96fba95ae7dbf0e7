// Test-only driver of the storage engine for the SIGKILL harness
// (tests/python/test_engine_crash.py). Never installed.
//
//   vexl_engine_crash child <data_dir> --round R [--seed S] [--threads N]
//       Opens the engine with small memtables, log segments and log
//       rotation threshold, so that rotations, flushes and L0->L1
//       compactions happen within a few hundred writes, and writes from N
//       threads until killed. Prints, one line each (flushed at once):
//         O {"recovered":..,"records":..,"tables":..}   after open
//         W {"ok":true,"kind":K,"id":..,"tenant":..,"scope":..,"payload":..,
//            "tags":[..],"causes":[..],"embedding":[..]|null,"key":..|null}
//         W {"ok":false,"kind":K,"id":..,"tenant":..,"error":CODE,"key":..}
//         S <n>      after a sync() that began once the first n W lines were
//                    printed: every record of those lines is durable
//       A W line is printed after its write returned; kinds and the outcome
//       the driver expects: "plain" (accepted), "dup" (a key the store
//       already holds: IdempotencyConflict), "race" (a key other threads
//       may take at the same moment: either), "tags", "payload" (over the
//       limits: InputValidation) and "cause" (an unknown cause:
//       EventNotFound).
//   vexl_engine_crash verify <data_dir>
//       Opens the directory and prints what it holds; stdin carries the
//       queries, one per line: "get <id>" or "search <tenant> <k> <v1> ..".
//         O {"recovered":..,"records":..,"tables":..}
//         R <record json>                 the newest version of each record
//         S <tenant> <id> <id> ..         scan of the tenant, in its order
//         C {"id":..,"causes":[..],"effects":[..]}   causal graph, per record
//         I {"tenant":..,"hits":[[id,sim],..]}   every indexed vector of the
//                                                tenant (search, no floor)
//         T <tenant> <hex chain tip>|none
//         G <id> <record json>|null       per "get" query, in input order
//         Q {"hits":[[id,sim],..]}        per "search" query, in input order
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "engine/engine.h"

using namespace vexl;

namespace {

const std::vector<std::string> kTenants = {"acme", "beta-co", "gamma_2"};
const std::vector<MemoryScope> kScopes = {MemoryScope::User, MemoryScope::Workspace};
constexpr size_t kDim = 16;
constexpr uint64_t kMaxTags = 6;
constexpr uint64_t kMaxPayload = 2500;

struct Args {
  std::string cmd, dir;
  uint64_t round = 0, seed = 1, threads = 4;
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

std::shared_ptr<StorageEngine> open_engine(const std::string& dir) {
  EngineOptions o;
  o.wal_max_segment_bytes = 16 * 1024;
  auto e = StorageEngine::open(crash_config(dir), o);
  if (!e.ok()) {
    std::fprintf(stderr, "open failed: %s\n", e.error().message().c_str());
    std::exit(2);
  }
  return *e;
}

void print_open(StorageEngine& e) {
  std::printf("O {\"recovered\":%llu,\"records\":%llu,\"tables\":%llu}\n",
              static_cast<unsigned long long>(EngineStats::read(e.stats().wal_recovery_records)),
              static_cast<unsigned long long>(e.total_records()),
              static_cast<unsigned long long>(e.sstable_count()));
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

// What the writers share: ids they may name as causes and keys the store
// holds. Filled from the reopened store, then from this run's writes.
struct Shared {
  std::mutex mu;
  std::map<std::string, std::vector<EventId>> ids;  // per tenant
  std::vector<std::pair<std::string, std::string>> keys;  // (tenant, key)

  std::mutex out_mu;
  uint64_t lines = 0;  // W lines printed
};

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

std::string written_line(const CausalRecord& r, const char* kind, bool ok,
                         const std::string& error) {
  std::string out = "W {\"ok\":";
  out += ok ? "true" : "false";
  out += ",\"kind\":";
  json::write_string(out, kind);
  out += ",\"id\":";
  json::write_string(out, r.event_id.to_string());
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

void writer_loop(StorageEngine& e, Shared& sh, const Args& a, uint64_t writer) {
  std::mt19937_64 rng(a.seed * 1000003 + writer);
  for (uint64_t n = 0;; ++n) {
    const std::string& tenant = kTenants[rng() % kTenants.size()];
    const uint64_t pick = rng() % 100;
    const char* kind = "plain";
    CausalRecord r = make_record(rng, a, writer, n, tenant, 40 + rng() % 600);
    {
      std::lock_guard lock(sh.mu);
      const auto& pool = sh.ids[tenant];
      const size_t causes = pool.empty() ? 0 : rng() % 3;
      for (size_t i = 0; i < causes; ++i) {
        // Mostly recent records, sometimes any earlier one.
        const size_t span = rng() % 4 == 0 ? pool.size() : std::min<size_t>(pool.size(), 20);
        const EventId& c = pool[pool.size() - 1 - rng() % span];
        if (std::find(r.caused_by.begin(), r.caused_by.end(), c) == r.caused_by.end())
          r.caused_by.push_back(c);
      }
      if (pick < 15) {
        r.idempotency_key = "k-" + std::to_string(a.round) + "-" + std::to_string(writer) + "-" +
                            std::to_string(n);
      } else if (pick < 20 && !sh.keys.empty()) {
        const auto& [t, key] = sh.keys[rng() % sh.keys.size()];
        r.tenant_id = t;
        r.caused_by.clear();
        r.idempotency_key = key;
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
    std::string line = written_line(r, kind, id.ok(), id.ok() ? "" : error_name(id.error()));
    {
      std::lock_guard lock(sh.out_mu);
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      ++sh.lines;
    }
    if (id.ok()) {
      std::lock_guard lock(sh.mu);
      sh.ids[r.tenant_id].push_back(*id);
      if (r.idempotency_key) sh.keys.emplace_back(r.tenant_id, *r.idempotency_key);
    }
  }
}

int cmd_child(const Args& a) {
  auto e = open_engine(a.dir);
  print_open(*e);
  Shared sh;
  e->for_each_newest_version([&](const CausalRecord& r) {
    sh.ids[r.tenant_id].push_back(r.event_id);
    if (r.idempotency_key) sh.keys.emplace_back(r.tenant_id, *r.idempotency_key);
  });
  for (auto& [tenant, ids] : sh.ids) std::sort(ids.begin(), ids.end());  // v7: time order

  std::vector<std::thread> threads;
  for (uint64_t w = 0; w < a.threads; ++w)
    threads.emplace_back([&, w] { writer_loop(*e, sh, a, w); });
  std::mt19937_64 rng(a.seed);
  while (true) {
    ::usleep(1000 + rng() % 8000);
    uint64_t n;
    {
      std::lock_guard lock(sh.out_mu);
      n = sh.lines;
    }
    if (auto s = e->sync(); !s.ok()) {
      std::fprintf(stderr, "sync failed: %s\n", s.error().message().c_str());
      std::_Exit(3);
    }
    std::lock_guard lock(sh.out_mu);
    std::printf("S %llu\n", static_cast<unsigned long long>(n));
    std::fflush(stdout);
  }
}

// ---- verify

std::vector<float> parse_floats(std::istringstream& in) {
  std::vector<float> v;
  float x;
  while (in >> x) v.push_back(x);
  return v;
}

int cmd_verify(const Args& a) {
  auto e = open_engine(a.dir);
  print_open(*e);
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
    if (auto tip = e->chain_tip(t)) {
      static const char* hex = "0123456789abcdef";
      for (uint8_t b : *tip) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
    } else {
      out += "none";
    }
    out += '\n';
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
    std::fputs("usage: vexl_engine_crash child|verify <data_dir> [options]\n", stderr);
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
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (a.cmd == "child") return cmd_child(a);
  if (a.cmd == "verify") return cmd_verify(a);
  std::fprintf(stderr, "unknown command %s\n", a.cmd.c_str());
  return 2;
}
