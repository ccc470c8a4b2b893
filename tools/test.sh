#!/usr/bin/env bash
# Sets up, builds and runs every test of the launcher:
#   1. the release build of everything (launcher, libraries, tests), CTest;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build (clang) of the
#      libraries without the GUI, their tests and the fuzz targets, each fuzz
#      target run for a few seconds;
#   3. a ThreadSanitizer build of the tests labelled "tsan".
# Ends with one line in CTest's form, summed over the builds:
#   "P% tests passed, F tests failed out of N".
set -uo pipefail
started=$(date +%s)
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash tools/setup.sh || exit 1

jobs=$(nproc)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export CTEST_OUTPUT_ON_FAILURE=1

passed=0; failed=0
run_ctest() {  # name builddir [ctest args]
  local name=$1 dir=$2; shift 2
  local log="$dir/ctest.log"
  echo "== $name: ctest"
  (cd "$dir" && ctest -j"$jobs" --timeout 600 "$@") 2>&1 | tee "$log"
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    if grep -q 'No tests were found' "$log"; then return 0; fi
    echo "$name: ctest printed no summary"; failed=$((failed + 1)); return 0
  fi
  local f t
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
  passed=$((passed + t - f)); failed=$((failed + f))
}

build() {  # name builddir [cmake args]
  local name=$1 dir=$2; shift 2
  echo "== $name: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" ${QM_BUILD_TARGET:+--target $QM_BUILD_TARGET} 2>&1 | tail -n 40
  return "${PIPESTATUS[0]}"
}

mkdir -p out/build
if build release out/build/release -DCMAKE_BUILD_TYPE=Release; then
  run_ctest release out/build/release
else
  echo "release build failed"; failed=$((failed + 1))
fi

passed_release=$passed
if [ "${QM_SKIP_SANITIZERS:-0}" != 1 ]; then
  if build asan out/build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQM_GUI=OFF -DQM_SANITIZE=ON -DQM_FUZZ=ON -DQM_BENCH=OFF; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions="$root/tools/lsan.supp" \
      run_ctest asan out/build/asan
  else
    echo "asan build failed"; failed=$((failed + 1))
  fi
  if QM_BUILD_TARGET=qm_tsan_tests build tsan out/build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQM_GUI=OFF -DQM_TSAN=ON -DQM_BENCH=OFF; then
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan out/build/tsan -L tsan
  else
    echo "tsan build failed"; failed=$((failed + 1))
  fi
fi

echo "test.sh: finished in $(( $(date +%s) - started )) s (release $passed_release, sanitizers $((passed - passed_release)) passed)"
total=$((passed + failed))
pct=100
if [ "$total" -gt 0 ]; then pct=$(( passed * 100 / total )); fi
# The closing line in CTest's own form, summed over the three builds.
echo "$pct% tests passed, $failed tests failed out of $total"
[ "$failed" -eq 0 ]
