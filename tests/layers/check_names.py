#!/usr/bin/env python3
"""Fails on a declaration of src/ outside its folder's namespace, or file state without its prefix.

The rules (README's layout):
- Everything declared in src/<folder>/ lives in qm::<folder> or a namespace
  nested in it. Only the exports stay at global scope: the functions that
  an export header (src/*/exports*.h) declares with QM_EXPORT, which the
  scripts bind by name, and the C records their signatures name (forward
  declared in an export header). Forward declarations of others' types may
  stand anywhere; headers never hold a using-directive.
- Mutable state at namespace scope (a variable that is not const: counters,
  flags, atomics, mutexes, a singleton's storage) is named g_<name>, or
  t_<name> when thread_local. Constants keep their k names.

Usage: check_names.py <source root> [files...] (without files: every file of src/).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpp_scopes  # noqa: E402

SOURCES = (".h", ".cpp", ".cc", ".c")
EXPORT = re.compile(r"^QM_EXPORT\b.*?([A-Za-z_]\w*)\s*\(")
FORWARD = re.compile(r"^struct\s+([A-Za-z_]\w*)\s*;")


def exports(src):
    """The exported function names and the C records they take."""
    names, records = set(), set()
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not (name.startswith("exports") and name.endswith(".h")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as f:
                for line in f:
                    m = EXPORT.match(line)
                    if m:
                        names.add(m.group(1))
                    m = FORWARD.match(line)
                    if m:
                        records.add(m.group(1))
    return names, records


def check_file(path, folder, export_names, export_records):
    problems = []
    source = cpp_scopes.read(path)
    header = path.endswith(".h")
    want = ("qm", folder)
    for d in source.declarations:
        where = f"{path}:{d.line}"
        if d.kind == "using-directive" and header:
            problems.append(f"{where}: a using-directive in a header")
            continue
        if d.kind in ("export", "forward", "other", "using", "using-directive") or d.in_c_block:
            continue
        named = tuple(n for n in d.namespace if n)
        if d.qualifier and d.qualifier[0] == "qm":
            named = d.qualifier
        elif d.qualifier and not named:
            continue  # an out-of-line member of a class, checked where the class is declared
        if d.name in export_names or d.name in export_records or (d.name == "main" and d.kind == "function"):
            if not named:
                continue
        if named[:2] != want:
            if named:
                space = "::".join(named)
            elif d.namespace:
                space = "an anonymous namespace at global scope"
            else:
                space = "the global namespace"
            problems.append(f"{where}: {d.name or d.kind} is declared in {space}, not in qm::{folder}")
        if d.kind == "variable" and d.mutable and not d.qualifier:
            prefix = "t_" if d.thread_local else "g_"
            if not d.name.startswith(prefix):
                problems.append(f"{where}: the file state {d.name} is not named {prefix}<name>")
    return problems


def main():
    root = sys.argv[1]
    src = os.path.join(root, "src")
    files = sys.argv[2:]
    if not files:
        for dirpath, _, names in os.walk(src):
            files.extend(os.path.join(dirpath, n) for n in sorted(names) if n.endswith(SOURCES))
    export_names, export_records = exports(src)
    problems = []
    for path in sorted(files):
        rel = os.path.relpath(path, src)
        folder = rel.split(os.sep)[0]
        problems.extend(check_file(path, folder, export_names, export_records))
    for p in problems:
        print(os.path.relpath(p, root) if os.path.isabs(p) else p)
    if problems:
        print(f"{len(problems)} declaration(s) against the namespace and file-state rules")
        return 1
    print(f"{len(files)} files follow the namespace and file-state rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
