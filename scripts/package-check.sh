#!/usr/bin/env bash
# Checks the installed package: builds a Release tree without the tests,
# installs it into a temporary prefix, and builds the small program in
# scripts/package-consumer against that prefix twice, once through
# find_package(qo) and once through a plain compiler line with pkg-config:
# main.cpp, which calls the library, and names.cpp, which defines functions
# of its own with the names of the library's inner steps. Each program must
# print exactly the expected bytes. The installed programs must be qo-server
# and qo-client, each with its manual page in man1, which groff (where it is
# installed) must render without a warning. A call of qo_printf whose
# arguments do not match its format must fail to compile under
# -Werror=format with the installed header.
# In CI (CI=true, as root) a missing pkg-config is installed; elsewhere the
# script stops at once and says that it is missing.
# Environment: PKG_BUILD_DIR (default build/pkg), CXX (default g++).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${PKG_BUILD_DIR:-build/pkg}
cxx=${CXX:-g++}
jobs=$(nproc 2>/dev/null || echo 2)
consumer=$(pwd -P)/scripts/package-consumer

if ! command -v pkg-config >/dev/null && [ "${CI:-}" = true ] &&
    [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update && apt-get install -y --no-install-recommends pkg-config
fi
if ! command -v pkg-config >/dev/null; then
    echo "package-check.sh: pkg-config is not installed; skipping"
    exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

echo "== package: build and install into a temporary prefix"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQO_TESTS=OFF \
    -DQO_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
cmake --install "$dir" --prefix "$prefix" >/dev/null

fail() {
    echo "package-check.sh: $*" >&2
    exit 1
}

for prog in qo-server qo-client; do
    [ -f "$prefix/bin/$prog" ] && [ -x "$prefix/bin/$prog" ] ||
        fail "bin/$prog is not installed as a program"
done
for prog in server client; do
    [ ! -e "$prefix/bin/$prog" ] || fail "bin/$prog is installed"
done

# Each program's manual page, rendered without a warning where groff is.
for prog in qo-server qo-client; do
    page=$(find "$prefix" -path "*/man1/$prog.1" -print -quit)
    [ -n "$page" ] || fail "the manual page $prog.1 is not installed"
    grep -q '^\.SH EXIT STATUS' "$page" || fail "$prog.1 has no EXIT STATUS"
    if command -v groff >/dev/null; then
        groff -t -man -Tutf8 -ww -z "$page" 2>"$tmp/groff.log" &&
            [ ! -s "$tmp/groff.log" ] ||
            { cat "$tmp/groff.log" >&2; fail "groff cannot render $prog.1"; }
    fi
    echo "== package: ${page#"$prefix"/} is installed"
done

# Every global symbol of the library is a qo_ routine or in qo::detail, so
# none meets a name of the program that links it.
if command -v nm >/dev/null; then
    lib=$(find "$prefix" -name libqo.a -print -quit)
    [ -n "$lib" ] || fail "libqo.a is not installed"
    stray=$(nm -C --defined-only "$lib" |
        awk '$2 ~ /^[A-Z]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
        grep -Ev '^(qo_|qo::detail::)' || true)
    [ -z "$stray" ] || fail "libqo.a defines names outside qo_ and qo::detail: $stray"
    echo "== package: every global symbol of libqo.a is qo_ or qo::detail"
fi

printf 'qo -42 0xff [ok   ]    ab%%\n27 bytes\n' >"$tmp/consumer.expected"
printf 'own 3 3 next 42 42 42\n11111111 0 1 5 0\nown own %%own 3\n' \
    >"$tmp/names.expected"

# Runs a consumer program, built from main.cpp (consumer) or names.cpp
# (names), and compares what it prints with what that one should print.
check_output() {
    local what=$1 program=$2 name=$3
    local expected=$tmp/$name.expected
    "$program" >"$tmp/$what.out" || fail "$what: the program failed"
    if ! cmp "$expected" "$tmp/$what.out"; then
        echo "expected:" >&2
        od -c "$expected" >&2
        echo "got:" >&2
        od -c "$tmp/$what.out" >&2
        fail "$what: wrong output"
    fi
    echo "== package: $what: output as expected"
}

echo "== package: consumer through find_package(qo)"
cmake -S "$consumer" -B "$tmp/cmake-consumer" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    >/dev/null
found=$(sed -n 's/^qo_DIR:PATH=//p' "$tmp/cmake-consumer/CMakeCache.txt")
case $found in
"$prefix"/*) ;;
*) fail "find_package(qo) found '$found', not the package in $prefix" ;;
esac
cmake --build "$tmp/cmake-consumer" >/dev/null
check_output cmake "$tmp/cmake-consumer/consumer" consumer
check_output "cmake, own names" "$tmp/cmake-consumer/names" names

echo "== package: consumer through pkg-config"
pc_dir=$(dirname "$(find "$prefix" -name qo.pc -print -quit)")
[ "$pc_dir" != . ] || fail "qo.pc is not installed"
export PKG_CONFIG_PATH=$pc_dir
flags=$(pkg-config --cflags --libs qo)
echo "   pkg-config --cflags --libs qo: $flags"
for program in consumer names; do
    src=$consumer/main.cpp
    [ "$program" = consumer ] || src=$consumer/$program.cpp
    # shellcheck disable=SC2086 # the flags are words for the compiler
    "$cxx" -std=c++20 "$src" $flags -o "$tmp/pc-$program" ||
        fail "pkg-config: $(basename "$src") does not build"
done
check_output pkg-config "$tmp/pc-consumer" consumer
check_output "pkg-config, own names" "$tmp/pc-names" names

echo "== package: the installed header has qo_printf's format checked"
# The same call twice, once with its arguments swapped: only that one may
# fail, so the failure is the format check's and not the file's.
format_call() {
    printf '#include <libqo.hpp>\nint main()\n{\n    return qo_printf("%%d %%s\\n", %s) < 0;\n}\n' "$1" \
        >"$tmp/format.cpp"
    # shellcheck disable=SC2086 # the flags are words for the compiler
    "$cxx" -std=c++20 -Werror=format -fsyntax-only "$tmp/format.cpp" \
        $(pkg-config --cflags qo) 2>"$tmp/format.log"
}
format_call '3, "ok"' || { cat "$tmp/format.log" >&2; fail "a right format does not compile"; }
! format_call '"oops", 3' || fail "a wrong format compiles without an error"
grep -q 'format' "$tmp/format.log" || { cat "$tmp/format.log" >&2; fail "a wrong format fails, but not by the format check"; }
echo "   qo_printf(\"%d %s\\n\", \"oops\", 3) fails to compile: $(grep -m1 -o 'error: .*' "$tmp/format.log")"

version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$found/qoConfigVersion.cmake")
[ -n "$version" ] || fail "no version in $found/qoConfigVersion.cmake"
[ "$(pkg-config --modversion qo)" = "$version" ] ||
    fail "qo.pc gives version $(pkg-config --modversion qo), the CMake package $version"
echo "== package: both ways work; version $version"
