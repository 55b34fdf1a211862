#!/usr/bin/env bash
# Builds the benchmark in Release mode and prints its table: the bare signal
# limit in five waiting forms, the link in both placements alone, with eight
# clients at once and with crowds of 8 and 64 against as many clients one
# after the other, 8 and 64 texts of 100 characters at once against one
# after another, the CPU time per character of each, the shortest text (one
# character, start to exit) against a program that does nothing, the idle
# server, growth and the formatter against its floor; 10,000 clients at
# once only with --ten-thousand. The table goes to
# standard output, a line for each measurement as it starts to standard
# error. Extra arguments go to the benchmark; --help lists them.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'TEXT'
usage: scripts/bench.sh [option]...
Builds the benchmark (build/bench) and prints its table on standard output;
what it measures at each moment (form, placement, size, run k of N) goes to
standard error. A full run of 5 takes about 10 minutes, --runs 1 about 4.
  --runs N                 runs of every figure, the median taken (1 to 15; default 5)
  --before SERVER CLIENT   also the link rows of these programs, run alternately with the tree's
  --server PATH            measure this server instead of the one built
  --client PATH            measure this client instead of the one built
  --smoke                  one short run with small texts: checks that it works, not speed
  --shortest               only the shortest text against a program that does nothing
  --lines                  only seq's lines as they come (--lines) against them as one text
  --crowds                 only the crowds against the same texts one after another
  --ten-thousand           only 10,000 clients at once against one after another, on every
                           CPU it is given (taskset), with the server's limit as it is and at
                           256 descriptors: some minutes a run
  --explore                the waiting forms and waiter limits instead of the table
  --only WORD,...          with --explore: only the forms whose names hold one of the words
  --help, -h               print this text and exit
TEXT
}

# The options are checked before the build, which takes a while; the
# benchmark reads them.
. scripts/lib/options.sh
options=("$@")
while [ $# -gt 0 ]; do
    case $1 in
    --help | -h)
        usage
        exit 0
        ;;
    --smoke | --shortest | --lines | --crowds | --ten-thousand | --explore)
        shift
        ;;
    --runs | --only | --server | --client)
        [ $# -ge 2 ] || missing_value bench.sh "$1" "a value"
        shift 2
        ;;
    --before)
        [ $# -ge 3 ] || missing_value bench.sh "$1" "a server and a client"
        shift 3
        ;;
    -*) unknown_option bench.sh "$1" ;;
    *) unexpected_argument bench.sh "$1" ;;
    esac
done
set -- "${options[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQO_BENCH=ON \
    -DQO_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs" >/dev/null
exec build/bench/qo_bench "$@"
