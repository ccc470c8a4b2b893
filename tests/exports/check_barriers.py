#!/usr/bin/env python3
"""Checks that every export ends its exceptions in the export barrier.

An export is a function declared on a QM_EXPORT line anywhere under src/
(the export headers, and the few exports declared in their .cpp file). Its
definition must consist of one call of qm::runtime::ExportBarrier
(runtime/export_guard.h), written with or without its namespace:

    QM_EXPORT int32_t qm_x(...) {
      return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { ... });
    }

or, for an export without an answer, `qm::runtime::ExportBarrier([&] { ... });`. Nothing
may come before or after that call in the body, so no statement of the
export runs outside the barrier. A variadic export may open and close its
argument list around the call, which it keeps in a local:

    va_list args;
    va_start(args, last);
    const int32_t rc = qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { ... });
    va_end(args);
    return rc;

The exports are the scripts' face of the program, never its own road: no
file under src/ names an export anywhere but in its QM_EXPORT declaration
and its definition. C++ calls the subsystem's function the export wraps,
and hands that function, not the export, to a hook.

Each export keeps one place: its area's header src/<dir>/exports_<area>.h
declares it (a QM_EXPORT declaration anywhere else, a .cpp included, is a
fault), the line directly above that declaration is a `//` line that says
what it does, what each answer means and its failure value, and its one
definition is in exports_<area>.cpp beside that header. (The scripts'
declarations are generated from these headers.)

The scripts' declarations are generated from a list of headers the build
keeps; a header missing from it leaves its exports out of the scripts (and
out of every check that reads the declarations) without a word. Given that
list (--generated-from, the headers as the build names them), every area
header under src/ must be on it and everything on it must exist.

Usage: check_barriers.py <source root> [--generated-from <header>...]. Prints
every export that breaks a rule (and every export whose definition it cannot
find), every use of an export from C++ and every area header the list
leaves out, and exits 1 when there is one.
"""
import pathlib
import re
import sys

# What the layer check reads (tests/layers/check_layers.py): a table or a
# piece of code kept in an .inc file is code of the program too.
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"}
HEADER_SUFFIXES = {".h", ".hpp"}
EXPORT_LINE = re.compile(r"^\s*QM_EXPORT\b([^(]*?)\b([A-Za-z_]\w*)\s*\(", re.M)
BARRIER = r"(?:(?:::)?qm::runtime::|runtime::)?ExportBarrier"
BARRIER_CALL = re.compile(r"\s*(?:return\s+)?" + BARRIER + r"\s*(?:<[^(){};]*>)?\s*\(")
VARIADIC_OPEN = re.compile(r"\s*va_list\s+(\w+)\s*;\s*va_start\s*\(\s*(\w+)\s*,\s*\w+\s*\)\s*;"
                           r"\s*(?:const\s+)?\w+\s+(\w+)\s*=\s*" + BARRIER + r"\s*(?:<[^(){};]*>)?\s*\(")


def blank_comments_and_literals(text):
    """The text with comments, string and character literals turned into
    spaces (newlines kept), so braces and names inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start, open_char, close_char):
    """The index just past the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_char:
            depth += 1
        elif text[i] == close_char:
            depth -= 1
            if depth == 0:
                return i + 1
    return -1


def export_names(files):
    names = {}
    for path, text in files.items():
        for match in EXPORT_LINE.finditer(text):
            names.setdefault(match.group(2), path)
    return names


def definitions(path, text, names):
    """(name, line, body) for every definition of an export in one file."""
    pattern = re.compile(r"(?<![\w.>:])(" + "|".join(map(re.escape, sorted(names))) + r")\s*\(")
    for match in pattern.finditer(text):
        params_end = matching(text, match.end() - 1, "(", ")")
        if params_end < 0:
            continue
        rest = re.match(r"\s*(?:noexcept\s*)?\{", text[params_end:])
        if not rest:
            continue  # a declaration or a call
        before = text[:match.start()].rstrip()
        if not before or before[-1] in "(,=!&|?:;{}":
            continue  # a call at the start of a statement or inside an expression
        body_start = params_end + rest.end() - 1
        body_end = matching(text, body_start, "{", "}")
        line = text.count("\n", 0, match.start()) + 1
        yield match.group(1), line, text[body_start + 1:body_end - 1], match.start()


def uses(text, names, own):
    """(name, line) for every mention of an export in one file that is
    neither on a QM_EXPORT line nor the name of a definition (whose offsets
    are in `own`): a call, or the export's address handed on."""
    pattern = re.compile(r"(?<![\w.])(?<!->)(" + "|".join(map(re.escape, sorted(names))) + r")(?!\w)")
    for match in pattern.finditer(text):
        if match.start() in own:
            continue
        line_start = text.rfind("\n", 0, match.start()) + 1
        line_end = text.find("\n", match.start())
        if EXPORT_LINE.match(text[line_start:len(text) if line_end < 0 else line_end] + "\n"):
            continue
        yield match.group(1), text.count("\n", 0, match.start()) + 1


