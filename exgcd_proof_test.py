#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs exgcd_proof.py on main.cpp, on broken and on equivalent copies of its
exgcd, on builds of its own that read a copy alike or otherwise, and with
stand-in solvers that misbehave, and checks each verdict.

Usage: /usr/bin/python3 exgcd_proof_test.py
"""

import concurrent.futures
import json
import os
import platform
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROOF = os.path.join(HERE, "exgcd_proof.py")
with open(os.path.join(HERE, "main.cpp")) as f:
    SOURCE = f.read()

# (name, what main.cpp has, what the copy has instead, the obligations to
# prove or None for all, text of the failure that must be reported, where
# {line} is the line changed). A tuple of texts makes several changes, in
# order; {line} is then the last one's. A copy whose failing obligation is known is
# proved with --only set to it: that is enough to fail the whole proof, and
# keeps the run short.
BEZOUT = "postcondition, Bezout"
NARROWED = "conversion long long to int keeps the value"
MUTANTS = [
    # Results change; the tests of the binary would see these.
    ("t + q * *y", "t - q * *y", "t + q * *y", BEZOUT, BEZOUT),
    ("*x keeps the deeper *x", "*x = *y;", "*x = *x;", BEZOUT, BEZOUT),
    ("cells swapped in the call", "x, y);", "y, x);", BEZOUT, BEZOUT),
    ("base case leaves (0, 0)", "*x = 1;", "*x = 0;", "postcondition, b == 0",
     "postcondition, b == 0 leaves cells (1, 0) and returns a, at line"),
    ("base case returns b", "return a;", "return b;", "postcondition, g divides",
     "postcondition, g divides a and b, at line {line}"),
    ("result off by one", "return r;", "return r - 1;", BEZOUT, BEZOUT),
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
     "int main() {", None, "clang++ warns: identifier '__divdi3' is reserved"),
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
]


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


# Each copy holds several rewrites that keep exgcd's meaning, and must pass.
# (pattern, replacement) as for re.sub, applied to every line but comments.
EQUIVALENTS = [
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
]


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
    "a maintainer's spelling": dict(EQUIVALENTS)["a maintainer's spelling"],
}
# Files of the build's own beside each copy, and beside the copy of the
# case named.
OWN = {"own.h": "", "own/unistd.h": "#include_next <unistd.h>\n"}
OWN_IN = {"a precompiled header beside the file": {"cstdio.gch": ""},
          # A precompiled header would be looked for beside the link.
          "an -include through a link to a system header": {"link/unistd.h": os.path.realpath(
              "/usr/include/unistd.h")}}
X86_64 = platform.machine() == "x86_64"
GXX = ["g++", "-std=c++17"]
CLANG = ["clang++", "-std=c++17"]
# (case, copy, the compile command of main.cpp in the row's own compilation
# database, or the database's text itself, and None where the build must be
# vouched for, or the text of its failure). A list is given as "arguments",
# a string as "command".
BUILDS = [
    ("the README's build, as a command", "main.cpp",
     "/usr/bin/c++ -O3 -DNDEBUG -Wall -Wextra -Werror -std=c++17 "
     "-o CMakeFiles/modinv.dir/main.cpp.o -c main.cpp", None),
    ("clang++ with the sanitizers", "main.cpp",
     CLANG + ["-g", "-Wall", "-Werror", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
              "-c", "main.cpp"], None),
    ("hardened, an unrelated -D and -include of a system header", "main.cpp",
     GXX + ["-O2", "-D_FORTIFY_SOURCE=2", "-D_GLIBCXX_ASSERTIONS", "-fstack-protector-strong",
            "-DUNRELATED=1", "-include", "cstdio", "-MD", "-MF", "x.d", "-o", "x.o", "-c",
            "main.cpp"], None),
    ("a compiler launcher", "main.cpp", ["ccache"] + GXX + ["-c", "main.cpp"], None),
    ("the copy's macros not met", "a quotient that turns on the build",
     CLANG + ["-O0", "-c", "main.cpp"], None),
    ("a long quotient on x86-64", "a long quotient", GXX + ["-c", "main.cpp"], None),
    ("a limit from <climits>, which g++ spells in hex", "a limit from <climits>",
     GXX + ["-c", "main.cpp"], None),
    ("a maintainer's spelling, GNU's dialect", "a maintainer's spelling",
     ["g++", "-std=gnu++17", "-O2", "-c", "main.cpp"], None),
    ("a compiler version macro", "a quotient that turns on the build", GXX + ["-c", "main.cpp"],
     "as `int q = a / b`, where the proof read `long long q = static_cast <`"),
    ("__OPTIMIZE__", "a quotient that turns on the build", CLANG + ["-O2", "-c", "main.cpp"],
     "as `int q = a / b`, where the proof read `long long q = static_cast <`"),
    ("a library's debug macro", "a quotient that turns on the build",
     CLANG + ["-D_GLIBCXX_ASSERTIONS", "-c", "main.cpp"],
     "as `int q = a / b`, where the proof read `long long q = static_cast <`"),
    ("a -D that redefines a word of exgcd", "main.cpp", GXX + ["-Dq=(q)", "-c", "main.cpp"],
     "as `( q ) = static_cast <`, where the proof read `q = static_cast < long long`"),
    ("a -D that makes a system header name exgcd", "main.cpp",
     GXX + ["-Dfopen=exgcd", "-c", "main.cpp"], "stdio.h has `exgcd`"),
    ("C++14's trigraphs", "a trigraph that splices a comment",
     ["g++", "-std=c++14", "-c", "main.cpp"], "as `\"#\" splice ok`, not as clang reads C++17"),
    ("another input character set", "main.cpp",
     GXX + ["-finput-charset=SHIFT_JIS", "-c", "main.cpp"], "failure to convert SHIFT_JIS"),
    ("a -I, where a precompiled header of the build's own may lie", "main.cpp",
     GXX + ["-I", "own", "-c", "main.cpp"], "`-I`: an option that may make"),
    ("a -I given to the preprocessor by -Wp", "main.cpp", GXX + ["-Wp,-Iown", "-c", "main.cpp"],
     "`-Wp,-Iown`: an option that may make"),
    ("an -include through a link to a system header", "main.cpp",
     GXX + ["-include", "link/unistd.h", "-c", "main.cpp"],
     "link/unistd.h, which is not a system header of its compiler's"),
    ("a precompiled header beside the file", "main.cpp",
     GXX + ["-include", "cstdio", "-c", "main.cpp"], "cstdio.gch is a precompiled header"),
    ("an option that takes -E for its value", "main.cpp", GXX + ["-c", "main.cpp", "-Xlinker"],
     "fails"),
    ("an -include of its own", "main.cpp", GXX + ["-include", "own.h", "-c", "main.cpp"],
     "own.h, which is not a system header of its compiler's"),
    ("a standard before C++17", "main.cpp", ["g++", "-std=gnu++14", "-c", "main.cpp"],
     "__cplusplus is 201402: only C++17 and later"),
    ("a width macro redefined", "main.cpp", GXX + ["-D__SIZEOF_LONG_LONG__=8", "-c", "main.cpp"],
     "`-D__SIZEOF_LONG_LONG__=8`: an option that may make"),
    ("a file of driver rules, which can add options unless -E is given", "main.cpp",
     GXX + ["-sp" "ecs=own.h", "-c", "main.cpp"], "own.h`: an option that may make"),
    ("a -D that puts assembly in a system header", "main.cpp",
     GXX + ['-Dfopen=fopen(const char *, const char *) noexcept; inline void h() { if (1) '
            '__asm__(".macro idivq r; .endm"); } FILE *fopen2', "-c", "main.cpp"],
     "stdio.h has `__asm__`: a name of exgcd's, assembly"),
    ("a -D that gives a system header's function exgcd's symbol", "main.cpp",
     GXX + ['-Dfopen=fopen(const char *, const char *) noexcept; int g(int, int, int *, int *) '
            '__asm__("_Z5ex" "gcdiiPiS_") __attribute__((const)); FILE *fopen2', "-c", "main.cpp"],
     "stdio.h has `__asm__`: a name of exgcd's, assembly"),
    ("a file of its own for the assembler to read first", "main.cpp",
     GXX + ["-Wa,own.h", "-c", "main.cpp"], "`-Wa,own.h`: an option that may make"),
    ("-pg, which calls an mcount that main.cpp may define", "main.cpp",
     GXX + ["-pg", "-c", "main.cpp"], "`-pg`: an option that may make"),
    ("a -D that puts a section's name in a system header", "main.cpp",
     GXX + ['-Dfopen=fopen(const char *, const char *) noexcept; __attribute__((section(".s"))) '
            'int z; FILE *fopen2', "-c", "main.cpp"], "stdio.h has `section`"),
    ("a command that links", "main.cpp", GXX + ["main.cpp", "-o", "modinv"],
     "does not stop at an object file"),
    ("a database nested deeper than a reader goes", "main.cpp", "[" * 100000 + "]" * 100000,
     "is not a compilation database that can be read"),
    ("a -D that puts a pragma in a system header", "main.cpp",
     CLANG + ['-Dfopen=fopen(const char *, const char *); _Pragma("clang attribute push('
              '__attribute__((noreturn)), apply_to = function)") FILE *fopen2', "-c", "main.cpp"],
     "stdio.h has `#pragma`: a name of exgcd's, assembly"),
    ("an -o with no file", "main.cpp", GXX + ["-c", "main.cpp", "-o"],
     "`-o`: an option that may make"),
    ("a command that is not a list of strings", "main.cpp", '[{"directory": ".", '
     '"file": "main.cpp", "arguments": ["g++", 3, "-c", "main.cpp"]}]',
     "is not a compilation database that can be read"),
    ("no line markers", "main.cpp", GXX + ["-P", "-c", "main.cpp"], "names no token"),
    ("a compiler that is not there", "main.cpp", ["no-such-c++", "-c", "main.cpp"],
     "its compiler no-such-c++ is not found"),
    ("no command for the file", "main.cpp", '[{"directory": ".", "file": "other.cpp", '
     '"command": "g++ -c other.cpp"}]', "has no command that compiles"),
    ("not a compilation database", "main.cpp", '{"directory": ".', "is not a compilation database"),
] + [
    ("i386", "main.cpp", GXX + ["-m32", "-c", "main.cpp"], None),
    ("a maintainer's spelling for i386", "a maintainer's spelling",
     GXX + ["-m32", "-O2", "-c", "main.cpp"], None),
    ("a 32-bit long", "a long quotient", GXX + ["-m32", "-c", "main.cpp"],
     "long, which exgcd uses, is 32 bits wide, where the proof took it as 64"),
] * X86_64

# Stand-in solvers: (case, solver replaced, shell body run for an .smt2 file,
# extra options, text that must show in the failure).
FAKES = [
    ("answers sat", "z3", "echo sat", [], "z3 sat"),
    ("answers unknown", "cvc5", "echo unknown", [], "cvc5 unknown"),
    ("answers nothing", "z3", "exit 0", [], "z3 no answer"),
    ("answers garbage", "cvc5", "echo '(error \"x\")'", [], "cvc5 answer"),
    ("exits 1", "cvc5", "echo unsat; exit 1", [], "cvc5 exit status 1"),
    ("hangs past the time limit", "z3", "/bin/sleep 60", ["--timeout", "1"], "z3 timeout"),
    ("dies by a signal", "cvc5", "kill -SEGV $$", [], "cvc5 killed by signal 11"),
    ("answers unsat to everything, hypotheses too", "z3", "echo unsat", [], "hypotheses unsat/sat"),
]


def run_proof(args, path=None, cwd=None):
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
    p = subprocess.run(["/usr/bin/python3", PROOF, *args], capture_output=True, text=True,
                       env=env, cwd=cwd, timeout=300)
    return p.returncode, p.stdout + p.stderr


def failed_lines(out):
    return [line for line in out.splitlines() if "FAILED" in line]


class ProofTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        jobs = {("main",): ([],)}
        cls.changed = {}
        for name, old, new, only, _ in MUTANTS:
            text = SOURCE
            for o, n in [(old, new)] if isinstance(old, str) else zip(old, new):
                text, cls.changed[name] = mutate(text, o, n)
            jobs[("mutant", name)] = ([cls.write(name, text)] + (["--only", only] if only else []),)
        for name, edits in EQUIVALENTS:
            text = SOURCE
            for pattern, replacement in edits:
                text = rewrite(text, pattern, replacement)
            jobs[("equivalent", name)] = ([cls.write(name, text)],)
        for case, name, command, _ in BUILDS:
            path = cls.write(f"build {case}", copy(COPIES[name]))
            directory = os.path.dirname(path)
            for own, text in {**OWN, **OWN_IN.get(case, {})}.items():
                os.makedirs(os.path.dirname(os.path.join(directory, own)), exist_ok=True)
                if text.startswith("/"):
                    os.symlink(text, os.path.join(directory, own))
                    continue
                with open(os.path.join(directory, own), "w") as f:
                    f.write(text)
            with open(os.path.join(directory, "compile_commands.json"), "w") as f:
                key = "arguments" if isinstance(command, list) else "command"
                f.write(command if command[0] in "[{" else json.dumps(
                    [{"directory": directory, "file": "main.cpp", key: command}]))
            jobs[("build", case)] = ([path, "--build", directory, "--only", ONE],)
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
        for case, solver, body, extra, _ in FAKES:
            jobs[("fake", case)] = (["--only", ONE, *extra], cls.path_with(case, solver, body))
        jobs[("missing",)] = (["--only", ONE], cls.path_with("missing", "z3", None))
        jobs[("no solver",)] = (["--solvers", ""],)
        jobs[("no obligation",)] = (["--only", "no obligation has this name"],)
        jobs[("only",)] = (["--only", "postcondition, g divides a and b"],)
        # Each run already keeps every processor busy while its solvers run;
        # running as many at once as there are processors also overlaps the
        # parts that do not.
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            futures = {key: pool.submit(run_proof, *value) for key, value in jobs.items()}
            cls.results = {key: f.result() for key, f in futures.items()}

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
        for name, _, _, _, failure in MUTANTS:
            with self.subTest(name):
                code, out = self.results[("mutant", name)]
                self.assertEqual(code, 1, out)
                failure = failure.format(line=self.changed[name])
                self.assertTrue(any(failure in line for line in failed_lines(out)), out)

    def test_equivalent_rewrites_pass(self):
        for name, _ in EQUIVALENTS:
            with self.subTest(name):
                code, out = self.results[("equivalent", name)]
                self.assertEqual(code, 0, out)
                self.assertEqual(failed_lines(out), [])

    def test_builds_that_read_the_file_alike_are_vouched_for(self):
        for case, _, _, failure in BUILDS:
            if failure is None:
                with self.subTest(case):
                    code, out = self.results[("build", case)]
                    self.assertEqual(code, 0, out)
                    self.assertRegex(out, r"(?m)^vouched  build .*: \S+ reads \d+ tokens of "
                                          r"main\.cpp as clang does")
                    self.assertNotIn("no build was checked", out)

    def test_builds_that_read_the_file_otherwise_are_refused(self):
        for case, _, _, failure in BUILDS:
            if failure is not None:
                with self.subTest(case):
                    code, out = self.results[("build", case)]
                    self.assertEqual(code, 1, out)
                    self.assertTrue(any(f"build {self.scratch}" in line and failure in line
                                        for line in failed_lines(out)), out)
                    # Refused before any solver is asked.
                    self.assertNotRegex(out, r"(?m)^(proved|FAILED)  z3")
                    self.assertNotIn("Traceback", out)

    def test_no_tool_is_found_through_a_relative_path_entry(self):
        code, out = self.results[("relative PATH",)]
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"(?m)^z3: Z3 version \d")
        self.assertRegex(out, r"(?m)^vouched  build \.: cxx reads \d+ tokens")

    def test_without_a_build_it_says_that_none_was_checked(self):
        code, out = self.results[("main",)]
        self.assertIn("no build was checked", out)
        self.assertNotIn("vouched", out)

    def test_goals_of_constants_go_to_both_solvers(self):
        _, out = self.results[("equivalent", "negative literals")]
        self.assertRegex(out, r"(?m)^proved  z3 unsat .* cvc5 unsat .* negation fits int at line "
                              r"\d+: `-\(-1\)`")

    def test_misbehaving_solver_fails_the_proof(self):
        for case, _, _, _, shown in FAKES:
            with self.subTest(case):
                code, out = self.results[("fake", case)]
                self.assertEqual(code, 1, out)
                self.assertIn("stand-in", out)
                self.assertTrue(any(shown in line and ONE in line for line in failed_lines(out)),
                                out)

    def test_missing_solver_fails_the_proof(self):
        code, out = self.results[("missing",)]
        self.assertEqual(code, 1, out)
        self.assertIn("z3: MISSING", out)
        self.assertTrue(any("z3 missing" in line for line in failed_lines(out)), out)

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
