#!/usr/bin/env bash
# Configures a build folder from its preset in CMakePresets.json:
#   tools/configure.sh <preset> [<build folder>] [-- <cmake arguments>]
# The folder is out/build/<preset> unless given. tools/run.sh, tools/test.sh
# and tools/bench.sh all configure through here, so a folder has one
# configuration whichever of them ran last, and none of them makes the next
# rebuild everything.
#
# The first configuration of a folder takes a minute or more (longer on a
# busy machine): CMake's own lines are shown as it goes. Later ones are
# quick and quiet. Either way the whole output is kept in
# <build folder>.configure.log and shown when the configuration fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${1:?usage: tools/configure.sh <preset> [<build folder>] [-- <cmake arguments>]}
shift
dir=out/build/$preset
if [ $# -gt 0 ] && [ "$1" != "--" ]; then dir=$1; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
log=$dir.configure.log
mkdir -p "$(dirname "$dir")"
args=(--preset "$preset")
# The preset's own folder is named by the preset; another one is given.
if [ "$dir" != "out/build/$preset" ]; then args+=(-B "$dir"); fi
if [ -f "$dir/CMakeCache.txt" ]; then
  if cmake "${args[@]}" "$@" >"$log" 2>&1; then exit 0; fi
  cat "$log"
  echo "configure: configuring $dir failed (log in $log)" >&2
  exit 1
fi
echo "configure: configuring $dir for the first time (a minute or more; CMake's lines follow)"
started=$SECONDS
cmake "${args[@]}" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "configure: configuring $dir failed (log in $log)" >&2
  exit "$status"
fi
echo "configure: $dir configured in $((SECONDS - started)) s"