def is_one_barrier(body):
    """True when the body is exactly one ExportBarrier call statement (or the
    variadic frame around one)."""
    call = BARRIER_CALL.match(body)
    if call:
        call_end = matching(body, call.end() - 1, "(", ")")
        return call_end > 0 and re.fullmatch(r"\s*;\s*", body[call_end:]) is not None
    frame = VARIADIC_OPEN.match(body)
    if not frame or frame.group(1) != frame.group(2):
        return False
    call_end = matching(body, frame.end() - 1, "(", ")")
    tail = r"\s*;\s*va_end\s*\(\s*" + frame.group(1) + r"\s*\)\s*;\s*return\s+" + frame.group(3) + r"\s*;\s*"
    return call_end > 0 and re.fullmatch(tail, body[call_end:]) is not None


def is_area_header(path):
    """True for src/<dir>/exports_<area>.h (path relative to the root)."""
    parts = path.parts
    return len(parts) == 3 and parts[0] == "src" and re.fullmatch(r"exports_\w+\.h", parts[2]) is not None


def export_lines(path, text, names):
    """(name, line, is_declaration) for every QM_EXPORT line of one file: a
    declaration ends its parameter list with ';', a definition with a body."""
    for match in EXPORT_LINE.finditer(text):
        name = match.group(2)
        if name not in names:
            continue
        params_end = matching(text, match.end() - 1, "(", ")")
        if params_end < 0:
            continue
        declaration = re.match(r"\s*;", text[params_end:]) is not None
        marker = text.index("QM_EXPORT", match.start())
        yield name, text.count("\n", 0, marker) + 1, declaration


def has_contract(raw_lines, line):
    """True when the line above line (1-based) is a `//` line with words."""
    if line < 2:
        return False
    above = raw_lines[line - 2].strip()
    return above.startswith("//") and above.lstrip("/").strip() != ""


def layout_faults(root, files, names, found):
    """The faults of the layout: declarations outside an area header, a
    declaration without its contract line, a definition away from the
    exports_<area>.cpp beside its header."""
    faults = []
    headers = {}
    for path, text in files.items():
        raw_lines = None
        for name, line, declaration in export_lines(path, text, names):
            if not declaration:
                continue
            if not is_area_header(path):
                faults.append(f"{path}:{line}: {name}: declared outside src/<dir>/exports_<area>.h")
                continue
            headers.setdefault(name, path)
            if raw_lines is None:
                raw_lines = (root / path).read_text(encoding="utf-8").split("\n")
            if not has_contract(raw_lines, line):
                faults.append(f"{path}:{line}: {name}: no contract line directly above its declaration")
    for name in sorted(names):
        if name not in headers:
            if not any(f.endswith(f": {name}: declared outside src/<dir>/exports_<area>.h") for f in faults):
                faults.append(f"{names[name]}: {name}: declared outside src/<dir>/exports_<area>.h")
            continue
        defined = found.get(name, [])
        if len(defined) != 1:
            continue  # reported above
        beside = headers[name].with_suffix(".cpp")
        if defined[0].rsplit(":", 1)[0] != str(beside):
            faults.append(f"{defined[0]}: {name}: defined outside {beside}")
    return faults


def list_faults(root, files, listed):
    """The area headers that the generator's list leaves out, and the
    entries of that list that name no file. Entries are paths, absolute or
    relative to the root."""
    faults = []
    named = set()
    for entry in listed:
        path = pathlib.Path(entry)
        if not path.is_absolute():
            path = root / path
        if not path.is_file():
            faults.append(f"{entry}: listed as an export header but there is no such file")
            continue
        try:
            named.add(path.resolve().relative_to(root.resolve()))
        except ValueError:
            faults.append(f"{entry}: listed as an export header but outside {root}")
    for path in sorted(files):
        if is_area_header(path) and path not in named:
            faults.append(f"{path}: not among the headers the scripts' declarations are generated from "
                          "(QM_EXPORT_HEADERS; configure the build again)")
    return faults


def main():
    args = sys.argv[1:]
    listed = None
    if "--generated-from" in args:
        at = args.index("--generated-from")
        listed, args = args[at + 1:], args[:at]
    if len(args) != 1:
        sys.exit("usage: check_barriers.py <source root> [--generated-from <header>...]")
    src = pathlib.Path(args[0]) / "src"
    files = {}
    for path in sorted(src.rglob("*")):
        if path.is_file() and path.suffix in SOURCE_SUFFIXES:
            files[path.relative_to(src.parent)] = blank_comments_and_literals(path.read_text(encoding="utf-8"))
    names = export_names(files)
    # The marker's own header defines the macro, not an export.
    names.pop("visibility", None)
    if not names:
        sys.exit(f"{src}: no QM_EXPORT declarations found")
    found = {}
    faults = []
    for path, text in files.items():
        own = set()
        if path.suffix not in HEADER_SUFFIXES:
            for name, line, body, start in definitions(path, text, names):
                own.add(start)
                found.setdefault(name, []).append(f"{path}:{line}")
                if not is_one_barrier(body):
                    faults.append(f"{path}:{line}: {name}: the body is not one ExportBarrier call")
        for name, line in uses(text, names, own):
            faults.append(f"{path}:{line}: {name}: an export used from C++ (use its subsystem's function)")
    for name in sorted(names):
        if name not in found:
            faults.append(f"{names[name]}: {name}: no definition found under src/")
        elif len(found[name]) > 1:
            faults.append(f"{name}: defined more than once ({', '.join(found[name])})")
    faults.extend(layout_faults(src.parent, files, names, found))
    if listed is not None:
        faults.extend(list_faults(src.parent, files, listed))
    for fault in faults:
        print(fault)
    print(f"{len(names)} exports, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
