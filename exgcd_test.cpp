// SPDX-License-Identifier: MIT

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The program is a single file, with exgcd in no header of its own; its main
// is renamed so that gtest's can run.
#define main modinv_main
#include "main.cpp"  // NOLINT(bugprone-suspicious-include)
#undef main

namespace {

// A call of exgcd that dies, of a signal or stopped by a sanitizer, is named
// with its pair: call() records the pair here, and what dies reads it.
volatile std::sig_atomic_t computing = 0, computing_a = 0, computing_b = 0;

// A signal handler may call no formatting function, so the report is put
// together by hand; each append returns the end of what it wrote.
char *append(char *p, const char *text) {
    while (*text != '\0')
        *p++ = *text++;
    return p;
}

char *append(char *p, int v) {
    char digits[10];
    int n = 0;
    // The magnitude in unsigned arithmetic, where that of INT_MIN fits.
    unsigned m = v < 0 ? 0U - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        digits[n++] = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0)
        *p++ = '-';
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

// Names the pair being computed, if any, once: a sanitizer told to abort
// raises SIGABRT after its death callback.
void name_the_pair(const char *why) {
    if (computing == 0)
        return;
    computing = 0;
    char line[128];
    char *p = append(append(line, "exgcd("), computing_a);
    p = append(append(append(p, ", "), computing_b), ") did not return: ");
    p = append(append(p, why), "\n");
    [[maybe_unused]] ssize_t written =
        write(STDERR_FILENO, line, static_cast<std::size_t>(p - line));
}

// What a broken exgcd can die of: a quotient or a stack that overflows, a
// trap, a failed check.
const struct {
    int number;
    const char *name;
} deadly[] = {{SIGFPE, "SIGFPE"},
              {SIGSEGV, "SIGSEGV"},
              {SIGBUS, "SIGBUS"},
              {SIGILL, "SIGILL"},
              {SIGABRT, "SIGABRT"}};

void on_deadly_signal(int number) {
    for (const auto &s : deadly)
        if (s.number == number)
            name_the_pair(s.name);
    // Then dies of the signal, as it would have without the handler.
    signal(number, SIG_DFL);
    raise(number);
}

void on_sanitizer_death() {
    name_the_pair("a sanitizer stopped it");
}

using DeathCallbackSetter = void (*)(void (*)());

// A sanitizer's runtime calls the callback set here as it stops the process.
// g++ links each sanitizer's runtime as a library of its own, each with a
// callback of its own, so every loaded object is asked for the setter;
// without a sanitizer none has it.
int set_death_callback(dl_phdr_info *object, std::size_t, void *) {
    // The main program's name is empty; dlopen knows it as nullptr.
    const char *name = *object->dlpi_name != '\0' ? object->dlpi_name : nullptr;
    void *handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return 0;
    if (void *set = dlsym(handle, "__sanitizer_set_death_callback"))
        reinterpret_cast<DeathCallbackSetter>(set)(on_sanitizer_death);
    dlclose(handle);
    return 0;
}

// Room for the handler once exgcd has overflowed the stack.
char signal_stack[1 << 16];

// A sanitizer reports the signals it handles and then stops through its
// death callback, so its handlers and its signal stack are left in place.
bool report_deaths() {
    dl_iterate_phdr(set_death_callback, nullptr);
    stack_t old{};
    if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE) != 0) {
        stack_t ours{};
        ours.ss_sp = signal_stack;
        ours.ss_size = sizeof signal_stack;
        sigaltstack(&ours, nullptr);
    }
    for (const auto &s : deadly) {
        struct sigaction action {};
        if (sigaction(s.number, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
            action.sa_handler = on_deadly_signal;
            action.sa_flags = SA_ONSTACK;
            sigaction(s.number, &action, nullptr);
        }
    }
    return true;
}

[[maybe_unused]] const bool deaths_reported = report_deaths();

// Read at each call, so that no part of exgcd is inlined into call() and
// moved out from between the recording of the pair and its clearing.
int (*volatile const exgcd_as_called)(int, int, int *, int *) = exgcd;

struct Result {
    int r, x, y;
};

bool operator==(const Result &p, const Result &q) {
    return p.r == q.r && p.x == q.x && p.y == q.y;
}

std::ostream &operator<<(std::ostream &os, const Result &p) {
    return os << p.r << " with cells (" << p.x << ", " << p.y << ")";
}

