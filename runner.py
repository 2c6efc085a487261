# SPDX-License-Identifier: MIT
"""How the proof runs every tool it asks, compilers and solvers alike.

Each tool is found once, by name, through the absolute entries of PATH, and
runs with the cleaned environment ENV, in its own process group, so that a
timeout ends whatever it started too. A relative PATH entry, such as ., would
find whatever lies where a run starts; a compiler launcher looks the compiler
up there.
"""

import functools
import os
import signal
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))

# A compiler sees the environment that the proof runs in, which must be the
# one the build ran in, but for these, which only make a compile write its
# dependencies somewhere; the output that is read is in the C locale. A
# compiler cache installed under the compiler's name then only runs the
# compiler: it neither takes the driver's -### for a compile nor writes.
DEPENDENCY_VARIABLES = ("DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES")
ENV = {k: v for k, v in os.environ.items() if k not in DEPENDENCY_VARIABLES}
ENV["LC_ALL"] = "C"
ENV["CCACHE_DISABLE"] = "1"
ENV["PATH"] = os.pathsep.join(d for d in os.environ.get("PATH", "").split(os.pathsep)
                              if os.path.isabs(d))
COMPILER_TIMEOUT = 120  # seconds for each compiler run


class Located(Exception):
    """An error with where, if given, (file, line, column) of the code it is
    about."""

    def __init__(self, message, where=None):
        super().__init__(message)
        self.where = where


class ProofError(Located):
    """A verdict: the code, or a build of it, is outside what is proved."""


class InternalError(Located):
    """A fault of the proof's own code, which says nothing of main.cpp."""


@functools.lru_cache(None)
def tool(name, path=None):
    """name's absolute path, found once through the absolute entries of path
    (by default PATH), or None."""
    return next((p for d in (path or ENV["PATH"]).split(os.pathsep) if os.path.isabs(d)
                 for p in [os.path.join(d, name)] if os.path.isfile(p) and os.access(p, os.X_OK)),
                None)


def execute(argv, limit, cwd=HERE, variables=()):
    """(status, stdout, stderr) of argv run in cwd, with ENV and variables,
    with status None if it ran past limit seconds. OSError if it cannot
    start."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=dict(ENV, **dict(variables)), cwd=cwd,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return None, "", ""
    # As the file system's names decode: a path a tool prints is the one it was given.
    return p.returncode, os.fsdecode(out), os.fsdecode(err)


def compiler(argv, what, cwd=HERE, check=True, variables=()):
    """(status, stdout, stderr) of a compiler run, which must finish, and
    succeed where check is set."""
    if argv[0] is None:
        raise ProofError(f"{what}: cannot run clang++, which is not on PATH")
    try:
        code, out, err = execute(argv, COMPILER_TIMEOUT, cwd, variables)
    except OSError as e:
        raise ProofError(f"{what}: cannot run {argv[0]}: {e.strerror}") from None
    if code is None:
        raise ProofError(f"{what}: {argv[0]} did not finish within {COMPILER_TIMEOUT} s")
    if check and code != 0:
        raise ProofError(f"{what}: {argv[0]} fails: {first_error(err, code)}\n{err}")
    return code, out, err


def first_error(stderr, code):
    return next((e for e in stderr.splitlines() if "error:" in e), f"status {code}")
