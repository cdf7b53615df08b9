#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests, in its own folder under ${TMPDIR:-/tmp}.
#   pg-test-server.sh start NAME    initdb, start on 127.0.0.1 at a free port; prints the URI
#   pg-test-server.sh pause NAME    stop it, keep its data (the line's server goes away)
#   pg-test-server.sh resume NAME   start it again on the same port
#   pg-test-server.sh stop NAME     stop it and remove its folder
# The URI (with the server's random password) is also in the folder's file "uri".
# Exit 77 when the PostgreSQL programs are not installed. initdb refuses to run as root, so as
# root the server runs as the unprivileged user nobody in a folder it owns.
# With QUILL_PG_TLS_DIR naming a folder that holds server.crt and server.key, start also turns
# TLS on with that certificate (clients may still connect without it).
set -euo pipefail
action=${1:?action}
name=${2:?name}
case "$name" in *[!A-Za-z0-9._-]*) echo "bad name: $name" >&2; exit 2 ;; esac
dir="${TMPDIR:-/tmp}/quill-pg-$name"

bin=""
for candidate in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$candidate/initdb" ] && [ -x "$candidate/pg_ctl" ]; then
        bin=$candidate
        break
    fi
done
if [ -z "$bin" ]; then
    echo "PostgreSQL is not installed (no initdb under /usr/lib/postgresql)" >&2
    exit 77
fi

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
    as_owner=(runuser -u nobody --)
fi
run() { (cd / && "${as_owner[@]}" "$@"); }

start_on() { # port
    run "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 \
        -o "-p $1 -h 127.0.0.1 -k $dir" start >/dev/null
}

case "$action" in
start)
    rm -rf "$dir"
    mkdir -m 700 "$dir"
    [ ${#as_owner[@]} -eq 0 ] || chown nobody "$dir"
    password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    printf '%s\n' "$password" >"$dir/pw"
    [ ${#as_owner[@]} -eq 0 ] || chown nobody "$dir/pw"
    run "$bin/initdb" -D "$dir/data" -U quill --pwfile="$dir/pw" -A scram-sha-256 \
        --auth-local=trust -E UTF8 --locale=C -N >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pw"
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 16MB
max_connections = 60
CONF
    if [ -n "${QUILL_PG_TLS_DIR:-}" ]; then
        install -m 600 "$QUILL_PG_TLS_DIR/server.crt" "$QUILL_PG_TLS_DIR/server.key" "$dir/"
        [ ${#as_owner[@]} -eq 0 ] || chown nobody "$dir/server.crt" "$dir/server.key"
        cat >>"$dir/data/postgresql.conf" <<CONF
ssl = on
ssl_cert_file = '$dir/server.crt'
ssl_key_file = '$dir/server.key'
CONF
    fi
    for try in 1 2 3 4 5 6 7 8 9 10; do
        port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
        if start_on "$port" 2>/dev/null; then
            uri="postgresql://quill:$password@127.0.0.1:$port/postgres?sslmode=disable"
            printf '%s\n' "$uri" >"$dir/uri"
            printf '%s\n' "$port" >"$dir/port"
            printf '%s\n' "$uri"
            exit 0
        fi
    done
    cat "$dir/log" >&2
    exit 1
    ;;
pause)
    run "$bin/pg_ctl" -D "$dir/data" -w -m fast stop >/dev/null
    ;;
resume)
    start_on "$(cat "$dir/port")"
    ;;
stop)
    if [ -d "$dir/data" ]; then
        run "$bin/pg_ctl" -D "$dir/data" -w -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac
