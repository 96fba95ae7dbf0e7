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

run_suite() {  # build dir, extra cmake args...
  local dir="$1"
  shift
  echo "== build $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== ctest $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "== pytest $dir"
  VEXL_BUILD_DIR="$root/$dir" "$py" -m pytest -q tests/python
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVEXL_SANITIZE=address,undefined -DVEXL_BUILD_BENCH=OFF
