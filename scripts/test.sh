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

# Tests that import the extension module (the sanitized pass preloads the
# sanitizer runtimes for them).
module_tests=(tests/python/test_module_*.py tests/python/test_readme_guide.py)

# build dir, log crash rounds, engine crash rounds, sanitized (0/1), extra cmake args...
run_suite() {
  local dir="$1" rounds="$2" engine_rounds="$3" sanitized="$4"
  shift 4
  echo "== build $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== ctest $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "== pytest $dir"
  export VEXL_BUILD_DIR="$root/$dir"
  export VEXL_WAL_CRASH_ROUNDS="${VEXL_WAL_CRASH_ROUNDS:-$rounds}"
  export VEXL_ENGINE_CRASH_ROUNDS="${VEXL_ENGINE_CRASH_ROUNDS:-$engine_rounds}"
  # A failing pytest ends the run with its status (set -e); --durations
  # shows where the time budget goes.
  if [[ $sanitized == 0 ]]; then
    "$py" -m pytest -q --durations=15 tests/python
  else
    # The sanitized extension module needs the sanitizer runtimes loaded
    # before the interpreter; the rest of the suite drives sanitized tools
    # from a plain interpreter. The table generator check runs no code of
    # ours, so the first pass covers it.
    "$py" -m pytest -q --durations=15 tests/python $(printf -- '--ignore=%s ' "${module_tests[@]}") \
      --deselect tests/python/test_tokenizer.py::test_tables_are_generated_from_installed_reference
    LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
      ASAN_OPTIONS=detect_leaks=0 "$py" -m pytest -q --durations=15 "${module_tests[@]}"
  fi
  unset VEXL_BUILD_DIR VEXL_WAL_CRASH_ROUNDS VEXL_ENGINE_CRASH_ROUNDS
}

# Debug information is line tables only (-g1): enough for every backtrace
# and sanitizer report to name files and lines, and a third less compile
# time than full information, which is most of this script's time on two
# cores. The flags stay in each build's cache, so `pip install` below
# reuses the build without compiling it again.
#
# The sanitizer pass repeats fewer SIGKILL rounds: each costs ~10x there, and
# the normal pass already covers the random crash points.
run_suite build 20 3 0 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVEXL_WERROR=ON

# `pip install .` of the module, reusing the build above (same flags, so
# nothing is compiled twice), then the demo against the installed module.
echo "== pip install ."
"$py" -m pip install -q --no-build-isolation -C build-dir=build \
  -C cmake.build-type=RelWithDebInfo -C cmake.define.VEXL_BUILD_TESTS=ON \
  -C cmake.define.VEXL_BUILD_BENCH=ON -C cmake.define.VEXL_WERROR=ON .
# mypy finds the installed stub package (vexl_store-stubs) as a user's
# checker would; it runs outside the tree so that nothing of the repository
# stands in for the installed module. stubtest holds the stub against the
# installed module itself (names, arguments, defaults, classes).
echo "== mypy --strict: examples/ and the README guide against the installed module; stubtest"
typecheck_dir="$(mktemp -d)"
"$py" scripts/readme_snippets.py "$typecheck_dir" >/dev/null
(cd "$typecheck_dir" && "$py" -m mypy --strict --no-incremental --cache-dir=/dev/null \
  "$root/examples" . &&
  "$py" -m mypy.stubtest vexl_store --allowlist "$root/scripts/stubtest_allowlist.txt")
rm -rf "$typecheck_dir"
echo "== demo: once fresh, then twice on one directory (a second episode beside the first)"
demo_dir="$(mktemp -d)"
(cd examples && "$py" agent_episode.py && "$py" agent_episode.py "$demo_dir/data" &&
  "$py" agent_episode.py "$demo_dir/data")
rm -rf "$demo_dir"
echo "== retention example: a failing skill retired, then reactivated"
(cd examples && "$py" retention.py)
echo "== example: held-out consolidation"
(cd examples && "$py" consolidation.py)

# -Og: the sanitized tests run in less than half the time they take
# unoptimized, for the same compile time; assertions stay on (Debug).
run_suite build-asan 4 1 1 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" \
  -DVEXL_SANITIZE=address,undefined -DVEXL_BUILD_BENCH=OFF -DVEXL_WERROR=ON
