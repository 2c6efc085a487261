#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs exgcd_proof.py on main.cpp, on broken and on equivalent copies of its
exgcd, and with stand-in solvers that misbehave, and checks each verdict.

Usage: /usr/bin/python3 exgcd_proof_test.py
"""

import concurrent.futures
import os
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
NAMES = "is neither a name of one lower-case letter, exgcd, main nor a word of C++"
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
    # What clang reads must be what every build compiles. Directives:
    ("a build-dependent quotient", "    long long q = static_cast<long long>(a) / b;",
     "#ifdef NDEBUG\n    int q = a / b;\n#else\n    long long q = static_cast<long long>(a) / b;"
     "\n#endif", None, "`#`: a directive other than #include <...>"),
    ("a directive spelt as a digraph", "    long long q = static_cast<long long>(a) / b;",
     "%:ifdef NDEBUG\n    int q = a / b;\n%:else\n    long long q = static_cast<long long>(a) / b;"
     "\n%:endif", None, "`%:`: a directive other than #include <...>"),
    ("a directive after a comment", "    long long q = static_cast<long long>(a) / b;",
     "/**/ #ifdef NDEBUG\n    int q = a / b;\n/**/ #else\n"
     "    long long q = static_cast<long long>(a) / b;\n/**/ #endif", None,
     "`#`: a directive other than #include <...>"),
    ("a directive in main", "    int a = 7;", "#pragma GCC optimize(\"O0\")\n    int a = 7;", None,
     "line {line}: `#`: a directive other than #include <...>"),
    # Headers: only those the file needs, by name.
    ("a header reached through ..", "#include <cstdio>", "#include <../include/stdio.h>", None,
     "line {line}: <../include/stdio.h> is not one of the headers the proof admits"),
    ("a header by absolute path", "#include <unistd.h>", "#include </usr/include/unistd.h>",
     None, "line {line}: </usr/include/unistd.h> is not one of the headers the proof admits"),
    ("a standard header the file does not need", "#include <cstdio>", "#include <cassert>",
     None, "line {line}: <cassert> is not one of the headers the proof admits"),
    ("a header of the project's own", "#include <cstdio>", '#include "cstdio"', None,
     "line {line}: `#`: a directive other than #include <...>"),
    # Bytes that lex apart: splices, trigraphs and odd characters.
    ("a splice that takes a line into a comment", "    int t = *x;",
     "    // the deeper call has written the cells \\\n    *y = 0;\n    int t = *x;", None,
     "line {line}: a backslash that splices two lines"),
    ("a splice inside a token", "static_cast<long long>(a) / b",
     "static_\\\ncast<long long>(a) / b", None, "line {line}: a backslash that splices two lines"),
    ("a splice before trailing spaces", "        *y = 0;",
     "        *y = 0; // \\  \n        *x = 0;", None,
     "line {line}: a backslash that splices two lines"),
    ("a trigraph that ends a comment", "    int t = *x;",
     "    // the old first cell ??/\n    *x = 0;\n    int t = *x;", None,
     "line {line}: `??`, a trigraph in some builds"),
    ("a trigraph in a string", '"exgcd is proved for 32 and 64 bits"', '"proved??!"', None,
     "line {line}: `??`, a trigraph in some builds"),
    ("a tab", "    int t = *x;", "\tint t = *x;", None, "line {line}: byte 0x09"),
    ("a carriage return", "    int t = *x;", "    int t = *x;\r", None, "line {line}: byte 0x0d"),
    ("a dollar in a name", "int t = *x;", "int t$ = *x;", None, "line {line}: byte 0x24"),
    # Names that are, or may be in some build, macros.
    ("a macro in exgcd", "*x = 1;", "*x = -EOF;", None,
     f"line {{line}}: `EOF` {NAMES}"),
    ("a macro that may expand to nothing", "    return r;",
     "    _GLIBCXX_DEBUG_ONLY(*x = 0;)\n    return r;", None,
     f"line {{line}}: `_GLIBCXX_DEBUG_ONLY` {NAMES}"),
    ("a local named as a function-like macro", ("int t = *x;", "t - q"),
     ("int TEMP_FAILURE_RETRY = *x;", "TEMP_FAILURE_RETRY - q"), None,
     f"`TEMP_FAILURE_RETRY` {NAMES}"),
    ("a local with a reserved name", ("long long q", "a - q * b", "t - q"),
     ("long long _Q", "a - _Q * b", "t - _Q"), None, f"`_Q` {NAMES}"),
    ("a local named as GNU's predefined unix", ("int t = *x;", "t - q"),
     ("int unix = *x;", "unix - q"), None, f"`unix` {NAMES}"),
    ("a local named as 32-bit x86's predefined i386", ("int r = ", "return r;"),
     ("int i386 = ", "return i386;"), None, f"`i386` {NAMES}"),
    ("a function beside exgcd", "int main() {", "static int one() { return 1; }\nint main() {",
     None, f"line {{line}}: `one` {NAMES}"),
    ("a local named like a macro that only some builds' headers define",
     ("int t = *x;", "t - q"), ("int omp_capture_affinity = *x;", "omp_capture_affinity - q"),
     None, f"`omp_capture_affinity` {NAMES}"),
    ("a name declared as a parameter elsewhere", "int exgcd(int a, int b, int *x, int *y) {",
     "int exgcd(int one, int b, int *x, int *y);\nstatic int one() { return 1; }\n"
     "int exgcd(int a, int b, int *x, int *y) {", None, f"line {{line}}: `one` {NAMES}"),
    # Assembly and pragmas, which reach exgcd from anywhere in the file.
    ("assembly beside exgcd", "int exgcd(int a, int b, int *x, int *y) {",
     'asm(".macro idivq d; idiv \\\\d; dec %rax; .endm");\n'
     "int exgcd(int a, int b, int *x, int *y) {", None, f"line {{line}}: `asm` {NAMES}"),
    ("assembly in main", "    int a = 7;", '    asm(".macro idivq d; idiv \\\\d; .endm");\n'
     "    int a = 7;", None, "line {line}: `asm` in main may be assembly, a pragma"),
    ("a pragma in main", "    int a = 7;",
     '    _Pragma("GCC diagnostic ignored \\"-Wall\\"")\n    int a = 7;', None,
     "line {line}: `_Pragma` in main may be assembly, a pragma"),
    ("a macro in main that is not a number", "    int a = 7;", "    int a = 7 + EOF + 1;", None,
     "line {line}: `EOF` in main is a macro for `(-1)`, not a number"),
    ("a member function named main before main", "int main() {",
     "struct s {\n    int main();\n};\nint s::main() {\n    return EOF;\n}\nint main() {", None,
     f"`EOF` {NAMES}"),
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
    ("an asm label on a local", "int t = *x;", 'int t asm("saved") = *x;', None,
     "line {line}: AsmLabelAttr on a declaration of exgcd"),
    ("pure on a declaration after the definition", "int main() {",
     "[[gnu::pure]] int exgcd(int a, int b, int *x, int *y);\nint main() {", None,
     f"`gnu` {NAMES}"),
    ("pure on a declaration inside main", "    int a = 7;",
     "    [[gnu::pure]] int exgcd(int, int, int *, int *);\n    int a = 7;", None,
     "a declaration of exgcd inside main"),
    ("a declaration of exgcd in a class in main", "    exgcd(a, b, x, y);",
     "    struct exgcdz {\n        static void f(int a, int b, int *x, int *y) {\n"
     "            [[gnu::noreturn]] int exgcd(int, int, int *, int *);\n"
     "            exgcd(a, b, x, y);\n        }\n    };\n    exgcdz::f(a, b, x, y);", None,
     "a declaration of exgcd inside main"),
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
    """text with the first old outside a comment replaced by new, and the
    number of the line changed."""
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


# A cheap obligation that does not depend on exgcd's body.
ONE = "contract: every pair of ints with two distinct cells meets the precondition, a is an int"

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
