# SPDX-License-Identifier: MIT
"""Reading main.cpp: clang's reading, which the proof takes, and each build's.

clang reads the file as C++17, whose meaning of the subset is the one taken
here, and its front end dumps exgcd for the executor. A build (--build DIR)
is vouched for on what reaches exgcd: each command of its
compile_commands.json that compiles main.cpp is run as it stands, in its
directory, with options only appended (-save-temps=obj -o SCRATCH/x.o), and
in the .ii that the run leaves exgcd must be the proof's text and nothing
else may name it. check_build says what is checked; a build that is not
vouched for fails the run before any solver is asked.
"""

import functools
import glob
import itertools
import json
import os
import re
import shlex
import stat
import tempfile

from exgcd_contract import begin_of, walk
from runner import HERE, ProofError, compiler, first_error, tool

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
# directives, not code.
PUNCTUATORS = sorted("""%:%: ... <=> <<= >>= ->* :: -> ++ -- << >> <= >= == != && || += -= *= /=
    %= &= |= ^= ## .* <: :> <% %> %: { } [ ] ( ) ; : ? . + - * / % ^ & | ~ ! = < > , #""".split(),
                     key=len, reverse=True)
TOKEN = re.compile(r"""\s*(?:
    (?P<marker>^\#\ (?P<line>\d+)\ "(?P<file>(?:[^"\\\n]|\\.)*)"(?P<flags>[^\n]*))
  | (?P<directive>^\#(?:define|undef)\ [^\n]*)
  | (?P<token>(?:u8|[uUL])?R"(?P<d>[^ ()\\\t\v\f\n]{0,16})\(.*?\)(?P=d)"\w*
  | (?:u8|[uUL])?(?:"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')\w* | \.?\d(?:[eEpP][+-]|'\w|[\w.])*
  | (?:[^\W\d]|\$)(?:\w|\$)* | """ + "|".join(map(re.escape, PUNCTUATORS)) + r"|\S))",
                   re.X | re.M | re.S)
GROUPS = [TOKEN.groupindex[g] - 1 for g in ("marker", "directive", "token")]


def marker_file(spelt):
    """A line marker's file name as the compiler wrote it: a backslash
    escapes the next character, or gives a byte in octal (clang writes
    B\\303\\251zout for Bézout)."""
    raw = re.sub(rb"\\([0-7]{1,3}|.)", lambda m: bytes([int(m[1], 8) & 0xFF])
                 if m[1][:1].isdigit() else m[1], spelt.encode("utf-8", "surrogateescape"))
    return raw.decode("utf-8", "surrogateescape")


def texts_of(text):
    """The tokens of a preprocessor's output, in order, each line marker None,
    the #define and #undef lines dropped."""
    marker, directive, token = GROUPS
    return [None if g[marker] else g[token] for g in TOKEN.findall(text) if not g[directive]]


def tokens(text, source=None):
    """The tokens of texts_of(text) as (line, file, text, enters), enters
    true for a line marker that enters a file; with source, only source's
    own, found by a file name that resolves to it, beside the markers."""
    out, line, file, pos, end = [], 1, "?", 0, 0
    while end < len(text):
        # Where source is given, another file's stretch is skipped to the
        # line marker that ends it.
        if source and file != source:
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
            file = name if not source or name[:1] == "<" else os.path.realpath(
                os.path.join(HERE, name))
            out.append((line + 1, file, None, "1" in m["flags"].split()))
        elif kind == "token" and (not source or file == source):
            out.append((line, file, m["token"], False))
    return out


MARKER = re.compile(r'^# \d+ "', re.M)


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
            raise ProofError(f"line {line}: `{m[0].decode(errors='replace')}`: a line directive "
                             "is outside the proved subset")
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
        if text in ("asm", "__asm", "__asm__", "#", "%:") or re.match(r"\w*R?\"", text) and (
                re.search(r"[\\;#]", text) or re.match(r"\w*R", text)) or (
                text == "extern" and after.startswith('"')):
            raise ProofError(f"line {line}: `{text}`: assembly, a pragma, or a string that may "
                             "reach the assembler, or a language linkage, is outside the proved "
                             "subset")
    macros = dict(re.findall(r"^#define (\w+) (.*)$", out, re.M))
    try:
        widths = {ty: int(macros[m]) * int(macros["__CHAR_BIT__"]) for ty, m in SIZES.items()}
    except (KeyError, ValueError):
        raise ProofError(f"{who}: its predefined macros do not give the integer types' "
                         "sizes") from None
    return code, widths


