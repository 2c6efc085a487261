# SPDX-License-Identifier: MIT
"""The contract of exgcd, and the lemmas that the solvers are given.

The contract is written once, in precondition, postcondition and measure
below. Each return on each path must establish every clause of the
postcondition from the path's hypotheses, and the precondition must hold for
every pair of ints with two distinct cells. Termination and the stack: the
measure bits(a) + bits(b) + [|a| < |b|] (bits(v) is the bit length of |v|)
drops at every call, and for every pair of ints it is at most DEPTH_BOUND,
so no call nests deeper than that.

Lemmas are proved on their own, and an obligation gets only instances of a
lemma's whole implication, so a lemma's conclusion holds only where its
hypotheses do. Divisibility is the predicate dvd, read as `d divides n`,
which the solvers see as uninterpreted: all they know of it are the lemma
instances. The order lemmas say that c|u| <= |w| gives c|k * u| <= |k * w|,
for each constant c that scales a term; they are what bounds a product by
another with a factor in common, which the solvers find slow to do alone.

That |g| is the greatest common divisor follows from the postcondition: every
common divisor of a and b divides g, no divisor of a nonzero g is larger than
|g|, and g == 0 only for (0, 0).
"""

import z3
from z3 import And, BoolSort, Function, If, Implies, Int, IntSort, Or


def precondition(a, b, x, y):
    """x and y are the cells' addresses."""
    return {
        "a is an int": is_int(a),
        "b is an int": is_int(b),
        "x and y point to two distinct cells": x != y,
    }


def postcondition(a, b, g, x, y):
    """g is the result; x and y are what the cells hold on return."""
    return {
        "the result and both cells are ints":
            And(is_int(g), is_int(x), is_int(y)),
        "b == 0 leaves cells (1, 0) and returns a": Implies(b == 0, And(x == 1, y == 0, g == a)),
        "|b| == 1 leaves cells (0, 1)": Implies(abs_(b) == 1, And(x == 0, y == 1)),
        "2|*x| <= max(2, |b|)": 2 * abs_(x) <= max_(2, abs_(b)),
        "2|*y| <= max(2, |a|)": 2 * abs_(y) <= max_(2, abs_(a)),
        "Bezout: a * *x + b * *y == g": a * x + b * y == g,
        "g divides a and b": And(dvd(g, a), dvd(g, b)),
    }


def measure(a, b):
    """Drops by at least one per call: a level with |b| <= |a| leaves
    2|a % b| < |a|, so bits drops; a level with |a| < |b| only swaps them."""
    return bits(a) + bits(b) + If(abs_(a) < abs_(b), 1, 0)


DEPTH_BOUND = 64  # nested calls below the first; frames are one more


dvd = Function("dvd", IntSort(), IntSort(), BoolSort())  # dvd(d, n): d divides n


INT_BITS = 32  # the width the contract is for; a build must give int this width


def is_int(v):
    return in_range(ranges_of({"int": INT_BITS})["int"], v)


def ranges_of(widths):
    """Each signed integer type's range, from its width in bits: two's
    complement, the only representation C++20 allows, and clang's."""
    return {ty: (-(2**(w - 1)), 2**(w - 1) - 1) for ty, w in widths.items()}


def in_range(bounds, v):
    lo, hi = bounds
    return And(lo <= v, v <= hi)


def abs_(v):
    return If(v >= 0, v, -v)


def max_(u, v):
    return If(u >= v, u, v)


def bits(v):
    """The bit length of |v|, for |v| <= 2^32: the number of k with 2^k <= |v|."""
    return z3.Sum([If(abs_(v) >= 2**k, 1, 0) for k in range(33)])


# Each lemma is proved on its own, over its own variables, and enters an
# obligation only as instances of its whole implication, one for each fitting
# set of the obligation's terms. The dvd lemmas are proved with the witness
# that dvd(d, n) stands for: n == d * k.

LEMMA_VARIABLES = G, H, L, R, N, K1, K2, K, U, W = (
    Int(n) for n in ("G", "H", "L", "R", "N", "K1", "K2", "K", "U", "W"))
