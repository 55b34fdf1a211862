#!/usr/bin/env bash
# Builds every libFuzzer target in tests/fuzz with AddressSanitizer and UBSan
# and runs each for a bounded time, starting from its seed corpus in
# tests/fuzz/corpus/<target>. Fails on any crash, leak, sanitizer report or
# mismatch; skips cleanly when clang's fuzzer runtime is not available.
# Environment: FUZZ_TOTAL_SECONDS (default 60, shared among the targets),
# FUZZ_BUILD_DIR (default build/fuzz), FUZZ_CXX (default clang++).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'TEXT'
usage: scripts/fuzz.sh
Builds every libFuzzer target of tests/fuzz with AddressSanitizer and
UBSan and runs each for its share of the time from its seed corpus; fails
on any crash, leak, sanitizer report or mismatch, and skips when clang's
fuzzer runtime is not available.
Environment: FUZZ_TOTAL_SECONDS (default 60, shared among the targets),
FUZZ_BUILD_DIR (default build/fuzz), FUZZ_CXX (default clang++).
  --help, -h  print this text and exit
TEXT
}

. scripts/lib/options.sh
no_arguments fuzz.sh "$@"

cxx=${FUZZ_CXX:-clang++}
out=${FUZZ_BUILD_DIR:-build/fuzz}
total=${FUZZ_TOTAL_SECONDS:-60}
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -fno-omit-frame-pointer -Ilibqo/includes
       -Ilibqo/srcs)

# CI installs clang when it is missing; elsewhere the script then skips.
if ! command -v "$cxx" >/dev/null && [ "$cxx" = clang++ ] &&
    [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update && apt-get install -y --no-install-recommends clang ||
        echo "fuzz.sh: clang could not be installed"
fi

mkdir -p "$out"
probe=$out/probe.cpp
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$probe"
if ! command -v "$cxx" >/dev/null ||
    ! "$cxx" -fsanitize=fuzzer,address "$probe" -o "$out/probe" 2>/dev/null; then
    echo "fuzz.sh: $cxx with the libFuzzer runtime is not available; skipping the fuzz targets"
    exit 0
fi

lib=(libqo/srcs/*.cpp)
shopt -s nullglob
lib+=(libqo/srcs/qo_printf_files/*.cpp)
shopt -u nullglob

# Extra sources and flags of a target; returns 1 when what it needs is absent.
target_args() {
    case $1 in
    fuzz_server)
        [ -d srcs/server ] || return 1
        # The version CMake gives the programs, for --version.
        version=$(sed -n 's/^project(qo VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
        extra=(srcs/server/*.cpp srcs/link/*.cpp
               tests/support/signal_spy.cpp -Iincludes -Itests/support
               "-DQO_VERSION=\"${version:-0}\""
               -Wl,--wrap=write -Wl,--wrap=kill
               -Wl,--wrap=pidfd_open -Wl,--wrap=pidfd_send_signal
               -Wl,--wrap=poll -Wl,--wrap=clock_gettime -Wl,--wrap=sigtimedwait
               -Wl,--wrap=_Z5judgei6e_roleP6s_stat
               -Wl,--wrap=_Z13probe_stat_ofiP6s_stat)
        ;;
    *)
        extra=()
        ;;
    esac
}

targets=()
for src in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    if target_args "$name"; then
        targets+=("$name")
    else
        echo "fuzz.sh: $name: its sources are not in the tree yet; skipped"
    fi
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets"; exit 0; }
seconds=$((total / ${#targets[@]}))
[ "$seconds" -ge 5 ] || seconds=5

summary=()
for name in "${targets[@]}"; do
    target_args "$name"
    echo "== fuzz: building $name"
    "$cxx" "${flags[@]}" "${lib[@]}" "tests/fuzz/$name.cpp" "${extra[@]}" \
        -o "$out/$name"
    work=$out/$name.corpus
    rm -rf "$work"
    mkdir -p "$work"
    log=$out/$name.log
    echo "== fuzz: running $name for $seconds s"
    # New inputs go to the work corpus; the committed seeds are only read.
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$out/$name" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/$name-" "$work" "tests/fuzz/corpus/$name" \
        >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz.sh: $name failed; the input is saved as $out/$name-*"
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("$name: $runs inputs in $seconds s, $(ls "tests/fuzz/corpus/$name" | wc -l) seeds grew to $(ls "$work" | wc -l) inputs")
done

echo "== fuzz: all targets passed"
printf '   %s\n' "${summary[@]}"
