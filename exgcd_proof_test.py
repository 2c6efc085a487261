#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs exgcd_proof.py on main.cpp, on broken and on equivalent copies of the
subject's exgcd (exgcd_proof_subject.cpp), and with stand-in solvers that
misbehave, and checks each verdict; and, with g++, that a broken copy does
on the pair of its counterexample what the proof says that it does when
run. build_reading_test.py checks the builds.

Usage: /usr/bin/python3 exgcd_proof_test.py
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from typing import Callable, NamedTuple, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
PROOF = os.path.join(HERE, "exgcd_proof.py")
# The copy that the rows break and rewrite, so that an edit of main.cpp
# leaves them as they were; only one row proves main.cpp itself.
with open(os.path.join(HERE, "exgcd_proof_subject.cpp")) as f:
    SUBJECT = f.read()


class Clause(NamedTuple):
    """Replays a counterexample that names a pair and what exgcd returns on
    it: the compiled copy must return that too, and holds, the clause as
    (a, b, g, x, y) -> bool, must be false of it; or, with kept, true of it
    and of the deeper pair the line names, where the model's values break
    it."""
    holds: Callable
    kept: bool = False


class Check(NamedTuple):
    """Replays a counterexample that says what the run of a pair does, said
    (by default, that it fails the check of the row's failure): the compiled
    copy, with the sanitizer of undefined behaviour, must show shows on it
    ("runtime error" at the row's line, or "a signal" as the stack runs out);
    None where g++ gives the operation a meaning of its own, as it does a
    narrowing conversion."""
    shows: Optional[str]
    said: Optional[str] = None


CHANGED = object()  # where a row's failure is shown: the line it changed last


class Mutant(NamedTuple):
    """A copy of the subject with edits made in order, each (old, new) in
    mutate's sense, which must fail on a line holding failure, shown at the
    line that begins with at (after its indentation), or at the line changed
    last; at None leaves where unchecked. A copy whose failing obligation
    is known is proved with only set to it: that fails the whole proof, and
    keeps the run short. replay says how its counterexample is checked."""
    name: str
    edits: list
    failure: str
    only: Optional[str] = None
    at: object = CHANGED
    replay: object = None


def bezout(a, b, g, x, y):
    return a * x + b * y == g


def base_case(a, b, g, x, y):
    return b != 0 or (x, y, g) == (1, 0, a)


def divides_both(a, b, g, x, y):
    return all(n == 0 if g == 0 else n % g == 0 for n in (a, b))


def small_y(a, b, g, x, y):
    return 2 * abs(y) <= max(2, abs(a))


