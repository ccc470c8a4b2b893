#!/usr/bin/env python3
"""Checks that every function defined in ui/js and ui/lua has a caller.

A function counts as called when its name is used anywhere else in the
product: the pages and scripts under ui/ (outside comments; names in strings
count, as pages call script functions by name) and the string literals of
the native sources under src/ (the script text they post to the workers).
Tests are not callers. The
definitions read are:
  Lua  function a.b.c(...), function a:b(...), local function f(...),
       f = function(...), a.b = function(...)
  JS   function f(...), f: function(...), a.b = function(...),
       a.f = b.f = function(...), var/let/const f = function(...) or (...) =>,
       methods "f(...) {" in
       object literals and classes
A function that has no caller on purpose (an entry for a later caller, a
hook another part fills) is listed, with a short reason, in the list file
(default: uncalled.txt beside this script), one "<file> <name>: <reason>" a
line. The check fails on a function without a caller that is not listed and
on a listed entry that has a caller now or is gone (take it off the list).

The check also goes the other way: every script function a page calls
through the bridge (util.$exec and the wrappers and game objects of
ui/js/init.js, read by running them, see page_calls.js; and every literal
$exec('<module>.<Name>', ...) of a script under ui/ or an inline script of
a page) must be one some
Lua module defines: a member "<module>.<Name>" defined in the module's own
files (function m.Name, m.Name = ...), or a global of ui/lua/init.lua.
Functions a module makes at run time under computed names are listed with
their reason in runtime_defined.txt beside the list file ("<module>.<Name>:
<reason>" a line); a listed entry that no page calls any more, or that is
found defined, is a finding too.

Usage: check_callers.py <source root> [--list FILE] [--update [--reason TEXT]]
  --update  rewrites the list: drops the entries that have a caller now or
            are gone; with --reason also adds every unlisted function without
            a caller, with that reason.
Exits 1 on a finding (without --update).
"""
import argparse
import json
import pathlib
import re
import shutil
import subprocess
import sys

# A use is the name as a word: two functions of one name share their
# callers (the sibling modules' skeleton functions, for one).
LUA_DEFS = [
    re.compile(r"^\s*(?:local\s+)?function\s+([\w.:]+)\s*\(", re.M),
    re.compile(r"^\s*(?:local\s+)?([\w.]+)\s*=\s*function\s*\(", re.M),
]
JS_DEFS = [
    re.compile(r"(?:^|[^\w.$])function\s*\*?\s+([\w$]+)\s*\(", re.M),
    re.compile(r"^\s*([\w$]+)\s*:\s*(?:async\s+)?function\b", re.M),
    re.compile(r"^\s*([\w$.]+)\s*=\s*(?:async\s+)?function\b", re.M),
    # A chain of names for one function: window.f = util.f = function ...
    re.compile(r"^\s*(?:[\w$.]+\s*=\s*)+([\w$.]+)\s*=\s*(?:async\s+)?function\b", re.M),
    re.compile(r"^\s*(?:var|let|const)\s+([\w$]+)\s*=\s*(?:async\s+)?(?:function\b|\([^()]*\)\s*=>|[\w$]+\s*=>)", re.M),
    re.compile(r"^\s*([\w$.]+)\s*=\s*(?:async\s+)?(?:\([^()]*\)\s*=>|[\w$]+\s*=>)", re.M),
    re.compile(r"^\s*(?:static\s+|async\s+)*([\w$]+)\s*\([^()]*\)\s*\{", re.M),
]
JS_NOT_NAMES = {"if", "for", "while", "switch", "catch", "function", "return", "with", "else", "do", "try"}
WORD = re.compile(r"[A-Za-z_$][\w$]*")
CPP_STRING = re.compile(r'R"([^()\s]*)\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"', re.S)


