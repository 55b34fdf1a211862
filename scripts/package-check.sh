#!/usr/bin/env bash
# Checks the installed package: builds a Release tree without the tests,
# installs it into a temporary prefix, and builds the small program in
# scripts/package-consumer against that prefix twice, once through
# find_package(qo) and once through a plain compiler line with pkg-config:
# main.cpp, which calls the library, names.cpp, which defines functions of
# its own with the names of the library's inner steps, and main.c, a C11
# program that calls it through the same header. Each program must print
# exactly the expected bytes. The installed programs must be qo-server
# and qo-client, each with its gzipped manual page in man1, which groff
# (where it is installed) must render without a warning, beside the
# documents in share/doc/qo and the bash completion. A call of qo_printf
# whose arguments do not match its format must fail to compile under
# -Werror=format with the installed header.
# As root with dpkg, it then builds the Debian package with cpack, checks
# its fields and that it holds exactly what the install above put in the
# prefix, installs it with dpkg -i, sends a text from qo-client to qo-server
# as found on the PATH, finds the manual page with man -w, builds the
# consumer against /usr, removes the package with dpkg -r and checks that
# nothing it listed is left. Whatever happens, the package is removed and
# the server ended at the end. Not as root, or without dpkg, it says so and
# skips that part.
# In CI (CI=true, as root) a missing pkg-config, dpkg-dev, file or man-db is
# installed; elsewhere the script says what is missing and skips what needs
# it. Environment: PKG_BUILD_DIR (default build/pkg), CXX (default g++), CC
# (default gcc).
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
--help | -h)
    cat <<'TEXT'
usage: scripts/package-check.sh
Builds a Release tree (build/pkg, or PKG_BUILD_DIR), installs it into a
temporary prefix and builds scripts/package-consumer (C++ and C) against
it through find_package(qo) and pkg-config. As root with dpkg it also builds the
Debian package (cpack -G DEB), installs it with dpkg -i, runs qo-server and
qo-client from the PATH, builds the consumer against /usr and removes the
package again with dpkg -r, checking that nothing of it is left. It takes
no options. In CI (CI=true, as root) it installs pkg-config, dpkg-dev,
file and man-db when they are missing.
TEXT
    exit 0
    ;;
"") ;;
*)
    echo "package-check.sh: no options but --help" >&2
    exit 2
    ;;
esac

dir=${PKG_BUILD_DIR:-build/pkg}
cxx=${CXX:-g++}
cc=${CC:-gcc}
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
server=
installed=
# Ends the server and removes the package this script installed, whatever
# made it stop.
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    if [ -n "$installed" ] && dpkg -s qo >/dev/null 2>&1; then
        dpkg -r qo >/dev/null || echo "package-check.sh: dpkg -r qo failed" >&2
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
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

# Each program's manual page, gzipped, rendered without a warning where
# groff is.
for prog in qo-server qo-client; do
    page=$(find "$prefix" -path "*/man1/$prog.1.gz" -print -quit)
    [ -n "$page" ] || fail "the manual page $prog.1.gz is not installed"
    gzip -dc "$page" >"$tmp/$prog.1" || fail "$prog.1.gz is not gzipped"
    grep -q '^\.SH EXIT STATUS' "$tmp/$prog.1" || fail "$prog.1 has no EXIT STATUS"
    if command -v groff >/dev/null; then
        groff -t -man -Tutf8 -ww -z "$tmp/$prog.1" 2>"$tmp/groff.log" &&
            [ ! -s "$tmp/groff.log" ] ||
            { cat "$tmp/groff.log" >&2; fail "groff cannot render $prog.1"; }
    fi
    echo "== package: ${page#"$prefix"/} is installed"
done

# The documents and the completion.
for doc in README.md copyright CHANGELOG.md docs/protocol.md docs/install.md \
    docs/library.md; do
    [ -f "$prefix/share/doc/qo/$doc" ] || fail "share/doc/qo/$doc is not installed"
done
cmp -s LICENSE "$prefix/share/doc/qo/copyright" ||
    fail "share/doc/qo/copyright is not the LICENSE"
