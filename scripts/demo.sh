#!/usr/bin/env bash
# End-to-end demo: builds the programs if needed, starts a server in the
# background, sends it one text per argument (a default text when none is
# given) with the client, shows what the server received, one line per text,
# and stops the server again.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'TEXT'
usage: scripts/demo.sh [--] [text]...
Builds the programs in build/release if needed, starts a server, sends it
each text with the client (a greeting when none is given), shows what the
server received, one line per text, and stops the server again.
  --          end of the options: every argument after it is a text
  --help, -h  print this text and exit
Only the first argument can be an option; `scripts/demo.sh -- --help`
sends the text --help.
TEXT
}

case ${1:-} in
--help | -h)
    usage
    exit 0
    ;;
--)
    shift
    ;;
-?*)
    echo "demo.sh: unknown option: $1 (see --help; scripts/demo.sh -- $1 sends it as a text)" >&2
    exit 2
    ;;
esac

build=build/release
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQO_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

out=$(mktemp)
srv=
cleanup() {
    if [ -n "$srv" ]; then
        kill "$srv" 2>/dev/null || true
        wait "$srv" 2>/dev/null || true
    fi
    rm -f "$out"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$build/server" >"$out" &
srv=$!
# The server prints its id once its handlers are in place; the id is whole
# once its newline is there.
for _ in $(seq 400); do
    [ "$(wc -l <"$out")" -ge 1 ] && break
    sleep 0.05
done
pid=$(head -n 1 "$out")
if [ "$pid" != "$srv" ]; then
    echo "demo: the server did not start" >&2
    exit 1
fi
echo "server started, pid $pid"

[ $# -gt 0 ] || set -- "Hello from the client, one bit per signal."
for text in "$@"; do
    shown=$text
    [ ${#text} -le 70 ] || shown="${text:0:67}..."
    echo "client sends: $shown"
    "$build/client" "$pid" "$text"
done

echo "server received (each zero byte shown as a line end):"
tail -n +2 "$out" | tr '\0' '\n'
