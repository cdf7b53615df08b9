#!/bin/bash
# Several dongles on one PC, through FTDI dongles emulated at the USB level (usb-bench):
# the choice of dongle, busy dongles, gang flashing and retries. Each case is one function.
# usage: station_test.sh BIN_DIR CASE
set -uo pipefail
bin=$1
case_name=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cli=$bin/quillmark-cli
hex=$bin/sample.hex
fail() { echo "FAIL: $*"; exit 1; }
contains() { grep -qF -- "$2" "$1" || { echo "--- $1:"; cat "$1"; fail "'$2' not in $1"; }; }

# The image of sample.hex as a target's flash holds it, from the simulated bench.
reference() {
    ORVEL_DONGLE=sim ORVEL_SIM_FLASH=$work/reference.bin "$cli" flash "$hex" --quiet ||
        fail "reference flash"
}

# Three programs at once, two dongles: each of two gets its own, the third finds both in use.
busy_dongles_are_skipped() {
    reference
    cat >"$work/three.sh" <<SCRIPT
#!/bin/sh
for i in 1 2 3; do ("$cli" flash "$hex" --quiet >"$work/out\$i" 2>"$work/err\$i"; echo \$? >"$work/rc\$i") & done
wait
SCRIPT
    chmod +x "$work/three.sh"
    mkdir "$work/f"
    "$bin/usb-bench" --dongles 2 --flash-dir "$work/f" -- "$work/three.sh" || fail "usb-bench"
    codes=$(cat "$work"/rc1 "$work"/rc2 "$work"/rc3 | sort | tr '\n' ' ')
    [ "$codes" = "0 0 3 " ] || { cat "$work"/err*; fail "exit codes $codes"; }
    cat "$work"/err* >"$work/errors"
    contains "$work/errors" "in use by another program"
    for s in 81819788 81819789; do
        cmp -s "$work/f/$s.bin" "$work/reference.bin" || fail "flash of $s differs from the image"
    done
}

# --dongle by serial and by port path; an unknown one names itself and exits 3.
dongle_by_serial_and_port() {
    local args=(--dongles 3 --flash-dir "$work")
    "$bin/usb-bench" "${args[@]}" -- "$cli" dongle --dongle 81819789 >"$work/o" 2>&1 ||
        fail "by serial"
    "$bin/usb-bench" "${args[@]}" -- "$cli" flash "$hex" --quiet --dongle 1-3 ||
        fail "flash by port"
    reference
    cmp -s "$work/81819790.bin" "$work/reference.bin" || fail "flash at port 1-3"
    cmp -s "$work/81819788.bin" "$work/reference.bin" && fail "the flash went to 1-1 as well"
    for choice in 99999999 1-9; do
        "$bin/usb-bench" "${args[@]}" -- "$cli" dongle --dongle $choice >"$work/o" 2>&1
        [ $? -eq 3 ] || fail "--dongle $choice: exit $?"
        contains "$work/o" "no dongle with"
        contains "$work/o" "$choice"
    done
    "$bin/usb-bench" --dongles 2 -- "$cli" list --json >"$work/list" || fail "list"
    contains "$work/list" '{"serial":"81819789","description":"Zorva USB-Combi-Downloader","port":"1-2","state":"free"}'
}

# Eight dongles at once, one pulled half way: seven flashes equal the image, the summary shows
# all eight, the exit code is the failure's, and each dongle wrote its record line.
gang_of_eight_with_one_unplugged() {
    reference
    mkdir "$work/f"
    "$bin/usb-bench" --dongles 8 --flash-dir "$work/f" --unplug-after 3000 \
        --unplug-serial 81819791 -- \
        "$cli" flash "$hex" --dongles all --record "$work/r.jsonl" >"$work/out" 2>"$work/err"
    code=$?
    [ $code -eq 7 ] || { tail "$work/out" "$work/err"; fail "gang exit code $code"; }
    for i in 0 1 2 4 5 6 7; do
        s=$((81819788 + i))
        cmp -s "$work/f/$s.bin" "$work/reference.bin" || fail "flash of $s differs from the image"
        grep -qE "^$s +1-$((i + 1)) +ok +0 " "$work/out" || { cat "$work/out"; fail "row of $s"; }
    done
    grep -qE "^81819791 +1-4 +programming failed: dongle lost +7 " "$work/out" || fail "row of the pulled one"
    contains "$work/err" "81819791: quillmark-cli: flash failed"
    [ "$(grep -c '"exit_code":0' "$work/r.jsonl")" -eq 7 ] || fail "seven good record lines"
    [ "$(grep -c '"exit_code":7' "$work/r.jsonl")" -eq 1 ] || fail "one failed record line"
    grep -q $'\r' "$work/out" && fail "piped output holds a carriage return"
    true
}