def strip_comments(text, lua):
    """The text with its comments blanked (newlines kept); strings stay."""
    out, i, n = [], 0, len(text)
    blank = lambda s: re.sub(r"[^\n]", " ", s)
    while i < n:
        c = text[i]
        if lua and text.startswith("--", i):
            m = re.compile(r"--\[(=*)\[").match(text, i)
            if m:
                end = text.find("]" + m.group(1) + "]", m.end())
                end = n if end < 0 else end + len(m.group(1)) + 2
            else:
                end = text.find("\n", i)
                end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif lua and c == "[" and re.compile(r"\[(=*)\[").match(text, i):
            m = re.compile(r"\[(=*)\[").match(text, i)
            end = text.find("]" + m.group(1) + "]", m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(text[i:end])
            i = end
        elif not lua and text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif not lua and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(blank(text[i:end]))
            i = end
        elif c in "'\"" or (not lua and c == "`"):
            j = i + 1
            while j < n and text[j] != c and (c == "`" or text[j] != "\n"):
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(root):
    """(relative path, kind, text) of every page and script file under ui/."""
    for path in sorted((root / "ui").rglob("*")):
        if not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if path.suffix == ".lua":
            kind = "lua"
        elif path.suffix == ".js":
            kind = "js"
        elif path.suffix in (".html", ".htm"):
            kind = "html"
        else:
            continue
        yield rel, kind, path.read_text(encoding="utf-8", errors="replace")


def definitions(rel, kind, text):
    """(name, qualified name, line) of the functions the file defines."""
    found = {}
    if kind == "lua":
        pats = LUA_DEFS
    elif kind == "js":
        pats = JS_DEFS
    else:
        return []
    for pat in pats:
        for m in pat.finditer(text):
            qual = m.group(1)
            name = re.split(r"[.:]", qual)[-1]
            if name in JS_NOT_NAMES or name == "prototype":
                continue
            line = text.count("\n", 0, m.start(1)) + 1
            # Every name of a chain is the definition, not a use of it.
            uses = len(re.findall(r"(?<![\w$])" + re.escape(name) + r"(?![\w$])", m.group(0)))
            found.setdefault((name, line), (name, qual, line, max(uses, 1)))
    return sorted(found.values(), key=lambda d: d[2])


def word_counts(text, counts):
    for m in WORD.finditer(text):
        counts[m.group(0)] = counts.get(m.group(0), 0) + 1


def read_entries(path, pattern, form):
    """The "<key>: <reason>" lines of a list file; the key is what pattern
    matches before the reason (its groups but the last)."""
    entries = {}
    if not path.exists():
        return entries
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        m = re.match(pattern, line)
        if not m or not m.groups()[-1].strip():
            raise SystemExit(f"{path}:{number}: not \"{form}\": {line}")
        key = m.groups()[:-1]
        entries[key if len(key) > 1 else key[0]] = m.groups()[-1].strip()
    return entries


def read_list(path):
    return read_entries(path, r"^(\S+)\s+(\S+):\s*(.*)$", "<file> <name>: <reason>")


def write_list(path, entries):
    header = ("# Functions of ui/js and ui/lua without a caller, each with why it stays.\n"
              "# One \"<file> <name>: <reason>\" a line; tests/layers/check_callers.py reads it\n"
              "# (--update drops the entries that have a caller now).\n")
    lines = [f"{f} {n}: {r}" for (f, n), r in sorted(entries.items())]
    path.write_text(header + "\n".join(lines) + ("\n" if lines else ""), encoding="utf-8")


# The files that make each script global (ui/lua/init.lua loads ku.lua three
# times, as ku, kumini and kudno, and wq.lua as kup; the sibling modules are
# made by sibling.lua's NewModule).
SIBLING = ["ui/lua/sibling.lua"]
MODULE_FILES = {
    "util": ["ui/lua/util*.lua"], "ku": ["ui/lua/ku*.lua"], "kumini": ["ui/lua/ku*.lua"],
    "kudno": ["ui/lua/ku*.lua"], "kup": ["ui/lua/wq.lua"] + SIBLING, "zq": ["ui/lua/zq.lua"] + SIBLING,
    "bq": ["ui/lua/bq.lua"] + SIBLING, "zy": ["ui/lua/zy.lua"] + SIBLING, "zqm": ["ui/lua/zqm.lua"] + SIBLING,
}
LUA_MEMBER = [
    re.compile(r"\bfunction\s+[\w.]*[.:](\w+)\s*\("),
    re.compile(r"[\w\]\)]\.(\w+)\s*=(?!=)"),
]
LUA_GLOBAL = [re.compile(r"^function\s+(\w+)\s*\(", re.M), re.compile(r"^(\w+)\s*=(?!=)", re.M)]


def lua_names(root, patterns, regexes):
    names = set()
    for pattern in patterns:
        for path in sorted(root.glob(pattern)):
            code = strip_comments(path.read_text(encoding="utf-8", errors="replace"), True)
            for rx in regexes:
                names.update(m.group(1) for m in rx.finditer(code))
    return names


# A direct bridge call with the script function's whole name as its first
# argument: util.$exec('zq.SetHome', ...), $exec("util.HasResource", ...).
LITERAL_EXEC = re.compile(r"""\$exec\(\s*(['"])([A-Za-z_]\w*\.[A-Za-z_]\w*)\1""")
INLINE_SCRIPT = re.compile(r"<script\b(?![^>]*\bsrc\s*=)[^>]*>(.*?)</script\s*>", re.S | re.I)


def literal_exec_calls(root):
    """(module.Name, "file:line") of every literal $exec call of the pages'
    scripts: the files under ui/ and the inline scripts of its pages."""
    for rel, kind, text in sources(root):
        if kind == "js":
            blocks = [(0, text)]
        elif kind == "html":
            blocks = [(m.start(1), m.group(1)) for m in INLINE_SCRIPT.finditer(text)]
        else:
            continue
        for start, block in blocks:
            code = strip_comments(block, False)
            for m in LITERAL_EXEC.finditer(code):
                line = text.count("\n", 0, start + m.start()) + 1
                yield m.group(2), f"{rel}:{line}"


def page_call_findings(root, list_path):
    """Findings of the page-to-script direction."""
    node = shutil.which("node")
    if not node:
        return ["page calls: node is needed to read the page wrappers"]
    run = subprocess.run([node, str(pathlib.Path(__file__).with_name("page_calls.js")), str(root)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return ["page calls: page_calls.js failed: " + run.stderr.strip()]
    calls = json.loads(run.stdout)
    for target, caller in literal_exec_calls(root):
        calls.setdefault(target, caller)
    listed = read_list_plain(list_path)
    globals_ = lua_names(root, ["ui/lua/init.lua"], LUA_GLOBAL)
    members = {}
    problems = []
    for target, caller in sorted(calls.items()):
        module, _, name = target.rpartition(".")
        if not module:
            found = name in globals_
        else:
            if module not in members:
                # init.lua adds members too (util's scan entries, kumini's repair).
                files = MODULE_FILES.get(module, [f"ui/lua/{module}.lua"]) + ["ui/lua/init.lua"]
                members[module] = lua_names(root, files, LUA_MEMBER)
            found = name in members[module]
        if found and target in listed:
            problems.append(f"{list_path.name}: {target} is defined by name now: take it off the list")
        elif not found and target not in listed:
            problems.append(f"{caller} calls the script function {target}, which no module defines "
                            "(mend the call, or list it with where it is made at run time)")
    for target in sorted(listed):
        if target not in calls:
            problems.append(f"{list_path.name}: no page calls {target} any more: take it off the list")
    return problems


def read_list_plain(path):
    return read_entries(path, r"^(\S+):\s*(.*)$", "<module>.<Name>: <reason>")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--list")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--reason")
    args = ap.parse_args()
    root = pathlib.Path(args.root)
    list_path = pathlib.Path(args.list) if args.list else pathlib.Path(__file__).with_name("uncalled.txt")

    counts = {}
    defs = []
    for rel, kind, text in sources(root):
        code = strip_comments(text, kind == "lua") if kind in ("lua", "js") else text
        word_counts(code, counts)
        for d in definitions(rel, kind, code):
            defs.append((rel,) + d)
    src = root / "src"
    if src.is_dir():
        for path in sorted(src.rglob("*")):
            if path.suffix in (".cpp", ".h", ".cc") and path.is_file():
                # Only their string literals: the script text they post.
                code = strip_comments(path.read_text(encoding="utf-8", errors="replace"), False)
                for m in CPP_STRING.finditer(code):
                    word_counts(m.group(0), counts)

    # A name's definitions are not its callers.
    defined = {}
    for rel, name, qual, line, uses in defs:
        defined[name] = defined.get(name, 0) + uses
    uncalled = {}
    for rel, name, qual, line, uses in defs:
        if counts.get(name, 0) - defined[name] > 0:
            continue
        # A JS handler "on<event>" is called by whoever raises the event:
        # the engine (onerror, onprogress) or a dialog whose button or
        # choice is named "<event>" (Model calls opt["on" + button]).
        handler = re.match(r"^on([a-z]\w*)$", name)
        if rel.endswith(".js") and handler and counts.get(handler.group(1), 0) > 0:
            continue
        uncalled.setdefault((rel, qual), line)

    listed = read_list(list_path)
    if args.update:
        kept = {k: r for k, r in listed.items() if k in uncalled}
        if args.reason:
            for k in uncalled:
                kept.setdefault(k, args.reason)
        write_list(list_path, kept)
        print(f"{list_path}: {len(kept)} entries ({len(listed) - len([k for k in listed if k in kept])} dropped)")
        return 0

    problems = []
    for (rel, qual), line in sorted(uncalled.items(), key=lambda e: (e[0][0], e[1])):
        if (rel, qual) not in listed:
            problems.append(f"{rel}:{line}: {qual} has no caller (call it, remove it or list it with its reason)")
    for (rel, qual) in sorted(listed):
        if (rel, qual) not in uncalled:
            problems.append(f"{list_path.name}: {rel} {qual} has a caller now or is gone: take it off the list")
    problems += page_call_findings(root, list_path.with_name("runtime_defined.txt"))
    for p in problems:
        print(p)
    print(f"{len(problems)} caller finding(s); {len(defs)} functions, {len(listed)} listed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