# Names that the code's own may not take.
RESERVED = {str(dvd), *map(str, LEMMA_VARIABLES)}


_subterms = {}


def subterms(formulas):
    """Every distinct subterm of the formulas. Obligations on one path share
    most of their hypotheses, so each formula is walked once."""
    out = {}
    for f in formulas:
        if f.get_id() not in _subterms:
            seen, todo = {}, [f]
            while todo:
                t = todo.pop()
                if t.get_id() not in seen:
                    seen[t.get_id()] = t
                    if z3.is_app(t):
                        todo.extend(t.children())
            _subterms[f.get_id()] = (f, seen)
        out.update(_subterms[f.get_id()][1])
    return list(out.values())


class Terms:
    """What the lemmas are instantiated over, for one obligation's formulas."""

    def __init__(self, formulas):
        self.all = subterms(formulas)
        apps = [t for t in self.all if z3.is_app(t)]
        self.dvd_atoms = [t for t in apps if t.decl().eq(dvd)]
        self.divisors = list({t.arg(0).get_id(): t.arg(0) for t in self.dvd_atoms}.values())
        self.dividends = list({t.arg(1).get_id(): t.arg(1) for t in self.dvd_atoms}.values())
        muls = of_kind(apps, z3.Z3_OP_MUL)
        # Products of two terms, neither of them a constant.
        self.products = [t for t in muls if not any(z3.is_int_value(c) for c in t.children())]
        # The positive constants that scale a term.
        self.coefficients = {c.as_long() for t in muls for c in t.children()
                             if z3.is_int_value(c) and c.as_long() > 0}
        # The sums, differences, products and negations that an equation or
        # a dvd atom is built from, not looking inside abs, max or division:
        # the only terms that divisibility passes through.
        roots = [c for t in apps if t.decl().eq(dvd) or (z3.is_eq(t) and z3.is_int(t.arg(0)))
                 for c in t.children()]
        found, todo = {}, roots
        while todo:
            t = todo.pop()
            if t.get_id() not in found and any(z3.is_app_of(t, op) for op in (
                    z3.Z3_OP_ADD, z3.Z3_OP_SUB, z3.Z3_OP_MUL, z3.Z3_OP_UMINUS)):
                found[t.get_id()] = t
                todo.extend(t.children())
        self.equated = list(found.values())


def of_kind(terms, op):
    return [t for t in terms if z3.is_app_of(t, op) and t.num_args() == 2]


def dvd_lemma(name, hyps, goal, instances, concludes_dvd=True):
    """concludes_dvd: whether all the lemma concludes is that d divides n,
    which serves a goal about divisibility alone."""
    def instantiate(terms):
        return instances(terms.divisors, terms.equated, terms) if terms.divisors else []

    return name, hyps, goal, instantiate, concludes_dvd


def order_lemma(c):
    """Scaling both sides of c|u| <= |w| by the same factor k keeps the order.
    One lemma per constant c, since the solvers prove it for a given c but not
    for c unknown."""

    def scaled(t):
        return abs_(t) if c == 1 else c * abs_(t)

    def instantiate(terms):
        if c not in terms.coefficients | {1}:
            return []
        ps = terms.products
        return [Implies(scaled(u) <= abs_(w), scaled(p) <= abs_(q))
                for p in ps for q in ps if not p.eq(q)
                for i, j in ((0, 0), (0, 1), (1, 0), (1, 1)) if p.arg(i).eq(q.arg(j))
                for u, w in [(p.arg(1 - i), q.arg(1 - j))]]

    scale = "" if c == 1 else str(c)
    return (f"order: {scale}|u| <= |w| gives {scale}|k * u| <= |k * w|",
            [scaled(U) <= abs_(W)], scaled(K * U) <= abs_(K * W), instantiate, False)


