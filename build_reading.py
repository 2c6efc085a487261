# SPDX-License-Identifier: MIT
"""Whether a build compiles exgcd as the proof read it.

A build (--build DIR) is vouched for on its own compile of main.cpp, run as
its driver prints it (-###) but made to preprocess into a scratch directory
what it would compile: the .ii is the text that the compile reads.
check_build says what is checked in it; HACKING.md, what that guards against
and what it trusts.
"""

import bisect
import itertools
import json
import os
import re
import shlex
import stat
import tempfile
from typing import NamedTuple

from runner import DEPENDENCY_VARIABLES, ProofError, compiler, first_error, tool
from source_reading import TOKEN, marker_file, use, widths_of

# Recorded before the compiler, which each runs in turn: a cache, a
# distributor, and env with the variables that it sets for the compiler.
LAUNCHERS = {"ccache", "sccache", "distcc", "env"}


class Command(NamedTuple):
    argv: list  # without its launchers, its compiler an absolute path
    cwd: str
    named: str  # the argument that names the entry's file, for messages
    file: str  # the entry's file, a real path
    variables: dict  # what a launcher sets in the compiler's environment


def native(values):
    """values, strings of a JSON text (UTF-8), as the file-system names of
    their bytes; None unless they are a list of strings without NUL."""
    if not isinstance(values, list) or not all(isinstance(v, str) and "\0" not in v
                                               for v in values):
        return None
    try:
        return [os.fsdecode(v.encode("utf-8", "surrogateescape")) for v in values]
    except UnicodeEncodeError:  # a lone surrogate, which no bytes give
        return None


def includes(path, source):
    """Whether path is a file with an #include of source's name, as a unity
    build's source has; read a line at a time, as it may be large."""
    if not os.path.isfile(path):  # opening a pipe would wait for a writer
        return False
    name = re.escape(os.fsencode(os.path.basename(source)))
    directive = re.compile(rb'^\s*#\s*include\s*["<](?:[^">]*/)?' + name + rb'[">]')
    try:
        with open(path, "rb") as f:
            return any(directive.match(line) for line in f)
    except OSError:
        return False


def build_commands(directory, source):
    """Each command in directory's compilation database that compiles
    source. An entry compiles source if its file is source, or, where no
    entry's is, if its file names source (a unity build's source). Only
    those entries are read further: others may be odd (ninja's phony ones
    have an empty command)."""
    who, top = f"build {directory}", os.path.abspath(directory)
    database = os.path.join(directory, "compile_commands.json")
    try:
        # A pipe or a device named so would be read without end.
        if not os.path.isfile(database):
            raise OSError(0, "not a regular file")
        with open(database, "rb") as f:
            entries = json.loads(f.read().decode("utf-8", "surrogateescape"))
    except (OSError, ValueError, RecursionError) as e:
        raise ProofError(f"{who}: {database} is not a compilation database that can be read "
                         f"({type(e).__name__}: {e})") from None
    placed = []
    for entry in entries if isinstance(entries, list) else []:
        place = native([entry.get("directory"), entry.get("file")]) if isinstance(
            entry, dict) else None
        if place:
            cwd = os.path.join(top, place[0])
            placed.append((entry, cwd, os.path.realpath(os.path.join(cwd, place[1]))))
    found = [e for e in placed if e[2] == source] or [
        e for e in placed if includes(e[2], source)]
    if not found:
        raise ProofError(f"{who}: compile_commands.json has no command that compiles {source}")
    return [command_of(who, *e) for e in found]


def command_of(who, entry, cwd, file):
    """The entry's command: its "arguments", or its "command" split as a
    shell splits it. Where both are given they must agree: two commands
    leave open which one the build ran."""
    forms = [native(entry["arguments"])] if "arguments" in entry else []
    if "command" in entry:
        try:
            forms.append(native(shlex.split(entry["command"]))
                         if isinstance(entry["command"], str) else None)
        except ValueError:  # a quote left open
            forms.append(None)
    if not forms or not forms[0]:
        raise ProofError(f"{who}: its entry for {entry['file']} has no command that can be read, "
                         "as a list of strings or a string")
    if forms[1:] and forms[1] is None:
        raise ProofError(f"{who}: its entry for {entry['file']} has a command that cannot be "
                         "read beside its arguments")
    if forms[1:] and forms[1] != forms[0]:
        raise ProofError(f"{who}: its entry for {entry['file']} has arguments and a command that "
                         "disagree")
    argv, variables = without_launchers(who, forms[0])
    # env looks the compiler up in the PATH it sets, whose relative entries
    # name directories of the compile's own.
    path = variables.get("PATH") and os.pathsep.join(
        os.path.join(cwd, d) for d in variables["PATH"].split(os.pathsep))
    cc = os.path.join(cwd, argv[0]) if "/" in argv[0] else tool(argv[0], path)
    if not cc or not os.path.isfile(cc):
        raise ProofError(f"{who}: its compiler {argv[0]} is not found")
    named = next((a for a in argv[1:] if os.path.realpath(os.path.join(cwd, a)) == file),
                 entry["file"])
    return Command([os.path.abspath(cc), *argv[1:]], cwd, named, file, variables)


