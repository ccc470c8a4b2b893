#!/usr/bin/env bash
# Shows the launcher's log in UTF-8 (the launcher writes it in GBK):
#   tools/log.sh [-f] [<log file>]
# The file is the log of tools/run.sh's launcher,
# out/build/release/root/out/Release/cache/qm_0.log, unless given. With -f
# each line shows as soon as the launcher has written it, across the log's
# rotation (qm_0.log renamed to qm_1.log and begun again), until Ctrl+C.
#
# Each line is converted on its own as it comes: `iconv` reads its whole
# input before it writes anything, so `tail -f ... | iconv` shows nothing
# until tail ends. A GBK line ends at its newline byte (no second byte of a
# GBK character is one), so line by line is exact.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
follow=0
if [ "${1:-}" = "-f" ]; then follow=1; shift; fi
file=${1:-$root/out/build/release/root/out/Release/cache/qm_0.log}
convert() {
  python3 -c '
import signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    out.write(line.decode("gbk", "replace").encode("utf-8"))
    out.flush()
'
}
if [ "$follow" = 1 ]; then
  # -F: by name, so the new file after a rotation is followed too.
  tail -n +1 -F "$file" | convert
else
  convert <"$file"
fi
