# SPDX-License-Identifier: MIT
"""Reading main.cpp: clang's reading, which the proof takes, and each build's.

clang reads the file as C++17, whose meaning of the subset is the one taken
here, and its front end dumps exgcd for the executor. A build (--build DIR)
is vouched for by the one rule that the text its compiler compiled is the
text the proof read: the command that its compile_commands.json records for
main.cpp is run as it stands, in its directory, with options only appended
(-save-temps=obj -v -o SCRATCH/x.o), and the .ii that the run leaves is what
its compiler proper compiled. A small probe compiled in main.cpp's place with
the same command says how the compiler lexes, the integer widths, the
standard and the macros the command line defines. check_build says what is
checked of these; one build that is not vouched for fails the run before any
solver is asked.
"""

import functools
import itertools
import json
import os
import re
import shlex
import tempfile
from dataclasses import dataclass

from exgcd_contract import begin_of, walk
from runner import COMPILER_VARIABLES, HERE, ProofError, compiler, first_error, tool

# The standard whose meaning the proof takes; a build must compile C++17
# or later, whose meaning of the subset is the same.
CLANG_FLAGS = ["-std=c++17"]
SIZES = {"short": "__SIZEOF_SHORT__", "int": "__SIZEOF_INT__", "long": "__SIZEOF_LONG__",
         "long long": "__SIZEOF_LONG_LONG__"}


def clang(args, what):
    return compiler([tool("clang++"), *CLANG_FLAGS, *args], what)


# The tokens of a preprocessor's output. A line marker is taken only where a
# line starts outside a token, so no raw string's line is one. The #define
# and #undef lines that -dD or -g3 keep are directives, not code.
PUNCTUATORS = sorted("""%:%: ... <=> <<= >>= ->* :: -> ++ -- << >> <= >= == != && || += -= *= /=
    %= &= |= ^= ## .* <: :> <% %> %: { } [ ] ( ) ; : ? . + - * / % ^ & | ~ ! = < > , #""".split(),
                     key=len, reverse=True)
TOKEN = re.compile(r"""
    (?P<marker>^\#\ (?P<line>\d+)\ "(?P<file>(?:[^"\\\n]|\\.)*)"(?P<flags>[^\n]*))
  | (?P<directive>^\#(?:define|undef)\ [^\n]*) | (?P<space>\s+)
  | (?:u8|[uUL])?R"(?P<d>[^ ()\\\t\v\f\n]{0,16})\(.*?\)(?P=d)"\w*
  | (?:u8|[uUL])?(?:"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')\w* | \.?\d(?:[eEpP][+-]|'\w|[\w.])*
  | (?:[^\W\d]|\$)(?:\w|\$)* | """ + "|".join(map(re.escape, PUNCTUATORS)) + "|.",
                   re.X | re.M | re.S)
MARKER = re.compile(r'^# \d+ "', re.M)
DIRECTIVE = re.compile(r"^#(?:define|undef) .*$", re.M)


def marker_file(spelt):
    """A line marker's file name as the compiler wrote it: a backslash
    escapes the next character, or gives a byte in octal (clang writes
    B\\303\\251zout for Bézout)."""
    raw = re.sub(rb"\\([0-7]{1,3}|.)", lambda m: bytes([int(m[1], 8) & 0xFF])
                 if m[1][:1].isdigit() else m[1], spelt.encode("utf-8", "surrogateescape"))
    return raw.decode("utf-8", "surrogateescape")


@dataclass
class Reading:
    """What one compiler's preprocessing makes of a file: its own tokens as
    (line, text), the other files' text as (file, first line, text), and the
    real paths of those files with the paths as named."""
    who: str
    code: list
    elsewhere: list
    files: set  # of (real path, path as named)


