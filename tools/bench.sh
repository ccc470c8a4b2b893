#!/usr/bin/env bash
# Builds the release tree and runs every benchmark under bench/, one after
# the other, printing their figures. Benchmarks are never tests: nothing here
# passes or fails on speed. Every benchmark runs pinned to two processors
# (the machine class of CI and of most players) unless `--cores N` asks for
# N (or `--cores all`); each prints the processors it ran on beside its
# figures. Other arguments go to every benchmark program (most take Google
# Benchmark's options). QM_BENCH_BUILD_DIR picks another build folder.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cores=2
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --cores=*) cores=${1#--cores=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
# The first N processors this shell may use.
mapfile -t usable < <(taskset -pc $$ | sed -E 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
if [ "$cores" = all ] || [ "$cores" -ge "${#usable[@]}" ]; then
  pin=$(IFS=,; echo "${usable[*]}")
else
  pin=$(IFS=,; echo "${usable[*]:0:$cores}")
fi
echo "bench: pinned to processors $pin"
bash tools/setup.sh --bench || exit 1
dir=${QM_BENCH_BUILD_DIR:-out/build/release}
# The release preset, as tools/run.sh and tools/test.sh configure it.
bash tools/configure.sh release "$dir" -- -DQM_BENCH=ON || exit 1
mapfile -t targets < <(cmake --build "$dir" --target help | sed -nE 's/^(qm_[a-z0-9_]*bench[a-z0-9_]*):.*/\1/p' | sort -u)
[ "${#targets[@]}" -gt 0 ] || { echo "bench: no benchmarks found"; exit 1; }
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" | tail -n 3 || exit 1
status=0
for t in "${targets[@]}"; do
  exe=$(find "$dir/bench" -type f -name "$t" -perm -u+x | head -n 1)
  [ -n "$exe" ] || continue
  echo "== $t"
  taskset -c "$pin" "$exe" "${args[@]}" || status=1
done
exit $status
