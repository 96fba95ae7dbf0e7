#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer in build-tsan and runs them
# under it. The test binary keeps the oneTBB worker pool to one thread there
# (tests/cpp/tsan_one_thread_pool.cc): the system's oneTBB is not
# instrumented, so the sanitizer could not see the order its hand-offs give.
#
#   scripts/tsan.sh                    # every test
#   scripts/tsan.sh '*Concurrency.*'   # only the concurrency suites
#
# Concurrency tests are named <Type>Concurrency.<What>. Round counts of the stress tests come
# from environment variables with small defaults (VEXL_TXN_RACE_ROUNDS,
# VEXL_TXN_STRESS_ROUNDS, VEXL_HLC_STAMPS_PER_THREAD, VEXL_HLC_FLUSH_ROUNDS);
# raise them for a longer run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
filter="${1:-*}"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXL_SANITIZE=thread -DVEXL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target vexl_core_tests -j "$(nproc)"

# halt_on_error: the first data race fails the run instead of scrolling by.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ./build-tsan/tests/cpp/vexl_core_tests --gtest_filter="$filter"
