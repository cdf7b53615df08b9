#!/bin/bash
# The line server's host name is looked up within the station's limit: a name server that does not
# answer holds a run no longer than QUILL_SERVER_TIMEOUT and Ctrl-C ends the wait at once, the run
# waiting in the outbox; a name without an address is said in libpq's words; line-setup waits its
# own limit. Each case runs in
# mount and network namespaces of its own, with its own /etc/resolv.conf naming a name server on
# its own loopback that takes the questions and never answers them.
# usage: name_lookup_test.sh CLI SAMPLE_HEX
set -uo pipefail
fail() { echo "FAIL: $*"; exit 1; }

if [ "${1:-}" = --inside ]; then
    shift
    work=$1 nameserver=$2
    shift 2
    ip link set lo up || exit 1
    # The resolver's own patience: 2 tries of 30 s each, far past the station's limit.
    printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:2\n' >"$work/resolv.conf"
    mount --bind "$work/resolv.conf" /etc/resolv.conf || exit 1
    if [ "$nameserver" = silent ]; then
        rm -f "$work/bound"
        python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").close()
time.sleep(300)' "$work/bound" </dev/null >/dev/null 2>&1 &
        listener=$!
        trap 'kill $listener' EXIT
        for _ in $(seq 100); do [ -e "$work/bound" ] && break; sleep 0.05; done
        [ -e "$work/bound" ] || exit 1
    fi
    "$@"
    exit $?
fi

cli=$1
hex=$2
command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "unshare or ip (iproute2) is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -rmn bash "$0" --inside "$work" none true 2>/dev/null ||
    { echo "no mount and network namespaces of our own here"; exit 77; }
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export ORVEL_DONGLE=sim ORVEL_SIM_FLASH=$work/flash.bin
server=postgresql://quill@linedb.test/line
export cli hex work server
in_namespaces() { unshare -rmn bash "$0" --inside "$work" "$@"; }
flash() { "$cli" flash "$hex" --quiet --record "$server" --outbox "$work/outbox.db"; }
waiting() { sqlite3 "$work/outbox.db" 'SELECT count(*) FROM pending'; }

# A name server that never answers: the run ends at the limit, not after the resolver's minute.
start=$SECONDS
QUILL_SERVER_TIMEOUT=1 in_namespaces silent bash -c "$(declare -f flash); flash" \
    2>"$work/silent.err"
code=$?
took=$((SECONDS - start))
[ $code -eq 0 ] || { cat "$work/silent.err"; fail "silent name server: exit $code"; }
grep -qF 'no address for the host name "linedb.test" within 1 s); 1 run waits in the outbox' \
    "$work/silent.err" || { cat "$work/silent.err"; fail "silent name server: the warning"; }
[ $took -lt 20 ] || fail "silent name server: the run took $took s, past its limit of 1 s"

# No name server at all: the name has no address, in libpq's words.
QUILL_SERVER_TIMEOUT=5 in_namespaces none bash -c "$(declare -f flash); flash" \
    2>"$work/none.err" || { cat "$work/none.err"; fail "no name server: exit $?"; }
grep -qF 'could not translate host name "linedb.test" to address' "$work/none.err" ||
    { cat "$work/none.err"; fail "no name server: the warning"; }
[ "$(waiting)" = 2 ] || fail "two runs wait in the outbox, not $(waiting)"

# Ctrl-C while sync waits on the name server ends it at once; the runs still wait.
start=$SECONDS
QUILL_SERVER_TIMEOUT=60 in_namespaces silent bash -c "
    '$cli' sync --outbox '$work/outbox.db' 2>'$work/sync.err' &
    sleep 1
    kill -INT \$!
    wait \$!"
code=$?
took=$((SECONDS - start))
[ $code -eq 130 ] || { cat "$work/sync.err"; fail "sync stopped by Ctrl-C: exit $code"; }
[ $took -lt 20 ] || { cat "$work/sync.err"; fail "sync went on $took s after Ctrl-C"; }
[ "$(waiting)" = 2 ] || fail "after the stopped sync two runs wait, not $(waiting)"
# line-setup, an admin's command without the station's limit, waits its own 10 s and no longer.
start=$SECONDS
in_namespaces silent "$cli" line-setup --record postgresql://admin@linedb.test/line \
    >"$work/setup.out" 2>&1
code=$?
took=$((SECONDS - start))
[ $code -ne 0 ] || fail "line-setup without the server's address exited 0"
grep -qF 'no address for the host name "linedb.test" within 10 s' "$work/setup.out" ||
    { cat "$work/setup.out"; fail "line-setup: the message"; }
[ $took -lt 30 ] || fail "line-setup waited $took s on the name server"
echo "ok"
