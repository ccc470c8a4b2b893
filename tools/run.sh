#!/usr/bin/env bash
# Sets up, builds and starts the launcher: in a window when a display is
# there, offscreen otherwise. Extra arguments go to the launcher.
#
# The launcher runs from its root in the build tree,
# out/build/release/root/out/Release/Quillmarsh.exe, with its settings file
# beside that root (out/build/release/root/setting.ini, which the build copies
# from setting.template.ini when it is missing): a run changes nothing in the
# sources.
#
# The services double (tests/services/services_double.py) runs beside it on
# a free loopback port (QM_SERVICES_PORT=<port> picks the port, for a
# machine where ports are allotted), and the launcher is pointed at it for this run only
# (QM_SERVICE_HOSTS and QM_SERVICE_CA_FILE override the settings of the same
# names). The double stops when the launcher ends, or when the launcher that
# a self-update of it started ends. A signal to this script ends the launcher
# too. --no-services runs the launcher without the double: the service names
# then lead to a closed loopback port and every service call fails cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
services=1
args=()
for a in "$@"; do
  if [ "$a" = "--no-services" ]; then services=0; else args+=("$a"); fi
done
set -- ${args[@]+"${args[@]}"}
services_port=${QM_SERVICES_PORT:-0}
if ! [[ "$services_port" =~ ^[0-9]+$ ]] || [ "$services_port" -gt 65535 ]; then
  echo "run.sh: QM_SERVICES_PORT must be a port number (0-65535), not '$services_port'" >&2
  exit 2
fi
echo "run.sh: checking the Debian and npm packages (tools/setup.sh)"
bash tools/setup.sh
echo "run.sh: packages present"
# The release preset, as tools/test.sh configures it: the same folder with
# the same configuration, so neither rebuilds what the other built.
echo "run.sh: configuring out/build/release"
bash tools/configure.sh release
echo "run.sh: configured"
echo "run.sh: building the launcher and the game program double"
cmake --build --preset release -j"$(nproc)" --target quillmarsh qm_game_double
exe="$root/out/build/release/root/out/Release/Quillmarsh.exe"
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
  QM_SERVICE_HOSTS=127.0.0.1:1 exec "$exe" "$@"
fi

# The double: its two lines (address, authority file) within ten seconds.
mkdir -p out
out_file=$(mktemp "${TMPDIR:-/tmp}/qm-services.XXXXXX")
# The main game's demo game ships the game program doubles (a playable install).
game_programs=()
if [ -x out/build/release/tests/services/game/qm_game_double ]; then
  game_programs=(--game-programs out/build/release/tests/services/game/qm_game_double)
fi
# The editions download at a pace a player can watch (on loopback they would
# land at once and the install band would jump from 0 % to 100 %):
# QM_SEED_RATE bytes per second, 0 for no cap.
seed_rate=${QM_SEED_RATE:-150000}
python3 tests/services/services_double.py --port "$services_port" --seed-rate "$seed_rate" \
  ${game_programs[@]+"${game_programs[@]}"} >"$out_file" &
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
  echo "run.sh: the services double did not start (QM_SERVICES_PORT=$services_port: a port in use?)" >&2
  exit 1
fi
echo "run.sh: services double at $address (authority $ca_file)"
# The launchers of this run: the one started here and any that a self-update
# of it started in its place (a launcher restarts itself with its own
# environment, so its successor carries this run's service address too).
run_launchers() {
  local p
  for p in /proc/[0-9]*; do
    # -ef: the same file as the launcher's program (no program started per process).
    [ "$p/exe" -ef "$exe" ] || continue
    if grep -qzxF "QM_SERVICE_HOSTS=$address" "$p/environ" 2>/dev/null; then echo "${p#/proc/}"; fi
  done
}
# A signal to this script goes on to the launchers of this run (SIGINT as
# SIGINT, the others as SIGTERM); one that has not ended 20 s after the
# first signal is killed. The double is stopped once no launcher of this
# run is left.
signalled_at=
forward() {
  local p
  [ -n "$signalled_at" ] || signalled_at=$SECONDS
  for p in $launcher_pid $(run_launchers); do kill -"$1" "$p" 2>/dev/null; done
}
# Polls every half second, so that a signal is acted on at once.
pause() { sleep 0.5 & wait $!; }
overdue() { [ -n "$signalled_at" ] && [ $((SECONDS - signalled_at)) -ge 20 ]; }
set +e
QM_SERVICE_HOSTS="$address" QM_SERVICE_CA_FILE="$ca_file" "$exe" "$@" &
launcher_pid=$!
trap 'forward INT' INT
trap 'forward TERM' TERM HUP
while kill -0 "$launcher_pid" 2>/dev/null; do
  if overdue; then kill -KILL "$launcher_pid" 2>/dev/null; fi
  pause
done
wait "$launcher_pid"
status=$?
# A self-update ends the launcher once it has started the new one: the
# double stays while a launcher of this run is left.
while others=$(run_launchers) && [ -n "$others" ]; do
  if overdue; then
    for p in $others; do kill -KILL "$p" 2>/dev/null; done
  fi
  pause
done
exit $status
