#!/usr/bin/env bash
# Runs every unit-test binary under valgrind memcheck, from a plain build of
# its own, and fails on any memory error or leak. The load tests are left
# out: their work happens in the programs, which the sanitizer build checks.
# Processes that a test starts are not traced; only the test process itself
# (and forks of it) is checked.
# In CI (CI=true, as root) a missing valgrind is installed; elsewhere the
# script then skips. Environment: VALGRIND_BUILD_DIR (default build/valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v valgrind >/dev/null; then
    if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update && apt-get install -y --no-install-recommends valgrind
    else
        echo "valgrind.sh: valgrind is not installed; skipping"
        exit 0
    fi
fi
dir=${VALGRIND_BUILD_DIR:-build/valgrind}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQO_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"

failed=()
for test in "$dir"/tests/test_*; do
    [ -x "$test" ] || continue
    name=$(basename "$test")
    case $name in test_load*) continue ;; esac
    echo "== valgrind: $name"
    if ! valgrind --quiet --error-exitcode=97 --leak-check=full \
        --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible \
        --child-silent-after-fork=yes --track-origins=yes \
        "$test" --gtest_brief=1 >"$dir/$name.valgrind.log" 2>&1; then
        tail -n 40 "$dir/$name.valgrind.log"
        failed+=("$name")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "valgrind.sh: failed: ${failed[*]}"
    exit 1
fi
echo "== valgrind: every unit-test binary is clean"