def closed_under(op, derived):
    """That the multiples of d are closed under op, + or -, in the ways
    derived names: d divides l op r where it divides l and r (None), or an
    operand where it divides l op r and the other operand (0 for l, 1 for
    r)."""
    f = {"+": lambda u, v: u + v, "-": lambda u, v: u - v}[op]
    kind = {"+": z3.Z3_OP_ADD, "-": z3.Z3_OP_SUB}[op]
    # (name, hypotheses, goal, the operand derived: None for the result)
    statements = [
        (f"a divisor of l and of r divides l {op} r", [L == G * K1, R == G * K2],
         f(L, R) == G * f(K1, K2), None),
        (f"a divisor of l {op} r and of r divides l", [f(L, R) == G * K1, R == G * K2],
         L == G * (K1 - K2 if op == "+" else K1 + K2), 0),
        (f"a divisor of l {op} r and of l divides r", [f(L, R) == G * K1, L == G * K2],
         R == G * (K1 - K2 if op == "+" else K2 - K1), 1),
    ]

    def lemma(name, hyps, goal, derived):
        def instances(gs, ts, fs):
            if derived is None:
                return [Implies(And(dvd(g, t.arg(0)), dvd(g, t.arg(1))), dvd(g, t))
                        for g in gs for t in of_kind(ts, kind)]
            return [Implies(And(dvd(g, t), dvd(g, t.arg(1 - derived))), dvd(g, t.arg(derived)))
                    for g in gs for t in of_kind(ts, kind)]

        return dvd_lemma(f"dvd: {name}", hyps, goal, instances)

    return [lemma(*s) for s in statements if s[3] in derived]


def negations(ts):
    return [t for t in ts if z3.is_app_of(t, z3.Z3_OP_UMINUS)]


# Of the multiples of d: they hold 0 and d, and a sum of two, a product with
# anything, and the negation of one (either way); and a sum's or a
# difference's operand is one where the result and the other operand are.
# Of the divisors: -d divides what d divides, 1 and -1 divide everything, 0
# divides only 0, and no divisor of a nonzero n is larger than |n|. Each is
# what the contract's obligations, or a row of the proof's test, need, and
# none is about exgcd's code.
DVD_LEMMAS = [
    dvd_lemma("dvd: every d divides 0", [K == 0], 0 == G * K,
              lambda gs, ts, fs: [dvd(g, 0) for g in gs]),
    dvd_lemma("dvd: every d divides itself", [K == 1], G == G * K,
              lambda gs, ts, fs: [dvd(g, g) for g in gs]),
    *closed_under("+", (None, 0, 1)),
    *closed_under("-", (0, 1)),
    dvd_lemma("dvd: a divisor of l divides l * r and r * l", [L == G * K1],
              And(L * R == G * (K1 * R), R * L == G * (R * K1)),
              lambda gs, ts, fs: [Implies(dvd(g, t.arg(i)), dvd(g, t)) for g in gs
                                  for t in of_kind(ts, z3.Z3_OP_MUL) for i in (0, 1)]),
    dvd_lemma("dvd: a divisor of n divides -n, and of -n divides n", [N == G * K1, -L == G * K2],
              And(-N == G * -K1, L == G * -K2),
              lambda gs, ts, fs: [f for g in gs for t in negations(ts) for f in (
                  Implies(dvd(g, t.arg(0)), dvd(g, t)), Implies(dvd(g, t), dvd(g, t.arg(0))))]),
    dvd_lemma("dvd: -d divides what d divides", [N == G * K1, H == -G], N == H * -K1,
              lambda gs, ts, fs: [Implies(And(dvd(g, n), h == -g), dvd(h, n))
                                  for g in gs for h in gs if not g.eq(h) for n in fs.dividends]),
    dvd_lemma("dvd: 1 and -1 divide every n", [Or(G == 1, G == -1)], N == G * (G * N),
              lambda gs, ts, fs: [Implies(Or(g == 1, g == -1), dvd(g, n))
                                  for g in gs for n in fs.dividends]),
    dvd_lemma("dvd: 0 divides only 0", [N == G * K, G == 0], N == 0,
              lambda gs, ts, fs: [Implies(And(t, t.arg(0) == 0), t.arg(1) == 0)
                                  for t in fs.dvd_atoms], concludes_dvd=False),
    dvd_lemma("dvd: no divisor of a nonzero n is larger than |n|", [N == G * K, N != 0],
              abs_(G) <= abs_(N),
              lambda gs, ts, fs: [Implies(And(t, t.arg(1) != 0), abs_(t.arg(0)) <= abs_(t.arg(1)))
                                  for t in fs.dvd_atoms], concludes_dvd=False),
]


