// Test-only driver that lets the Python suite check the write-ahead log
// against an independent reader and writer (struct, zlib, hmac). Never
// installed.
//
//   wal_tool read <data_dir> [--key HEX]
//       Opens the log. Prints {"ok":true,"partitions":P,"total_bytes":B}
//       and one {"file":NAME,"entry":ENTRY} line per entry (partitions by
//       tenant and scope, segments ascending, file order), or one
//       {"error":CODE,"message":TEXT,"path":PATH} line.
//   wal_tool append <data_dir> [--key HEX] [--sync-every N] [--max-segment B]
//       Appends the entry of each stdin line (our JSON; sequence ignored) and
//       prints the sequence, or an error line; syncs every N entries, and at
//       the end.
//   wal_tool crash-child <data_dir> [--key HEX] [--sync-every N]
//                        [--max-segment B] [--tenant T]
//       Appends entries whose data is {"n":<sequence>,"pad":"..."} until
//       killed; after each sync prints "synced <last sequence>" and flushes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "core/json_writer.h"
#include "wal/wal_manager.h"

using namespace vexl;

namespace {

struct Args {
  std::string cmd, dir;
  std::optional<std::string> key;
  uint64_t sync_every = 0;
  uint64_t max_segment = WalPartition::kMaxSegmentBytes;
  std::string tenant = "acme";
};

void print_error(const WalError& e) {
  std::string out = "{\"error\":";
  // The variant's name: the debug form up to its fields.
  const std::string debug = e.error.debug_string();
  json::write_string(out, debug.substr(0, debug.find_first_of(" ({")));
  out += ",\"message\":";
  json::write_string(out, e.error.message());
  out += ",\"path\":";
  json::write_string(out, e.path);
  out += "}\n";
  std::fputs(out.c_str(), stdout);
}

std::unique_ptr<WalManager> open_or_report(const Args& a) {
  auto m = WalManager::open_log(Env::posix(), a.dir, a.key, WalOptions{a.max_segment});
  if (!m.ok()) {
    print_error(m.error());
    return nullptr;
  }
  return std::move(m).value();
}

int cmd_read(const Args& a) {
  auto m = open_or_report(a);
  if (!m) return 0;
  std::printf("{\"ok\":true,\"partitions\":%zu,\"total_bytes\":%llu}\n", m->partition_count(),
              static_cast<unsigned long long>(m->total_bytes()));
  std::map<std::pair<std::string, int>, WalPartition*> parts;
  m->for_each_partition([&](WalPartition& p) {
    parts[{p.tenant(), static_cast<int>(p.scope())}] = &p;
  });
  for (const auto& [k, p] : parts) {
    auto numbers = WalPartition::list_segments(Env::posix(), m->directory(), p->tenant(),
                                               p->scope(), m->key());
    if (!numbers.ok()) continue;
    for (uint64_t n : *numbers) {
      auto es = WalPartition::read_all_with_hmac(Env::posix(), p->segment_path(n), m->key());
      if (!es.ok()) continue;
      for (const WalEntry& e : *es) {
        std::string out = "{\"file\":";
        json::write_string(out, WalPartition::segment_name(p->tenant(), p->scope(), n));
        out += ",\"entry\":";
        write_wal_entry_json(out, e);
        out += "}\n";
        std::fputs(out.c_str(), stdout);
      }
    }
  }
  return 0;
}

int cmd_append(const Args& a) {
  auto m = open_or_report(a);
  if (!m) return 0;
  std::string line;
  uint64_t count = 0;
  while (std::getline(std::cin, line)) {
    auto e = parse_wal_entry(line);
    if (!e.ok()) {
      std::printf("{\"error\":\"bad input\",\"message\":\"%s\",\"path\":\"\"}\n",
                  e.error().to_string().c_str());
      continue;
    }
    auto seq = m->append(*e);
    if (!seq.ok()) {
      print_error(seq.error());
      continue;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(*seq));
    if (a.sync_every && ++count % a.sync_every == 0) (void)m->sync_all();
  }
  auto s = m->sync_all();
  return s.ok() ? 0 : 1;
}

int cmd_crash_child(const Args& a) {
  auto m = open_or_report(a);
  if (!m) return 2;
  uint64_t next = 0;
  for (const WalEntry& e : m->log_entries())
    if (e.tenant_id == a.tenant && e.sequence + 1 > next) next = e.sequence + 1;
  const uint64_t every = a.sync_every ? a.sync_every : 8;
  for (uint64_t k = next;; ++k) {
    WalEntry e;
    e.timestamp = {1'700'000'000'000 + k, static_cast<uint16_t>(k & 0xFFFF)};
    EventId::Bytes b{};
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(k >> (8 * (7 - i)));
    e.event_id = EventId(b);
    e.tenant_id = a.tenant;
    e.operation = WalOperation::Insert;
    // Sizes vary so that frames straddle pages and segment ends.
    e.data = "{\"n\":" + std::to_string(k) + ",\"pad\":\"" +
             std::string((k * 7919) % 1500, static_cast<char>('a' + k % 26)) + "\"}";
    auto seq = m->append(e);
    if (!seq.ok()) {
      print_error(seq.error());
      return 3;
    }
    if (*seq != k) {
      std::printf("sequence %llu, expected %llu\n", static_cast<unsigned long long>(*seq),
                  static_cast<unsigned long long>(k));
      return 4;
    }
    if ((k + 1) % every == 0) {
      if (!m->sync_all().ok()) return 5;
      std::printf("synced %llu\n", static_cast<unsigned long long>(k));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: wal_tool read|append|crash-child <data_dir> [options]\n", stderr);
    return 2;
  }
  Args a;
  a.cmd = argv[1];
  a.dir = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--key") a.key = val;
    else if (opt == "--sync-every") a.sync_every = std::strtoull(val.c_str(), nullptr, 10);
    else if (opt == "--max-segment") a.max_segment = std::strtoull(val.c_str(), nullptr, 10);
    else if (opt == "--tenant") a.tenant = val;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (a.cmd == "read") return cmd_read(a);
  if (a.cmd == "append") return cmd_append(a);
  if (a.cmd == "crash-child") return cmd_crash_child(a);
  std::fprintf(stderr, "unknown command %s\n", a.cmd.c_str());
  return 2;
}