def declaration_runs(code, spans):
    """The tokens of the lines of each declaration of exgcd, as clang read
    them: what each build's text must hold, unbroken."""
    return [[text for line, text in code if first <= line <= last] for first, last in spans]


LAUNCHERS = {"ccache", "sccache", "distcc"}  # recorded before the compiler; not compilers


def build_commands(directory, source):
    """(argv, working directory, input) of each command in directory's
    compilation database that compiles source, argv without a launcher and
    with its compiler as an absolute path, input the argument that names the
    entry's file. An entry compiles source if its file is source, or, where
    no entry's is, if its file names source (a unity build's source, which
    includes it)."""
    who, found, unity = f"build {directory}", [], []
    database = os.path.join(directory, "compile_commands.json")
    try:
        with open(database) as f:
            entries = json.load(f)
        for e in entries:
            cwd = os.path.join(os.path.abspath(directory), e["directory"])
            argv = e["arguments"] if "arguments" in e else shlex.split(e["command"])
            if (not isinstance(argv, list) or not argv
                    or not all(isinstance(a, str) and "\0" not in a for a in argv)):
                raise ValueError("a command that is not a list of strings")
            # Two commands for one entry leave open which one the build ran.
            if "arguments" in e and "command" in e and shlex.split(e["command"]) != argv:
                raise ProofError(f"{who}: its entry for {e['file']} has arguments and a command "
                                 "that disagree")
            argv = argv[1:] if os.path.basename(argv[0]) in LAUNCHERS else argv
            file = os.path.realpath(os.path.join(cwd, e["file"]))
            named = [a for a in argv[1:] if os.path.realpath(os.path.join(cwd, a)) == file]
            entry = (argv, cwd, named[0] if named else e["file"])
            if file == source:
                found.append(entry)
            elif not found and names(file, os.path.basename(source)):
                unity.append(entry)
    except (OSError, ValueError, TypeError, KeyError, AttributeError, RecursionError) as e:
        raise ProofError(f"{who}: {database} is not a compilation database that can be read "
                         f"({type(e).__name__}: {e})") from None
    found = found or unity
    if not found:
        raise ProofError(f"{who}: compile_commands.json has no command that compiles {source}")
    for i, (argv, cwd, named) in enumerate(found):
        cc = os.path.join(cwd, argv[0]) if "/" in argv[0] else tool(argv[0])
        if not cc or not os.path.isfile(cc):
            raise ProofError(f"{who}: its compiler {argv[0]} is not found")
        found[i] = ([os.path.abspath(cc), *argv[1:]], cwd, named)
    return found


def names(path, name):
    """Whether the file at path, which may be missing, has name in its text."""
    try:
        with open(path, "rb") as f:
            return name.encode() in f.read()
    except OSError:
        return False


def with_scratch_dependencies(argv, scratch):
    """argv with its dependency output sent to scratch, one argument for one,
    so that the build's tree is left as it was: g++'s driver names a
    dependency file for each -o, so -MD or -MMD fails once a second -o is
    given. A file that -Wp gives -MD, -MMD or -MF is replaced in place, and
    so is the file that clang's -MJ writes its database entry to."""
    out, deps = [], os.path.join(scratch, "x.d")
    for a, before in zip(argv, [""] + argv):
        if before in ("-Xpreprocessor", "-Xclang"):
            out.append(a)  # for the compiler proper, whose command is rewritten (compiled)
        elif a in ("-MD", "-MMD"):
            out.append(f"-Wp,{a},{deps}")
        elif before in ("-MF", "-MJ"):
            out.append(deps)
        elif a.startswith(("-MF", "-MJ")) and len(a) > 3:
            out.append(a[:3] + deps)
        elif a.startswith("-Wp,"):
            pieces = a.split(",")
            out.append(",".join(deps if b in ("-MD", "-MMD", "-MF") else p
                                for p, b in zip(pieces, [""] + pieces)))
        else:
            out.append(a)
    return out


