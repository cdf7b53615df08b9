#!/usr/bin/env bash
# Whole-process comparison: `quillmark-cli info` on a full 128 KiB HEX file against
# `objcopy -I ihex -O binary` on the same file. Prints the time per run of each and the ratio.
# Usage: bench/cli/info_vs_objcopy.sh [build dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-200}
cli="$build/bin/quillmark-cli"
[ -x "$cli" ] || { echo "no $cli: build the target quillmark-cli first" >&2; exit 2; }
command -v objcopy >/dev/null || { echo "objcopy (binutils) is needed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A full image of random bytes with the reserved word at 0x7F8 erased, as HEX via objcopy itself.
head -c 131072 /dev/urandom >"$work/image.bin"
printf '\377\377\377\377' | dd of="$work/image.bin" bs=1 seek=$((0x7F8)) conv=notrunc status=none
objcopy -I binary -O ihex "$work/image.bin" "$work/full.hex"

# Both must succeed on the file before they are timed.
"$cli" info "$work/full.hex" >"$work/info.txt"
objcopy -I ihex -O binary "$work/full.hex" "$work/out.bin"
cmp -s "$work/image.bin" "$work/out.bin" || { echo "objcopy did not give the image back" >&2; exit 1; }
grep -q '^Imported bytes   131072$' "$work/info.txt" || { cat "$work/info.txt" >&2; exit 1; }

if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 20 --runs "$runs" \
        "$cli info $work/full.hex" \
        "objcopy -I ihex -O binary $work/full.hex $work/out.bin"
    exit 0
fi

# Seconds for `runs` runs of a command, best of three rounds (the least disturbed one).
rounds() {
    local best=""
    for _ in 1 2 3; do
        local start end
        start=$(date +%s.%N)
        for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
        end=$(date +%s.%N)
        best=$(echo "$end $start $best" | awk '{t = $1 - $2; if ($3 == "" || t < $3) print t; else print $3}')
    done
    echo "$best"
}
unset ORVEL_DONGLE # info never opens a device
t_cli=$(rounds "$cli" info "$work/full.hex")
t_objcopy=$(rounds objcopy -I ihex -O binary "$work/full.hex" "$work/out.bin")
awk -v c="$t_cli" -v o="$t_objcopy" -v n="$runs" 'BEGIN {
    printf "quillmark-cli info   %.2f ms per run\n", c * 1000 / n
    printf "objcopy ihex->binary %.2f ms per run\n", o * 1000 / n
    printf "ratio (cli / objcopy) %.2f\n", c / o
}'
