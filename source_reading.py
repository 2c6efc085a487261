# SPDX-License-Identifier: MIT
"""clang's reading of main.cpp, which the proof takes.

clang reads the file as C++17, whose meaning of the subset is the one taken
here: its preprocessor gives the file's tokens and the integer widths, and
its front end dumps exgcd for the executor. The tokens of a preprocessor's
output are read here for every build too (build_reading.py).
"""

import itertools
import json
import os
import re

from runner import HERE, ProofError, compiler, tool

# The standard whose meaning the proof takes; a build must compile C++17
# or later, whose meaning of the subset is the same.
CLANG_FLAGS = ["-std=c++17"]
SIZES = {"short": "__SIZEOF_SHORT__", "int": "__SIZEOF_INT__", "long": "__SIZEOF_LONG__",
         "long long": "__SIZEOF_LONG_LONG__"}


def clang(args, what):
    return compiler([tool("clang++"), *CLANG_FLAGS, *args], what)


# The tokens of a preprocessor's output, each after the spaces before it. A
# line marker is taken only where a line starts outside a token, so no raw
# string's line is one. The #define and #undef lines that -dD or -g3 keep are
# directives, not code. A quote that a pragma's line leaves open runs to the
# line's end, so that no quote is looked for past it again and again.
PUNCTUATORS = sorted("""%:%: ... <=> <<= >>= ->* :: -> ++ -- << >> <= >= == != && || += -= *= /=
    %= &= |= ^= ## .* <: :> <% %> %: { } [ ] ( ) ; : ? . + - * / % ^ & | ~ ! = < > , #""".split(),
                     key=len, reverse=True)
TOKEN = re.compile(r"""\s*(?:
    (?P<marker>^\#\ (?P<line>\d+)\ "(?P<file>(?:[^"\\\n]|\\.)*)"(?P<flags>[^\n]*))
  | (?P<directive>^\#(?:define|undef)\ [^\n]*)
  | (?P<token>(?:u8|[uUL])?R"(?P<d>[^ ()\\\t\v\f\n]{0,16})\(.*?\)(?P=d)"\w*
  | (?:u8|[uUL])?(?:"(?:[^"\\\n]|\\.)*(?:"|$)|'(?:[^'\\\n]|\\.)*(?:'|$))\w*
  | \.?\d(?:[eEpP][+-]|'\w|[\w.])*
  | (?:[^\W\d]|\$)(?:\w|\$)* | """ + "|".join(map(re.escape, PUNCTUATORS)) + r"|\S))",
                   re.X | re.M | re.S)


# The escapes of C's strings that clang writes in a line marker (a tab in a
# path as \t), where g++ writes the byte itself.
ESCAPES = {b"a": b"\a", b"b": b"\b", b"f": b"\f", b"n": b"\n", b"r": b"\r", b"t": b"\t",
           b"v": b"\v"}


def marker_file(spelt):
    """A line marker's file name as the compiler wrote it: a backslash
    escapes the next character, names a control character as C does, or
    gives a byte in octal (clang writes B\\303\\251zout for Bézout); the
    bytes name a file as the file system decodes it."""
    raw = re.sub(rb"\\([0-7]{1,3}|.)", lambda m: bytes([int(m[1], 8) & 0xFF])
                 if m[1][:1].isdigit() else ESCAPES.get(m[1], m[1]), os.fsencode(spelt))
    return os.fsdecode(raw)


MARKER = re.compile(r'^# \d+ "', re.M)


def tokens(text, source):
    """source's own tokens in a preprocessor's output, found by a file name
    that resolves to it, as (line, file, text, enters), with each line marker
    (text None, enters true for one that enters a file); #define and #undef
    lines dropped."""
    out, line, file, pos, end = [], 1, "?", 0, 0
    while end < len(text):
        # Another file's stretch is skipped to the line marker that ends it.
        if file != source:
            found = MARKER.search(text, end)
            end = pos = found.start() if found else len(text)
        m = TOKEN.match(text, end)
        if not m:
            break
        kind = "marker" if m["marker"] else "directive" if m["directive"] else "token"
        line += text.count("\n", pos, m.start(kind))
        pos, end = m.start(kind), m.end()
        if kind == "marker":
            # The marker names the line after its own.
            line, pos = int(m["line"]) - 1, end
            name = marker_file(m["file"])
            file = name if name[:1] == "<" else os.path.realpath(os.path.join(HERE, name))
            out.append((line + 1, file, None, "1" in m["flags"].split()))
        elif kind == "token" and file == source:
            out.append((line, file, m["token"], False))
    return out


