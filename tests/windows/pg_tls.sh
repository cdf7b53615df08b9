#!/usr/bin/env bash
# The TLS test server for the Windows run: a CA (and another one) made here, the server's
# certificate for localhost and 127.0.0.1 signed by it, and the server started with it.
#   pg_tls.sh start DIR NAME PG_SCRIPT   writes DIR/ca.crt, DIR/other.crt, DIR/server.txt
#   pg_tls.sh stop DIR NAME PG_SCRIPT
# server.txt holds the admin password and the port.
set -euo pipefail
action=$1 dir=$2 name=$3 script=$4
case "$action" in
start)
    rm -rf "$dir"
    mkdir -p "$dir"
    cd "$dir"
    for ca in ca other; do
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quill Windows test $ca" \
            -keyout $ca.key -out $ca.crt 2>/dev/null
    done
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr \
        2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile san.ext -out server.crt 2>/dev/null
    uri=$(QUILL_PG_TLS_DIR=$dir bash "$script" start "$name")
    # postgresql://quill:PASSWORD@127.0.0.1:PORT/postgres?sslmode=disable
    password=${uri#postgresql://quill:}
    password=${password%%@*}
    port=${uri##*:}
    port=${port%%/*}
    printf '%s %s\n' "$password" "$port" >server.txt
    rm -f ca.key other.key server.csr
    ;;
stop)
    bash "$script" stop "$name"
    rm -rf "$dir"
    ;;
esac
