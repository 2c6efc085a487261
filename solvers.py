# SPDX-License-Identifier: MIT
"""The solvers and the verdict.

Each obligation is written out as an SMT-LIB 2 file and given to z3 and
cvc5. It counts as proved only when both answer unsat and find its
hypotheses alone satisfiable, so that nothing holds vacuously. A goal with
a name in it that z3's simplifier already finds true has lost what tied it
to the code, and fails.
"""

import os
import re
import time

import z3
from z3 import Not

from exgcd_contract import subterms
from runner import execute, tool


def symbols(formulas):
    consts, funcs = {}, {}
    for t in subterms(formulas):
        if z3.is_app(t) and t.decl().kind() == z3.Z3_OP_UNINTERPRETED:
            (consts if t.num_args() == 0 else funcs)[t.decl().name()] = t.decl()
    return consts, funcs


def smtlib(title, assertions):
    """assertions: (comment, formula); each formula is asserted as it is."""
    consts, funcs = symbols([f for _, f in assertions])
    lines = [f"; {title}", "(set-logic ALL)"]
    lines += [f"(declare-fun {d.name()} () {d.range().sexpr()})" for _, d in sorted(consts.items())]
    for _, d in sorted(funcs.items()):
        domain = " ".join(d.domain(i).sexpr() for i in range(d.arity()))
        lines.append(f"(declare-fun {d.name()} ({domain}) {d.range().sexpr()})")
    for comment, f in assertions:
        lines += [f"; {comment}", f"(assert {f.sexpr()})"]
    lines.append("(check-sat)")
    return "\n".join(lines) + "\n"


# z3 4.8 can stall for seconds on a polynomial identity among the code
# equations unless they are first substituted and the result put in
# sum-of-monomials form; the files themselves stay plain SMT-LIB.
Z3_TACTIC = "tactic.default_tactic=(then solve-eqs (using-params simplify :som true) smt)"
SOLVERS = {
    "z3": lambda path, limit: [Z3_TACTIC, f"-T:{limit}", path],
    "cvc5": lambda path, limit: [f"--tlimit={limit * 1000}", path],
}


def solver_run(argv, limit):
    """(status, stdout, stderr) of a solver run, or (None, the reason it gave
    none, "")."""
    if argv[0] is None:
        return None, "missing", ""
    try:
        code, out, err = execute(argv, limit)
    except OSError as e:
        return None, "missing" if isinstance(e, FileNotFoundError) else f"cannot start: {e}", ""
    return (code, out, err) if code is not None else (None, "timeout", "")


def check(solver, path, limit):
    """The solver's answer for one file and the seconds it took. Anything but
    a clean sat, unsat or unknown comes back as what went wrong instead."""
    start = time.monotonic()
    code, out, err = solver_run([tool(solver), *SOLVERS[solver](path, limit)], limit + 2)
    took = time.monotonic() - start
    if code is None:
        return out, took
    answer = out.strip()
    # cvc5 1.0 aborts when its own time limit runs out.
    if "interrupted by timeout" in err or answer == "timeout":
        return "timeout", took
    if code < 0:
        return f"killed by signal {-code}", took
    if code != 0:
        return f"exit status {code}", took
    if answer not in ("sat", "unsat", "unknown"):
        return "no answer" if not answer else f"answer {answer.splitlines()[0][:40]!r}", took
    return answer, took


def versions(solvers):
    """Each solver's version line, or None for one that cannot say."""
    out = {}
    for s in solvers:
        code, text, _ = solver_run([tool(s), "--version"], 10)
        out[s] = text.strip().splitlines()[0] if code == 0 and text.strip() else None
    return out


def trivially_true(goal):
    return z3.is_true(z3.simplify(goal))


def write_smtlib(directory, stem, title, assertions):
    path = os.path.join(directory, stem + ".smt2")
    with open(path, "w") as f:
        f.write(smtlib(title, assertions))
    return path


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower())[:60]


def model_of(formulas, limit):
    """A model of the formulas from z3's Python API, or None: its default
    solver is tried for a few seconds, then the tactic that the z3 runs use,
    for up to limit. Either one can stall where the other does not, and
    which one does changes with what the API has been asked before."""
    for solver, seconds in ((z3.Solver(), min(limit, 5)), (z3.Then(
            "solve-eqs", z3.With("simplify", som=True), "smt").solver(), limit)):
        solver.set("timeout", seconds * 1000)
        solver.add(*formulas)
        if solver.check() == z3.sat:
            return solver.model()
    return None


def prove_all(obligations, directory, limit, solvers, pool):
    """A report line, a verdict and whether a solver found the goal false,
    per obligation, in order. Each goal must be unsat for every solver, and
    its hypotheses alone sat for every solver."""
    hyp_runs, by_text = {}, {}
    for i, (name, hyps, instances, _, spare) in enumerate(obligations):
        # Along a path many obligations share their hypotheses: check each
        # set once.
        text = smtlib("hypotheses", hyps + instances + spare)
        if text not in by_text:
            path = write_smtlib(directory, f"{i + 1:03d}-{slug(name)}.hyp",
                                f"hypotheses of: {name}", hyps + instances + spare)
            by_text[text] = {s: pool.submit(check, s, path, limit) for s in solvers}
        hyp_runs[i] = by_text[text]
    goal_runs = {}
    for i, (name, hyps, instances, goal, _) in enumerate(obligations):
        # A goal of constants alone, such as that -1 fits int, is true or
        # false whatever the code; one with a name in it that folds to true
        # has lost what ties it to the code.
        if not isinstance(goal, z3.BoolRef) or (trivially_true(goal) and any(symbols([goal]))):
            continue
        path = write_smtlib(directory, f"{i + 1:03d}-{slug(name)}.goal", name,
                            hyps + instances + [("goal, negated", Not(goal))])
        goal_runs[i] = {s: pool.submit(check, s, path, limit) for s in solvers}
    for i, (name, _, _, goal, _) in enumerate(obligations):
        if i not in goal_runs:
            yield f"FAILED  the goal is true before any solver sees it  {name}", False, False
            continue
        answers = {s: f.result() for s, f in goal_runs[i].items()}
        hyps = {s: f.result()[0] for s, f in hyp_runs[i].items()}
        proved = all(a == "unsat" for a, _ in answers.values())
        live = all(a == "sat" for a in hyps.values())
        shown = "  ".join(f"{s} {a} {sec:5.2f}s" for s, (a, sec) in answers.items())
        verdict = "proved" if proved and live else "FAILED"
        # Nothing holds vacuously: a path that no pair takes proves nothing.
        dead = "  (no pair of ints takes this path)" if all(
            a == "unsat" for a in hyps.values()) else ""
        yield (f"{verdict}  {shown}  hypotheses {'/'.join(hyps.values())}  {name}{dead}",
               proved and live, any(a == "sat" for a, _ in answers.values()))