def without_launchers(who, argv):
    """argv less the launchers before its compiler, and the variables that
    env sets for it (but those that only write dependencies, as runner.ENV)."""
    variables = {}
    while argv and os.path.basename(argv[0]) in LAUNCHERS:
        launcher, argv = os.path.basename(argv[0]), argv[1:]
        # env's variables, or ccache's settings.
        while argv and "=" in argv[0] and not argv[0].startswith("-"):
            name, value = argv.pop(0).split("=", 1)
            if launcher == "env" and name not in DEPENDENCY_VARIABLES:
                variables[name] = value
    if not argv:
        raise ProofError(f"{who}: its command names no compiler after its launcher")
    return argv, variables


DRIVER_ARGUMENT = re.compile(r'"((?:[^"\\]|\\.)*)"|([^\s"]+)', re.S)


def pipeline(who, command):
    """The commands that command's driver runs, as its -### prints them,
    each a list of arguments; nothing is run. -### comes first, so that no
    option left open takes it for its value, and nothing else is added."""
    _, _, err = compiler([command.argv[0], "-###", *command.argv[1:]],
                         f"{who}: ask how it compiles {command.named}", command.cwd,
                         variables=command.variables)
    # The drivers quote an argument in double quotes, where a backslash
    # escapes the next character ($ among them), or leave it bare.
    lines = [[m[2] if m[1] is None else re.sub(r"\\(.)", r"\1", m[1])
              for m in DRIVER_ARGUMENT.finditer(line)]
             for line in err.splitlines() if line.startswith(" ")]
    # Under -pipe, g++ prints the commands that a pipe joins on one line.
    return [list(c) for line in lines for pipe, c in itertools.groupby(line, "|".__eq__)
            if not pipe]


def compiler_proper(command):
    """(where g++'s cc1plus or cc1 or clang's -cc1 stands in command, after
    a -wrapper's words; whether it is clang's), or None for another tool."""
    for k, a in enumerate(command):
        if command[k + 1:k + 2] == ["-cc1"]:
            return k, True
        if os.path.basename(a) in ("cc1plus", "cc1"):
            return k, False
    return None


# What a compiler proper writes beside its output, each with the file (or
# directory) that follows it (g++'s -MD and -MMD take one there), or joined
# to it: the proof's runs write each into their scratch directory, so that
# they leave the build's tree and the source's as they were.
WRITTEN = {"-o", "-MD", "-MMD", "-MF", "-dependency-file", "-dependency-dot",
           "-header-include-file", "-serialize-diagnostic-file", "-diagnostic-log-file",
           "-module-dependency-dir"}
WRITTEN_JOINED = ("-MF", "-ftime-trace=", "-stats-file=", "-fmodules-cache-path=")
# What names a step's outputs, and so is not its input.
NAMING = WRITTEN | {"-dumpbase", "-dumpbase-ext", "-dumpdir", "-main-file-name", "-MT", "-MQ"}
# What a compile ignores and a preprocessing obeys, in text that the .ii's
# reading would take for code or misplace: comments (-C, -CC), #include
# lines echoed (-dI), g++'s notes (-fdebug-cpp), line markers left out (-P),
# which would hide a header's text inside exgcd, or spelt as #line. Dropped,
# so that the .ii holds what the compile reads.
PREPROCESSING_ONLY = {"-C", "-CC", "-dI", "-fdebug-cpp", "-P", "-fuse-line-directives"}
# A .ii that keeps macros, which the compile that reads it expands: a
# one-step compile ignores these, and a step of the build's own with one
# writes no .ii whose text is what is compiled.
UNEXPANDED = {"-fdirectives-only", "-frewrite-includes"}


