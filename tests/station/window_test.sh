#!/bin/bash
# The station window as an operator drives it, under Xvfb with a window manager and four dongles
# emulated at the USB level: units scanned into the field, F7, one dongle pulled mid-run, Esc in
# a second run. The tiles' states come from the file QUILL_STATION_STATES names, the runs'
# records from the JSON lines store.
# usage: window_test.sh BIN_DIR [SCREENSHOT_DIR]
set -uo pipefail
bin=$1
shots=${2:-}
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/states" ] && cat "$work/states"; exit 1; }

# A display of our own: Xvfb picks a free number and says it.
exec 5<> >(:)
Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 number <&5 || fail "Xvfb did not start"
export DISPLAY=:$number
openbox >/dev/null 2>&1 &
pids+=($!)

cli=$bin/quillmark-cli
hex=$bin/sample.hex
ORVEL_DONGLE=sim ORVEL_SIM_FLASH=$work/reference.bin "$cli" flash "$hex" --quiet ||
    fail "reference flash"
mkdir "$work/f"
printf '[General]\noperator=Old Name\n' >"$work/station.ini"

cat >"$work/drive.sh" <<'DRIVE'
#!/bin/bash
set -uo pipefail
work=$1 bin=$2 shots=$3
fail() { echo "FAIL: $*"; cat "$work/states" 2>/dev/null; exit 1; }
shot() { [ -n "$shots" ] && import -window root "$shots/$1.png"; true; }
# Waits up to $2 seconds until the states file holds the extended regex $1.
await() {
    for _ in $(seq 1 $(($2 * 10))); do
        grep -qE "$1" "$work/states" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no '$1' within $2 s"
}
settled() { [ -f "$work/states" ] && ! grep -q $'\trunning' "$work/states"; }
QUILL_STATION_STATES=$work/states QUILL_STATION_SETTINGS=$work/station.ini QT_QPA_PLATFORM=xcb \
    "$bin/quillmark-station" "$bin/sample.hex" --record "$work/r.jsonl" --read-serial \
    --station bench-7 >"$work/station.out" 2>&1 &
station=$!
await '^slot-4	81819791	1-4	idle' 30
window=$(xdotool search --sync --name '^Quillmark Station$' | head -1)
[ -n "$window" ] || fail "no window"
xdotool windowactivate --sync "$window"
# The operator's name, typed into its field; Alt+C goes back to the scan field.
xdotool key alt+o ctrl+a
xdotool type --delay 10 'Anna Berg'
xdotool key alt+c
# The targets' serial numbers are 0001E240 upwards; the fourth unit's label is another one's.
for unit in 0001E240 0001E241 0001E242 WRONG-9; do
    xdotool type --delay 10 "$unit"
    xdotool key Return
done
await '^slot-4	81819791	1-4	ready	WRONG-9' 10
shot scanned
xdotool key F7
await '^slot-1	.*running program' 60
shot running
for _ in $(seq 1 1200); do settled && break; sleep 0.1; done
settled || fail "the first batch did not end"
shot finished
cp "$work/states" "$work/states1"
cp -r "$work/f" "$work/f1"

# Second batch: the pulled dongle's tile keeps its result; three units, Esc while they program.
for unit in 0001E240 0001E241 0001E243; do
    xdotool type --delay 10 "$unit"
    xdotool key Return
done
await '^slot-4	81819791	1-4	ready	0001E243' 10
xdotool key F7
await '^slot-2	.*running program' 60
xdotool key Escape
for _ in $(seq 1 600); do settled && break; sleep 0.1; done
settled || fail "the aborted batch did not end"
shot aborted
cp "$work/states" "$work/states2"
xdotool key ctrl+q
wait $station
DRIVE
"$bin/usb-bench" --dongles 4 --realtime --flash-dir "$work/f" --unplug-after 3000 \
    --unplug-serial 81819790 -- bash "$work/drive.sh" "$work" "$bin" "$shots" ||
    fail "the drive"

# The first batch's tiles: two passes, the pulled dongle a fixture fault, the wrong unit refused.
expect_tile() {
    grep -qE "$2" "$work/$1" || { cat "$work/$1"; fail "$1: no '$2'"; }
}
expect_tile states1 $'^slot-1\t81819788\t1-1\tPASS\t0001E240\tPASS$'
expect_tile states1 $'^slot-2\t81819789\t1-2\tPASS\t0001E241\tPASS$'
expect_tile states1 $'^slot-3\t81819790\t1-3\tFIXTURE FAULT\t0001E242\tFIXTURE FAULT programming failed \\(dongle lost\\)$'
expect_tile states1 $'^slot-4\t81819791\t1-4\tFAIL\tWRONG-9\tFAIL wrong target$'
for s in 81819788 81819789; do
    cmp -s "$work/f1/$s.bin" "$work/reference.bin" || fail "flash of $s differs from the image"
done
# The wrong unit: nothing erased, its flash as the bench made it.
[ -s "$work/f1/81819791.bin" ] && [ -z "$(tr -d '\377' <"$work/f1/81819791.bin" | head -c 1)" ] || fail "the wrong unit was written"
# The second batch: the pulled dongle's tile went with its start, the others aborted.
for t in $'slot-1\t81819788\t1-1\tABORTED\t0001E240' $'slot-2\t81819789\t1-2\tABORTED\t0001E241' \
         $'slot-3\t81819791\t1-4\tABORTED\t0001E243'; do
    expect_tile states2 "^$t"
done
[ "$(wc -l <"$work/states2")" -eq 3 ] || fail "three tiles in the second batch"

# The records: one per run, each with its unit, the station, the operator and its batch.
python3 - "$work/r.jsonl" <<'PY' || fail "records"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
got = sorted((r["unit"], r["exit_code"], r["cause"] or "") for r in rows)
want = sorted([("0001E240", 0, ""), ("0001E241", 0, ""), ("0001E242", 7, "dongle lost"),
               ("WRONG-9", 10, ""), ("0001E240", 130, ""), ("0001E241", 130, ""),
               ("0001E243", 130, "")])
assert got == want, got
assert all(r["station"] == "bench-7" for r in rows), [r["station"] for r in rows]
assert all(r["meta"] == {"operator": "Anna Berg"} for r in rows), [r["meta"] for r in rows]
first = {r["batch"] for r in rows if r["exit_code"] != 130}
second = {r["batch"] for r in rows if r["exit_code"] == 130}
assert len(first) == 1 and len(second) == 1 and first != second, (first, second)
wrong = [r for r in rows if r["exit_code"] == 10][0]
assert wrong["target_serial"] == "0001E243" and "wrong unit" in wrong["message"], wrong
PY
grep -q '^operator=Anna Berg$' "$work/station.ini" || { cat "$work/station.ini"; fail "operator not kept"; }
echo "ok"
