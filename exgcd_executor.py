# SPDX-License-Identifier: MIT
"""What each construct of exgcd's body means, and the obligations it draws.

clang's front end dumps exgcd's body as JSON, with every implicit conversion
spelt out and every node typed. The executor runs that body over exact
integers, one path per way through its ifs, by the meanings below, which
this table is the only place to give; the handlers follow in its order, and
the table at the end of the file maps each node kind to its handler. Any
other node fails the proof, naming its kind and place; so does a statement
that no path reaches.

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
                        actual arguments, and the run says what the call
                        gives: the callee's contract, or the body run again
  DeclStmt / VarDecl    a local of an integer type, with its initial value if
                        it has one
  CompoundStmt, IfStmt, ReturnStmt, NullStmt, and an expression as statement
                        in order; an if splits the path in two; a return
                        hands its value and both cells to the run

Integer types are short, int, long and long long, with the widths clang
gives them, spelt so rather than through a typedef, template or decltype
that a build may resolve otherwise; int must be 32 bits wide. Pointers are
only ever the parameters x and y: any other pointer expression fails. A
path may call exgcd at most once, so that calls in all are no more than
calls nested. An expression may hold at most one side effect: an
assignment, only as a whole statement, or a call, with no cell read outside
its arguments; so the order of evaluation cannot matter.

A run object, given to the executor, says what becomes of what the handlers
meet: symbolic_run.py records each obligation and hypothesis for the
solvers, and assumes the callee's contract at the call; concrete_run.py
decides each one on a pair of ints, stops at the first false obligation,
follows only the branch that its pair takes, and runs the body again at the
call. The handlers are the same for both.
"""

import re
from dataclasses import dataclass

import z3
from z3 import Not

from exgcd_contract import abs_, in_range, precondition, ranges_of
from runner import InternalError, ProofError
from source_reading import begin_of, walk


class Stop(Exception):
    """A run ends the execution: a check that its pair fails, say."""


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
    cell: str


@dataclass
class Local:
    """A parameter or local of integer type, as an lvalue."""
    decl: str


@dataclass
class PointerParam:
    """A pointer parameter, as an lvalue: it can be read, not written."""
    cell: str


@dataclass
class Cell:
    """The cell a pointer parameter points to, as an lvalue."""
    cell: str


@dataclass
class Place:
    """Where a node is in the file, and its text."""
    node: str  # the node's id
    line: int
    column: int
    text: str

    def __str__(self):
        return f"`{self.text}`"


class State:
    """One path through the body so far."""

    def __init__(self):
        self.hypotheses = []  # (source, formula), for a run that keeps them
        self.path = []  # the source texts of the conditions taken
        self.values = {}  # decl id -> term, or None while unwritten
        self.cells = {}  # cell name -> term, or None while unwritten
        self.result = None  # the returned term, once returned
        self.calls = 0  # of exgcd, so far
        self.called = None  # (a, b, result, *x, *y) of the call, once made
        self.live = True  # false where the run takes the other branch

    def fork(self):
        s = State()
        s.hypotheses, s.path = list(self.hypotheses), list(self.path)
        s.values, s.cells = dict(self.values), dict(self.cells)
        s.calls, s.called = self.calls, self.called
        return s


