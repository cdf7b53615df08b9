#!/bin/bash
# Gang flashing throughput: sample.hex into 1, 2, 4 and 8 emulated dongles at the bus's pace
# (usb-bench --realtime). Prints, per count, the wall time of the whole gang and its ratio to one
# dongle; the host tool's CPU per dongle as a share of one core: quillmark-cli, the gang's parent,
# and its children, one per dongle (what a station's PC spends); and, apart, the emulator's CPU
# (usb-bench and umockdev's worker, which stand in for the dongles and the kernel's USB stack).
# The host's share includes umockdev's preload library in each child, which turns every USB
# request into round trips over a unix socket: see the README for how much of it that is.
# usage: bench/cli/gang_throughput.sh [build dir] [counts...]
set -euo pipefail
build=${1:-build}
shift || true
counts=${*:-1 2 4 8}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-8s %8s %7s %15s %14s\n' dongles wall_s ratio host_cpu/dongle emulator_cpu
base=
for n in $counts; do
    rm -rf "$work/f" && mkdir "$work/f"
    /usr/bin/time -f '%e %U %S' -o "$work/all" \
        "$bin/usb-bench" --dongles "$n" --realtime --flash-dir "$work/f" -- \
        /usr/bin/time -f '%e %U %S' -o "$work/host" \
        "$bin/quillmark-cli" flash "$bin/sample.hex" --dongles all >"$work/out" 2>"$work/err" || {
        echo "gang of $n failed:"; tail -20 "$work/out" "$work/err"; exit 1; }
    read -r wall user sys <"$work/host"
    read -r allWall allUser allSys <"$work/all"
    [ -z "$base" ] && base=$wall
    awk -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v b="$base" \
        -v aw="$allWall" -v au="$allUser" -v as="$allSys" \
        'BEGIN { printf "%-8d %8.1f %7.2f %14.2f%% %13.1f%%\n", n, w, w / b,
                 100 * (u + s) / w / n, 100 * (au + as - u - s) / aw }'
done
