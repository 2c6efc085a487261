#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Proves exgcd in main.cpp right for every pair of ints, from main.cpp itself.

clang's front end reads main.cpp and dumps exgcd's body as JSON, with every
implicit conversion spelt out and every node typed. The script executes that
body symbolically over exact integers, one path per way through its ifs, and
collects proof obligations from the nodes it meets. There is no copy of the
code here: change exgcd and the obligations change with it.

Meaning of each construct (the table EXPRESSIONS / STATEMENTS below is the
only place it is given; any other node fails the proof, naming its kind and
line; a statement that no path reaches fails too):

  IntegerLiteral        its value, of its type
  DeclRefExpr           a parameter or local, as an lvalue
  ImplicitCastExpr      LValueToRValue reads the lvalue: a local's value, or
                        the cell a pointer parameter points to, which must
                        have been written on this path; IntegralCast keeps the
                        value, and if the target type is narrower the value
                        must fit it; IntegralToBoolean is `!= 0`; NoOp and
                        FunctionToPointerDecay (of exgcd, as a callee) change
                        nothing
  C-style, static_cast and functional casts
                        the same as the implicit conversion they wrap
  ParenExpr             its operand
  UnaryOperator         `*p` for p one of the pointer parameters is the cell
                        it points to; `-v` must fit the type; `+v` is v; `!c`
                        negates a bool
  BinaryOperator        + - * of exact integers, the result must fit the type;
                        / truncates toward zero and % is a - (a / b) * b, the
                        divisor must be nonzero and the quotient must fit;
                        == != < <= > >= compare; = writes a local or a cell
  CallExpr              exgcd itself: its precondition is proved for the
                        actual arguments and its measure shown to drop, then
                        its postcondition is assumed for fresh results, with
                        the result cells those the pointer arguments name
  DeclStmt / VarDecl    a local of an integer type, with its initial value if
                        it has one
  CompoundStmt, IfStmt, ReturnStmt, NullStmt, and an expression as statement
                        in order; an if splits the path in two

Integer types are short, int, long and long long, with the widths clang
gives them, spelt so rather than through a typedef, template or decltype
that a build may resolve otherwise; int must be 32 bits wide. Pointers are
only ever the parameters x and y: any other pointer expression fails. A
path may call exgcd at most once, so that calls in all are no more than
calls nested. An expression may hold at most one side effect: an
assignment, only as a whole statement, or a call, with no cell read outside
its arguments; so the order of evaluation cannot matter. The call must be
to this exgcd itself, and no other declaration may have the name (a
template, an overload, one in another scope), nor may any declaration of it
carry an attribute, inherited ones included: none is given a meaning. The
file may hold no assembly, no pragma, no string that could reach the
assembler and no line directive, and clang must read it without a warning,
as it warns of attributes it ignores and of reserved names defined.

clang reads the file as C++17, whose meaning of the subset is the one
taken here. The proof holds for a build (--build DIR) once check_build has
shown, from that build's own preprocessing, that it compiles the same
tokens with the same widths; one that is not vouched for fails the run
before any solver is asked.

The contract is written once, in precondition, postcondition and measure
below. Each return on each path must establish every clause of the
postcondition from the path's hypotheses, and the precondition must hold for
every pair of ints with two distinct cells.

Every hypothesis of an obligation carries its source, shown in the SMT-LIB
file next to it: the precondition, a path condition, a code equation (a local
or a cell given its value), the callee's contract at a call (only after its
precondition was proved), or an instance of a lemma. Lemmas are proved on
their own, and an obligation gets only instances of a lemma's whole
implication, so a lemma's conclusion holds only where its hypotheses do.
Divisibility is the predicate dvd, read as `d divides n`, which the solvers
see as uninterpreted: all they know of it are the lemma instances. The order
lemmas say that c|u| <= |w| gives c|k * u| <= |k * w|, for each constant c
that scales a term; they are what bounds a product by another with a factor
in common, which the solvers find slow to do alone.

Safety obligations come from the nodes: each arithmetic result and each
narrowing conversion fits its type, each divisor is nonzero, each quotient
fits. Termination and the stack: the measure bits(a) + bits(b) + [|a| < |b|]
(bits(v) is the bit length of |v|) drops at every call, and for every pair of
ints it is at most DEPTH_BOUND, so no call nests deeper than that.

That |g| is the greatest common divisor follows from the postcondition: every
common divisor of a and b divides g, no divisor of a nonzero g is larger than
|g|, and g == 0 only for (0, 0).

Each obligation is written out as an SMT-LIB 2 file and given to z3 and
cvc5. It counts as proved only when both answer unsat and find its
hypotheses alone satisfiable, so that nothing holds vacuously. A goal with
a name in it that z3's simplifier already finds true has lost what tied it
to the code, and fails. Exits 0 only when every obligation is proved.

Usage: /usr/bin/python3 exgcd_proof.py [SOURCE] [--build DIR]... [--keep DIR]
                                      [--timeout SECONDS] [--only TEXT]
                                      [--solvers z3,cvc5]
"""

import argparse
import concurrent.futures
import ctypes
import errno
import functools
import itertools
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

import z3
from z3 import And, BoolSort, Function, If, Implies, Int, IntSort, Not

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 120  # seconds for each compiler run
# The compilation database records no environment; these variables would
# give a compiler other headers or flags than its command says.
# PATH keeps only its absolute entries, which is all tool() reads too: a
# relative one, such as ., finds whatever lies where a run starts (a
# compiler launcher looks the compiler up there).
ENV = {k: v for k, v in os.environ.items() if k not in {
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "CCC_OVERRIDE_OPTIONS", "COMPILER_PATH",
    "GCC_EXEC_PREFIX", "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES"}}
ENV["PATH"] = os.pathsep.join(d for d in os.environ.get("PATH", "").split(os.pathsep)
                              if os.path.isabs(d))
# The standard whose meaning the proof takes; a build must compile C++17
# or later, whose meaning of the subset is the same.
CLANG_FLAGS = ["-std=c++17"]
RANGES = {}  # each signed integer type's range, as clang reads main.cpp
SIZES = {"short": "__SIZEOF_SHORT__", "int": "__SIZEOF_INT__", "long": "__SIZEOF_LONG__",
         "long long": "__SIZEOF_LONG_LONG__"}
TOOLS = {}


class ProofError(Exception):
    """The code, or a compiler's reading of it, is outside what is proved."""


def tool(name):
    """name's absolute path, found once through PATH's absolute entries."""
    if name not in TOOLS:
        TOOLS[name] = next((p for d in ENV["PATH"].split(os.pathsep)
                            for p in [os.path.join(d, name)]
                            if os.path.isfile(p) and os.access(p, os.X_OK)), None)
    return TOOLS[name]