BEZOUT = "postcondition, Bezout"
NARROWED = "conversion long long to int keeps the value"
DEF = "int exgcd(int a, int b, int *x, int *y) {"
MUTANTS = [
    # Results change; the tests of the binary would see these.
    Mutant(name="t + q * *y", edits=[("t - q * *y", "t + q * *y")], only=BEZOUT,
           failure=BEZOUT, at="return r;", replay=Clause(bezout)),
    Mutant(name="*x keeps the deeper *x", edits=[("*x = *y;", "*x = *x;")], only=BEZOUT,
           failure=BEZOUT, at="return r;", replay=Clause(bezout)),
    Mutant(name="cells swapped in the call", edits=[("x, y);", "y, x);")], only=BEZOUT,
           failure=BEZOUT, at="return r;", replay=Clause(bezout)),
    # Every other frame's result has the wrong sign.
    Mutant(name="the result negated", edits=[("return r;", "return -r;")], only=BEZOUT,
           failure=BEZOUT, replay=Clause(bezout)),
    Mutant(name="base case leaves (0, 0)", edits=[("*x = 1;", "*x = 0;")],
           only="postcondition, b == 0",
           failure="postcondition, b == 0 leaves cells (1, 0) and returns a, at `return a`",
           at="return a;", replay=Clause(base_case)),
    Mutant(name="base case negated", edits=[("return a;", "return -a;")],
           only="postcondition, b == 0", failure="postcondition, b == 0 leaves cells (1, 0)",
           replay=Clause(base_case)),
    Mutant(name="base case returns b", edits=[("return a;", "return b;")],
           only="postcondition, g divides", failure="postcondition, g divides a and b",
           replay=Clause(divides_both)),
    Mutant(name="result off by one", edits=[("return r;", "return r - 1;")], only=BEZOUT,
           failure=BEZOUT, replay=Clause(bezout)),
    # The model's pair rests on the cells that the deeper call's contract
    # promises, which this copy's own deeper call does not leave: run, every
    # call but the last leaves (0, 0), so no pair breaks the clause.
    Mutant(name="*y saved instead of *x", edits=[("int t = *x;", "int t = *y;")],
           only="postcondition, 2|*y|", failure="postcondition, 2|*y| <= max(2, |a|)",
           at="return r;", replay=Clause(small_y, kept=True)),
    Mutant(name="deeper call on (a, b)",
           edits=[("exgcd(b, static_cast<int>(a - q * b), x, y)", "exgcd(a, b, x, y)")],
           only="termination", failure="termination: the measure drops",
           replay=Check("a signal", said="is 65 frames deep and calls itself again")),
    # Every result the same where defined, but a value leaves its type.
    Mutant(name="int quotient", edits=[("long long q", "int q")], only=NARROWED,
           failure=NARROWED, replay=Check(None)),
    Mutant(name="quotient narrowed in the cell update",
           edits=[("t - q * *y", "t - static_cast<int>(q) * *y")], only=NARROWED,
           failure=f"{NARROWED} at `q`", replay=Check(None)),
    Mutant(name="quotient narrowed in the remainder",
           edits=[("a - q * b", "a - static_cast<int>(q) * b")], only=NARROWED,
           failure=f"{NARROWED} at `q`", replay=Check(None)),
    Mutant(name="division in int", edits=[("static_cast<long long>(a) / b", "a / b")],
           only="quotient", failure="quotient of / fits int", replay=Check("runtime error")),
    Mutant(name="remainder by %", edits=[("static_cast<int>(a - q * b)", "a % b")],
           only="quotient", failure="quotient of % fits int", replay=Check("runtime error")),
    Mutant(name="-b overflows for INT_MIN",
           edits=[("    if (b == 0) {", "    int c = -b;\n    if (c == 0) {")], only="negation",
           failure="negation fits int", replay=Check("runtime error")),
    Mutant(name="arithmetic that folds away", edits=[("*x = 1;", "*x = 1 + 0 * a;")],
           only="fits int", failure="the goal is true before any solver sees it"),
    # Outside the subset, or unsafe before any arithmetic.
    Mutant(name="cell read before written", edits=[("*x = 1;", "*x = *y;")],
           failure="*y is read before it is written"),
    Mutant(name="compound assignment", edits=[("*x = *y;", "*x += *y - *x;")],
           failure="CompoundAssignOperator is outside the proved subset"),
    Mutant(name="a pointer other than x or y", edits=[("x, y);", "x, x + 0);")],
           failure="+ on operands outside the proved subset"),
    Mutant(name="a cell read beside the call", edits=[("x, y);", "x, y) + 0 * *x;")],
           failure="a cell read in the same expression as a call"),
    Mutant(name="an assignment inside an expression",
           edits=[("int t = *x;", "int t = *x - (*x = *y) + *y;")],
           failure="an assignment inside a larger expression"),
    # Another function: its contract is not this one's. One of the same name,
    # a template or an overload, may win a call in some builds and not others.
    Mutant(name="the call goes to another function",
           edits=[(DEF, "int f(int a, int b, int *x, int *y) {\n    *x = a;\n    *y = b;\n"
                        "    return 0;\n}\n" + DEF), ("exgcd(b,", "f(b,")],
           failure="a call to anything but this exgcd itself"),
    Mutant(name="a template of the same name",
           edits=[(DEF, "template <class c>\nint exgcd(c a, int b, int *x, int *y) {\n"
                        "    *x = 0;\n    *y = 0;\n    return a + b;\n}\n" + DEF)],
           failure="FunctionTemplateDecl exgcd, another declaration of the name"),
    Mutant(name="an overload",
           edits=[("int main() {", "int exgcd(long long a, int b, int *x, int *y);\nint main() {")],
           failure="FunctionDecl exgcd, another declaration of the name"),
    Mutant(name="another namespace's exgcd",
           edits=[(DEF, "namespace n {\nint exgcd(int a, int b, int *x, int *y);\n}\n" + DEF)],
           failure="FunctionDecl exgcd, another declaration of the name",
           at="int exgcd(int a, int b, int *x, int *y);"),
    Mutant(name="a type that another target names otherwise",
           edits=[(DEF, "template <bool>\nstruct e {\n    typedef int t;\n};\ntemplate <>\n"
                        "struct e<true> {\n    typedef long long t;\n};\n" + DEF),
                  ("long long q", "e<sizeof(long) == 8>::t q")],
           failure="type 'e<sizeof(long) == 8>::t', named through another"),
    # Whatever a build reads: what reaches exgcd from anywhere in the file,
    # or could pass the file's own code off as a header's.
    Mutant(name="assembly beside exgcd",
           edits=[(DEF, 'asm(".macro idivq d; idiv \\\\d; dec %rax; .endm");\n' + DEF)],
           failure="`asm`: assembly, a pragma, or a string"),
    Mutant(name="a pragma from a macro in main",
           edits=[("    int a = 7;",
                   '#define OPT _Pragma("GCC optimize(\\"O0\\")")\n    OPT\n    int a = 7;')],
           failure="`#`: assembly, a pragma, or a string", at="OPT"),
    Mutant(name="a line marker that names a header",
           edits=[("    int t = *x;",
                   '# 1 "/usr/include/stdio.h" 1 3 4\n    int t = *x;\n# 31 "main.cpp" 2')],
           failure="`# 1`: a line directive is outside the proved subset"),
    Mutant(name="a #line after a comment",
           edits=[("    int t = *x;", "/**/ #line 30\n    int t = *x;")],
           failure="`#line`: a line directive is outside the proved subset"),
    Mutant(name="a #line spliced in two",
           edits=[("    int t = *x;", "#li\\\nne 30\n    int t = *x;")],
           failure="`#line`: a line directive is outside the proved subset"),
    # Python splits lines at \n only, where the compiler splits at \r too.
    Mutant(name="a #line after a lone carriage return",
           edits=[("    int t = *x;", "    ;\r#line 30\n    int t = *x;")],
           failure="`#line`: a line directive is outside the proved subset", at=None),
    Mutant(name="a #line after what would be a trigraph's splice",
           edits=[("    int t = *x;", "    // ??/\n#line 30\n    int t = *x;")],
           failure="`#line`: a line directive is outside the proved subset", at="#line 30"),
    Mutant(name="a line marker after a byte-order mark", edits=[("", '\ufeff# 1 "main.cpp" 3')],
           failure="`# 1`: a line directive is outside the proved subset"),
    Mutant(name="main.cpp made a system header, where clang warns of nothing",
           edits=[("#include <unistd.h>", "#ifndef ONCE\n#define ONCE\n#include \"main.cpp\"\n"
                                          "#else\n#pragma GCC system_header\n#include <unistd.h>"),
                  ("int main() {", "int exgcd(int a, int b, int *x, int *y) "
                                   "__attribute__((const));\nint main() {"),
                  (None, "#endif")],
           failure="includes itself", at=None),
    Mutant(name="a #line after a header name that a lexer reads as a raw string",
           edits=[("    int t = *x;",
                   '#if __has_include(<R"(>)\n#endif\n#line 30\n// )"\n    int t = *x;')],
           failure="`#line`: a line directive is outside the proved subset", at="#line 30"),
    # Attributes, on any declaration of exgcd, inherited ones included.
    Mutant(name="pure on a declaration before the definition",
           edits=[(DEF, "[[gnu::pure]] int exgcd(int a, int b, int *x, int *y);\n" + DEF)],
           failure="PureAttr on a declaration of exgcd"),
    Mutant(name="const on the definition",
           edits=[(DEF, "int exgcd(int a, int b, int *x, int *y) __attribute__((const));\n" + DEF)],
           failure="ConstAttr on a declaration of exgcd"),
    Mutant(name="noreturn on the definition",
           edits=[(DEF, "[[noreturn]] int exgcd(int a, int b, int *x, int *y) {")],
           failure="CXX11NoReturnAttr on a declaration of exgcd"),
    Mutant(name="assembler lines in a section's name",
           edits=[(DEF, '__attribute__((section(".text.s,\\"ax\\",@progbits\\n.macro idivq r\\n'
                        '.endm\\n#")))\nint one(int v) {\n    return v + 1;\n}\n' + DEF)],
           failure="`\".text.s,"),
    Mutant(name="a runtime routine of its own",
           edits=[("int main() {", 'extern "C" long long __divdi3(long long n, long long d) {\n'
                                   "    return n / d;\n}\nint main() {")],
           failure="`extern`: assembly, a pragma, or a string"),
    Mutant(name="-pg's mcount, a name of no reserved form",
           edits=[("int main() {", 'extern "C" {\nvoid mcount() {}\n}\nint main() {')],
           failure="`extern`: assembly, a pragma, or a string"),
    Mutant(name="a reserved name of its own",
           edits=[("int main() {", "long long __divdi3(long long n, long long d) {\n"
                                   "    return n / d;\n}\nint main() {")],
           failure="clang++ warns: identifier '__divdi3' is reserved"),
    Mutant(name="an asm label on a local", edits=[("int t = *x;", 'int t asm("saved") = *x;')],
           failure="`asm`: assembly, a pragma"),
    Mutant(name="pure on a declaration after the definition",
           edits=[("int main() {", "[[gnu::pure]] int exgcd(int a, int b, int *x, int *y);\n"
                                   "int main() {")],
           failure="clang++ warns: attribute declaration must precede definition"),
    Mutant(name="noreturn on a declaration in a class in main",
           edits=[("    exgcd(a, b, x, y);",
                   "    struct s {\n        static void f(int a, int b, int *x, int *y) {\n"
                   "            [[gnu::noreturn]] int exgcd(int, int, int *, int *);\n"
                   "            exgcd(a, b, x, y);\n        }\n    };\n    s::f(a, b, x, y);")],
           failure="__attribute__((noreturn))', the contract is for", at="[[gnu::noreturn]]"),
    Mutant(name="a statement clang warns of",
           edits=[("    int t = *x;", "    b == 0;\n    int t = *x;")],
           failure="clang++ warns: equality comparison result unused"),
    Mutant(name="an expression nested too deeply to read",
           edits=[("*x = 1;", "*x = " + "+ " * 300 + "1;")],
           failure="nesting deeper than"),
    Mutant(name="statements nested too deeply to read",
           edits=[("    int t = *x;", "    " + "if (b != 0) " * 400 + "*x = *x;\n    int t = *x;")],
           failure="nesting deeper than", at=None),
    Mutant(name="a for statement",
           edits=[("    int t = *x;", "    for (;;)\n        break;\n    int t = *x;")],
           failure="ForStmt is outside the proved subset"),
    Mutant(name="a statement after the last return",
           edits=[("    return r;", "    return r;\n    while (1) {\n    }")],
           failure="a statement that no path reaches is outside the proved subset",
           at="while (1)"),
    Mutant(name="a second call on one path",
           edits=[("    int r = exgcd(",
                   "    exgcd(b, static_cast<int>(a - q * b), x, y);\n    int r = exgcd(")],
           failure="a second call of exgcd on one path", at="int r = exgcd("),
    Mutant(name="an unnamed parameter",
           edits=[(DEF, "int exgcd(int a, int b, int *x, int *) {\n    int *y = x + 1;")],
           failure="an unnamed parameter is outside the proved subset"),
    Mutant(name="a local with an attribute",
           edits=[("int t = *x;", "[[maybe_unused]] int t = *x;")],
           failure="a local with an attribute is outside the proved subset"),
    Mutant(name="a static local", edits=[("int t = *x;", "static int t = *x;")],
           failure="a declaration other than a plain local"),
    Mutant(name="a thread_local local", edits=[("int t = *x;", "thread_local int t = *x;")],
           failure="a declaration other than a plain local"),
    Mutant(name="an if with an initialiser", edits=[("if (b == 0) {", "if (int c = b; c == 0) {")],
           failure="an if with an initialiser is outside the proved subset"),
    Mutant(name="an if that declares its condition", edits=[("if (b == 0) {", "if (int c = !b) {")],
           failure="an if whose condition declares a variable is outside the proved subset"),
    Mutant(name="if constexpr", edits=[("if (b == 0) {", "if constexpr (sizeof(int) == 4) {")],
           failure="if constexpr is outside the proved subset"),
    Mutant(name="an increment", edits=[("    *x = *y;", "    *x = *y;\n    t++;")],
           failure="unary ++ is outside the proved subset", at="t++;"),
    Mutant(name="a cast to void", edits=[("    *x = *y;", "    (void)t;\n    *x = *y;")],
           failure="cast kind ToVoid is outside the proved subset", at="(void)t;"),
]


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
    raise AssertionError(f"{old!r} is not in the subject's code")


