#!/usr/bin/env python3
# Once built, a build with nothing changed has nothing to do: Ninja's dry run
# over the whole build folder lists no step (ctest runs after the build, so
# a step listed here is one that every build runs again).
#   unchanged_build_test.py <ninja> <build folder>
import subprocess
import sys

ninja, build = sys.argv[1], sys.argv[2]
r = subprocess.run([ninja, '-C', build, '-n', '-d', 'explain'], capture_output=True, text=True, timeout=300)
out = r.stdout + r.stderr
if r.returncode != 0:
    sys.exit('ninja -n failed:\n' + out)
if 'ninja: no work to do.' not in r.stdout:
    sys.exit('a build with nothing changed still runs steps (a source changed since the build, or a step '
             'that runs every time):\n' + out[-6000:])
print('no work to do')
