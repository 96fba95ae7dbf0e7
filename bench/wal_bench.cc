// Append throughput of the write-ahead log next to plain write(2) of the
// same frame bytes to the same directory, in the same run.
//
//   wal_bench [--dir D] [--count N] [--record-bytes B] [--sync-every K]
//             [--rounds R]
//
// Rows (best of R rounds each, a fresh log directory per round):
//   wal append           WalManager::append of N entries, encoding included
//   write(2)             the N frames, encoded beforehand, one write each
//   wal append + sync/K  as above with WalManager::sync_all every K entries
//   write(2) + fsync/K   as above with fsync every K frames
// Each row prints entries/s and MB/s (frame bytes, wall clock) and the
// process CPU time per entry (user + system), which shows how much of the
// wall time was spent waiting (dirty-page throttling on a busy disk). The
// last line compares unsynced wall-clock throughput:
//   target wal_append_vs_write: ratio <x> (goal >= 0.6) met|missed
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wal/wal_manager.h"

using namespace vexl;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "wal_bench: %s\n", msg.c_str());
  std::exit(1);
}

// A record-like JSON text of exactly `bytes` bytes.
std::string record_text(size_t bytes, uint64_t i) {
  std::string s = "{\"actor\":\"agent-7\",\"payload\":{\"text\":\"";
  const std::string tail = "\"},\"i\":" + std::to_string(i % 10) + "}";
  const char* words = "the agent observed that the tool call returned a long answer; ";
  size_t w = 0;
  while (s.size() + tail.size() < bytes) s.push_back(words[w++ % 62]);
  return s + tail;
}

std::vector<WalEntry> make_entries(size_t n, size_t record_bytes) {
  std::vector<WalEntry> out(n);
  for (size_t i = 0; i < n; ++i) {
    WalEntry& e = out[i];
    e.timestamp = {1'700'000'000'000 + i, 0};
    e.event_id = EventId::generate();
    e.tenant_id = "bench";
    e.operation = WalOperation::Insert;
    e.data = record_text(record_bytes, i);
    e.policy_decision = DecisionLabel::Allow;
  }
  return out;
}

struct Row {
  double seconds = 1e300;
  double cpu_seconds = 0;  // user + system time of the process
  uint64_t bytes = 0;
};

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpu_now() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

Row run_wal(const std::string& root, const std::vector<WalEntry>& entries, size_t sync_every) {
  fs::remove_all(root);
  fs::create_directories(root);
  auto m = WalManager::open_log(Env::posix(), root, std::nullopt);
  if (!m.ok()) die(m.error().error.message());
  const double c0 = cpu_now();
  auto t0 = Clock::now();
  for (size_t i = 0; i < entries.size(); ++i) {
    auto r = (*m)->append(entries[i]);
    if (!r.ok()) die(r.error().error.message());
    if (sync_every && (i + 1) % sync_every == 0) {
      auto s = (*m)->sync_all();
      if (!s.ok()) die(s.error().message());
    }
  }
  Row row;
  row.seconds = since(t0);
  row.cpu_seconds = cpu_now() - c0;
  row.bytes = (*m)->total_bytes();
  return row;
}

Row run_write(const std::string& root, const std::vector<std::string>& frames, size_t sync_every) {
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string path = root + "/plain.000000.wal";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path);
  Row row;
  const double c0 = cpu_now();
  auto t0 = Clock::now();
  for (size_t i = 0; i < frames.size(); ++i) {
    const char* p = frames[i].data();
    size_t left = frames[i].size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) die("write " + path);
      p += n;
      left -= static_cast<size_t>(n);
    }
    row.bytes += frames[i].size();
    if (sync_every && (i + 1) % sync_every == 0 && ::fsync(fd) != 0) die("fsync " + path);
  }
  row.seconds = since(t0);
  row.cpu_seconds = cpu_now() - c0;
  ::close(fd);
  return row;
}

void print_row(const char* name, const Row& r, size_t n) {
  std::printf("%-24s %12.0f entries/s %10.1f MB/s %8.2f us cpu/entry\n", name, n / r.seconds,
              r.bytes / r.seconds / 1e6, r.cpu_seconds / n * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = fs::temp_directory_path().string();
  // 15,000 frames of a 1 KB record (~4 KB each) stay inside one 64 MiB segment:
  // a longer run also times the flush that closing a full segment makes,
  // which plain write(2) never pays (pass --count to include it).
  size_t count = 15000, record_bytes = 1024, sync_every = 64, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--dir") dir = val;
    else if (opt == "--count") count = std::strtoull(val.c_str(), nullptr, 10);
    else if (opt == "--record-bytes") record_bytes = std::strtoull(val.c_str(), nullptr, 10);
    else if (opt == "--sync-every") sync_every = std::strtoull(val.c_str(), nullptr, 10);
    else if (opt == "--rounds") rounds = std::strtoull(val.c_str(), nullptr, 10);
    else die("unknown option " + opt);
  }
  if (count == 0 || rounds == 0 || sync_every == 0) die("counts must be positive");
  const std::string root = dir + "/wal_bench_" + std::to_string(::getpid());

  const std::vector<WalEntry> entries = make_entries(count, record_bytes);
  // The same frames the log writes: sequence i in a new partition, no key.
  std::vector<std::string> frames;
  frames.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    WalEntry e = entries[i];
    e.sequence = i;
    frames.push_back(encode_frame(e, WalHmacKey()));
  }

  Row wal, plain, wal_sync, plain_sync;
  for (size_t r = 0; r < rounds; ++r) {
    auto keep_best = [](Row& best, Row got) {
      if (got.seconds < best.seconds) best = got;
    };
    // Alternate which side goes first, so that neither always meets the
    // other's file still being written back or freed.
    if (r % 2 == 0) {
      keep_best(plain, run_write(root, frames, 0));
      keep_best(wal, run_wal(root, entries, 0));
    } else {
      keep_best(wal, run_wal(root, entries, 0));
      keep_best(plain, run_write(root, frames, 0));
    }
    keep_best(plain_sync, run_write(root, frames, sync_every));
    keep_best(wal_sync, run_wal(root, entries, sync_every));
  }
  fs::remove_all(root);
  if (wal.bytes != plain.bytes) die("the log wrote other bytes than the plain frames");

  std::printf("%zu entries of %zu-byte records, %.0f bytes a frame, in %s\n", count,
              record_bytes, static_cast<double>(plain.bytes) / count, dir.c_str());
  print_row("wal append", wal, count);
  print_row("write(2)", plain, count);
  std::string ws = "wal append + sync/" + std::to_string(sync_every);
  std::string ps = "write(2) + fsync/" + std::to_string(sync_every);
  print_row(ws.c_str(), wal_sync, count);
  print_row(ps.c_str(), plain_sync, count);
  const double ratio = plain.seconds / wal.seconds;
  std::printf("target wal_append_vs_write: ratio %.2f (goal >= 0.6) %s\n", ratio,
              ratio >= 0.6 ? "met" : "missed");
  return 0;
}