def compiler(argv, what, cwd=HERE):
    """argv's completed run, which must succeed."""
    try:
        p = subprocess.run(argv, capture_output=True, text=True, errors="replace", env=ENV,
                           cwd=cwd, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise ProofError(f"{what}: {argv[0]} did not finish within {TIMEOUT} s") from None
    except (OSError, TypeError, ValueError) as e:
        raise ProofError(f"{what}: cannot run {argv[0] or 'clang++, not on PATH'}: {e}") from None
    if p.returncode != 0:
        first = next((e for e in p.stderr.splitlines() if "error:" in e), f"status {p.returncode}")
        raise ProofError(f"{what}: {argv[0]} fails: {first}\n{p.stderr}")
    return p


def clang(args, what):
    return compiler([tool("clang++"), *CLANG_FLAGS, *args], what)


# The tokens of a preprocessing run's output. A line marker is taken only
# where a line starts outside a token, so no raw string's line is one.
PUNCTUATORS = sorted("""%:%: ... <=> <<= >>= ->* :: -> ++ -- << >> <= >= == != && || += -= *= /=
    %= &= |= ^= ## .* <: :> <% %> %: { } [ ] ( ) ; : ? . + - * / % ^ & | ~ ! = < > , #""".split(),
                     key=len, reverse=True)
TOKEN = re.compile(r"""
    (?P<marker>^\#\ (?P<line>\d+)\ "(?P<file>(?:[^"\\\n]|\\.)*)"(?P<flags>[^\n]*))
  | (?P<space>\s+) | (?:u8|[uUL])?R"(?P<d>[^ ()\\\t\v\f\n]{0,16})\(.*?\)(?P=d)"\w*
  | (?:u8|[uUL])?(?:"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')\w* | \.?\d(?:[eEpP][+-]|'\w|[\w.])*
  | (?:[^\W\d]|\$)(?:\w|\$)* | """ + "|".join(map(re.escape, PUNCTUATORS)) + "|.",
                   re.X | re.M | re.S)


@dataclass
class Reading:
    """What one compiler's preprocessing makes of main.cpp: its own tokens as
    (line, text), the other files' text as (file, first line, text), the
    real paths of those files, and the macros defined at the end, predefined
    ones too."""
    who: str
    code: list
    elsewhere: list
    files: set  # of (real path, path as named)
    macros: dict


MARKER = re.compile(r'^# \d+ "', re.M)


def preprocessed(who, source, argv, cwd):
    """The Reading of argv, a compile command of source without what it
    writes. main.cpp has no line directive (clang_reading) and the compiler
    lexes as clang does (lexes_alike), so the line markers say truly which
    file each token comes from. Only main.cpp's own text is split into
    tokens."""
    # -E first, so that no option of the command can take it for its value.
    out = compiler([argv[0], "-E", *argv[1:]], f"{who}: preprocess {source}", cwd).stdout
    defined = compiler([argv[0], "-E", "-dM", *argv[1:]], f"{who}: list the macros of {source}",
                       cwd).stdout
    r = Reading(who, [], [], set(), dict(re.findall(r"^#define (\w+) ?(.*)$", defined, re.M)))
    pos, line, file, real = 0, 0, None, functools.lru_cache(None)(os.path.realpath)
    while pos < len(out):
        if file != source:
            end = next_marker.start() if (next_marker := MARKER.search(out, pos)) else len(out)
            r.elsewhere.append((file, line, out[pos:end]))
            line, pos = line + out.count("\n", pos, end), end
            if pos == len(out):
                break
        m = TOKEN.match(out, pos)
        pos = m.end()
        if m["marker"]:
            name = re.sub(r"\\(.)", r"\1", m["file"])
            # GCC names its working directory, with -g, as "DIR//".
            pseudo = name.startswith("<") or name.endswith("//")
            file, line = name if pseudo else real(os.path.join(cwd, name)), int(m["line"]) - 1
            # Included, main.cpp could make itself a system header, of which
            # clang warns of nothing.
            if file == source and "1" in m["flags"].split():
                raise ProofError(f"{who}: {source} includes itself")
            if not pseudo and file != source:
                r.files.add((file, os.path.normpath(os.path.join(cwd, name))))
        elif not m["space"]:
            r.code.append((line, m[0]))
        line += m[0].count("\n")
    if not r.code:
        raise ProofError(f"{who}: its output names no token of {source} (is -P among its flags?)")
    return r


# A line directive (#line, or GCC's line marker # 1 "file" 1), found in the
# bytes with every splice taken out rather than by a lexer, which may read a
# header name otherwise than the preprocessor does (<R"(> starts a raw
# string for one and not the other). Comments and spaces may stand before
# and after the #; a # after anything else on its line is no directive.
LINE_DIRECTIVE = re.compile(rb"(?:#|%:)(?:[ \t\f\v]|/\*.*?\*/)*(?:line\b|\d)", re.S)


def clang_reading(source):
    """clang's reading of source, vouched for as a build's is, once source
    holds no line directive, which could pass its own code off as a
    header's, and no assembly, pragma or string that may reach the
    assembler, which reach every function; and the integer widths it gives,
    for which the contract must hold."""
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
            raise ProofError(f"line {line}: `{m[0].decode(errors='replace')}`: a line directive "
                             "is outside the proved subset")
    argv = [tool("clang++"), *CLANG_FLAGS, source]
    reading = preprocessed("clang's reading", source, argv, HERE)
    # g++ writes a section's name, and the like, into the assembly as it is:
    # a string with an escape, ; or # could start assembler lines of its own.
    for line, text in reading.code:
        if text in ("asm", "__asm", "__asm__", "#", "%:") or re.match(r"\w*R?\"", text) and (
                re.search(r"[\\;#]", text) or re.match(r"\w*R", text)):
            raise ProofError(f"line {line}: `{text}`: assembly, a pragma, or a string that may "
                             "reach the assembler is outside the proved subset")
    bits = vouch(reading, argv, HERE)
    if bits["int"] != 32:
        raise ProofError(f"clang reads int as {bits['int']} bits wide; the contract is for 32")
    # Two's complement: the only representation C++20 allows, and clang's.
    RANGES.update({ty: (-(2**(w - 1)), 2**(w - 1) - 1) for ty, w in bits.items()})
    return reading, bits


# What a header may hold only where a -D has turned it against exgcd; of
# assembly, an asm label is allowed, which names a symbol.
HEADER_RISK = re.compile(r"exgcd|\b(?:asm|__asm|__asm__)\b|\b(?:__)?(?:section|alias|ifunc|symver"
                         r"|weakref)(?:__)?\b"
                         r"|^\s*#\s*pragma\s+(?!GCC\s+(?:diagnostic|visibility)\b)", re.M)
ASM_LABEL = re.compile(r'(?:asm|__asm|__asm__)\s*\(\s*((?:"[\w$@]*"\s*)+)\)')


def vouch(reading, argv, cwd):
    """The widths of reading's integer types, once it is shown to read no
    file but its compiler's own system headers (asked for with only the
    flags that choose a target or a library, not one that adds a directory)
    and no other file to name exgcd."""
    keep = [a for a, b in zip(argv[1:], [""] + argv[1:]) if "-target" in (a, b)
            or a.startswith(("-m", "--target=", "-stdlib=", "--gcc-toolchain="))]
    err = compiler([argv[0], *keep, "-E", "-x", "c++", "-v", os.devnull],
                   f"{reading.who}: list its system include directories", cwd).stderr
    found = re.search(r"^#include <\.\.\.> search starts here:\n(.*?)^End", err, re.M | re.S)
    named = [os.path.join(cwd, d.split(" (")[0].strip())
             for d in (found[1] if found else "").splitlines()]
    # Both as named and as resolved: a compiler looks for a precompiled
    # header beside the path it names, a symbolic link perhaps.
    real = tuple(os.path.join(os.path.realpath(d), "") for d in named)
    norm = tuple(os.path.join(os.path.normpath(d), "") for d in named)
    for f, as_named in sorted(reading.files):
        if not (f.startswith(real) and as_named.startswith(norm)):
            raise ProofError(f"{reading.who}: reads {as_named}, which is not a system header of "
                             "its compiler's")
    # A header names exgcd (even mangled), or holds assembly but a symbol's
    # name or a pragma that may reach it, only where a -D has turned the
    # header against it.
    for f, line, text in reading.elsewhere:
        for m in HEADER_RISK.finditer(text):
            label = ASM_LABEL.match(text, m.start())
            if label and "exgcd" not in re.sub(r'"\s*"', "", label[1]):
                continue
            raise ProofError(f"{reading.who}: line {line + text.count(chr(10), 0, m.start())} of "
                             f"{f} has `{m[0].strip()}`: a name of exgcd's, assembly or a pragma "
                             "in a header")
    try:
        return {ty: int(reading.macros[m]) * int(reading.macros["__CHAR_BIT__"])
                for ty, m in SIZES.items()}
    except (KeyError, ValueError):
        raise ProofError(f"{reading.who}: its predefined macros do not give the integer types' "
                         "sizes") from None


# A build must lex main.cpp as clang does, or it could see a directive that
# clang does not: no trigraph, every line spliced, UTF-8 read as such.
PROBE = '"??=" s\\\nplice /* \u00e9 \u2014 */ ok\n'


def lexes_alike(argv, cwd, source, who):
    with tempfile.TemporaryDirectory() as scratch:
        probe = os.path.join(scratch, "probe.cpp")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(PROBE)
        swapped = [probe if os.path.realpath(os.path.join(cwd, a)) == source else a for a in argv]
        # -w: the probe's trigraph draws a warning, an error with -Werror.
        code = preprocessed(who, probe, [swapped[0], "-w", *swapped[1:]], cwd).code
    if [t for _, t in code] != ['"??="', "splice", "ok"]:
        raise ProofError(f"{who}: lexes {PROBE!r} as `{spell(code)}`, not as clang reads C++17: "
                         "trigraphs, or another input character set, are outside the proved subset")


# What a compile command writes, which a preprocessing run leaves out; those
# in WITH_VALUE take the next argument too.
OUTPUT = ("-c", "-S", "-E", "-M", "-MM", "-MD", "-MMD", "-MP", "-MG", "-fsyntax-only")
WITH_VALUE = ("-o", "-MF", "-MT", "-MQ", "--output")
# What can make a compile differ from its preprocessing run, unseen by it: a
# file of rules for GCC's driver (-sp...=FILE, the only option that begins
# so) may add options only where -E is absent; a wrapper, another
# compiler proper, a plug-in or a front-end option runs code of its own; the
# assembler takes a bare argument for a file of its own to read first; -pg
# calls mcount, which main.cpp may define; and a precompiled header, which
# -E does not read, may lie in any directory that an option adds to the
# search.
UNSEEN = re.compile(r"-{1,2}sp|-wrapper|-B|--prefix|-f(pass-)?plugin|-Xclang|-load|-ccc-|@"
                    r"|-Wa,|-Xassembler|-pg?$"
                    r"|-I|-i(?!nclude$)|--include-|--sysroot|-cxx-isystem|-F|--system-header"
                    r"|-fmodule|-fprebuilt|-fimplicit-module"
                    r"|.*(__SIZEOF_|__CHAR_BIT__|__cplusplus)")
LAUNCHERS = {"ccache", "sccache", "distcc"}


def build_commands(directory, source):
    """(argv, working directory) of each command in directory's compilation
    database that compiles source, argv without a launcher and what it
    writes, and with its compiler as an absolute path."""
    who, found = f"build {directory}", []
    database = os.path.join(directory, "compile_commands.json")
    try:
        with open(database) as f:
            for e in json.load(f):
                cwd = os.path.join(os.path.abspath(directory), e["directory"])
                if os.path.realpath(os.path.join(cwd, e["file"])) == source:
                    argv = e["arguments"] if "arguments" in e else shlex.split(e["command"])
                    if not argv or not all(isinstance(a, str) and "\0" not in a for a in argv):
                        raise ValueError("a command that is not a list of strings")
                    found.append((argv[1:] if os.path.basename(argv[0]) in LAUNCHERS else argv,
                                  cwd))
    except (OSError, ValueError, TypeError, KeyError, AttributeError, RecursionError) as e:
        raise ProofError(f"{who}: {database} is not a compilation database that can be read "
                         f"({type(e).__name__}: {e})") from None
    if not found:
        raise ProofError(f"{who}: compile_commands.json has no command that compiles {source}")
    for i, (argv, cwd) in enumerate(found):
        cc = argv and (os.path.join(cwd, argv[0]) if "/" in argv[0] else tool(argv[0]))
        if not cc or not os.path.isfile(cc):
            raise ProofError(f"{who}: its compiler {argv[0] if argv else '(none)'} is not found")
        pch = [p for d in {cwd, os.path.dirname(source)} if os.path.isdir(d)
               for p in os.listdir(d) if p.endswith((".gch", ".pch"))]
        if pch:
            raise ProofError(f"{who}: {pch[0]} is a precompiled header, which a compile may read "
                             "where its preprocessing run reads a header")
        if not {"-c", "-S"} & set(argv):
            raise ProofError(f"{who}: its command does not stop at an object file (-c or -S), "
                             "so other inputs and the linker would reach exgcd too")
        kept = [os.path.abspath(cc)]
        for a, before in zip(argv[1:], argv):
            # -Wp,A,B gives the preprocessor A and B.
            pieces = a.split(",")[1:] if a.startswith("-Wp,") else [a]
            if any(UNSEEN.match(p) for p in pieces) or a in WITH_VALUE and a == argv[-1]:
                raise ProofError(f"{who}: `{a}`: an option that may make the compile read "
                                 "otherwise than its preprocessing run, or that says a type's "
                                 "width or the standard, is outside what is checked")
            if not (before in WITH_VALUE or a in OUTPUT
                    or a.startswith((*WITH_VALUE, "-Wp,-M", "-save-temps"))):
                kept.append(a)
        found[i] = (kept, cwd)
    return found


def same_literal(text):
    """An integer literal's value and suffix, for one below 2^31, whose type
    is then the suffix's first whatever its base (headers spell INT_MAX in
    hex for g++ and in decimal for clang); any other token as it is."""
    m = re.fullmatch(r"(0[xX][\da-fA-F']+|0[bB][01']+|0[0-7']*|[1-9][\d']*)([uUlL]*)", text)
    base = {"0x": 16, "0X": 16, "0b": 2, "0B": 2}.get(text[:2], 8 if text[0] == "0" else 10)
    value = m and int(m[1].replace("'", "")[2 if base in (2, 16) else 0:] or "0", base)
    return (value, "".join(sorted(m[2].lower()))) if m and value < 2**31 else text


def spell(tokens):
    return " ".join(text for _, text in tokens) or "nothing"


def check_build(directory, source, proof, types):
    """A line for each command of the build in directory that compiles
    source, once it is shown to compile what the proof read."""
    lines, (ours, bits_ours), who = [], proof, f"build {directory}"
    for argv, cwd in build_commands(directory, source):
        lexes_alike(argv, cwd, source, who)
        reading = preprocessed(who, source, argv, cwd)
        theirs, name = reading.code, os.path.basename(source)
        i = next((i for i, (a, b) in enumerate(zip(theirs, ours.code))
                  if a[1] != b[1] and same_literal(a[1]) != same_literal(b[1])),
                 min(len(theirs), len(ours.code)))
        if i < max(len(theirs), len(ours.code)):
            at = f"line {theirs[i][0]}" if i < len(theirs) else "the end"
            raise ProofError(f"{who}: reads {at} of {name} as `{spell(theirs[i:i + 6])}`, where "
                             f"the proof read `{spell(ours.code[i:i + 6])}`")
        bits = vouch(reading, argv, cwd)
        for ty in sorted(t for t in types if bits[t] != bits_ours[t]):
            raise ProofError(f"{who}: {ty}, which exgcd uses, is {bits[ty]} bits wide, where the "
                             f"proof took it as {bits_ours[ty]}")
        std = reading.macros.get("__cplusplus", "none").rstrip("L")
        if not std.isdigit() or int(std) < 201703:
            raise ProofError(f"{who}: __cplusplus is {std}: only C++17 and later give the proved "
                             "subset the meaning the proof takes")
        lines.append(f"{who}: {os.path.basename(argv[0])} reads {len(theirs)} tokens of {name} as "
                     f"clang does, with {len(reading.files)} system headers, C++ {std} and "
                     f"{', '.join(f'{bits[t]}-bit {t}' for t in sorted(types))}")
    return lines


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
    """exgcd's FunctionDecl with its body, and the ids of every declaration
    of it, from clang's AST dump of source, once no other declaration has
    the name and none of its own has an attribute or draws a warning."""
    # -Wreserved-identifier: a runtime routine that main.cpp defines (__divdi3,
    # which i386's 64-bit division calls) would replace the library's.
    p = clang(["-fsyntax-only", "-Wreserved-identifier", "-Xclang", "-ast-dump=json", "-Xclang",
               "-ast-dump-filter=exgcd", source], f"parse {source}")
    decoder, text, i, decls, last = json.JSONDecoder(), p.stdout, 0, [], [0]
    while True:
        i = text.find("{", i)
        if i < 0:
            break
        try:
            node, i = decoder.raw_decode(text, i)
            fill_lines(node, last)
        except RecursionError:
            line = re.compile(r'"line": (\d+)').search(text, i)
            raise ProofError(f"line {line[1] if line else '?'}: a declaration of exgcd nests "
                             "deeper than the script reads: outside the proved subset") from None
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
                         f"{len(found)} (exgcd at lines {lines})")
    fn = found[0]
    where = f"line {begin_of(fn).get('line')}"
    if not any(c.get("kind") == "CompoundStmt" for c in fn["inner"]):
        raise ProofError(f"{where}: exgcd's body is not a plain block: outside the proved subset")
    # The declarations of this very function: only a call to one of them is
    # the recursion, whose contract may be assumed. Another exgcd (a template,
    # or one in a namespace) is a different function with a body unread.
    same, grew = {fn["id"]}, True
    while grew:
        more = {d["id"] for d in by_id.values() if d.get("previousDecl") in same}
        more |= {by_id[i]["previousDecl"] for i in same if by_id.get(i, {}).get("previousDecl")}
        grew = not more <= same
        same |= more
    ours = [by_id[i] for i in same if i in by_id]
    # Any other exgcd, a template, an overload or one in another scope, could
    # win a call where clang's reading does not see it win.
    for d in named:
        if d["id"] not in same:
            raise ProofError(f"line {begin_of(d).get('line')}: {d.get('kind')} exgcd, another "
                             "declaration of the name than this function's, is outside the "
                             "proved subset")
    # An attribute can tell the compiler that a call has no effect, never
    # returns, or goes elsewhere; none is given a meaning here. Each
    # declaration lists those it inherits too, and one that is part of the
    # type (noreturn, regparm) shows in the type.
    for d in ours:
        if "desugaredQualType" in d["type"] or canonical(d["type"]["qualType"]) != SIGNATURE:
            raise ProofError(f"line {begin_of(d).get('line')}: exgcd is "
                             f"{d['type']['qualType']!r}, the contract is for {SIGNATURE!r}")
        for n in walk(d):
            if n["kind"].endswith("Attr"):
                line = (begin_of(n) or begin_of(d)).get("line", "?")
                raise ProofError(f"line {line}: {n['kind']} on a declaration of exgcd: "
                                 "attributes are outside the proved subset")
    # clang warns of what it then ignores, such as an attribute on a
    # declaration after the definition, which g++ may honour.
    if p.stderr:
        first = re.search(r"^[^\n]*?:(\d+):\d+: warning: ([^\n]*)", p.stderr, re.M)
        where, what = first.groups() if first else ("?", p.stderr)
        raise ProofError(f"line {where}: clang++ warns: {what}; no warning is within the "
                         "proved subset")
    return fn, same


