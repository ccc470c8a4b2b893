#!/usr/bin/env bash
# Sets up, builds and starts the launcher: in a window when a display is
# there, offscreen otherwise. Extra arguments go to the launcher.
#
# The services double (tests/services/services_double.py) runs beside it on
# a free loopback port, and the launcher is pointed at it for this run only
# (QM_SERVICE_HOSTS and QM_SERVICE_CA_FILE override the settings of the same
# names; setting.ini is not touched). The double stops when the launcher
# ends. --no-services runs the launcher without it: the service names then
# lead to a closed loopback port and every service call fails cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
services=1
args=()
for a in "$@"; do
  if [ "$a" = "--no-services" ]; then services=0; else args+=("$a"); fi
done
set -- ${args[@]+"${args[@]}"}
bash tools/setup.sh
cmake -S . -B out/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build out/build/release -j"$(nproc)" --target quillmarsh qm_game_double
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
# The packed (GBK) scripts and pages run, not the repository's UTF-8 files:
# the resource folder is an empty folder unless one is given (decision 0110).
case " $* " in
  *" --qm-resource-folder="*) ;;
  *) mkdir -p out/packed-resources; set -- "--qm-resource-folder=$root/out/packed-resources" "$@" ;;
esac
# Name lookups of the scripts' own resolvers (the fallback server table and
# the system-server lookups) go to a closed loopback port too: a run of this
# script never asks a resolver beyond this machine.
no_dns=127.0.0.1:1
export QM_DNS_SERVERS="$no_dns,$no_dns,$no_dns,$no_dns,$no_dns,$no_dns,$no_dns"
export QM_ARES_SERVERS="$no_dns"
if [ "$services" = 0 ]; then
  # The service names still go to loopback (a closed port), so no name is
  # looked up and nothing leaves the machine: every service call fails at once.
  QM_SERVICE_HOSTS=127.0.0.1:1 exec out/Release/Quillmarsh.exe "$@"
fi

# The double: its two lines (address, authority file) within ten seconds.
mkdir -p out
out_file=$(mktemp "${TMPDIR:-/tmp}/qm-services.XXXXXX")
# The main game's demo game ships the game program doubles (a playable install).
game_programs=()
if [ -x out/build/release/tests/services/game/qm_game_double ]; then
  game_programs=(--game-programs out/build/release/tests/services/game/qm_game_double)
fi
python3 tests/services/services_double.py --port 0 ${game_programs[@]+"${game_programs[@]}"} >"$out_file" &
double_pid=$!
stop_double() {
  kill -TERM "$double_pid" 2>/dev/null || true
  wait "$double_pid" 2>/dev/null || true
  rm -f "$out_file"
}
trap stop_double EXIT
for _ in $(seq 100); do
  if grep -q '^ca=' "$out_file"; then break; fi
  if ! kill -0 "$double_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
address=$(sed -n 's/^address=//p' "$out_file")
ca_file=$(sed -n 's/^ca=//p' "$out_file")
if [ -z "$address" ] || [ -z "$ca_file" ]; then
  echo "run.sh: the services double did not start" >&2
  exit 1
fi
echo "run.sh: services double at $address (authority $ca_file)"
# A signal to this script goes on to the launcher; the double is stopped
# once the launcher has ended.
set +e
QM_SERVICE_HOSTS="$address" QM_SERVICE_CA_FILE="$ca_file" out/Release/Quillmarsh.exe "$@" &
launcher_pid=$!
trap 'kill -TERM "$launcher_pid" 2>/dev/null' TERM HUP
trap 'kill -INT "$launcher_pid" 2>/dev/null' INT
status=0
while kill -0 "$launcher_pid" 2>/dev/null; do
  wait "$launcher_pid"
  status=$?
done
exit $status
