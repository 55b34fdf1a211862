#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a plain build, then a build
# under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
# Every kind of test runs (unit, e2e, faults, load: QO_TESTS_ALL), not only
# the quick ones a plain ctest runs.
# A pass that fails does not stop the next one; the last line sums up every
# pass, how many of its tests passed of how many ran (test.sh: plain P/T
# passed, sanitize P/T passed), skipped tests are listed with their
# reasons, and the exit status is 1 when any pass failed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'TEXT'
usage: scripts/test.sh [plain|sanitize]...
Builds and runs every test of every kind (unit, e2e, faults, load) in the
passes named, both when none is: plain in build/plain, and sanitize in
build/sanitize under AddressSanitizer, LeakSanitizer and
UndefinedBehaviorSanitizer. A pass that fails does not stop the next; the
last line sums up every pass, and the exit status is 1 when one failed.
  --help, -h  print this text and exit
TEXT
}

. scripts/lib/options.sh
jobs=$(nproc 2>/dev/null || echo 2)
modes=()
for arg in "$@"; do
    case $arg in
    --help | -h)
        usage
        exit 0
        ;;
    plain | sanitize)
        modes+=("$arg")
        ;;
    -*) unknown_option test.sh "$arg" ;;
    *)
        echo "test.sh: unknown mode: $arg (see --help)" >&2
        exit 2
        ;;
    esac
done
[ ${#modes[@]} -gt 0 ] || modes=(plain sanitize)

# The skipped tests of the last run in a build folder, each with the reason
# its test gave (the line after gtest's "Skipped").
skip_reasons() {
    local log=$1/Testing/Temporary/LastTest.log
    [ -f "$log" ] || return 0
    awk '/^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0 }
         reason == 1 { print "   skipped: " name ": " $0; reason = 0 }
         /: Skipped$/ { reason = 1 }' "$log"
}

# Builds and runs one pass; sets `result` to its summary.
run_suite() {
    local mode=$1 dir=$2
    shift 2
    local log=$dir/ctest.log
    result="$mode build failed"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQO_WERROR=ON \
        -DQO_TESTS=ON -DQO_TESTS_ALL=ON "$@" &&
        cmake --build "$dir" -j "$jobs" || return 1
    local status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$log" ||
        status=$?
    # Below ctest's list of the tests that did not run.
    skip_reasons "$dir"
    local counts
    counts=$(sed -n 's/.* tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log")
    if [ -z "$counts" ]; then
        result="$mode: ctest gave no count"
        return 1
    fi
    local failed=${counts% *} total=${counts#* }
    local skipped
    skipped=$(skip_reasons "$dir" | wc -l)
    # ctest counts a skipped test among the passed ones.
    result="$mode $((total - failed - skipped))/$total passed"
    [ "$skipped" -eq 0 ] || result+=", $skipped skipped"
    return "$status"
}

summary=()
failed=0
for mode in "${modes[@]}"; do
    case $mode in
    plain)
        run_suite plain build/plain || failed=1
        ;;
    sanitize)
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
        LSAN_OPTIONS=exitcode=23 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            run_suite sanitize build/sanitize -DQO_SANITIZE=ON || failed=1
        ;;
    esac
    summary+=("$result")
done

line=$(printf '%s, ' "${summary[@]}")
echo "test.sh: ${line%, }"
exit "$failed"
