#!/usr/bin/env bash
# CPU of a flash with three per-unit patches (the unit's serial, the station's counter, the run's
# time) against the same recipe without them: quillmark-cli flash --recipe of sample.hex on the
# simulated bench, the two alternating; user + system time of the process from getrusage.
#   usage: patch_cpu.sh [BUILD_DIR] [ROUNDS] [--realtime]
# Without --realtime the bench answers at once, so the figure is the tool's own CPU; with it the
# bench keeps the pace of the 19200-baud bus, as a line does.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ORVEL_DONGLE=sim ORVEL_SIM_FLASH="$work/flash.bin" XDG_CONFIG_HOME="$work/config"
[ "${3:-}" = --realtime ] && export ORVEL_SIM_REALTIME=1
cp "$build/bin/sample.hex" "$work/app.hex"
sha=$(sha256sum "$work/app.hex" | cut -c1-64)
head="name = \"bench\"
[firmware]
file = \"app.hex\"
sha256 = \"$sha\"
[download]
checksum = \"calc\""
printf '%s\n' "$head" >"$work/plain.toml"
printf '%s\n' "$head" '[[patch]]' 'address = 0x1F00' 'length = 16' 'value = "unit"' \
    'format = "ascii"' '[[patch]]' 'address = 0x1F10' 'length = 4' 'value = "counter"' \
    'format = "le32"' 'start = 1000' '[[patch]]' 'address = 0x1F14' 'length = 4' \
    'value = "time"' 'format = "be32"' >"$work/patched.toml"
python3 - "$build/bin/quillmark-cli" "$work" "$rounds" <<'PY'
import resource, statistics, subprocess, sys
cli, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
cpu = {"plain": [], "patched": []}
for n in range(rounds):
    for mode in cpu:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        args = [cli, "flash", "--recipe", f"{work}/{mode}.toml", "--quiet"]
        if mode == "patched":
            args += ["--unit", f"SN{n:06d}"]
        code = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if code != 0:
            sys.exit(f"{mode}: exit {code}")
        cpu[mode].append(1000 * (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime))
for mode, values in cpu.items():
    print("%-8s median cpu %.1f ms over %d runs (min %.1f, max %.1f)"
          % (mode, statistics.median(values), len(values), min(values), max(values)))
PY
