#!/usr/bin/env bash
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
    printf '  %-15s %9d  %5.2fx\n' "$b" "$n" "$(echo "$n / $floor" | bc -l)"
done

echo "wall time of one run"
hyperfine -N --warmup 200 --runs 3000 --style basic \
    -n floor "$work/floor" -n static "$work/static/modinv" -n dynamic "$work/dynamic/modinv"
