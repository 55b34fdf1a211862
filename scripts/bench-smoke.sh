#!/usr/bin/env bash
# A short pass of the benchmark (texts of a few hundred bytes, eight small
# texts at once, a second or two) that keeps it building and running. It
# asserts nothing about speed, but fails when a text does not arrive whole.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
--help | -h)
    cat <<'TEXT'
usage: scripts/bench-smoke.sh
Builds the benchmark and runs it once with small texts (scripts/bench.sh
--smoke), in a few seconds. It checks that every text arrives whole and
says nothing about speed; the table goes to standard output, what runs to
standard error. It takes no options; see scripts/bench.sh --help.
TEXT
    exit 0
    ;;
"") ;;
*)
    echo "bench-smoke.sh: no options but --help; see scripts/bench.sh --help" >&2
    exit 2
    ;;
esac
scripts/bench.sh --smoke
