# SPDX-License-Identifier: MIT
"""The contract of exgcd, and the executor that draws proof obligations from
exgcd's body as clang's front end reads it.

The contract is written once, in precondition, postcondition and measure
below. Each return on each path must establish every clause of the
postcondition from the path's hypotheses, and the precondition must hold for
every pair of ints with two distinct cells.

clang's front end reads main.cpp and dumps exgcd's body as JSON, with every
implicit conversion spelt out and every node typed. The executor runs that
body symbolically over exact integers, one path per way through its ifs, and
collects proof obligations from the nodes it meets. There is no copy of the
code here: change exgcd and the obligations change with it.

Meaning of each construct (the table EXPRESSIONS / STATEMENTS below is the
only place it is given; any other node fails the proof, naming its kind and
line; a statement that no path reaches fails too):

  IntegerLiteral        its value, of its type
  DeclRefExpr           a parameter or local, as an lvalue
  ImplicitCastExpr      LValueToRValue reads the lvalue: a local's value, or
                        the cell a pointer parameter points to, which must
                        have been written on this path; IntegralCast keeps the
                        value, and if the target type is narrower the value
                        must fit it; IntegralToBoolean is `!= 0`; NoOp and
                        FunctionToPointerDecay (of exgcd, as a callee) change
                        nothing
  C-style, static_cast and functional casts
                        the same as the implicit conversion they wrap
  ParenExpr             its operand
  UnaryOperator         `*p` for p one of the pointer parameters is the cell
                        it points to; `-v` must fit the type; `+v` is v; `!c`
                        negates a bool
  BinaryOperator        + - * of exact integers, the result must fit the type;
                        / truncates toward zero and % is a - (a / b) * b, the
                        divisor must be nonzero and the quotient must fit;
                        == != < <= > >= compare; = writes a local or a cell
  CallExpr              exgcd itself: its precondition is proved for the
                        actual arguments and its measure shown to drop, then
                        its postcondition is assumed for fresh results, with
                        the result cells those the pointer arguments name
  DeclStmt / VarDecl    a local of an integer type, with its initial value if
                        it has one
  CompoundStmt, IfStmt, ReturnStmt, NullStmt, and an expression as statement
                        in order; an if splits the path in two

Integer types are short, int, long and long long, with the widths clang
gives them, spelt so rather than through a typedef, template or decltype
that a build may resolve otherwise; int must be 32 bits wide. Pointers are
only ever the parameters x and y: any other pointer expression fails. A
path may call exgcd at most once, so that calls in all are no more than
calls nested. An expression may hold at most one side effect: an
assignment, only as a whole statement, or a call, with no cell read outside
its arguments; so the order of evaluation cannot matter. The call must be
to this exgcd itself, and no other declaration may have the name (a
template, an overload, one in another scope), nor may any declaration of it
carry an attribute, inherited ones included: none is given a meaning. The
file may hold no assembly, no pragma, no string that could reach the
assembler, no language linkage (a function of C linkage could stand in for
a runtime routine that exgcd's code calls) and no line directive, and clang
must read it without a warning, as it warns of attributes it ignores and of
reserved names defined.

Every hypothesis of an obligation carries its source, shown in the SMT-LIB
file next to it: the precondition, a path condition, a code equation (a local
or a cell given its value), the callee's contract at a call (only after its
precondition was proved), or an instance of a lemma. Lemmas are proved on
their own, and an obligation gets only instances of a lemma's whole
implication, so a lemma's conclusion holds only where its hypotheses do.
Divisibility is the predicate dvd, read as `d divides n`, which the solvers
see as uninterpreted: all they know of it are the lemma instances. The order
lemmas say that c|u| <= |w| gives c|k * u| <= |k * w|, for each constant c
that scales a term; they are what bounds a product by another with a factor
in common, which the solvers find slow to do alone.

Safety obligations come from the nodes: each arithmetic result and each
narrowing conversion fits its type, each divisor is nonzero, each quotient
fits. Termination and the stack: the measure bits(a) + bits(b) + [|a| < |b|]
(bits(v) is the bit length of |v|) drops at every call, and for every pair of
ints it is at most DEPTH_BOUND, so no call nests deeper than that.

A goal that a solver finds false gets a counterexample: the body is run on
the pair of a model, by this same table, concretely. Every value is a
numeral, an if takes the branch that its condition simplifies to, each
safety obligation is evaluated where it arises and the first false one stops
the run, and the call runs the body again on its arguments, in at most
DEPTH_BOUND + 1 frames, instead of assuming the callee's contract; what the
outermost frame returns is then held against the postcondition.

That |g| is the greatest common divisor follows from the postcondition: every
common divisor of a and b divides g, no divisor of a nonzero g is larger than
|g|, and g == 0 only for (0, 0).
"""