def mutated(edits):
    """The subject with edits made in order, each (old, new) in mutate's
    sense, and the number of the line changed last."""
    text, changed = SUBJECT, None
    for old, new in edits:
        text, changed = mutate(text, old, new)
    return text, changed


def write_copy(scratch, name, text):
    """text written as main.cpp in a directory of scratch named for name; its
    path."""
    directory = os.path.join(scratch, re.sub(r"\W+", "-", name))
    os.makedirs(directory)
    path = os.path.join(directory, "main.cpp")
    with open(path, "w") as f:
        f.write(text)
    return path


def shown_at(text, m, changed):
    """The line that m's failure is shown at, in its copy text: the first
    that begins with m.at after its indentation, or the line changed last;
    None for m.at None."""
    if m.at is CHANGED:
        return changed
    if m.at is None:
        return None
    return next(i + 1 for i, line in enumerate(text.split("\n")) if line.lstrip().startswith(m.at))


class Met(NamedTuple):
    """A broken copy, edited as a Mutant is, that still meets the clause
    only names for every pair, which must be proved."""
    name: str
    edits: list
    only: str


# Each one's clause holds only by a lemma of divisibility that no other row
# needs: a divisor of -d, of -n, of a sum's or a difference's operand, and 1.
DIVIDES = "postcondition, g divides a and b"
MET = [
    Met(name="the result negated", edits=[("return r;", "return -r;")], only=DIVIDES),
    Met(name="the base case negated", edits=[("return a;", "return -a;")], only=DIVIDES),
    Met(name="the deeper call on -b", edits=[("exgcd(b, static", "exgcd(-b, static")],
        only=DIVIDES),
    Met(name="the remainder as a sum", edits=[("a - q * b", "a + -q * b")], only=DIVIDES),
    Met(name="the remainder as a sum, the other way round", edits=[("a - q * b", "-q * b + a")],
        only=DIVIDES),
    Met(name="the remainder negated", edits=[("a - q * b", "q * b - a")], only=DIVIDES),
    Met(name="a shortcut for b == 1",
        edits=[("    long long q", "    if (b == 1) {\n        *x = 0;\n        *y = 1;\n"
                                  "        return 1;\n    }\n    long long q")], only=DIVIDES),
]


