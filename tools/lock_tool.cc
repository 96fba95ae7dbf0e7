// Test-only driver: lets the Python suite take the data-directory lock from
// real, separate processes and read lock files it wrote itself.
//
//   vexl_lock_tool hold DIR   acquire; print "LOCKED" (or the error message
//                             and exit 1); keep the lock until stdin closes
//   vexl_lock_tool try DIR    acquire and release at once; print "LOCKED" or
//                             the error message
//   vexl_lock_tool meta FILE  the description in FILE as
//                             "format_version pid open_ts_ms" then hostname
//                             and version on their own lines, or "ABSENT"
#include <cstdio>
#include <iostream>
#include <string>

#include "storage/lockfile.h"

using namespace vexl;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s hold|try|meta PATH\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::string path = argv[2];
  if (mode == "meta") {
    auto m = DataDirLock::read_existing_meta(path);
    if (!m) {
      std::cout << "ABSENT\n";
      return 0;
    }
    std::cout << m->format_version << ' ' << m->pid << ' ' << u128_decimal(m->open_ts_ms) << '\n'
              << m->hostname << '\n'
              << m->version << '\n';
    return 0;
  }
  if (mode != "hold" && mode != "try") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  auto lock = DataDirLock::acquire(path);
  if (!lock.ok()) {
    std::cout << lock.error().message() << std::endl;
    return mode == "hold" ? 1 : 0;
  }
  std::cout << "LOCKED" << std::endl;
  if (mode == "hold") {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  }
  lock->release();
  return 0;
}
