#!/usr/bin/env bash
# Builds the benchmark in Release mode and prints its table: the bare signal
# limit, the link in both placements, the idle server, growth and the
# formatter against its floor. Extra arguments go to the benchmark
# (--runs N: runs per figure, median taken; default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQO_BENCH=ON \
    -DQO_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs" >/dev/null
exec build/bench/qo_bench "$@"
