#!/usr/bin/python3
"""Proves exgcd in main.cpp right for every pair of 32-bit ints.

The routine is modelled over exact integers, and every intermediate value is
shown to lie in the range of the C++ type that holds it, so no operation wraps
and no cast changes a value: the model computes what the machine computes.
One level of the recursion is then shown to keep an invariant of its result;
strong induction on |b| carries that to every call (see the README).

Each obligation is written out as an SMT-LIB 2 file and given to both the z3
and the cvc5 executables. It counts as proved only when both answer unsat, and
its hypotheses alone must be satisfiable for both, so that nothing holds
vacuously. Exits 0 only when every obligation is proved.

Usage: /usr/bin/python3 exgcd_proof.py [--keep DIR] [--timeout SECONDS]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

from z3 import And, If, Implies, Ints, Not, Or, Solver

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
LLONG_MIN, LLONG_MAX = -(2**63), 2**63 - 1


def is_int(v):
    return And(INT_MIN <= v, v <= INT_MAX)


def is_long_long(v):
    return And(LLONG_MIN <= v, v <= LLONG_MAX)


def abs_(v):
    return If(v >= 0, v, -v)


def max_(u, v):
    return If(u >= v, u, v)


def cpp_div(n, d):
    """C++ n / d for d != 0: the quotient with its fractional part discarded.

    SMT-LIB div rounds down, which agrees on non-negative operands."""
    mag = abs_(n) / abs_(d)
    return If((n >= 0) == (d >= 0), mag, -mag)


def bounds(a, b, x, y, g):
    """The linear part of what exgcd(a, b) leaves in its cells x, y and returns
    as g: they are ints, and the cells are small enough that the next level
    up stays in range."""
    return [
        is_int(x), is_int(y), is_int(g),
        Implies(b == 0, And(x == 1, y == 0, g == a)),
        Implies(abs_(b) == 1, And(x == 0, y == 1)),
        2 * abs_(x) <= max_(2, abs_(b)),
        2 * abs_(y) <= max_(2, abs_(a)),
    ]


def algebra(a, b, x, y, g, u, v):
    """Bezout's identity, and g dividing a and b with cofactors u and v."""
    return [a * x + b * y == g, a == g * u, b == g * v]


def invariant(a, b, x, y, g, u, v):
    return bounds(a, b, x, y, g) + algebra(a, b, x, y, g, u, v)


# One level with b != 0, as main.cpp has it:
#     long long q = static_cast<long long>(a) / b;
#     int r = exgcd(b, static_cast<int>(a - q * b), x, y);
#     int t = *x;
#     *x = *y;
#     *y = static_cast<int>(t - q * *y);
#     return r;
# m is a - q * b, passed down as an int; the deeper call returns g and leaves
# x1, y1 in the cells, with cofactors u1, v1 for (b, m); x and y are what this
# level leaves in the cells. qb stands for q * b and qy for q * *y, so that
# the range obligations stay linear: the facts below tie them back to q.
a, b, q, qb, m = Ints("a b q qb m")
g, x1, y1, u1, v1 = Ints("g x1 y1 u1 v1")
t, x, qy, y = Ints("t x qy y")

args = [is_int(a), is_int(b), b != 0]
quotient = q == cpp_div(a, b)
qb_is = qb == q * b
qy_is = qy == q * y1
remainder = m == a - qb
cells = [t == x1, x == y1, y == t - qy]

# Facts of C++ division and of the two products, each proved on its own and
# then taken as hypotheses by the range and bound obligations.
division_facts = {
    "the recursion's measure, |a - q*b| < |b|": abs_(m) < abs_(b),
    "a - q*b is 0 or has the sign of a": Or(m == 0, (m < 0) == (a < 0)),
    "q*b is 0 or has the sign of a": Or(qb == 0, (qb < 0) == (a < 0)),
    "|q| <= |a|, and 2|q| <= |a| when |b| >= 2":
        And(abs_(q) <= abs_(a), Implies(abs_(b) >= 2, 2 * abs_(q) <= abs_(a))),
    "q == 0 exactly when |a| < |b|": (q == 0) == (abs_(a) < abs_(b)),
}
product_facts = {
    "q*b and q * *y are 0 when q is 0": Implies(q == 0, And(qb == 0, qy == 0)),
    "q * *y is 0 when *y is 0, and q when *y is 1":
        And(Implies(y1 == 0, qy == 0), Implies(y1 == 1, qy == q)),
    "2|*y| <= |b| implies 2|q * *y| <= |q*b|":
        Implies(2 * abs_(y1) <= abs_(b), 2 * abs_(qy) <= abs_(qb)),
}

# The deeper level's bounds, this level's code and the facts: everything the
# range and bound obligations assume.
step = args + [remainder] + bounds(b, m, x1, y1, g) + cells
step += list(division_facts.values()) + list(product_facts.values())

# The algebra needs no ranges: the same code, with the products themselves,
# and the deeper level's algebra.
algebra_step = [remainder, qb_is, qy_is] + cells + algebra(b, m, x1, y1, g, u1, v1)

d, ka, kb, k, u, v = Ints("d ka kb k u v")

