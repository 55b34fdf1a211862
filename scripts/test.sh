#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a plain build, then a build
# under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
# Usage: scripts/test.sh [plain|sanitize]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(plain sanitize)

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQO_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

for mode in "${modes[@]}"; do
    case $mode in
    plain)
        run_suite build/plain
        ;;
    sanitize)
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
        LSAN_OPTIONS=exitcode=23 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            run_suite build/sanitize -DQO_SANITIZE=ON
        ;;
    *)
        echo "test.sh: unknown mode: $mode" >&2
        exit 2
        ;;
    esac
done