def source_tokens(who, source, text):
    """(line, text) of source's own tokens in clang's output for it, with no
    flag of a build's, whose line markers therefore name files truly."""
    code = []
    for line, file, token, enters in tokens(text, source):
        # Included, main.cpp could make itself a system header, of which
        # clang warns of nothing.
        if token is None and file == source and enters:
            raise ProofError(f"{who}: {source} includes itself")
        if token is not None:
            code.append((line, token))
    return code


# A line directive (#line, or GCC's line marker # 1 "file" 1), found in the
# bytes with every splice taken out rather than by a lexer, which may read a
# header name otherwise than the preprocessor does (<R"(> starts a raw
# string for one and not the other). Comments and spaces may stand before
# and after the #; a # after anything else on its line is no directive.
LINE_DIRECTIVE = re.compile(rb"(?:#|%:)(?:[ \t\f\v]|/\*.*?\*/)*(?:line\b|\d)", re.S)


def clang_reading(source):
    """clang's reading of source, as (line, text) of its own tokens, and the
    integer widths it gives, once source holds no line directive, which could
    pass its own code off as a header's, and no assembly, pragma, language
    linkage or string that may reach the assembler, which reach every
    function."""
    try:
        # A lone carriage return ends a line too; C++17 has no trigraph.
        with open(source, "rb") as f:
            text = re.sub(rb"\r\n?", b"\n", f.read().removeprefix(b"\xef\xbb\xbf"))
            pieces = re.split(rb"\\[ \t\f\v]*\n", text)
    except OSError as e:
        raise ProofError(f"cannot read {source}: {e.strerror}") from None
    data = b"".join(pieces)
    splices = list(itertools.accumulate(len(p) for p in pieces))[:-1]
    for m in LINE_DIRECTIVE.finditer(data):
        before = data[data.rfind(b"\n", 0, m.start()) + 1:m.start()].strip()
        if not before or before.endswith(b"*/"):
            line = data.count(b"\n", 0, m.start()) + 1 + sum(e <= m.start() for e in splices)
            column = m.start() - data.rfind(b"\n", 0, m.start())
            raise ProofError(f"`{m[0].decode(errors='replace')}`: a line directive is outside the "
                             "proved subset", (source, line, column))
    who = "clang's reading"
    # -dD keeps the predefined macros, for the widths.
    _, out, _ = clang(["-E", "-dD", source], f"{who}: preprocess {source}")
    code = source_tokens(who, source, out)
    if not code:
        raise ProofError(f"{who}: its output names no token of {source}")
    # g++ writes a section's name, and the like, into the assembly as it is:
    # a string with an escape, ; or # could start assembler lines of its own.
    # A function of C linkage could stand in for a runtime routine that
    # exgcd's code calls (i386's __divdi3, or mcount under -pg).
    for (line, text), (_, after) in zip(code, code[1:] + [(0, "")]):
        assembly = text in ("asm", "__asm", "__asm__", "#", "%:")
        # A raw string, or one with an escape, ; or #.
        string = re.match(r"\w*R?\"", text) and (re.search(r"[\\;#]", text)
                                                 or re.match(r"\w*R", text))
        linkage = text == "extern" and after.startswith('"')
        if assembly or string or linkage:
            raise ProofError(f"`{text}`: assembly, a pragma, or a string that may reach the "
                             "assembler, or a language linkage, is outside the proved subset",
                             (source, line, 0))
    widths, _ = widths_of(who, out)
    return code, widths


def widths_of(who, defines):
    """Each integer type's width in bits, and __cplusplus, from the #define
    and #undef lines of a preprocessor's output (-dD or -dM), as they stand
    at its end."""
    macros = {}
    for directive, name, value in re.findall(r"^#(define|undef) (\w+)(?: (.*))?$", defines, re.M):
        if directive == "define":
            macros[name] = value
        else:
            macros.pop(name, None)
    try:
        return ({ty: int(macros[m]) * int(macros["__CHAR_BIT__"]) for ty, m in SIZES.items()},
                int(macros.get("__cplusplus", "0").rstrip("L")))
    except (KeyError, ValueError):
        raise ProofError(f"{who}: its preprocessor does not give the integer types' sizes and "
                         "the standard as numbers") from None


def declaration_runs(code, spans):
    """The tokens of the lines of each declaration of exgcd, as clang read
    them: what each build's text must hold, unbroken; and each other use of
    the name, where clang's reading found no other declaration, so that it
    names this function (a call, say), as (its line, use(its tokens, where)),
    in order."""
    runs = [[text for line, text in code if first <= line <= last] for first, last in spans]
    texts = [text for _, text in code]
    mentions = [(line, use(texts, i)) for i, (line, text) in enumerate(code) if text == "exgcd"
                and not any(first <= line <= last for first, last in spans)]
    return runs, mentions


def use(texts, i):
    """The tokens of the use of the name at texts[i]: the one before it, and
    it with its call's parenthesised arguments, or with the one after it."""
    end, depth = i + 1, 0
    for end in range(i + 1, len(texts)):
        depth += {"(": 1, ")": -1}.get(texts[end], 0)
        if depth <= 0:
            break
    called = texts[i + 1:i + 2] == ["("]
    return texts[max(i - 1, 0):end + 1 if called else i + 2]


def begin_of(node):
    """Where node begins in the file: a macro's use, not its definition."""
    where = node.get("range", {}).get("begin", node.get("loc", {}))
    return where.get("expansionLoc", where)


def at(source, node):
    """(file, line, column) where node begins."""
    where = begin_of(node)
    return source, where.get("line", 0), where.get("col", 0)


def walk(node):
    """node and the nodes below it, in order; not clang's {} for an empty
    slot, such as a for's missing condition."""
    todo = [node]
    while todo:
        n = todo.pop()
        yield n
        todo.extend(reversed([c for c in n.get("inner", []) if isinstance(c, dict) and c]))


def fill_lines(node, last=None):
    """clang's JSON gives a location's line only where it changes from the
    location printed before it; spell it out everywhere, in print order."""
    last = last if last is not None else [0]
    if isinstance(node, dict):
        if "offset" in node:
            if "line" in node:
                last[0] = node["line"]
            else:
                node["line"] = last[0]
        for value in node.values():
            fill_lines(value, last)
    elif isinstance(node, list):
        for value in node:
            fill_lines(value, last)
    return last


def canonical(signature):
    """A function type as clang prints it, without what is not part of the
    type: top-level const on a parameter, and noexcept, which exgcd keeps
    since it throws nothing."""
    m = re.fullmatch(r"(.*?) \((.*)\)(?: noexcept)?", signature)
    if not m:
        return signature
    params = [re.sub(r"^const (?=[^*]*$)| ?(?<=\*)const$", "", p.strip()) for p in m[2].split(",")]
    return f"{m[1]} ({', '.join(params)})"


SIGNATURE = "int (int, int, int *, int *)"


