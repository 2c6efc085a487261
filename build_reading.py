# SPDX-License-Identifier: MIT
"""Whether a build compiles exgcd as the proof read it.

A build (--build DIR) is vouched for on what reaches exgcd, and on nothing
else: each command of its compile_commands.json that compiles main.cpp is
asked of its driver with -### as it stands and with -save-temps=obj
-gno-split-dwarf -o SCRATCH/x.o appended, and only the preprocessing of the
latter is run, in the build's directory, leaving the .ii that its compiler
proper compiles.
check_build says what is checked; a build that is not vouched for fails the
run before any solver is asked.
"""

import itertools
import json
import os
import re
import shlex
import stat
import tempfile

from runner import ProofError, compiler, first_error, tool
from source_reading import texts_of, tokens, widths_of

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
            elif not found and os.path.isfile(file):
                with open(file, "rb") as f:
                    if os.path.basename(source).encode() in f.read():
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


def with_scratch_dependencies(argv, scratch):
    """argv with the driver's -MD and -MMD handed to the preprocessor, with a
    file in scratch: g++'s driver names a dependency file for each -o, so
    either fails once a second -o is given. The preprocessor's own are sent
    to scratch where its command is run (compiled)."""
    deps = os.path.join(scratch, "x.d")
    return [f"-Wp,{a},{deps}" if a in ("-MD", "-MMD") and b not in ("-Xpreprocessor", "-Xclang")
            else a for a, b in zip(argv, [""] + argv)]


DRIVER_ARGUMENT = re.compile(r'"((?:[^"\\]|\\.)*)"|([^\s"]+)', re.S)


def pipeline(who, argv, cwd, what):
    """The commands that argv's driver runs, as its -### prints them, each a
    list of arguments; nothing is run. -### comes first, so that no option
    left open takes it for its value."""
    _, _, err = compiler([argv[0], "-###", *argv[1:]], f"{who}: ask how it compiles {what}", cwd)
    # The drivers quote an argument in double quotes, where a backslash
    # escapes the next character ($ among them), or leave it bare.
    lines = [[m[2] if m[1] is None else re.sub(r"\\(.)", r"\1", m[1])
              for m in DRIVER_ARGUMENT.finditer(line)]
             for line in err.splitlines() if line.startswith(" ")]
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
    return [a for a, before in zip(command[1:], command)
            if a not in NAMING and before not in NAMING]


def stem(argument, cwd):
    """The path an argument (or an option's value after =) names, without
    any suffix."""
    path = os.path.realpath(os.path.join(cwd, argument.split("=", 1)[-1]))
    return os.path.join(os.path.dirname(path), os.path.basename(path).split(".")[0])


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
                 for a, b in zip(saving, [""] + saving) if a != "-Xpreprocessor"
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


