#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the C++ sources and
# headers in the directories listed below, using the compile commands of a
# build directory of its own, and fails on any finding. In CI (CI=true, as
# root) a missing clang-tidy is installed; elsewhere the script then skips.
# Environment: TIDY (default clang-tidy, else the newest clang-tidy-N),
# TIDY_BUILD_DIR (default build/tidy).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'TEXT'
usage: scripts/tidy.sh
Runs clang-tidy with the checks of .clang-tidy over the sources and
headers of srcs, includes and libqo, and fails on any finding; skips when
clang-tidy is not installed.
Environment: TIDY (default clang-tidy, else the newest clang-tidy-N),
TIDY_BUILD_DIR (default build/tidy).
  --help, -h  print this text and exit
TEXT
}

. scripts/lib/options.sh
no_arguments tidy.sh "$@"

dirs=(srcs includes libqo)

find_tidy() {
    if [ -n "${TIDY:-}" ]; then
        command -v "$TIDY" || true
        return
    fi
    command -v clang-tidy && return
    compgen -c clang-tidy- | grep -E '^clang-tidy-[0-9]+$' | sort -t- -k3 -n |
        tail -n 1 || true
}

tidy=$(find_tidy)
if [ -z "$tidy" ] && [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update && apt-get install -y --no-install-recommends clang-tidy ||
        echo "tidy.sh: clang-tidy could not be installed"
    tidy=$(find_tidy)
fi
if [ -z "$tidy" ]; then
    echo "tidy.sh: clang-tidy is not installed; skipping"
    exit 0
fi

dir=${TIDY_BUILD_DIR:-build/tidy}
cmake -S . -B "$dir" -DQO_TESTS=OFF -DQO_BENCH=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

root=$(pwd -P)
files=()
while IFS= read -r -d '' f; do
    files+=("$f")
done < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' \) \
    -print0 | sort -z)
if [ ${#files[@]} -eq 0 ]; then
    echo "tidy.sh: no sources in ${dirs[*]}"
    exit 1
fi
# Findings in headers count only for headers in the listed directories.
# The checkout's own path is taken literally, whatever characters it holds.
root_re=$(printf '%s' "$root" | sed 's/[][\\.^$*+?(){}|]/\\&/g')
filter="^$root_re/($(IFS='|'; echo "${dirs[*]}"))/"

echo "== tidy: $("$tidy" --version | sed -n 's/.*LLVM version /LLVM /p') over ${#files[@]} files in ${dirs[*]}"
log=$dir/tidy.log
status=0
printf '%s\0' "${files[@]}" |
    xargs -0 -n 1 -P "$(nproc 2>/dev/null || echo 2)" \
        "$tidy" -p "$dir" --quiet --header-filter="$filter" >"$log" 2>&1 ||
    status=$?
if [ "$status" -ne 0 ] || grep -qE '(warning|error):' "$log"; then
    grep -vE '^[0-9]+ warnings? generated\.$' "$log" || true
    echo "tidy.sh: clang-tidy found problems (see above)"
    exit 1
fi
echo "== tidy: no findings"
