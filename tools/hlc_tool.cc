// Test-only driver for the clock's watermark file, so that the Python suite
// can compare hlc.json with its own json module.
//
//   vexl_hlc_tool write DIR WALL LOGICAL
//       writes the watermark (WALL, LOGICAL) to DIR/hlc.json through
//       PersistentHlcClock; prints "OK" or "ERR <message>".
//   vexl_hlc_tool load DIR [NOW_MS]
//       opens DIR's watermark as the store does, the wall clock fixed at
//       NOW_MS when given; prints "OK <wall_ms> <logical>" (the start
//       stamp) or "ERR <message>".
// Exit status 0 unless the arguments are malformed (2).
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "mvcc/persistent_hlc_clock.h"

using namespace vexl;

namespace {

bool parse_u64(std::string_view s, uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

int usage() {
  std::fprintf(stderr,
               "usage: vexl_hlc_tool write DIR WALL LOGICAL | vexl_hlc_tool load DIR [NOW_MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1], dir = argv[2];
  if (mode == "write" && argc == 5) {
    uint64_t wall = 0, logical = 0;
    if (!parse_u64(argv[3], wall) || !parse_u64(argv[4], logical) || logical > UINT16_MAX)
      return usage();
    const HybridTimestamp ts{wall, static_cast<uint16_t>(logical)};
    // The clock's wall source reads the stamp's own wall part, so nothing
    // moves the clock before the write.
    auto clock = std::make_shared<HlcClock>(ts, [wall] { return wall; });
    PersistentHlcClock p(Env::posix(), dir, std::move(clock));
    auto r = p.flush();
    if (!r.ok()) {
      std::printf("ERR %s\n", r.error().message().c_str());
      return 0;
    }
    std::printf("OK\n");
    return 0;
  }
  if (mode == "load" && (argc == 3 || argc == 4)) {
    WallClockMs wall;
    if (argc == 4) {
      uint64_t now = 0;
      if (!parse_u64(argv[3], now)) return usage();
      wall = [now] { return now; };
    }
    auto p = PersistentHlcClock::load(dir, Env::posix(), std::move(wall));
    if (!p.ok()) {
      std::printf("ERR %s\n", p.error().message().c_str());
      return 0;
    }
    HybridTimestamp start = (*p)->clock()->last();
    std::printf("OK %llu %u\n", static_cast<unsigned long long>(start.wall_ms),
                static_cast<unsigned>(start.logical));
    return 0;
  }
  return usage();
}