def begin_of(node):
    """Where node begins in the file: a macro's use, not its definition."""
    where = node.get("range", {}).get("begin", {})
    return where.get("expansionLoc", where)


dvd = Function("dvd", IntSort(), IntSort(), BoolSort())  # dvd(d, n): d divides n


def is_in(ty, v):
    lo, hi = RANGES[ty]
    return And(lo <= v, v <= hi)


def abs_(v):
    return If(v >= 0, v, -v)


def max_(u, v):
    return If(u >= v, u, v)


def bits(v):
    """The bit length of |v|, for |v| <= 2^32: the number of k with 2^k <= |v|."""
    return z3.Sum([If(abs_(v) >= 2**k, 1, 0) for k in range(33)])


def precondition(a, b, x, y):
    """x and y are the cells' addresses."""
    return {
        "a is an int": is_in("int", a),
        "b is an int": is_in("int", b),
        "x and y point to two distinct cells": x != y,
    }


def postcondition(a, b, g, x, y):
    """g is the result; x and y are what the cells hold on return."""
    return {
        "the result and both cells are ints":
            And(is_in("int", g), is_in("int", x), is_in("int", y)),
        "b == 0 leaves cells (1, 0) and returns a": Implies(b == 0, And(x == 1, y == 0, g == a)),
        "|b| == 1 leaves cells (0, 1)": Implies(abs_(b) == 1, And(x == 0, y == 1)),
        "2|*x| <= max(2, |b|)": 2 * abs_(x) <= max_(2, abs_(b)),
        "2|*y| <= max(2, |a|)": 2 * abs_(y) <= max_(2, abs_(a)),
        "Bezout: a * *x + b * *y == g": a * x + b * y == g,
        "g divides a and b": And(dvd(g, a), dvd(g, b)),
    }


