#!/usr/bin/env python3
"""Fails when a C or C++ source of the tree differs from what clang-format
makes of it with the project's .clang-format.

Usage: check_format.py ROOT [CLANG_FORMAT]

Walks ROOT's src/, tests/ and bench/ (generated trees and node_modules
left out), runs clang-format on each file and names every file it would
change, with the first changed line. Exit code 1 when any would change.
"""
import difflib
import os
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


def main():
    root = os.path.abspath(sys.argv[1])
    tool = sys.argv[2] if len(sys.argv) > 2 else "clang-format"
    style = os.path.join(root, ".clang-format")
    if not os.path.exists(style):
        # A fixture tree uses the project's own style.
        style = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".clang-format")
    bad = 0
    count = 0
    for path in sources(root):
        count += 1
        with open(path, "rb") as f:
            before = f.read()
        after = subprocess.run([tool, "--style=file:" + style, "--assume-filename=" + path],
                               input=before, stdout=subprocess.PIPE, check=True).stdout
        if after == before:
            continue
        bad += 1
        a = before.decode("utf-8", "replace").splitlines()
        b = after.decode("utf-8", "replace").splitlines()
        first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        rel = os.path.relpath(path, root)
        print(f"{rel}:{first + 1}: not in the project's format (clang-format -i {rel})")
    print(f"{bad} of {count} file(s) not formatted")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
