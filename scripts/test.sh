#!/usr/bin/env bash
# Builds everything and runs every test: CTest and pytest on a normal build,
# then again on an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Installs what the machine lacks first (scripts/bootstrap.sh).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/bootstrap.sh
py="$root/.venv/bin/python"

run_suite() {  # build dir, log crash rounds, engine crash rounds, extra cmake args...
  local dir="$1" rounds="$2" engine_rounds="$3"
  shift 3
  echo "== build $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== ctest $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "== pytest $dir"
  VEXL_BUILD_DIR="$root/$dir" VEXL_WAL_CRASH_ROUNDS="${VEXL_WAL_CRASH_ROUNDS:-$rounds}" \
    VEXL_ENGINE_CRASH_ROUNDS="${VEXL_ENGINE_CRASH_ROUNDS:-$engine_rounds}" \
    "$py" -m pytest -q tests/python
}

# The sanitizer pass repeats fewer SIGKILL rounds: each costs ~10x there, and
# the normal pass already covers the random crash points.
run_suite build 20 10 -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan 4 3 -DCMAKE_BUILD_TYPE=Debug -DVEXL_SANITIZE=address,undefined -DVEXL_BUILD_BENCH=OFF
