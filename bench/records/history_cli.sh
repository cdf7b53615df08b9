#!/usr/bin/env bash
# Times whole `quillmark-cli history --hex-sha256` processes on a station database of 10,000 runs
# (made by history_bench): best and median of N runs.
#   bench/records/history_cli.sh [build dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-50}
db=$(mktemp -d)/station.db
trap 'rm -rf "$(dirname "$db")"' EXIT
HISTORY_BENCH_DB=$db "$build/bin/history_bench" --benchmark_filter=HistoryByHash
sha=$(sqlite3 "$db" "SELECT hex_sha256 FROM runs LIMIT 1 OFFSET 17")
echo "runs in the database: $(sqlite3 "$db" 'SELECT count(*) FROM runs'); with this hash: $(sqlite3 "$db" "SELECT count(*) FROM runs WHERE hex_sha256 = '$sha'")"
times=()
for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$build/bin/quillmark-cli" history --record "$db" --hex-sha256 "$sha" >/dev/null
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
# CPU time (user + system) of the same runs, which a busy machine does not inflate.
TIMEFORMAT='%U %S'
cpu=$( { time (for _ in $(seq "$runs"); do
    "$build/bin/quillmark-cli" history --record "$db" --hex-sha256 "$sha" >/dev/null; done); } 2>&1 )
cpu_ms=$(echo "$cpu" | awk -v n="$runs" '{ printf "%.1f", ($1 + $2) * 1000 / n }')
echo "quillmark-cli history --hex-sha256 (whole process, $runs runs): best $(( sorted[0] / 1000 )).$(( sorted[0] % 1000 / 100 )) ms, median $(( sorted[runs / 2] / 1000 )).$(( sorted[runs / 2] % 1000 / 100 )) ms; CPU $cpu_ms ms a run"
