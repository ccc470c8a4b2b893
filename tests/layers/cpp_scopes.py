"""A small reader of C++ sources: the declarations at namespace scope.

It blanks comments, string and character literals and preprocessor lines
(offsets and line numbers stay), then walks the braces: a brace after
`namespace N` opens a namespace, one after `extern "C"` a C block, any other
brace a body (class, function, initializer) that is skipped whole. Every
statement met at namespace scope is one Declaration with its namespace, its
kind and the name it declares. It understands the code of this tree, not all
of C++: a macro invoked at namespace scope without a semicolon, or several
declarators in one statement, are read as one declaration.
"""
import re
from dataclasses import dataclass, field

TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|::|->|\.\.\.|[0-9][0-9A-Za-z_.']*|\S")
RAW_STRING = re.compile(r'R"([^(\s]*)\(')


def blank(text):
    """The text with comments, literals and preprocessor lines as spaces (newlines kept)."""
    text = text.replace('extern "C"', "extern_C  ")
    out = list(text)
    i, n = 0, len(text)
    line_start = True

    def wipe(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                    j += 2
                    continue
                if text.startswith("/*", j):
                    k = text.find("*/", j + 2)
                    j = n if k < 0 else k + 2
                    continue
                j += 1
            wipe(i, j)
            i = j
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            wipe(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            wipe(i, j)
            i = j
        elif c == "R" and RAW_STRING.match(text, i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = RAW_STRING.match(text, i)
            end = text.find(")" + m.group(1) + '"', m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            wipe(i + 1, j - 1)
            i = j
        elif c in "\"'":
            if c == "'" and _digit_separator(text, i):
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            wipe(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def _digit_separator(text, i):
    """Whether the quote at i separates digits of a number (1'000, 0xFF'FF)."""
    k = i - 1
    while k >= 0 and (text[k] in "0123456789abcdefABCDEFxX'"):
        k -= 1
    first = text[k + 1] if k + 1 < i else ""
    before = text[k] if k >= 0 else " "
    return first.isdigit() and not (before.isalnum() or before == "_")


@dataclass
class Declaration:
    namespace: tuple  # enclosing namespaces, outermost first; "" for an anonymous one
    in_c_block: bool  # inside extern "C" { ... }
    tokens: list  # the statement's tokens (bodies left out)
    start: int  # offset of the first token
    end: int  # offset after the statement (its ';' or closing brace)
    kind: str = ""  # function, variable, type, forward, alias, using, export, other
    name: str = ""
    qualifier: tuple = ()  # the written qualification of the name (A::B::name -> (A, B))
    mutable: bool = False  # a variable that is not const
    thread_local: bool = False
    line: int = 0
    extras: dict = field(default_factory=dict)


def _skip_angles(tokens, i):
    """Index after the template argument list that opens at tokens[i] == '<'."""
    depth = 0
    while i < len(tokens):
        t = tokens[i]
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif t in "({[":
            i = _skip_group(tokens, i)
            continue
        elif t == ";":
            return i
        i += 1
    return i


def _skip_group(tokens, i):
    close = {"(": ")", "[": "]", "{": "}"}[tokens[i]]
    depth = 0
    while i < len(tokens):
        if tokens[i] == tokens[i] and tokens[i] in "([{":
            depth += 1
        elif tokens[i] in ")]}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


KEYWORDS = {
    "const", "constexpr", "consteval", "constinit", "static", "inline", "extern", "thread_local", "volatile",
    "unsigned", "signed", "int", "char", "bool", "void", "long", "short", "float", "double", "auto", "mutable",
    "struct", "class", "enum", "union", "typename", "template", "noexcept", "override", "final", "operator",
    "decltype", "alignas", "explicit", "virtual", "friend", "return", "sizeof", "requires",
}


def _without_attributes(toks):
    out = []
    i = 0
    while i < len(toks):
        if toks[i] == "__attribute__" and i + 1 < len(toks) and toks[i + 1] == "(":
            i = _skip_group(toks, i + 1)
            continue
        out.append(toks[i])
        i += 1
    return out


def classify(decl):
    toks = _without_attributes(decl.tokens)
    i = 0
    if toks and toks[0] == "template":
        i = _skip_angles(toks, 1)
    while i < len(toks) and toks[i] == "[" and i + 1 < len(toks) and toks[i + 1] == "[":
        i = _skip_group(toks, i)  # attributes
    body = toks[i:]
    if not body:
        decl.kind = "other"
        return
    if body[0] == "extern_C":
        decl.kind = "export"
        decl.name = _function_name(body)[0] or ""
        return
    if body[0] in ("static_assert", "namespace") or body[0] == ";":
        decl.kind = "other"
        return
    if body[0] == "using":
        if len(body) > 1 and body[1] == "namespace":
            decl.kind = "using-directive"
        elif len(body) > 2 and body[2] == "=":
            decl.kind = "alias"
            decl.name = body[1]
        else:
            decl.kind = "using"
        return
    if body[0] == "typedef":
        decl.kind = "alias"
        name = None
        for t in body:
            if re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS:
                name = t
        decl.name = name or ""
        return
    if body[0] in ("class", "struct", "union", "enum"):
        j = 1
        if body[0] == "enum" and j < len(body) and body[j] in ("class", "struct"):
            j += 1
        while j < len(body) and body[j] in ("alignas", "[", "__attribute__"):
            j = _skip_group(body, j + 1) if body[j] != "[" else _skip_group(body, j)
        names = []
        while j < len(body) and re.match(r"[A-Za-z_]\w*$", body[j]) and body[j] != "final":
            names.append(body[j])
            j += 1
            if j < len(body) and body[j] == "::":
                j += 1
                continue
            break
        if decl.extras.get("body"):
            decl.kind = "type"
        elif j < len(body) and body[j] == ";" or j == len(body):
            decl.kind = "forward"
        else:
            decl.kind = "variable-or-function"
        if names:
            decl.name = names[-1]
            decl.qualifier = tuple(names[:-1])
        if decl.kind != "variable-or-function":
            return
    name, qualifier, paren = _function_name(body)
    equals = _depth0_index(body, "=")
    if paren is not None and (equals is None or paren < equals) and not decl.extras.get("brace_init"):
        decl.kind = "function"
        decl.name, decl.qualifier = name, qualifier
        return
    decl.kind = "variable"
    decl.name, decl.qualifier = _variable_name(body)
    decl.thread_local = "thread_local" in body
    decl.mutable = _is_mutable(body, decl.name)


def _depth0_index(toks, what):
    i = 0
    while i < len(toks):
        t = toks[i]
        if t == what:
            return i
        if t in "([{":
            i = _skip_group(toks, i)
            continue
        if t == "<" and i > 0 and re.match(r"[A-Za-z_]\w*$", toks[i - 1]):
            i = _skip_angles(toks, i)
            continue
        i += 1
    return None


def _function_name(toks):
    """(name, qualifier, index of its '(') of the first name followed by '(' at depth 0."""
    i = 0
    while i < len(toks):
        t = toks[i]
        if t == "(":
            if i > 0 and toks[i - 1] == "__attribute__":
                i = _skip_group(toks, i)
                continue
            if i > 0 and re.match(r"[A-Za-z_~]\w*$", toks[i - 1]) and toks[i - 1] not in ("decltype", "alignas",
                                                                                          "noexcept", "sizeof"):
                j = i - 1
                name = toks[j]
                if j > 0 and toks[j - 1] == "~":
                    j -= 1
                qual = []
                while j >= 2 and toks[j - 1] == "::" and re.match(r"[A-Za-z_]\w*$", toks[j - 2]):
                    qual.insert(0, toks[j - 2])
                    j -= 2
                return name, tuple(qual), i
            if i > 0 and toks[i - 1] == ")" or i > 1 and toks[i - 2] == "operator":
                pass
            i = _skip_group(toks, i)
            continue
        if t in "[{":
            i = _skip_group(toks, i)
            continue
        if t == "<" and i > 0 and re.match(r"[A-Za-z_]\w*$", toks[i - 1]) and toks[i - 1] != "operator":
            i = _skip_angles(toks, i)
            continue
        if t == "operator":
            return "operator", (), i
        i += 1
    return None, (), None


def _variable_name(toks):
    end = len(toks)
    for stop in ("=", "[", "{", ";", "("):
        k = _depth0_index(toks, stop)
        if k is not None:
            end = min(end, k)
    j = end - 1
    while j >= 0 and not re.match(r"[A-Za-z_]\w*$", toks[j]):
        j -= 1
    if j < 0:
        return "", ()
    name = toks[j]
    qual = []
    while j >= 2 and toks[j - 1] == "::":
        qual.insert(0, toks[j - 2])
        j -= 2
    return name, tuple(qual)


def _is_mutable(toks, name):
    if "constexpr" in toks or "constinit" in toks and "const" in toks:
        return False
    try:
        k = toks.index(name)
    except ValueError:
        return True
    spec = toks[:k]
    # Skip template arguments: const inside them says nothing of the variable.
    flat = []
    i = 0
    while i < len(spec):
        if spec[i] == "<" and i > 0:
            i = _skip_angles(spec, i)
            flat.append("<>")
            continue
        flat.append(spec[i])
        i += 1
    last_ptr = max([i for i, t in enumerate(flat) if t in ("*", "&")], default=-1)
    if last_ptr >= 0:
        if "&" == flat[last_ptr]:
            return "const" not in flat[:last_ptr]
        return "const" not in flat[last_ptr + 1:]
    return "const" not in flat


@dataclass
class Source:
    path: str
    text: str
    blanked: str
    declarations: list
    tokens: list  # (offset, token, enclosing namespaces, at namespace scope) for every token
    blocks: list  # global-scope namespace and extern "C" blocks: [kind, name, start, open brace, close brace]


def read(path, text=None):
    if text is None:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    blanked = blank(text)
    toks = [(m.start(), m.group(0)) for m in TOKEN.finditer(blanked)]
    decls = []
    stack = []  # ("ns", name) | ("c",) | ("body",)
    buf = []
    all_tokens = []
    blocks = []
    i = 0

    def namespace():
        return tuple(s[1] for s in stack if s[0] == "ns")

    def at_namespace_scope():
        return all(s[0] in ("ns", "c") for s in stack)

    def flush(end, **extras):
        nonlocal buf
        if buf:
            d = Declaration(namespace(), any(s[0] == "c" for s in stack), [t for _, t in buf], buf[0][0], end,
                            extras=dict(extras))
            d.line = text.count("\n", 0, d.start) + 1
            classify(d)
            decls.append(d)
        buf = []

    while i < len(toks):
        off, t = toks[i]
        all_tokens.append((off, t, namespace(), at_namespace_scope()))
        if not at_namespace_scope():
            i += 1
            continue
        if t == "{" and sum(w == "(" for _, w in buf) > sum(w == ")" for _, w in buf):
            # A braced default argument: part of the statement.
            j = _skip_group([w for _, w in toks], i)
            buf.extend(toks[i:j])
            all_tokens.extend((o, w, namespace(), False) for o, w in toks[i + 1:j])
            i = j
            continue
        if t == "{":
            words = [w for _, w in buf]
            if words and words[0] in ("namespace", "inline") and "namespace" in words[:2]:
                name = "".join(words[words.index("namespace") + 1:])
                if not stack:
                    blocks.append(["ns", name, buf[0][0], off, None])
                for part in (name.split("::") if name else [""]):
                    stack.append(("ns", part))
                stack[-1] = ("ns", stack[-1][1], len(name.split("::")) if name else 1)
                buf = []
                i += 1
                continue
            if words == ["extern_C"]:
                if not stack:
                    blocks.append(["c", "", buf[0][0], off, None])
                stack.append(("c",))
                buf = []
                i += 1
                continue
            # A body: skip it whole.
            depth = 0
            j = i
            while j < len(toks):
                if toks[j][1] == "{":
                    depth += 1
                elif toks[j][1] == "}":
                    depth -= 1
                    if depth == 0:
                        break
                all_tokens.append((toks[j][0], toks[j][1], namespace(), False))
                j += 1
            is_init = _initializer_brace(words)
            buf.append((off, "{"))
            buf.append((toks[j][0] if j < len(toks) else off, "}"))
            if not is_init:
                # Type and function bodies end the statement (a trailing ';' is empty).
                buf.pop()
                buf.pop()
                end = toks[j][0] + 1 if j < len(toks) else len(text)
                flush(end, body=True)
            i = j + 1
            continue
        if t == "}":
            top = stack.pop() if stack else None
            if top and top[0] == "ns" and len(top) == 3:
                for _ in range(top[2] - 1):
                    stack.pop()
            if not stack and blocks and blocks[-1][4] is None:
                blocks[-1][4] = off
            buf = []
            i += 1
            continue
        if t == ";":
            buf.append((off, t))
            flush(off + 1, brace_init=_depth0_index([w for _, w in buf], "{") is not None)
            i += 1
            continue
        buf.append((off, t))
        i += 1
    return Source(path, text, blanked, decls, all_tokens, blocks)


def _initializer_brace(words):
    """Whether a brace after these words belongs to a variable's initializer."""
    if words and words[0] == "template":
        words = words[_skip_angles(words, 1):]
    if not words or words[0] in ("class", "struct", "union", "enum", "namespace") or "operator" in words:
        return False
    if _depth0_index(words, "=") is not None:
        return True
    return _looks_like_brace_init(words)


def _looks_like_brace_init(words):
    """A brace after a variable's declarator (`std::atomic<int> g_x{0}`), not after a function's signature."""
    if words and words[0] == "template":
        words = [w for w in words[_skip_angles(words, 1):]]
    if not words or words[0] in ("class", "struct", "union", "enum") or "operator" in words:
        return False
    if ")" in words:  # a function's parameter list (possibly with noexcept, -> type, const)
        return False
    return re.match(r"[A-Za-z_]\w*$", words[-1]) is not None or words[-1] == "]"
