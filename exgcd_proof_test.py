#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs exgcd_proof.py on main.cpp, on broken and on equivalent copies of its
exgcd, on builds of its own that read a copy alike or otherwise, and with
stand-in solvers that misbehave, and checks each verdict; and, with g++,
that a broken copy does on the pair of its counterexample what the proof
says that it does when run.

Usage: /usr/bin/python3 exgcd_proof_test.py
"""

import concurrent.futures
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from typing import NamedTuple, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
PROOF = os.path.join(HERE, "exgcd_proof.py")
with open(os.path.join(HERE, "main.cpp")) as f:
    SOURCE = f.read()


class Mutant(NamedTuple):
    """A copy of main.cpp with old replaced by new (tuples of texts make
    several changes, in order), which must fail with failure, where {line}
    is the line changed last. A copy whose failing obligation is known is
    proved with --only set to it: that is enough to fail the whole proof,
    and keeps the run short. reproduced says whether the pair of the
    counterexample shown after the failure, run, breaks it too."""
    name: str
    old: object
    new: object
    only: Optional[str]
    failure: str
    reproduced: bool = True


BEZOUT = "postcondition, Bezout"
NARROWED = "conversion long long to int keeps the value"
MUTANTS = [Mutant(*row) for row in [
    # Results change; the tests of the binary would see these.
    ("t + q * *y", "t - q * *y", "t + q * *y", BEZOUT, BEZOUT),
    ("*x keeps the deeper *x", "*x = *y;", "*x = *x;", BEZOUT, BEZOUT),
    ("cells swapped in the call", "x, y);", "y, x);", BEZOUT, BEZOUT),
    ("base case leaves (0, 0)", "*x = 1;", "*x = 0;", "postcondition, b == 0",
     "postcondition, b == 0 leaves cells (1, 0) and returns a, at line"),
    ("base case returns b", "return a;", "return b;", "postcondition, g divides",
     "postcondition, g divides a and b, at line {line}"),
    ("result off by one", "return r;", "return r - 1;", BEZOUT, BEZOUT),
    # The model's pair rests on the cells that the deeper call's contract
    # promises, which this copy's own deeper call does not leave: run, every
    # call but the last leaves (0, 0), so no pair breaks the clause.
    ("*y saved instead of *x", "int t = *x;", "int t = *y;", "postcondition, 2|*y|",
     "postcondition, 2|*y| <= max(2, |a|)", False),
    ("deeper call on (a, b)", "exgcd(b, static_cast<int>(a - q * b), x, y)",
     "exgcd(a, b, x, y)", "termination", "termination: the measure drops at line {line}"),
    # Every result the same where defined, but a value leaves its type.
    ("int quotient", "long long q", "int q", NARROWED, f"{NARROWED} at line {{line}}"),
    ("quotient narrowed in the cell update", "t - q * *y", "t - static_cast<int>(q) * *y",
     NARROWED, f"{NARROWED} at line {{line}}: `q`"),
    ("quotient narrowed in the remainder", "a - q * b", "a - static_cast<int>(q) * b",
     NARROWED, f"{NARROWED} at line {{line}}: `q`"),
    ("division in int", "static_cast<long long>(a) / b", "a / b", "quotient",
     "quotient of / fits int at line {line}"),
    ("remainder by %", "static_cast<int>(a - q * b)", "a % b", "quotient",
     "quotient of % fits int at line {line}"),
    # Outside the subset, or unsafe before any arithmetic.
    ("cell read before written", "*x = 1;", "*x = *y;", None,
     "line {line}: *y is read before it is written"),
    ("compound assignment", "*x = *y;", "*x += *y - *x;", None,
     "line {line}: CompoundAssignOperator is outside the proved subset"),
    ("a pointer other than x or y", "x, y);", "x, x + 0);", None,
     "line {line}: + on operands outside the proved subset"),
    ("a cell read beside the call", "x, y);", "x, y) + 0 * *x;", None,
     "line {line}: a cell read in the same expression as a call"),
    ("an assignment inside an expression", "int t = *x;",
     "int t = *x - (*x = *y) + *y;", None, "an assignment inside a larger expression"),
    # Another function: its contract is not this one's. One of the same name,
    # a template or an overload, may win a call in some builds and not others.
    ("the call goes to another function", ("int exgcd(int a, int b, int *x, int *y) {", "exgcd(b,"),
     ("int f(int a, int b, int *x, int *y) {\n    *x = a;\n    *y = b;\n    return 0;\n}\n"
      "int exgcd(int a, int b, int *x, int *y) {", "f(b,"),
     None, "line {line}: a call to anything but this exgcd itself"),
    ("a template of the same name", "int exgcd(int a, int b, int *x, int *y) {",
     "template <class c>\nint exgcd(c a, int b, int *x, int *y) {\n    *x = 0;\n    *y = 0;\n"
     "    return a + b;\n}\nint exgcd(int a, int b, int *x, int *y) {", None,
     "line {line}: FunctionTemplateDecl exgcd, another declaration of the name"),
    ("an overload", "int main() {", "int exgcd(long long a, int b, int *x, int *y);\nint main() {",
     None, "line {line}: FunctionDecl exgcd, another declaration of the name"),
    ("another namespace's exgcd", "int exgcd(int a, int b, int *x, int *y) {",
     "namespace n {\nint exgcd(int a, int b, int *x, int *y);\n}\n"
     "int exgcd(int a, int b, int *x, int *y) {", None,
     "FunctionDecl exgcd, another declaration of the name"),
    ("a type that another target names otherwise", ("int exgcd(int a, int b, int *x, int *y) {",
                                                     "long long q"),
     ("template <bool>\nstruct e {\n    typedef int t;\n};\ntemplate <>\nstruct e<true> {\n"
      "    typedef long long t;\n};\nint exgcd(int a, int b, int *x, int *y) {",
      "e<sizeof(long) == 8>::t q"), None,
     "line {line}: type 'e<sizeof(long) == 8>::t', named through another"),
    # Whatever a build reads: what reaches exgcd from anywhere in the file,
    # or could pass the file's own code off as a header's.
    ("assembly beside exgcd", "int exgcd(int a, int b, int *x, int *y) {",
     'asm(".macro idivq d; idiv \\\\d; dec %rax; .endm");\n'
     "int exgcd(int a, int b, int *x, int *y) {", None,
     "line {line}: `asm`: assembly, a pragma, or a string"),
    ("a pragma from a macro in main", "    int a = 7;",
     '#define OPT _Pragma("GCC optimize(\\"O0\\")")\n    OPT\n    int a = 7;', None,
     "`#`: assembly, a pragma, or a string"),
    ("a line marker that names a header", "    int t = *x;",
     '# 1 "/usr/include/stdio.h" 1 3 4\n    int t = *x;\n# 31 "main.cpp" 2', None,
     "line {line}: `# 1`: a line directive is outside the proved subset"),
    ("a #line after a comment", "    int t = *x;", '/**/ #line 30\n    int t = *x;', None,
     "line {line}: `#line`: a line directive is outside the proved subset"),
    ("a #line spliced in two", "    int t = *x;", '#li\\\nne 30\n    int t = *x;', None,
     "line {line}: `#line`: a line directive is outside the proved subset"),
    ("a #line after a lone carriage return", "    int t = *x;", "    ;\r#line 30\n    int t = *x;",
     None, "`#line`: a line directive is outside the proved subset"),
    ("a #line after what would be a trigraph's splice", "    int t = *x;",
     "    // ??/\n#line 30\n    int t = *x;", None,
     "`#line`: a line directive is outside the proved subset"),
    ("a line marker after a byte-order mark", "", '\ufeff# 1 "main.cpp" 3', None,
     "line {line}: `# 1`: a line directive is outside the proved subset"),
    ("main.cpp made a system header, where clang warns of nothing",
     ("#include <unistd.h>", "int main() {", None),
     ("#ifndef ONCE\n#define ONCE\n#include \"main.cpp\"\n#else\n#pragma GCC system_header\n"
      "#include <unistd.h>",
      "int exgcd(int a, int b, int *x, int *y) __attribute__((const));\nint main() {", "#endif"),
     None, "includes itself"),
    ("a #line after a header name that a lexer reads as a raw string", "    int t = *x;",
     '#if __has_include(<R"(>)\n#endif\n#line 30\n// )"\n    int t = *x;', None,
     "`#line`: a line directive is outside the proved subset"),
    # Attributes, on any declaration of exgcd, inherited ones included.
    ("pure on a declaration before the definition", "int exgcd(int a, int b, int *x, int *y) {",
     "[[gnu::pure]] int exgcd(int a, int b, int *x, int *y);\n"
     "int exgcd(int a, int b, int *x, int *y) {", None,
     "PureAttr on a declaration of exgcd"),
    ("const on the definition", "int exgcd(int a, int b, int *x, int *y) {",
     "int exgcd(int a, int b, int *x, int *y) __attribute__((const));\n"
     "int exgcd(int a, int b, int *x, int *y) {", None, "ConstAttr on a declaration of exgcd"),
    ("noreturn on the definition", "int exgcd(int a, int b, int *x, int *y) {",
     "[[noreturn]] int exgcd(int a, int b, int *x, int *y) {", None,
     "line {line}: CXX11NoReturnAttr on a declaration of exgcd"),
    ("assembler lines in a section's name", "int exgcd(int a, int b, int *x, int *y) {",
     '__attribute__((section(".text.s,\\"ax\\",@progbits\\n.macro idivq r\\n.endm\\n#")))\n'
     "int one(int v) {\n    return v + 1;\n}\nint exgcd(int a, int b, int *x, int *y) {", None,
     "line {line}: `\".text.s,"),
    ("a runtime routine of its own", "int main() {",
     'extern "C" long long __divdi3(long long n, long long d) {\n    return n / d;\n}\n'
     "int main() {", None, "line {line}: `extern`: assembly, a pragma, or a string"),
    ("-pg's mcount, a name of no reserved form", "int main() {",
     'extern "C" {\nvoid mcount() {}\n}\nint main() {', None,
     "line {line}: `extern`: assembly, a pragma, or a string"),
    ("a reserved name of its own", "int main() {",
     "long long __divdi3(long long n, long long d) {\n    return n / d;\n}\nint main() {", None,
     "clang++ warns: identifier '__divdi3' is reserved"),
    ("an asm label on a local", "int t = *x;", 'int t asm("saved") = *x;', None,
     "line {line}: `asm`: assembly, a pragma"),
    ("pure on a declaration after the definition", "int main() {",
     "[[gnu::pure]] int exgcd(int a, int b, int *x, int *y);\nint main() {", None,
     "line {line}: clang++ warns: attribute declaration must precede definition"),
    ("noreturn on a declaration in a class in main", "    exgcd(a, b, x, y);",
     "    struct s {\n        static void f(int a, int b, int *x, int *y) {\n"
     "            [[gnu::noreturn]] int exgcd(int, int, int *, int *);\n"
     "            exgcd(a, b, x, y);\n        }\n    };\n    s::f(a, b, x, y);", None,
     "__attribute__((noreturn))', the contract is for"),
    ("a statement clang warns of", "    int t = *x;", "    b == 0;\n    int t = *x;", None,
     "line {line}: clang++ warns: equality comparison result unused"),
    ("an expression nested too deeply to read", "*x = 1;", "*x = " + "+ " * 300 + "1;", None,
     "line {line}: nesting deeper than the script reads"),
    ("statements nested too deeply to read", "    int t = *x;",
     "    " + "if (b != 0) " * 400 + "*x = *x;\n    int t = *x;", None,
     "nesting deeper than the script reads"),
    ("a for statement", "    int t = *x;", "    for (;;)\n        break;\n    int t = *x;", None,
     "line {line}: ForStmt is outside the proved subset"),
    ("a statement after the last return", "    return r;", "    return r;\n    while (1) {\n    }",
     None, "a statement that no path reaches is outside the proved subset"),
    ("a second call on one path", "    int r = exgcd(",
     "    exgcd(b, static_cast<int>(a - q * b), x, y);\n    int r = exgcd(", None,
     "a second call of exgcd on one path"),
    ("an unnamed parameter", "int exgcd(int a, int b, int *x, int *y) {",
     "int exgcd(int a, int b, int *x, int *) {\n    int *y = x + 1;", None,
     "line {line}: an unnamed parameter is outside the proved subset"),
    ("-b overflows for INT_MIN", "if (b == 0)", "if (-b == 0)", "negation",
     "negation fits int at line {line}"),
    ("arithmetic that folds away", "*x = 1;", "*x = 1 + 0 * a;", "fits int",
     "the goal is true before any solver sees it"),
]]


# The clause that a row's only names, computed from the numbers that the
# compiled copy prints for the counterexample's pair.
CLAUSES = {
    BEZOUT: lambda a, b, g, x, y: a * x + b * y == g,
    "postcondition, b == 0": lambda a, b, g, x, y: b != 0 or (x, y, g) == (1, 0, a),
    "postcondition, g divides": lambda a, b, g, x, y: all(
        n == 0 if g == 0 else n % g == 0 for n in (a, b)),
    "postcondition, 2|*y|": lambda a, b, g, x, y: 2 * abs(y) <= max(2, abs(a)),
}
# What the compiled copy does on the pair of a row whose only names a check
# of the body, where a run shows it: the sanitizer's report at the line
# changed, or death by a signal as the stack runs out. g++ defines a
# narrowing conversion, and folds -b == 0 to b == 0, so those rows show
# nothing.
CHECKS = {"quotient": "runtime error", "termination": "a signal", NARROWED: None,
          "negation": None}
PAIR = r"exgcd\((-?\d+), (-?\d+)\)"
RETURNS = r" returns? (-?\d+) with cells \((-?\d+), (-?\d+)\)"
# Calls the copy's exgcd, included as exgcd_test.cpp includes main.cpp, on
# the pair given as its arguments, and prints what it returns and leaves.
DRIVER = """#define main modinv_main
#include "main.cpp"
#undef main
#include <cstdlib>
int main(int, char **argv) {
    int x = 0x5eed, y = ~0x5eed;
    int g = exgcd(std::atoi(argv[1]), std::atoi(argv[2]), &x, &y);
    std::printf("%d %d %d\\n", g, x, y);
}
"""


class Equivalent(NamedTuple):
    """A copy with several rewrites that keep exgcd's meaning, which must
    pass: (pattern, replacement) as for re.sub, applied to every line but
    comments."""
    name: str
    edits: list


def mutate(text, old, new):
    """text with the first old outside a comment replaced by new, or with new
    after its end for old None and before it for old "", and the number of
    the line changed."""
    if old is None:
        return text + new + "\n", text.count("\n") + 1
    if not old:
        return new + "\n" + text, 1
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if old in line and not line.lstrip().startswith("//"):
            lines[i] = line.replace(old, new, 1)
            return "\n".join(lines), i + 1
    raise AssertionError(f"{old!r} is not in main.cpp's code")


EQUIVALENTS = [Equivalent(*row) for row in [
    ("commuted products, divisor widened instead", [
        (r"q \* \*y", "*y * q"), (r"q \* b", "b * q"),
        (r"static_cast<long long>\(a\) / b", "a / static_cast<long long>(b)")]),
    ("locals renamed, C-style cast, other formatting", [
        (r"\bt\b", "s"), (r"\bq\b", "k"), (r"\(b == 0\) \{", "(0 == b)\n{"),
        (r"static_cast<long long>\(a\)", "(long long)a"), (r"int r = ", "int r\n        = ")]),
    ("negative literals", [(r"\*x = 1;", "*x = -(-1);"), (r"\*y = 0;", "*y = -0;")]),
    # What a maintainer may write: longer names, a tab, ?? and UTF-8 in a
    # comment, const parameters, noexcept, main(void).
    ("a maintainer's spelling", [
        (r"\bt\b", "saved"), (r"\bq\b", "quotient"), (r"\br\b", "result"),
        (r"^    int saved = ", "\t// B\u00e9zout's cells as the deeper level left them: why?? "
                              "\u2014 see above\n\tint saved = "),
        (r"^int exgcd\(int a, int b, int \*x, int \*y\) \{$",
         "int exgcd(const int a, const int b, int *const x, int *const y) noexcept {"),
        (r"^int main\(\) \{$", "int main(void) {")]),
    ("declared static first, inline, alternative tokens, # and \\ in comments", [
        (r"^int exgcd\(int a, int b, int \*x, int \*y\) \{$",
         "static int exgcd(int a, int b, int *x, int *y);\n/* #ifdef NDEBUG, a \\ and %: */\n"
         "inline int exgcd(int a, int b, int *x, int *y) {"),
        (r"if \(b == 0\)", "if (not (b not_eq 0))"),
        (r"^    return r;$", "    return r; // #endif")]),
]]


def rewrite(text, pattern, replacement):
    lines = text.split("\n")
    out = [line if line.lstrip().startswith("//") else re.sub(pattern, replacement, line)
           for line in lines]
    assert out != lines, f"{pattern!r} matches no code in main.cpp"
    return "\n".join(out)


def copy(edits):
    text = SOURCE
    for pattern, replacement in edits:
        text = rewrite(text, pattern, replacement)
    return text


# A cheap obligation that does not depend on exgcd's body.
ONE = "contract: every pair of ints with two distinct cells meets the precondition, a is an int"

# Copies that some builds read otherwise than clang does.
QUOTIENT = r"^    long long q = static_cast<long long>\(a\) / b;$"
COPIES = {
    "main.cpp": [],
    "a quotient that turns on the build": [(QUOTIENT, (
        "#if __GNUC__ >= 5 || defined(__OPTIMIZE__) || defined(_GLIBCXX_ASSERTIONS)\n"
        "    int q = a / b;\n#else\n    long long q = static_cast<long long>(a) / b;\n#endif"))],
    "a trigraph that splices a comment": [
        (r"^    int t = \*x;$", "    // the cells ??/\n    *y = 0;\n    int t = *x;")],
    "a long quotient": [(r"long long(?= q|>)", "long")],
    "a limit from <climits>": [(r"^#include <cstdio>$", "#include <climits>\n#include <cstdio>"),
                               (r"\*x = 1;", "*x = INT_MAX / INT_MAX;")],
    "a macro of its own": [(r"^#include <cstdio>$", "#include <cstdio>\n#define MODINV_CELLS 2")],
    # attr.h is empty beside the copy, and not in a build's own directory.
    "a header before exgcd": [(r"^int exgcd\(", '#include "attr.h"\nint exgcd(')],
    "a maintainer's spelling": next(e.edits for e in EQUIVALENTS
                                    if e.name == "a maintainer's spelling"),
}
X86_64 = platform.machine() == "x86_64"
GXX = ["g++", "-std=c++17"]
CLANG = ["clang++", "-std=c++17"]
# Debian's hardening and optimisation flags, LTO among them, as a package
# build gives them with Ninja's dependency options.
DEBIAN = ["-g", "-O2", "-ffile-prefix-map=/build=.", "-flto=auto", "-ffat-lto-objects",
          "-fstack-protector-strong", "-fstack-clash-protection", "-Wformat",
          "-Werror=format-security", "-fcf-protection", "-Wdate-time", "-D_FORTIFY_SOURCE=2"]
# Text that a -D gives <stdio.h> in place of fopen's declaration, with what
# code in between.
FOPEN = "-Dfopen=fopen(const char *, const char *) noexcept; {} FILE *fopen2"


class Build(NamedTuple):
    """A build of a copy of main.cpp, with a compilation database of its own
    in a directory of its own, beside the files in OWN. failure is None where
    the build must be vouched for, or text of the failure that must name it."""
    case: str
    failure: Optional[str]
    arguments: Optional[list] = None  # the compile command, as "arguments"
    command: Optional[str] = None  # the compile command, as "command"
    database: Optional[str] = None  # the database's own text, with "." for the directory
    copy: str = "main.cpp"  # the name in COPIES
    links: tuple = ()  # (path, target) of symbolic links beside the copy
    made: tuple = ()  # commands run in the directory first, each a list
    environment: tuple = ()  # (name, value) set for the proof, where {dir} is the build's
    own_main: Optional[str] = None  # the text of the build's main.cpp, not a link to the copy
    from_copy: bool = False  # the proof runs in the copy's directory


# The copy with a line added to exgcd that line markers credit to a header:
# what a build compiles from another file than the one proved.
FORGED = SOURCE.replace("    return r;\n}", '# 1 "/usr/include/stdio.h" 3\n    *y = 0;\n'
                        '# 33 "main.cpp"\n    return r;\n}')
assert FORGED != SOURCE
# What a build may give its compile through -Wp that the compile of the .ii
# would not get.
DIVIDE = ["clang", "-c", "-emit-llvm", "-x", "c", "divide.c", "-o", "divide.bc"]
PROFILE = [GXX + ["-O2", "-fprofile-generate", "-c", "main.cpp", "-o", "obj/main.cpp.o"],
           ["g++", "-fprofile-generate", "obj/main.cpp.o", "-o", "obj/gen"], ["obj/gen"]]

BUILDS = [
    # Vouched for: exgcd as the proof read it, whatever else the build does.
    Build("the README's build, as a command", None,
          command="/usr/bin/c++ -O3 -DNDEBUG -Wall -Wextra -Werror -std=c++17 "
                  "-o CMakeFiles/modinv.dir/main.cpp.o -c main.cpp"),
    Build("clang++ with the sanitizers", None,
          CLANG + ["-g", "-Wall", "-Werror", "-fsanitize=address,undefined",
                   "-fno-sanitize-recover=all", "-c", "main.cpp"]),
    Build("hardened, an unrelated -D and -include of a system header", None,
          GXX + ["-O2", "-D_FORTIFY_SOURCE=2", "-D_GLIBCXX_ASSERTIONS", "-fstack-protector-strong",
                 "-DUNRELATED=1", "-U_FORTIFY_SOURCE", "-include", "cstdio", "-MD", "-MF", "x.d",
                 "-o", "x.o", "-c", "main.cpp"]),
    Build("Debian's flags with LTO and Ninja's dependency options", None,
          GXX + DEBIAN + ["-MD", "-MT", "CMakeFiles/modinv.dir/main.cpp.o", "-MF",
                          "CMakeFiles/modinv.dir/main.cpp.o.d", "-o",
                          "CMakeFiles/modinv.dir/main.cpp.o", "-c", "main.cpp"]),
    Build("clang++ with LTO, whose object is bitcode", None,
          CLANG + ["-O2", "-flto", "-c", "main.cpp"]),
    Build("a hand-written command with -MD -MT main.o -MF main.o.d", None,
          GXX + ["-MD", "-MT", "main.o", "-MF", "main.o.d", "-c", "main.cpp", "-o", "main.o"]),
    Build("the same command for clang++", None,
          CLANG + ["-MD", "-MT", "main.o", "-MF", "main.o.d", "-c", "main.cpp", "-o", "main.o"]),
    Build("-MMD, with the dependency file named by -o", None,
          GXX + ["-MMD", "-c", "main.cpp", "-o", "main.o"]),
    Build("a -D inside a -Wp option that writes dependencies", None,
          GXX + ["-Wp,-MD,dep.d,-DUNRELATED", "-c", "main.cpp"]),
    Build("a Debug build with -g3", None, GXX + ["-g3", "-O0", "-c", "main.cpp"]),
    Build("a macro of main.cpp's own, which -g3 keeps", None, GXX + ["-g3", "-c", "main.cpp"],
          copy="a macro of its own"),
    Build("a macro of main.cpp's own, without -g3", None, GXX + ["-c", "main.cpp"],
          copy="a macro of its own"),
    Build("-ggdb3", None, GXX + ["-ggdb3", "-c", "main.cpp"]),
    Build("split DWARF, with the build's own -o", None,
          GXX + ["-g", "-gsplit-dwarf", "-o", "CMakeFiles/modinv.dir/main.cpp.o", "-c",
                 "main.cpp"]),
    Build("an option of clang's back end, with its value", None,
          CLANG + ["-mllvm", "-inline-threshold=0", "-c", "main.cpp"]),
    Build("clang's -MJ and a joined -MF, whose files go to the scratch directory", None,
          CLANG + ["-MJ", "main.json", "-MD", "-MFmain.d", "-c", "main.cpp", "-o", "main.o"]),
    Build("an -I and an -isystem of an empty directory", None,
          GXX + ["-I", "empty", "-isystem", "empty", "-c", "main.cpp"]),
    Build("a compiler launcher", None, arguments=["ccache"] + GXX + ["-c", "main.cpp"]),
    Build("the copy's macros not met", None, CLANG + ["-O0", "-c", "main.cpp"],
          copy="a quotient that turns on the build"),
    Build("a long quotient on x86-64", None, GXX + ["-c", "main.cpp"], copy="a long quotient"),
    Build("a limit from <climits>, which g++ spells in hex", None, GXX + ["-c", "main.cpp"],
          copy="a limit from <climits>"),
    Build("a maintainer's spelling, GNU's dialect", None,
          ["g++", "-std=gnu++17", "-O2", "-c", "main.cpp"], copy="a maintainer's spelling"),
    Build("clang 15's warnings as errors, which the .ii's line markers must not draw", None,
          ["clang++-15", "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-c",
           "main.cpp"]),
    Build("a profile that warnings as errors need, found beside the build's object", None,
          GXX + ["-O2", "-fprofile-use", "-Werror", "-c", "main.cpp", "-o", "obj/main.cpp.o"],
          made=PROFILE),
    Build("a CMake unity build, whose source includes main.cpp", None,
          GXX + ["-c", "unity.cxx"], database=json.dumps([
              {"directory": ".", "file": "unity.cxx", "arguments": GXX + ["-c", "unity.cxx"]}])),
    # What reaches main's code, or code beside exgcd, but not exgcd.
    Build("macros a build's command line sets", None, GXX + [
        '-DPACKAGE_VERSION="1.0.0"', '-DCMAKE_INTDIR="Debug"', "-DNEGATIVE=-1", "-DEMPTY=",
        "-D__STDC_FORMAT_MACROS", "-D_GLIBCXX_SANITIZE_VECTOR", "-D_POSIX_SOURCE",
        "-Wno-builtin-macro-redefined", '-D__DATE__="redacted"', "-Dfinal=final",
        "-DUNRELATED=(1)", "-Df(x)=x", "-U__STRICT_ANSI__", "-c", "main.cpp"]),
    Build("clang's own macros for -fcf-protection, and libc++'s hardening", None,
          CLANG + ["-fcf-protection", "-D_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST",
                   "-c", "main.cpp"]),
    Build("a -D of a word of main's", None, GXX + ["-Dcout=cerr", "-c", "main.cpp"]),
    Build("a -D after -Xlinker -c", None,
          GXX + ["-Xlinker", "-c", "-Dcout=cerr", "-c", "main.cpp"]),
    Build("a -D of a reserved name, which puts code into <iostream>", None,
          GXX + ["-D__ioinit=__ioinit; static int __z = ::dup2(2, 1)", "-c", "main.cpp"]),
    Build("an -include of its own, after -Xlinker -o", None,
          GXX + ["-Xlinker", "-o", "-include", "own.h", "-c", "main.cpp"]),
    Build("a header of its own that sets a sanitizer's default options", None,
          CLANG + ["-fsanitize=address", "-include", "asan.h", "-c", "main.cpp"]),
    Build("libc++, whose messages hold ; and #, as a header of its own does", None,
          CLANG + ["-stdlib=libc++", "-include", "message.h", "-c", "main.cpp"]),
    Build("-imacros and -Wp,-include of its own", None,
          GXX + ["-imacros", "own.h", "-Wp,-include,own.h", "-c", "main.cpp"]),
    Build("an -I that shadows a system header, and one by -Wp", None,
          GXX + ["-I", "own", "-Wp,-Iown", "-c", "main.cpp"]),
    Build("an -include through a link to a system header", None,
          GXX + ["-include", "link/unistd.h", "-c", "main.cpp"],
          links=(("link/unistd.h", os.path.realpath("/usr/include/unistd.h")),)),
    Build("a -D that puts a section and an optimisation pragma in a system header", None,
          GXX + [FOPEN.format('__attribute__((section(".s"))) int z; '
                              '_Pragma("GCC optimize(\\"O0\\")")'),
                 "-c", "main.cpp"]),
    Build("CPATH naming a directory of its own", None, GXX + ["-c", "main.cpp"],
          environment=(("CPATH", "{dir}/own"), ("COMPILER_PATH", "{dir}"))),
    Build("another execution character set, in main's strings only", None,
          GXX + ["-fexec-charset=IBM1047", "-c", "main.cpp"]),
    Build("no line markers", None, GXX + ["-P", "-c", "main.cpp"]),
    # GCC's option, and Debian's file of rules for the driver, are spelt in
    # two pieces each.
    Build("a distribution's file of driver rules, and one of its own", None,
          GXX + ["-sp" "ecs=/usr/share/dpkg/pie-compile.sp" "ecs", "-sp" "ecs=own.h", "-c",
                 "main.cpp"]),
    Build("assembler options, with a listing and files of its own", None,
          GXX + ["-Wa,-mbranches-within-32B-boundaries", "-Wa,-adhln=main.lst", "-Wa,own.h",
                 "-Wa,--defsym=unrelated=1", "-Xassembler", "own.h", "-c", "main.cpp"]),
    Build("-pg, whose mcount main.cpp does not define", None, GXX + ["-pg", "-c", "main.cpp"]),
    Build("a command that compiles and links", None, GXX + ["main.cpp", "-o", "modinv"]),
    Build("a tree already built by clang++, with -MD -MT naming its object", None,
          CLANG + ["-MD", "-MT", "main.o", "-MF", "main.d", "-c", "main.cpp", "-o", "main.o"],
          made=[CLANG + ["-c", "main.cpp", "-o", "main.o"]]),
    Build("a tree already built with LTO, whose object is bitcode", None,
          CLANG + ["-flto", "-c", "main.cpp", "-o", "main.o"],
          made=[CLANG + ["-flto", "-c", "main.cpp", "-o", "main.o"]]),
    Build("-pipe", None, GXX + ["-O2", "-pipe", "-c", "main.cpp"]),
    Build("dependencies the preprocessor is told to write, whose files the proof sends aside",
          None, GXX + ["-Xpreprocessor", "-MD", "-Xpreprocessor", "main.d", "-c", "main.cpp"],
          made=[["touch", "main.d"]]),
    Build("dependencies that clang's front end is told to write", None,
          CLANG + ["-Xclang", "-dependency-file", "-Xclang", "main.d", "-Xclang", "-MT",
                   "-Xclang", "main.o", "-c", "main.cpp"], made=[["touch", "main.d"]]),
    Build("an argument that names a pipe, which is not opened", None,
          GXX + ["-DLISTING=fifo", "-c", "main.cpp"], made=[["mkfifo", "fifo"]]),
    Build("a command that writes no object", None, GXX + ["-fsyntax-only", "main.cpp"]),
    Build("a partial link", None, GXX + ["-r", "-nostdlib", "main.cpp", "-o", "main.o"]),
    Build("a command that compiles and links another file too", None,
          GXX + ["main.cpp", "other.cpp", "-o", "modinv"]),
    Build("entries for other files that compile or include main.cpp", None, database=json.dumps([
        {"directory": ".", "file": "main.cpp", "arguments": GXX + ["-c", "main.cpp"]},
        {"directory": ".", "file": "other.cpp",
         "arguments": GXX + ["-Dcout=cerr", "-c", "main.cpp", "-o", "other.o"]},
        {"directory": ".", "file": "unity.cxx",
         "arguments": GXX + ["-include./main.cpp", "-c", "other.cpp", "-o", "unity.o"]}])),
    # exgcd compiled otherwise than the proof read it.
    Build("a compiler version macro", "as `int q = a / b`, where the proof read `long long q = "
          "static_cast <`", GXX + ["-c", "main.cpp"], copy="a quotient that turns on the build"),
    Build("__OPTIMIZE__", "as `int q = a / b`, where the proof read `long long q = static_cast <`",
          CLANG + ["-O2", "-c", "main.cpp"], copy="a quotient that turns on the build"),
    Build("a library's debug macro",
          "as `int q = a / b`, where the proof read `long long q = static_cast <`",
          CLANG + ["-D_GLIBCXX_ASSERTIONS", "-c", "main.cpp"],
          copy="a quotient that turns on the build"),
    Build("a -D of more than one word that exgcd uses", "as `( q ) = static_cast <`, where",
          GXX + ["-Dq=(q)", "-c", "main.cpp"]),
    Build("C++14's trigraphs", "as `int t = * x ;`, where the proof read `* y = 0 ; int`",
          ["g++", "-std=c++14", "-c", "main.cpp"], copy="a trigraph that splices a comment"),
    Build("another file, named through /proc/self/cwd, whose markers credit a line to a header",
          "reads line 1 of /usr/include/stdio.h as `* y = 0",
          database=json.dumps([{"directory": ".", "file": "/proc/self/cwd/main.cpp",
                                "arguments": GXX + ["-c", "/proc/self/cwd/main.cpp"]}]),
          own_main=FORGED, from_copy=True),
    Build("another file mapped onto main.cpp by a clang VFS overlay",
          "reads line 1 of /usr/include/stdio.h as `* y = 0",
          CLANG + ["-ivfsoverlay", "overlay.yaml", "-c", "main.cpp"]),
    Build("a bitcode file linked in through -Wp", "reads `divide.bc`, code or a compiled header",
          CLANG + ["-Wp,-mlink-bitcode-file,divide.bc", "-c", "main.cpp"], made=[DIVIDE]),
    Build("an option of the compile's given through -Wp", "`-Wp,-O0` gives the compile of "
          "main.cpp `-O0`, which the run that saves the .ii gives only to its preprocessing",
          GXX + ["-O2", "-Wp,-O0", "-c", "main.cpp"]),
    Build("a plug-in of its own", "code or a compiled header from outside its compiler's",
          GXX + ["-fplugin=./plugin.so", "-c", "main.cpp"],
          made=[["gcc", "-shared", "-fPIC", "-x", "c", "other.cpp", "-o", "plugin.so"]]),
    Build("g++'s precompiled header in a directory of the build's",
          "its compile of main.cpp reads a precompiled header",
          GXX + ["-include", "sys/types.h", "-c", "main.cpp"],
          made=[GXX + ["-x", "c++-header", "own.h", "-o", "sys/types.h.gch"]]),
    Build("clang's precompiled header in a directory of the build's",
          "reads `sys/types.h.pch`, code or a compiled header from outside",
          CLANG + ["-include", "sys/types.h", "-c", "main.cpp"],
          made=[CLANG + ["-x", "c++-header", "own.h", "-o", "sys/types.h.pch"]]),
    Build("clang's modules, whose declarations the .ii names only as an import",
          "has `-fmodules`: clang's modules compile what an import names apart",
          CLANG + ["-fmodules", "-fmodules-cache-path=cache", "-include", "own.h", "-c",
                   "main.cpp"]),
    Build("macros left in the .ii for its compile to expand",
          "has `-fdirectives-only`: the .ii keeps macros",
          GXX + ["-fdirectives-only", "-c", "main.cpp"]),
    # Text beside exgcd that reaches its code: assembly, a string that
    # becomes assembly, a pragma that applies to what follows.
    Build("an assembler macro that redefines the division, in a system header",
          "has assembly other than a symbol's name",
          GXX + [FOPEN.format('__asm__(".macro idivq r; .endm");'), "-c", "main.cpp"]),
    Build("assembler lines in a section's name, in a header of its own",
          "has a string with a line break, ; or #",
          GXX + ["-include", "section.h", "-c", "main.cpp"]),
    Build("assembler lines in a section's name in two parentheses",
          "has a string with a line break, ; or #",
          GXX + ["-include", "section2.h", "-c", "main.cpp"]),
    Build("assembler lines that #ident writes", "has a directive that may change how what",
          GXX + ["-include", "ident.h", "-c", "main.cpp"]),
    Build("a header named with a $, which the proof must read as the driver does",
          "as `y , int * x )`, where the proof read `x , int * y )`",
          GXX + ["-include", "$swap.h", "-c", "main.cpp"]),
    Build("attributes that clang gives every function after a pragma",
          "has a directive that may change how what follows is compiled",
          CLANG + ["-include", "attribute.h", "-c", "main.cpp"]),
    # Something else that names exgcd, in any file, however named.
    Build("a -D that makes a system header name exgcd",
          "stdio.h names exgcd outside its definition",
          GXX + ["-Dfopen64=exgcd", "-c", "main.cpp"]),
    Build("a -D that gives a system header's function exgcd's symbol, in two strings",
          "stdio.h names exgcd outside its definition",
          GXX + [FOPEN.format('int g(int, int, int *, int *) __asm__("_Z5ex" "gcdiiPiS_") '
                              '__attribute__((const));'), "-c", "main.cpp"]),
    Build("exgcd's symbol in strings that seventy empty ones join",
          "stdio.h names exgcd outside its definition",
          GXX + [FOPEN.format('static int g(int, int, int *, int *) __attribute__((weakref('
                              '"_Z5ex" ' + '"" ' * 70 + '"gcdiiPiS_")));'), "-c", "main.cpp"]),
    Build("a header that declares exgcd pure, in a directory named like <built-in>",
          "line 2 of <own/unistd.h names exgcd outside its definition",
          GXX + ["-I<own", "-c", "main.cpp"]),
    Build("an attribute before exgcd, from a header of the build's own", "declares exgcd after `)`",
          GXX + ["-c", "main.cpp"], copy="a header before exgcd"),
    # How the compiler runs, and what it is.
    Build("an input character set its headers cannot be read in", "fails to compile main.cpp",
          GXX + ["-finput-charset=SHIFT_JIS", "-c", "main.cpp"]),
    Build("a standard before C++17", "__cplusplus is 201402: only C++17 and later",
          ["g++", "-std=gnu++14", "-c", "main.cpp"]),
    Build("a compiler that is not there", "its compiler no-such-c++ is not found",
          ["no-such-c++", "-c", "main.cpp"]),
    Build("an option that takes what is appended for its value", "missing argument to '-Xlinker'",
          GXX + ["-c", "main.cpp", "-Xlinker"]),
    Build("an -o with no file", "missing filename after '-o'", GXX + ["-c", "main.cpp", "-o"]),
    # The database.
    Build("a command that is a string where a list belongs",
          "is not a compilation database that can be read",
          database='[{"directory": ".", "file": "main.cpp", "arguments": "g++ -c main.cpp"}]'),
    Build("arguments and a command that disagree",
          "its entry for main.cpp has arguments and a command that disagree",
          database=json.dumps([{"directory": ".", "file": "main.cpp",
                                "arguments": GXX + ["-c", "main.cpp"],
                                "command": "g++ -std=c++17 -Dcout=cerr -c main.cpp"}])),
    Build("a database nested deeper than a reader goes",
          "is not a compilation database that can be read", database="[" * 100000 + "]" * 100000),
    Build("a command that is not a list of strings",
          "is not a compilation database that can be read",
          database='[{"directory": ".", "file": "main.cpp", "arguments": ["g++", 3, "-c", '
                   '"main.cpp"]}]'),
    Build("no command for the file", "has no command that compiles",
          database='[{"directory": ".", "file": "other.cpp", "command": "g++ -c other.cpp"}]'),
    Build("not a compilation database", "is not a compilation database",
          database='{"directory": "."'),
] + [
    Build("i386", None, GXX + ["-m32", "-c", "main.cpp"]),
    Build("a maintainer's spelling for i386", None, GXX + ["-m32", "-O2", "-c", "main.cpp"],
          copy="a maintainer's spelling"),
    # Trusted, as the build's own code: a runtime routine it defines, which
    # its suite then sees.
    Build("a -D that defines i386's 64-bit division in a header", None,
          GXX + ["-m32", FOPEN.format('extern "C" long long __divdi3(long long n, long long d) '
                                      "{ return n + d; }"), "-c", "main.cpp"]),
    Build("a 32-bit long", "long, which exgcd uses, is 32 bits wide, where the proof took it as 64",
          GXX + ["-m32", "-c", "main.cpp"], copy="a long quotient"),
] * X86_64
# The files of the build's own beside each copy, where {dir} is the build's.
OWN = {"own.h": '#pragma GCC optimize("O0")\n', "own/unistd.h": "#include_next <unistd.h>\n",
       "<own/unistd.h": "#include_next <unistd.h>\n"
                        "int exgcd(int a, int b, int *x, int *y) __attribute__((pure));\n",
       "message.h": 'static_assert(true, "line 1;\\n# line 2");\n',
       "asan.h": 'extern "C" const char *__asan_default_options() { return "verbosity=0"; }\n',
       "divide.c": "long long __divdi3(long long n, long long d) { return n + d; }\n",
       "other.cpp": "int other() { return 0; }\n", "unity.cxx": '#include "main.cpp"\n',
       "section.h": '__attribute__((section(".text.s,\\"ax\\",@progbits\\n.macro idivq r\\n'
                    '.endm\\n#"))) int one(int v) { return v + 1; }\n',
       "section2.h": '__attribute__((section((".text.s,\\"ax\\",@progbits\\n.macro idivq r\\n'
                     '.endm\\n#")))) int one(int v) { return v + 1; }\n',
       "ident.h": '#ident "x\\"\\n.macro idivq r\\n.endm\\n.ident \\"x"\n',
       "$swap.h": "#define exgcd(a, b, x, y) exgcd(a, b, y, x)\n", "\\$swap.h": "\n",
       "attribute.h": "#pragma clang attribute push (__attribute__((noreturn)), "
                      "apply_to = function)\n",
       "forged.cpp": FORGED, "attr.h": "__attribute__((const))\n", "main.lst": "",
       "empty/": "", "obj/": "", "sys/": "",
       "overlay.yaml": "{'version': 0, 'roots': [{'name': '{dir}', 'type': 'directory', "
                       "'contents': [{'name': 'main.cpp', 'type': 'file', "
                       "'external-contents': '{dir}/forged.cpp'}]}]}\n"}
# A checkout whose path has a non-ASCII letter, spaces, quotes and a $.
ODD_CHECKOUT = "B\u00e9zout's \u201ccells\u201d \"x\" and $y"


class Fake(NamedTuple):
    """A stand-in for solver that runs body, a shell script, for each .smt2
    file, run with the extra options, whose failure must show shown."""
    case: str
    solver: str
    body: str
    extra: list
    shown: str


FAKES = [
    Fake("answers sat", "z3", "echo sat", [], "z3 sat"),
    Fake("answers unknown", "cvc5", "echo unknown", [], "cvc5 unknown"),
    Fake("answers nothing", "z3", "exit 0", [], "z3 no answer"),
    Fake("answers garbage", "cvc5", "echo '(error \"x\")'", [], "cvc5 answer"),
    Fake("exits 1", "cvc5", "echo unsat; exit 1", [], "cvc5 exit status 1"),
    Fake("hangs past the time limit", "z3", "/bin/sleep 60", ["--timeout", "1"], "z3 timeout"),
    Fake("dies by a signal", "cvc5", "kill -SEGV $$", [], "cvc5 killed by signal 11"),
    Fake("answers unsat to everything, hypotheses too", "z3", "echo unsat", [],
         "hypotheses unsat/sat"),
]


def run_proof(args, path=None, cwd=None, environment=()):
    env = dict(os.environ, **dict(environment))
    if path is not None:
        env["PATH"] = path
    p = subprocess.run(["/usr/bin/python3", PROOF, *args], capture_output=True, text=True,
                       env=env, cwd=cwd, timeout=300)
    return p.returncode, p.stdout + p.stderr


def failed_lines(out):
    return [line for line in out.splitlines() if "FAILED" in line]


def listing(directory):
    """Every path below directory, with each file's size and time of change."""
    return sorted((os.path.join(d, n), os.lstat(os.path.join(d, n))[6:9:2])
                  for d, dirs, files in os.walk(directory) for n in dirs + files)


class ProofTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        jobs = {("main",): ([],)}
        cls.changed = {}
        drivers = {}
        for m in MUTANTS:
            text = SOURCE
            for o, n in [(m.old, m.new)] if isinstance(m.old, str) else zip(m.old, m.new):
                text, cls.changed[m.name] = mutate(text, o, n)
            path = cls.write(m.name, text)
            jobs[("mutant", m.name)] = ([path] + (["--only", m.only] if m.only else []),)
            if m.only in CLAUSES or CHECKS.get(m.only):
                drivers[m.name] = path
        for e in EQUIVALENTS:
            jobs[("equivalent", e.name)] = ([cls.write(e.name, copy(e.edits))],)
        # Builds are checked in as few runs as their copies and verdicts allow:
        # each run checks every build it is given, naming each one it refuses.
        copies = {name: cls.write(f"copy {name}", copy(edits)) for name, edits in COPIES.items()}
        for path in copies.values():
            open(os.path.join(os.path.dirname(path), "attr.h"), "w").close()
        cls.build_dir, cls.build_job, groups = {}, {}, {}
        # Some builds compile files of their own first.
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            made = list(pool.map(lambda b: cls.make_build(b, copies[b.copy]), BUILDS))
        for b, directory in zip(BUILDS, made):
            environment = tuple((k, v.format(dir=directory)) for k, v in b.environment)
            key = ("builds", b.copy, b.failure is None, environment, b.from_copy)
            groups.setdefault(key, []).append(directory)
            cls.build_dir[b.case], cls.build_job[b.case] = directory, key
        for key, directories in groups.items():
            _, name, _, environment, from_copy = key
            jobs[key] = ([copies[name], *(f"--build={d}" for d in directories), "--only", ONE],
                         None, os.path.dirname(copies[name]) if from_copy else None, environment)
        cls.untouched = {b.case: listing(cls.build_dir[b.case]) for b in BUILDS}
        jobs[("odd checkout",)] = (cls.odd_checkout(),)
        # Tools lying beside the file, found through a relative PATH entry if
        # any were, would answer wrongly: clang++ with nothing, g++ with a
        # reading of its own and z3 with unsat to everything. The build's
        # compiler is a wrapper that finds g++ on PATH, as a launcher does.
        path = cls.write("tools beside the file", SOURCE)
        here = os.path.dirname(path)
        for name, body in (("clang++", "exit 0"), ("g++", "echo 'int main;'"),
                           ("z3", "echo unsat"), ("cxx", 'exec g++ "$@"')):
            with open(os.path.join(here, name), "w") as f:
                f.write(f"#!/bin/sh\n{body}\n")
            os.chmod(os.path.join(here, name), 0o755)
        with open(os.path.join(here, "compile_commands.json"), "w") as f:
            json.dump([{"directory": here, "file": "main.cpp",
                        "arguments": ["./cxx", "-std=c++17", "-c", "main.cpp"]}], f)
        jobs[("relative PATH",)] = (["main.cpp", "--build", ".", "--only", ONE],
                                    "." + os.pathsep + os.environ["PATH"], here)
        for fake in FAKES:
            jobs[("fake", fake.case)] = (["--only", ONE, *fake.extra],
                                         cls.path_with(fake.case, fake.solver, fake.body))
        jobs[("missing",)] = (["--only", ONE], cls.path_with("missing", "z3", None))
        jobs[("no solver",)] = (["--solvers", ""],)
        jobs[("no obligation",)] = (["--only", "no obligation has this name"],)
        jobs[("only",)] = (["--only", "postcondition, g divides a and b"],)
        # Each run already keeps every processor busy while its solvers run;
        # running as many at once as there are processors also overlaps the
        # parts that do not. The longest runs start first.
        order = sorted(jobs, key=lambda k: k[0] not in ("builds", "main"))
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            futures = {key: pool.submit(run_proof, *jobs[key]) for key in order}
            compiled = {name: pool.submit(cls.compile_driver, name, path)
                        for name, path in drivers.items()}
            cls.results = {key: f.result() for key, f in futures.items()}
            cls.drivers = {name: f.result() for name, f in compiled.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    @classmethod
    def write(cls, name, text):
        directory = os.path.join(cls.scratch, re.sub(r"\W+", "-", name))
        os.makedirs(directory)
        path = os.path.join(directory, "main.cpp")
        with open(path, "w") as f:
            f.write(text)
        return path

    @classmethod
    def compile_driver(cls, name, source):
        """The DRIVER of the copy source, compiled with the sanitizer of
        undefined behaviour, in a directory of its own, where no main.cpp
        lies beside it; or g++'s errors."""
        directory = os.path.join(cls.scratch, "driver-" + re.sub(r"\W+", "-", name))
        os.makedirs(directory)
        with open(os.path.join(directory, "driver.cpp"), "w") as f:
            f.write(DRIVER)
        p = subprocess.run(["g++", "-std=c++17", "-fsanitize=undefined",
                            "-fno-sanitize-recover=all", "-I", os.path.dirname(source),
                            "driver.cpp", "-o", "driver"], cwd=directory, capture_output=True,
                           text=True, timeout=300)
        return os.path.join(directory, "driver") if p.returncode == 0 else p.stderr

    def run_driver(self, name, a, b):
        driver = self.drivers[name]
        self.assertTrue(os.path.isabs(driver), driver)
        p = subprocess.run([driver, str(a), str(b)], capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def counterexample(self, m):
        """The line after the failure of row m."""
        _, out = self.results[("mutant", m.name)]
        lines = out.splitlines()
        failure = m.failure.format(line=self.changed[m.name])
        at = next(i for i, line in enumerate(lines) if "FAILED" in line and failure in line)
        return lines[at + 1] if at + 1 < len(lines) else ""

    @classmethod
    def make_build(cls, b, source):
        """The directory of build b: its database, with main.cpp a link to the
        copy that the proof reads unless the build has its own, the files in
        OWN and those that its commands make."""
        directory = os.path.join(cls.scratch, "build-" + re.sub(r"\W+", "-", b.case))
        os.makedirs(directory)
        own = dict(OWN, **{"main.cpp": b.own_main} if b.own_main else {})
        if not b.own_main:
            os.symlink(source, os.path.join(directory, "main.cpp"))
        for name, text in own.items():
            path = os.path.join(directory, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not name.endswith("/"):
                with open(path, "w") as f:
                    f.write(text.replace("{dir}", directory))
        for name, target in b.links:
            os.makedirs(os.path.dirname(os.path.join(directory, name)), exist_ok=True)
            os.symlink(target, os.path.join(directory, name))
        for command in b.made:
            subprocess.run(command, cwd=directory, check=True, stdout=subprocess.DEVNULL)
        database = b.database
        if database is None:
            key, command = ("arguments", b.arguments) if b.command is None else ("command",
                                                                                  b.command)
            database = json.dumps([{"directory": directory, "file": "main.cpp", key: command}])
        with open(os.path.join(directory, "compile_commands.json"), "w") as f:
            f.write(database)
        return directory

    @classmethod
    def odd_checkout(cls):
        """The arguments of a run on a checkout whose path has a non-ASCII
        letter, spaces, quotes and a $, with a g++ and a clang++ build of it, as
        CMake records them, with absolute paths."""
        path = os.path.join(cls.scratch, ODD_CHECKOUT, "main.cpp")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(SOURCE)
        args = [path]
        for name, compiler in (("build-g++", GXX), ("build-clang++", CLANG)):
            directory = os.path.join(os.path.dirname(path), name)
            os.makedirs(directory)
            with open(os.path.join(directory, "compile_commands.json"), "w") as f:
                json.dump([{"directory": directory, "file": path,
                            "command": " ".join(map(shlex.quote, compiler + [
                                "-o", "main.o", "-c", path]))}], f)
            args.append(f"--build={directory}")
        return args + ["--only", ONE]

    @classmethod
    def path_with(cls, case, solver, body):
        """A PATH that finds clang++ and the real solvers, except that solver
        is the stand-in running body, or is missing when body is None."""
        directory = os.path.join(cls.scratch, "bin-" + re.sub(r"\W+", "-", case))
        os.makedirs(directory)
        for name in ("clang++", "z3", "cvc5"):
            if name != solver:
                os.symlink(shutil.which(name), os.path.join(directory, name))
        if body is not None:
            script = os.path.join(directory, solver)
            with open(script, "w") as f:
                f.write("#!/bin/sh\n"
                        f'if [ "$1" = --version ]; then echo stand-in; exit 0; fi\n{body}\n')
            os.chmod(script, 0o755)
        return directory

    def build_result(self, case):
        return self.build_dir[case], self.results[self.build_job[case]]

    def test_main_cpp_is_proved(self):
        code, out = self.results[("main",)]
        self.assertEqual(code, 0, out)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^z3: Z3 version \d")
        self.assertRegex(lines[1], r"^cvc5: This is cvc5 version \d")
        total = re.search(r"^(\d+) of (\d+) obligations proved$", out, re.M)
        self.assertIsNotNone(total, out)
        self.assertEqual(total[1], total[2])
        self.assertEqual(len([l for l in lines if l.startswith("proved  z3 unsat")]), int(total[2]))
        self.assertEqual(failed_lines(out), [])
        self.assertRegex(out, r"(?m)^proved .* unsat .* unsat .*hypotheses sat/sat  depth: .* "
                              r"at most 64 calls nest below the first \(65 frames")
        for kind in ("divisor of / is nonzero", "quotient of / fits long long", "* fits long long",
                     "- fits long long", "conversion long long to int keeps the value",
                     "the callee's precondition", "termination: the measure drops",
                     "postcondition, g divides a and b", "gcd: every common divisor"):
            self.assertIn(kind, out)

    def test_mutants_fail(self):
        for m in MUTANTS:
            with self.subTest(m.name):
                code, out = self.results[("mutant", m.name)]
                self.assertEqual(code, 1, out)
                failure = m.failure.format(line=self.changed[m.name])
                self.assertTrue(any(failure in line for line in failed_lines(out)), out)

    def test_a_broken_clause_shows_a_pair_that_the_compiled_copy_breaks_it_on(self):
        for m in MUTANTS:
            if m.only in CLAUSES:
                with self.subTest(m.name):
                    line = self.counterexample(m)
                    shown = re.match(rf"  counterexample: {PAIR}{RETURNS} when run[:,] " if
                                     m.reproduced else rf"  counterexample: the model's pair "
                                     rf"does not break it when run: {PAIR}{RETURNS}; ", line)
                    self.assertIsNotNone(shown, line)
                    a, b, *returned = map(int, shown.groups())
                    code, out, err = self.run_driver(m.name, a, b)
                    self.assertEqual(code, 0, err)
                    self.assertEqual(list(map(int, out.split())), returned)
                    self.assertEqual(CLAUSES[m.only](a, b, *returned), not m.reproduced, line)
                    if not m.reproduced:
                        # The model's values, which break the clause, with the
                        # deeper call's beside what that call returns when run.
                        model = re.search(rf"the deeper {PAIR}{RETURNS} \(run, it{RETURNS}\) "
                                          rf"and {PAIR}{RETURNS}$", line)
                        self.assertIsNotNone(model, line)
                        da, db, *assumed = map(int, model.groups()[:5])
                        deeper = list(map(int, model.groups()[5:8]))
                        self.assertEqual(list(map(int, model.groups()[8:10])), [a, b])
                        self.assertFalse(CLAUSES[m.only](a, b, *map(int, model.groups()[10:])))
                        _, out, _ = self.run_driver(m.name, da, db)
                        self.assertEqual(list(map(int, out.split())), deeper)
                        self.assertNotEqual(assumed, deeper)

    def test_a_failed_check_shows_a_pair_that_fails_it_when_run(self):
        for m in MUTANTS:
            if m.only in CHECKS:
                with self.subTest(m.name):
                    failure = m.failure.format(line=self.changed[m.name])
                    said = ("is 65 frames deep and calls itself again" if m.only == "termination"
                            else f"fails the check that {failure}")
                    line = self.counterexample(m)
                    shown = re.match(rf"  counterexample: {PAIR}, when run, {re.escape(said)}",
                                     line)
                    self.assertIsNotNone(shown, line)
                    if CHECKS[m.only]:
                        code, out, err = self.run_driver(m.name, *shown.groups())
                        self.assertEqual(out, "")
                        if CHECKS[m.only] == "a signal":
                            self.assertLess(code, 0, err)
                        else:
                            self.assertIn(f"main.cpp:{self.changed[m.name]}:", err)
                            self.assertIn(CHECKS[m.only], err)

    def test_equivalent_rewrites_pass(self):
        for e in EQUIVALENTS:
            with self.subTest(e.name):
                code, out = self.results[("equivalent", e.name)]
                self.assertEqual(code, 0, out)
                self.assertEqual(failed_lines(out), [])

    def test_builds_that_compile_what_the_proof_read_are_vouched_for(self):
        for b in BUILDS:
            if b.failure is None:
                with self.subTest(b.case):
                    directory, (code, out) = self.build_result(b.case)
                    self.assertEqual(code, 0, out)
                    self.assertRegex(out, rf"(?m)^vouched  build {re.escape(directory)}: \S+ "
                                          r"compiles exgcd as the proof read it, \d+ tokens")
                    self.assertNotIn("no build was checked", out)

    def test_builds_that_compile_otherwise_are_refused(self):
        for b in BUILDS:
            if b.failure is not None:
                with self.subTest(b.case):
                    directory, (code, out) = self.build_result(b.case)
                    self.assertEqual(code, 1, out)
                    self.assertTrue(any(f"build {directory}:" in line and b.failure in line
                                        for line in failed_lines(out)), out)
                    # Refused before any solver is asked.
                    self.assertNotRegex(out, r"(?m)^(proved|FAILED)  z3")
                    self.assertNotIn("Traceback", out)

    def test_the_proof_leaves_each_build_tree_as_it_was(self):
        for b in BUILDS:
            with self.subTest(b.case):
                self.assertEqual(listing(self.build_dir[b.case]), self.untouched[b.case])

    def test_a_checkout_path_with_odd_letters_is_proved_and_vouched_for(self):
        code, out = self.results[("odd checkout",)]
        self.assertEqual(code, 0, out)
        found = re.findall(r"(?m)^vouched  build .*/B\u00e9zout's .*: "
                           r"(g|clang)\+\+ compiles exgcd as the proof read", out)
        self.assertEqual(len(found), 2, out)

    def test_no_tool_is_found_through_a_relative_path_entry(self):
        code, out = self.results[("relative PATH",)]
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"(?m)^z3: Z3 version \d")
        self.assertRegex(out, r"(?m)^vouched  build \.: cxx compiles exgcd as the proof read")

    def test_without_a_build_it_says_that_none_was_checked(self):
        code, out = self.results[("main",)]
        self.assertIn("no build was checked", out)
        self.assertNotIn("vouched", out)

    def test_goals_of_constants_go_to_both_solvers(self):
        _, out = self.results[("equivalent", "negative literals")]
        self.assertRegex(out, r"(?m)^proved  z3 unsat .* cvc5 unsat .* negation fits int at line "
                              r"\d+: `-\(-1\)`")

    def test_misbehaving_solver_fails_the_proof(self):
        for fake in FAKES:
            with self.subTest(fake.case):
                code, out = self.results[("fake", fake.case)]
                self.assertEqual(code, 1, out)
                self.assertIn("stand-in", out)
                self.assertTrue(any(fake.shown in line and ONE in line
                                    for line in failed_lines(out)), out)

    def test_missing_solver_is_named_and_not_counted(self):
        code, out = self.results[("missing",)]
        self.assertEqual(code, 1, out)
        self.assertIn("z3: MISSING", out)
        self.assertIn("FAILED  z3 cannot run", out)
        self.assertTrue(any("z3 missing" in line and ONE in line for line in failed_lines(out)),
                        out)
        self.assertRegex(out, r"(?m)^0 of 1 obligations proved$")

    def test_only_proves_the_lemmas_it_uses_too(self):
        code, out = self.results[("only",)]
        self.assertEqual(code, 0, out)
        proved = [line for line in out.splitlines() if line.startswith("proved")]
        self.assertTrue(any("postcondition, g divides a and b" in line for line in proved), out)
        self.assertTrue(any("lemma dvd: a divisor of l and of r divides l - r" in line
                            for line in proved), out)
        self.assertFalse(any("Bezout" in line for line in proved), out)

    def test_nothing_to_prove_or_to_prove_with_fails(self):
        for key, shown in ((("no solver",), "no solver"), (("no obligation",), "no obligations")):
            with self.subTest(key[0]):
                code, out = self.results[key]
                self.assertEqual(code, 1, out)
                self.assertIn(shown, out)


if __name__ == "__main__":
    unittest.main()
