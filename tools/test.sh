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
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

# One page-test file, a different one each day, runs its cases in reverse
# order: a case that passes only after another shows there (every file
# passes both ways). QM_CASES_REVERSE names the file to take another.
if [ -z "${QM_CASES_REVERSE:-}" ]; then
  mapfile -t reversible < <(grep -l "require('../kit/cases')" tests/pages/*/*_test.js | xargs -n1 basename | sort)
  if [ "${#reversible[@]}" -gt 0 ]; then
    QM_CASES_REVERSE=${reversible[$(( $(date +%s) / 86400 % ${#reversible[@]} ))]}
  fi
fi
export QM_CASES_REVERSE="${QM_CASES_REVERSE:-}"
[ -z "$QM_CASES_REVERSE" ] || echo "== page tests: $QM_CASES_REVERSE runs its cases in reverse"

passed=0; failed=0
retried=""   # "preset: test" lines that failed among the others and passed alone
stillfailed=""
# Each build is a preset of CMakePresets.json (configure, build and test
# presets of the same name): release, asan, tsan.
# A test that fails while the whole suite runs in parallel is run once more
# on its own. It counts as failed only if it fails again; either way it is
# named at the end, where a CI log's tail shows it.
# The names in the "The following tests FAILED:" list of a CTest log.
failed_names() {  # log
  sed -n '/The following tests FAILED:/,$p' "$1" | grep -E '^[[:space:]]+[0-9]+ - ' \
    | sed -E 's/^[[:space:]]+[0-9]+ - (.*) \([^)]*\).*$/\1/'
}
run_ctest() {  # preset
  local name=$1 dir=out/build/$1
  local log="$dir/ctest.log"
  echo "== $name: ctest"
  ctest --preset "$name" -j"$jobs" 2>&1 | tee "$log"
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    if grep -q 'No tests were found' "$log"; then return 0; fi
    echo "$name: ctest printed no summary"; failed=$((failed + 1)); return 0
  fi
  local f t
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
  if [ "$f" -gt 0 ]; then
    local first_f=$f first again test_name
    first=$(failed_names "$log")
    echo "== $name: running the $f failed test(s) again, one at a time"
    ctest --preset "$name" --rerun-failed -j1 2>&1 | tee "$dir/ctest-rerun.log"
    again=$(failed_names "$dir/ctest-rerun.log")
    while IFS= read -r test_name; do
      [ -n "$test_name" ] || continue
      if grep -qxF "$test_name" <<<"$again"; then
        stillfailed+="$name: $test_name"$'\n'
      else
        retried+="$name: $test_name"$'\n'
        f=$((f - 1))
      fi
    done <<<"$first"
    # A failure the rerun did not name (a crash of ctest itself) still counts.
    if ! grep -qE '[0-9]+% tests passed' "$dir/ctest-rerun.log"; then f=$first_f; fi
  fi
  passed=$((passed + t - f)); failed=$((failed + f))
}

build() {  # preset [cmake args]
  local name=$1; shift
  echo "== $name: configure and build"
  bash tools/configure.sh "$name" -- "$@" || return 1
  cmake --build --preset "$name" -j"$jobs" 2>&1 | tail -n 40
  return "${PIPESTATUS[0]}"
}

mkdir -p out/build
if build release; then
  run_ctest release
else
  echo "release build failed"; failed=$((failed + 1))
fi

passed_release=$passed
if [ "${QM_SKIP_SANITIZERS:-0}" != 1 ]; then
  if build asan; then
    run_ctest asan
  else
    echo "asan build failed"; failed=$((failed + 1))
  fi
  if build tsan; then
    run_ctest tsan
  else
    echo "tsan build failed"; failed=$((failed + 1))
  fi
fi

if [ -n "$retried" ]; then
  echo "test.sh: failed among the others, passed when run again alone:"
  printf '%s' "$retried" | sed 's/^/  /'
fi
if [ -n "$stillfailed" ]; then
  echo "test.sh: failed, and failed again alone:"
  printf '%s' "$stillfailed" | sed 's/^/  /'
fi
echo "test.sh: finished in $(( $(date +%s) - started )) s (release $passed_release, sanitizers $((passed - passed_release)) passed)"
total=$((passed + failed))
pct=100
if [ "$total" -gt 0 ]; then pct=$(( passed * 100 / total )); fi
# The closing line in CTest's own form, summed over the three builds.
echo "$pct% tests passed, $failed tests failed out of $total"
[ "$failed" -eq 0 ]
