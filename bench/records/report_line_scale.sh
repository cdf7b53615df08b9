#!/usr/bin/env bash
# Peak memory and CPU of `quillmark-cli report` and `history --format json` over the line's server
# holding N downloads (1,000,000 unless given): a throw-away PostgreSQL from
# scripts/pg-test-server.sh, its tables made by line-setup, filled by one INSERT from
# generate_series with the runs report_scale.sh makes.
#   bench/records/report_line_scale.sh [build dir] [runs]
set -euo pipefail
build=$(realpath "${1:-build}")
n=${2:-1000000}
cli=$build/bin/quillmark-cli
here=$(dirname "$(realpath "$0")")
name=report-bench-$$
uri=$("$here/../../scripts/pg-test-server.sh" start "$name")
dir=$(mktemp -d)
trap '"$here/../../scripts/pg-test-server.sh" stop "$name" >/dev/null; rm -rf "$dir"' EXIT
QUILL_STATION_PASSWORD=st-Pass_9 QUILL_AUDITOR_PASSWORD=au-Pass_9 "$cli" line-setup \
    --record "$uri" --station-role bench_station --auditor-role bench_auditor >/dev/null
psql -q "$uri" -c "INSERT INTO runs (time, tool, command, backend, hex_file, hex_sha256, dongle,
  result, exit_code, failed_step, run_id, station, dongle_serial, duration_s, attempt, meta,
  target_supplier, target_function, target_variant, target_serial, unit_run, last_attempt, cause)
SELECT to_timestamp(1767225600 + r * 3), 'quillmark-cli 1.0.0', 'flash', 'usb',
  '/srv/fw/ecu-' || (r % 3) || '.hex', lpad(to_hex(r % 3), 64, '0'), 'Zorva LIN-Combi 2.3',
  CASE WHEN r % 10 = 1 THEN 'programming failed' WHEN r % 37 = 0 THEN 'no dongle'
       WHEN r % 53 = 0 THEN 'wrong target' ELSE 'ok' END,
  CASE WHEN r % 10 = 1 THEN 7 WHEN r % 37 = 0 THEN 3 WHEN r % 53 = 0 THEN 10 ELSE 0 END,
  CASE WHEN r % 10 = 1 THEN 'program' WHEN r % 37 = 0 THEN 'connect' WHEN r % 53 = 0
       THEN 'identify' END,
  (lpad(to_hex(r), 8, '0') || '-0000-4000-8000-' || lpad(to_hex(r), 12, '0'))::uuid,
  'st-' || (r % 6), 'FT' || (r % 24), 1.5 + (r % 1000) / 1000.0,
  1 + (r % 10 = 2)::int, '{}', '0012', '0034', '01',
  'SN' || ((r - (r % 10 = 2)::int) % ($n * 4 / 5)), 'u' || (r - (r % 10 = 2)::int), r % 10 <> 1,
  CASE WHEN r % 10 = 1 AND r % 7 = 0 THEN 'dongle lost' END
FROM generate_series(1, $n) r; ANALYZE runs"
echo "downloads: $(psql -tA "$uri" -c "SELECT count(*) FROM runs")"
measure() {
    local label=$1
    shift
    /usr/bin/time -f "%M %U %S %e" -o "$dir/time" "$@" >/dev/null
    awk -v l="$label" '{ printf "%-40s peak RSS %6.1f MB  CPU %6.2f s  wall %6.1f s\n", l,
        $1 / 1024, $2 + $3, $4 }' "$dir/time"
}
measure "quillmark-cli report --format json" "$cli" report --record "$uri" --format json \
    --outbox "$dir/outbox.db"
measure "quillmark-cli history --format json" "$cli" history --record "$uri" --format json \
    --outbox "$dir/outbox.db"