import concurrent.futures
import ctypes
import re
from dataclasses import dataclass

import z3
from z3 import And, BoolSort, Function, If, Implies, Int, IntSort, Not

from runner import ProofError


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

LEMMA_VARIABLES = G, L, R, N, K1, K2, K, U, W = (
    Int(n) for n in ("G", "L", "R", "N", "K1", "K2", "K", "U", "W"))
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
        muls = of_kind(apps, z3.Z3_OP_MUL)
        # Products of two terms, neither of them a constant.
        self.products = [t for t in muls if not any(z3.is_int_value(c) for c in t.children())]
        # The positive constants that scale a term.
        self.coefficients = {c.as_long() for t in muls for c in t.children()
                             if z3.is_int_value(c) and c.as_long() > 0}
        # The sums, differences and products that an equation or a dvd atom
        # is built from, not looking inside abs, max or division: the only
        # terms that divisibility passes through.
        roots = [c for t in apps if t.decl().eq(dvd) or (z3.is_eq(t) and z3.is_int(t.arg(0)))
                 for c in t.children()]
        found, todo = {}, roots
        while todo:
            t = todo.pop()
            if t.get_id() not in found and any(
                    z3.is_app_of(t, op) for op in (z3.Z3_OP_ADD, z3.Z3_OP_SUB, z3.Z3_OP_MUL)):
                found[t.get_id()] = t
                todo.extend(t.children())
        self.equated = list(found.values())


def of_kind(terms, op):
    return [t for t in terms if z3.is_app_of(t, op) and t.num_args() == 2]


def dvd_lemma(name, hyps, goal, instances):
    def instantiate(terms):
        return instances(terms.divisors, terms.equated, terms) if terms.divisors else []

    return name, hyps, goal, instantiate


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
            [scaled(U) <= abs_(W)], scaled(K * U) <= abs_(K * W), instantiate)


DVD_LEMMAS = [
    dvd_lemma("dvd: every d divides 0", [K == 0], 0 == G * K,
              lambda gs, ts, fs: [dvd(g, 0) for g in gs]),
    dvd_lemma("dvd: every d divides itself", [K == 1], G == G * K,
              lambda gs, ts, fs: [dvd(g, g) for g in gs]),
    dvd_lemma("dvd: a divisor of l and of r divides l - r", [L == G * K1, R == G * K2],
              L - R == G * (K1 - K2),
              lambda gs, ts, fs: [Implies(And(dvd(g, t.arg(0)), dvd(g, t.arg(1))), dvd(g, t))
                                  for g in gs for t in of_kind(ts, z3.Z3_OP_SUB)]),
    dvd_lemma("dvd: a divisor of l - r and of r divides l", [L - R == G * K1, R == G * K2],
              L == G * (K1 + K2),
              lambda gs, ts, fs: [Implies(And(dvd(g, t), dvd(g, t.arg(1))), dvd(g, t.arg(0)))
                                  for g in gs for t in of_kind(ts, z3.Z3_OP_SUB)]),
    dvd_lemma("dvd: a divisor of l and of r divides l + r", [L == G * K1, R == G * K2],
              L + R == G * (K1 + K2),
              lambda gs, ts, fs: [Implies(And(dvd(g, t.arg(0)), dvd(g, t.arg(1))), dvd(g, t))
                                  for g in gs for t in of_kind(ts, z3.Z3_OP_ADD)]),
    dvd_lemma("dvd: a divisor of l divides l * r and r * l", [L == G * K1],
              And(L * R == G * (K1 * R), R * L == G * (R * K1)),
              lambda gs, ts, fs: [Implies(dvd(g, t.arg(i)), dvd(g, t)) for g in gs
                                  for t in of_kind(ts, z3.Z3_OP_MUL) for i in (0, 1)]),
    dvd_lemma("dvd: 0 divides only 0", [N == G * K, G == 0], N == 0,
              lambda gs, ts, fs: [Implies(And(t, t.arg(0) == 0), t.arg(1) == 0)
                                  for t in fs.dvd_atoms]),
    dvd_lemma("dvd: no divisor of a nonzero n is larger than |n|", [N == G * K, N != 0],
              abs_(G) <= abs_(N),
              lambda gs, ts, fs: [Implies(And(t, t.arg(1) != 0), abs_(t.arg(0)) <= abs_(t.arg(1)))
                                  for t in fs.dvd_atoms]),
]