def measure(a, b):
    """Drops by at least one per call: a level with |b| <= |a| leaves
    2|a % b| < |a|, so bits drops; a level with |a| < |b| only swaps them."""
    return bits(a) + bits(b) + If(abs_(a) < abs_(b), 1, 0)


DEPTH_BOUND = 64  # nested calls below the first; frames are one more


# Each lemma is proved on its own, over its own variables, and enters an
# obligation only as instances of its whole implication, one for each fitting
# set of the obligation's terms. The dvd lemmas are proved with the witness
# that dvd(d, n) stands for: n == d * k.

G, L, R, N, K1, K2, K, U, W = (Int(n) for n in ("G", "L", "R", "N", "K1", "K2", "K", "U", "W"))
RESERVED = {"dvd", "G", "L", "R", "N", "K1", "K2", "K", "U", "W"}


_subterms = {}


def subterms(formulas):
    """Every distinct subterm of the formulas. Obligations on one path share
    most of their hypotheses, so each formula is walked once."""
    out = {}
    for f in formulas:
        if f.get_id() not in _subterms:
            seen, todo = {}, [f]
            while todo:
                t = todo.pop()
                if t.get_id() not in seen:
                    seen[t.get_id()] = t
                    if z3.is_app(t):
                        todo.extend(t.children())
            _subterms[f.get_id()] = (f, seen)
        out.update(_subterms[f.get_id()][1])
    return list(out.values())


class Terms:
    """What the lemmas are instantiated over, for one obligation's formulas."""

    def __init__(self, formulas):
        self.all = subterms(formulas)
        apps = [t for t in self.all if z3.is_app(t)]
        self.dvd_atoms = [t for t in apps if t.decl().eq(dvd)]
        self.divisors = list({t.arg(0).get_id(): t.arg(0) for t in self.dvd_atoms}.values())
        muls = of_kind(apps, z3.Z3_OP_MUL)
        # Products of two terms, neither of them a constant.
        self.products = [t for t in muls if not any(z3.is_int_value(c) for c in t.children())]
        # The positive constants that scale a term.
        self.coefficients = {c.as_long() for t in muls for c in t.children()
                             if z3.is_int_value(c) and c.as_long() > 0}
        # The sums, differences and products that an equation or a dvd atom
        # is built from, not looking inside abs, max or division: the only
        # terms that divisibility passes through.
        roots = [c for t in apps if t.decl().eq(dvd) or (z3.is_eq(t) and z3.is_int(t.arg(0)))
                 for c in t.children()]
        found, todo = {}, roots
        while todo:
            t = todo.pop()
            if t.get_id() not in found and any(
                    z3.is_app_of(t, op) for op in (z3.Z3_OP_ADD, z3.Z3_OP_SUB, z3.Z3_OP_MUL)):
                found[t.get_id()] = t
                todo.extend(t.children())
        self.equated = list(found.values())


def of_kind(terms, op):
    return [t for t in terms if z3.is_app_of(t, op) and t.num_args() == 2]


def dvd_lemma(name, hyps, goal, instances):
    def instantiate(terms):
        return instances(terms.divisors, terms.equated, terms) if terms.divisors else []

    return name, hyps, goal, instantiate


def order_lemma(c):
    """Scaling both sides of c|u| <= |w| by the same factor k keeps the order.
    One lemma per constant c, since the solvers prove it for a given c but not
    for c unknown."""

    def scaled(t):
        return abs_(t) if c == 1 else c * abs_(t)

    def instantiate(terms):
        if c not in terms.coefficients | {1}:
            return []
        ps = terms.products
        return [Implies(scaled(u) <= abs_(w), scaled(p) <= abs_(q))
                for p in ps for q in ps if not p.eq(q)
                for i, j in ((0, 0), (0, 1), (1, 0), (1, 1)) if p.arg(i).eq(q.arg(j))
                for u, w in [(p.arg(1 - i), q.arg(1 - j))]]

    scale = "" if c == 1 else str(c)
    return (f"order: {scale}|u| <= |w| gives {scale}|k * u| <= |k * w|",
            [scaled(U) <= abs_(W)], scaled(K * U) <= abs_(K * W), instantiate)