def preprocessed(who, source, out, cwd):
    """The Reading of out, a preprocessor's output for a file that includes
    source or is it. main.cpp has no line directive (clang_reading) and the
    compiler lexes as clang does (its probe), so the line markers say truly
    which file each token comes from. Only source's own text is split into
    tokens."""
    r = Reading(who, [], [], set())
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
            name = marker_file(m["file"])
            # GCC names its working directory, with -g, as "DIR//".
            pseudo = name.startswith("<") or name.endswith("//")
            file, line = name if pseudo else real(os.path.join(cwd, name)), int(m["line"]) - 1
            # Included, main.cpp could make itself a system header, of which
            # clang warns of nothing.
            if file == source and "1" in m["flags"].split():
                raise ProofError(f"{who}: {source} includes itself")
            if not pseudo and file != source:
                r.files.add((file, os.path.normpath(os.path.join(cwd, name))))
        elif not (m["space"] or m["directive"]):
            r.code.append((line, m[0]))
        line += m[0].count("\n")
    if not r.code:
        raise ProofError(f"{who}: its output names no token of {source} (is -P among its flags?)")
    return r


def search_list(stderr):
    """The directories that a compiler run with -v lists for #include <...>."""
    found = re.search(r"^#include <\.\.\.> search starts here:\n(.*?)^End", stderr, re.M | re.S)
    return [d.split(" (")[0].strip() for d in (found[1] if found else "").splitlines()]


# A line directive (#line, or GCC's line marker # 1 "file" 1), found in the
# bytes with every splice taken out rather than by a lexer, which may read a
# header name otherwise than the preprocessor does (<R"(> starts a raw
# string for one and not the other). Comments and spaces may stand before
# and after the #; a # after anything else on its line is no directive.
LINE_DIRECTIVE = re.compile(rb"(?:#|%:)(?:[ \t\f\v]|/\*.*?\*/)*(?:line\b|\d)", re.S)


def clang_reading(source):
    """clang's reading of source and the integer widths it gives, vouched for
    as a build's is, once source holds no line directive, which could pass
    its own code off as a header's, and no assembly, pragma or string that
    may reach the assembler, which reach every function."""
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
    # -dD keeps the predefined macros, for the widths; -v lists the search
    # directories, which with no flag of the build's are clang's own.
    _, out, err = clang(["-E", "-dD", "-v", source], f"{who}: preprocess {source}")
    reading = preprocessed(who, source, out, HERE)
    # g++ writes a section's name, and the like, into the assembly as it is:
    # a string with an escape, ; or # could start assembler lines of its own.
    for line, text in reading.code:
        if text in ("asm", "__asm", "__asm__", "#", "%:") or re.match(r"\w*R?\"", text) and (
                re.search(r"[\\;#]", text) or re.match(r"\w*R", text)):
            raise ProofError(f"line {line}: `{text}`: assembly, a pragma, or a string that may "
                             "reach the assembler is outside the proved subset")
    vouch(reading, search_list(err), HERE)
    macros = dict(re.findall(r"^#define (\w+) (.*)$", out, re.M))
    try:
        widths = {ty: int(macros[m]) * int(macros["__CHAR_BIT__"]) for ty, m in SIZES.items()}
    except (KeyError, ValueError):
        raise ProofError(f"{who}: its predefined macros do not give the integer types' "
                         "sizes") from None
    return reading, widths


# What a header may hold only where a -D has turned it against exgcd; of
# assembly, an asm label is allowed, which names a symbol. Of pragmas, those
# that set warnings, symbols' visibility or a header's being a system one.
HEADER_RISK = re.compile(r"exgcd|\b(?:asm|__asm|__asm__)\b|\b(?:__)?(?:section|alias|ifunc|symver"
                         r"|weakref)(?:__)?\b|^\s*#\s*pragma\s+(?!(?:GCC|clang)\s+"
                         r"(?:diagnostic|visibility|system_header)\b)", re.M)
ASM_LABEL = re.compile(r'(?:asm|__asm|__asm__)\s*\(\s*((?:"[\w$@]*"\s*)+)\)')


