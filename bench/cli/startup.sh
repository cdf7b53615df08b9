#!/usr/bin/env bash
# Process start-up of quillmark-cli, for one build or several side by side (an older commit built
# elsewhere, say): `--version` (the start alone), `info` on the small sample file, and `history`
# on a station database holding one run that the same build recorded. All commands of all builds
# are timed in the same rounds, as bench/cli/timing.sh does it.
# Usage: [RUNS=200] [ROUNDS=5] bench/cli/startup.sh BUILD_DIR [BUILD_DIR...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
runs=${RUNS:-200}
rounds=${ROUNDS:-5}
# shellcheck source=bench/cli/timing.sh
source "$(dirname "$0")/timing.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset ORVEL_DONGLE QUILL_RECORD

commands=()
labels=()
n=0
for build in "$@"; do
    cli="$build/bin/quillmark-cli"
    [ -x "$cli" ] || { echo "no $cli: build the target quillmark-cli first" >&2; exit 2; }
    n=$((n + 1))
    cp "$build/bin/sample.hex" "$work/sample$n.hex"
    "$cli" info "$work/sample$n.hex" --quiet --record "$work/station$n.db" >/dev/null
    [ "$("$cli" history --record "$work/station$n.db" | wc -l)" = 1 ] ||
        { echo "$cli: the station database does not hold one run" >&2; exit 1; }
    commands+=("$cli --version" "$cli info $work/sample$n.hex"
               "$cli history --record $work/station$n.db")
    labels+=("[$n] --version" "[$n] info sample.hex" "[$n] history (one run)")
done

for ((k = 1; k <= n; k++)); do
    echo "[$k] ${!k} ($(git -C "${!k}" rev-parse --short HEAD 2>/dev/null || echo '?'))"
done
echo "$runs runs a round, $rounds rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
mapfile -t timed < <(time_commands "$runs" "$rounds" "${commands[@]}")
printf '%-26s %9s %8s %8s %8s %13s\n' command "instr M" "in main" "wall ms" "cpu ms" "wall rounds"
for k in "${!commands[@]}"; do
    read -r wall cpu range <<<"${timed[k]}"
    # shellcheck disable=SC2086 # the command is split at blanks on purpose
    printf '%-26s %9s %8s %8s %8s %13s\n' "${labels[k]}" "$(instructions ${commands[k]})" \
        "$(instructions_in_main ${commands[k]})" "$wall" "$cpu" "$range"
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