DVD_LEMMAS = [
    dvd_lemma("dvd: every d divides 0", [K == 0], 0 == G * K,
              lambda gs, ts, fs: [dvd(g, 0) for g in gs]),
    dvd_lemma("dvd: every d divides itself", [K == 1], G == G * K,
              lambda gs, ts, fs: [dvd(g, g) for g in gs]),
    dvd_lemma("dvd: a divisor of l and of r divides l - r", [L == G * K1, R == G * K2],
              L - R == G * (K1 - K2),
              lambda gs, ts, fs: [Implies(And(dvd(g, t.arg(0)), dvd(g, t.arg(1))), dvd(g, t))
                                  for g in gs for t in of_kind(ts, z3.Z3_OP_SUB)]),
    dvd_lemma("dvd: a divisor of l - r and of r divides l", [L - R == G * K1, R == G * K2],
              L == G * (K1 + K2),
              lambda gs, ts, fs: [Implies(And(dvd(g, t), dvd(g, t.arg(1))), dvd(g, t.arg(0)))
                                  for g in gs for t in of_kind(ts, z3.Z3_OP_SUB)]),
    dvd_lemma("dvd: a divisor of l and of r divides l + r", [L == G * K1, R == G * K2],
              L + R == G * (K1 + K2),
              lambda gs, ts, fs: [Implies(And(dvd(g, t.arg(0)), dvd(g, t.arg(1))), dvd(g, t))
                                  for g in gs for t in of_kind(ts, z3.Z3_OP_ADD)]),
    dvd_lemma("dvd: a divisor of l divides l * r and r * l", [L == G * K1],
              And(L * R == G * (K1 * R), R * L == G * (R * K1)),
              lambda gs, ts, fs: [Implies(dvd(g, t.arg(i)), dvd(g, t)) for g in gs
                                  for t in of_kind(ts, z3.Z3_OP_MUL) for i in (0, 1)]),
    dvd_lemma("dvd: 0 divides only 0", [N == G * K, G == 0], N == 0,
              lambda gs, ts, fs: [Implies(And(t, t.arg(0) == 0), t.arg(1) == 0)
                                  for t in fs.dvd_atoms]),
    dvd_lemma("dvd: no divisor of a nonzero n is larger than |n|", [N == G * K, N != 0],
              abs_(G) <= abs_(N),
              lambda gs, ts, fs: [Implies(And(t, t.arg(1) != 0), abs_(t.arg(0)) <= abs_(t.arg(1)))
                                  for t in fs.dvd_atoms]),
]


def lemmas_for(obligations):
    """The dvd lemmas, and an order lemma for 1 and for each constant that
    scales a term somewhere in the obligations."""
    formulas = [f for _, hyps, goal in obligations for f in [goal] + [h for _, h in hyps]]
    cs = {1} | Terms(formulas).coefficients
    return DVD_LEMMAS + [order_lemma(c) for c in sorted(cs)]


def with_lemmas(obligations, lemmas, chosen):
    """Each obligation whose name is chosen as (name, hypotheses, instances,
    goal), the instances being those of the lemmas for its own terms; then
    the lemmas' own, if chosen or used by a chosen obligation."""
    out = []
    for name, hyps, goal in obligations:
        if chosen(name):
            terms = Terms([f for _, f in hyps] + [goal])
            instances = [(f"lemma {lname}", f) for lname, _, _, inst in lemmas for f in inst(terms)]
            out.append((name, hyps, instances, goal))
    used = {source for _, _, instances, _ in out for source, _ in instances}
    return out + [(f"lemma {name}", [(f"lemma {name}: hypothesis", h) for h in hyps], [], goal)
                  for name, hyps, goal, _ in lemmas
                  if chosen(f"lemma {name}") or f"lemma {name}" in used]


@dataclass
class Int_:
    """An integer rvalue: its exact value and its C++ type."""
    term: z3.ArithRef
    ty: str


@dataclass
class Bool_:
    term: z3.BoolRef


@dataclass
class Pointer:
    """The value of a pointer parameter: the cell it points to."""
    param: str


@dataclass
class Local:
    """A parameter or local of integer type, as an lvalue."""
    decl: str


@dataclass
class PointerParam:
    """A pointer parameter, as an lvalue: it can be read, not written."""
    param: str


@dataclass
class Cell:
    """The cell a pointer parameter points to, as an lvalue."""
    param: str


class State:
    """One path through the body so far."""

    def __init__(self):
        self.hypotheses = []  # (source, formula)
        self.path = []  # the source texts of the conditions taken
        self.values = {}  # decl id -> term, or None while unwritten
        self.cells = {}  # pointer parameter name -> term, or None while unwritten
        self.result = None  # the returned term, once returned
        self.calls = 0  # of exgcd, so far

    def fork(self):
        s = State()
        s.hypotheses, s.path = list(self.hypotheses), list(self.path)
        s.values, s.cells = dict(self.values), dict(self.cells)
        s.calls = self.calls
        return s


