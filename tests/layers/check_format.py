#!/usr/bin/env python3
"""Fails when a C or C++ source of the tree differs from what clang-format
makes of it with the project's .clang-format.

Usage: check_format.py ROOT [CLANG_FORMAT]

Walks ROOT's src/, tests/ and bench/ (generated trees and node_modules
left out), runs clang-format over them in one go and names every file it
would change, with the first line it would change. Exit code 1 when any would change.
"""
import os
import re
import subprocess
import sys

SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
TOPS = ("src", "tests", "bench")
SKIP = {"node_modules", "out", ".git"}


def sources(root):
    for top in TOPS:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs[:] = sorted(d for d in dirs if d not in SKIP and not d.endswith("-fixture"))
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(folder, name)


VIOLATION = re.compile(r"^(.+?):(\d+):\d+: (?:error|warning): code should be clang-formatted")


def main():
    root = os.path.abspath(sys.argv[1])
    tool = sys.argv[2] if len(sys.argv) > 2 else "clang-format"
    style = os.path.join(root, ".clang-format")
    if not os.path.exists(style):
        # A fixture tree uses the project's own style.
        style = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".clang-format")
    files = list(sources(root))
    # One run over every file: clang-format names each place it would change.
    first = {}
    for start in range(0, len(files), 200):
        out = subprocess.run([tool, "--dry-run", "--Werror", "--style=file:" + style] + files[start:start + 200],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace").stdout
        for line in out.splitlines():
            m = VIOLATION.match(line)
            if m and m.group(1) not in first:
                first[m.group(1)] = int(m.group(2))
    for path in files:
        if path in first:
            rel = os.path.relpath(path, root)
            print(f"{rel}:{first[path]}: not in the project's format (clang-format -i {rel})")
    print(f"{len(first)} of {len(files)} file(s) not formatted")
    return 1 if first else 0


if __name__ == "__main__":
    sys.exit(main())