completion=$(find "$prefix" -path '*/completions/qo-client' -print -quit)
[ -n "$completion" ] || fail "the bash completion of qo-client is not installed"
echo "== package: share/doc/qo and ${completion#"$prefix"/} are installed"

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
printf 'c -42 18446744073709551615 signal 6 ff SIGUSR1\n> 123 0 tail 47\n' \
    >"$tmp/c.expected"

# Runs a consumer program, built from main.cpp (consumer), names.cpp
# (names) or main.c (c), and compares what it prints with what that one
# should print.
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

# Builds the consumer programs against the package installed under a
# prefix, through find_package(qo) and through pkg-config with the qo.pc
# in a given folder, and checks what they print. Sets `found` to the
# folder of the CMake package that was used.
check_consumers() {
    local where=$1 pc_dir=$2 label=$3
    local build=$tmp/cmake-consumer-$label
    echo "== package: consumer through find_package(qo), $label"
    cmake -S "$consumer" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$where" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        >/dev/null
    found=$(sed -n 's/^qo_DIR:PATH=//p' "$build/CMakeCache.txt")
    case $found in
    "$where"/*) ;;
    *) fail "find_package(qo) found '$found', not the package in $where" ;;
    esac
    cmake --build "$build" >/dev/null
    check_output "cmake, $label" "$build/consumer" consumer
    check_output "cmake, own names, $label" "$build/names" names
    check_output "cmake, C, $label" "$build/c_consumer" c

    echo "== package: consumer through pkg-config, $label"
    local flags program src
    flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs qo)
    echo "   pkg-config --cflags --libs qo: $flags"
    for program in consumer names; do
        src=$consumer/main.cpp
        [ "$program" = consumer ] || src=$consumer/$program.cpp
        # shellcheck disable=SC2086 # the flags are words for the compiler
        "$cxx" -std=c++20 "$src" $flags -o "$tmp/pc-$program-$label" ||
            fail "pkg-config: $(basename "$src") does not build"
    done
    # shellcheck disable=SC2086 # the flags are words for the compiler
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$consumer/main.c" \
        $flags -o "$tmp/pc-c-$label" ||
        fail "pkg-config: main.c does not build as C11"
    check_output "pkg-config, $label" "$tmp/pc-consumer-$label" consumer
    check_output "pkg-config, own names, $label" "$tmp/pc-names-$label" names
    check_output "pkg-config, C, $label" "$tmp/pc-c-$label" c
}

pc_dir=$(dirname "$(find "$prefix" -name qo.pc -print -quit)")
[ "$pc_dir" != . ] || fail "qo.pc is not installed"
check_consumers "$prefix" "$pc_dir" prefix
export PKG_CONFIG_PATH=$pc_dir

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
for prog in qo-server qo-client; do
    # A program names itself as it was invoked.
    [ "$("$prefix/bin/$prog" --version)" = "$prog (qo) $version" ] ||
        fail "$prog --version gives '$("$prefix/bin/$prog" --version)', not version $version"
    grep -q "^\.TH .* \"qo $version\"" "$tmp/$prog.1" ||
        fail "$prog.1 does not name version $version"
done
echo "== package: both programs and their manual pages say version $version"

# The Debian package, built, installed, used and removed again.
if [ "$(id -u)" != 0 ]; then
    echo "== package: not root, so the Debian package is not built, installed and removed"
    exit 0
fi
if ! command -v dpkg >/dev/null; then
    echo "== package: dpkg is not available, so the Debian package is not built, installed and removed"
    exit 0
fi
# What building and checking the package needs: dpkg-shlibdeps and file
# for cpack's dependencies, man for man -w.
missing_tools() {
    missing=()
    command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
    command -v file >/dev/null || missing+=(file)
    command -v man >/dev/null || missing+=(man-db)
}
missing_tools
if [ ${#missing[@]} -gt 0 ] && [ "${CI:-}" = true ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"
    missing_tools
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "== package: ${missing[*]} not installed, so the Debian package is not built, installed and removed"
    exit 0
fi
if dpkg -s qo >/dev/null 2>&1; then
    echo "== package: a package qo is installed already; it is left alone, and the Debian package is not checked"
    exit 0
fi

echo "== package: cpack -G DEB"
arch=$(dpkg --print-architecture)
cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$tmp/deb/qo_${version}_$arch.deb
[ -f "$deb" ] || fail "cpack made $(cd "$tmp/deb" && echo *.deb), not ${deb##*/}"