# Each obligation: (name, hypotheses, goal).
obligations = [
    ("base case: b == 0 leaves cells (1, 0) and returns a",
     [is_int(a), b == 0], And(invariant(a, b, 1, 0, a, 1, 0))),
]
obligations += [
    ("division: " + name, args + [quotient, qb_is, remainder], fact)
    for name, fact in division_facts.items()
]
obligations += [("product: " + name, [qb_is, qy_is], fact) for name, fact in product_facts.items()]
obligations += [
    ("range: q fits long long", step, is_long_long(q)),
    ("range: q * b fits long long", step, is_long_long(qb)),
    ("range: a - q * b fits long long, and int: the cast is exact",
     step, And(is_long_long(m), is_int(m))),
    ("range: q * *y fits long long", step, is_long_long(qy)),
    ("range: t - q * *y fits long long, and int: the cast is exact",
     step, And(is_long_long(t - qy), is_int(t - qy))),
    ("step: the swap level (q == 0) passes a down and exchanges the cells",
     step + [q == 0], And([m == a, x == y1, y == x1] + bounds(a, b, x, y, g))),
    ("step: a level with q != 0 keeps the bounds",
     step + [q != 0], And(bounds(a, b, x, y, g))),
    ("step: (INT_MIN, -1), whose quotient 2^31 fits only long long",
     [a == INT_MIN, b == -1, quotient, qb_is, qy_is, remainder] + bounds(b, m, x1, y1, g) + cells,
     And(q == 2**31, m == 0, x == 0, y == 1, g == -1)),
    ("step: a*x + b*y == g holds again", algebra_step, a * x + b * y == g),
    ("step: g divides a and b again, with cofactors q*u1 + v1 and u1",
     algebra_step, And(a == g * (q * u1 + v1), b == g * u1)),
    ("gcd: every common divisor of a and b divides g",
     [a * x + b * y == g, a == d * ka, b == d * kb], g == d * (ka * x + kb * y)),
    ("gcd: g == 0 only for (0, 0)",
     algebra(a, b, x, y, g, u, v), (g == 0) == And(a == 0, b == 0)),
    ("gcd: no divisor of a nonzero g is larger than |g|",
     [g == d * k, g != 0], abs_(d) <= abs_(g)),
]


def smtlib(name, assertions):
    s = Solver()
    s.add(*assertions)
    body = s.to_smt2().split("\n", 1)[1]  # drops z3's banner comment
    return f"; {name}\n(set-logic ALL)\n{body}"


# z3 4.8 can stall on plain polynomial identities unless they are first put
# in sum-of-monomials form; the files themselves stay plain SMT-LIB.
Z3_TACTIC = "tactic.default_tactic=(then (using-params simplify :som true) smt)"
SOLVERS = {
    "z3": lambda path, limit: ["z3", Z3_TACTIC, f"-T:{limit}", path],
    "cvc5": lambda path, limit: ["cvc5", f"--tlimit={limit * 1000}", path],
}


def check(solver, path, limit):
    """The solver's answer for one file and the seconds it took. Anything but
    a clean sat, unsat or unknown comes back as what went wrong instead."""
    start = time.monotonic()
    try:
        p = subprocess.run(SOLVERS[solver](path, limit), capture_output=True, text=True,
                           timeout=limit + 5)
    except FileNotFoundError:
        return "missing", 0.0
    except subprocess.TimeoutExpired:
        return "timeout", time.monotonic() - start
    took = time.monotonic() - start
    answer = p.stdout.strip()
    if p.returncode < 0:
        return f"killed by signal {-p.returncode}", took
    if p.returncode != 0:
        return f"exit status {p.returncode}", took
    if answer not in ("sat", "unsat", "unknown"):
        return "no answer" if not answer else f"answer {answer.splitlines()[0][:40]!r}", took
    return answer, took


def prove(number, name, hypotheses, goal, directory, limit):
    base = os.path.join(directory, f"{number:02d}-" + re.sub(r"[^a-z0-9]+", "-", name.lower())[:50])
    runs = {}
    for kind, assertions in (("goal", hypotheses + [Not(goal)]), ("hyp", hypotheses)):
        path = f"{base}.{kind}.smt2"
        with open(path, "w") as f:
            f.write(smtlib(name if kind == "goal" else f"hypotheses of: {name}", assertions))
        runs[kind] = {s: check(s, path, limit) for s in SOLVERS}
    proved = all(a == "unsat" for a, _ in runs["goal"].values())
    live = all(a == "sat" for a, _ in runs["hyp"].values())
    answers = "  ".join(f"{s} {a} {sec:5.2f}s" for s, (a, sec) in runs["goal"].items())
    hyps = "/".join(a for a, _ in runs["hyp"].values())
    verdict = "proved" if proved and live else "FAILED"
    print(f"{verdict}  {answers}  hypotheses {hyps}  {name}", flush=True)
    return proved and live


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", metavar="DIR", help="write the SMT-LIB files here and keep them")
    parser.add_argument("--timeout", type=int, default=30, metavar="SECONDS",
                        help="time limit for each solver run (default 30)")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        directory = opts.keep or scratch
        os.makedirs(directory, exist_ok=True)
        failed = [name for i, (name, hyps, goal) in enumerate(obligations, 1)
                  if not prove(i, name, hyps, goal, directory, opts.timeout)]
    for name in failed:
        print(f"not proved: {name}", file=sys.stderr)
    print(f"{len(obligations) - len(failed)} of {len(obligations)} obligations proved")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