class Executor:
    def __init__(self, fn, same, source, widths, run):
        """fn: exgcd's FunctionDecl, whose declarations' ids are same, as
        clang read source; widths: each integer type's, in bits."""
        self.fn, self.same, self.source, self.run = fn, same, source, run
        self.ranges = ranges_of(widths)
        with open(source, "rb") as f:
            self.text = f.read()
        self.within = []  # the nodes whose handlers are running, outermost first
        self.checks = []  # what was checked without a solver, for the report
        self.types = {"int"}  # the integer types met, whose widths a build must share
        params = [n for n in fn["inner"] if n["kind"] == "ParmVarDecl"]
        for p in params:
            if not p.get("name"):
                self.fail(p, "an unnamed parameter is outside the proved subset")
        # The reading has checked the signature: int, int, int *, int *.
        a, b, x, y = params
        self.decls = {a["id"]: a, b["id"]: b}  # the integer parameters and locals
        self.pointers = {x["id"]: x["name"], y["id"]: y["name"]}  # decl id -> its cell
        self.cell_names = (x["name"], y["name"])
        self.a, self.b, *self.addresses = run.entry(a["name"], b["name"], *self.cell_names)

    def execute(self):
        """The states at the body's end, one per path."""
        body = [n for n in self.fn["inner"] if n["kind"] == "CompoundStmt"][0]
        deepest = max(nesting(body), key=lambda d: d[0])
        if deepest[0] > NESTING:
            self.fail(deepest[1], f"nesting deeper than {NESTING} levels is outside the proved "
                      "subset")
        entry = State()
        for clause, fact in precondition(self.a, self.b, *self.addresses).items():
            self.run.assume(entry, f"precondition: {clause}", fact)
        entry.values.update(zip(self.decls, (self.a, self.b)))
        entry.cells.update((c, None) for c in self.cell_names)
        ends = self.stmt(body, [entry])
        for s in ends:
            if s.result is None and s.live:
                self.fail(self.fn, "a path reaches the end of exgcd without a return")
        return ends

    # How a node reaches its handler.

    def stmt(self, node, states):
        """The states after node, for each state before it; returned ones, and
        those the run does not take, pass through untouched."""
        if all(s.result is not None for s in states):
            self.fail(node, "a statement that no path reaches is outside the proved subset")
        out = []
        for s in states:
            if s.result is not None or not s.live:
                out.append(s)
            elif node["kind"] in STATEMENTS:
                out.extend(self.apply(STATEMENTS[node["kind"]], node, s))
            elif node["kind"] in EXPRESSIONS:
                self.full_expr(node, s)
                out.append(s)
            else:
                self.fail(node, f"{node['kind']} is outside the proved subset")
        return out

    def expr(self, node, state):
        handler = EXPRESSIONS.get(node["kind"])
        if handler is None:
            self.fail(node, f"{node['kind']} is outside the proved subset")
        return self.apply(handler, node, state)

    def apply(self, handler, node, state):
        self.within.append(node)
        try:
            return handler(self, node, state)
        except (ProofError, InternalError, Stop):
            raise
        except Exception as e:
            # A handler reads only the node forms it has checked for: anything
            # else it raises, running out of stack included, since nesting is
            # bounded before, is a fault of the proof's, not a verdict.
            p = self.place(node)
            raise InternalError(f"handler {handler.__qualname__} of {node['kind']} {p} raised "
                                f"{type(e).__name__}: {e}", (self.source, p.line, p.column)) from e
        finally:
            self.within.pop()

    def rvalue(self, node, state):
        v = self.expr(node, state)
        if isinstance(v, (Local, Cell, PointerParam)):
            self.fail(node, "an lvalue where a value is needed")
        return v

    def full_expr(self, node, state):
        if side_effects(node) > 1:
            self.fail(node, "more than one side effect in one expression")
        if node["kind"] != "BinaryOperator" or node["opcode"] != "=":
            for n in walk(node):
                if n["kind"] == "BinaryOperator" and n["opcode"] == "=":
                    self.fail(n, "an assignment inside a larger expression, which may be "
                              "unsequenced with its other reads")
        if any(n["kind"] == "CallExpr" for n in walk(node)):
            reads = cell_reads_beside_call(node)
            if reads:
                self.fail(reads[0], "a cell read in the same expression as a call, "
                          "unsequenced with it")
        return self.expr(node, state)

    def place(self, node):
        # A node that clang places nowhere, a default argument's, is shown
        # at the nearest one around it that it does place.
        node = next((n for n in [node, *reversed(self.within)] if begin_of(n).get("line")),
                    node)
        where = begin_of(node)
        r = node.get("range", {})
        b, e = r.get("begin", {}), r.get("end", {})
        b, e = b.get("expansionLoc", b), e.get("expansionLoc", e)
        if "offset" in b and "offset" in e:
            text = self.text[b["offset"]:e["offset"] + e.get("tokLen", 0)]
            text = " ".join(text.decode(errors="replace").split())
        else:
            text = node["kind"]
        return Place(node.get("id", ""), where.get("line", 0), where.get("col", 0), text)

    def fail(self, node, why):
        p = self.place(node)
        raise ProofError(f"{why} ({node['kind']} {p})", (self.source, p.line, p.column))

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
        self.run.oblige(state, what, self.place(node), goal, clause)

    def define(self, state, name, node, term):
        return self.run.define(state, name, self.place(node), term)

    def only_child(self, node):
        inner = [c for c in node.get("inner", []) if c]
        if len(inner) != 1:
            raise AssertionError(f"{node['kind']} has {len(inner)} children, not one")
        return inner[0]

    # The handlers, in the table's order.

    def integer_literal(self, node, state):
        return Int_(z3.IntVal(int(node["value"])), self.type_of(node))

    def decl_ref(self, node, state):
        ref = node["referencedDecl"]
        if ref["id"] in self.pointers:
            return PointerParam(self.pointers[ref["id"]])
        if ref["id"] not in self.decls:
            self.fail(node, f"reference to {ref.get('kind')} {ref.get('name')!r}")
        return Local(ref["id"])

    def implicit_cast(self, node, state):
        kind = node["castKind"]
        operand = self.only_child(node)
        if kind not in CASTS | {"LValueToRValue", "FunctionToPointerDecay"}:
            self.fail(node, f"cast kind {kind} is outside the proved subset")
        if kind == "LValueToRValue":
            lv = self.expr(operand, state)
            if isinstance(lv, PointerParam):
                return Pointer(lv.cell)
            return self.read(lv, node, state)
        if kind == "FunctionToPointerDecay":
            self.fail(node, "a function used other than as exgcd's callee")
        return self.convert(kind, self.rvalue(operand, state), node, state)

    def read(self, lv, node, state):
        if isinstance(lv, Local):
            decl = self.decls[lv.decl]
            term = state.values.get(lv.decl)
            if term is None:
                self.fail(node, f"{decl['name']} is read before it is written")
            return Int_(term, self.type_of(decl))
        if isinstance(lv, Cell):
            term = state.cells.get(lv.cell)
            if term is None:
                self.fail(node, f"*{lv.cell} is read before it is written on path "
                          f"{' and '.join(state.path) or 'entry'}")
            self.checks.append(f"*{lv.cell} is written before it is read at "
                               f"{self.place(node)}")
            return Int_(term, "int")
        self.fail(node, "read of something that is not an integer lvalue")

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
        operand = self.only_child(node)
        if node["castKind"] not in CASTS:
            self.fail(node, f"cast kind {node['castKind']} is outside the proved subset")
        return self.convert(node["castKind"], self.rvalue(operand, state), node, state)

    def paren(self, node, state):
        return self.expr(self.only_child(node), state)

    def unary(self, node, state):
        operand = self.only_child(node)
        op = node["opcode"]
        if op not in ("*", "!", "+", "-"):
            self.fail(node, f"unary {op} is outside the proved subset")
        if op == "*":
            p = self.rvalue(operand, state)
            if not isinstance(p, Pointer):
                self.fail(node, "dereference of a pointer other than x or y")
            return Cell(p.cell)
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
            return self.write(self.expr(lhs, state), v, node, state)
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
            name = self.decls[lv.decl]["name"]
            state.values[lv.decl] = self.define(state, name, node, v.term)
        elif isinstance(lv, Cell):
            state.cells[lv.cell] = self.define(state, f"cell_{lv.cell}", node, v.term)
        else:
            self.fail(node, "assignment to something other than a local or a cell")
        return lv

    def call(self, node, state):
        callee, *args = node["inner"]
        ref = callee
        while ref["kind"] in ("ImplicitCastExpr", "ParenExpr") and ref.get("castKind") in (
                None, "FunctionToPointerDecay"):
            ref = self.only_child(ref)
        target = ref.get("referencedDecl", {}) if ref["kind"] == "DeclRefExpr" else {}
        if target.get("id") not in self.same:
            self.fail(node, "a call to anything but this exgcd itself")
        # One call a level keeps the calls in all to the depth bound.
        state.calls += 1
        if state.calls > 1:
            self.fail(node, "a second call of exgcd on one path is outside the proved subset")
        vals = [self.rvalue(a, state) for a in args]
        if [type(v) for v in vals] != [Int_, Int_, Pointer, Pointer]:
            self.fail(node, "exgcd called with arguments outside the proved subset")
        a, b, px, py = vals[0].term, vals[1].term, vals[2].cell, vals[3].cell
        address = dict(zip(self.cell_names, self.addresses))
        for clause, goal in precondition(a, b, address[px], address[py]).items():
            self.oblige(state, f"the callee's precondition, {clause},", node, goal)
        g, x, y = self.run.call(state, self.place(node), self.a, self.b, a, b)
        state.cells[px], state.cells[py] = x, y
        state.called = (a, b, g, x, y)
        return Int_(g, "int")

    def decl_stmt(self, node, state):
        for decl in node["inner"]:
            if decl["kind"] != "VarDecl" or decl.get("storageClass") or decl.get("tls"):
                self.fail(decl, "a declaration other than a plain local")
            if any(c["kind"].endswith("Attr") for c in decl.get("inner", [])):
                self.fail(decl, "a local with an attribute is outside the proved subset")
            ty = self.type_of(decl)
            if ty not in self.ranges:
                self.fail(decl, f"a local of type {ty}")
            self.decls[decl["id"]] = decl
            state.values[decl["id"]] = None
            if decl.get("inner"):
                v = self.full_expr(self.only_child(decl), state)
                if not isinstance(v, Int_) or v.ty != ty:
                    self.fail(decl, "an initialiser outside the proved subset")
                state.values[decl["id"]] = self.define(state, decl["name"], decl, v.term)
        return [state]

    def compound(self, node, state):
        states = [state]
        for child in node.get("inner", []):
            states = self.stmt(child, states)
        return states

    def if_stmt(self, node, state):
        for key, form in (("hasInit", "an if with an initialiser"),
                          ("hasVar", "an if whose condition declares a variable"),
                          ("isConstexpr", "if constexpr")):
            if node.get(key):
                self.fail(node, f"{form} is outside the proved subset")
        cond, then, *rest = node["inner"]
        c = self.full_expr(cond, state)
        if not isinstance(c, Bool_):
            self.fail(cond, "a condition that is not a bool")
        text = self.place(cond).text
        taken, skipped = state, state.fork()
        taken.path.append(f"`{text}`")
        skipped.path.append(f"not `{text}`")
        taken.live = self.run.assume(taken, f"path: `{text}` holds", c.term)
        skipped.live = self.run.assume(skipped, f"path: `{text}` does not hold", Not(c.term))
        out = self.stmt(then, [taken])
        return out + (self.stmt(rest[0], [skipped]) if rest else [skipped])

    def return_stmt(self, node, state):
        if not node.get("inner"):
            self.fail(node, "a return without a value")
        v = self.full_expr(self.only_child(node), state)
        if not isinstance(v, Int_) or v.ty != "int":
            self.fail(node, "a return of something other than an int")
        state.result = self.define(state, "result", node, v.term)
        cells = []
        for c in self.cell_names:
            if state.cells[c] is None:
                self.fail(node, f"a return that leaves *{c} unwritten")
            cells.append(state.cells[c])
        self.checks.append(f"both cells are written on return at {self.place(node)}")
        self.run.returned(state, self.place(node), self.a, self.b, state.result, cells)
        return [state]

    def null_stmt(self, node, state):
        return [state]