field() {
    dpkg-deb -f "$deb" "$1"
}
for pair in Package=qo Version="$version" Architecture="$arch" \
    Section=utils Priority=optional; do
    [ "$(field "${pair%%=*}")" = "${pair#*=}" ] ||
        fail "${deb##*/}: ${pair%%=*} is '$(field "${pair%%=*}")', not '${pair#*=}'"
done
# A name and an address, and no address of the documentation domains
# (example.org) that reads as if it reached somebody.
maintainer=$(field Maintainer)
[[ $maintainer =~ ^[^\<\>@]+\ \<[^\<\>@]+@[^\<\>@]+\>$ ]] ||
    fail "${deb##*/}: Maintainer is '$maintainer', not 'name <address>'"
case ${maintainer##*@} in
example.* | *.example.* | example\>)
    fail "${deb##*/}: Maintainer is the placeholder '$maintainer'"
    ;;
esac
[ "$(field Description | wc -l)" -ge 2 ] ||
    fail "${deb##*/} has no long description below its summary"
# Only the C and C++ runtimes: the library is linked in.
depends=$(field Depends)
names=$(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort)
printf '%s\n' "$names" | grep -qx libc6 || fail "Depends lacks libc6: $depends"
stray=$(printf '%s\n' "$names" | grep -vxE 'libc6|libstdc\+\+6|libgcc-s1' || true)
[ -z "$stray" ] || fail "Depends names more than the C and C++ runtimes: $depends"
echo "   ${deb##*/}: Depends: $depends"

# Exactly the files `cmake --install` put into the prefix, under /usr.
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/installed.list"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' |
    sort >"$tmp/deb.list"
diff -u "$tmp/installed.list" "$tmp/deb.list" >&2 ||
    fail "${deb##*/} does not hold what cmake --install installs (- installed only, + packaged only)"
echo "== package: ${deb##*/} holds the $(wc -l <"$tmp/deb.list") files cmake --install installs"

echo "== package: dpkg -i"
installed=1
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg -L qo >"$tmp/listed"

for prog in qo-server qo-client; do
    [ "$(command -v "$prog")" = "/usr/bin/$prog" ] ||
        fail "$prog on the PATH is '$(command -v "$prog")', not /usr/bin/$prog"
done
qo-server >"$tmp/received" &
server=$!
for _ in $(seq 400); do
    [ "$(wc -l <"$tmp/received")" -ge 1 ] && break
    sleep 0.05
done
[ "$(head -n 1 "$tmp/received")" = "$server" ] || fail "qo-server did not print its id"
qo-client "$server" hello || fail "qo-client $server hello failed"
kill "$server"
wait "$server" 2>/dev/null || true
server=
printf 'hello\0' >"$tmp/hello.expected"
tail -n +2 "$tmp/received" | cmp - "$tmp/hello.expected" ||
    { od -c "$tmp/received" >&2; fail "qo-server did not write hello and a zero byte"; }
echo "== package: qo-client on the PATH sent hello to qo-server"

page=$(man -w qo-client) || fail "man -w qo-client finds no page"
grep -qx "$page" "$tmp/listed" || fail "man -w qo-client gives $page, not the package's page"
echo "== package: man -w qo-client: $page"

bash --noprofile --norc -c 'source "$1" && complete -p qo-client' _ \
    /usr/share/bash-completion/completions/qo-client >/dev/null ||
    fail "the installed completion does not register qo-client"
echo "== package: the completion in /usr/share/bash-completion/completions registers qo-client"

check_consumers /usr "$(dirname "$(grep -m 1 '/qo\.pc$' "$tmp/listed")")" usr

echo "== package: dpkg -r qo"
dpkg -r qo >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -r qo failed"; }
installed=
# A listed folder may stay only while it holds something else or belongs
# to another package too (/usr/bin, say).
left=()
while IFS= read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        [ -n "$(ls -A "$path")" ] && continue
        dpkg -S "$path" >/dev/null 2>&1 && continue
    fi
    left+=("$path")
done <"$tmp/listed"
[ ${#left[@]} -eq 0 ] || fail "left behind after dpkg -r qo: ${left[*]}"
echo "== package: dpkg -r qo left nothing of the $(wc -l <"$tmp/listed") paths it listed"
