# SPDX-License-Identifier: MIT
"""The concrete run: exgcd's body on one pair of ints, and what a
counterexample says.

A goal that a solver finds false gets a counterexample: the executor runs
the body on the pair of a model with a Concrete run. Every value is a
numeral, an if takes the branch that its condition decides, each
obligation is decided where it arises and the first false one stops the
run, and the call runs the body again on its arguments, in at most
DEPTH_BOUND + 1 frames, instead of assuming the callee's contract. What
each frame returns is then held against the clause that failed, from the
outermost frame down.
"""

import concurrent.futures
from dataclasses import dataclass

import z3

from exgcd_contract import DEPTH_BOUND, decide, postcondition
from exgcd_executor import Executor, Stop

TOO_DEEP = f"at most {DEPTH_BOUND + 1} frames of exgcd"


class Stopped(Stop):
    """A concrete run broke a check, or nested past the depth bound."""

    def __init__(self, what, place, depth, pair):
        super().__init__(what)
        self.what, self.place, self.depth, self.pair = what, place, depth, pair


@dataclass
class Frame:
    depth: int  # 1 for the outermost
    pair: tuple  # its a and b
    returned: tuple  # its result and cells


class Concrete:
    def __init__(self, reading, pair, depth=1, frames=None, reached=None):
        """reading: exgcd as the proof read it, (fn, same, source, widths);
        pair: two ints; frames: where each frame that returns is recorded;
        reached: where each place that obliges something is recorded, with
        the path taken to it."""
        self.reading, self.pair, self.depth = reading, pair, depth
        self.frames = [] if frames is None else frames
        self.reached = set() if reached is None else reached

    def execute(self):
        """What the frame returns, (result, *x, *y), as ints."""
        ex = Executor(*self.reading, self)
        # Python limits nesting per thread: on a thread of its own, each frame
        # may nest as deeply as the symbolic run did.
        with concurrent.futures.ThreadPoolExecutor(1) as thread:
            (end,) = [s for s in thread.submit(ex.execute).result() if s.live]
        return tuple(v.as_long() for v in (end.result, *(end.cells[c] for c in ex.cell_names)))

    def entry(self, *names):
        return [z3.IntVal(v) for v in (*self.pair, 0, 1)]

    def assume(self, state, source, formula):
        return decide(formula)

    def oblige(self, state, what, place, goal, clause=None):
        self.reached.add((place.node, tuple(state.path)))
        if not decide(goal):
            raise Stopped(what, place, self.depth, self.pair)

    def define(self, state, name, place, term):
        return z3.simplify(term)

    def call(self, state, place, a, b, ca, cb):
        if self.depth > DEPTH_BOUND:
            raise Stopped(TOO_DEEP, place, self.depth, self.pair)
        pair = tuple(z3.simplify(v).as_long() for v in (ca, cb))
        return tuple(map(z3.IntVal, Concrete(self.reading, pair, self.depth + 1, self.frames,
                                             self.reached).execute()))

    def returned(self, state, place, a, b, g, cells):
        self.reached.add((place.node, tuple(state.path)))
        self.frames.append(Frame(self.depth, self.pair,
                                 tuple(z3.simplify(v).as_long() for v in (g, *cells))))


@dataclass
class Counterexample:
    key: tuple  # the same for the same failure at the same place
    place: object  # the Place it is shown at
    text: str
    broken: bool  # whether a run breaks what the obligation says


def counterexample(origin, pair, model, reading):
    """What exgcd does when run on the pair of model, a model of the
    obligation of origin negated: the first frame that breaks what it says,
    or the check that the run fails, or that no run breaks it. pair: the
    outermost frame's a and b, as the symbolic run named them."""

    def value(t):
        return model.eval(t, model_completion=True).as_long()

    a, b = map(value, pair)
    frames, reached = [], set()
    try:
        Concrete(reading, (a, b), frames=frames, reached=reached).execute()
    except Stopped as s:
        key = (s.what, s.place.node)
        if s.what == TOO_DEEP:
            return Counterexample(key, s.place, f"exgcd({a}, {b}), when run, is {s.depth} frames "
                                  "deep and calls itself again, past the depth bound", True)
        deep = f", {s.depth - 1} calls deep, in exgcd({s.pair[0]}, {s.pair[1]})" if s.depth > 1 \
            else ""
        return Counterexample(key, s.place, f"exgcd({a}, {b}), when run, fails the check that "
                              f"{s.what} at {s.place}{deep}", True)
    key = (origin.what, origin.place.node)
    frames.sort(key=lambda f: f.depth)
    for f in (frames if origin.clause else []):
        why = broken(origin.clause, *f.pair, *f.returned)
        if not why:
            continue
        ran = f"exgcd({f.pair[0]}, {f.pair[1]}) returns {returns(*f.returned)} when run{why}"
        if f.depth > 1:
            ran = (f"exgcd({a}, {b}) keeps it when run, but its call {f.depth - 1} deep does not: "
                   + ran)
        return Counterexample(key, origin.place, ran, True)
    said = []
    if origin.called:
        ca, cb, *assumed = map(value, origin.called)
        run = next((f.returned for f in frames if f.depth == 2), None)
        said.append(f"the deeper exgcd({ca}, {cb}) return {returns(*assumed)}"
                    + (f" (run, it returns {returns(*run)})" if run else ""))
    if origin.returned:
        said.append(f"exgcd({a}, {b}) return {returns(*map(value, origin.returned))}")
    model_said = f"; the solver's model has {' and '.join(said)}" if said else ""
    ran = f"exgcd({a}, {b}) returns {returns(*frames[0].returned)} when run"
    ran = (f"no run breaks it: {ran}, and each of its {len(frames) - 1} deeper calls keeps it too"
           if (origin.place.node, origin.path) in reached else
           f"the run does not reach it: {ran}, and neither it nor any of its {len(frames) - 1} "
           "deeper calls takes the path of the obligation")
    return Counterexample(
        key, origin.place,
        f"{ran}{model_said}; so the failure may be the proof's (a lemma it lacks) rather than the "
        "code's, or the code's on a pair that no model gave", False)


def returns(g, x, y):
    return f"{g} with cells ({x}, {y})"


def broken(clause, *values):
    """How the clause of the postcondition is false of a, b, g, x and y, in
    words; None if it holds."""
    names = [z3.Int(f"{n}_") for n in "abgxy"]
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