class Executor:
    def __init__(self, fn, same, source):
        self.fn, self.same = fn, same
        with open(source, "rb") as f:
            self.text = f.read()
        self.names = set()
        self.obligations = []  # (name, hypotheses, goal)
        self.checks = []  # what was checked without a solver, for the report
        self.types = {"int"}  # the integer types met, whose widths a build must share
        params = [n for n in fn["inner"] if n["kind"] == "ParmVarDecl"]
        for p in params:
            if not p.get("name"):
                self.fail(p, "an unnamed parameter is outside the proved subset")
        self.params = {p["id"]: p for p in params}
        self.a, self.b = (Int(self.fresh(p["name"])) for p in params[:2])
        self.ptrs = {p["name"]: Int(self.fresh(p["name"])) for p in params[2:]}
        self.decls = {p["id"]: p for p in params}
        self.pointer_ids = {p["id"]: p["name"] for p in params[2:]}

    def fresh(self, name):
        base = re.sub(r"\W", "_", name)
        candidate, n = base, 1
        while candidate in self.names or candidate in RESERVED:
            n += 1
            candidate = f"{base}_{n}"
        self.names.add(candidate)
        return candidate

    def line(self, node):
        r = node.get("range", {}).get("begin", node.get("loc", {}))
        return r.get("expansionLoc", r).get("line", "?")

    def snippet(self, node):
        r = node.get("range")
        try:
            b, e = r["begin"], r["end"]
            b, e = b.get("expansionLoc", b), e.get("expansionLoc", e)
            text = self.text[b["offset"]:e["offset"] + e["tokLen"]].decode(errors="replace")
        except (KeyError, TypeError):
            return node["kind"]
        return " ".join(text.split())

    def where(self, node):
        return f"line {self.line(node)}: `{self.snippet(node)}`"

    def fail(self, node, why):
        raise ProofError(f"line {self.line(node)}: {why} ({node['kind']} `{self.snippet(node)}`)")

    def type_of(self, node):
        t = node.get("type", {})
        if "desugaredQualType" in t:
            # A typedef, template or decltype may name another type in
            # another build (e<sizeof(long) == 8>::t is int with -m32).
            self.fail(node, f"type {t.get('qualType')!r}, named through another, is outside the "
                      "proved subset")
        # Top-level const changes nothing the executor reads.
        ty = re.sub(r"^const | ?\bconst$", "", t.get("qualType", "?"))
        if ty not in RANGES and ty not in ("bool", "int *"):
            self.fail(node, f"type {ty!r} is outside the proved subset")
        if ty in RANGES:
            self.types.add(ty)
        return ty

    def oblige(self, state, what, node, goal):
        path = " and ".join(state.path) or "entry"
        self.obligations.append((f"{what} at {self.where(node)} [path: {path}]",
                                 list(state.hypotheses), goal))

    def assume(self, state, source, formula):
        state.hypotheses.append((source, formula))

    def define(self, state, name, node, term):
        """A fresh name for term, tied to it by a code equation: keeps terms
        small, and no goal folds to true before it reaches a solver."""
        v = Int(self.fresh(f"{name}_L{self.line(node)}"))
        self.assume(state, f"code: {self.where(node)}", v == term)
        return v


    def rvalue(self, node, state):
        v = self.expr(node, state)
        if isinstance(v, (Local, Cell, PointerParam)):
            self.fail(node, "an lvalue where a value is needed")
        return v

    def expr(self, node, state):
        handler = EXPRESSIONS.get(node["kind"])
        if handler is None:
            self.fail(node, f"{node['kind']} is outside the proved subset")
        return self.apply(handler, node, state)

    def apply(self, handler, node, state):
        try:
            return handler(self, node, state)
        except (KeyError, ValueError, TypeError, IndexError):
            # Within the node kinds read here, a form they do not take.
            self.fail(node, f"this form of {node['kind']} is outside the proved subset")
        except (RecursionError, ctypes.ArgumentError):
            # z3's bindings report running out of stack as a bad argument.
            self.fail(node, "nesting deeper than the script reads is outside the proved subset")

    def side_effects(self, node):
        n = 1 if node["kind"] == "CallExpr" or (
            node["kind"] == "BinaryOperator" and node["opcode"] == "=") else 0
        return n + sum(self.side_effects(c) for c in node.get("inner", []) if isinstance(c, dict))

    def cell_reads_beside_call(self, node):
        """Reads of a cell in node outside a call's arguments, which the call
        is not sequenced with: they may see the cell before or after it."""
        if node["kind"] == "CallExpr":
            return []
        inner = [c for c in node.get("inner", []) if isinstance(c, dict)]
        if node["kind"] == "ImplicitCastExpr" and node.get("castKind") == "LValueToRValue":
            operand = inner[0]
            while operand["kind"] == "ParenExpr":
                operand = operand["inner"][0]
            if operand["kind"] == "UnaryOperator" and operand["opcode"] == "*":
                return [node]
        return [r for c in inner for r in self.cell_reads_beside_call(c)]

    def full_expr(self, node, state):
        if self.side_effects(node) > 1:
            self.fail(node, "more than one side effect in one expression")
        if node["kind"] != "BinaryOperator" or node["opcode"] != "=":
            for n in walk(node):
                if n["kind"] == "BinaryOperator" and n["opcode"] == "=":
                    self.fail(n, "an assignment inside a larger expression, which may be "
                              "unsequenced with its other reads")
        if any(n["kind"] == "CallExpr" for n in walk(node)):
            reads = self.cell_reads_beside_call(node)
            if reads:
                self.fail(reads[0], "a cell read in the same expression as a call, "
                          "unsequenced with it")
        return self.expr(node, state)

    def integer_literal(self, node, state):
        return Int_(z3.IntVal(int(node["value"])), self.type_of(node))

    def decl_ref(self, node, state):
        ref = node["referencedDecl"]
        if ref["id"] in self.pointer_ids:
            return PointerParam(self.pointer_ids[ref["id"]])
        if ref["id"] not in self.decls:
            self.fail(node, f"reference to {ref.get('kind')} {ref.get('name')!r}")
        return Local(ref["id"])

    def implicit_cast(self, node, state):
        kind = node["castKind"]
        (operand,) = node["inner"]
        if kind == "LValueToRValue":
            lv = self.expr(operand, state)
            if isinstance(lv, PointerParam):
                return Pointer(lv.param)
            return self.read(lv, node, state)
        if kind == "FunctionToPointerDecay":
            self.fail(node, "a function used other than as exgcd's callee")
        v = self.rvalue(operand, state)
        return self.convert(kind, v, node, state)

    def convert(self, kind, v, node, state):
        if kind == "NoOp":
            return v
        if kind == "IntegralCast" and isinstance(v, Int_):
            ty = self.type_of(node)
            (lo, hi), (slo, shi) = RANGES[ty], RANGES[v.ty]
            if not (lo <= slo and shi <= hi):
                self.oblige(state, f"conversion {v.ty} to {ty} keeps the value", node,
                            is_in(ty, v.term))
            return Int_(v.term, ty)
        if kind == "IntegralToBoolean" and isinstance(v, Int_):
            return Bool_(v.term != 0)
        self.fail(node, f"cast kind {kind} is outside the proved subset")

    def explicit_cast(self, node, state):
        (operand,) = node["inner"]
        return self.convert(node["castKind"], self.rvalue(operand, state), node, state)

    def paren(self, node, state):
        (operand,) = node["inner"]
        return self.expr(operand, state)

    def read(self, lv, node, state):
        if isinstance(lv, Local):
            decl = self.decls[lv.decl]
            term = state.values.get(lv.decl)
            if term is None:
                self.fail(node, f"{decl['name']} is read before it is written")
            return Int_(term, self.type_of(decl))
        if isinstance(lv, Cell):
            term = state.cells.get(lv.param)
            if term is None:
                self.fail(node, f"*{lv.param} is read before it is written on path "
                          f"{' and '.join(state.path) or 'entry'}")
            self.checks.append(f"*{lv.param} is written before it is read at {self.where(node)}")
            return Int_(term, "int")
        self.fail(node, "read of something that is not an integer lvalue")

    def unary(self, node, state):
        (operand,) = node["inner"]
        op = node["opcode"]
        if op == "*":
            p = self.rvalue(operand, state)
            if not isinstance(p, Pointer):
                self.fail(node, "dereference of a pointer other than x or y")
            return Cell(p.param)
        v = self.rvalue(operand, state)
        if op == "!" and isinstance(v, Bool_):
            return Bool_(Not(v.term))
        if op == "+" and isinstance(v, Int_):
            return v
        if op == "-" and isinstance(v, Int_):
            ty = self.type_of(node)
            self.oblige(state, f"negation fits {ty}", node, is_in(ty, -v.term))
            return Int_(-v.term, ty)
        self.fail(node, f"unary {op} is outside the proved subset")

    def binary(self, node, state):
        op = node["opcode"]
        lhs, rhs = node["inner"]
        if op == "=":
            # C++17 sequences the right operand before the left.
            v = self.rvalue(rhs, state)
            lv = self.expr(lhs, state)
            return self.write(lv, v, node, state)
        l, r = self.rvalue(lhs, state), self.rvalue(rhs, state)
        if not (isinstance(l, Int_) and isinstance(r, Int_)) or l.ty != r.ty:
            self.fail(node, f"{op} on operands outside the proved subset")
        a, b = l.term, r.term
        compare = {"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}
        if op in compare:
            return Bool_(compare[op])
        ty = self.type_of(node)
        if op in ("+", "-", "*"):
            value = {"+": a + b, "-": a - b, "*": a * b}[op]
            self.oblige(state, f"{op} fits {ty}", node, is_in(ty, value))
            return Int_(value, ty)
        if op in ("/", "%"):
            self.oblige(state, f"divisor of {op} is nonzero", node, b != 0)
            q = cpp_quotient(a, b)
            self.oblige(state, f"quotient of {op} fits {ty}", node, is_in(ty, q))
            return Int_(q if op == "/" else a - q * b, ty)
        self.fail(node, f"binary {op} is outside the proved subset")

    def write(self, lv, v, node, state):
        if not isinstance(v, Int_):
            self.fail(node, "assignment of something other than an integer")
        if isinstance(lv, Local):
            decl = self.decls[lv.decl]
            state.values[lv.decl] = self.define(state, decl["name"], node, v.term)
        elif isinstance(lv, Cell):
            state.cells[lv.param] = self.define(state, f"cell_{lv.param}", node, v.term)
        else:
            self.fail(node, "assignment to something other than a local or a cell")
        return lv

    def call(self, node, state):
        callee, *args = node["inner"]
        ref = callee
        while ref["kind"] in ("ImplicitCastExpr", "ParenExpr") and ref.get("castKind") in (
                None, "FunctionToPointerDecay"):
            (ref,) = ref["inner"]
        target = ref.get("referencedDecl", {}) if ref["kind"] == "DeclRefExpr" else {}
        if target.get("id") not in self.same:
            self.fail(node, "a call to anything but this exgcd itself")
        # One call a level keeps the calls in all to the depth bound.
        state.calls += 1
        if state.calls > 1:
            self.fail(node, "a second call of exgcd on one path is outside the proved subset")
        vals = [self.rvalue(a, state) for a in args]
        if not (isinstance(vals[0], Int_) and isinstance(vals[1], Int_)
                and isinstance(vals[2], Pointer) and isinstance(vals[3], Pointer)):
            self.fail(node, "exgcd called with arguments outside the proved subset")
        a, b, px, py = vals[0].term, vals[1].term, vals[2].param, vals[3].param
        for clause, goal in precondition(a, b, self.ptrs[px], self.ptrs[py]).items():
            self.oblige(state, f"the callee's precondition, {clause},", node, goal)
        self.oblige(state, "termination: the measure drops", node,
                    measure(a, b) < measure(self.a, self.b))
        g = Int(self.fresh(f"result_L{self.line(node)}"))
        x, y = (Int(self.fresh(f"{p}_L{self.line(node)}")) for p in (px, py))
        for clause, fact in postcondition(a, b, g, x, y).items():
            self.assume(state, f"callee contract at {self.where(node)}: {clause}", fact)
        state.cells[px], state.cells[py] = x, y
        return Int_(g, "int")


    def run(self):
        body = [n for n in self.fn["inner"] if n["kind"] == "CompoundStmt"][0]
        entry = State()
        for clause, fact in precondition(self.a, self.b, *self.ptrs.values()).items():
            self.assume(entry, f"precondition: {clause}", fact)
        for p, term in zip(self.params, (self.a, self.b)):
            entry.values[p] = term
        for p in self.ptrs:
            entry.cells[p] = None
        ends = self.stmt(body, [entry])
        for s in ends:
            if s.result is None:
                self.fail(self.fn, "a path reaches the end of exgcd without a return")
        return ends

    def stmt(self, node, states):
        """The states after node, for each state before it; returned ones pass
        through untouched."""
        if all(s.result is not None for s in states):
            self.fail(node, "a statement that no path reaches is outside the proved subset")
        out = []
        for s in states:
            if s.result is not None:
                out.append(s)
                continue
            handler = STATEMENTS.get(node["kind"])
            if handler is None:
                if node["kind"] in EXPRESSIONS:
                    self.full_expr(node, s)
                    out.append(s)
                    continue
                self.fail(node, f"{node['kind']} is outside the proved subset")
            out.extend(self.apply(handler, node, s))
        return out

    def compound(self, node, state):
        states = [state]
        for child in node.get("inner", []):
            states = self.stmt(child, states)
        return states

    def decl_stmt(self, node, state):
        for decl in node["inner"]:
            if decl["kind"] != "VarDecl" or decl.get("storageClass") or decl.get("tls"):
                self.fail(decl, "a declaration other than a plain local")
            ty = self.type_of(decl)
            if ty not in RANGES:
                self.fail(decl, f"a local of type {ty}")
            self.decls[decl["id"]] = decl
            state.values[decl["id"]] = None
            if decl.get("inner"):
                (init,) = decl["inner"]
                v = self.full_expr(init, state)
                if not isinstance(v, Int_) or v.ty != ty:
                    self.fail(decl, "an initialiser outside the proved subset")
                state.values[decl["id"]] = self.define(state, decl["name"], decl, v.term)
        return [state]

    def if_stmt(self, node, state):
        if node.get("hasInit") or node.get("hasVar") or node.get("isConstexpr"):
            self.fail(node, "if with an initialiser, a declaration or constexpr")
        cond, then, *rest = node["inner"]
        c = self.full_expr(cond, state)
        if not isinstance(c, Bool_):
            self.fail(cond, "a condition that is not a bool")
        text = self.snippet(cond)
        taken, skipped = state, state.fork()
        taken.path.append(f"`{text}`")
        self.assume(taken, f"path: line {self.line(cond)}: `{text}` holds", c.term)
        skipped.path.append(f"not `{text}`")
        self.assume(skipped, f"path: line {self.line(cond)}: `{text}` does not hold", Not(c.term))
        out = self.stmt(then, [taken])
        out += self.stmt(rest[0], [skipped]) if rest else [skipped]
        return out

    def return_stmt(self, node, state):
        if not node.get("inner"):
            self.fail(node, "a return without a value")
        (value,) = node["inner"]
        v = self.full_expr(value, state)
        if not isinstance(v, Int_) or v.ty != "int":
            self.fail(node, "a return of something other than an int")
        state.result = self.define(state, "result", node, v.term)
        cells = []
        for p in self.ptrs:
            if state.cells[p] is None:
                self.fail(node, f"a return that leaves *{p} unwritten")
            cells.append(state.cells[p])
        self.checks.append(f"both cells are written on return at {self.where(node)}")
        for clause, goal in postcondition(self.a, self.b, state.result, *cells).items():
            self.oblige(state, f"postcondition, {clause},", node, goal)
        return [state]


def walk(node):
    """node and the nodes below it, in order; not clang's {} for an empty
    slot, such as a for's missing condition."""
    todo = [node]
    while todo:
        n = todo.pop()
        yield n
        todo.extend(reversed([c for c in n.get("inner", []) if isinstance(c, dict) and c]))


def cpp_quotient(n, d):
    """C++ n / d for d != 0: the quotient with its fractional part discarded.
    SMT-LIB div rounds down, which agrees on non-negative operands."""
    mag = abs_(n) / abs_(d)
    return If((n >= 0) == (d >= 0), mag, -mag)


EXPRESSIONS = {
    "IntegerLiteral": Executor.integer_literal,
    "DeclRefExpr": Executor.decl_ref,
    "ImplicitCastExpr": Executor.implicit_cast,
    "CStyleCastExpr": Executor.explicit_cast,
    "CXXStaticCastExpr": Executor.explicit_cast,
    "CXXFunctionalCastExpr": Executor.explicit_cast,
    "ParenExpr": Executor.paren,
    "UnaryOperator": Executor.unary,
    "BinaryOperator": Executor.binary,
    "CallExpr": Executor.call,
}
STATEMENTS = {
    "CompoundStmt": Executor.compound,
    "DeclStmt": Executor.decl_stmt,
    "IfStmt": Executor.if_stmt,
    "ReturnStmt": Executor.return_stmt,
    "NullStmt": lambda self, node, state: [state],
}


def contract_obligations():
    a, b, x, y, g, cx, cy, d = (Int(n) for n in ("a", "b", "x", "y", "g", "cx", "cy", "d"))
    ints = [("the pair: a is an int", is_in("int", a)), ("the pair: b is an int", is_in("int", b))]
    post = [(f"postcondition: {clause}", f) for clause, f in postcondition(a, b, g, cx, cy).items()]
    obligations = [
        (f"contract: every pair of ints with two distinct cells meets the precondition, {clause}",
         ints + [("the call: x and y are two distinct cells", x != y)], goal)
        for clause, goal in precondition(a, b, x, y).items()
    ]
    obligations += [
        (f"depth: every pair of ints starts with measure at most {DEPTH_BOUND}, so at most "
         f"{DEPTH_BOUND} calls nest below the first ({DEPTH_BOUND + 1} frames of exgcd)",
         ints, And(0 <= measure(a, b), measure(a, b) <= DEPTH_BOUND)),
        ("gcd: every common divisor of a and b divides g",
         post + [("a divisor d of a", dvd(d, a)), ("and of b", dvd(d, b))], dvd(d, g)),
        ("gcd: no divisor of a nonzero g is larger than |g|",
         post + [("a divisor d of g", dvd(d, g)), ("g is nonzero", g != 0)], abs_(d) <= abs_(g)),
        ("gcd: g == 0 only for (0, 0)", ints + post, (g == 0) == And(a == 0, b == 0)),
    ]
    return obligations


def symbols(formulas):
    consts, funcs = {}, {}
    for t in subterms(formulas):
        if z3.is_app(t) and t.decl().kind() == z3.Z3_OP_UNINTERPRETED:
            (consts if t.num_args() == 0 else funcs)[t.decl().name()] = t.decl()
    return consts, funcs


def smtlib(title, assertions):
    """assertions: (comment, formula); each formula is asserted as it is."""
    consts, funcs = symbols([f for _, f in assertions])
    lines = [f"; {title}", "(set-logic ALL)"]
    lines += [f"(declare-fun {d.name()} () {d.range().sexpr()})" for _, d in sorted(consts.items())]
    for _, d in sorted(funcs.items()):
        domain = " ".join(d.domain(i).sexpr() for i in range(d.arity()))
        lines.append(f"(declare-fun {d.name()} ({domain}) {d.range().sexpr()})")
    for comment, f in assertions:
        lines += [f"; {comment}", f"(assert {f.sexpr()})"]
    lines.append("(check-sat)")
    return "\n".join(lines) + "\n"


# z3 4.8 can stall for seconds on a polynomial identity among the code
# equations unless they are first substituted and the result put in
# sum-of-monomials form; the files themselves stay plain SMT-LIB.
Z3_TACTIC = "tactic.default_tactic=(then solve-eqs (using-params simplify :som true) smt)"
SOLVERS = {
    "z3": lambda path, limit: [Z3_TACTIC, f"-T:{limit}", path],
    "cvc5": lambda path, limit: [f"--tlimit={limit * 1000}", path],
}


def run(cmd, limit):
    """(returncode, stdout, stderr) of cmd, or (None, the reason it gave none,
    ""). The solver runs in its own process group, so that a timeout ends
    whatever it started too."""
    if cmd[0] is None:
        return None, "missing", ""
    try:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    except OSError as e:
        return None, "missing" if isinstance(e, FileNotFoundError) else f"cannot start: {e}", ""
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return None, "timeout", ""
    return p.returncode, out, err


def check(solver, path, limit):
    """The solver's answer for one file and the seconds it took. Anything but
    a clean sat, unsat or unknown comes back as what went wrong instead."""
    start = time.monotonic()
    code, out, err = run([tool(solver), *SOLVERS[solver](path, limit)], limit + 2)
    took = time.monotonic() - start
    if code is None:
        return out, took
    answer = out.strip()
    # cvc5 1.0 aborts when its own time limit runs out.
    if "interrupted by timeout" in err or answer == "timeout":
        return "timeout", took
    if code < 0:
        return f"killed by signal {-code}", took
    if code != 0:
        return f"exit status {code}", took
    if answer not in ("sat", "unsat", "unknown"):
        return "no answer" if not answer else f"answer {answer.splitlines()[0][:40]!r}", took
    return answer, took


def versions(solvers):
    """Each solver's version line, or None for one that cannot say."""
    out = {}
    for s in solvers:
        code, text, _ = run([tool(s), "--version"], 10)
        out[s] = text.strip().splitlines()[0] if code == 0 and text.strip() else None
    return out


def trivially_true(goal):
    return isinstance(goal, bool) or z3.is_true(z3.simplify(goal))


def write(directory, stem, title, assertions):
    path = os.path.join(directory, stem + ".smt2")
    with open(path, "w") as f:
        f.write(smtlib(title, assertions))
    return path


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower())[:60]