def steps(who, command):
    """(step, where its compiler proper stands, whether it is clang's,
    whether it is a preprocessing of the build's own) of each step that its
    driver runs on command.file: a compile, or a preprocessing whose .ii a
    later step compiles (-save-temps, -no-integrated-cpp)."""
    proper = [(c, *at) for c in pipeline(who, command) if (at := compiler_proper(c))]
    # clang's driver gives -include-pch where a .pch lies beside a header,
    # however the header is named: the one precompiled header or module that
    # the .ii does not mark (unreadable reads the others).
    if any("-include-pch" in c[k + 1:] for c, k, _ in proper):
        raise ProofError(f"{who}: its compile of {command.named} reads a precompiled header "
                         "(`-include-pch`), whose declarations no preprocessing shows")
    found = []
    for c, k, clang in proper:
        args = c[k + 1:]
        if not any(os.path.realpath(os.path.join(command.cwd, a)) == command.file
                   for a, b in zip(args, [""] + args) if b not in NAMING):
            continue
        own = "-E" in args
        out = next((b for a, b in zip(args, args[1:]) if a == "-o"), None)
        if own and not any(out in d[m + 1:] for d, m, _ in proper if d is not c):
            continue
        if own and UNEXPANDED.intersection(args):
            raise ProofError(f"{who}: its own preprocessing of {command.named} has "
                             f"`{min(UNEXPANDED.intersection(args))}`: the .ii keeps macros "
                             "that its compile then expands")
        found.append((c, k, clang, own))
    if not found:
        raise ProofError(f"{who}: its driver runs no compile of {command.named}")
    return found


def redirected(args, scratch):
    """args with each file that WRITTEN or WRITTEN_JOINED names named in
    scratch instead."""
    out = []
    for i, (a, before) in enumerate(zip(args, [""] + args)):
        elsewhere = os.path.join(scratch, f"{i}.written")
        joined = next((o for o in WRITTEN_JOINED if a.startswith(o) and len(a) > len(o)), None)
        if before in WRITTEN:
            out.append(elsewhere)
        elif joined:
            out.append(joined + elsewhere)
        else:
            out.append(a)
    return out


def preprocessing(step, k, clang, own, out, scratch):
    """step as the run that writes its .ii to out, with -dD (given last, as
    the last -d wins), whose #define and #undef lines give the macros at its
    end; what acts only when preprocessing dropped, and every file it writes
    sent to scratch. A compile is made a preprocessing: -E last for clang,
    whose last action wins. g++ is given -fpch-preprocess, last, so that the
    .ii marks where a precompiled header is read in place of its text."""
    args = step[k + 1:]
    args = [a for a, b in zip(args, [""] + args)
            if a not in PREPROCESSING_ONLY | UNEXPANDED | {"-o"} and b != "-o"]
    sent = [*redirected(args, scratch), "-o", out, "-dD"]
    if clang:
        return step[:k + 1] + sent + ([] if own else ["-E"])
    return step[:k + 1] + ([] if own else ["-E"]) + sent + ["-fpch-preprocess"]


def compiled(who, command):
    """The text of each .ii that the build's compile of command.file reads,
    as its steps write them."""
    units = []
    with tempfile.TemporaryDirectory(prefix=SCRATCH) as scratch:
        for n, (step, k, clang, own) in enumerate(steps(who, command)):
            out = os.path.join(scratch, f"{n}.ii")
            code, _, err = compiler(preprocessing(step, k, clang, own, out, scratch),
                                    f"{who}: preprocess {command.named}", command.cwd,
                                    check=False, variables=command.variables)
            if code != 0:
                raise ProofError(f"{who}: {command.argv[0]} fails to compile {command.named}: "
                                 f"{first_error(err, code)}\n{err}")
            try:
                with open(out, "rb") as f:
                    units.append(os.fsdecode(f.read()))
            except OSError:  # its -wrapper ran no compiler
                raise ProofError(f"{who}: its preprocessing of {command.named} writes no .ii "
                                 "to read") from None
    return units


# The start of the name of each scratch directory of the proof's, which may
# lie in a tree (TMPDIR may name one) while another build is checked.
SCRATCH = "exgcd-proof-"