def pipeline(who, argv, cwd, what):
    """The commands that argv's driver runs, as its -### prints them, each a
    list of arguments; nothing is run. -### comes first, so that no option
    left open takes it for its value."""
    _, _, err = compiler([argv[0], "-###", *argv[1:]], f"{who}: ask how it compiles {what}", cwd)
    try:
        lines = [shlex.split(line) for line in err.splitlines() if line.startswith(" ")]
    except ValueError as e:
        raise ProofError(f"{who}: cannot read its driver's commands: {e}") from None
    # Under -pipe, g++ prints the commands that a pipe joins on one line.
    return [list(c) for line in lines for pipe, c in itertools.groupby(line, "|".__eq__)
            if not pipe]


# What names a step's own output, which the proof's run sends to its scratch
# directory or which a dependency file names, with the value that follows each.
NAMING = {"-o", "-dumpdir", "-dumpbase", "-dumpbase-ext", "-split-dwarf-file",
          "-split-dwarf-output", "-MT", "-MQ"}
# What one step makes, where -save-temps makes the same in several steps; and
# split DWARF, which the proof's -gno-split-dwarf turns off: both change only
# where code and debug information are written.
STEPS = {"-c", "-S", "-emit-obj", "-emit-llvm-bc", "-emit-llvm", "-gsplit-dwarf"}
# A file that holds code or a compiled header: ELF (a plug-in), LLVM bitcode,
# a precompiled header or module of clang's or of g++'s.
CODE = (b"\x7fELF", b"BC\xc0\xde", b"\xde\xc0\x17\x0b", b"CPCH", b"gpch")


def options(command):
    """command's arguments less those that name its output, and their values."""
    return [a for a, before in zip(command[1:], command) if a not in NAMING and before not in NAMING]


def stem(argument, cwd):
    """The path an argument (or an option's value after =) names, without
    any suffix."""
    path = os.path.realpath(os.path.join(cwd, argument.split("=", 1)[-1]))
    return os.path.join(os.path.dirname(path), os.path.basename(path).split(".")[0])


def pairs(pieces):
    return zip(pieces, [""] + pieces)


def compile_given(who, base, cwd, what, recorded, saving, saved):
    """That the compiler proper, in the run that saves the .ii, is given all
    that the build's own compile gives it, but what only preprocesses, and
    loads no code from outside its installation."""
    compiles = [c for c in recorded if what in c[1:]]
    if not compiles:
        raise ProofError(f"{who}: its driver runs no compile of {what}")
    for c in compiles:
        home = os.path.dirname(os.path.dirname(os.path.realpath(c[0])))
        for a in options(c):
            path = os.path.join(cwd, a.split("=", 1)[-1])
            try:
                if not stat.S_ISREG(os.stat(path).st_mode):
                    continue
                with open(path, "rb") as f:
                    head = f.read(4)
            except OSError:
                continue
            if head in CODE and not os.path.realpath(path).startswith(home + os.sep):
                raise ProofError(f"{who}: its compile of {what} reads `{a}`, code or a compiled "
                                 "header from outside its compiler's installation, which no .ii "
                                 "shows")
    preprocess = {a for c in saved if "-E" in c for a in c}
    compile_ = {a for c in saved if "-E" not in c for a in c}
    # A file named for an output, with any suffix (an object, notes for
    # coverage, split DWARF), is named for the proof's scratch output instead.
    stems = {stem(c[i + 1], cwd) for c in recorded for i in range(len(c) - 1) if c[i] == "-o"}
    missing = [a for c in compiles for a in options(c)
               if a not in compile_ and a not in STEPS and stem(a, cwd) not in stems]
    for a in missing:
        if a not in preprocess:
            raise ProofError(f"{who}: its compile of {what} is given `{a}`, which the compile "
                             "that saves the .ii is not")
    # Only what the driver itself gives the preprocessor alone, and not what
    # -Wp or -Xpreprocessor hands it: the compile in one step gets that too.
    handed = [(a, p) for a, b in zip(base, base[1:] + [""]) for p in (
        a.split(",")[1:] if a.startswith("-Wp,") else [b] if a == "-Xpreprocessor" else [])]
    suspect = [(a, p) for a, p in handed if p in missing]
    if suspect:
        # The preprocessor's -MD and -MMD take a file, the driver's do not.
        given = [(p, a.startswith("-Wp,") or b == "-Xpreprocessor")
                 for a, b in pairs(saving) if a != "-Xpreprocessor"
                 for p in (a.split(",")[1:] if a.startswith("-Wp,") else [a])]
        direct = [p for (p, _), (b, handed) in zip(given, [("", False)] + given)
                  if not (handed and b in ("-MD", "-MMD"))]
        taken = {a for c in pipeline(who, direct, cwd, what) if "-E" not in c for a in c}
        for a, p in suspect:
            if p in taken:
                raise ProofError(f"{who}: `{a}` gives the compile of {what} `{p}`, which the run "
                                 "that saves the .ii gives only to its preprocessing")


