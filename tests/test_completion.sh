#!/usr/bin/env bash
# The bash completion of qo-client, run in a non-interactive bash against
# real processes: three servers (the built one, one through a link named
# qo-server, a copy named qo-server), a program named server that catches
# neither signal, and a bash that catches both; and the servers offered
# every time while another process (CHURN_PROGRAM) keeps changing the
# length of the SigQ line in their status files. Other servers of this user
# may run at the same time (other tests), so the checks ask only about the
# processes started here.
# Usage: test_completion.sh COMPLETION_FILE SERVER_PROGRAM CHURN_PROGRAM
set -euo pipefail

completion=$1
server=$(readlink -f "$2")
churn=$3
tmp=$(mktemp -d)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "test_completion: $*" >&2
    [ -z "${COMPREPLY+set}" ] || declare -p COMPREPLY >&2
    exit 1
}

# Starts a program in the background and waits, at most 20 s, for the
# first line it prints; sets `line` to that line.
start_printing() {
    local program=$1 out=$tmp/out.${#started[@]}
    "$program" >"$out" &
    started+=($!)
    local _
    for _ in $(seq 400); do
        [ "$(wc -l <"$out")" -ge 1 ] && break
        sleep 0.05
    done
    line=$(head -n 1 "$out")
}

# Starts a server program and waits for the id line it prints once its
# handlers are in place.
start_server() {
    start_printing "$1"
    [ "$line" = "$!" ] || fail "$1 did not print its id"
}

# Completes the words given, the last one being the word under the cursor.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _qo_client
}

# Whether COMPREPLY holds exactly the words given, in any order.
reply_is() {
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    want=$(printf '%s\n' "$@" | sort)
    [ "$got" = "$want" ]
}

reply_has() {
    local entry
    for entry in "${COMPREPLY[@]}"; do
        [ "$entry" = "$1" ] && return 0
    done
    return 1
}

# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p qo-client)" = "complete -F _qo_client qo-client" ] ||
    fail "complete -p qo-client gives: $(complete -p qo-client 2>&1)"

mkdir "$tmp/link" "$tmp/copy" "$tmp/fake"
ln -s "$server" "$tmp/link/qo-server"
cp "$server" "$tmp/copy/qo-server"
start_server "$server"
start_server "$tmp/link/qo-server"
start_server "$tmp/copy/qo-server"
servers=("${started[@]}")
commands=("$server" "$tmp/link/qo-server" "$tmp/copy/qo-server")

cp "$(command -v sleep)" "$tmp/fake/server"
"$tmp/fake/server" 600 &
started+=($!)
fake=$!
mkfifo "$tmp/fifo"
# Catches both signals and waits on a pipe that never delivers, with no
# child of its own to leave behind.
bash -c 'trap : USR1 USR2; read -r -t 600 _ <>"$0"' "$tmp/fifo" &
started+=($!)
catcher=$!
# Its traps are set once its status shows both signals caught.
for _ in $(seq 400); do
    caught=$(sed -n 's/^SigCgt:\t//p' "/proc/$catcher/status")
    caught=${caught:-0}
    (((0x$caught & 0xa00) == 0xa00)) && break
    sleep 0.05
done
(((0x$caught & 0xa00) == 0xa00)) || fail "the bash that catches both signals did not set its traps"

# Several servers: each offered with its command line.
complete_words qo-client ""
for i in 0 1 2; do
    reply_has "${servers[i]} (${commands[i]})" ||
        fail "server ${servers[i]} is not offered as '${servers[i]} (${commands[i]})'"
done
for entry in "${COMPREPLY[@]}"; do
    case $entry in
    "$fake "* | "$fake" | "$catcher "* | "$catcher")
        fail "process ${entry%% *} is offered, but it is no server"
        ;;
    [1-9]*" ("*")") ;;
    *) fail "'$entry' is not 'PID (command line)'" ;;
    esac
done
echo "test_completion: ${#COMPREPLY[@]} servers offered, the 3 started here among them"

# SigQ counts the signals queued for the whole user, so the churn moves it
# in the servers' status files too, across a power of ten at each of its
# calls: the lines after it (SigCgt among them) change place while the
# completion reads. Once the servers' SigQ has shown two lengths, the
# completion runs again and again.
start_printing "$churn"
churner=$!
[ "$line" = churning ] || fail "$churn did not start"
first=''
moved=''
started_at=$SECONDS
nl=$'\n'
# Looked at for up to 20 s: other processes may hold the count where the
# churn has no room to take it across a power of ten.
until [ -n "$moved" ] || [ "$SECONDS" -ge "$((started_at + 20))" ]; do
    status=$(<"/proc/${servers[0]}/status")
    [[ $status =~ ${nl}SigQ:[[:space:]]*([0-9]+) ]] ||
        fail "no SigQ in the status of server ${servers[0]}"
    first=${first:-${#BASH_REMATCH[1]}}
    [ "${#BASH_REMATCH[1]}" = "$first" ] || moved=1
done
[ -n "$moved" ] ||
    fail "SigQ kept its length for 20 s while $churn ran (${BASH_REMATCH[1]} signals queued)"
runs=200
for ((run = 1; run <= runs; run++)); do
    complete_words qo-client ""
    for i in 0 1 2; do
        reply_has "${servers[i]} (${commands[i]})" ||
            fail "while SigQ changes length, server ${servers[i]} is not offered in run $run of $runs"
    done
done
kill "$churner"
wait "$churner" 2>/dev/null || true
echo "test_completion: the 3 servers offered in each of $runs runs while SigQ changed length"

# A whole id: the server alone, as its bare id, unless other servers' ids
# begin with the same digits; then all of them, each with its command line.
complete_words qo-client "${servers[2]}"
if [ ${#COMPREPLY[@]} -eq 1 ]; then
    reply_is "${servers[2]}" || fail "the one server left is not offered as its bare id"
else
    reply_has "${servers[2]} (${commands[2]})" || fail "server ${servers[2]} is not offered by its id"
    for entry in "${COMPREPLY[@]}"; do
        [[ $entry == "${servers[2]}"*" ("*")" ]] ||
            fail "'$entry' does not begin with ${servers[2]}"
    done
fi
# Digits that begin no id: nothing.
complete_words qo-client 0
[ ${#COMPREPLY[@]} -eq 0 ] || fail "ids offered for 0"

complete_words qo-client -
reply_is --help --version || fail "--help and --version are not offered for -"

complete_words qo-client "${servers[0]}" ""
reply_is - --lines || fail "the second word is not offered - and --lines"
complete_words qo-client "${servers[0]}" --
reply_is --lines || fail "the second word -- is not offered --lines alone"
complete_words qo-client --help ""
[ ${#COMPREPLY[@]} -eq 0 ] || fail "something is offered after --help"
complete_words qo-client "${servers[0]}" - ""
[ ${#COMPREPLY[@]} -eq 0 ] || fail "something is offered as the third word"
complete_words qo-client "${servers[0]}" hello x
[ ${#COMPREPLY[@]} -eq 0 ] || fail "something is offered as the third word"

echo "test_completion: passed"