// The pair that a death names from here until the next call of none().
void computing_pair(int a, int b) {  // NOLINT(bugprone-easily-swappable-parameters)
    computing_a = a;
    computing_b = b;
    computing = 1;
}

void none() {
    computing = 0;
}

// a and b in exgcd's order; swapped, they are another case, not a mistake.
Result call(int a, int b, int junk) {  // NOLINT(bugprone-easily-swappable-parameters)
    int x[1] = {junk};
    int y[1] = {~junk};
    computing_pair(a, b);
    int r = exgcd_as_called(a, b, x, y);
    none();
    return {r, x[0], y[0]};
}

const int junks[] = {0, 1, -1, INT_MIN, INT_MAX, 0x5a5a5a5a};

struct Case {
    int a, b;
    Result want;
};

const Case cases[] = {
    // The worked example and its mirror.
    {7, 15, {1, -2, 1}},
    {15, 7, {1, 1, -2}},
    {6, 4, {2, 1, -1}},
    {4, 6, {2, -1, 1}},
    // Zeros: exgcd(a, 0) is a itself, sign kept.
    {5, 0, {5, 1, 0}},
    {0, 0, {0, 1, 0}},
    {-4, 0, {-4, 1, 0}},
    {0, 5, {5, 0, 1}},
    {INT_MIN, 0, {INT_MIN, 1, 0}},
    {0, INT_MIN, {INT_MIN, 0, 1}},
    // Signs follow the truncating remainders.
    {7, -15, {-1, 2, 1}},
    {-7, 15, {1, 2, 1}},
    {-7, -15, {-1, -2, 1}},
    {1, -1, {-1, 0, 1}},
    {-1, 1, {1, 0, 1}},
    {-1, -1, {-1, 0, 1}},
    // The two pairs whose recursion divides INT_MIN by -1.
    {INT_MIN, -1, {-1, 0, 1}},
    {-1, INT_MIN, {-1, 1, 0}},
    // Other extremes.
    {INT_MIN, 1, {1, 0, 1}},
    {INT_MIN, 2, {2, 0, 1}},
    {INT_MIN, -2, {-2, 0, 1}},
    {INT_MAX, -1, {-1, 0, 1}},
    {INT_MIN, INT_MIN, {INT_MIN, 0, 1}},
    {INT_MAX, INT_MAX, {INT_MAX, 0, 1}},
    {INT_MIN, INT_MAX, {-1, 1, 1}},
    {INT_MAX, INT_MIN, {-1, 1, 1}},
    {INT_MIN, INT_MIN + 1, {-1, 1, -1}},
    {INT_MIN + 1, INT_MIN, {-1, -1, 1}},
    {INT_MAX, INT_MAX - 1, {1, 1, -1}},
    // Consecutive Fibonacci numbers: the deepest recursion and the largest
    // coefficients that fit in 32 bits.
    {1836311903, 1134903170, {1, 433494437, -701408733}},
    {1134903170, 1836311903, {1, -701408733, 433494437}},
    {-1836311903, 1134903170, {-1, 433494437, 701408733}},
};

// One result of a case and the junks that gave it.
struct Given {
    Result got;
    std::vector<int> junks;
};

// Each distinct result that exgcd gives for a and b, in the order the junks
// first give it. a and b as for call.
std::vector<Given> results(int a, int b) {  // NOLINT(bugprone-easily-swappable-parameters)
    std::vector<Given> given;
    for (int junk : junks) {
        const Result got = call(a, b, junk);
        auto same =
            std::find_if(given.begin(), given.end(), [&](const Given &g) { return g.got == got; });
        if (same == given.end())
            given.push_back({got, {junk}});
        else
            same->junks.push_back(junk);
    }
    return given;
}

// Every result that a case gave and the junks that gave each, the right one
// included: a result that depends on the cells shows as several lines.
std::string report(const Case &c, const std::vector<Given> &given) {
    std::ostringstream os;
    os << "exgcd(" << c.a << ", " << c.b << ") should give " << c.want
       << ", with x holding junk and y ~junk on entry";
    if (given.size() > 1)
        os << "; its result depends on the junk";
    os << ':';
    for (const Given &g : given) {
        os << "\n  gave " << g.got << (g.got == c.want ? ", the right result," : "") << " for junk"
           << (g.junks.size() > 1 ? "s" : "");
        const char *sep = " ";
        for (int junk : g.junks) {
            os << sep << junk;
            sep = ", ";
        }
    }
    return os.str();
}

