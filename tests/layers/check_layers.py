#!/usr/bin/env python3
"""Checks that the subsystems under src/ depend on each other only downwards.

The order is the one the README states ("`app` -> `windows` -> ... ->
`platform`"): a subsystem may use itself and the ones after it, never one
before it. Three kinds of edge are read:
  - every `#include "<subsystem>/..."` in the files of src/<subsystem>/,
  - every library named in src/<subsystem>/CMakeLists.txt's DEPS,
    PUBLIC_DEPS and target_link_libraries lists,
  - every `__attribute__((weak))` declaration, an edge to the subsystem that
    declares or defines the symbol.
A folder of src/ missing from the order is an error too.

A program of its own built in src/<subsystem>/ (add_executable there; the
launcher is made by qm_add_launcher) is held to less than its folder's rank:
its sources, the plain libraries of its folder it links, and every header of
its folder they include, may include only its own folder and the subsystems
of the project libraries it links. The downloader core, which shares its
folder with the launcher's control library, thus stays on `platform` alone.

Inside the subsystems named in ACYCLIC (the runtime foundation), the files
themselves must use each other without a cycle. A unit is a header and the
source of the same name (log.h with log.cpp); it uses another unit when one
of its files includes that unit's header, or calls a function that a header
without a source of its own (exports_runtime.h, export_guard.h) declares and
the other unit defines.

Usage: check_layers.py <source root>. Prints every offending edge and exits 1
when there is one.
"""
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.M)
WEAK = re.compile(r'__attribute__\s*\(\(\s*weak\s*\)\)[^;{(]*?\b([A-Za-z_]\w*)\s*\(')
LIBRARY_DEF = re.compile(r'\b(?:qm_add_library|add_library|add_executable)\s*\(\s*([A-Za-z0-9_]+)')
LIST_KEYWORDS = {"DEPS", "PUBLIC_DEPS"}
OTHER_KEYWORDS = {"SOURCES", "LABELS", "ENV", "TIMEOUT", "CORPUS", "PRIVATE", "PUBLIC", "INTERFACE"}
ACYCLIC = ["runtime"]
DECLARATION = re.compile(r"^(?:QM_EXPORT\s+)?[A-Za-z_][\w\s\*&:<>,]*?\b([A-Za-z_]\w*)\s*\([^;{}]*\)\s*;", re.M)


def read_order(readme):
    """The subsystem order of the README's layout: the run of `a` -> `b` names."""
    text = readme.read_text(encoding="utf-8")
    match = re.search(r"`\w+`(?:\s*->\s*`\w+`)+", text)
    if not match:
        sys.exit(f"{readme}: no subsystem order (`a` -> `b` -> ...) found")
    return re.findall(r"`(\w+)`", match.group(0))


def source_files(folder):
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def strip_cmake_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def cmake_calls(text):
    """(command, [arguments]) for every call in a CMake file (no nesting of calls)."""
    for match in re.finditer(r"\b([A-Za-z_]\w*)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)", text):
        yield match.group(1), match.group(2).split()


def linked_names(command, args):
    """The libraries a call links: DEPS lists of the project's helpers and
    target_link_libraries' items."""
    if command == "target_link_libraries":
        return [a for a in args[1:] if a not in OTHER_KEYWORDS]
    names, collecting = [], False
    for a in args:
        if a in LIST_KEYWORDS:
            collecting = True
        elif a in OTHER_KEYWORDS or (a.isupper() and a.isidentifier() and len(a) > 2):
            collecting = False
        elif collecting:
            names.append(a)
    return names


