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
from typing import NamedTuple, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
PROOF = os.path.join(HERE, "exgcd_proof.py")
# The copy that the rows break and rewrite, so that an edit of main.cpp
# leaves them as they were; only one row proves main.cpp itself.
with open(os.path.join(HERE, "exgcd_proof_subject.cpp")) as f:
    SUBJECT = f.read()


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
    raise AssertionError(f"{old!r} is not in the subject's code")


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


class ProofTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        jobs = {("main",): ([],)}
        cls.changed = {}
        drivers = {}
        for m in MUTANTS:
            text = SUBJECT
            for o, n in [(m.old, m.new)] if isinstance(m.old, str) else zip(m.old, m.new):
                text, cls.changed[m.name] = mutate(text, o, n)
            path = cls.write(m.name, text)
            jobs[("mutant", m.name)] = ([path] + (["--only", m.only] if m.only else []),)
            if m.only in CLAUSES or CHECKS.get(m.only):
                drivers[m.name] = path
        for e in EQUIVALENTS:
            jobs[("equivalent", e.name)] = ([cls.write(e.name, edited(e.edits))],)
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
        order = sorted(jobs, key=lambda k: k[0] != "main")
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
