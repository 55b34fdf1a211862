#!/usr/bin/env bash
# A short pass of the benchmark (every row, with texts of a few hundred bytes
# and crowds of small texts, a few seconds) that keeps it building and
# running. It asserts nothing about speed, but fails when a text does not
# arrive whole.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
    cat <<'TEXT'
usage: scripts/bench-smoke.sh
Builds the benchmark and runs it once with small texts (scripts/bench.sh
--smoke): every row of the table, in a few seconds. It checks that every
text arrives whole and says nothing about speed; the table goes to
standard output, what runs to standard error. The options of a full run
are in scripts/bench.sh --help.
  --help, -h  print this text and exit
TEXT
}

. scripts/lib/options.sh
no_arguments bench-smoke.sh "$@"
scripts/bench.sh --smoke
