#!/usr/bin/env bash
# Builds the library (the programs join it as they land).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQO_TESTS=OFF
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)"