def prove_all(obligations, directory, limit, solvers, pool):
    """A report line and a verdict per obligation, in order. Each goal must be
    unsat for every solver, and its hypotheses alone sat for every solver."""
    hyp_runs, by_text = {}, {}
    for i, (name, hyps, instances, _) in enumerate(obligations):
        # Along a path many obligations share their hypotheses: check each
        # set once.
        text = smtlib("hypotheses", hyps + instances)
        if text not in by_text:
            path = write(directory, f"{i + 1:03d}-{slug(name)}.hyp", f"hypotheses of: {name}",
                         hyps + instances)
            by_text[text] = {s: pool.submit(check, s, path, limit) for s in solvers}
        hyp_runs[i] = by_text[text]
    goal_runs = {}
    for i, (name, hyps, instances, goal) in enumerate(obligations):
        # A goal of constants alone, such as that -1 fits int, is true or
        # false whatever the code; one with a name in it that folds to true
        # has lost what ties it to the code.
        if not isinstance(goal, z3.BoolRef) or (trivially_true(goal) and any(symbols([goal]))):
            continue
        path = write(directory, f"{i + 1:03d}-{slug(name)}.goal", name,
                     hyps + instances + [("goal, negated", Not(goal))])
        goal_runs[i] = {s: pool.submit(check, s, path, limit) for s in solvers}
    for i, (name, _, _, goal) in enumerate(obligations):
        if i not in goal_runs:
            yield f"FAILED  the goal is true before any solver sees it  {name}", False
            continue
        answers = {s: f.result() for s, f in goal_runs[i].items()}
        hyps = {s: f.result()[0] for s, f in hyp_runs[i].items()}
        proved = all(a == "unsat" for a, _ in answers.values())
        live = all(a == "sat" for a in hyps.values())
        shown = "  ".join(f"{s} {a} {sec:5.2f}s" for s, (a, sec) in answers.items())
        verdict = "proved" if proved and live else "FAILED"
        yield f"{verdict}  {shown}  hypotheses {'/'.join(hyps.values())}  {name}", proved and live