def lemmas_for(obligations):
    """The dvd lemmas, and an order lemma for 1 and for each constant that
    scales a term somewhere in the obligations."""
    formulas = [f for _, hyps, goal in obligations for f in [goal] + [h for _, h in hyps]]
    cs = {1} | Terms(formulas).coefficients
    return DVD_LEMMAS + [order_lemma(c) for c in sorted(cs)]


def with_lemmas(obligations, lemmas, chosen):
    """Each obligation whose name is chosen as (name, hypotheses, instances,
    goal, spare), the instances being those of the lemmas for its own terms
    that the goal may need, and spare those that conclude only divisibility
    where the goal is not about it: they only slow the solvers down there,
    and are asserted with the hypotheses alone, where they speed them up.
    Then the lemmas' own, if chosen or used by a chosen obligation."""
    out = []
    for name, hyps, goal in obligations:
        if chosen(name):
            terms = Terms([f for _, f in hyps] + [goal])
            divides = any(z3.is_app(t) and t.decl().eq(dvd) for t in subterms([goal]))
            instances, spare = [], []
            for lname, _, _, inst, of_dvd in lemmas:
                (instances if divides or not of_dvd else spare).extend(
                    (f"lemma {lname}", f) for f in inst(terms))
            out.append((name, hyps, instances, goal, spare))
    used = {source for _, _, instances, _, _ in out for source, _ in instances}
    return out + [(f"lemma {name}", [(f"lemma {name}: hypothesis", h) for h in hyps], [], goal, [])
                  for name, hyps, goal, _, _ in lemmas
                  if chosen(f"lemma {name}") or f"lemma {name}" in used]


def contract_obligations():
    a, b, x, y, g, cx, cy, d = (Int(n) for n in ("a", "b", "x", "y", "g", "cx", "cy", "d"))
    ints = [("the pair: a is an int", is_int(a)), ("the pair: b is an int", is_int(b))]
    post = [(f"postcondition: {clause}", f) for clause, f in postcondition(a, b, g, cx, cy).items()]
    obligations = [
        (f"contract: every pair of ints with two distinct cells meets the precondition, {clause}",
         ints + [("the call: x and y are two distinct cells", x != y)], goal)
        for clause, goal in precondition(a, b, x, y).items()
    ]
    obligations += [
        (f"depth: every pair of ints starts with measure at most {DEPTH_BOUND}, so at most "
         f"{DEPTH_BOUND} calls nest below the first ({DEPTH_BOUND + 1} frames of exgcd)",
         ints, And(0 <= measure(a, b), measure(a, b) <= DEPTH_BOUND)),
        ("gcd: every common divisor of a and b divides g",
         post + [("a divisor d of a", dvd(d, a)), ("and of b", dvd(d, b))], dvd(d, g)),
        ("gcd: no divisor of a nonzero g is larger than |g|",
         post + [("a divisor d of g", dvd(d, g)), ("g is nonzero", g != 0)], abs_(d) <= abs_(g)),
        ("gcd: g == 0 only for (0, 0)", ints + post, (g == 0) == And(a == 0, b == 0)),
    ]
    return obligations


def decide(formula):
    """The truth of a formula of numerals, with dvd(d, n) read as n == d * k
    for some integer k."""
    f = z3.simplify(formula)
    atoms = [t for t in subterms([f]) if z3.is_app(t) and t.decl().eq(dvd)]
    if atoms:
        f = z3.simplify(z3.substitute(f, *[(t, z3.BoolVal(divides(*(
            c.as_long() for c in t.children())))) for t in atoms]))
    if not (z3.is_true(f) or z3.is_false(f)):
        raise AssertionError(f"{formula} is not decided by its numerals")
    return z3.is_true(f)


def divides(d, n):
    return n == 0 if d == 0 else n % d == 0