def vouch(reading, system, cwd):
    """That reading reads no file but a header in the system include
    directories system (relative ones from cwd), and that no such file names
    exgcd or holds assembly or a pragma that could reach it."""
    named = [os.path.join(cwd, d) for d in system]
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
    # header against it. The macro definitions that -dD or -g3 keep are not
    # code; what they expand to is, where it is used.
    for f, line, text in reading.elsewhere:
        text = DIRECTIVE.sub("", text)
        for m in HEADER_RISK.finditer(text):
            label = ASM_LABEL.match(text, m.start())
            if label and "exgcd" not in re.sub(r'"\s*"', "", label[1]):
                continue
            raise ProofError(f"{reading.who}: line {line + text.count(chr(10), 0, m.start())} of "
                             f"{f} has `{m[0].strip()}`: a name of exgcd's, assembly or a pragma "
                             "in a header")


# A build's command may define or undefine an ordinary name, or one of the
# feature macros that the C and C++ libraries document, each as one word: a
# reserved name is how a flag reaches a system header's code, and the
# language leaves such a macro undefined. clang's driver defines
# __GCC_HAVE_DWARF2_CFI_ASM itself.
FEATURE_MACROS = {
    "_FORTIFY_SOURCE", "_GLIBCXX_ASSERTIONS", "_GLIBCXX_DEBUG", "_GLIBCXX_DEBUG_PEDANTIC",
    "_GLIBCXX_USE_CXX11_ABI", "_LIBCPP_ENABLE_ASSERTIONS", "_GNU_SOURCE", "_DEFAULT_SOURCE",
    "_POSIX_C_SOURCE", "_XOPEN_SOURCE", "_ISOC11_SOURCE", "_FILE_OFFSET_BITS", "_TIME_BITS",
    "_LARGEFILE_SOURCE", "_LARGEFILE64_SOURCE", "_REENTRANT", "__GCC_HAVE_DWARF2_CFI_ASM",
    "_POSIX_SOURCE", "_ISOC99_SOURCE", "_ISOC2X_SOURCE", "_XOPEN_SOURCE_EXTENDED", "_THREAD_SAFE",
}
# Names that no translation unit may define as macros where it includes a
# standard header: the keywords, the identifiers with a special meaning,
# and the attribute tokens.
KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char
    char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast
    continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum
    explicit export extern false float for friend goto if inline int long mutable namespace new
    noexcept not not_eq nullptr operator or or_eq private protected public register
    reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
    switch template this thread_local throw true try typedef typeid typename union unsigned using
    virtual void volatile wchar_t while xor xor_eq final override import module
    carries_dependency deprecated fallthrough likely maybe_unused nodiscard noreturn
    no_unique_address unlikely""".split())
COMMAND_LINE_MACRO = re.compile(r"^#(define|undef) ([^\s(]+)(\([^)]*\))?(?: (.*))?$", re.M)
ONE_WORD = re.compile(r"[^\W\d]\w*|\d[\w.]*")


def reserved(name):
    return "__" in name or re.match(r"_[A-Z]", name) is not None or name in KEYWORDS


# A build must lex main.cpp as clang does, or it could see a directive that
# clang does not: no trigraph, every line spliced, UTF-8 read as such. The
# same probe gives the widths and the standard, as its compiler expands them.
PROBE = ('const char *probe_t = "??=";\nint probe_s\\\nplice; /* \u00e9 \u2014 */\n'
         "long probe_w[] = {__CHAR_BIT__, __SIZEOF_SHORT__, __SIZEOF_INT__, __SIZEOF_LONG__,\n"
         "                  __SIZEOF_LONG_LONG__, __cplusplus};\n"
         # main's messages are written in ASCII; -fexec-charset could change
         # their bytes where no .ii shows it.
         "static_assert('A' == 65 && \"A\"[0] == 65, \"the execution character set is ASCII\");\n")
LEXED = ["const", "char", "*", "probe_t", "=", '"??="', ";", "int", "probe_splice", ";"]
PROBED = ("__CHAR_BIT__", *SIZES, "__cplusplus")

# What runs other code than the compiler proper, or reads a file that no .ii
# shows: a file of rules for GCC's driver or clang's (--config), a
# wrapper, another compiler proper, a plug-in or a front-end option of
# clang's, a response file, clang's modules, and -pg, which calls an mcount
# that main.cpp may define. A bare argument to the assembler is a file it
# reads first.
UNSEEN = re.compile(r"-{1,2}sp|--config|-wrapper|-B|--prefix|-f(pass-)?plugin|-Xclang|-load"
                    r"|-ccc-|@|-pg?$|-fmodule|-fprebuilt|-fimplicit-module")
# What the assembler may be told: options that change no symbol or code and
# write no file of their own. Any other (--defsym, a listing, a bare file to
# read) is refused.
ASSEMBLER_OPTIONS = re.compile(r"--noexecstack|--gdwarf-?\d*|--compress-debug-sections(=\w+)?"
                               r"|-mrelax-relocations=(yes|no)|--(32|64)|-g|--gen-debug")
LAUNCHERS = {"ccache", "sccache", "distcc"}
# A line of -v that runs the linker: a command that links, even partly (-r),
# lets other inputs reach exgcd.
LINKER = re.compile(r'^ "?[^"\s]*/(collect2|ld(\.\w+)?|ld\.lld|lld)"? ', re.M)
PCH = re.compile(r"^#pragma GCC pch_preprocess|^ .*\s-include-pch\s", re.M)


def build_commands(directory, source):
    """(argv, working directory) of each command in directory's compilation
    database that compiles source, argv without a launcher and with its
    compiler as an absolute path, once every entry is consistent and none for
    another file compiles source too."""
    who, found = f"build {directory}", []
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
            if "arguments" in e and "command" in e and shlex.split(e["command"]) != argv:
                raise ProofError(f"{who}: its entry for {e['file']} has arguments and a command "
                                 "that disagree")
            if os.path.realpath(os.path.join(cwd, e["file"])) == source:
                found.append((argv[1:] if os.path.basename(argv[0]) in LAUNCHERS else argv, cwd))
            elif any(os.path.realpath(os.path.join(cwd, a)) == source
                     or a.startswith("-") and os.path.basename(source) in a for a in argv[1:]):
                # Named inside an option too (-include..., -Wp,...), it may be
                # compiled there.
                raise ProofError(f"{who}: its entry for {e['file']} compiles {source} too, or "
                                 "names it")
    except (OSError, ValueError, TypeError, KeyError, AttributeError, RecursionError) as e:
        raise ProofError(f"{who}: {database} is not a compilation database that can be read "
                         f"({type(e).__name__}: {e})") from None
    if not found:
        raise ProofError(f"{who}: compile_commands.json has no command that compiles {source}")
    for i, (argv, cwd) in enumerate(found):
        cc = argv and (os.path.join(cwd, argv[0]) if "/" in argv[0] else tool(argv[0]))
        if not cc or not os.path.isfile(cc):
            raise ProofError(f"{who}: its compiler {argv[0] if argv else '(none)'} is not found")
        for a, after in zip(argv[1:], argv[2:] + [""]):
            # -Wp,A,B gives the preprocessor A and B, -Wa,A,B the assembler.
            pieces = a.split(",")[1:] if a.startswith(("-Wp,", "-Wa,")) else [a]
            if (any(UNSEEN.match(p) for p in pieces)
                    or a.startswith("-Wa,") and not all(ASSEMBLER_OPTIONS.fullmatch(p)
                                                        for p in pieces)
                    or a == "-Xassembler" and not ASSEMBLER_OPTIONS.fullmatch(after)):
                raise ProofError(f"{who}: `{a}`: an option that runs other code than the "
                                 "compiler proper, or reads a file that it does not show, is "
                                 "outside what is checked")
        found[i] = ([os.path.abspath(cc), *argv[1:]], cwd)
    return found


def with_scratch_dependencies(argv, scratch):
    """argv with its dependency output sent to scratch, one argument for one,
    so that the build's tree is left as it was: g++'s driver names a
    dependency file for each -o, so -MD or -MMD fails once a second -o is
    given. A file that -Wp gives -MD, -MMD or -MF is replaced in place, and
    so is the file that clang's -MJ writes its database entry to."""
    out, deps = [], os.path.join(scratch, "x.d")
    for a, before in zip(argv, [""] + argv):
        if a in ("-MD", "-MMD"):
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


