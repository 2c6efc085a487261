#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Proves exgcd in main.cpp right for every pair of ints, from main.cpp itself.

clang's front end reads main.cpp (source_reading.py); the executor
(exgcd_executor.py) runs exgcd's body as clang read it over exact integers,
and the symbolic run (symbolic_run.py) draws the obligations that the
contract (exgcd_contract.py) sets; solvers.py has z3 and cvc5 prove each
one. A build given with --build is vouched for, by build_reading.py, only if
it compiles exgcd as the proof read it; one that is not fails the run before
any solver is asked. An obligation of the body that a solver finds false is
followed by a counterexample: what exgcd does when the executor runs it on
the pair of a model of z3's (concrete_run.py).

Exit status: 0 when every obligation is proved and every build given is
vouched for; 1 when one is not; 2 when the proof cannot start (its options,
or z3's Python module missing) or cannot write its report; 3 on a fault of
the proof's own code, which says nothing of main.cpp.
"""

import codecs
import signal
import sys

# The modules beside this one are its own; none is written back as bytecode.
sys.dont_write_bytecode = True
# A reader that has gone ends the run, as it ends other tools.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def escaped(error):
    """A byte of a path that the file system's decoding kept apart is written
    back as it was; a character that the locale cannot write, escaped."""
    try:
        return codecs.lookup_error("surrogateescape")(error)
    except UnicodeError:
        return codecs.lookup_error("backslashreplace")(error)


# A path in any locale's encoding is printed, never the cause of a crash.
codecs.register_error("exgcd_proof", escaped)
sys.stdout.reconfigure(errors="exgcd_proof")
sys.stderr.reconfigure(errors="exgcd_proof")


class OutputError(Exception):
    """The report cannot be written: a full device, say."""


class Output:
    """A standard stream whose failure to write is an OutputError, told from
    every other OSError, which is the proof's own."""

    def __init__(self, stream):
        self.stream = stream

    def __getattr__(self, name):  # its encoding, which z3 reads, and the rest
        return getattr(self.stream, name)

    def write(self, text):
        try:
            return self.stream.write(text)
        except OSError as e:
            raise OutputError(e.strerror) from None

    def flush(self):
        try:
            self.stream.flush()
        except OSError as e:
            raise OutputError(e.strerror) from None


sys.stdout, sys.stderr = Output(sys.stdout), Output(sys.stderr)

try:
    import z3
except ImportError:
    print(f"exgcd_proof.py: {sys.executable} cannot import z3's Python module: run the proof "
          "with /usr/bin/python3, and Debian's python3-z3 installed", file=sys.stderr)
    sys.exit(2)

import argparse  # noqa: E402
import concurrent.futures  # noqa: E402
import errno  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import traceback  # noqa: E402


from build_reading import check_build  # noqa: E402
from concrete_run import counterexample  # noqa: E402
from runner import HERE, InternalError, ProofError  # noqa: E402
from solvers import SOLVERS, model_of, prove_all, versions  # noqa: E402
from source_reading import at, clang_reading, declaration_runs, read_exgcd  # noqa: E402
from symbolic_run import obligations_of  # noqa: E402

INTERNAL = 3


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n")[-1])
    parser.add_argument("source", nargs="?",
                        help="the C++ file that defines exgcd (default: main.cpp beside this)")
    parser.add_argument("--build", action="append", default=[], metavar="DIR",
                        help="a build tree with a compile_commands.json that compiles the file: "
                             "the proof holds for it only if it compiles exgcd as the proof read "
                             "it (repeatable)")
    parser.add_argument("--keep", metavar="DIR", help="write the SMT-LIB files here and keep them")
    parser.add_argument("--timeout", type=seconds, default=30, metavar="SECONDS",
                        help="time limit for each solver run (default 30)")
    parser.add_argument("--only", metavar="TEXT",
                        help="prove only the obligations whose names contain TEXT")
    parser.add_argument("--solvers", default=",".join(SOLVERS), metavar="LIST",
                        help="comma-separated solvers that must all agree (default: z3,cvc5)")
    try:
        status = prove(parser.parse_args(argv))
        sys.stdout.flush()
        return status
    except OutputError as e:
        try:
            print(f"exgcd_proof.py: cannot write its report: {e}", file=sys.stderr)
        except OutputError:
            pass
        return 2
    except Exception as e:
        # Where in the proof's own code it arose, for whoever fixes it.
        cause = e.__cause__ or e
        frames = traceback.extract_tb(cause.__traceback__)
        frame = ([f for f in frames if os.path.dirname(os.path.abspath(f.filename)) == HERE]
                 or frames)[-1]
        head = f"{shown(e.where)} " if isinstance(e, InternalError) and e.where else ""
        what = str(e) if isinstance(e, InternalError) else f"{type(cause).__name__}: {cause}"
        print(f"{head}INTERNAL ERROR of the proof, not a verdict on the code: {what} (at "
              f"{os.path.basename(frame.filename)}:{frame.lineno}, in {frame.name})",
              file=sys.stderr)
    return INTERNAL


def seconds(text):
    """A time limit: a whole number of seconds, at least one."""
    n = int(text)
    if n < 1:
        raise ValueError(text)
    return n


# Each file the proof reads, by its real path, as the command line named it.
GIVEN = {}


def shown(where):
    """(file, line, column) as compilers write it: the file as given."""
    path, line, column = where
    head = f"{GIVEN.get(path, path)}:"
    if line:
        head += f"{line}:" + (f"{column}:" if column else "")
    return head


def failure(e):
    return f"{shown(e.where)} FAILED  {e}" if e.where else f"FAILED  {e}"


def prove(opts):
    solvers = [s for s in opts.solvers.split(",") if s]
    unknown = [s for s in solvers if s not in SOLVERS]
    if not solvers or unknown:
        print(f"exgcd_proof.py: no solver, or unknown ones: {unknown}", file=sys.stderr)
        return 2
    found = versions(solvers)
    for s, v in found.items():
        print(f"{s}: {v or 'MISSING: cannot run it to ask its version'}")
    if opts.source is None:
        relative = os.path.relpath(os.path.join(HERE, "main.cpp"))
        opts.source = relative if not relative.startswith("..") else os.path.join(HERE, "main.cpp")
    source = os.path.realpath(opts.source)
    GIVEN[source] = opts.source
    try:
        code, widths = clang_reading(source)
        fn, same, spans = read_exgcd(source)
        runs, mentions = declaration_runs(code, spans)
        obligations, checks, types, run = obligations_of(fn, same, source, widths, opts.only)
    except ProofError as e:
        print(failure(e), file=sys.stderr)
        return 1
    if not obligations:
        print("FAILED  no obligations", file=sys.stderr)
        return 1
    for c in checks:
        print(f"checked  {c}")
    # A build that is not vouched for fails the run whatever the solvers say.
    if not all(list(vouched(opts.build, source, runs, mentions, widths, types))):
        return 1
    if not opts.build:
        print("no build was checked: what is proved is clang's own reading of the file")
    # A solver that cannot run is named; the count is of obligations.
    for s in (s for s, v in found.items() if v is None):
        print(f"FAILED  {s} cannot run, so no obligation is proved by it", file=sys.stderr)
    directory = opts.keep or tempfile.mkdtemp()
    try:
        os.makedirs(directory, exist_ok=True)
        if not os.access(directory, os.W_OK):
            raise PermissionError(errno.EACCES, "not writable")
    except OSError as e:
        print(f"exgcd_proof.py: cannot write the SMT-LIB files in {directory}: {e.strerror}",
              file=sys.stderr)
        return 2
    try:
        failed = solve(opts, solvers, directory, source, (fn, same, source, widths),
                       obligations, run)
    finally:
        if not opts.keep:
            shutil.rmtree(directory)
    for name in failed:
        print(f"not proved: {name}", file=sys.stderr)
    print(f"{len(obligations) - len(failed)} of {len(obligations)} obligations proved")
    return 1 if failed else 0


def vouched(builds, source, runs, mentions, widths, types):
    """Whether each build is vouched for, as each is checked, side by side;
    each says why or why not."""
    def check(directory):
        try:
            return [f"vouched  {line}"
                    for line in check_build(directory, source, runs, mentions, widths, types)]
        except ProofError as e:
            return e

    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0)) or 1) as pool:
        for result in pool.map(check, builds):
            if isinstance(result, ProofError):
                print(failure(result), file=sys.stderr, flush=True)
            else:
                print("\n".join(result), flush=True)
            yield not isinstance(result, ProofError)


