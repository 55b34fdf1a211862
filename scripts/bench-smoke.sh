#!/usr/bin/env bash
# A short pass of the benchmark (texts of a few hundred bytes, a second or
# two) that keeps it building and running; it asserts nothing about speed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bench.sh --smoke