# What the preprocessor of g++ or clang writes a dependency list or the
# headers it read to, with the file that follows each.
WRITTEN = {"-MD", "-MMD", "-MF", "-dependency-file", "-header-include-file"}
# Where the .ii is not what the compile proper reads.
UNREAD = {"-fmodules": "clang's modules compile what an import names apart from the .ii, into a "
                       "cache of their own",
          "-fdirectives-only": "the .ii keeps macros that its compile then expands"}


def compiled(who, argv, cwd, what, extra=(), check=True):
    """The texts of the .ii files that argv, run as it stands in cwd with
    extra, -save-temps=obj and -o SCRATCH/x.o appended, leaves: what its
    compiler proper compiles, once compile_given has shown that (check).
    Only the commands that write them are run, as its driver gives them."""
    with tempfile.TemporaryDirectory() as scratch:
        base = with_scratch_dependencies(argv, scratch)
        # -save-temps=obj first: an option left open at the command's end
        # takes it for its value, and then no .ii is left. -gno-split-dwarf:
        # with split DWARF, g++ hands objcopy every -o.
        saving = [*base, "-save-temps=obj", *extra, "-gno-split-dwarf", "-o",
                  os.path.join(scratch, "x.o")]
        saved = pipeline(who, saving, cwd, what)
        if check:
            compile_given(who, base, cwd, what, pipeline(who, base, cwd, what), saving, saved)
        for command in (c for c in saved if "-E" in c):
            for a in UNREAD.keys() & set(command):
                raise ProofError(f"{who}: its compile of {what} has `{a}`: {UNREAD[a]}")
            # What the preprocessor writes beside the .ii goes to scratch too.
            command = [os.path.join(scratch, f"{i}.d") if b in WRITTEN else a
                       for i, (a, b) in enumerate(pairs(command))]
            code, _, err = compiler(command, f"{who}: preprocess {what}", cwd, check=False)
            if code != 0:
                raise ProofError(f"{who}: {argv[0]} fails to compile {what}: "
                                 f"{first_error(err, code)}\n{err}")
        texts = []
        for name in sorted(glob.glob(os.path.join(glob.escape(scratch), "*.ii"))):
            with open(name, encoding="utf-8", errors="surrogateescape") as f:
                texts.append(f.read())
    # g++ marks the use of a precompiled header in the .ii.
    if any(re.search(r"^#pragma GCC pch_preprocess", t, re.M) for t in texts):
        raise ProofError(f"{who}: its compile of {what} reads a precompiled header, whose code "
                         "no .ii shows")
    if not texts:
        raise ProofError(f"{who}: its compile of {what} leaves no preprocessed file (.ii) to read")
    return texts


def same_literal(text):
    """An integer literal's value and suffix, for one below 2^31, whose type
    is then the suffix's first whatever its base (headers spell INT_MAX in
    hex for g++ and in decimal for clang); any other token as it is."""
    m = re.fullmatch(r"(0[xX][\da-fA-F']+|0[bB][01']+|0[0-7']*|[1-9][\d']*)([uUlL]*)", text)
    base = {"0x": 16, "0X": 16, "0b": 2, "0B": 2}.get(text[:2], 8 if text[0] == "0" else 10)
    value = m and int(m[1].replace("'", "")[2 if base in (2, 16) else 0:] or "0", base)
    return (value, "".join(sorted(m[2].lower()))) if m and value < 2**31 else text


def spell(texts):
    return " ".join(t for t in texts if t is not None) or "nothing"


STRING = re.compile(r'(?:u8|[uUL])?(?:R"([^(]*)\((.*)\)\1|"(.*))"', re.S)
ESCAPE = re.compile(r"\\(?:x([\da-fA-F]+)|([0-7]{1,3})|u([\da-fA-F]{4})|U([\da-fA-F]{8})|(.))", re.S)


def text_of(literal):
    """What a string literal holds, its escapes read; None for any other token."""
    m = STRING.fullmatch(literal)
    if not m:
        return None
    if m[2] is not None:
        return m[2]
    return ESCAPE.sub(lambda e: chr(int(e[1] or e[2] or e[3] or e[4], 16 if not e[2] else 8))
                      if not e[5] else e[5], m[3])


