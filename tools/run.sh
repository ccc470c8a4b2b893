#!/usr/bin/env bash
# Sets up, builds and starts the launcher: in a window when a display is
# there, offscreen otherwise. Extra arguments go to the launcher.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
cmake -S . -B out/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build out/build/release -j"$(nproc)" --target quillmarsh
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
exec out/Release/Quillmarsh.exe "$@"