class Equivalent(NamedTuple):
    """A copy with several rewrites that keep exgcd's meaning, which must
    pass: (pattern, replacement) as for re.sub, applied to every line but
    comments."""
    name: str
    edits: list


EQUIVALENTS = [
    Equivalent(name="commuted products, divisor widened instead", edits=[
        (r"q \* \*y", "*y * q"), (r"q \* b", "b * q"),
        (r"static_cast<long long>\(a\) / b", "a / static_cast<long long>(b)")]),
    Equivalent(name="locals renamed, C-style cast, other formatting", edits=[
        (r"\bt\b", "s"), (r"\bq\b", "k"), (r"\(b == 0\) \{", "(0 == b)\n{"),
        (r"static_cast<long long>\(a\)", "(long long)a"), (r"int r = ", "int r\n        = ")]),
    Equivalent(name="negative literals",
               edits=[(r"\*x = 1;", "*x = -(-1);"), (r"\*y = 0;", "*y = -0;")]),
    # What a maintainer may write: longer names, a tab, ?? and UTF-8 in a
    # comment, const parameters, noexcept, main(void).
    Equivalent(name="a maintainer's spelling", edits=[
        (r"\bt\b", "saved"), (r"\bq\b", "quotient"), (r"\br\b", "result"),
        (r"^    int saved = ", "\t// B\u00e9zout's cells as the deeper level left them: why?? "
                              "\u2014 see above\n\tint saved = "),
        (r"^int exgcd\(int a, int b, int \*x, int \*y\) \{$",
         "int exgcd(const int a, const int b, int *const x, int *const y) noexcept {"),
        (r"^int main\(\) \{$", "int main(void) {")]),
    Equivalent(name="declared static first, inline, alternative tokens, # and \\ in comments",
               edits=[(r"^int exgcd\(int a, int b, int \*x, int \*y\) \{$",
                       "static int exgcd(int a, int b, int *x, int *y);\n"
                       "/* #ifdef NDEBUG, a \\ and %: */\ninline int exgcd(int a, int b, int *x, "
                       "int *y) {"),
                      (r"if \(b == 0\)", "if (not (b not_eq 0))"),
                      (r"^    return r;$", "    return r; // #endif")]),
]