def read(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def compiled(who, argv, cwd, what):
    """(text, #define lines) of each .ii that argv, run as it stands in cwd
    with -save-temps=obj and -o SCRATCH/x.o appended, leaves: what its
    compiler proper compiles, once compile_given has shown that. Only the
    commands that write them are run, as its driver gives them, and each
    again with -dM for the macros defined at the end of its text."""
    with tempfile.TemporaryDirectory() as scratch:
        base = with_scratch_dependencies(argv, scratch)
        # -save-temps=obj first: an option left open at the command's end
        # takes it for its value, and then no .ii is left. -gno-split-dwarf:
        # with split DWARF, g++ hands objcopy every -o.
        saving = [*base, "-save-temps=obj", "-gno-split-dwarf", "-o", os.path.join(scratch, "x.o")]
        saved = pipeline(who, saving, cwd, what)
        compile_given(who, base, cwd, what, pipeline(who, base, cwd, what), saving, saved)
        units = []
        for n, command in enumerate(c for c in saved if "-E" in c):
            for a in UNREAD.keys() & set(command):
                raise ProofError(f"{who}: its compile of {what} has `{a}`: {UNREAD[a]}")
            # What the preprocessor writes beside the .ii goes to scratch too.
            command = [os.path.join(scratch, f"{n}.{i}.d") if b in WRITTEN else a
                       for i, (a, b) in enumerate(zip(command, [""] + command))]
            out = {b: a for a, b in zip(command, [""] + command)}.get("-o")
            macros = os.path.join(scratch, f"{n}.h")
            defines = [macros if b == "-o" else a for a, b in zip(command, [""] + command)]
            for c in (command, defines + ["-dM"]):
                code, _, err = compiler(c, f"{who}: preprocess {what}", cwd, check=False)
                if code != 0:
                    raise ProofError(f"{who}: {argv[0]} fails to compile {what}: "
                                     f"{first_error(err, code)}\n{err}")
            if out is None:
                raise ProofError(f"{who}: its preprocessing of {what} writes no .ii")
            units.append([read(os.path.join(cwd, out)), read(macros)])
    texts = [t for t, _ in units]
    # g++ marks the use of a precompiled header in the .ii.
    if any(re.search(r"^#pragma GCC pch_preprocess", t, re.M) for t in texts):
        raise ProofError(f"{who}: its compile of {what} reads a precompiled header, whose code "
                         "no .ii shows")
    if not texts:
        raise ProofError(f"{who}: its compile of {what} leaves no preprocessed file (.ii) to read")
    return units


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
ESCAPE = re.compile(r"\\(?:x([\da-fA-F]+)|([0-7]{1,3})|u([\da-fA-F]{4})|U([\da-fA-F]{8})|(.))",
                    re.S)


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
        elif re.search(r"[\n;#]", joined.get(p, "")) and next(
                (t for t in reversed(texts[:p]) if t not in ("(", None)), "").strip("_") in (
                WRITTEN_OUT):
            why = ("has a string with a line break, ; or #, which could start assembler lines of "
                   "its own in an attribute's name for a section or a symbol")
        elif t in asm and not asm_label(texts, p + 1):
            why = ("has assembly other than a symbol's name, which reaches the assembler and "
                   "through it every function, exgcd's too")
        elif t in ("#", "%:") and not (texts[p + 1:p + 2] == ["pragma"] and texts[
                p + 2:p + 3] in (["GCC"], ["clang"]) and texts[p + 3:p + 4][:1] and texts[
                p + 3] in PRAGMAS):
            why = ("has a directive that may change how what follows is compiled, exgcd "
                   "included: of those left in a .ii, #ident writes assembly, and only the "
                   "pragmas that set warnings, visibility, optimisation or the target may stand")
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


def check_build(directory, source, runs, widths, types):
    """A line for each command of the build in directory that compiles
    source, once it is shown that exgcd as that command compiles it is the
    exgcd proved: its compiler proper is given what the build's compile is
    (compile_given) and reads the .ii that the proof reads (compiled); in
    that text exgcd's declarations are the proof's, nothing else names it
    and nothing beside it reaches its code (exgcd_in); the types exgcd uses
    have the proof's widths, and the standard is C++17 or later."""
    lines, who = [], f"build {directory}"
    for argv, cwd, named in build_commands(directory, source):
        units = [(t, m) for t, m in compiled(who, argv, cwd, named) if "exgcd" in t]
        if len(units) != 1:
            raise ProofError(f"{who}: its compile of {named} names exgcd in {len(units)} "
                             "translation units, where it must in one")
        text, defines = units[0]
        exgcd_in(who, named, text, runs)
        bits, std = widths_of(who, defines)
        for ty in sorted(t for t in types if bits[t] != widths[t]):
            raise ProofError(f"{who}: {ty}, which exgcd uses, is {bits[ty]} bits wide, where the "
                             f"proof took it as {widths[ty]}")
        if std < 201703:
            raise ProofError(f"{who}: __cplusplus is {std}: only C++17 and later give the proved "
                             "subset the meaning the proof takes")
        lines.append(f"{who}: {os.path.basename(argv[0])} compiles exgcd as the proof read it, "
                     f"{sum(map(len, runs))} tokens, with C++ {std} and "
                     f"{', '.join(f'{bits[t]}-bit {t}' for t in sorted(types))}")
    return lines