// Catches a result that depends on what the cells held, a sign other than the
// truncating recursion's, a quotient taken in int, and swapped cells. A wrong
// case fails once, whichever junks it was wrong for.
TEST(Exgcd, TableOfCasesWhateverTheCellsHeld) {
    for (const Case &c : cases) {
        const std::vector<Given> given = results(c.a, c.b);
        if (given.size() != 1 || !(given[0].got == c.want))
            ADD_FAILURE() << report(c, given);
    }
}

// The same sequence of truncating quotients, run as the iterative extended
// Euclid in 64-bit arithmetic, where no step can overflow. a and b as for call.
Result oracle(int a, int b) {  // NOLINT(bugprone-easily-swappable-parameters)
    long long r0 = a, r1 = b, x0 = 1, x1 = 0, y0 = 0, y1 = 1;
    while (r1 != 0) {
        long long q = r0 / r1;
        long long r2 = r0 - q * r1, x2 = x0 - q * x1, y2 = y0 - q * y1;
        r0 = r1, r1 = r2, x0 = x1, x1 = x2, y0 = y1, y1 = y2;
    }
    return {static_cast<int>(r0), static_cast<int>(x0), static_cast<int>(y0)};
}

testing::AssertionResult holds(int a, int b) {
    Result got = call(a, b, 0x5a5a5a5a);
    // Each product of two ints fits in long long (|p| <= 2^62), but their sum
    // may not (2^63 for INT_MIN * INT_MIN twice), so it is taken modulo 2^64.
    // That is exact: the true sum lies in [-2^63, 2^63] and g in int's range,
    // so they differ by less than 2^64 and are congruent only when equal.
    std::uint64_t sum = static_cast<std::uint64_t>(static_cast<long long>(a) * got.x) +
                        static_cast<std::uint64_t>(static_cast<long long>(b) * got.y);
    if (sum != static_cast<std::uint64_t>(static_cast<long long>(got.r)))
        return testing::AssertionFailure() << "exgcd(" << a << ", " << b << ") gave " << got
                                           << ", which is not a Bezout identity";
    long long g = std::gcd(static_cast<long long>(a), static_cast<long long>(b));
    if (std::llabs(got.r) != g)
        return testing::AssertionFailure()
               << "exgcd(" << a << ", " << b << ") gave " << got << ", but gcd is " << g;
    Result want = oracle(a, b);
    if (!(got == want))
        return testing::AssertionFailure() << "exgcd(" << a << ", " << b << ") gave " << got
                                           << ", the recursion gives " << want;
    return testing::AssertionSuccess();
}

// Spreads magnitudes over all bit lengths: uniform 32-bit values are almost
// all huge, and small ones are where signs and zeros meet.
int draw(std::mt19937 &g) {
    int v = static_cast<int>(g() >> (1 + g() % 31));
    return g() % 2 ? ~v : v;
}

// Catches wrong coefficients or a wrong gcd for any class of pair.
TEST(Exgcd, BezoutAndGcdOverBoundariesAndRandomPairs) {
    const std::vector<int> edges = {INT_MIN, INT_MIN + 1, INT_MIN + 2, -1836311903, -(1 << 30),
                                    -2,      -1,          0,           1,           2,
                                    1 << 30, 1134903170,  1836311903,  INT_MAX - 1, INT_MAX};
    for (int a : edges)
        for (int b : edges)
            // cppcheck-suppress useStlAlgorithm ; an assertion per pair names the pair that fails
            ASSERT_TRUE(holds(a, b));

    std::mt19937 g(20261221);
    for (int i = 0; i < 50000; ++i) {
        int v = draw(g);
        for (int e : edges) {
            ASSERT_TRUE(holds(v, e));
            ASSERT_TRUE(holds(e, v));
        }
    }
    for (int i = 0; i < 1000000; ++i) {
        int a = draw(g);
        int b = draw(g);
        ASSERT_TRUE(holds(a, b));
    }
}

// Catches a death that names no pair, or another than the one being
// computed: a real SIGFPE, raised where a broken exgcd would trap, and
// reported by whatever handles it in this build, the test's own or a
// sanitizer's.
TEST(ExgcdDeathTest, ACallThatDiesNamesItsPair) {
    EXPECT_DEATH(
        {
            computing_pair(INT_MIN, -1);
            std::raise(SIGFPE);
        },
        "exgcd\\(-2147483648, -1\\) did not return: ");
}

}  // namespace