def read_exgcd(source):
    """exgcd's FunctionDecl with its body, the ids of every declaration of
    it and the first and last line of each, from clang's AST dump of source,
    once no other declaration has the name and none of its own has an
    attribute or draws a warning."""
    # -Wreserved-identifier: a runtime routine that main.cpp defines (__divdi3,
    # which i386's 64-bit division calls) would replace the library's.
    _, out, err = clang(["-fsyntax-only", "-Wreserved-identifier", "-Xclang", "-ast-dump=json",
                         "-Xclang", "-ast-dump-filter=exgcd", source], f"parse {source}")
    decoder, text, i, decls, last = json.JSONDecoder(), out, 0, [], [0]
    while True:
        i = text.find("{", i)
        if i < 0:
            break
        try:
            node, i = decoder.raw_decode(text, i)
            fill_lines(node, last)
        except RecursionError:
            line = re.compile(r'"line": (\d+)').search(text, i)
            where = (source, int(line[1]) if line else 0, 0)
            raise ProofError("a declaration of exgcd nesting deeper than the script reads is "
                             "outside the proved subset", where) from None
        decls.append(node)
    # A declaration inside another that matches the filter, a member of a
    # class named exgcd... say, is not dumped apart: look inside each.
    by_id = {n["id"]: n for d in decls for n in walk(d) if "id" in n}
    named = [n for n in by_id.values() if n.get("name") == "exgcd" and n["kind"].endswith("Decl")]
    patterns = {c["id"] for n in named if n["kind"] == "FunctionTemplateDecl"
                for c in n.get("inner", []) if "id" in c}
    found = [d for d in named if d.get("kind") == "FunctionDecl" and d["id"] not in patterns
             and any(c.get("kind", "").endswith("Stmt") for c in d.get("inner", []))]
    if len(found) != 1:
        lines = ", ".join(str(begin_of(d).get("line")) for d in found or named) or "none"
        raise ProofError(f"expected one definition of exgcd as a plain function, found "
                         f"{len(found)} (exgcd at lines {lines})",
                         at(source, (found or named)[0]) if found or named else (source, 0, 0))
    fn = found[0]
    if not any(c.get("kind") == "CompoundStmt" for c in fn["inner"]):
        raise ProofError("exgcd's body is not a plain block: outside the proved subset",
                         at(source, fn))
    # Every place in exgcd is one of source's own (a macro may be defined
    # elsewhere): the build check and the messages read source's text.
    for n in walk(fn):
        for where in [n.get("loc", {}), *n.get("range", {}).values()]:
            where = where.get("expansionLoc", where)
            if "includedFrom" in where:
                raise ProofError(f"code of {where.get('file', 'another file')}, which an #include "
                                 "puts inside exgcd, is outside the proved subset", at(source, fn))
    # The declarations of this very function: only a call to one of them is
    # the recursion, whose contract may be assumed. Another exgcd (a template,
    # or one in a namespace) is a different function with a body unread.
    same, grew = {fn["id"]}, True
    while grew:
        more = {d["id"] for d in by_id.values() if d.get("previousDecl") in same}
        more |= {by_id[i]["previousDecl"] for i in same if by_id.get(i, {}).get("previousDecl")}
        grew = not more <= same
        same |= more
    ours = sorted((by_id[i] for i in same if i in by_id),
                  key=lambda d: begin_of(d).get("line", 0))
    # Any other exgcd, a template, an overload or one in another scope, could
    # win a call where clang's reading does not see it win.
    for d in named:
        if d["id"] not in same:
            raise ProofError(f"{d.get('kind')} exgcd, another declaration of the name than this "
                             "function's, is outside the proved subset", at(source, d))
    # An attribute can tell the compiler that a call has no effect, never
    # returns, or goes elsewhere; none is given a meaning here. Each
    # declaration lists those it inherits too, and one that is part of the
    # type (noreturn, regparm) shows in the type.
    for d in ours:
        if "desugaredQualType" in d["type"] or canonical(d["type"]["qualType"]) != SIGNATURE:
            raise ProofError(f"exgcd is {d['type']['qualType']!r}, the contract is for "
                             f"{SIGNATURE!r}", at(source, d))
        # The body's own are the executor's to refuse.
        for n in (n for c in d.get("inner", []) if c.get("kind") != "CompoundStmt"
                  for n in walk(c)):
            if n["kind"].endswith("Attr"):
                raise ProofError(f"{n['kind']} on a declaration of exgcd: attributes are outside "
                                 "the proved subset", at(source, n if begin_of(n) else d))
    # clang warns of what it then ignores, such as an attribute on a
    # declaration after the definition, which g++ may honour.
    if err:
        first = re.search(r"^[^\n]*?:(\d+):(\d+): warning: ([^\n]*)", err, re.M)
        line, column, what = first.groups() if first else (0, 0, err)
        raise ProofError(f"clang++ warns: {what}; no warning is within the proved subset",
                         (source, int(line), int(column)))
    spans = sorted((begin_of(d)["line"], d["range"]["end"].get("expansionLoc", d["range"]["end"])
                    ["line"]) for d in ours)
    return fn, same, spans