def program_problems(src, layer, cmake_text, owner_of_library):
    """Includes of the programs of src/<layer>/ beyond what they link."""
    sources, links, programs = {}, {}, []
    for command, args in cmake_calls(cmake_text):
        if command in ("add_executable", "add_library") and args:
            sources[args[0]] = [a for a in args[1:] if a not in OTHER_KEYWORDS and not a.isupper()]
            if command == "add_executable":
                programs.append(args[0])
        elif command == "target_link_libraries" and args:
            links.setdefault(args[0], []).extend(linked_names(command, args))
    problems = []
    folder = src / layer
    for program in programs:
        allowed, files, pending = {layer}, [], [program]
        while pending:
            target = pending.pop()
            files += [folder / s for s in sources.get(target, [])]
            for name in links.get(target, []):
                if name in sources and name not in pending:
                    pending.append(name)  # a plain library of this folder: its sources count
                elif name in owner_of_library:
                    allowed.add(owner_of_library[name])
        seen = set()
        while files:
            path = files.pop()
            if path in seen or not path.is_file():
                continue
            seen.add(path)
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in re.finditer(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/([^"]+)"', text, re.M):
                used, rest = match.group(1), match.group(2)
                if used == layer:
                    files.append(folder / rest)
                elif used not in allowed and (src / used).is_dir():
                    problems.append(f"{path.relative_to(src.parent)}: program {program} includes {used}/, "
                                    f"which it does not link (it links {', '.join(sorted(allowed - {layer})) or 'none'})")
    return problems


def unit_edges(layer, files):
    """unit -> {units it uses} among the files of one subsystem."""
    own_include = re.compile(r'^\s*#\s*include\s+"' + layer + r'/([A-Za-z0-9_]+)\.h"', re.M)
    sources = {p.stem for p in files if p.suffix != ".h"}
    texts = {p: p.read_text(encoding="utf-8", errors="replace") for p in files}
    # A header without a source is no unit: its functions belong to the
    # units that define them.
    shared = {p for p in files if p.suffix == ".h" and p.stem not in sources}
    units = {p.stem for p in files if p not in shared}
    definer = {}
    for path, text in texts.items():
        if path in shared:
            for name in DECLARATION.findall(text):
                body = re.compile(r"^[A-Za-z_][^;#\n]*\b" + name + r"\s*\([^;{]*?\)\s*(?:noexcept\s*)?\{", re.M)
                for other, other_text in texts.items():
                    if other.suffix != ".h" and body.search(other_text):
                        definer[name] = other.stem
    edges = {unit: set() for unit in units}
    for path, text in texts.items():
        if path in shared:
            continue
        user = path.stem
        for used in own_include.findall(text):
            if used in units and used != user:
                edges[user].add(used)
        for name, owner in definer.items():
            if owner != user and re.search(r"\b" + name + r"\s*\(", text):
                edges[user].add(owner)
    return edges


def find_cycle(edges):
    """One cycle of the graph as a list of units (first repeated at the end), or None."""
    state = {}
    stack = []

    def visit(unit):
        state[unit] = "open"
        stack.append(unit)
        for used in sorted(edges.get(unit, ())):
            if state.get(used) == "open":
                return stack[stack.index(used):] + [used]
            if used not in state:
                found = visit(used)
                if found:
                    return found
        stack.pop()
        state[unit] = "done"
        return None

    for unit in sorted(edges):
        if unit not in state:
            found = visit(unit)
            if found:
                return found
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    src = root / "src"
    order = read_order(root / "README.md")
    rank = {name: i for i, name in enumerate(order)}
    problems = []

    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for name in folders:
        if name not in rank:
            problems.append(f"src/{name}/ is not in the README's order")
    layers = [n for n in folders if n in rank]

    def check(kind, where, user, used):
        if used != user and rank[used] < rank[user]:
            problems.append(f"{where}: {kind} {user} -> {used} goes up the order")

    # The library each CMake target belongs to.
    owner_of_library = {}
    cmake_texts = {}
    for layer in layers:
        cmake = src / layer / "CMakeLists.txt"
        if cmake.exists():
            cmake_texts[layer] = strip_cmake_comments(cmake.read_text(encoding="utf-8"))
            for target in LIBRARY_DEF.findall(cmake_texts[layer]):
                owner_of_library[target] = layer

    texts = {layer: {p: p.read_text(encoding="utf-8", errors="replace") for p in source_files(src / layer)}
             for layer in layers}

    for layer in layers:
        for path, text in texts[layer].items():
            rel = path.relative_to(root)
            for used in INCLUDE.findall(text):
                if used in rank:
                    check("include", rel, layer, used)

    for layer, text in cmake_texts.items():
        for command, args in cmake_calls(text):
            for name in linked_names(command, args):
                if name in owner_of_library:
                    check("link", f"src/{layer}/CMakeLists.txt", layer, owner_of_library[name])
                elif name.startswith("qm_"):
                    problems.append(f"src/{layer}/CMakeLists.txt: links {name}, which no subsystem defines")

    for layer, text in cmake_texts.items():
        problems.extend(program_problems(src, layer, text, owner_of_library))

    for layer in layers:
        for path, text in texts[layer].items():
            rel = path.relative_to(root)
            for symbol in WEAK.findall(text):
                pattern = re.compile(r"\b" + re.escape(symbol) + r"\s*\(")
                owners = {other for other in layers for p, t in texts[other].items()
                          if p != path and pattern.search(t)}
                if not owners:
                    problems.append(f"{rel}: weak declaration of {symbol}, which no subsystem declares")
                for owner in sorted(owners):
                    check("weak symbol " + symbol, rel, layer, owner)

    for layer in ACYCLIC:
        edges = unit_edges(layer, source_files(src / layer))
        cycle = find_cycle(edges)
        if cycle:
            problems.append(f"src/{layer}/: its files use each other in a cycle: " + " -> ".join(cycle))

    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} edge(s) against the order: " + " -> ".join(order))
        return 1
    print("layer order holds: " + " -> ".join(order))
    return 0


if __name__ == "__main__":
    sys.exit(main())
