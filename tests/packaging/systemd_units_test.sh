#!/usr/bin/env bash
# The sync service and timer as the package ships them: systemd-analyze verify finds nothing to
# say about the system (template) and user variants, both are sandboxed, the password comes as a
# credential, and the command each service runs takes QUILL_OUTBOX (a path with a blank in it)
# or, without it, the default outbox.
# With PG_TEST_SERVER and a HEX file, a run queued for a real server is forwarded by the service's
# command with the password only in a credential as systemd hands it over.
#   systemd_units_test.sh UNIT_DIR QUILLMARK_CLI MAN_PAGE_GZ [PG_TEST_SERVER HEX_FILE]
set -euo pipefail
units=${1:?unit folder}
cli=${2:?quillmark-cli}
man_page=${3:?quillmark-cli.1.gz}
pg=${4:-}
hex=${5:-}
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The units' Documentation= names the man page; verify asks man for it.
mkdir -p "$work/man/man1" "$work/system" "$work/user" "$work/runtime"
cp "$man_page" "$work/man/man1/"
chmod 700 "$work/runtime"
cp "$units"/quillmark-sync@.service "$units"/quillmark-sync@.timer "$work/system/"
# A template is verified through an instance.
ln -s quillmark-sync@.service "$work/system/quillmark-sync@anna.service"
ln -s quillmark-sync@.timer "$work/system/quillmark-sync@anna.timer"
cp "$units"/quillmark-sync.service "$units"/quillmark-sync.timer "$work/user/"

fail=0
verify() { # what, then systemd-analyze's arguments
    local what=$1
    shift
    local out rc=0
    out=$(MANPATH="$work/man" XDG_RUNTIME_DIR="$work/runtime" systemd-analyze "$@" 2>&1) || rc=$?
    if [ $rc -ne 0 ] || [ -n "$out" ]; then
        echo "FAIL: systemd-analyze verify of the $what units (exit $rc):"
        echo "$out"
        fail=1
    fi
}
verify system verify "$work/system/quillmark-sync@anna.timer" "$work/system/quillmark-sync@anna.service"
verify user --user verify "$work/user/quillmark-sync.timer" "$work/user/quillmark-sync.service"

# Both services are sandboxed (systemd's own score of what a service may reach, 0 to 10: below
# 4.0 each), and the line's password reaches the service as a credential read through libpq's
# password file, never through its environment (/proc/PID/environ).
exposure() { # what, then systemd-analyze's arguments
    local what=$1
    shift
    local out score
    out=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze security --offline=true "$@" 2>&1) || true
    score=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' <<<"$out")
    if [ -z "$score" ] || ! awk -v s="$score" 'BEGIN { exit !(s < 4.0) }'; then
        echo "FAIL: the $what service's exposure is ${score:-unknown}, not below 4.0:"
        grep '✗' <<<"$out" || echo "$out"
        fail=1
    fi
}
exposure system "$work/system/quillmark-sync@anna.service"
exposure user --user "$work/user/quillmark-sync.service"
for service in "$work/system/quillmark-sync@.service" "$work/user/quillmark-sync.service"; do
    grep -q '^LoadCredential=pgpass:' "$service" && grep -q '^Environment=PGPASSFILE=%d/pgpass$' "$service" ||
        { echo "FAIL: $service does not hand the password over as a credential"; fail=1; }
    ! grep -Eq '^[^#]*PGPASSWORD' "$service" ||
        { echo "FAIL: $service puts a password into the environment"; fail=1; }
done

# The timers start their own service and are installed for timers.target.
for timer in "$work/system/quillmark-sync@.timer" "$work/user/quillmark-sync.timer"; do
    grep -q '^OnUnitActiveSec=' "$timer" && grep -q '^WantedBy=timers.target' "$timer" ||
        { echo "FAIL: $timer has no period or no install target"; fail=1; }
done

