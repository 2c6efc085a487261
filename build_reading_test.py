#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs exgcd_proof.py with --build on builds of its own, each a small
compilation database in a directory of its own, that compile a copy of the
proof's subject alike or otherwise, and checks each verdict, and that the
proof leaves each build's tree as it was. A row whose premise (a tool, a
Latin-1 locale) this machine lacks is left out, and
test_premises_of_the_rows_hold_here says so: it skips, or fails under
MODINV_STRICT_TESTS=1.

Usage: /usr/bin/python3 build_reading_test.py
"""

import concurrent.futures
import itertools
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from typing import NamedTuple, Optional

import sys

# The test's own modules are read, never written back as bytecode.
sys.dont_write_bytecode = True

from exgcd_proof_test import (EQUIVALENTS, ONE, SUBJECT, edited, failed_lines,  # noqa: E402
                              run_proof, write_copy)

# Copies that some builds read otherwise than clang does.
QUOTIENT = r"^    long long q = static_cast<long long>\(a\) / b;$"
COPIES = {
    "main.cpp": [],
    "a quotient that turns on the build": [(QUOTIENT, (
        "#if __GNUC__ >= 5 || defined(__OPTIMIZE__) || defined(_GLIBCXX_ASSERTIONS)\n"
        "    int q = a / b;\n#else\n    long long q = static_cast<long long>(a) / b;\n#endif"))],
    "a trigraph that splices a comment": [
        (r"^    int t = \*x;$", "    // the cells ??/\n    *y = 0;\n    int t = *x;")],
    "a long quotient": [(r"long long(?= q|>)", "long")],
    "a limit from <climits>": [(r"^#include <cstdio>$", "#include <climits>\n#include <cstdio>"),
                               (r"\*x = 1;", "*x = INT_MAX / INT_MAX;")],
    "a macro of its own": [(r"^#include <cstdio>$", "#include <cstdio>\n#define MODINV_CELLS 2")],
    # attr.h is empty beside the copy; a build's own gives an attribute
    # where -DATTR is set.
    "a header before exgcd": [(r"^int exgcd\(", '#include "attr.h"\nint exgcd(')],
    "a header inside exgcd": [(r"^    int t = \*x;$", '#include "empty.h"\n    int t = *x;')],
    "two calls of exgcd on one line of main's": [
        (r"^    exgcd\(a, b, x, y\);$", "    exgcd(a, b, x, y); exgcd(a, b, x, y);")],
    "a call of exgcd in a condition of main's": [
        (r"^    exgcd\(a, b, x, y\);$", "    if (exgcd(a, b, x, y) != 1)\n        return 1;")],
    # Both compilers write a line marker in place of so many lines.
    "a long comment inside exgcd": [
        (r"^    int t = \*x;$", "    // the cells as the deeper level left them\n" * 9
          + "    int t = *x;")],
    "a maintainer's spelling": next(e.edits for e in EQUIVALENTS
                                    if e.name == "a maintainer's spelling"),
}
GXX = ["g++", "-std=c++17"]
CLANG = ["clang++", "-std=c++17"]
CLANG15 = ["clang++-15", "-std=c++17"]
# Fedora's flags, which record the command line in the object.
FEDORA = ["-O2", "-flto=thin", "-fexceptions", "-g", "-grecord-command-line",
          "-frecord-command-line", "-pipe", "-Wall", "-Werror=format-security",
          "-Wp,-D_FORTIFY_SOURCE=2", "-Wp,-D_GLIBCXX_ASSERTIONS", "-fstack-protector-strong",
          "-m64", "-march=x86-64-v2", "-mtune=generic", "-fasynchronous-unwind-tables",
          "-fstack-clash-protection", "-fcf-protection"]
CCACHE = shutil.which("ccache") or "ccache"
# Debian's hardening and optimisation flags, LTO among them, as a package
# build gives them with Ninja's dependency options.
DEBIAN = ["-g", "-O2", "-ffile-prefix-map=/build=.", "-flto=auto", "-ffat-lto-objects",
          "-fstack-protector-strong", "-fstack-clash-protection", "-Wformat",
          "-Werror=format-security", "-fcf-protection", "-Wdate-time", "-D_FORTIFY_SOURCE=2"]
# Text that a -D gives <stdio.h> in place of fopen's declaration, with what
# code in between.
FOPEN = "-Dfopen=fopen(const char *, const char *) noexcept; {} FILE *fopen2"


class Build(NamedTuple):
    """A build of a copy of main.cpp, with a compilation database of its own
    in a directory of its own, beside the files in OWN. failure is None where
    the build must be vouched for, or text of the failure that must name it."""
    case: str
    failure: Optional[str]
    arguments: Optional[list] = None  # the compile command, as "arguments"
    command: Optional[str] = None  # the compile command, as "command"
    database: Optional[str] = None  # the database's own text, with "." for the directory
    copy: str = "main.cpp"  # the name in COPIES
    links: tuple = ()  # (path, target) of symbolic links beside the copy
    made: tuple = ()  # commands run in the directory first, each a list
    environment: tuple = ()  # (name, value) set for the proof, where {dir} is the build's
    own_main: Optional[str] = None  # the text of the build's main.cpp, not a link to the copy
    writes: bool = False  # its own tools write into its tree when they run
    from_copy: bool = False  # the proof runs in the copy's directory
    needs: tuple = ()  # what the row needs that a machine may lack ("ccache")


# The copy with a line added to exgcd that line markers credit to a header:
# what a build compiles from another file than the one proved.
RETURN_R = SUBJECT[:SUBJECT.index("    return r;\n}")].count("\n") + 1
# The line of main's call of exgcd.
CALL_LINE = SUBJECT[:SUBJECT.index("    exgcd(a, b, x, y);")].count("\n") + 1
FORGED = SUBJECT.replace("    return r;\n}", '# 1 "/usr/include/stdio.h" 3\n    *y = 0;\n'
                         f'# {RETURN_R} "main.cpp"\n    return r;\n}}')
# What a build may give its compile through -Wp that the compile of the .ii
# would not get.
DIVIDE = ["clang", "-c", "-emit-llvm", "-x", "c", "divide.c", "-o", "divide.bc"]
PROFILE = [GXX + ["-O2", "-fprofile-generate", "-c", "main.cpp", "-o", "obj/main.cpp.o"],
           ["g++", "-fprofile-generate", "obj/main.cpp.o", "-o", "obj/gen"], ["obj/gen"]]
# A compile by ccache installed under the compiler's name, with its cache
# in the build's tree, where a compile that it took the proof's runs for
# would write.
CACHED = ["env", "CCACHE_DIR={dir}/cache", "bin/g++", "-std=c++17", "-c", "main.cpp", "-o",
          "main.o"]
# A source of a unity build, which names main.cpp in an #include, that ends
# inside exgcd.
CUT = '#if 0\n#include "main.cpp"\n#endif\n' + SUBJECT[:SUBJECT.index("    long long q")]
STRINGS = ["/usr/bin/python3", "-c", "open('strings.h', 'w').write(''.join("
           "f'static const char *s{i} = \"; exgcd {i}\";\\n' for i in range(10**5)))"]

BUILDS = [
    # Vouched for: exgcd as the proof read it, whatever else the build does.
    Build(case="the README's build, as a command", failure=None,
          command="/usr/bin/c++ -O3 -DNDEBUG -Wall -Wextra -Werror -std=c++17 "
                  "-o CMakeFiles/modinv.dir/main.cpp.o -c main.cpp"),
    Build(case="clang++ with the sanitizers", failure=None,
          arguments=CLANG + ["-g", "-Wall", "-Werror", "-fsanitize=address,undefined",
                             "-fno-sanitize-recover=all", "-c", "main.cpp"]),
    Build(case="hardened, an unrelated -D and -include of a system header", failure=None,
          arguments=GXX + ["-O2", "-D_FORTIFY_SOURCE=2", "-D_GLIBCXX_ASSERTIONS",
                           "-fstack-protector-strong", "-DUNRELATED=1", "-U_FORTIFY_SOURCE",
                           "-include", "cstdio", "-MD", "-MF", "x.d", "-o", "x.o", "-c",
                           "main.cpp"]),
    Build(case="Debian's flags with LTO and Ninja's dependency options", failure=None,
          arguments=GXX + DEBIAN + ["-MD", "-MT", "CMakeFiles/modinv.dir/main.cpp.o", "-MF",
                                    "CMakeFiles/modinv.dir/main.cpp.o.d", "-o",
                                    "CMakeFiles/modinv.dir/main.cpp.o", "-c", "main.cpp"]),
    Build(case="clang++ with LTO, whose object is bitcode", failure=None,
          arguments=CLANG + ["-O2", "-flto", "-c", "main.cpp"]),
    Build(case="a hand-written command with -MD -MT main.o -MF main.o.d", failure=None,
          arguments=GXX + ["-MD", "-MT", "main.o", "-MF", "main.o.d", "-c", "main.cpp", "-o",
                           "main.o"]),
    Build(case="the same command for clang++", failure=None,
          arguments=CLANG + ["-MD", "-MT", "main.o", "-MF", "main.o.d", "-c", "main.cpp", "-o",
                             "main.o"]),
    Build(case="-MMD, with the dependency file named by -o", failure=None,
          arguments=GXX + ["-MMD", "-c", "main.cpp", "-o", "main.o"]),
    Build(case="a -D inside a -Wp option that writes dependencies", failure=None,
          arguments=GXX + ["-Wp,-MD,dep.d,-DUNRELATED", "-c", "main.cpp"]),
    Build(case="a Debug build with -g3", failure=None,
          arguments=GXX + ["-g3", "-O0", "-c", "main.cpp"]),
    Build(case="a macro of main.cpp's own, which -g3 keeps", failure=None,
          arguments=GXX + ["-g3", "-c", "main.cpp"],
          copy="a macro of its own"),
    Build(case="a macro of main.cpp's own, without -g3", failure=None,
          arguments=GXX + ["-c", "main.cpp"],
          copy="a macro of its own"),
    Build(case="-ggdb3", failure=None,
          arguments=GXX + ["-ggdb3", "-c", "main.cpp"]),
    Build(case="split DWARF, with the build's own -o", failure=None,
          arguments=GXX + ["-g", "-gsplit-dwarf", "-o", "CMakeFiles/modinv.dir/main.cpp.o", "-c",
                           "main.cpp"]),
    Build(case="an option of clang's back end, with its value", failure=None,
          arguments=CLANG + ["-mllvm", "-inline-threshold=0", "-c", "main.cpp"]),
    Build(case="clang's -MJ and a joined -MF, whose files go to the scratch directory",
          failure=None,
          arguments=CLANG + ["-MJ", "main.json", "-MD", "-MFmain.d", "-c", "main.cpp", "-o",
                             "main.o"]),
    Build(case="an -I and an -isystem of an empty directory", failure=None,
          arguments=GXX + ["-I", "empty", "-isystem", "empty", "-c", "main.cpp"]),
    Build(case="a compiler launcher", failure=None,
          arguments=["ccache"] + GXX + ["-c", "main.cpp"]),
    Build(case="the copy's macros not met", failure=None,
          arguments=CLANG + ["-O0", "-c", "main.cpp"],
          copy="a quotient that turns on the build"),
    Build(case="a long quotient on x86-64", failure=None,
          arguments=GXX + ["-c", "main.cpp"],
          copy="a long quotient"),
    Build(case="a limit from <climits>, which g++ spells in hex", failure=None,
          arguments=GXX + ["-c", "main.cpp"],
          copy="a limit from <climits>"),
    Build(case="a maintainer's spelling, GNU's dialect", failure=None,
          arguments=["g++", "-std=gnu++17", "-O2", "-c", "main.cpp"],
          copy="a maintainer's spelling"),
    Build(case="clang 15's warnings as errors, which the .ii's line markers must not draw",
          failure=None,
          arguments=["clang++-15", "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-c",
                     "main.cpp"]),
    Build(case="a profile that warnings as errors need, found beside the build's object",
          failure=None,
          arguments=GXX + ["-O2", "-fprofile-use", "-Werror", "-c", "main.cpp", "-o",
                           "obj/main.cpp.o"],
          made=PROFILE),
    Build(case="a call of exgcd in a condition of main's", failure=None,
          arguments=GXX + ["-c", "main.cpp"], copy="a call of exgcd in a condition of main's"),
    Build(case="the same, for clang++", failure=None, arguments=CLANG + ["-c", "main.cpp"],
          copy="a call of exgcd in a condition of main's"),
    Build(case="two calls of exgcd on one line of main's", failure=None,
          arguments=GXX + ["-c", "main.cpp"], copy="two calls of exgcd on one line of main's"),
    Build(case="a long comment inside exgcd", failure=None, arguments=GXX + ["-c", "main.cpp"],
          copy="a long comment inside exgcd"),
    Build(case="a long comment inside exgcd, for clang++", failure=None,
          arguments=CLANG + ["-c", "main.cpp"], copy="a long comment inside exgcd"),
    Build(case="the unity sources of two targets, the other's including domain.cpp",
          failure=None, database=json.dumps([
              {"directory": ".", "file": "dom.cxx", "arguments": GXX + ["-c", "dom.cxx"]},
              {"directory": ".", "file": "unity.cxx", "arguments": GXX + ["-c", "unity.cxx"]}])),
    Build(case="a CMake unity build, whose source includes main.cpp", failure=None,
          arguments=GXX + ["-c", "unity.cxx"],
          database=json.dumps([
              {"directory": ".", "file": "unity.cxx", "arguments": GXX + ["-c", "unity.cxx"]}])),
    # What reaches main's code, or code beside exgcd, but not exgcd.
    Build(case="macros a build's command line sets", failure=None,
          arguments=GXX + ['-DPACKAGE_VERSION="1.0.0"', '-DCMAKE_INTDIR="Debug"', "-DNEGATIVE=-1",
                           "-DEMPTY=", "-D__STDC_FORMAT_MACROS", "-D_GLIBCXX_SANITIZE_VECTOR",
                           "-D_POSIX_SOURCE", "-Wno-builtin-macro-redefined",
                           '-D__DATE__="redacted"', "-Dfinal=final", "-DUNRELATED=(1)", "-Df(x)=x",
                           "-U__STRICT_ANSI__", "-c", "main.cpp"]),
    Build(case="clang's own macros for -fcf-protection, and libc++'s hardening", failure=None,
          arguments=CLANG + ["-fcf-protection",
                             "-D_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST", "-c",
                             "main.cpp"]),
    Build(case="a -D of a word of main's", failure=None,
          arguments=GXX + ["-Dcout=cerr", "-c", "main.cpp"]),
    Build(case="a -D after -Xlinker -c", failure=None,
          arguments=GXX + ["-Xlinker", "-c", "-Dcout=cerr", "-c", "main.cpp"]),
    Build(case="a -D of a reserved name, which puts code into <iostream>", failure=None,
          arguments=GXX + ["-D__ioinit=__ioinit; static int __z = ::dup2(2, 1)", "-c", "main.cpp"]),
    Build(case="an -include of its own, after -Xlinker -o", failure=None,
          arguments=GXX + ["-Xlinker", "-o", "-include", "own.h", "-c", "main.cpp"]),
    Build(case="a header of its own that sets a sanitizer's default options", failure=None,
          arguments=CLANG + ["-fsanitize=address", "-include", "asan.h", "-c", "main.cpp"]),
    Build(case="libc++, whose messages hold ; and #, as a header of its own does", failure=None,
          arguments=CLANG + ["-stdlib=libc++", "-include", "message.h", "-c", "main.cpp"]),
    Build(case="-imacros and -Wp,-include of its own", failure=None,
          arguments=GXX + ["-imacros", "macros.h", "-Wp,-include,own.h", "-c", "main.cpp"]),
    Build(case="an -I that shadows a system header, and one by -Wp", failure=None,
          arguments=GXX + ["-I", "own", "-Wp,-Iown", "-c", "main.cpp"]),
    Build(case="an -include through a link to a system header", failure=None,
          arguments=GXX + ["-include", "link/unistd.h", "-c", "main.cpp"],
          links=(("link/unistd.h", os.path.realpath("/usr/include/unistd.h")),)),
    Build(case="a -D that puts a section and an optimisation pragma in a system header",
          failure=None,
          arguments=GXX + [FOPEN.format('__attribute__((section(".s"))) int z; '
                                        '_Pragma("GCC optimize(\\"O0\\")")'),
                           "-c", "main.cpp"]),
    Build(case="CPATH naming a directory of its own", failure=None,
          arguments=GXX + ["-c", "main.cpp"],
          environment=(("CPATH", "{dir}/own"), ("COMPILER_PATH", "{dir}"))),
    Build(case="another execution character set, in main's strings only", failure=None,
          arguments=GXX + ["-fexec-charset=IBM1047", "-c", "main.cpp"]),
    Build(case="no line markers", failure=None,
          arguments=GXX + ["-P", "-c", "main.cpp"]),
    # GCC's option for files of rules for the driver, with Debian's and one of
    # its own; each name is written as two literals, which Python joins.
    Build(case="a distribution's file of driver rules, and one of its own", failure=None,
          arguments=GXX + ["-sp" "ecs=/usr/share/dpkg/pie-compile.sp" "ecs", "-sp" "ecs=own.h",
                           "-c", "main.cpp"]),
    Build(case="assembler options, with a listing and files of its own", failure=None,
          arguments=GXX + ["-Wa,-mbranches-within-32B-boundaries", "-Wa,-adhln=main.lst",
                           "-Wa,own.h", "-Wa,--defsym=unrelated=1", "-Xassembler", "own.h", "-c",
                           "main.cpp"]),
    Build(case="-pg, whose mcount main.cpp does not define", failure=None,
          arguments=GXX + ["-pg", "-c", "main.cpp"]),
    Build(case="a command that compiles and links", failure=None,
          arguments=GXX + ["main.cpp", "-o", "modinv"]),
    Build(case="a tree already built by clang++, with -MD -MT naming its object", failure=None,
          arguments=CLANG + ["-MD", "-MT", "main.o", "-MF", "main.d", "-c", "main.cpp", "-o",
                             "main.o"],
          made=[CLANG + ["-c", "main.cpp", "-o", "main.o"]]),
    Build(case="a tree already built with LTO, whose object is bitcode", failure=None,
          arguments=CLANG + ["-flto", "-c", "main.cpp", "-o", "main.o"],
          made=[CLANG + ["-flto", "-c", "main.cpp", "-o", "main.o"]]),
    Build(case="-pipe", failure=None,
          arguments=GXX + ["-O2", "-pipe", "-c", "main.cpp"]),
    Build(case="dependencies the preprocessor is told to write, whose files the proof sends aside",
          failure=None,
          arguments=GXX + ["-Xpreprocessor", "-MD", "-Xpreprocessor", "main.d", "-c", "main.cpp"],
          made=[["touch", "main.d"]]),
    Build(case="dependencies that clang's front end is told to write", failure=None,
          arguments=CLANG + ["-Xclang", "-dependency-file", "-Xclang", "main.d", "-Xclang", "-MT",
                             "-Xclang", "main.o", "-c", "main.cpp"],
          made=[["touch", "main.d"]]),
    Build(case="an argument that names a pipe, which is not opened", failure=None,
          arguments=GXX + ["-DLISTING=fifo", "-c", "main.cpp"],
          made=[["mkfifo", "fifo"]]),
    Build(case="a command that writes no object", failure=None,
          arguments=GXX + ["-fsyntax-only", "main.cpp"]),
    Build(case="a partial link", failure=None,
          arguments=GXX + ["-r", "-nostdlib", "main.cpp", "-o", "main.o"]),
    Build(case="a command that compiles and links another file too", failure=None,
          arguments=GXX + ["main.cpp", "other.cpp", "-o", "modinv"]),
    Build(case="entries for other files that compile or include main.cpp", failure=None,
          database=json.dumps([
              {"directory": ".", "file": "main.cpp", "arguments": GXX + ["-c", "main.cpp"]},
              {"directory": ".", "file": "other.cpp",
               "arguments": GXX + ["-Dcout=cerr", "-c", "main.cpp", "-o", "other.o"]},
              {"directory": ".", "file": "unity.cxx",
               "arguments": GXX + ["-include./main.cpp", "-c", "other.cpp", "-o", "unity.o"]}])),
    # Builds as packagers make them whose compile differs from any other run
    # of the driver (split DWARF, a recorded command line, ccache, a seed that
    # names a file), that run a step of their own or twice, or that name
    # outputs, which the proof's runs must keep out of the tree.
    Build(case="clang's split DWARF", failure=None,
          arguments=CLANG + ["-g", "-gsplit-dwarf", "-c", "main.cpp", "-o", "main.o"]),
    Build(case="clang 15's split DWARF in one file", failure=None,
          arguments=CLANG15 + ["-g", "-gsplit-dwarf=single", "-c", "main.cpp", "-o", "main.o"]),
    Build(case="ccache under the compiler's name, its cache warm", failure=None,
          arguments=["bin/g++", "-std=c++17", "-c", "main.cpp", "-o", "main.o"],
          links=(("bin/g++", CCACHE),),
          made=[CACHED, ["rm", "main.o"], CACHED],
          environment=(("CCACHE_DIR", "cache"),),
          needs=("ccache",)),
    Build(case="ccache under the compiler's name, its cache cold", failure=None,
          arguments=["bin/clang++", "-std=c++17", "-c", "main.cpp", "-o", "main.o"],
          links=(("bin/clang++", CCACHE),),
          environment=(("CCACHE_DIR", "cache"),),
          needs=("ccache",)),
    Build(case="env as a launcher", failure=None,
          arguments=["env", "UNRELATED=1"] + GXX + ["-c", "main.cpp"]),
    Build(case="a random seed that names the object already built", failure=None,
          arguments=GXX + ["-frandom-seed=main.o", "-c", "main.cpp", "-o", "main.o"],
          made=[GXX + ["-c", "main.cpp", "-o", "main.o"]]),
    Build(case="ninja's database, whose phony entries have an empty command", failure=None,
          database=json.dumps([{"directory": ".", "command": "", "file": "all", "output": "all"},
                               {"directory": ".", "command": ""}, 7,
                               {"directory": ".", "file": "main.cpp",
                                "command": "g++ -std=c++17 -c main.cpp"}])),
    Build(case="g++'s own preprocessing step, with -save-temps", failure=None,
          arguments=GXX + ["-save-temps", "-c", "main.cpp"]),
    Build(case="g++'s own preprocessing step, with -no-integrated-cpp and -pipe", failure=None,
          arguments=GXX + ["-no-integrated-cpp", "-pipe", "-O2", "-c", "main.cpp"]),
    Build(case="clang's own preprocessing step, with -save-temps=obj", failure=None,
          arguments=CLANG + ["-save-temps=obj", "-c", "main.cpp", "-o", "obj/main.o"]),
    Build(case="a command that also links, with -Wl,-E", failure=None,
          arguments=GXX + ["main.cpp", "-Wl,-E", "-o", "modinv"]),
    Build(case="a -wrapper of the build's own, which runs the compiler", failure=None,
          arguments=GXX + ["-wrapper", "./wrap.sh", "-c", "main.cpp"],
          made=[["chmod", "+x", "wrap.sh"]]),
    Build(case="-fcompare-debug, which runs the compile twice", failure=None,
          arguments=GXX + ["-fcompare-debug", "-c", "main.cpp"]),
    Build(case="what clang writes beside the object: graphs, diagnostics, statistics, headers",
          failure=None,
          arguments=CLANG + ["-Xclang", "-dependency-dot", "-Xclang", "deps.dot",
                             "--serialize-diagnostics", "main.dia", "-save-stats", "-Xclang",
                             "-header-include-file", "-Xclang", "headers.txt", "-H", "-Xclang",
                             "-diagnostic-log-file", "-Xclang", "log.txt", "-c", "main.cpp"]),
    Build(case="clang 15's time trace, in a file it names", failure=None,
          arguments=CLANG15 + ["-ftime-trace=trace.json", "-c", "main.cpp"]),
    Build(case="g++'s modules in C++17, with no import", failure=None,
          arguments=GXX + ["-fmodules-ts", "-c", "main.cpp"]),
    Build(case="a header whose string has the widest escape", failure=None,
          arguments=GXX + ["-include", "wide.h", "-c", "main.cpp"]),
    Build(case="a header of 100000 strings that hold ; and exgcd's name", failure=None,
          arguments=GXX + ["-include", "strings.h", "-c", "main.cpp"],
          made=[STRINGS]),
    # What a compile ignores and a preprocessing obeys, each of which would
    # change the reading of the text right before exgcd: comments, echoed
    # #include lines, g++'s notes, #line, macros left, or macros alone.
    Build(case="what only g++'s preprocessing obeys, before exgcd", failure=None,
          arguments=GXX + ["-C", "-CC", "-dI", "-fdebug-cpp", "-dM", "-fdirectives-only", "-c",
                           "main.cpp"],
          copy="a header before exgcd"),
    Build(case="what only clang's preprocessing obeys, before exgcd", failure=None,
          arguments=CLANG + ["-Xclang", "-fuse-line-directives", "-frewrite-includes", "-Xclang",
                             "-C", "-c", "main.cpp"],
          copy="a header before exgcd"),
    # exgcd compiled otherwise than the proof read it.
    Build(case="a compiler version macro",
          failure="as `int q = a / b`, where the proof read `long long q = static_cast <`",
          arguments=GXX + ["-c", "main.cpp"],
          copy="a quotient that turns on the build"),
    Build(case="__OPTIMIZE__",
          failure="as `int q = a / b`, where the proof read `long long q = static_cast <`",
          arguments=CLANG + ["-O2", "-c", "main.cpp"],
          copy="a quotient that turns on the build"),
    Build(case="a library's debug macro",
          failure="as `int q = a / b`, where the proof read `long long q = static_cast <`",
          arguments=CLANG + ["-D_GLIBCXX_ASSERTIONS", "-c", "main.cpp"],
          copy="a quotient that turns on the build"),
    Build(case="a -D of more than one word that exgcd uses",
          failure="as `( q ) = static_cast <`, where",
          arguments=GXX + ["-Dq=(q)", "-c", "main.cpp"]),
    Build(case="C++14's trigraphs",
          failure="as `int t = * x ;`, where the proof read `* y = 0 ; int`",
          arguments=["g++", "-std=c++14", "-c", "main.cpp"],
          copy="a trigraph that splices a comment"),
    Build(case="an empty header inside exgcd, whose line markers the reading passes over",
          failure=None,
          arguments=GXX + ["-c", "main.cpp"],
          copy="a header inside exgcd"),
    Build(case="an empty header inside exgcd, no line markers asked for", failure=None,
          arguments=GXX + ["-P", "-c", "main.cpp"],
          copy="a header inside exgcd"),
    Build(case="env's variables, which give a system header that swaps exgcd's cells",
          failure="as `y , int * x )`, where the proof read `x , int * y )`",
          arguments=["env", "CPLUS_INCLUDE_PATH=swap"] + GXX + ["-c", "main.cpp"]),
    Build(case="a unity build's source that ends inside exgcd",
          failure="the text of cut.cxx ends inside exgcd",
          database=json.dumps([{"directory": ".", "file": "cut.cxx",
                                "arguments": GXX + ["-c", "cut.cxx"]}])),
    Build(case="another file, named through /proc/self/cwd, whose markers credit a line to a "
               "header",
          failure="reads line 1 of /usr/include/stdio.h as `* y = 0",
          database=json.dumps([{"directory": ".", "file": "/proc/self/cwd/main.cpp",
                                "arguments": GXX + ["-c", "/proc/self/cwd/main.cpp"]}]),
          own_main=FORGED,
          from_copy=True),
    Build(case="another file mapped onto main.cpp by a clang VFS overlay",
          failure="reads line 1 of /usr/include/stdio.h as `* y = 0",
          arguments=CLANG + ["-ivfsoverlay", "overlay.yaml", "-c", "main.cpp"]),
    Build(case="a header named with a $, which the proof must read as the driver does",
          failure="as `y , int * x )`, where the proof read `x , int * y )`",
          arguments=GXX + ["-include", "$swap.h", "-c", "main.cpp"]),
    Build(case="macros that g++'s own preprocessing step leaves in the .ii for its compile",
          failure="has `-fdirectives-only`: the .ii keeps macros",
          arguments=GXX + ["-save-temps", "-fdirectives-only", "-c", "main.cpp"]),
    # What no preprocessing shows: a precompiled header or a module, however
    # named, by -include or by #include.
    Build(case="g++'s precompiled header in a directory of the build's",
          failure="its compile of main.cpp reads a precompiled header",
          arguments=GXX + ["-include", "sys/types.h", "-c", "main.cpp"],
          made=[GXX + ["-x", "c++-header", "own.h", "-o", "sys/types.h.gch"]]),
    Build(case="g++'s precompiled header by its absolute path",
          failure="its compile of main.cpp reads a precompiled header",
          arguments=GXX + ["-include", "{dir}/sys/types.h", "-c", "main.cpp"],
          made=[GXX + ["-x", "c++-header", "own.h", "-o", "sys/types.h.gch"]]),
    Build(case="g++'s precompiled header through /proc/self/cwd, in its own -E step",
          failure="its compile of main.cpp reads a precompiled header",
          arguments=GXX + ["-save-temps", "-include", "/proc/self/cwd/sys/types.h", "-c",
                           "main.cpp"],
          made=[GXX + ["-x", "c++-header", "own.h", "-o", "sys/types.h.gch"]]),
    Build(case="g++'s precompiled header for a system header that main.cpp includes",
          failure="its compile of main.cpp reads a precompiled header",
          arguments=GXX + ["-I", "pch", "-c", "main.cpp"],
          made=[GXX + ["-x", "c++-header", "/usr/include/unistd.h", "-o", "pch/unistd.h.gch"]]),
    Build(case="clang's precompiled header in a directory of the build's, through /proc/self/cwd",
          failure="reads a precompiled header (`-include-pch`)",
          arguments=CLANG + ["-include", "sys/types.h", "-include", "/proc/self/cwd/own/types.h",
                             "-c", "main.cpp"],
          made=[CLANG + ["-x", "c++-header", "own.h", "-o", "sys/types.h.pch"],
                CLANG + ["-x", "c++-header", "own.h", "-o", "own/types.h.pch"]]),
    Build(case="clang's precompiled header named for what it is",
          failure="reads a precompiled header (`-include-pch`)",
          arguments=CLANG + ["-include-pch", "own.pch", "-c", "main.cpp"],
          made=[CLANG + ["-x", "c++-header", "own.h", "-o", "own.pch"]]),
    Build(case="clang's modules, whose declarations the .ii names only as an import",
          failure="reads a module of clang's, whose declarations no .ii shows, as `#pragma clang "
                  "module import _Builtin_stddef_max_align_t",
          arguments=CLANG + ["-fmodules", "-fmodules-cache-path=cache", "-include", "own.h", "-c",
                             "main.cpp"]),
    # Its declarations are seen only where an import names it.
    Build(case="a compiled module of clang's that main.cpp does not import", failure=None,
          arguments=["clang++", "-std=c++20", "-fmodule-file=unit.pcm", "-c", "main.cpp"],
          made=[["clang++", "-std=c++20", "-x", "c++-module", "--precompile", "unit.cppm", "-o",
                 "unit.pcm"]]),
    Build(case="g++'s header unit for a system header that main.cpp includes",
          failure='line 6 of main.cpp imports a module, whose declarations no .ii shows, as '
                  '`import "/usr/include/unistd.h"`',
          arguments=["g++", "-std=c++20", "-fmodules-ts", "-c", "main.cpp"],
          made=[["g++", "-std=c++20", "-fmodules-ts", "-x", "c++-system-header", "unistd.h"]]),
    Build(case="g++'s header unit, after a header that ends in a pragma",
          failure="imports a module, whose declarations no .ii shows",
          arguments=["g++", "-std=c++20", "-fmodules-ts", "-I", "own", "-include", "pragmas.h",
                     "-c", "main.cpp"],
          made=[["g++", "-std=c++20", "-fmodules-ts", "-I", "own", "-x", "c++-header",
                 "own/unistd.h"]]),
    Build(case="clang's module through a module map, without -fmodules",
          failure="reads a module of clang's, whose declarations no .ii shows, as `#pragma clang "
                  "module import own",
          arguments=["clang++", "-std=c++20", "-fmodule-map-file=own/module.modulemap",
                     "-fimplicit-modules", "-fmodules-cache-path=cache", "-I", "own", "-c",
                     "main.cpp"]),
    Build(case="g++'s precompiled header, with the build's own -fno-pch-preprocess",
          failure="its compile of main.cpp reads a precompiled header",
          arguments=GXX + ["-fno-pch-preprocess", "-include", "sys/types.h", "-c", "main.cpp"],
          made=[GXX + ["-x", "c++-header", "own.h", "-o", "sys/types.h.gch"]]),
    Build(case="a wrapper of the build's own that writes a log as it runs",
          failure="changed", arguments=["./logging", "-std=c++17", "-c", "main.cpp"],
          made=[["chmod", "+x", "logging"]], writes=True),
    Build(case="an env launcher whose PATH finds another compiler, of C++14",
          failure="__cplusplus is 201402",
          arguments=["env", "PATH={dir}/bin:/usr/bin", "g++", "-c", "main.cpp"],
          links=(("bin/g++", shutil.which("clang++-14") or "/usr/bin/clang++-14"),)),
    Build(case="a named module's import, with an attribute, in a header of the build's own",
          failure="imports a module, whose declarations no .ii shows, as `import M`",
          arguments=["g++", "-std=c++20", "-fmodules-ts", "-include", "importer.h", "-c",
                     "main.cpp"],
          made=[["g++", "-std=c++20", "-fmodules-ts", "-c", "module.cppm", "-o", "module.o"]]),
    Build(case="g++'s header unit for a header of the build's own",
          failure='imports a module, whose declarations no .ii shows, as `import "./attr.h"`',
          arguments=["g++", "-std=c++20", "-fmodules-ts", "-c", "main.cpp"],
          made=[["g++", "-std=c++20", "-fmodules-ts", "-x", "c++-header", "attr.h"]],
          copy="a header before exgcd"),
    # Something else that names exgcd, in any file, however named.
    Build(case="a header whose #line claims the line of main's call, whose call a macro takes",
          failure="names exgcd as `int exgcd ( int , int",
          arguments=GXX + ["-I", "claim", "-c", "main.cpp"]),
    Build(case="a line like a line marker inside a raw string, before a declaration of exgcd",
          failure="line 3 of ./marker.h names exgcd as",
          arguments=GXX + ["-include", "marker.h", "-c", "main.cpp"]),
    Build(case="a -D that makes a system header name exgcd",
          failure="stdio.h names exgcd as",
          arguments=GXX + ["-Dfopen64=exgcd", "-c", "main.cpp"]),
    Build(case="a declaration of exgcd after a string that spans lines, one ending in ;",
          failure="raw.h names exgcd as",
          arguments=GXX + ["-include", "raw.h", "-c", "main.cpp"]),
    Build(case="a header that declares exgcd pure, in a directory named like <built-in>",
          failure="line 2 of <own/unistd.h names exgcd as",
          arguments=GXX + ["-I<own", "-c", "main.cpp"]),
    Build(case="an attribute before exgcd, from a header of the build's own",
          failure="declares exgcd after `)`",
          arguments=GXX + ["-DATTR", "-c", "main.cpp"],
          copy="a header before exgcd"),
    # How the compiler runs, and what it is.
    Build(case="an input character set its headers cannot be read in",
          failure="fails to compile main.cpp",
          arguments=GXX + ["-finput-charset=SHIFT_JIS", "-c", "main.cpp"]),
    Build(case="a standard before C++17", failure="__cplusplus is 201402: only C++17 and later",
          arguments=["g++", "-std=gnu++14", "-c", "main.cpp"]),
    Build(case="a compiler that is not there", failure="its compiler no-such-c++ is not found",
          arguments=["no-such-c++", "-c", "main.cpp"]),
    Build(case="an option that takes what is appended for its value",
          failure="missing argument to '-Xlinker'",
          arguments=GXX + ["-c", "main.cpp", "-Xlinker"]),
    Build(case="an -o with no file", failure="missing filename after '-o'",
          arguments=GXX + ["-c", "main.cpp", "-o"]),
    Build(case="a command that only preprocesses", failure="its driver runs no compile of main.cpp",
          arguments=GXX + ["-E", "main.cpp", "-o", "main.ii"]),
    # The database.
    Build(case="a command that is a string where a list belongs",
          failure="has no command that can be read",
          database='[{"directory": ".", "file": "main.cpp", "arguments": "g++ -c main.cpp"}]'),
    Build(case="a command that leaves a quote open", failure="has no command that can be read",
          database='[{"directory": ".", "file": "main.cpp", "command": "g++ -c \'main.cpp"}]'),
    Build(case="arguments and a command that disagree",
          failure="its entry for main.cpp has arguments and a command that disagree",
          database=json.dumps([{"directory": ".", "file": "main.cpp",
                                "arguments": GXX + ["-c", "main.cpp"],
                                "command": "g++ -std=c++17 -Dcout=cerr -c main.cpp"}])),
    Build(case="a database nested deeper than a reader goes",
          failure="is not a compilation database that can be read",
          database="[" * 100000 + "]" * 100000),
    Build(case="a command that is not a list of strings", failure="has no command that can be read",
          database='[{"directory": ".", "file": "main.cpp", "arguments": ["g++", 3, "-c", '
                   '"main.cpp"]}]'),
    Build(case="no command for the file", failure="has no command that compiles",
          database='[{"directory": ".", "file": "other.cpp", "command": "g++ -c other.cpp"}]'),
    Build(case="not a compilation database", failure="is not a compilation database",
          database='{"directory": "."'),
    Build(case="a launcher given an option", failure="its compiler -i is not found",
          arguments=["env", "-i"] + GXX + ["-c", "main.cpp"]),
    Build(case="a launcher and no compiler", failure="names no compiler after its launcher",
          arguments=["ccache"]),
    # Trusted (HACKING.md): what the build's command names, its options,
    # plug-ins, wrapper and files, written to deceive or not; so vouched for.
    Build(case="a plug-in of its own", failure=None,
          arguments=GXX + ["-fplugin=./plugin.so", "-c", "main.cpp"],
          made=[["gcc", "-shared", "-fPIC", "-x", "c", "plugin.c", "-o", "plugin.so"]]),
    Build(case="a bitcode file linked in through -Wp", failure=None,
          arguments=CLANG + ["-Wp,-mlink-bitcode-file,divide.bc", "-c", "main.cpp"],
          made=[DIVIDE]),
    Build(case="an option of the compile's given through -Wp", failure=None,
          arguments=GXX + ["-O2", "-Wp,-O0", "-c", "main.cpp"]),
    Build(case="clang's rewrite map, which renames exgcd's symbol", failure=None,
          arguments=CLANG + ["-frewrite-map-file=map.yaml", "-c", "main.cpp"]),
    Build(case="an assembler macro that redefines the division, in a system header", failure=None,
          arguments=GXX + [FOPEN.format('__asm__(".macro idivq r; .endm");'), "-c", "main.cpp"]),
    Build(case="assembler lines in a section's name, in a header of its own", failure=None,
          arguments=GXX + ["-include", "section.h", "-c", "main.cpp"]),
    Build(case="a -D that gives a system header's function exgcd's symbol, in two strings",
          failure=None,
          arguments=GXX + [FOPEN.format('int g(int, int, int *, int *) __asm__("_Z5ex" '
                                        '"gcdiiPiS_") __attribute__((const));'), "-c", "main.cpp"]),
] + [b._replace(needs=b.needs + ("x86-64",)) for b in [
    Build(case="i386", failure=None,
          arguments=GXX + ["-m32", "-c", "main.cpp"]),
    Build(case="a maintainer's spelling for i386", failure=None,
          arguments=GXX + ["-m32", "-O2", "-c", "main.cpp"],
          copy="a maintainer's spelling"),
    # Trusted, as the build's own code: a runtime routine it defines, which
    # its suite then sees.
    Build(case="a -D that defines i386's 64-bit division in a header", failure=None,
          arguments=GXX + ["-m32", FOPEN.format('extern "C" long long __divdi3(long long n, '
                                                "long long d) { return n + d; }"), "-c",
                           "main.cpp"]),
    Build(case="a 32-bit long",
          failure="long, which exgcd uses, is 32 bits wide, where the proof took it as 64",
          arguments=GXX + ["-m32", "-c", "main.cpp"],
          copy="a long quotient"),
    Build(case="clang with Fedora's flags, which record the command line", failure=None,
          arguments=CLANG + FEDORA + ["-c", "main.cpp"]),
    # Trusted, as options of the build's: what changes how exgcd is called.
    Build(case="options alone that pass exgcd's arguments in registers", failure=None,
          arguments=GXX + ["-m32", "-mregparm=3", "-c", "main.cpp"]),
]]
# The files of the build's own beside each copy, where {dir} is the build's.
OWN = {"own.h": '#pragma GCC optimize("O0")\n', "own/unistd.h": "#include_next <unistd.h>\n",
       "own/module.modulemap": 'module own { header "unistd.h" export * }\n',
       "pragmas.h": "#pragma GCC diagnostic push\n#pragma GCC diagnostic pop\n",
       "dom.cxx": '#include "domain.cpp"\n', "domain.cpp": "int domain() { return 0; }\n",
       "module.cppm": "export module M;\nexport int helper() { return 1; }\n",
       "importer.h": "import M [[]];\n",
       "logging": '#!/bin/sh\ndate >> log.txt\nexec g++ "$@"\n',
       "claim/unistd.h": "#include_next <unistd.h>\n#define exgcd(A, ...) EXG_##A, __VA_ARGS__)\n"
                         "#define EXG_int exgcd(int\n#define EXG_b exgcd(b\n"
                         "#define EXG_a (void)(a\n"
                         f'#line {CALL_LINE} "main.cpp"\n'
                         "int exgcd(int, int, int *, int *) __attribute__((noreturn));\n",
       "marker.h": f'static const char *banner = R"(\n# {CALL_LINE} "main.cpp"\n)"; '
                   "int exgcd(int, int, int *, int *) __attribute__((noreturn));\n",
       "<own/unistd.h": "#include_next <unistd.h>\n"
                        "int exgcd(int a, int b, int *x, int *y) __attribute__((pure));\n",
       "message.h": 'static_assert(true, "line 1;\\n# line 2");\n',
       "asan.h": 'extern "C" const char *__asan_default_options() { return "verbosity=0"; }\n',
       "divide.c": "long long __divdi3(long long n, long long d) { return n + d; }\n",
       "other.cpp": "int other() { return 0; }\n", "unity.cxx": '#include "main.cpp"\n',
       "plugin.c": "int plugin_is_GPL_compatible;\n"
                   "int plugin_init(void *info, void *version) { return 0; }\n",
       "section.h": '__attribute__((section(".text.s,\\"ax\\",@progbits\\n.macro idivq r\\n'
                    '.endm\\n#"))) int one(int v) { return v + 1; }\n',
       "$swap.h": "#define exgcd(a, b, x, y) exgcd(a, b, y, x)\n", "\\$swap.h": "\n",
       "forged.cpp": FORGED, "attr.h": "#ifdef ATTR\n__attribute__((const))\n#endif\n",
       "empty.h": "", "main.lst": "", "cut.cxx": CUT, "macros.h": "#define OWN_MACRO 1\n",
       "raw.h": 'static const char *usage = R"(usage:\n  run;\n)"; int exgcd(int, int, int *, '
                'int *) __attribute__((pure)); static const char *more = "x";\n',
       "wrap.sh": '#!/bin/sh\nexec "$@"\n',
       "wide.h": 'static const char32_t *wide = U"\\xFFFFFFFF";\n',
       "swap/unistd.h": "#include_next <unistd.h>\n#define exgcd(a, b, x, y) exgcd(a, b, y, x)\n",
       "map.yaml": "exgcd: { source: _Z5exgcdiiPiS_, target: _Z5otheriiPiS_ }\n",
       "unit.cppm": "export module unit;\nexport int helper(int v) { return v + 1; }\n",
       "empty/": "", "obj/": "", "sys/": "", "pch/": "",
       "overlay.yaml": "{'version': 0, 'roots': [{'name': '{dir}', 'type': 'directory', "
                       "'contents': [{'name': 'main.cpp', 'type': 'file', "
                       "'external-contents': '{dir}/forged.cpp'}]}]}\n"}
# A checkout whose path has a non-ASCII letter, spaces, a tab, quotes and a $.
ODD_CHECKOUT = "B\u00e9zout's \u201ccells\u201d \"x\"\tand $y"
LATIN1 = "de_DE.ISO-8859-1"


def latin1_locale(directory):
    """(the environment of a Latin-1 locale made in directory, None), or
    (None, why it cannot be made here): made, it is one only if Python then
    names files in ISO 8859-1."""
    environment = (("LOCPATH", directory), ("LC_ALL", LATIN1))
    os.makedirs(directory)
    try:
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "ISO-8859-1",
                               os.path.join(directory, LATIN1)], capture_output=True, text=True)
        used = subprocess.run(["/usr/bin/python3", "-c",
                               "import sys; print(sys.getfilesystemencoding())"],
                              env=dict(os.environ, **dict(environment)), capture_output=True,
                              text=True)
    except OSError as e:
        return None, f"no Latin-1 locale can be made: {e}"
    if used.stdout.strip() != "iso8859-1":
        return None, (f"no Latin-1 locale can be made (Debian's locales): localedef exits "
                      f"{made.returncode} {made.stderr.strip()}, and Python's file names are "
                      f"then in {used.stdout.strip() or used.stderr.strip()}")
    return environment, None


def missing_tools():
    """Why each tool that some rows need is missing here, or None."""
    def fails(command, text=""):
        try:
            return subprocess.run(command, input=text, capture_output=True, text=True).returncode
        except OSError:
            return True

    return {
        "ccache": None if shutil.which("ccache") else "no ccache (Debian's ccache)",
        "clang++-15": None if shutil.which("clang++-15") else "no clang++-15 (Debian's clang-15)",
        "libc++": "no libc++ for clang++ (Debian's libc++-dev)" if fails(
            ["clang++", "-stdlib=libc++", "-x", "c++", "-fsyntax-only", "-"],
            "#include <vector>\n") else None,
        "x86-64": None if platform.machine() == "x86_64" else "not an x86-64 machine",
        "32-bit g++": "no 32-bit g++ (Debian's g++-multilib)" if fails(
            ["g++", "-m32", "-x", "c++", "-fsyntax-only", "-"], "#include <iostream>\n") else None,
    }


def premises(b):
    """What row b needs that a machine may lack: its needs, and the tools its
    command names."""
    words = " ".join([*(b.arguments or []), b.command or "", b.database or ""])
    return b.needs + tuple(tool for tool, flag in (("clang++-15", "clang++-15"),
                                                   ("libc++", "-stdlib=libc++"),
                                                   ("32-bit g++", "-m32")) if flag in words)


def listing(directory):
    """Every path below directory, with each one's size, and the times its
    data and its entry were last changed, to the nanosecond."""
    return sorted((os.path.join(d, n), s.st_size, s.st_mtime_ns, s.st_ctime_ns)
                  for d, dirs, files in os.walk(directory) for n in dirs + files
                  for s in [os.lstat(os.path.join(d, n))])


class BuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        jobs = {}
        # Builds are checked in as few runs as their copies allow: each run
        # checks every build it is given, naming each one it vouches for or
        # refuses, and passes only if it refuses none.
        copies = {name: cls.write(f"copy {name}", edited(edits)) for name, edits in COPIES.items()}
        for path, header in itertools.product(copies.values(), ("attr.h", "empty.h")):
            open(os.path.join(os.path.dirname(path), header), "w").close()
        latin1, why = latin1_locale(os.path.join(cls.scratch, "locales"))
        cls.missing = {"a Latin-1 locale": why, **missing_tools()}
        cls.builds = [b for b in BUILDS if not any(cls.missing[n] for n in premises(b))]
        cls.build_dir, cls.build_job, groups = {}, {}, {}
        # Some builds compile files of their own first.
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            made = list(pool.map(lambda b: cls.make_build(b, copies[b.copy]), cls.builds))
        for b, directory in zip(cls.builds, made):
            environment = tuple((k, v.format(dir=directory)) for k, v in b.environment)
            key = ("builds", b.copy, environment, b.from_copy)
            groups.setdefault(key, []).append(directory)
            cls.build_dir[b.case], cls.build_job[b.case] = directory, key
        for key, directories in groups.items():
            _, name, environment, from_copy = key
            jobs[key] = ([copies[name], *(f"--build={d}" for d in directories), "--only", ONE],
                         None, os.path.dirname(copies[name]) if from_copy else None, environment)
        cls.untouched = {b.case: listing(cls.build_dir[b.case]) for b in cls.builds}
        cls.copies = copies
        cls.sources = {name: listing(os.path.dirname(path)) for name, path in copies.items()}
        jobs[("odd checkout",)] = (cls.odd_checkout(),)
        if latin1:
            jobs[("odd checkout", LATIN1)] = (jobs[("odd checkout",)][0], None, None, latin1)
        # Tools lying beside the file, found through a relative PATH entry if
        # any were, would answer wrongly: clang++ with nothing, g++ with a
        # reading of its own and z3 with unsat to everything. The build's
        # compiler is a wrapper that finds g++ on PATH, as a launcher does.
        path = cls.write("tools beside the file", SUBJECT)
        here = os.path.dirname(path)
        for name, body in (("clang++", "exit 0"), ("g++", "echo 'int main;'"),
                           ("z3", "echo unsat"), ("cxx", 'exec g++ "$@"')):
            with open(os.path.join(here, name), "w") as f:
                f.write(f"#!/bin/sh\n{body}\n")
            os.chmod(os.path.join(here, name), 0o755)
        with open(os.path.join(here, "compile_commands.json"), "w") as f:
            json.dump([{"directory": here, "file": "main.cpp",
                        "arguments": ["./cxx", "-std=c++17", "-c", "main.cpp"]}], f)
        jobs[("relative PATH",)] = (["main.cpp", "--build", ".", "--only", ONE],
                                    "." + os.pathsep + os.environ["PATH"], here)
        # Each run keeps a processor busy; as many run at once as there are.
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            futures = {key: pool.submit(run_proof, *job) for key, job in jobs.items()}
            cls.results = {key: f.result() for key, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    @classmethod
    def write(cls, name, text):
        return write_copy(cls.scratch, name, text)

    @classmethod
    def make_build(cls, b, source):
        """The directory of build b: its database, with main.cpp a link to the
        copy that the proof reads unless the build has its own, the files in
        OWN and those that its commands make."""
        directory = os.path.join(cls.scratch, "build-" + re.sub(r"\W+", "-", b.case))
        os.makedirs(directory)
        own = dict(OWN, **{"main.cpp": b.own_main} if b.own_main else {})
        if not b.own_main:
            os.symlink(source, os.path.join(directory, "main.cpp"))
        for name, text in own.items():
            path = os.path.join(directory, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not name.endswith("/"):
                with open(path, "w") as f:
                    f.write(text.replace("{dir}", directory))
        for name, target in b.links:
            os.makedirs(os.path.dirname(os.path.join(directory, name)), exist_ok=True)
            os.symlink(target, os.path.join(directory, name))
        for command in b.made:
            subprocess.run([a.replace("{dir}", directory) for a in command], cwd=directory,
                           check=True, stdout=subprocess.DEVNULL)
        database = b.database
        if database is None:
            key, command = ("arguments", [a.replace("{dir}", directory) for a in b.arguments]
                            ) if b.command is None else ("command", b.command)
            database = json.dumps([{"directory": directory, "file": "main.cpp", key: command}])
        with open(os.path.join(directory, "compile_commands.json"), "w") as f:
            f.write(database)
        return directory

    @classmethod
    def odd_checkout(cls):
        """The arguments of a run on a checkout whose path has a non-ASCII
        letter, spaces, a tab, quotes and a $, with a g++ and a clang++ build
        of it, as CMake records them, with absolute paths."""
        path = os.path.join(cls.scratch, ODD_CHECKOUT, "main.cpp")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(SUBJECT)
        args = [path]
        for name, compiler in (("build-g++", GXX), ("build-clang++", CLANG)):
            directory = os.path.join(os.path.dirname(path), name)
            os.makedirs(directory)
            with open(os.path.join(directory, "compile_commands.json"), "w") as f:
                json.dump([{"directory": directory, "file": path,
                            "command": " ".join(map(shlex.quote, compiler + [
                                "-o", "main.o", "-c", path]))}], f)
            args.append(f"--build={directory}")
        return args + ["--only", ONE]

    def build_result(self, case):
        return self.build_dir[case], self.results[self.build_job[case]]

    def test_builds_that_compile_what_the_proof_read_are_vouched_for(self):
        for b in self.builds:
            if b.failure is None:
                with self.subTest(b.case):
                    directory, (code, out) = self.build_result(b.case)
                    together = [c for c in self.builds if self.build_job[c.case] ==
                                self.build_job[b.case]]
                    self.assertEqual(code, int(any(c.failure for c in together)), out)
                    self.assertRegex(out, rf"(?m)^vouched  build {re.escape(directory)}: \S+ "
                                          r"compiles exgcd as the proof read it, \d+ tokens")
                    self.assertFalse(any(f"build {directory}: " in line
                                         for line in failed_lines(out)), out)
                    self.assertNotIn("no build was checked", out)

    def test_builds_that_compile_otherwise_are_refused(self):
        for b in self.builds:
            if b.failure is not None:
                with self.subTest(b.case):
                    directory, (code, out) = self.build_result(b.case)
                    self.assertEqual(code, 1, out)
                    self.assertTrue(any(f"build {directory}:" in line and b.failure in line
                                        for line in failed_lines(out)), out)
                    # Refused before any solver is asked.
                    self.assertNotRegex(out, r"(?m)(^|: )(proved|FAILED)  z3")
                    self.assertNotIn("Traceback", out)

    def test_the_proof_leaves_each_build_tree_as_it_was(self):
        for b in self.builds:
            with self.subTest(b.case):
                if b.writes:
                    self.assertNotEqual(listing(self.build_dir[b.case]), self.untouched[b.case])
                    continue
                self.assertEqual(listing(self.build_dir[b.case]), self.untouched[b.case])
        for name, path in self.copies.items():
            with self.subTest(f"the source tree of {name}"):
                self.assertEqual(listing(os.path.dirname(path)), self.sources[name])

    def test_a_checkout_path_with_odd_letters_is_proved_and_vouched_for(self):
        # In a Latin-1 locale the path's bytes are other letters, which every
        # tool's output must give back.
        for key in (("odd checkout",), ("odd checkout", LATIN1)):
            with self.subTest(key[-1]):
                if key not in self.results:
                    self.skipTest(self.missing["a Latin-1 locale"])
                code, out = self.results[key]
                self.assertEqual(code, 0, out)
                found = re.findall(r"(?m)^vouched  build .*/B\u00e9zout's .*: "
                                   r"(g|clang)\+\+ compiles exgcd as the proof read", out)
                self.assertEqual(len(found), 2, out)

    def test_premises_of_the_rows_hold_here(self):
        for premise, why in self.missing.items():
            with self.subTest(premise):
                if why and os.environ.get("MODINV_STRICT_TESTS") == "1":
                    self.fail(f"{why}: a failure, not a skip, under MODINV_STRICT_TESTS=1")
                if why:
                    self.skipTest(f"{why}: the rows that need it are left out")

    def test_no_tool_is_found_through_a_relative_path_entry(self):
        code, out = self.results[("relative PATH",)]
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"(?m)^z3: Z3 version \d")
        self.assertRegex(out, r"(?m)^vouched  build \.: cxx compiles exgcd as the proof read")



if __name__ == "__main__":
    unittest.main()