# What may stand before a call of exgcd that is no declaration of it: a
# declaration needs a type or a specifier before the name, or a comma after
# another declarator.
CALLED_AFTER = {";", "{", "}", "<%", "%>", "=", "return"}


def exgcd_in(who, what, text, runs):
    """That text, one translation unit, holds each of runs, the declarations
    of exgcd as the proof read them, as one unbroken run of its tokens after
    a ; or a } (so that no specifier or attribute comes before), and names
    exgcd nowhere else but in calls."""
    texts = texts_of(text)

    def where(i):
        """Token i's line and file, which only a refusal needs."""
        return tokens(text)[i][:2]

    def before(i):
        return next((t for t in reversed(texts[:max(i, 0)]) if t is not None), ";")

    used = set()
    for run in runs:
        anchor = run.index("exgcd")
        best, at = -1, None
        for p in (p for p, t in enumerate(texts) if t == "exgcd"):
            i = p - anchor
            n = next((k for k, t in enumerate(run) if i + k >= len(texts) or texts[i + k] is None
                      or same_literal(texts[i + k]) != same_literal(t)), len(run)) if i >= 0 else -1
            if n == len(run) and before(i) in (";", "}", "%>"):
                used.update(range(i, i + len(run)))
                break
            if n > best:
                best, at = n, i
        else:
            if at is None:
                raise ProofError(f"{who}: reads no declaration of exgcd in {what} where the proof "
                                 f"read `{spell(run[:8])}`")
            if best == len(run):
                line, file = where(at)
                raise ProofError(f"{who}: line {line} of {file} declares exgcd after "
                                 f"`{before(at)}`: a specifier or an attribute may stand there")
            line, file = where(at + best)
            raise ProofError(f"{who}: reads line {line} of {file} as "
                             f"`{spell(texts[at + best:at + best + 6])}`, where the proof read "
                             f"`{spell(run[best:best + 6])}` in exgcd")
    # Adjacent string literals are one, across line markers: each run of them
    # is read whole, at its first.
    joined, p = {}, 0
    while p < len(texts):
        q, parts = p, []
        while q < len(texts) and (texts[q] is None or texts[q][-1] == '"' and (
                s := text_of(texts[q])) is not None):
            parts += [] if texts[q] is None else [s]
            q += 1
        if parts:
            joined[p] = "".join(parts)
        p = max(q, p + 1)
    asm = ("asm", "__asm", "__asm__")
    for p in sorted(joined.keys() | {p for p, t in enumerate(texts) if t is not None and (
            "exgcd" in t or t in asm or t in ("#", "%:"))}):
        t = texts[p]
        if p in used or t is None:
            continue
        why = None
        if "exgcd" in joined.get(p, "") or "exgcd" in t and not (
                t == "exgcd" and texts[p + 1:p + 2] == ["("] and before(p) in CALLED_AFTER):
            why = ("names exgcd outside its definition: another declaration, an attribute, "
                   "assembly or a string that names it can change how it is compiled")
        elif re.search(r"[\n;#]", joined.get(p, "")) and before(p) == "(" and before(
                p - 1 - texts[p - 1::-1].index("(")).strip("_") in WRITTEN_OUT:
            why = ("has a string with a line break, ; or #, which could start assembler lines of "
                   "its own in an attribute's name for a section or a symbol")
        elif t in asm and not asm_label(texts, p + 1):
            why = ("has assembly other than a symbol's name, which reaches the assembler and "
                   "through it every function, exgcd's too")
        elif t in ("#", "%:") and texts[p + 1:p + 2] == ["pragma"] and not (
                texts[p + 2:p + 3] in (["GCC"], ["clang"]) and texts[p + 3:p + 4][:1] and
                texts[p + 3] in PRAGMAS):
            why = ("has a pragma that may change how what follows is compiled, exgcd included "
                   "(only those that set warnings, visibility, optimisation or the target may)")
        if why:
            line, file = where(p)
            raise ProofError(f"{who}: line {line} of {file} {why}, as "
                             f"`{spell(texts[max(p - 3, 0):p + 4])}`")