# How deeply a body may nest: each level takes a few of Python's frames.
NESTING = 100


def nesting(node):
    """(depth, node) of every node below node, without recursion."""
    todo = [(1, node)]
    while todo:
        depth, n = todo.pop()
        yield depth, n
        todo.extend((depth + 1, c) for c in n.get("inner", []) if isinstance(c, dict) and c)


def side_effects(node):
    n = 1 if node["kind"] == "CallExpr" or (
        node["kind"] == "BinaryOperator" and node["opcode"] == "=") else 0
    return n + sum(side_effects(c) for c in node.get("inner", []) if isinstance(c, dict))


def cell_reads_beside_call(node):
    """Reads of a cell in node outside a call's arguments, which the call is
    not sequenced with: they may see the cell before or after it."""
    if node["kind"] == "CallExpr":
        return []
    inner = [c for c in node.get("inner", []) if isinstance(c, dict)]
    if node["kind"] == "ImplicitCastExpr" and node.get("castKind") == "LValueToRValue":
        operand = inner[0]
        while operand["kind"] == "ParenExpr":
            operand = operand["inner"][0]
        if operand["kind"] == "UnaryOperator" and operand["opcode"] == "*":
            return [node]
    return [r for c in inner for r in cell_reads_beside_call(c)]


def cpp_quotient(n, d):
    """C++ n / d for d != 0: the quotient with its fractional part discarded.
    SMT-LIB div rounds down, which agrees on non-negative operands."""
    mag = abs_(n) / abs_(d)
    return z3.If((n >= 0) == (d >= 0), mag, -mag)


# The conversions that convert gives a meaning to.
CASTS = {"NoOp", "IntegralCast", "IntegralToBoolean"}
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
    "DeclStmt": Executor.decl_stmt,
    "CompoundStmt": Executor.compound,
    "IfStmt": Executor.if_stmt,
    "ReturnStmt": Executor.return_stmt,
    "NullStmt": Executor.null_stmt,
}
