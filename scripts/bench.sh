#!/usr/bin/env bash
# Builds the benchmark in Release mode and prints its table: the bare signal
# limit in five waiting forms, the link in both placements alone and with
# eight clients at once, the CPU time per character of each, the idle
# server, growth and the formatter against its floor. Extra arguments go to
# the benchmark: --runs N (runs per figure, median taken; default 5),
# --before SERVER CLIENT (link rows for other programs too, run alternately
# with these), --explore [--only WORD,...] (waiting forms and waiter limits).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQO_BENCH=ON \
    -DQO_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs" >/dev/null
exec build/bench/qo_bench "$@"
