#!/usr/bin/env python3
"""The tests, benchmarks, fuzz targets and tools make their temporary files
under the temporary folder (TMPDIR, /tmp only when it is not set): a
mkdtemp/mkstemp template naming /tmp itself, or a script literal starting
with /tmp, is named. Usage: check_temp_folders.py <source dir>"""
import os
import re
import sys

TEMPLATE = re.compile(r'"/tmp/[^"]*XXXXXX[^"]*"')
SCRIPT = re.compile(r"""['"]/tmp(/|['"])""")
C_FILES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
SCRIPT_FILES = (".js", ".py", ".sh")


def main():
    root = sys.argv[1]
    found = 0
    for top in ("tests", "bench", "tools"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.endswith("-fixture"))
            for name in sorted(files):
                path = os.path.join(folder, name)
                rule = TEMPLATE if name.endswith(C_FILES) else SCRIPT if name.endswith(SCRIPT_FILES) else None
                if rule is None or os.path.abspath(path) == os.path.abspath(__file__):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if rule.search(line):
                            found += 1
                            print("%s:%d: a temporary name under /tmp itself, not under TMPDIR" %
                                  (os.path.relpath(path, root), number))
    print("%d fixed temporary name(s)" % found)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
