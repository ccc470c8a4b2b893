#!/usr/bin/env python3
"""Checks that the Lua modules under ui/lua/ use each other only downwards.

The order is the one ui/lua/init.lua states in its module list (comment lines
"--   <module>   <what it holds>" after the line that names this test): a
module may use itself and the ones above it, never one below it. Three kinds
of edge are read from every ui/lua/*.lua but init.lua:
  - every global a module reads or writes that init.lua binds to a module
    ("name = require(\"module\")"), from LuaJIT's bytecode listing, so locals
    of the same name do not count,
  - every require("<module>") of a listed module,
  - every util.<name> it uses whose first definer (a "function util.<name>"
    or "util.<name> =") is another listed module: the util parts extend one
    table, so a call into a part loaded later is an edge like the others.
init.lua's own require calls must follow the list, and every module file
must be in it.

Usage: check_lua_layers.py <source root> [luajit]. Prints every offending
edge and exits 1 when there is one.
"""
import pathlib
import re
import subprocess
import sys

ORDER_LINE = re.compile(r"^--\s{3}(\w+)\s{2,}\S")
BINDING = re.compile(r'^(\w+)\s*=\s*require\("(\w+)"\)', re.M)
REQUIRE = re.compile(r'\brequire\s*\(?\s*"(\w+)"')
UTIL_DEF = re.compile(r'(?:^|[^\w.])(?:function\s+util\.(\w+)|util\.(\w+)\s*=(?!=))')
UTIL_USE = re.compile(r"(?:^|[^\w.])util\.(\w+)")
GLOBAL_OP = re.compile(r'\bG(?:GET|SET)\b.*;\s*"(\w+)"')


def strip_lua(text):
    """The code with comments and string contents blanked (newlines kept)."""
    out, i, n = [], 0, len(text)
    blank = lambda s: re.sub(r"[^\n]", " ", s)
    while i < n:
        c = text[i]
        long_open = re.compile(r"\[(=*)\[").match(text, i)
        if text.startswith("--", i):
            opened = re.compile(r"--\[(=*)\[").match(text, i)
            if opened:
                close = "]" + opened.group(1) + "]"
                end = text.find(close, opened.end())
                end = n if end < 0 else end + len(close)
            else:
                end = text.find("\n", i)
                end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif long_open:
            close = "]" + long_open.group(1) + "]"
            end = text.find(close, long_open.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + blank(text[i:end])[2:])
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + blank(text[i + 1:j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_order(init_text):
    lines = init_text.splitlines()
    for at, line in enumerate(lines):
        if "a test reads this list" in line:
            order = []
            for following in lines[at + 1:]:
                m = ORDER_LINE.match(following)
                if m:
                    order.append(m.group(1))
                elif order or not following.startswith("--"):
                    break
            if order:
                return order
    sys.exit("ui/lua/init.lua: no module list (after a line naming 'a test reads this list') found")


def line_of(code, pattern):
    m = re.search(pattern, code)
    return code.count("\n", 0, m.start()) + 1 if m else 1


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    luajit = sys.argv[2] if len(sys.argv) > 2 else "luajit"
    folder = root / "ui/lua"
    init_text = (folder / "init.lua").read_text(encoding="utf-8")
    order = read_order(init_text)
    rank = {name: i for i, name in enumerate(order)}
    problems = []

    files = sorted(p.stem for p in folder.glob("*.lua") if p.name != "init.lua")
    for name in files:
        if name not in rank:
            problems.append(f"ui/lua/{name}.lua is not in init.lua's module list")
    for name in order:
        if name not in files:
            problems.append(f"init.lua's module list names {name}, which has no ui/lua/{name}.lua")

    init_code = strip_lua(init_text)
    # Strings are blanked in the stripped code; read the requires from the
    # text, at the lines that are code.
    code_lines = set(i for i, l in enumerate(init_code.splitlines()) if "require" in l)
    loaded = [m.group(1) for i, l in enumerate(init_text.splitlines()) if i in code_lines
              for m in REQUIRE.finditer(l)]
    loaded = [m for m in loaded if m in rank]
    for before, after in zip(loaded, loaded[1:]):
        if rank[after] < rank[before]:
            problems.append(f"ui/lua/init.lua: loads {after} after {before}, against the module list")
    globals_of = {g: m for g, m in BINDING.findall(init_text) if m in rank}

    texts = {name: (folder / f"{name}.lua").read_text(encoding="utf-8") for name in files if name in rank}
    codes = {name: strip_lua(t) for name, t in texts.items()}
    definer = {}
    for name in sorted(codes, key=lambda n: rank[n]):
        for a, b in UTIL_DEF.findall(codes[name]):
            definer.setdefault(a or b, name)

    for name, code in codes.items():
        mine = rank[name]
        listing = subprocess.run([luajit, "-bl", str(folder / f"{name}.lua")], capture_output=True, text=True,
                                 errors="replace")
        if listing.returncode != 0:
            problems.append(f"ui/lua/{name}.lua: luajit cannot read it: {listing.stderr.strip()}")
            continue
        seen = set()
        for g in GLOBAL_OP.findall(listing.stdout):
            target = globals_of.get(g)
            if target is not None and rank[target] > mine and g not in seen:
                seen.add(g)
                line = line_of(code, rf"(?<![\w.:]){g}\b")
                problems.append(f"ui/lua/{name}.lua:{line}: {name} uses the global {g} of {target}, "
                                f"which comes after it")
        for m in REQUIRE.finditer(texts[name]):
            target = m.group(1)
            at = texts[name].count("\n", 0, m.start()) + 1
            if target in rank and rank[target] > mine and "require" in code.splitlines()[at - 1]:
                problems.append(f"ui/lua/{name}.lua:{at}: {name} requires {target}, which comes after it")
        used = set()
        for m in UTIL_USE.finditer(code):
            field = m.group(1)
            target = definer.get(field)
            if target is not None and rank[target] > mine and field not in used:
                used.add(field)
                at = code.count("\n", 0, m.start()) + 1
                problems.append(f"ui/lua/{name}.lua:{at}: {name} uses util.{field} of {target}, "
                                f"which comes after it")

    for p in sorted(problems):
        print(p)
    if problems:
        print(f"{len(problems)} Lua module edge(s) against the order of ui/lua/init.lua")
        return 1
    print(f"Lua module order holds: {' -> '.join(order)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
