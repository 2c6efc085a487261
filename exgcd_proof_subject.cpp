// SPDX-License-Identifier: MIT
// The subject of the proof's own tests: main.cpp as it stood at 1.0.0. They
// break it, rewrite it and build it in ways whose verdicts they know, so an
// edit of main.cpp that keeps exgcd's meaning leaves them as they were.

#include <unistd.h>

#include <cstdio>
#include <iostream>

static_assert(sizeof(int) == 4 && sizeof(long long) == 8, "the proof takes these widths");

// For any two ints a and b, with x and y pointing to two distinct cells: returns
// g and leaves the cells with a * *x + b * *y == g. What they hold on entry does
// not matter; both are always written. g divides a and b and |g| is
// gcd(|a|, |b|), but its sign is not forced: exgcd(a, 0) returns a itself, with
// cells (1, 0). The cells come back small: 2|*x| <= max(2, |b|) and
// 2|*y| <= max(2, |a|), and (0, 1) when |b| is 1. Calls nest at most 65 deep.
int exgcd(int a, int b, int *x, int *y) {
    if (b == 0) {
        *x = 1;
        *y = 0;
        return a;
    }
    // Widened because INT_MIN / -1 is 2^31, which int cannot hold (and
    // INT_MIN % -1 traps on x86); a - q * b is the truncating a % b, which
    // fits. The deeper cells' bound gives 2|t - q * *y| <= max(2, |a|), so
    // that cast is exact too.
    long long q = static_cast<long long>(a) / b;
    int r = exgcd(b, static_cast<int>(a - q * b), x, y);
    int t = *x;
    *x = *y;
    *y = static_cast<int>(t - q * *y);
    return r;
}

int main() {
    int a = 7;
    int b = 15;
    int x[1];
    int y[1];
    exgcd(a, b, x, y);
    x[0] = ((x[0] % b) + b) % b;
    std::cout << x[0];
    // Some file systems report a failed write only at close. close(), not
    // fclose(): std::cout flushes stdout again at exit, so the FILE must stay
    // valid; its buffer is empty by then and nothing more reaches fd 1.
    if (!std::cout.flush() || close(STDOUT_FILENO) != 0) {
        std::perror("modinv: write error");
        return 1;
    }
    return 0;
}
