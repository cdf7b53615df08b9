#!/bin/bash
# The station window's cost over the same gang from the CLI: sample.hex into 8 emulated dongles at
# the bus's pace (usb-bench --realtime), scans off, F7 pressed through xdotool under Xvfb. Prints
# each round's wall time of the CLI's gang (quillmark-cli flash --dongles all) and of the window's
# batch (F7 to every tile settled, its states file watched every 10 ms), the median of each and
# their ratio, the same for the runs alone (first start to last end in their records), and the
# window's own CPU (its process alone, not its children) over the batch as
# a share of one core.
# usage: bench/station/station_vs_cli.sh [build dir] [rounds] [dongles]
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
dongles=${3:-8}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

exec 5<> >(:)
Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 20 number <&5
export DISPLAY=:$number
openbox >/dev/null 2>&1 &
pids+=($!)
printf '[General]\nscans=false\n' >"$work/station.ini"

cat >"$work/window.sh" <<'SH'
#!/bin/bash
set -euo pipefail
work=$1 bin=$2 dongles=$3
now() { date +%s.%N; }
count() { grep -c "$1" "$work/states" 2>/dev/null || true; }
settled() { [ "$(count $'\tPASS')" = "$dongles" ]; }
QUILL_STATION_STATES=$work/states QUILL_STATION_SETTINGS=$work/station.ini QT_QPA_PLATFORM=xcb \
    "$bin/quillmark-station" "$bin/sample.hex" --record "$work/window.jsonl" >/dev/null 2>&1 &
app=$!
for _ in $(seq 1 300); do
    [ "$(count $'\tidle')" = "$dongles" ] && break
    sleep 0.1
done
xdotool search --sync --pid $app --name '^Quillmark Station$' windowactivate --sync >/dev/null
sleep 1
ticks() { awk '{ print $14 + $15 }' "/proc/$app/stat"; }
t0=$(ticks); s=$(now)
xdotool key F7
until settled; do sleep 0.01; done
e=$(now); t1=$(ticks)
echo "$s $e $((t1 - t0)) $(getconf CLK_TCK)" >"$work/window.figures"
xdotool key ctrl+q
wait $app
SH

# From the first run's start to the last one's end, as their records have them.
span() {
    python3 - "$1" <<'PY'
import datetime, json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
t = lambda r: datetime.datetime.fromisoformat(r["time"].replace("Z", "+00:00")).timestamp()
print("%.3f" % (max(t(r) + r["duration_s"] for r in rows) - min(t(r) for r in rows)))
PY
}
cli_walls=()
win_walls=()
cli_spans=()
win_spans=()
cpus=()
for r in $(seq 1 "$rounds"); do
    rm -rf "$work/f" "$work"/*.jsonl && mkdir "$work/f"
    "$bin/usb-bench" --dongles "$dongles" --realtime --flash-dir "$work/f" -- \
        /usr/bin/time -f '%e' -o "$work/cli.time" \
        "$bin/quillmark-cli" flash "$bin/sample.hex" --dongles all --quiet \
        --record "$work/cli.jsonl" >/dev/null 2>&1
    cli=$(cat "$work/cli.time")
    rm -rf "$work/f" "$work/states" && mkdir "$work/f"
    "$bin/usb-bench" --dongles "$dongles" --realtime --flash-dir "$work/f" -- \
        bash "$work/window.sh" "$work" "$bin" "$dongles"
    read -r s e t hz <"$work/window.figures"
    win=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }')
    cpu=$(awk -v t="$t" -v hz="$hz" -v w="$win" 'BEGIN { printf "%.2f", 100 * t / hz / w }')
    cspan=$(span "$work/cli.jsonl")
    wspan=$(span "$work/window.jsonl")
    printf 'round %d: cli %6.2f s (runs %6.2f s)   window %6.2f s (runs %6.2f s)   window cpu %5.2f %%\n' \
        "$r" "$cli" "$cspan" "$win" "$wspan" "$cpu"
    cli_walls+=("$cli")
    win_walls+=("$win")
    cli_spans+=("$cspan")
    win_spans+=("$wspan")
    cpus+=("$cpu")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mc=$(median "${cli_walls[@]}")
mw=$(median "${win_walls[@]}")
mu=$(median "${cpus[@]}")
sc=$(median "${cli_spans[@]}")
sw=$(median "${win_spans[@]}")
awk -v c="$mc" -v w="$mw" -v u="$mu" -v n="$dongles" -v sc="$sc" -v sw="$sw" 'BEGIN {
    printf "median of %d dongles: cli %.2f s, window %.2f s (%+.1f %%); runs alone: cli %.2f s, window %.2f s (%+.1f %%); window cpu %.2f %% of a core\n",
           n, c, w, 100 * (w - c) / c, sc, sw, 100 * (sw - sc) / sc, u }'