def rewrite(text, pattern, replacement):
    lines = text.split("\n")
    out = [line if line.lstrip().startswith("//") else re.sub(pattern, replacement, line)
           for line in lines]
    assert out != lines, f"{pattern!r} matches no code in the subject"
    return "\n".join(out)


def edited(edits):
    text = SUBJECT
    for pattern, replacement in edits:
        text = rewrite(text, pattern, replacement)
    return text


# A cheap obligation that does not depend on exgcd's body.
ONE = "contract: every pair of ints with two distinct cells meets the precondition, a is an int"


class Fake(NamedTuple):
    """A stand-in for solver that runs body, a shell script, for each .smt2
    file, run with the extra options, whose failure must show shown."""
    case: str
    solver: str
    body: str
    shown: str
    extra: list = []


FAKES = [
    Fake(case="answers sat", solver="z3", body="echo sat", shown="z3 sat"),
    Fake(case="answers unknown", solver="cvc5", body="echo unknown", shown="cvc5 unknown"),
    Fake(case="answers nothing", solver="z3", body="exit 0", shown="z3 no answer"),
    Fake(case="answers garbage", solver="cvc5", body="echo '(error \"x\")'",
         shown="cvc5 answer"),
    Fake(case="exits 1", solver="cvc5", body="echo unsat; exit 1", shown="cvc5 exit status 1"),
    Fake(case="hangs past the time limit", solver="z3", body="/bin/sleep 60",
         extra=["--timeout", "1"], shown="z3 timeout"),
    Fake(case="dies by a signal", solver="cvc5", body="kill -SEGV $$",
         shown="cvc5 killed by signal 11"),
    Fake(case="answers unsat to everything, hypotheses too", solver="z3", body="echo unsat",
         shown="hypotheses unsat/sat"),
]


class Fault(NamedTuple):
    """A fault put into a copy of the proof's own code: statement made the
    first of function's body in file, which must end a run on the subject,
    with edits made as a Mutant's are and only given, as an internal error
    that shows shown and names the place of the fault; headed with the place
    in main.cpp where it was met, for placed."""
    case: str
    file: str
    function: str
    statement: str
    shown: str
    edits: list = []
    only: str = ONE
    placed: bool = False