def lemmas_for(obligations):
    """The dvd lemmas, and an order lemma for 1 and for each constant that
    scales a term somewhere in the obligations."""
    formulas = [f for _, hyps, goal in obligations for f in [goal] + [h for _, h in hyps]]
    cs = {1} | Terms(formulas).coefficients
    return DVD_LEMMAS + [order_lemma(c) for c in sorted(cs)]


def with_lemmas(obligations, lemmas, chosen):
    """Each obligation whose name is chosen as (name, hypotheses, instances,
    goal), the instances being those of the lemmas for its own terms; then
    the lemmas' own, if chosen or used by a chosen obligation."""
    out = []
    for name, hyps, goal in obligations:
        if chosen(name):
            terms = Terms([f for _, f in hyps] + [goal])
            instances = [(f"lemma {lname}", f) for lname, _, _, inst in lemmas for f in inst(terms)]
            out.append((name, hyps, instances, goal))
    used = {source for _, _, instances, _ in out for source, _ in instances}
    return out + [(f"lemma {name}", [(f"lemma {name}: hypothesis", h) for h in hyps], [], goal)
                  for name, hyps, goal, _ in lemmas
                  if chosen(f"lemma {name}") or f"lemma {name}" in used]


@dataclass
class Int_:
    """An integer rvalue: its exact value and its C++ type."""
    term: z3.ArithRef
    ty: str


@dataclass
class Bool_:
    term: z3.BoolRef


@dataclass
class Pointer:
    """The value of a pointer parameter: the cell it points to."""
    param: str


@dataclass
class Local:
    """A parameter or local of integer type, as an lvalue."""
    decl: str


@dataclass
class PointerParam:
    """A pointer parameter, as an lvalue: it can be read, not written."""
    param: str


@dataclass
class Cell:
    """The cell a pointer parameter points to, as an lvalue."""
    param: str


class State:
    """One path through the body so far."""

    def __init__(self):
        self.hypotheses = []  # (source, formula)
        self.path = []  # the source texts of the conditions taken
        self.values = {}  # decl id -> term, or None while unwritten
        self.cells = {}  # pointer parameter name -> term, or None while unwritten
        self.result = None  # the returned term, once returned
        self.calls = 0  # of exgcd, so far
        self.called = None  # (a, b, result, *x, *y) of the call, once made
        self.live = True  # false on a concrete run's branch not taken

    def fork(self):
        s = State()
        s.hypotheses, s.path = list(self.hypotheses), list(self.path)
        s.values, s.cells = dict(self.values), dict(self.cells)
        s.calls, s.called = self.calls, self.called
        return s


@dataclass
class Origin:
    """What an obligation of the body is about, for its counterexample."""
    what: str
    node: str  # the node's id
    called: tuple  # State.called where it arose
    returned: tuple  # (result, *x, *y) for a clause of the postcondition, else None
    clause: str  # that clause, else None


class Stopped(Exception):
    """A concrete run broke a check, or nested past the depth bound."""

    def __init__(self, what, node, where, depth, pair):
        super().__init__(what)
        self.what, self.node, self.where, self.depth, self.pair = what, node, where, depth, pair


TOO_DEEP = f"at most {DEPTH_BOUND + 1} frames of exgcd"


