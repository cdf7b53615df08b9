#!/usr/bin/env bash
# CPU of a paced download with and without the event stream: quillmark-cli flash of sample.hex on
# the simulated bench at the pace of the 19200-baud bus (about 26 s a run), the two alternating;
# user + system time of the process from getrusage, in milliseconds.
#   usage: events_cpu.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ORVEL_DONGLE=sim ORVEL_SIM_REALTIME=1 ORVEL_SIM_FLASH="$work/flash.bin"
python3 - "$build/bin/quillmark-cli" "$build/bin/sample.hex" "$rounds" <<'PY'
import resource, statistics, subprocess, sys, time
cli, hex_file, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
cpu = {"plain": [], "json": []}
for _ in range(rounds):
    for mode in cpu:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        args = [cli, "flash", hex_file] + (["--json"] if mode == "json" else [])
        code = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        ms = 1000 * (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
        cpu[mode].append(ms)
        print("%-5s exit %d  cpu %6.1f ms  wall %5.1f s" % (mode, code, ms, time.monotonic() - start))
for mode, values in cpu.items():
    print("%-5s median cpu %.1f ms (%s)" % (mode, statistics.median(values),
                                            ", ".join("%.1f" % v for v in values)))
PY
