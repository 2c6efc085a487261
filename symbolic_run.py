# SPDX-License-Identifier: MIT
"""The symbolic run: exgcd's body over every pair of ints at once.

The executor runs the body with a Symbolic run, which records every
obligation with the hypotheses of its path, for the solvers. Every
hypothesis carries its source, shown in the SMT-LIB file next to it: the
precondition, a path condition, a code equation (a local or a cell given its
value), or the callee's contract at a call, assumed only after its
precondition and the drop of the measure are obliged. Each return obliges
every clause of the postcondition.
"""

import re
from dataclasses import dataclass

from z3 import Int

from exgcd_contract import RESERVED, contract_obligations, lemmas_for, measure, postcondition
from exgcd_contract import with_lemmas
from exgcd_executor import Executor


@dataclass
class Origin:
    """What an obligation of the body is about, for its counterexample."""
    what: str
    place: object  # the Place where it arose
    path: tuple  # the conditions taken on the way there
    called: tuple  # State.called there: (a, b, result, *x, *y) of the call, once made
    returned: tuple  # (result, *x, *y) for a clause of the postcondition, else None
    clause: str  # that clause, else None


class Symbolic:
    def __init__(self):
        self.names = set()
        self.obligations = []  # (name, hypotheses, goal)
        self.origins = {}  # obligation name -> Origin

    def fresh(self, name):
        base = re.sub(r"\W", "_", name)
        candidate, n = base, 1
        while candidate in self.names or candidate in RESERVED:
            n += 1
            candidate = f"{base}_{n}"
        self.names.add(candidate)
        return candidate

    def entry(self, *names):
        """The parameters a and b, and the addresses of the cells, unknown."""
        terms = [Int(self.fresh(n)) for n in names]
        self.pair = terms[:2]  # the outermost frame's a and b
        return terms

    def assume(self, state, source, formula):
        state.hypotheses.append((source, formula))
        return True

    def oblige(self, state, what, place, goal, clause=None):
        # Named by what and where in the text, not by line, so that a name
        # given to --only holds while lines move.
        base = f"{what} at {place} [path: {' and '.join(state.path) or 'entry'}]"
        name, n = base, 1
        while name in self.origins:
            n += 1
            name = f"{base} ({n})"
        self.obligations.append((name, list(state.hypotheses), goal))
        returned = (state.result, *state.cells.values()) if clause else None
        self.origins[name] = Origin(what, place, tuple(state.path), state.called, returned,
                                    clause)

    def define(self, state, name, place, term):
        """A fresh name for term, tied to it by a code equation: keeps terms
        small, and no goal folds to true before it reaches a solver."""
        v = Int(self.fresh(f"{name}_L{place.line}"))
        self.assume(state, f"code: line {place.line}: {place}", v == term)
        return v

    def call(self, state, place, a, b, ca, cb):
        """The call exgcd(ca, cb) from the frame of (a, b): its measure must
        drop, and then it meets its contract, for results never seen."""
        self.oblige(state, "termination: the measure drops", place,
                    measure(ca, cb) < measure(a, b))
        g, x, y = (Int(self.fresh(f"{n}_L{place.line}")) for n in ("result", "x", "y"))
        for clause, fact in postcondition(ca, cb, g, x, y).items():
            self.assume(state, f"callee contract at line {place.line}: {place}: {clause}", fact)
        return g, x, y

    def returned(self, state, place, a, b, g, cells):
        for clause, goal in postcondition(a, b, g, *cells).items():
            self.oblige(state, f"postcondition, {clause},", place, goal, clause)


def obligations_of(fn, same, source, widths, only=None):
    """Every obligation for exgcd, the FunctionDecl fn of source whose
    declarations are same, at the given integer widths; or those whose names
    contain only, each with its lemma instances. Also what was checked on the
    way, the integer types exgcd uses, and the run, which knows each body
    obligation's Origin."""
    run = Symbolic()
    ex = Executor(fn, same, source, widths, run)
    ex.execute()
    obligations = run.obligations + contract_obligations()
    chosen = with_lemmas(obligations, lemmas_for(obligations),
                         lambda name: only is None or only in name)
    return chosen, ex.checks, ex.types, run
