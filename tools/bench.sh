#!/usr/bin/env bash
# Builds the release tree and runs every benchmark under bench/, one after
# the other, printing their figures. Benchmarks are never tests: nothing here
# passes or fails on speed. Arguments, when given, go to every benchmark
# program (most take Google Benchmark's options). QM_BENCH_BUILD_DIR picks
# another build folder.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh --bench || exit 1
dir=${QM_BENCH_BUILD_DIR:-out/build/release}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON >/dev/null || exit 1
mapfile -t targets < <(cmake --build "$dir" --target help | sed -nE 's/^(qm_[a-z0-9_]*bench[a-z0-9_]*):.*/\1/p' | sort -u)
[ "${#targets[@]}" -gt 0 ] || { echo "bench: no benchmarks found"; exit 1; }
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" | tail -n 3 || exit 1
status=0
for t in "${targets[@]}"; do
  exe=$(find "$dir/bench" -type f -name "$t" -perm -u+x | head -n 1)
  [ -n "$exe" ] || continue
  echo "== $t"
  "$exe" "$@" || status=1
done
exit $status