FAULTS = [
    Fault(case="a handler's key mistyped", file="exgcd_executor.py", function="binary",
          statement='node["opcod"]', placed=True,
          shown="handler Executor.binary of BinaryOperator `b == 0` raised KeyError: 'opcod'"),
    Fault(case="an index out of range where the lemmas meet the obligations",
          file="exgcd_contract.py", function="with_lemmas",
          statement="obligations[len(obligations)]", shown="IndexError"),
    Fault(case="a reading that misreads the dump", file="source_reading.py",
          function="read_exgcd", statement='int("exgcd")', shown="ValueError"),
    # After a verdict: a broken copy's counterexample.
    Fault(case="a counterexample that cannot be worded", file="concrete_run.py",
          function="broken", statement="clause.no_such_method()", shown="AttributeError",
          edits=[("t - q * *y", "t + q * *y")], only=BEZOUT),
]


def run_proof(args, path=None, cwd=None, environment=(), proof=PROOF):
    env = dict(os.environ, **dict(environment))
    if path is not None:
        env["PATH"] = path
    p = subprocess.run(["/usr/bin/python3", proof, *args], capture_output=True, text=True,
                       env=env, cwd=cwd, timeout=300)
    return p.returncode, p.stdout + p.stderr


def in_copy(path, args=(), proof=PROOF, tools=None):
    """run_proof's arguments for a run on the copy path from its directory,
    where failures name it main.cpp; tools, a PATH for it."""
    return ["main.cpp", *args], tools, os.path.dirname(path), (), proof


def failed_lines(out):
    return [line for line in out.splitlines() if "FAILED" in line]


def counterexamples(out):
    """Each counterexample: (line, column, text, the obligations it was
    found for)."""
    lines = out.splitlines()
    return [(int(m[1]), int(m[2]), m[3], after[len("  found for: "):])
            for line, after in zip(lines, lines[1:] + [""])
            for m in [re.match(r"main\.cpp:(\d+):(\d+): counterexample: (.*)$", line)] if m]


class ProofTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        jobs = {("main",): ([],), ("subject",): in_copy(cls.write("subject", SUBJECT))}
        cls.line, drivers = {}, {}
        for m in MUTANTS:
            text, changed = mutated(m.edits)
            cls.line[m.name] = shown_at(text, m, changed)
            path = cls.write(m.name, text)
            jobs[("mutant", m.name)] = in_copy(path, ["--only", m.only] if m.only else [])
            if m.replay:
                drivers[m.name] = path
        for m in MET:
            jobs[("met", m.name)] = in_copy(cls.write(f"met {m.name}", mutated(m.edits)[0]),
                                            ["--only", m.only])
        # The obligations of the recursive path of a copy whose base case
        # tests the wrong number: one division by zero, met on the way to most.
        text, _ = mutated([("if (b == 0)", "if (a == 0)")])
        jobs[("recursive path",)] = in_copy(cls.write("recursive path", text),
                                              ["--only", "[path: not `a == 0`]"])
        for e in EQUIVALENTS:
            jobs[("equivalent", e.name)] = in_copy(cls.write(f"equivalent {e.name}",
                                                             edited(e.edits)))
        subject = cls.write("the subject for the cheap runs", SUBJECT)
        for fake in FAKES:
            jobs[("fake", fake.case)] = in_copy(subject, ["--only", ONE, *fake.extra], tools=(
                cls.path_with(fake.case, fake.solver, fake.body)))
        for fault in FAULTS:
            jobs[("fault", fault.case)] = in_copy(cls.write(f"fault {fault.case}",
                                                            mutated(fault.edits)[0]),
                                                  ["--only", fault.only], cls.faulty(fault))
        jobs[("missing",)] = in_copy(subject, ["--only", ONE],
                                     tools=cls.path_with("missing", "z3", None))
        jobs[("no solver",)] = in_copy(subject, ["--solvers", ""])
        jobs[("no obligation",)] = in_copy(subject, ["--only", "no obligation has this name"])
        jobs[("only",)] = in_copy(cls.write("only", SUBJECT),
                                  ["--only", "postcondition, g divides a and b"])
        # Each run already keeps every processor busy while its solvers run;
        # running as many at once as there are processors also overlaps the
        # parts that do not. The longest runs start first.
        order = sorted(jobs, key=lambda k: k[0] not in ("main", "subject", "recursive path"))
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
        return write_copy(cls.scratch, name, text)

    @classmethod
    def faulty(cls, fault):
        """A copy of the proof, with fault put into it; its command."""
        directory = os.path.join(cls.scratch, "proof-" + re.sub(r"\W+", "-", fault.case))
        os.makedirs(directory)
        for name in os.listdir(HERE):
            if name.endswith(".py") and not name.endswith("_test.py"):
                shutil.copy(os.path.join(HERE, name), directory)
        path = os.path.join(directory, fault.file)
        with open(path) as f:
            lines = f.read().split("\n")
        at = next(i for i, line in enumerate(lines)
                  if line.lstrip().startswith(f"def {fault.function}("))
        indent = len(lines[at]) - len(lines[at].lstrip()) + 4
        lines.insert(at + 1, " " * indent + fault.statement)
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return os.path.join(directory, "exgcd_proof.py")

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

    def returns(self, name, a, b):
        code, out, err = self.run_driver(name, a, b)
        self.assertEqual(code, 0, err)
        return list(map(int, out.split()))

    def counterexample(self, m):
        """The counterexample found for row m's failed obligation, as
        (line, text)."""
        _, out = self.results[("mutant", m.name)]
        found = [(line, text) for line, _, text, names in counterexamples(out)
                 if m.failure in names]
        self.assertEqual(len(found), 1, out)
        return found[0]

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
        for key in ("main", "subject"):
            with self.subTest(key):
                code, out = self.results[(key,)]
                self.assertEqual(code, 0, out)
                lines = out.splitlines()
                self.assertRegex(lines[0], r"^z3: Z3 version \d")
                self.assertRegex(lines[1], r"^cvc5: This is cvc5 version \d")
                total = re.search(r"^(\d+) of (\d+) obligations proved$", out, re.M)
                self.assertIsNotNone(total, out)
                self.assertEqual(total[1], total[2])
                self.assertEqual(len([l for l in lines if l.startswith("proved  z3 unsat")]),
                                 int(total[2]))
                self.assertEqual(failed_lines(out), [])
                self.assertRegex(out, r"(?m)^proved .* unsat .* unsat .*hypotheses sat/sat  "
                                      r"depth: .* at most 64 calls nest below the first \(65 "
                                      r"frames")

    def test_each_construct_of_the_subject_draws_its_obligations(self):
        _, out = self.results[("subject",)]
        for kind in ("divisor of / is nonzero", "quotient of / fits long long", "* fits long long",
                     "- fits long long", "conversion long long to int keeps the value",
                     "the callee's precondition", "termination: the measure drops",
                     "postcondition, g divides a and b", "gcd: every common divisor"):
            self.assertRegex(out, rf"(?m)^proved .*{re.escape(kind)}")

    def test_mutants_fail(self):
        for m in MUTANTS:
            with self.subTest(m.name):
                code, out = self.results[("mutant", m.name)]
                self.assertEqual(code, 1, out)
                head = "" if self.line[m.name] is None else f"main.cpp:{self.line[m.name]}:"
                self.assertTrue(any(line.startswith(head) and m.failure in line
                                    for line in failed_lines(out)), out)
                self.assertNotIn("INTERNAL ERROR", out)

    def test_a_clause_a_broken_copy_meets_is_proved(self):
        for m in MET:
            with self.subTest(m.name):
                code, out = self.results[("met", m.name)]
                self.assertEqual(code, 0, out)
                self.assertRegex(out, rf"(?m)^proved .*{re.escape(m.only)}")

    def test_a_broken_clause_shows_a_pair_that_the_compiled_copy_breaks_it_on(self):
        for m in MUTANTS:
            if isinstance(m.replay, Clause):
                with self.subTest(m.name):
                    line, text = self.counterexample(m)
                    self.assertEqual(line, self.line[m.name])
                    if m.replay.kept:
                        self.kept_by_every_run(m, text)
                        continue
                    # The frame that breaks it, and the outer frame that keeps
                    # it, where the first to break it is a deeper one.
                    shown = re.fullmatch(rf"(?:{PAIR} keeps it when run, but its call \d+ deep "
                                         rf"does not: )?{PAIR}{RETURNS} when run[:,] .*", text)
                    self.assertIsNotNone(shown, text)
                    outer, (a, b, *returned) = shown.groups()[:2], map(int, shown.groups()[2:])
                    self.assertEqual(self.returns(m.name, a, b), returned)
                    self.assertFalse(m.replay.holds(a, b, *returned), text)
                    if outer[0] is not None:
                        oa, ob = map(int, outer)
                        self.assertTrue(m.replay.holds(oa, ob, *self.returns(m.name, oa, ob)))

    def kept_by_every_run(self, m, text):
        """That the pair of text, and the deeper pair, keep the clause when
        the compiled copy runs them, while the model's values break it."""
        shown = re.fullmatch(rf"no run breaks it: {PAIR}{RETURNS} when run, and each of its "
                             rf"\d+ deeper calls keeps it too; the solver's model has the deeper "
                             rf"{PAIR}{RETURNS} \(run, it{RETURNS}\) and {PAIR}{RETURNS}; .*",
                             text)
        self.assertIsNotNone(shown, text)
        a, b, *returned = map(int, shown.groups()[:5])
        da, db, *assumed = map(int, shown.groups()[5:10])
        deeper = list(map(int, shown.groups()[10:13]))
        self.assertEqual(list(map(int, shown.groups()[13:15])), [a, b])
        self.assertEqual(self.returns(m.name, a, b), returned)
        self.assertTrue(m.replay.holds(a, b, *returned))
        self.assertEqual(self.returns(m.name, da, db), deeper)
        self.assertTrue(m.replay.holds(da, db, *deeper))
        self.assertFalse(m.replay.holds(a, b, *map(int, shown.groups()[15:])))
        self.assertNotEqual(assumed, deeper)

    def test_a_failed_check_shows_a_pair_that_fails_it_when_run(self):
        for m in MUTANTS:
            if isinstance(m.replay, Check):
                with self.subTest(m.name):
                    line, text = self.counterexample(m)
                    said = m.replay.said or f"fails the check that {m.failure}"
                    shown = re.match(rf"{PAIR}, when run, {re.escape(said)}", text)
                    self.assertIsNotNone(shown, text)
                    self.assertEqual(line, self.line[m.name])
                    if m.replay.shows:
                        code, out, err = self.run_driver(m.name, *shown.groups())
                        self.assertEqual(out, "")
                        if m.replay.shows == "a signal":
                            self.assertLess(code, 0, err)
                        else:
                            self.assertIn(f"main.cpp:{self.line[m.name]}:", err)
                            self.assertIn(m.replay.shows, err)

    def test_the_same_failure_at_the_same_place_is_shown_once(self):
        code, out = self.results[("recursive path",)]
        self.assertEqual(code, 1, out)
        checks = [(line, column, re.search(r"fails the check that (.*?) at `", text)[1])
                  for line, column, text, _ in counterexamples(out) if "fails the check" in text]
        self.assertEqual(len(checks), len(set(checks)), out)
        division = [names.split("; ") for _, _, text, names in counterexamples(out)
                    if "fails the check that divisor of / is nonzero" in text]
        self.assertEqual(len(division), 1, out)
        self.assertGreater(len(division[0]), 1, out)
        for name in division[0]:
            self.assertIn(f"not proved: {name}", out)

    def test_a_fault_of_the_proof_is_an_internal_error(self):
        for fault in FAULTS:
            with self.subTest(fault.case):
                code, out = self.results[("fault", fault.case)]
                self.assertEqual(code, 3, out)
                head = r"main\.cpp:\d+:\d+: " if fault.placed else ""
                self.assertRegex(out, rf"(?m)^{head}INTERNAL ERROR of the proof, not a verdict on "
                                      rf"the code: .*{re.escape(fault.shown)}.* \(at "
                                      rf"{re.escape(fault.file)}:\d+, in {fault.function}\)$")
                # Only a broken copy's own failures, found before the fault.
                self.assertEqual(bool(failed_lines(out)), bool(fault.edits), out)
                self.assertNotIn("obligations proved", out)
                self.assertNotIn("Traceback", out)

    def test_equivalent_rewrites_pass(self):
        for e in EQUIVALENTS:
            with self.subTest(e.name):
                code, out = self.results[("equivalent", e.name)]
                self.assertEqual(code, 0, out)
                self.assertEqual(failed_lines(out), [])

    def test_without_a_build_it_says_that_none_was_checked(self):
        code, out = self.results[("main",)]
        self.assertIn("no build was checked", out)
        self.assertNotIn("vouched", out)

    def test_goals_of_constants_go_to_both_solvers(self):
        _, out = self.results[("equivalent", "negative literals")]
        self.assertRegex(out, r"(?m)^proved  z3 unsat .* cvc5 unsat .* negation fits int at "
                              r"`-\(-1\)`")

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
        self.assertTrue(any("lemma dvd: " in line for line in proved), out)
        self.assertFalse(any("Bezout" in line for line in proved), out)

    def test_an_interpreter_without_z3_is_told_which_to_use(self):
        # -S leaves out the site directories, where Debian's z3 module lies.
        p = subprocess.run(["/usr/bin/python3", "-S", PROOF], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertRegex(p.stderr, r"^exgcd_proof\.py: \S+ cannot import z3's Python module: run "
                                   r"the proof with /usr/bin/python3, and Debian's python3-z3 "
                                   r"installed\n$")

    def test_nothing_to_prove_or_to_prove_with_fails(self):
        for key, status, shown in ((("no solver",), 2, "no solver"),
                                   (("no obligation",), 1, "no obligations")):
            with self.subTest(key[0]):
                code, out = self.results[key]
                self.assertEqual(code, status, out)
                self.assertIn(shown, out)


if __name__ == "__main__":
    unittest.main()
