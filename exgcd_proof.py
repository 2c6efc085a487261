#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Proves exgcd in main.cpp right for every pair of ints, from main.cpp itself.

clang's front end reads main.cpp; the executor in exgcd_contract.py runs
exgcd's body as clang read it over exact integers and draws the obligations
that the contract at the top of that file sets; solvers.py has z3 and cvc5
prove each one. A build given with --build is vouched for, by
build_reading.py, only if it compiles exgcd as the proof read it; one that
is not fails the run before any solver is asked. Exits 0
only when every obligation is proved and every build given is vouched for.
An obligation of the body that a solver finds false is followed by a
counterexample: what exgcd does when the executor runs it on the pair of a
model of z3's, and whether that breaks the obligation.

Usage: /usr/bin/python3 exgcd_proof.py [SOURCE] [--build DIR]... [--keep DIR]
                                      [--timeout SECONDS] [--only TEXT]
                                      [--solvers z3,cvc5]
"""

import sys

# The modules beside this one are its own; none is written back as bytecode.
sys.dont_write_bytecode = True

import argparse  # noqa: E402
import concurrent.futures  # noqa: E402
import errno  # noqa: E402
import os  # noqa: E402
import tempfile  # noqa: E402

from z3 import Not  # noqa: E402

from build_reading import check_build  # noqa: E402
from exgcd_contract import obligations_of  # noqa: E402
from runner import HERE, ProofError  # noqa: E402
from solvers import SOLVERS, model_of, prove_all, versions  # noqa: E402
from source_reading import clang_reading, declaration_runs, read_exgcd  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", nargs="?", default=os.path.join(HERE, "main.cpp"),
                        help="the C++ file that defines exgcd (default: main.cpp beside this)")
    parser.add_argument("--build", action="append", default=[], metavar="DIR",
                        help="a build tree with a compile_commands.json that compiles the file: "
                             "the proof holds for it only if it compiles exgcd as the proof read "
                             "it (repeatable)")
    parser.add_argument("--keep", metavar="DIR", help="write the SMT-LIB files here and keep them")
    parser.add_argument("--timeout", type=int, default=30, metavar="SECONDS",
                        help="time limit for each solver run (default 30)")
    parser.add_argument("--only", metavar="TEXT",
                        help="prove only the obligations whose names contain TEXT")
    parser.add_argument("--solvers", default=",".join(SOLVERS), metavar="LIST",
                        help="comma-separated solvers that must all agree (default: z3,cvc5)")
    opts = parser.parse_args(argv)
    solvers = [s for s in opts.solvers.split(",") if s]
    unknown = [s for s in solvers if s not in SOLVERS]
    if not solvers or unknown:
        print(f"FAILED  no solver, or unknown ones: {unknown}", file=sys.stderr)
        return 1
    found = versions(solvers)
    for s, v in found.items():
        print(f"{s}: {v or 'MISSING: cannot run it to ask its version'}")
    workers = len(os.sched_getaffinity(0)) or 1
    source = os.path.realpath(opts.source)
    try:
        code, widths = clang_reading(source)
        fn, same, spans = read_exgcd(source)
        runs = declaration_runs(code, spans)
        obligations, checks, types, executor = obligations_of(fn, same, source, widths,
                                                              opts.only)
    except ProofError as e:
        print(f"FAILED  {e}", file=sys.stderr)
        return 1
    if not obligations:
        print("FAILED  no obligations", file=sys.stderr)
        return 1
    for c in checks:
        print(f"checked  {c}")
    # A build that is not vouched for fails the run whatever the solvers say.
    def vouched(directory):
        try:
            return [f"vouched  {line}"
                    for line in check_build(directory, source, runs, widths, types)]
        except ProofError as e:
            return e

    refused = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for result in pool.map(vouched, opts.build):
            if isinstance(result, ProofError):
                print(f"FAILED  {result}", file=sys.stderr, flush=True)
                refused += 1
            else:
                print("\n".join(result), flush=True)
    if refused:
        return 1
    if not opts.build:
        print("no build was checked: what is proved is clang's own reading of the file")
    # A solver that cannot run is named; the count is of obligations.
    for s in (s for s, v in found.items() if v is None):
        print(f"FAILED  {s} cannot run, so no obligation is proved by it", file=sys.stderr)
    failed = []
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        directory = opts.keep or scratch
        try:
            os.makedirs(directory, exist_ok=True)
            if not os.access(directory, os.W_OK):
                raise PermissionError(errno.EACCES, "not writable")
        except OSError as e:
            print(f"FAILED  cannot write the SMT-LIB files in {directory}: {e.strerror}",
                  file=sys.stderr)
            return 1
        for (name, hyps, instances, goal), (line, ok, refuted) in zip(obligations, prove_all(
                obligations, directory, opts.timeout, solvers, pool)):
            print(line, flush=True)
            if not ok:
                failed.append(name)
            # The contract's own obligations have no pair that runs the code.
            if refuted and name in executor.origins:
                model = model_of([f for _, f in hyps + instances] + [Not(goal)], opts.timeout)
                shown = executor.counterexample(name, model) if model else \
                    f"z3's Python API finds none within {opts.timeout} s"
                print(f"  counterexample: {shown}", flush=True)
    sys.stdout.flush()
    for name in failed:
        print(f"not proved: {name}", file=sys.stderr)
    print(f"{len(obligations) - len(failed)} of {len(obligations)} obligations proved")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
