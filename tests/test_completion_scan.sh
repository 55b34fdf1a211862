#!/usr/bin/env bash
# Which processes the bash completion of qo-client looks at, against a /proc
# of the test's own, bound over the real one in a mount namespace: 5,000
# processes that are no server, as on a busy host, each with a status file
# that is a FIFO nobody writes, so that opening one never returns, beside a
# few named qo-server or server. The completion must read the name of each
# and the status of those named so only, and offer exactly the ones of this
# user that catch both signals and whose executable is so named too. As
# root it needs a mount namespace, otherwise a user namespace as well; where
# it cannot have them it says so and exits 77, which CTest counts as
# skipped.
# Usage: test_completion_scan.sh COMPLETION_FILE
set -euo pipefail

if [ "${1:-}" = --inside ]; then
    # In the namespace, as its root: the fake /proc takes the real one's
    # place, and the completion runs against it.
    mount --bind "$3" /proc
    # shellcheck source=/dev/null
    source "$2"
    _qo_client_servers
    exit 0
fi

completion=$(readlink -f "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "test_completion_scan: $*" >&2
    exit 1
}

if [ "$(id -u)" = 0 ]; then
    enter=(unshare --mount --propagation private)
else
    enter=(unshare --user --map-root-user --mount --propagation private)
fi
if ! command -v unshare >/dev/null || ! command -v mount >/dev/null; then
    echo "test_completion_scan: skipped: unshare or mount is not installed"
    exit 77
fi
if ! "${enter[@]}" true 2>"$tmp/why"; then
    echo "test_completion_scan: skipped: cannot make a mount namespace ($(head -n 1 "$tmp/why"))"
    exit 77
fi

# A process of the fake /proc: its id, name, real uid, caught signals (as
# SigCgt shows them) and executable ("" for none that can be read).
fake=$tmp/proc
add_process() {
    local dir=$fake/$1
    mkdir -p "$dir"
    printf '%s\n' "$2" >"$dir/comm"
    # The lines of a real status, SigQ included, in their order.
    printf 'Name:\t%s\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t%s\nPid:\t%s\nPPid:\t1\nUid:\t%s\t%s\t%s\t%s\nGid:\t0\t0\t0\t0\nSigQ:\t7/96345\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nSigCgt:\t%s\nCapInh:\t0000000000000000\n' \
        "$2" "$1" "$1" "$3" "$3" "$3" "$3" "$4" >"$dir/status"
    [ -z "$5" ] || ln -s "$5" "$dir/exe"
}

# The namespace's root is uid 0, whoever runs the test.
both=0000000000000a00
add_process 101 qo-server 0 "$both" /opt/qo/bin/qo-server
add_process 102 server 0 "$both" "/home/u/qo/build/release/server (deleted)"
add_process 103 server 0 "$both" ""
add_process 104 qo-server 0 0000000180014a07 /usr/local/bin/qo-server
add_process 105 qo-server 0 "$both" /usr/bin/python3
add_process 106 server 0 0000000000000200 /usr/bin/server
add_process 107 server 0 0000000000000800 /usr/bin/server
add_process 108 server 1000 "$both" /usr/bin/server
# Gone between the listing and the read: no files left.
mkdir "$fake/109"
offered=(101 102 103 104)

# Everything else: names near those of a server, names with spaces, common
# programs; none of their status files may be opened.
names=(bash sshd "Web Content" qo-serve qo-server2 qo-client servers xserver
    Server "server " " server" serve "qo server" kworker/0:1)
dirs=()
for ((i = 0; i < 5000; i++)); do
    dirs+=("$fake/$((1000 + i))")
done
mkdir "${dirs[@]}"
for ((i = 0; i < ${#dirs[@]}; i++)); do
    printf '%s\n' "${names[i % ${#names[@]}]}" >"${dirs[i]}/comm"
done
mkfifo "${dirs[@]/%//status}"
ln -s 101 "$fake/self"

status=0
timeout 60 "${enter[@]}" bash --noprofile --norc "$0" --inside "$completion" \
    "$fake" >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -ne 124 ] ||
    fail "the completion did not finish in 60 s: it opened the status of a process not named qo-server or server"
[ "$status" -eq 0 ] || { cat "$tmp/err" >&2; fail "the completion failed with status $status"; }
[ ! -s "$tmp/err" ] || { cat "$tmp/err" >&2; fail "the completion wrote to standard error"; }
got=$(sort -n "$tmp/out")
want=$(printf '%s\n' "${offered[@]}")
[ "$got" = "$want" ] || fail "offered $(echo "$got" | tr "\n" " "), not $(echo "$want" | tr "\n" " ")"
echo "test_completion_scan: of 5,009 processes the ${#offered[@]} servers offered, no other status opened"