def listing(directory, source):
    """Each path below the build's directory, and in the source's, with a
    file's size and time of change, but the proof's scratch directories:
    what the proof's runs must leave as it was."""
    out = {}
    for top, whole in ((os.path.abspath(directory), True), (os.path.dirname(source), False)):
        for d, dirs, files in os.walk(top):
            names = [n for n in dirs + files if not n.startswith(SCRATCH)]
            dirs[:] = [n for n in dirs if not n.startswith(SCRATCH)] if whole else []
            for n in names:
                try:
                    s = os.lstat(os.path.join(d, n))
                except OSError:  # gone while it was read
                    continue
                out[os.path.join(d, n)] = (s.st_size, s.st_mtime_ns) if stat.S_ISREG(
                    s.st_mode) else None
    return out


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


# What ends the declaration before, so that nothing (no specifier or
# attribute) stands before one of exgcd's; the text's start counts as ;.
ENDS = {";", "}", "%>"}


# The names that the rules read: text before the first cannot hold them.
READ = re.compile(r"exgcd|import")


class Text:
    """A .ii's tokens, line markers left out, read once (so that each rule
    reads the text in linear time) from the last line before the first name
    the rules read that ends in ; or } and is no directive: outside a raw
    string, the one token that spans lines, that is the line's last token,
    and ENDS a declaration as the text's start does."""

    def __init__(self, text, cwd):
        first = READ.search(text)
        cut = text.rfind("\n", 0, first.start()) + 1 if first else len(text)
        while cut:
            start = text.rfind("\n", 0, cut - 1) + 1
            line = text[start:cut].strip()
            if line.endswith((";", "}")) and not line.startswith("#"):
                break
            cut = start
        self.cut = 0 if text.find('R"', 0, cut) >= 0 else cut
        self.text, self.cwd, self.code, self.offsets, self.markers = text, cwd, [], [], []
        for m in TOKEN.finditer(text, self.cut):
            if m["token"] is not None:
                self.code.append(m["token"])
                self.offsets.append(m.start("token"))
            elif m["marker"]:
                self.markers.append(m)

    def before(self, i):
        """The token before token i; the text's start counts as ;."""
        return self.code[i - 1] if i > 0 else ";"

    def place(self, i):
        """(line, file) of token i, by the line marker before it, which names
        the line after its own: one the scan met, or, before the cut, where
        no raw string can hold a line like one, the last line that is one."""
        offset = self.offsets[min(i, len(self.offsets) - 1)]
        k = bisect.bisect([m.start("marker") for m in self.markers], offset)
        marker = self.markers[k - 1] if k else None
        mark = self.cut
        while marker is None and mark > 0:
            mark = self.text.rfind("\n# ", 0, mark) + 1
            m = TOKEN.match(self.text, mark)
            marker = m if m["marker"] else None
        if marker is None:
            return self.text.count("\n", 0, offset) + 1, "?"
        line = int(marker["line"]) - 1 + self.text.count("\n", marker.end(), offset)
        return line, marker_file(marker["file"])

    def is_in(self, i, source):
        """Whether token i is source's own, by the real path of the file its
        line marker names, relative to the compile's directory."""
        file = self.place(i)[1]
        return file[:1] != "<" and os.path.realpath(os.path.join(self.cwd, file)) == source

    def at(self, i):
        line, file = self.place(i)
        return f"line {line} of {file}"


def unreadable(who, what, text):
    """That the compile reads no precompiled header or module, whose
    declarations the .ii does not hold, where the .ii marks one."""
    # g++, asked with -fpch-preprocess, marks the header it reads compiled.
    if re.search(r"^#pragma GCC pch_preprocess\b", text.text, re.M):
        raise ProofError(f"{who}: its compile of {what} reads a precompiled header, whose "
                         "declarations no .ii shows")
    # clang marks each module it imports, for an #include too.
    found = re.search(r"^#pragma clang module\b.*", text.text, re.M)
    if found:
        raise ProofError(f"{who}: its compile of {what} reads a module of clang's, whose "
                         f"declarations no .ii shows, as `{found[0]}`")
    # g++ writes an import: of a module, or of a header unit, for an #include
    # that it translates (`import "h" [[__translated]];`). In C++17, where
    # import is a name like any other, a name after it would declare one of
    # a type named import, which no header has.
    code = text.code
    for p, name in enumerate(code[:-1]):
        if name == "import" and (code[p + 1][0] in "\"<:" or re.match(r"[^\W\d]", code[p + 1])):
            raise ProofError(f"{who}: {text.at(p)} imports a module, whose declarations no .ii "
                             f"shows, as `import {code[p + 1]}`")


