#!/usr/bin/env bash
# Whole-process comparison: `quillmark-cli info` against objcopy on one full 128 KiB image in each
# format info reads (Intel HEX, Motorola S-record, ELF, raw binary with --base 0), all made by
# binutils from the same random image. Against each, the objcopy conversion that reads the file
# into the image (-O binary); for ELF and raw binary also the one to Intel HEX, the text flash
# hands the library. Instructions from callgrind, wall and CPU time per run as bench/cli/timing.sh
# takes them; /bin/true is the floor of starting any process from the loop.
# Usage: bench/cli/info_vs_objcopy.sh [build dir] [runs] [rounds]
set -euo pipefail
build=${1:-build}
runs=${2:-200}
rounds=${3:-5}
cli="$build/bin/quillmark-cli"
[ -x "$cli" ] || { echo "no $cli: build the target quillmark-cli first" >&2; exit 2; }
for tool in objcopy ld; do
    command -v $tool >/dev/null || { echo "$tool (binutils) is needed" >&2; exit 2; }
done
# shellcheck source=bench/cli/timing.sh
source "$(dirname "$0")/timing.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A full image of random bytes with the reserved word at 0x7F8 erased.
head -c 131072 /dev/urandom >"$work/image.bin"
printf '\377\377\377\377' | dd of="$work/image.bin" bs=1 seek=$((0x7F8)) conv=notrunc status=none
objcopy -I binary -O ihex "$work/image.bin" "$work/full.hex"
objcopy -I binary -O srec "$work/image.bin" "$work/full.srec"
# An executable with one loadable segment at 0, as a linker makes it for a target's flash.
echo 'SECTIONS { . = 0; .text : { *(.data) } }' >"$work/flat.ld"
ld -n --build-id=none -T "$work/flat.ld" --oformat "$(ld --print-output-format)" \
    -o "$work/full.elf" -b binary "$work/image.bin"

unset ORVEL_DONGLE # info never opens a device
formats=(hex srec elf bin)
declare -A info=(
    [hex]="$cli info $work/full.hex"
    [srec]="$cli info $work/full.srec"
    [elf]="$cli info $work/full.elf"
    [bin]="$cli info $work/image.bin --base 0"
)
declare -A conversions=(
    [hex]="objcopy -I ihex -O binary $work/full.hex $work/out.bin"
    [srec]="objcopy -I srec -O binary $work/full.srec $work/out.bin"
    [elf]="objcopy -O binary $work/full.elf $work/out.bin|objcopy -O ihex $work/full.elf $work/out.hex"
    [bin]="objcopy -I binary -O binary $work/image.bin $work/out.bin|objcopy -I binary -O ihex $work/image.bin $work/out.hex"
)

# Every command must do its work on the file before it is timed.
commands=("/bin/true")
for f in "${formats[@]}"; do
    ${info[$f]} >"$work/info.txt"
    grep -q '^Imported bytes   131072$' "$work/info.txt" || { cat "$work/info.txt" >&2; exit 1; }
    commands+=("${info[$f]}")
    IFS='|' read -r -a list <<<"${conversions[$f]}"
    for c in "${list[@]}"; do
        rm -f "$work/out.bin"
        $c
        if [[ $c == *out.bin ]]; then
            cmp -s "$work/image.bin" "$work/out.bin" || { echo "$c: not the image" >&2; exit 1; }
        fi
        commands+=("$c")
    done
done

echo "$runs runs a round, $rounds rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
mapfile -t timed < <(time_commands "$runs" "$rounds" "${commands[@]}")
printf '%-44s %9s %8s %8s %8s %13s\n' command "instr M" "in main" "wall ms" "cpu ms" "wall rounds"
for k in "${!commands[@]}"; do
    c=${commands[k]}
    shown=${c//$work\//}
    read -r wall cpu range <<<"${timed[k]}"
    # shellcheck disable=SC2086 # the command is split at blanks on purpose
    printf '%-44s %9s %8s %8s %8s %13s\n' "${shown//$build\/bin\//}" \
        "$(instructions $c)" "$(instructions_in_main $c)" "$wall" "$cpu" "$range"
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