# Each service's command as sh gets it from systemd ($$ -> $): without QUILL_OUTBOX no --outbox
# (the default beside the settings), with it one argument however it is spelt; and the built
# program takes those arguments (the line's server is unreachable: nothing waits, nothing sent).
print="printf '<%s>'"
for service in "$work/system/quillmark-sync@.service" "$work/user/quillmark-sync.service"; do
    line=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'$/\1/p" "$service")
    [ -n "$line" ] || { echo "FAIL: $service: no ExecStart through sh"; fail=1; continue; }
    line=${line//\$\$/\$}
    show=${line//\/usr\/bin\/quillmark-cli/$print}
    args=$(QUILL_OUTBOX="" sh -c "$show")
    [ "$args" = "<sync><--quiet>" ] || { echo "FAIL: $service without QUILL_OUTBOX: $args"; fail=1; }
    args=$(QUILL_OUTBOX="$work/out box.db" sh -c "$show")
    [ "$args" = "<sync><--quiet><--outbox><$work/out box.db>" ] ||
        { echo "FAIL: $service with QUILL_OUTBOX: $args"; fail=1; }
    rc=0
    out=$(QUILL_OUTBOX="$work/out box.db" QUILL_RECORD="postgresql://nobody@127.0.0.1:1/none" \
          sh -c "${line//\/usr\/bin\/quillmark-cli/$cli}" 2>&1) || rc=$?
    [ -f "$work/out box.db" ] || { echo "FAIL: $service: the outbox was not opened ($rc): $out"; fail=1; }
    rm -f "$work/out box.db"
done

# The password's way: the station records to the server's URI without a password (the server is
# away: the run waits in the outbox), then the system service's command, with PGPASSFILE naming
# a read-only copy of the password file as the credential is, forwards it.
pg_name="systemd-units-$$"
pg_rc=0
[ -n "$pg" ] && { admin=$("$pg" start "$pg_name") || pg_rc=$?; }
if [ -z "$pg" ] || [ $pg_rc -eq 77 ]; then
    echo "note: no PostgreSQL server to try the credential with"
elif [ $pg_rc -ne 0 ]; then
    echo "FAIL: the test server did not start"
    fail=1
else
    trap '"$pg" stop "$pg_name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    mkdir -p "$work/home" "$work/credentials"
    setup=$(HOME="$work/home" "$cli" line-setup --record "$admin" 2>&1) || true
    password=$(sed -n 's/^password of quill_station (shown only now): //p' <<<"$setup")
    station=$(sed 's|^postgresql://[^@]*@|postgresql://quill_station@|' <<<"$admin")
    port=$(sed 's|^.*:\([0-9]*\)/.*$|\1|' <<<"$admin")
    "$pg" pause "$pg_name" >/dev/null
    HOME="$work/home" ORVEL_DONGLE=sim "$cli" flash "$hex" --quiet --record "$station" \
        --outbox "$work/outbox.db" >/dev/null 2>&1 || true
    "$pg" resume "$pg_name" >/dev/null
    printf '127.0.0.1:%s:*:quill_station:%s\n' "$port" "$password" >"$work/credentials/pgpass"
    chmod 0400 "$work/credentials/pgpass"
    line=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'$/\1/p" "$work/system/quillmark-sync@.service")
    line=${line//\$\$/\$}
    service() { # PGPASSFILE; sync exits 1 while a run still waits
        env -u PGPASSWORD HOME="$work/home" QUILL_OUTBOX="$work/outbox.db" QUILL_RECORD="$station" \
            PGPASSFILE="$1" sh -c "${line//\/usr\/bin\/quillmark-cli/$cli}" 2>&1
    }
    rc=0
    out=$(service "$work/credentials/none") || rc=$?
    [ -n "$password" ] && [ $rc -eq 1 ] ||
        { echo "FAIL: no run waited for the server, or it went without a password ($rc): $out"; fail=1; }
    rc=0
    out=$(service "$work/credentials/pgpass") || rc=$?
    [ $rc -eq 0 ] || { echo "FAIL: the run was not forwarded with the credential ($rc): $out"; fail=1; }
fi
exit $fail
