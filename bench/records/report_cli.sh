#!/usr/bin/env bash
# CPU time of whole `quillmark-cli report` processes on a station database of 100,000 downloads
# (made by report_bench, or kept in REPORT_BENCH_DB from an earlier run): median of N runs for
# each output.
#   bench/records/report_cli.sh [build dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-9}
if [ -n "${REPORT_BENCH_DB:-}" ]; then
    db=$REPORT_BENCH_DB
else
    db=$(mktemp -d)/station.db
    trap 'rm -rf "$(dirname "$db")"' EXIT
fi
[ -e "$db" ] || REPORT_BENCH_DB=$db "$build/bin/report_bench" --benchmark_filter=QueryOnly >/dev/null
echo "downloads in the database: $(sqlite3 "$db" "SELECT count(*) FROM runs WHERE command = 'flash'")"
TIMEFORMAT='%U %S'
for args in "--by day --format json" "--by station --format html" "--by file --format table"; do
    cpu=()
    for _ in $(seq "$runs"); do
        # shellcheck disable=SC2086 # the options split into words on purpose
        t=$( { time "$build/bin/quillmark-cli" report --record "$db" $args >/dev/null; } 2>&1 )
        cpu+=("$(echo "$t" | awk '{ printf "%d", ($1 + $2) * 1000 }')")
    done
    sorted=($(printf '%s\n' "${cpu[@]}" | sort -n))
    echo "quillmark-cli report $args: CPU median ${sorted[runs / 2]} ms, best ${sorted[0]} ms, worst ${sorted[runs - 1]} ms ($runs runs)"
done