def compiled(who, argv, cwd, what, extra=()):
    """The text of the one .ii that argv, run as it stands in cwd with extra,
    -save-temps=obj, -v and -o SCRATCH/x.o appended, leaves: what its
    compiler proper compiled, once the run wrote an object there."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "x.o")
        # -save-temps=obj first: an option left open at the command's end
        # takes it for its value, and then no .ii is left. -gno-split-dwarf:
        # with split DWARF, g++ hands objcopy every -o.
        code, _, err = compiler([*with_scratch_dependencies(argv, scratch), *extra,
                                 "-save-temps=obj", "-gno-split-dwarf", "-v", "-o", out],
                                f"{who}: compile {what}", cwd, check=False)
        left = sorted(f for f in os.listdir(scratch) if f.endswith(".ii"))
        texts = []
        for name in left:
            with open(os.path.join(scratch, name), encoding="utf-8",
                      errors="surrogateescape") as f:
                texts.append(f.read())
        # g++ marks the use of a precompiled header in the .ii; clang's driver
        # gives its front end -include-pch.
        if any(PCH.search(t) for t in texts + [err]):
            raise ProofError(f"{who}: its compile of {what} reads a precompiled header, whose "
                             "code no .ii shows")
        if code != 0:
            raise ProofError(f"{who}: {argv[0]} fails to compile {what}: {first_error(err, code)}"
                             f"\n{err}")
        if len(texts) != 1:
            raise ProofError(f"{who}: its compile of {what} leaves {len(texts)} preprocessed "
                             "files (.ii), where it must leave one to be read")
        if LINKER.search(err):
            raise ProofError(f"{who}: its command links, so other inputs and the linker would "
                             "reach exgcd too")
        try:
            with open(out, "rb") as f:
                head = f.read(18)
        except OSError:
            head = b""
    # An ELF file of type 1 is relocatable; LLVM bitcode is an object for LTO;
    # -S writes assembly.
    elf = head[:4] == b"\x7fELF"
    if not head or elf and int.from_bytes(head[16:18], "little" if head[5:6] == b"\1" else
                                          "big") != 1:
        raise ProofError(f"{who}: its command does not stop at an object file (-c or -S), so "
                         "other inputs and the linker would reach exgcd too")
    return texts[0]


def probe(who, argv, cwd, source):
    """The tokens of PROBE compiled in source's place by argv in cwd, and the
    macros its command line defines or undefines, as (directive, name,
    function-like, value). Once for each command and directory."""
    result = probe_once(tuple(argv), cwd, source)
    if isinstance(result, ProofError):
        raise ProofError(f"{who}: {result}")
    return result


@functools.lru_cache(None)
def probe_once(argv, cwd, source):
    """probe's result, or the ProofError that made it, so that a failure is
    cached too."""
    try:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "probe.cpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write(PROBE)
            swapped = [path if os.path.realpath(os.path.join(cwd, a)) == source else a
                       for a in argv]
            # -w: the probe's trigraph draws a warning, an error with -Werror.
            # -dD (clang) and -g3 (g++) keep the macro definitions in the .ii.
            text = compiled("its probe", swapped, cwd, "a probe in its place",
                            ("-w", "-dD", "-g3"))
            reading = preprocessed("its probe", os.path.realpath(path), text, cwd)
    except ProofError as e:
        return e
    macros = [m.groups() for f, _, t in reading.elsewhere
              if f in ("<command-line>", "<command line>") for m in COMMAND_LINE_MACRO.finditer(t)]
    return [t for _, t in reading.code], macros


@functools.lru_cache(None)
def system_directories(cc, keep, cwd):
    """The compiler's own system include directories, asked for with only the
    flags that choose a target or a library, not one that adds a directory."""
    _, _, err = compiler([cc, *keep, "-E", "-x", "c++", "-v", os.devnull],
                         "list its system include directories", cwd)
    return search_list(err)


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
    source, once it is shown to compile what the proof read: the tokens of
    source, no file but its compiler's system headers, the widths of the
    types exgcd uses, C++17 or later, and no macro of the command line's but
    an ordinary name or a feature macro, each as one word."""
    lines, (ours, bits_ours), who = [], proof, f"build {directory}"
    for variable in COMPILER_VARIABLES:
        if variable in os.environ:
            raise ProofError(f"{who}: {variable} is set here, and the build most likely ran "
                             "under it: it gives a compiler other headers or programs than its "
                             "command says")
    for argv, cwd in build_commands(directory, source):
        text = compiled(who, argv, cwd, os.path.basename(source))
        tokens, macros = probe(who, argv, cwd, source)
        if tokens[:len(LEXED)] != LEXED:
            raise ProofError(f"{who}: lexes a probe with a trigraph, a splice and UTF-8 as "
                             f"`{' '.join(tokens[:len(LEXED)])}`, not as clang reads C++17: "
                             "trigraphs, or another input character set, are outside the "
                             "proved subset")
        reading = preprocessed(who, source, text, cwd)
        theirs, name = reading.code, os.path.basename(source)
        i = next((i for i, (a, b) in enumerate(zip(theirs, ours.code))
                  if a[1] != b[1] and same_literal(a[1]) != same_literal(b[1])),
                 min(len(theirs), len(ours.code)))
        if i < max(len(theirs), len(ours.code)):
            at = f"line {theirs[i][0]}" if i < len(theirs) else "the end"
            raise ProofError(f"{who}: reads {at} of {name} as `{spell(theirs[i:i + 6])}`, where "
                             f"the proof read `{spell(ours.code[i:i + 6])}`")
        # Not --gcc-toolchain: it would make a directory of the build's own a
        # system one. Not -mllvm, an option of the back end's with a value.
        keep = tuple(a for a, b in zip(argv[1:], [""] + argv[1:]) if "-target" in (a, b)
                     or a.startswith(("-m", "--target=", "-stdlib=")) and a != "-mllvm"
                     and b != "-mllvm")
        try:
            system = system_directories(argv[0], keep, cwd)
        except ProofError as e:
            raise ProofError(f"{who}: {e}") from None
        vouch(reading, system, cwd)
        values = tokens[len(LEXED):]
        probed = dict(zip(PROBED, values[6::2]))
        try:
            numbers = {k: int(v.rstrip("lLuU")) for k, v in probed.items()}
            bits = {ty: numbers[ty] * numbers["__CHAR_BIT__"] for ty in SIZES}
        except (KeyError, ValueError):
            raise ProofError(f"{who}: its probe does not give the integer types' sizes and the "
                             f"standard as numbers: `{' '.join(values)}`") from None
        for ty in sorted(t for t in types if bits[t] != bits_ours[t]):
            raise ProofError(f"{who}: {ty}, which exgcd uses, is {bits[ty]} bits wide, where the "
                             f"proof took it as {bits_ours[ty]}")
        std = numbers["__cplusplus"]
        if std < 201703:
            raise ProofError(f"{who}: __cplusplus is {std}: only C++17 and later give the proved "
                             "subset the meaning the proof takes")
        for directive, macro, function_like, value in macros:
            what = "defines" if directive == "define" else "undefines"
            if reserved(macro) and macro not in FEATURE_MACROS:
                raise ProofError(f"{who}: its command line {what} {macro}, a name the "
                                 "language reserves that is no feature macro the C or C++ "
                                 "library documents")
            if function_like or directive == "define" and not ONE_WORD.fullmatch(value or ""):
                raise ProofError(f"{who}: its command line defines {macro} as "
                                 f"`{function_like + ' ' if function_like else ''}{value or ''}`, "
                                 "which is "
                                 "not one word (an identifier or a number)")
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
    return fn, same
