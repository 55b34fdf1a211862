#!/usr/bin/env bash
# A short pass of the benchmark (texts of a few hundred bytes, eight small
# texts at once, a second or two) that keeps it building and running. It
# asserts nothing about speed, but fails when a text does not arrive whole.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bench.sh --smoke