# Ctrl-C to the gang's parent: it passes it on, every dongle's run aborts through its own path
# (each writes its record line) and leaves its device closed and free; the gang exits 130.
gang_ctrl_c_aborts_every_dongle() {
    mkdir "$work/f"
    cat >"$work/gang.sh" <<SCRIPT
#!/bin/bash
"$cli" flash "$hex" --dongles all --record "$work/r.jsonl" >"$work/out" 2>"$work/err" &
gang=\$!
for i in \$(seq 1 300); do
    [ "\$(grep -c 'Erasing 4 pages' "$work/out")" -ge 3 ] && break
    sleep 0.1
done
kill -INT \$gang
wait \$gang
echo \$? >"$work/rc"
"$cli" list --json >"$work/list"
SCRIPT
    "$bin/usb-bench" --dongles 3 --realtime --flash-dir "$work/f" -- bash "$work/gang.sh" ||
        fail "usb-bench"
    [ "$(cat "$work/rc")" = 130 ] || { tail "$work/out" "$work/err"; fail "exit $(cat "$work/rc")"; }
    contains "$work/out" "Erasing"
    [ "$(grep -c 'aborted during .*; the device is closed' "$work/err")" -eq 3 ] || {
        cat "$work/err"; fail "three runs aborted"; }
    [ "$(grep -c '"exit_code":130' "$work/r.jsonl")" -eq 3 ] || {
        cat "$work/r.jsonl"; fail "three aborted record lines"; }
    [ "$(grep -o '"state":"free"' "$work/list" | wc -l)" -eq 3 ] || {
        cat "$work/list"; fail "every dongle free again"; }
}

# A Ctrl-C that is there before the gang starts (held back by its parent) reaches each child the
# moment it is started, before its program has its handlers: every run still aborts, none flashes
# to the end. A hangup (a closed terminal) is passed on in the same way.
gang_ctrl_c_before_the_children_run() {
    local sig
    for sig in INT HUP; do
        local held="use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIG$sig)); kill $sig => \$\$; exec @ARGV"
        rm -f "$work/r.jsonl"
        "$bin/usb-bench" --dongles 3 --realtime -- \
            perl -e "$held" "$cli" flash "$hex" --dongles all --record "$work/r.jsonl" \
            >"$work/out" 2>"$work/err"
        local rc=$?
        [ "$rc" = 130 ] || { tail "$work/out" "$work/err"; fail "SIG$sig: exit $rc"; }
        [ "$(grep -c '"exit_code":130' "$work/r.jsonl")" -eq 3 ] || {
            cat "$work/r.jsonl" "$work/err"; fail "SIG$sig: three aborted record lines"; }
        grep -q 'Click >Reset<' "$work/out" && fail "SIG$sig: a run went on to the end"
    done
    true
}

# A gang started with SIGCHLD ignored (inherited from its parent) still sees its children end.
gang_with_sigchld_ignored() {
    timeout -k 5 60 "$bin/usb-bench" --dongles 2 -- \
        perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV' "$cli" flash "$hex" --dongles all \
        >"$work/out" 2>&1
    local rc=$?
    [ "$rc" = 0 ] || { tail "$work/out"; fail "exit $rc (124 or 137: the gang waited for ever)"; }
    [ "$(grep -c ' ok ' "$work/out")" -ge 2 ] || { cat "$work/out"; fail "two runs ok"; }
    true
}

# On a terminal one row per dongle redraws in place; piped, every line is led by its serial.
gang_terminal_rows_and_piped_lines() {
    "$bin/usb-bench" --dongles 2 -- \
        script -qec "'$cli' flash '$hex' --dongles all" /dev/null >"$work/tty" 2>&1 ||
        fail "gang on a terminal"
    tr -d '\r' <"$work/tty" >"$work/rows"
    contains "$work/rows" $'\e[2A\e[2K81819788    1-1     [####################] 100%  ok'
    contains "$work/rows" $'\e[2K81819789    1-2     [####################] 100%  ok'
    grep -q '^81819788: ' "$work/rows" && fail "serial-led lines on a terminal"
    "$bin/usb-bench" --dongles 2 -- "$cli" flash "$hex" --dongles all >"$work/out" 2>&1 ||
        fail "gang piped"
    contains "$work/out" "81819788:   Building up connection..."
    contains "$work/out" "81819789:   Building up connection..."
    grep -q $'\e' "$work/out" && fail "piped output holds an escape sequence"
    true
}

# A dongle pulled during the first attempt and plugged in again: the second attempt succeeds,
# and both attempts are in the record.
attempts_retry_after_a_fault() {
    reference
    mkdir "$work/f"
    "$bin/usb-bench" --dongles 1 --flash-dir "$work/f" --unplug-after 3000 --replug-after 300 -- \
        "$cli" flash "$hex" --attempts 3 --record "$work/r.jsonl" >"$work/out" 2>"$work/err"
    code=$?
    [ $code -eq 0 ] || { cat "$work/err"; fail "exit code $code"; }
    contains "$work/err" "attempt 1 of 3 failed; trying again from the connect"
    [ "$(wc -l <"$work/r.jsonl")" -eq 2 ] || fail "two record lines"
    grep -q '"exit_code":7.*"attempt":1' "$work/r.jsonl" || fail "first attempt's line"
    grep -q '"exit_code":0.*"attempt":2' "$work/r.jsonl" || fail "second attempt's line"
    cmp -s "$work/f/81819788.bin" "$work/reference.bin" || fail "flash differs from the image"
}

"$case_name"
echo "PASS: $case_name"
