#!/usr/bin/env bash
# Builds the soak test and runs it for a while from a chosen seed: rounds of
# many clients with random texts, plain senders, and stops, kills, a paused
# reader, strangers' signals and clients aimed by a typo at bystanders at
# random moments, each round checked against what its senders did. The
# seed of every failed round is printed at the end; the exit status is 1
# when one failed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'TEXT'
usage: scripts/soak.sh [--seconds N] [--seed S] [--faults LIST]
                       [--intensity F] [--debug] [--sanitize] [--log]
Builds test_load_soak and runs rounds of the soak for about N seconds
(default 50), round k with seed S + k (default: the test's own seed, the
same every run). Prints one line per round, the events of a failed round,
and at the end the seeds of the failed rounds, each of which reruns alone
with --seed S --seconds 1.
  --faults LIST  only these faults: a comma list of stop, kill, server-stop,
                 pause, stray, plain, typo (or all, none); default all
  --intensity F  every fault F times as often (default 1)
  --debug        a Debug build (default Release), in build/soak-debug
  --sanitize     under AddressSanitizer and UBSan, in build/soak-sanitize
  --log          print the events of every round, not only a failed one's
  --help, -h     print this text and exit
TEXT
}

. scripts/lib/options.sh
seconds=50
seed=
faults=
intensity=
type=Release
dir=build/soak-release
extra=()
log=0
while [ $# -gt 0 ]; do
    case $1 in
    --help | -h)
        usage
        exit 0
        ;;
    --seconds | --seed | --faults | --intensity)
        [ $# -ge 2 ] || missing_value soak.sh "$1" "a value"
        case $1 in
        --seconds) seconds=$2 ;;
        --seed) seed=$2 ;;
        --faults) faults=$2 ;;
        --intensity) intensity=$2 ;;
        esac
        shift 2
        ;;
    --debug)
        type=Debug
        dir=build/soak-debug
        shift
        ;;
    --sanitize)
        type=Debug
        dir=build/soak-sanitize
        extra=(-DQO_SANITIZE=ON)
        shift
        ;;
    --log)
        log=1
        shift
        ;;
    -*) unknown_option soak.sh "$1" ;;
    *) unexpected_argument soak.sh "$1" ;;
    esac
done
case $seconds in
'' | *[!0-9.]*)
    echo "soak.sh: --seconds takes a number of seconds: $seconds" >&2
    exit 2
    ;;
esac
case $seed in
*[!0-9]*)
    echo "soak.sh: --seed takes a whole number: $seed" >&2
    exit 2
    ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DQO_TESTS=ON "${extra[@]}" >&2
cmake --build "$dir" -j "$jobs" --target test_load_soak >&2

export QO_SOAK_SECONDS=$seconds QO_SOAK_LOG=$log
[ -z "$seed" ] || export QO_SOAK_SEED=$seed
[ -z "$faults" ] || export QO_SOAK_FAULTS=$faults
[ -z "$intensity" ] || export QO_SOAK_INTENSITY=$intensity
if [ ${#extra[@]} -gt 0 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$dir/tests/test_load_soak" --gtest_filter='Soak.*' | tee "$out" || status=$?
failed=$(sed -n 's/^soak: round [0-9]* seed \([0-9]*\): FAILED.*/\1/p' "$out")
if [ -n "$failed" ]; then
    echo "soak.sh: failed seeds:" $failed
elif [ "$status" -ne 0 ]; then
    echo "soak.sh: the soak test failed outside its rounds (status $status)"
else
    echo "soak.sh: every round passed"
fi
exit $((status != 0))