def asm_label(texts, p):
    """Whether texts from p are `( "name" )`, an asm label: string literals,
    markers between them aside, that spell a symbol's name."""
    form = [t for t in itertools.takewhile(")".__ne__, itertools.islice(texts, p, None))
            if t is not None] + [")"]
    close = len(form) - 1
    names = [text_of(t) for t in form[1:close]]
    return form[:1] == ["("] and close > 1 and None not in names and re.fullmatch(
        r"[\w$.@]*", "".join(names)) is not None


# The attributes whose string g++ writes into the assembly as it stands.
WRITTEN_OUT = {"section", "alias", "symver", "weakref", "ifunc"}
# The pragmas that change no meaning of exgcd: warnings, symbols' visibility,
# optimisation and the target's instructions, which its command may set too.
PRAGMAS = {"diagnostic", "system_header", "visibility", "optimize", "push_options",
           "pop_options", "reset_options", "target"}


# A probe compiled in main.cpp's place gives the widths and the standard, as
# the build's compiler expands them.
PROBE = ("long probe[] = {__CHAR_BIT__, __SIZEOF_SHORT__, __SIZEOF_INT__, __SIZEOF_LONG__,\n"
         "               __SIZEOF_LONG_LONG__, __cplusplus};\n"
         "int main() {}\n")  # for a command that links
PROBED = ("__CHAR_BIT__", *SIZES, "__cplusplus")


@functools.lru_cache(None)
def probe(who, argv, cwd, named):
    """The values PROBED as the build's compiler gives them, from PROBE
    compiled by argv in cwd in the place of named, or the ProofError that
    stopped it. Once for each command and directory."""
    try:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "probe.cpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write(PROBE)
            swapped = [path if a == named else a for a in argv]
            # -w: a warning of the probe's is no error of the build's.
            texts = compiled(who, swapped, cwd, "a probe in its place", ("-w",), check=False)
    except ProofError as e:
        return e
    found = next(filter(None, (re.search(r"\bprobe\s*\[\s*\]\s*=\s*\{([^}]*)\}", t)
                               for t in texts)), None)
    values = [v.strip() for v in found[1].split(",")] if found else []
    try:
        return {k: int(v.rstrip("lLuU")) for k, v in zip(PROBED, values, strict=True)}
    except ValueError:
        return ProofError(f"{who}: its probe does not give the integer types' sizes and the "
                          f"standard as numbers: `{', '.join(values)}`")


def check_build(directory, source, runs, widths, types):
    """A line for each command of the build in directory that compiles
    source, once it is shown that exgcd as that command compiles it is the
    exgcd proved: its compiler proper is given what the build's compile is
    (compile_given), the text it compiles holds exgcd's declarations as the
    proof read them and names exgcd nowhere else but in calls (exgcd_in),
    the types exgcd uses have the proof's widths, and the standard is C++17
    or later."""
    lines, who = [], f"build {directory}"
    for argv, cwd, named in build_commands(directory, source):
        texts = compiled(who, argv, cwd, named)
        naming = [t for t in texts if "exgcd" in t]
        if len(naming) != 1:
            raise ProofError(f"{who}: its compile of {named} names exgcd in {len(naming)} "
                             "translation units, where it must in one")
        exgcd_in(who, named, naming[0], runs)
        numbers = probe(who, tuple(argv), cwd, named)
        if isinstance(numbers, ProofError):
            raise numbers
        bits = {ty: numbers[ty] * numbers["__CHAR_BIT__"] for ty in SIZES}
        for ty in sorted(t for t in types if bits[t] != widths[t]):
            raise ProofError(f"{who}: {ty}, which exgcd uses, is {bits[ty]} bits wide, where the "
                             f"proof took it as {widths[ty]}")
        std = numbers["__cplusplus"]
        if std < 201703:
            raise ProofError(f"{who}: __cplusplus is {std}: only C++17 and later give the proved "
                             "subset the meaning the proof takes")
        lines.append(f"{who}: {os.path.basename(argv[0])} compiles exgcd as the proof read it, "
                     f"{sum(map(len, runs))} tokens, with C++ {std} and "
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
    if err:
        first = re.search(r"^[^\n]*?:(\d+):\d+: warning: ([^\n]*)", err, re.M)
        where, what = first.groups() if first else ("?", err)
        raise ProofError(f"line {where}: clang++ warns: {what}; no warning is within the "
                         "proved subset")
    spans = sorted((begin_of(d)["line"], d["range"]["end"].get("expansionLoc", d["range"]["end"])
                    ["line"]) for d in ours)
    return fn, same, spans
