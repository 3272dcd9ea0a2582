#!/bin/sh
# The benchmark: the filter against the floor programs on big bases, side by
# side (bench/scan_bench.cpp). Usage: tools/bench.sh BUILD_DIR [scan_bench options]
# The bases are built into BUILD_DIR/bench on the first run and kept.
set -e
build=${1:-build}
[ $# -gt 0 ] && shift
# The benchmark runs the program itself, which the benchmarks target does not build.
cmake --build "$build" --target brackwen
exec "$build/scan_bench" "$build" "$@"
