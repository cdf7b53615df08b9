#!/usr/bin/env bash
# Sets up, builds and starts Quillmark on the simulated bench (no dongle, no target needed).
# The simulated target's flash is kept in build/bin/sim-flash.bin across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target Quillmark
export ORVEL_DONGLE=sim
export ORVEL_SIM_FLASH="${ORVEL_SIM_FLASH:-$PWD/build/bin/sim-flash.bin}"
# Replies come at the pace of the real bus, so the progress bar and Abort behave as on the bench.
export ORVEL_SIM_REALTIME="${ORVEL_SIM_REALTIME:-1}"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec build/bin/Quillmark
fi
echo "No display: starting Quillmark on a virtual X server (xvfb-run)." >&2
exec xvfb-run -a -s "-screen 0 1280x800x24" build/bin/Quillmark