def exgcd_in(who, what, text, runs, mentions, source):
    """That text, one translation unit, holds each of runs, the declarations
    of exgcd as the proof read them, as one run of its tokens after a ; or a
    }, and names exgcd nowhere else but where the proof read it name exgcd
    in source (mentions, their lines)."""
    code, before, used = text.code, text.before, set()
    named = [p for p, t in enumerate(code) if t == "exgcd"]
    for run in runs:
        anchor = run.index("exgcd")
        best, at = -1, None
        for i in (p - anchor for p in named if p not in used and p >= anchor):
            n = next((k for k, t in enumerate(run) if i + k >= len(code)
                      or same_literal(code[i + k]) != same_literal(t)), len(run))
            if n == len(run) and before(i) in ENDS:
                used.update(range(i, i + len(run)))
                break
            if n > best:
                best, at = n, i
        else:
            if at is None:
                raise ProofError(f"{who}: reads no declaration of exgcd in {what} where the proof "
                                 f"read `{spell(run[:8])}`")
            if best == len(run):
                raise ProofError(f"{who}: {text.at(at)} declares exgcd after `{before(at)}`: a "
                                 "specifier or an attribute may stand there")
            if at + best >= len(code):
                raise ProofError(f"{who}: the text of {what} ends inside exgcd, where the proof "
                                 f"read `{spell(run[best:best + 6])}`")
            raise ProofError(f"{who}: reads {text.at(at + best)} as "
                             f"`{spell(code[at + best:at + best + 6])}`, where the proof read "
                             f"`{spell(run[best:best + 6])}` in exgcd")
    # Another declaration of the name, from a header or a macro, may give
    # exgcd an attribute or change what a call of it reaches: any other name
    # of it is one of the uses that clang's reading of source has, on its
    # line, with its tokens.
    left = [(line, [same_literal(t) for t in tokens]) for line, tokens in mentions]
    for p in (p for p in named if p not in used):
        line, file = text.place(p)
        found = (line, [same_literal(t) for t in use(code, p)])
        if not text.is_in(p, source) or found not in left:
            read = [spell(tokens) for n, tokens in mentions if n == line] or ["nothing"]
            raise ProofError(f"{who}: line {line} of {file} names exgcd as "
                             f"`{spell(use(code, p))}`, where clang's reading of {what} has "
                             f"`{'`, `'.join(read)}`: another declaration of the name, or code "
                             "that the proof did not read, may change what a call of it reaches")
        left.remove(found)


def check_build(directory, source, runs, mentions, widths, types):
    """A line for each command of the build in directory that compiles
    source, once each .ii that its compile reads (compiled) reads nothing
    that no .ii shows (unreadable), holds exgcd as the proof read it
    (exgcd_in), and gives the types it uses the proof's widths, in C++17 or
    later."""
    lines, who = [], f"build {directory}"
    for command in build_commands(directory, source):
        before = listing(directory, source)
        try:
            units = compiled(who, command)
        finally:
            after = listing(directory, source)
            changed = sorted(p for p in before.keys() | after.keys()
                             if before.get(p, 0) != after.get(p, 0))
            # The build's own tools may write when they are run (a wrapper's
            # log, say): then the proof cannot read the build unchanged.
            if changed:
                raise ProofError(f"{who}: the proof's run of {command.argv[0]} changed "
                                 f"{changed[0]}, in the build's tree or its source's, which the "
                                 "proof must leave as they were: the command writes there when "
                                 "it is run to preprocess, or when its driver is only asked how "
                                 "it compiles")
        for ii in units:
            text = Text(ii, command.cwd)
            unreadable(who, command.named, text)
            exgcd_in(who, command.named, text, runs, mentions, source)
            bits, std = widths_of(who, ii)
            other = sorted(t for t in types if bits[t] != widths[t])
            if other:
                raise ProofError(f"{who}: {other[0]}, which exgcd uses, is {bits[other[0]]} bits "
                                 f"wide, where the proof took it as {widths[other[0]]}")
            if std < 201703:
                raise ProofError(f"{who}: __cplusplus is {std}: only C++17 and later give the "
                                 "proved subset the meaning the proof takes")
        lines.append(f"{who}: {os.path.basename(command.argv[0])} compiles exgcd as the proof "
                     f"read it, {sum(map(len, runs))} tokens, with C++ {std} and "
                     f"{', '.join(f'{bits[t]}-bit {t}' for t in sorted(types))}")
    return lines