def solve(opts, solvers, directory, source, reading, obligations, run):
    """The names of the obligations not proved, each line of the solvers'
    verdicts printed as it comes, and then the counterexamples."""
    failed, found_by = [], {}
    # Obligations of the contract and the lemmas have no place in the code;
    # they are about exgcd, so their failures are shown at its definition.
    definition = at(source, reading[0])
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0)) or 1) as pool:
        for (name, hyps, instances, goal, _), (line, ok, refuted) in zip(obligations, prove_all(
                obligations, directory, opts.timeout, solvers, pool)):
            origin = run.origins.get(name)
            if ok:
                print(line, flush=True)
                continue
            print(f"{shown(placed(source, origin) if origin else definition)} {line}", flush=True)
            failed.append(name)
            # The contract's own obligations have no pair that runs the code.
            if refuted and origin:
                model = model_of([f for _, f in hyps + instances] + [z3.Not(goal)], opts.timeout)
                example = counterexample(origin, run.pair, model, reading) if model else None
                shown_as, names = found_by.setdefault(example.key if example else (name,),
                                                      [example, []])
                names.append(name)
                # A run that breaks it says more than one that does not.
                if example and not shown_as.broken and example.broken:
                    found_by[example.key][0] = example
    # The same failure at the same place, shown once, with each obligation it
    # was found for.
    for key, (example, names) in found_by.items():
        if example is None:
            print(f"{shown(placed(source, run.origins[key[0]]))} counterexample: z3's Python "
                  f"API finds none within {opts.timeout} s")
        else:
            print(f"{shown(placed(source, example))} counterexample: {example.text}")
        print(f"  found for: {'; '.join(names)}")
    sys.stdout.flush()
    return failed


def placed(source, thing):
    """(file, line, column) of what an Origin or a Counterexample is about."""
    return source, thing.place.line, thing.place.column


if __name__ == "__main__":
    sys.exit(main())