class Executor:
    def __init__(self, fn, same, source, widths, pair=None, depth=1):
        """widths: each integer type's, in bits, as the proof reads them. With
        pair, two ints, the run is concrete, on those numbers, as the frame
        that calls nest depth deep."""
        self.fn, self.same, self.source, self.widths = fn, same, source, widths
        self.ranges = ranges_of(widths)
        self.concrete, self.depth = pair is not None, depth
        with open(source, "rb") as f:
            self.text = f.read()
        self.names = set()
        self.obligations = []  # (name, hypotheses, goal)
        self.origins = {}  # obligation name -> Origin
        self.checks = []  # what was checked without a solver, for the report
        self.types = {"int"}  # the integer types met, whose widths a build must share
        params = [n for n in fn["inner"] if n["kind"] == "ParmVarDecl"]
        for p in params:
            if not p.get("name"):
                self.fail(p, "an unnamed parameter is outside the proved subset")
        self.params = {p["id"]: p for p in params}
        if self.concrete:
            self.a, self.b = map(z3.IntVal, pair)
            self.ptrs = {p["name"]: z3.IntVal(i) for i, p in enumerate(params[2:])}
        else:
            self.a, self.b = (Int(self.fresh(p["name"])) for p in params[:2])
            self.ptrs = {p["name"]: Int(self.fresh(p["name"])) for p in params[2:]}
        self.decls = {p["id"]: p for p in params}
        self.pointer_ids = {p["id"]: p["name"] for p in params[2:]}

    def fresh(self, name):
        base = re.sub(r"\W", "_", name)
        candidate, n = base, 1
        while candidate in self.names or candidate in RESERVED:
            n += 1
            candidate = f"{base}_{n}"
        self.names.add(candidate)
        return candidate

    def line(self, node):
        return begin_of(node).get("line", "?")

    def snippet(self, node):
        r = node.get("range")
        try:
            b, e = r["begin"], r["end"]
            b, e = b.get("expansionLoc", b), e.get("expansionLoc", e)
            text = self.text[b["offset"]:e["offset"] + e["tokLen"]].decode(errors="replace")
        except (KeyError, TypeError):
            return node["kind"]
        return " ".join(text.split())

    def where(self, node):
        return f"line {self.line(node)}: `{self.snippet(node)}`"

    def fail(self, node, why):
        raise ProofError(f"line {self.line(node)}: {why} ({node['kind']} `{self.snippet(node)}`)")

    def type_of(self, node):
        t = node.get("type", {})
        if "desugaredQualType" in t:
            # A typedef, template or decltype may name another type in
            # another build (e<sizeof(long) == 8>::t is int with -m32).
            self.fail(node, f"type {t.get('qualType')!r}, named through another, is outside the "
                      "proved subset")
        # Top-level const changes nothing the executor reads.
        ty = re.sub(r"^const | ?\bconst$", "", t.get("qualType", "?"))
        if ty not in self.ranges and ty not in ("bool", "int *"):
            self.fail(node, f"type {ty!r} is outside the proved subset")
        if ty in self.ranges:
            self.types.add(ty)
        return ty

    def oblige(self, state, what, node, goal, clause=None):
        if self.concrete:
            if not decide(goal):
                raise Stopped(what, node["id"], self.where(node), self.depth,
                              (self.a.as_long(), self.b.as_long()))
            return
        name = f"{what} at {self.where(node)} [path: {' and '.join(state.path) or 'entry'}]"
        self.obligations.append((name, list(state.hypotheses), goal))
        returned = (state.result, *state.cells.values()) if clause else None
        self.origins[name] = Origin(what, node["id"], state.called, returned, clause)

    def assume(self, state, source, formula):
        if self.concrete:
            state.live = state.live and decide(formula)
        else:
            state.hypotheses.append((source, formula))

    def define(self, state, name, node, term):
        """A fresh name for term, tied to it by a code equation: keeps terms
        small, and no goal folds to true before it reaches a solver. On a
        concrete run, term's value."""
        if self.concrete:
            return z3.simplify(term)
        v = Int(self.fresh(f"{name}_L{self.line(node)}"))
        self.assume(state, f"code: {self.where(node)}", v == term)
        return v


    def rvalue(self, node, state):
        v = self.expr(node, state)
        if isinstance(v, (Local, Cell, PointerParam)):
            self.fail(node, "an lvalue where a value is needed")
        return v

    def expr(self, node, state):
        handler = EXPRESSIONS.get(node["kind"])
        if handler is None:
            self.fail(node, f"{node['kind']} is outside the proved subset")
        return self.apply(handler, node, state)

    def apply(self, handler, node, state):
        try:
            return handler(self, node, state)
        except (KeyError, ValueError, TypeError, IndexError):
            # Within the node kinds read here, a form they do not take.
            self.fail(node, f"this form of {node['kind']} is outside the proved subset")
        except (RecursionError, ctypes.ArgumentError):
            # z3's bindings report running out of stack as a bad argument.
            self.fail(node, "nesting deeper than the script reads is outside the proved subset")

    def side_effects(self, node):
        n = 1 if node["kind"] == "CallExpr" or (
            node["kind"] == "BinaryOperator" and node["opcode"] == "=") else 0
        return n + sum(self.side_effects(c) for c in node.get("inner", []) if isinstance(c, dict))

    def cell_reads_beside_call(self, node):
        """Reads of a cell in node outside a call's arguments, which the call
        is not sequenced with: they may see the cell before or after it."""
        if node["kind"] == "CallExpr":
            return []
        inner = [c for c in node.get("inner", []) if isinstance(c, dict)]
        if node["kind"] == "ImplicitCastExpr" and node.get("castKind") == "LValueToRValue":
            operand = inner[0]
            while operand["kind"] == "ParenExpr":
                operand = operand["inner"][0]
            if operand["kind"] == "UnaryOperator" and operand["opcode"] == "*":
                return [node]
        return [r for c in inner for r in self.cell_reads_beside_call(c)]

    def full_expr(self, node, state):
        if self.side_effects(node) > 1:
            self.fail(node, "more than one side effect in one expression")
        if node["kind"] != "BinaryOperator" or node["opcode"] != "=":
            for n in walk(node):
                if n["kind"] == "BinaryOperator" and n["opcode"] == "=":
                    self.fail(n, "an assignment inside a larger expression, which may be "
                              "unsequenced with its other reads")
        if any(n["kind"] == "CallExpr" for n in walk(node)):
            reads = self.cell_reads_beside_call(node)
            if reads:
                self.fail(reads[0], "a cell read in the same expression as a call, "
                          "unsequenced with it")
        return self.expr(node, state)

    def integer_literal(self, node, state):
        return Int_(z3.IntVal(int(node["value"])), self.type_of(node))

    def decl_ref(self, node, state):
        ref = node["referencedDecl"]
        if ref["id"] in self.pointer_ids:
            return PointerParam(self.pointer_ids[ref["id"]])
        if ref["id"] not in self.decls:
            self.fail(node, f"reference to {ref.get('kind')} {ref.get('name')!r}")
        return Local(ref["id"])

    def implicit_cast(self, node, state):
        kind = node["castKind"]
        (operand,) = node["inner"]
        if kind == "LValueToRValue":
            lv = self.expr(operand, state)
            if isinstance(lv, PointerParam):
                return Pointer(lv.param)
            return self.read(lv, node, state)
        if kind == "FunctionToPointerDecay":
            self.fail(node, "a function used other than as exgcd's callee")
        v = self.rvalue(operand, state)
        return self.convert(kind, v, node, state)

    def convert(self, kind, v, node, state):
        if kind == "NoOp":
            return v
        if kind == "IntegralCast" and isinstance(v, Int_):
            ty = self.type_of(node)
            (lo, hi), (slo, shi) = self.ranges[ty], self.ranges[v.ty]
            if not (lo <= slo and shi <= hi):
                self.oblige(state, f"conversion {v.ty} to {ty} keeps the value", node,
                            in_range(self.ranges[ty], v.term))
            return Int_(v.term, ty)
        if kind == "IntegralToBoolean" and isinstance(v, Int_):
            return Bool_(v.term != 0)
        self.fail(node, f"cast kind {kind} is outside the proved subset")

    def explicit_cast(self, node, state):
        (operand,) = node["inner"]
        return self.convert(node["castKind"], self.rvalue(operand, state), node, state)

    def paren(self, node, state):
        (operand,) = node["inner"]
        return self.expr(operand, state)

    def read(self, lv, node, state):
        if isinstance(lv, Local):
            decl = self.decls[lv.decl]
            term = state.values.get(lv.decl)
            if term is None:
                self.fail(node, f"{decl['name']} is read before it is written")
            return Int_(term, self.type_of(decl))
        if isinstance(lv, Cell):
            term = state.cells.get(lv.param)
            if term is None:
                self.fail(node, f"*{lv.param} is read before it is written on path "
                          f"{' and '.join(state.path) or 'entry'}")
            self.checks.append(f"*{lv.param} is written before it is read at {self.where(node)}")
            return Int_(term, "int")
        self.fail(node, "read of something that is not an integer lvalue")

    def unary(self, node, state):
        (operand,) = node["inner"]
        op = node["opcode"]
        if op == "*":
            p = self.rvalue(operand, state)
            if not isinstance(p, Pointer):
                self.fail(node, "dereference of a pointer other than x or y")
            return Cell(p.param)
        v = self.rvalue(operand, state)
        if op == "!" and isinstance(v, Bool_):
            return Bool_(Not(v.term))
        if op == "+" and isinstance(v, Int_):
            return v
        if op == "-" and isinstance(v, Int_):
            ty = self.type_of(node)
            self.oblige(state, f"negation fits {ty}", node, in_range(self.ranges[ty], -v.term))
            return Int_(-v.term, ty)
        self.fail(node, f"unary {op} is outside the proved subset")

    def binary(self, node, state):
        op = node["opcode"]
        lhs, rhs = node["inner"]
        if op == "=":
            # C++17 sequences the right operand before the left.
            v = self.rvalue(rhs, state)
            lv = self.expr(lhs, state)
            return self.write(lv, v, node, state)
        l, r = self.rvalue(lhs, state), self.rvalue(rhs, state)
        if not (isinstance(l, Int_) and isinstance(r, Int_)) or l.ty != r.ty:
            self.fail(node, f"{op} on operands outside the proved subset")
        a, b = l.term, r.term
        compare = {"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}
        if op in compare:
            return Bool_(compare[op])
        ty = self.type_of(node)
        if op in ("+", "-", "*"):
            value = {"+": a + b, "-": a - b, "*": a * b}[op]
            self.oblige(state, f"{op} fits {ty}", node, in_range(self.ranges[ty], value))
            return Int_(value, ty)
        if op in ("/", "%"):
            self.oblige(state, f"divisor of {op} is nonzero", node, b != 0)
            q = cpp_quotient(a, b)
            self.oblige(state, f"quotient of {op} fits {ty}", node, in_range(self.ranges[ty], q))
            return Int_(q if op == "/" else a - q * b, ty)
        self.fail(node, f"binary {op} is outside the proved subset")

    def write(self, lv, v, node, state):
        if not isinstance(v, Int_):
            self.fail(node, "assignment of something other than an integer")
        if isinstance(lv, Local):
            decl = self.decls[lv.decl]
            state.values[lv.decl] = self.define(state, decl["name"], node, v.term)
        elif isinstance(lv, Cell):
            state.cells[lv.param] = self.define(state, f"cell_{lv.param}", node, v.term)
        else:
            self.fail(node, "assignment to something other than a local or a cell")
        return lv

    def call(self, node, state):
        callee, *args = node["inner"]
        ref = callee
        while ref["kind"] in ("ImplicitCastExpr", "ParenExpr") and ref.get("castKind") in (
                None, "FunctionToPointerDecay"):
            (ref,) = ref["inner"]
        target = ref.get("referencedDecl", {}) if ref["kind"] == "DeclRefExpr" else {}
        if target.get("id") not in self.same:
            self.fail(node, "a call to anything but this exgcd itself")
        # One call a level keeps the calls in all to the depth bound.
        state.calls += 1
        if state.calls > 1:
            self.fail(node, "a second call of exgcd on one path is outside the proved subset")
        vals = [self.rvalue(a, state) for a in args]
        if not (isinstance(vals[0], Int_) and isinstance(vals[1], Int_)
                and isinstance(vals[2], Pointer) and isinstance(vals[3], Pointer)):
            self.fail(node, "exgcd called with arguments outside the proved subset")
        a, b, px, py = vals[0].term, vals[1].term, vals[2].param, vals[3].param
        for clause, goal in precondition(a, b, self.ptrs[px], self.ptrs[py]).items():
            self.oblige(state, f"the callee's precondition, {clause},", node, goal)
        if self.concrete:
            return self.descend(node, state, a, b, px, py)
        self.oblige(state, "termination: the measure drops", node,
                    measure(a, b) < measure(self.a, self.b))
        g = Int(self.fresh(f"result_L{self.line(node)}"))
        x, y = (Int(self.fresh(f"{p}_L{self.line(node)}")) for p in (px, py))
        for clause, fact in postcondition(a, b, g, x, y).items():
            self.assume(state, f"callee contract at {self.where(node)}: {clause}", fact)
        state.cells[px], state.cells[py] = x, y
        state.called = (a, b, g, x, y)
        return Int_(g, "int")

    def descend(self, node, state, a, b, px, py):
        """The call on a concrete run: the body run again, on the arguments."""
        pair = tuple(z3.simplify(v).as_long() for v in (a, b))
        if self.depth > DEPTH_BOUND:
            raise Stopped(TOO_DEEP, node["id"], self.where(node), self.depth,
                          (self.a.as_long(), self.b.as_long()))
        callee = Executor(self.fn, self.same, self.source, self.widths, pair, self.depth + 1)
        # Python limits nesting per thread: on a thread of its own, each frame
        # may nest as deeply as the symbolic run did.
        with concurrent.futures.ThreadPoolExecutor(1) as frame:
            (end,) = [s for s in frame.submit(callee.run).result() if s.live]
        x, y = (end.cells[p] for p in callee.ptrs)
        state.cells[px], state.cells[py] = x, y
        state.called = (*map(z3.IntVal, pair), end.result, x, y)
        return Int_(end.result, "int")

    def concrete_run(self, a, b):
        """(result, *x, *y) of exgcd run on the ints a and b, as ints, and the
        State.called of the outermost frame; Stopped if a check fails."""
        ex = Executor(self.fn, self.same, self.source, self.widths, (a, b))
        (end,) = [s for s in ex.run() if s.live]
        return [v.as_long() for v in (end.result, *end.cells.values())], end.called

    def counterexample(self, name, model):
        """In words, what exgcd does when run on the pair of model, a model of
        the obligation name negated: whether it breaks what name says."""
        o = self.origins[name]

        def value(t):
            return model.eval(t, model_completion=True).as_long()

        a, b = value(self.a), value(self.b)
        called = None
        try:
            (g, x, y), called = self.concrete_run(a, b)
        except Stopped as s:
            if s.what == TOO_DEEP and o.what.startswith("termination"):
                return f"exgcd({a}, {b}), when run, is {s.depth} frames deep and calls " \
                       "itself again, past the depth bound"
            check = f"the check that {s.what} at {s.where}"
            if s.depth > 1:
                check += f", {s.depth - 1} calls deep, in exgcd({s.pair[0]}, {s.pair[1]})"
            if (s.what, s.node) == (o.what, o.node):
                return f"exgcd({a}, {b}), when run, fails {check}"
            ran = f"exgcd({a}, {b}) first fails {check}"
        else:
            ran = f"exgcd({a}, {b}) returns {returns(g, x, y)}"
            why = o.clause and broken(o.clause, a, b, g, x, y)
            if why:
                return f"{ran} when run{why}"
        said = []
        if o.called:
            ca, cb, *rest = map(value, o.called)
            said.append(f"the deeper exgcd({ca}, {cb}) return {returns(*rest)}")
            if called:
                said[-1] += f" (run, it returns {returns(*(v.as_long() for v in called[2:]))})"
        if o.returned:
            said.append(f"exgcd({a}, {b}) return {returns(*map(value, o.returned))}")
        model_said = f"; the solver's model has {' and '.join(said)}" if said else ""
        return f"the model's pair does not break it when run: {ran}{model_said}"

    def run(self):
        body = [n for n in self.fn["inner"] if n["kind"] == "CompoundStmt"][0]
        entry = State()
        for clause, fact in precondition(self.a, self.b, *self.ptrs.values()).items():
            self.assume(entry, f"precondition: {clause}", fact)
        for p, term in zip(self.params, (self.a, self.b)):
            entry.values[p] = term
        for p in self.ptrs:
            entry.cells[p] = None
        ends = self.stmt(body, [entry])
        for s in ends:
            if s.result is None and s.live:
                self.fail(self.fn, "a path reaches the end of exgcd without a return")
        return ends

    def stmt(self, node, states):
        """The states after node, for each state before it; returned ones pass
        through untouched."""
        if all(s.result is not None for s in states):
            self.fail(node, "a statement that no path reaches is outside the proved subset")
        out = []
        for s in states:
            if s.result is not None or not s.live:
                out.append(s)
                continue
            handler = STATEMENTS.get(node["kind"])
            if handler is None:
                if node["kind"] in EXPRESSIONS:
                    self.full_expr(node, s)
                    out.append(s)
                    continue
                self.fail(node, f"{node['kind']} is outside the proved subset")
            out.extend(self.apply(handler, node, s))
        return out

    def compound(self, node, state):
        states = [state]
        for child in node.get("inner", []):
            states = self.stmt(child, states)
        return states

    def decl_stmt(self, node, state):
        for decl in node["inner"]:
            if decl["kind"] != "VarDecl" or decl.get("storageClass") or decl.get("tls"):
                self.fail(decl, "a declaration other than a plain local")
            ty = self.type_of(decl)
            if ty not in self.ranges:
                self.fail(decl, f"a local of type {ty}")
            self.decls[decl["id"]] = decl
            state.values[decl["id"]] = None
            if decl.get("inner"):
                (init,) = decl["inner"]
                v = self.full_expr(init, state)
                if not isinstance(v, Int_) or v.ty != ty:
                    self.fail(decl, "an initialiser outside the proved subset")
                state.values[decl["id"]] = self.define(state, decl["name"], decl, v.term)
        return [state]

    def if_stmt(self, node, state):
        if node.get("hasInit") or node.get("hasVar") or node.get("isConstexpr"):
            self.fail(node, "if with an initialiser, a declaration or constexpr")
        cond, then, *rest = node["inner"]
        c = self.full_expr(cond, state)
        if not isinstance(c, Bool_):
            self.fail(cond, "a condition that is not a bool")
        text = self.snippet(cond)
        taken, skipped = state, state.fork()
        taken.path.append(f"`{text}`")
        self.assume(taken, f"path: line {self.line(cond)}: `{text}` holds", c.term)
        skipped.path.append(f"not `{text}`")
        self.assume(skipped, f"path: line {self.line(cond)}: `{text}` does not hold", Not(c.term))
        out = self.stmt(then, [taken])
        out += self.stmt(rest[0], [skipped]) if rest else [skipped]
        return out

    def return_stmt(self, node, state):
        if not node.get("inner"):
            self.fail(node, "a return without a value")
        (value,) = node["inner"]
        v = self.full_expr(value, state)
        if not isinstance(v, Int_) or v.ty != "int":
            self.fail(node, "a return of something other than an int")
        state.result = self.define(state, "result", node, v.term)
        cells = []
        for p in self.ptrs:
            if state.cells[p] is None:
                self.fail(node, f"a return that leaves *{p} unwritten")
            cells.append(state.cells[p])
        self.checks.append(f"both cells are written on return at {self.where(node)}")
        # What a concrete run returns is judged by whoever ran it.
        if not self.concrete:
            for clause, goal in postcondition(self.a, self.b, state.result, *cells).items():
                self.oblige(state, f"postcondition, {clause},", node, goal, clause)
        return [state]


def begin_of(node):
    """Where node begins in the file: a macro's use, not its definition."""
    where = node.get("range", {}).get("begin", node.get("loc", {}))
    return where.get("expansionLoc", where)


def walk(node):
    """node and the nodes below it, in order; not clang's {} for an empty
    slot, such as a for's missing condition."""
    todo = [node]
    while todo:
        n = todo.pop()
        yield n
        todo.extend(reversed([c for c in n.get("inner", []) if isinstance(c, dict) and c]))


def returns(g, x, y):
    return f"{g} with cells ({x}, {y})"


def broken(clause, *values):
    """How the clause of the postcondition is false of a, b, g, x and y, in
    words; None if it holds."""
    names = [Int(f"{n}_") for n in "abgxy"]
    formula = postcondition(*names)[clause]
    of = dict(zip(names, map(z3.IntVal, values)))

    def value(t):
        return z3.simplify(z3.substitute(t, *of.items()))

    if decide(value(formula)):
        return None
    # The clause's text after its label, if any, is its formula.
    text = clause.split(": ")[-1]
    sides = [value(t) for t in formula.children()]
    if z3.is_eq(formula) and text.count(" == ") == 1:
        return f": {text.split(' == ')[0]} is {sides[0]}, not {sides[1]}"
    if z3.is_le(formula) and text.count(" <= ") == 1:
        left, right = text.split(" <= ")
        return f": {left} is {sides[0]}, more than {right}, which is {sides[1]}"
    return f", which breaks \"{text}\""


def decide(formula):
    """The truth of a formula of numerals, with dvd(d, n) read as n == d * k
    for some integer k."""
    f = z3.simplify(formula)
    atoms = [t for t in subterms([f]) if z3.is_app(t) and t.decl().eq(dvd)]
    if atoms:
        f = z3.simplify(z3.substitute(f, *[(t, z3.BoolVal(divides(*(
            c.as_long() for c in t.children())))) for t in atoms]))
    assert z3.is_true(f) or z3.is_false(f), f"{formula} is not decided"
    return z3.is_true(f)


def divides(d, n):
    return n == 0 if d == 0 else n % d == 0


def cpp_quotient(n, d):
    """C++ n / d for d != 0: the quotient with its fractional part discarded.
    SMT-LIB div rounds down, which agrees on non-negative operands."""
    mag = abs_(n) / abs_(d)
    return If((n >= 0) == (d >= 0), mag, -mag)


EXPRESSIONS = {
    "IntegerLiteral": Executor.integer_literal,
    "DeclRefExpr": Executor.decl_ref,
    "ImplicitCastExpr": Executor.implicit_cast,
    "CStyleCastExpr": Executor.explicit_cast,
    "CXXStaticCastExpr": Executor.explicit_cast,
    "CXXFunctionalCastExpr": Executor.explicit_cast,
    "ParenExpr": Executor.paren,
    "UnaryOperator": Executor.unary,
    "BinaryOperator": Executor.binary,
    "CallExpr": Executor.call,
}
STATEMENTS = {
    "CompoundStmt": Executor.compound,
    "DeclStmt": Executor.decl_stmt,
    "IfStmt": Executor.if_stmt,
    "ReturnStmt": Executor.return_stmt,
    "NullStmt": lambda self, node, state: [state],
}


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


def obligations_of(fn, same, source, widths, only=None):
    """Every obligation for exgcd, the FunctionDecl fn of source whose
    declarations are same, at the given integer widths; or those whose names
    contain only, each with its lemma instances. Also what was checked on the
    way, the integer types exgcd uses, and the executor, whose counterexample
    explains an obligation of the body found false."""
    ex = Executor(fn, same, source, widths)
    ex.run()
    obligations = ex.obligations + contract_obligations()
    chosen = with_lemmas(obligations, lemmas_for(obligations),
                         lambda name: only is None or only in name)
    return chosen, ex.checks, ex.types, ex
