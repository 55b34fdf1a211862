#!/usr/bin/env bash
# Runs every unit-test binary under valgrind memcheck, from a plain build of
# its own, and fails on any memory error or leak. The load tests are left
# out: their work happens in the programs, which the sanitizer build checks.
# Programs that a test execs are not traced (--trace-children=no); the test
# process and the children it forks are, and a forked child reports its own
# errors and leaks under its own pid (--child-silent-after-fork=no), so an
# error there is named in the log and not just seen as the child's exit
# status 97. Such a child that ends with _exit raises no false leak alarm for
# the parent's memory: its copy of the parent's stack and globals still
# points at every block the parent held at the fork, so only what the child
# itself lost counts.
# In CI (CI=true, as root) a missing valgrind is installed; elsewhere the
# script then skips. Environment: VALGRIND_BUILD_DIR (default build/valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'TEXT'
usage: scripts/valgrind.sh
Builds the tests and runs every unit-test binary, not the load and fault
tests, under valgrind memcheck; fails on any memory error or leak of a
test or of a child it forks, and skips when valgrind is not installed.
Environment: VALGRIND_BUILD_DIR (default build/valgrind).
  --help, -h  print this text and exit
TEXT
}

. scripts/lib/options.sh
no_arguments valgrind.sh "$@"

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
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQO_WERROR=ON -DQO_TESTS=ON >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"

failed=()
for test in "$dir"/tests/test_*; do
    [ -x "$test" ] || continue
    name=$(basename "$test")
    # The fault tests fork stand-ins whose signal dispositions they rely on;
    # under valgrind every process shows every signal as caught.
    case $name in test_load* | test_faults_*) continue ;; esac
    echo "== valgrind: $name"
    log=$dir/$name.valgrind.log
    # memcheck writes to one file per process, the test's and each forked
    # child's; with --quiet it writes only reports.
    reports=$dir/$name.memcheck
    rm -f "$reports".*
    status=0
    valgrind --quiet --error-exitcode=97 --leak-check=full \
        --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible \
        --trace-children=no --child-silent-after-fork=no --track-origins=yes \
        --log-file="$reports.%p" \
        "$test" --gtest_brief=1 >"$log" 2>&1 || status=$?
    # A forked child whose exit status no test looks at still fails the run
    # with any report it wrote.
    reported=()
    for f in "$reports".*; do
        if [ -s "$f" ]; then
            reported+=("$f")
        fi
    done
    if [ "$status" -ne 0 ] || [ ${#reported[@]} -gt 0 ]; then
        tail -n 40 "$log"
        for f in "${reported[@]}"; do
            echo "-- memcheck report of process ${f##*.}:"
            head -n 60 "$f"
        done
        failed+=("$name")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "valgrind.sh: failed: ${failed[*]}"
    exit 1
fi
echo "== valgrind: every unit-test binary is clean"