def obligations_of(source, only=None):
    """Every obligation for exgcd in source, or those whose names contain
    only, each with its lemma instances; what was checked on the way; and
    the integer types exgcd uses."""
    fn, same = read_exgcd(source)
    ex = Executor(fn, same, source)
    ex.run()
    obligations = ex.obligations + contract_obligations()
    chosen = with_lemmas(obligations, lemmas_for(obligations),
                         lambda name: only is None or only in name)
    return chosen, ex.checks, ex.types


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", nargs="?", default=os.path.join(HERE, "main.cpp"),
                        help="the C++ file that defines exgcd (default: main.cpp beside this)")
    parser.add_argument("--build", action="append", default=[], metavar="DIR",
                        help="a build tree with a compile_commands.json that compiles the file: "
                             "the proof holds for it only if it reads the file as clang does "
                             "(repeatable)")
    parser.add_argument("--keep", metavar="DIR", help="write the SMT-LIB files here and keep them")
    parser.add_argument("--timeout", type=int, default=30, metavar="SECONDS",
                        help="time limit for each solver run (default 30)")
    parser.add_argument("--only", metavar="TEXT",
                        help="prove only the obligations whose names contain TEXT")
    parser.add_argument("--solvers", default=",".join(SOLVERS), metavar="LIST",
                        help="comma-separated solvers that must all agree (default: z3,cvc5)")
    opts = parser.parse_args(argv)
    solvers = [s for s in opts.solvers.split(",") if s]
    unknown = [s for s in solvers if s not in SOLVERS]
    if not solvers or unknown:
        print(f"FAILED  no solver, or unknown ones: {unknown}", file=sys.stderr)
        return 1
    found = versions(solvers)
    for s, v in found.items():
        print(f"{s}: {v or 'MISSING: cannot run it to ask its version'}")
    source = os.path.realpath(opts.source)
    try:
        proof = clang_reading(source)
        obligations, checks, types = obligations_of(source, opts.only)
    except ProofError as e:
        print(f"FAILED  {e}", file=sys.stderr)
        return 1
    if not obligations:
        print("FAILED  no obligations", file=sys.stderr)
        return 1
    for c in checks:
        print(f"checked  {c}")
    # A build that is not vouched for fails the run whatever the solvers say.
    refused = 0
    for directory in opts.build:
        try:
            print("\n".join(f"vouched  {line}" for line in check_build(directory, source, proof,
                                                                        types)))
        except ProofError as e:
            print(f"FAILED  {e}", file=sys.stderr)
            refused += 1
    if refused:
        return 1
    if not opts.build:
        print("no build was checked: what is proved is clang's own reading of the file")
    failed = [s for s, v in found.items() if v is None]
    workers = len(os.sched_getaffinity(0)) or 1
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        directory = opts.keep or scratch
        try:
            os.makedirs(directory, exist_ok=True)
            if not os.access(directory, os.W_OK):
                raise PermissionError(errno.EACCES, "not writable")
        except OSError as e:
            print(f"FAILED  cannot write the SMT-LIB files in {directory}: {e.strerror}",
                  file=sys.stderr)
            return 1
        for (name, *_), (line, ok) in zip(obligations, prove_all(
                obligations, directory, opts.timeout, solvers, pool)):
            print(line, flush=True)
            if not ok:
                failed.append(name)
    sys.stdout.flush()
    for name in failed:
        print(f"not proved: {name}", file=sys.stderr)
    print(f"{len(obligations) - len(failed)} of {len(obligations)} obligations proved")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
