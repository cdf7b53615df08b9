#!/usr/bin/env bash
# The host's cost while it waits for the bus: CPU time of the flashing process against its wall
# time for a full 64-page download at bus pace, through libftdi1 against the emulated dongle
# (usb-bench --realtime) and through the simulated backend (ORVEL_SIM_REALTIME=1); then
# Quillmark's CPU while it downloads sample.hex at bus pace under Xvfb.
# Usage: bench/usb/paced_download.sh [BUILD_DIR] [usb|sim|window ...]   (about 4 minutes each)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
which=("${@:-usb sim window}")
read -r -a which <<<"${which[*]}"
bin=$build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A full image: 128 KiB of random bytes, the reserved word at 0x7F8 left erased.
head -c 131072 /dev/urandom >"$work/full.bin"
printf '\xff\xff\xff\xff\xff\xff\xff\xff' | dd of="$work/full.bin" bs=1 seek=$((0x7F8)) conv=notrunc status=none
objcopy -I binary -O ihex "$work/full.bin" "$work/full.hex"

report() { # name, then "wall user sys" from GNU time
    awk -v name="$1" '{ cpu = $2 + $3; printf "%-34s wall %7.1f s  cpu %6.2f s  (%.2f %% of wall)\n", name, $1, cpu, 100 * cpu / $1 }' "$2"
}

for what in "${which[@]}"; do
    case $what in
    usb)
        "$bin/usb-bench" --realtime -- /usr/bin/time -o "$work/usb.time" -f '%e %U %S' \
            "$bin/quillmark-cli" flash "$work/full.hex" --quiet 2>/dev/null || true
        report "libftdi1 under usb-bench --realtime" "$work/usb.time" ;;
    sim)
        ORVEL_DONGLE=sim ORVEL_SIM_REALTIME=1 ORVEL_SIM_FLASH=$work/sim-flash.bin \
            /usr/bin/time -o "$work/sim.time" -f '%e %U %S' \
            "$bin/quillmark-cli" flash "$work/full.hex" --quiet 2>/dev/null || true
        report "sim backend, ORVEL_SIM_REALTIME=1" "$work/sim.time" ;;
    window)
        # Quillmark keeps its settings and listing beside itself: run a copy in the work folder.
        mkdir -p "$work/app" && cp "$bin"/Quillmark "$bin"/lib*.so "$bin"/sample.hex "$work/app/"
        Xvfb :97 -screen 0 1024x768x24 >/dev/null 2>&1 & xvfb=$!
        sleep 1
        DISPLAY=:97 openbox >/dev/null 2>&1 & wm=$!
        sleep 1
        DISPLAY=:97 ORVEL_DONGLE=sim ORVEL_SIM_REALTIME=1 ORVEL_SIM_FLASH=$work/win-flash.bin \
            "$work/app/Quillmark" >/dev/null 2>&1 & app=$!
        sleep 3
        DISPLAY=:97 xdotool search --sync --pid $app --onlyvisible --name . windowactivate --sync key F6
        sleep 3
        ticks() { awk '{ print $14 + $15 }' "/proc/$app/stat"; }
        start_ticks=$(ticks); start=$(date +%s.%N)
        DISPLAY=:97 xdotool key F7
        sleep 20 # four pages at bus pace and the checksum word take about 17 s
        end_ticks=$(ticks); end=$(date +%s.%N)
        DISPLAY=:97 import -window root "$work/window.png" 2>/dev/null && cp "$work/window.png" "${SHOT:-/dev/null}" 2>/dev/null || true
        kill $app $wm $xvfb 2>/dev/null || true
        awk -v t="$((end_ticks - start_ticks))" -v hz="$(getconf CLK_TCK)" -v s="$start" -v e="$end" \
            'BEGIN { cpu = t / hz; wall = e - s; printf "%-34s wall %7.1f s  cpu %6.2f s  (%.2f %% of wall)\n", "Quillmark, sample.hex at bus pace", wall, cpu, 100 * cpu / wall }' ;;
    esac
done
