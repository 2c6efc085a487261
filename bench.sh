#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints what one run of modinv costs, built static and dynamic, against the
# floor: a static C program that only writes "13". Needs gcc, cmake, valgrind
# and hyperfine.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '#include <unistd.h>\nint main(void) { return write(1, "13", 2) != 2; }\n' >"$work/floor.c"
gcc -O2 -static "$work/floor.c" -o "$work/floor"
for kind in static dynamic; do
    on=$([ "$kind" = static ] && echo ON || echo OFF)
    cmake -S "$src" -B "$work/$kind" -DBUILD_TESTING=OFF -DMODINV_STATIC="$on" >/dev/null
    cmake --build "$work/$kind" >/dev/null
done

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
        awk '/Collected/ { print $NF }'
}
floor=$(instructions "$work/floor")
echo "user-space instructions of one run (callgrind; grows with the environment's size)"
for b in floor static/modinv dynamic/modinv; do
    n=$(instructions "$work/$b")
    printf '  %-15s %9d  %5.2fx\n' "$b" "$n" "$(awk -v n="$n" -v f="$floor" 'BEGIN { print n / f }')"
done

# Short rounds, each timing all three binaries, so that each round's ratios
# compare runs made under the same load.
echo "wall time of one run (hyperfine: 10 rounds of 300 runs each; ratio of medians)"
for round in $(seq 10); do
    hyperfine -N --warmup 20 --runs 300 --style none --export-csv "$work/round.csv" \
        "$work/floor" "$work/static/modinv" "$work/dynamic/modinv" >/dev/null 2>&1
    awk -F, 'NR > 1 { printf "%s ", $4 } END { print "" }' "$work/round.csv"
done >"$work/rounds"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
names=(floor static/modinv dynamic/modinv)
for col in 1 2 3; do
    us=$(awk -v c="$col" '{ print $c * 1e6 }' "$work/rounds" | median)
    ratio=$(awk -v c="$col" '{ print $c / $1 }' "$work/rounds" | median)
    printf '  %-15s %6.0f us  %5.2fx\n' "${names[col - 1]}" "$us" "$ratio"
done
