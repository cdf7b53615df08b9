#!/bin/bash
# Gang flashing throughput: sample.hex into 1, 2, 4 and 8 emulated dongles at the bus's pace
# (usb-bench --realtime). Prints, per count, the wall time of the whole gang, its ratio to one
# dongle, and the CPU time of quillmark-cli and its children (the emulator's own CPU is not
# counted: it is the bench, not the host's work) per dongle as a share of one core.
# usage: bench/cli/gang_throughput.sh [build dir] [counts...]
set -euo pipefail
build=${1:-build}
shift || true
counts=${*:-1 2 4 8}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-8s %10s %8s %14s\n' dongles wall_s ratio cpu_per_dongle
base=
for n in $counts; do
    rm -rf "$work/f" && mkdir "$work/f"
    "$bin/usb-bench" --dongles "$n" --realtime --flash-dir "$work/f" -- \
        /usr/bin/time -f '%e %U %S' -o "$work/time" \
        "$bin/quillmark-cli" flash "$bin/sample.hex" --dongles all >"$work/out" 2>"$work/err" || {
        echo "gang of $n failed:"; tail -20 "$work/out" "$work/err"; exit 1; }
    read -r wall user sys <"$work/time"
    [ -z "$base" ] && base=$wall
    awk -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v b="$base" \
        'BEGIN { printf "%-8d %10.1f %8.2f %13.2f%%\n", n, w, w / b, 100 * (u + s) / w / n }'
done
