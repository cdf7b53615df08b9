#!/usr/bin/env bash
# Peak memory and CPU of `quillmark-cli report` and `history --format json` over a station
# database of N downloads (1,000,000 unless given), made by one INSERT from a recursive CTE:
# units of one or two attempts, serials flashed again, fixture faults and wrong targets, six
# stations, 24 dongles. Beside them, the sqlite3 shell computing the same unit yields and writing
# the same rows as JSON.
#   bench/records/report_scale.sh [build dir] [runs] [database to keep]
set -euo pipefail
build=$(realpath "${1:-build}")
n=${2:-1000000}
cli=$build/bin/quillmark-cli
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
db=${3:-$dir/station.db}
if [ ! -e "$db" ]; then
    # The tool makes its own table, then one statement fills it.
    ORVEL_DONGLE=sim ORVEL_SIM_FLASH="$dir/flash.bin" "$cli" flash \
        "$(dirname "$0")/../../resources/sample.hex" -q --record "$db" --station bench
    sqlite3 "$db" "DELETE FROM runs;
WITH RECURSIVE n(r) AS (SELECT 1 UNION ALL SELECT r + 1 FROM n WHERE r < $n),
u(r, unit, attempt) AS (SELECT r, r - (r % 10 = 2), 1 + (r % 10 = 2) FROM n)
INSERT INTO runs (time, tool, command, backend, hex_file, hex_sha256, dongle, result, exit_code,
  failed_step, run_id, station, dongle_serial, duration_s, attempt, meta, target_supplier,
  target_function, target_variant, target_serial, unit_run, last_attempt, cause)
SELECT strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + r * 3, 'unixepoch') || '.000Z',
  'quillmark-cli 1.0.0', 'flash', 'usb', '/srv/fw/ecu-' || (r % 3) || '.hex',
  printf('%064x', r % 3), 'Zorva LIN-Combi 2.3',
  CASE WHEN r % 10 = 1 THEN 'programming failed' WHEN r % 37 = 0 THEN 'no dongle'
       WHEN r % 53 = 0 THEN 'wrong target' ELSE 'ok' END,
  CASE WHEN r % 10 = 1 THEN 7 WHEN r % 37 = 0 THEN 3 WHEN r % 53 = 0 THEN 10 ELSE 0 END,
  CASE WHEN r % 10 = 1 THEN 'program' WHEN r % 37 = 0 THEN 'connect' WHEN r % 53 = 0
       THEN 'identify' END,
  printf('%08x-0000-4000-8000-%012x', r, r), 'st-' || (r % 6), 'FT' || (r % 24),
  1.5 + (r % 1000) / 1000.0, attempt, '{}', '0012', '0034', '01',
  'SN' || (unit % ($n * 4 / 5)), 'u' || unit, r % 10 != 1,
  CASE WHEN r % 10 = 1 AND r % 7 = 0 THEN 'dongle lost' END
FROM u;"
fi
echo "downloads: $(sqlite3 "$db" "SELECT count(*) FROM runs WHERE command = 'flash'")"
measure() { # label, command...: peak RSS and CPU of one run, output thrown away
    local label=$1
    shift
    /usr/bin/time -f "%M %U %S" -o "$dir/time" "$@" >/dev/null
    awk -v l="$label" '{ printf "%-44s peak RSS %6.1f MB  CPU %6.2f s\n", l, $1 / 1024, $2 + $3 }' \
        "$dir/time"
}
measure "quillmark-cli report --format json" "$cli" report --record "$db" --format json
measure "quillmark-cli report --by station --format html" "$cli" report --record "$db" \
    --by station --format html
# The same unit yields in the sqlite3 shell: a unit's first and last real attempt.
measure "sqlite3: unit yields" sqlite3 "$db" "WITH f AS (SELECT coalesce(nullif(target_serial, ''),
  nullif(unit, ''), unit_run, run_id) AS u, coalesce(unit_run, run_id) AS s, * FROM runs
  WHERE command = 'flash' AND result IN ('ok', 'no target', 'erase failed', 'programming failed',
  'checksum word failed', 'target command failed') AND coalesce(cause, '') <> 'dongle lost'),
g AS (SELECT min(time) OVER (PARTITION BY s) AS ss, * FROM f),
o AS (SELECT row_number() OVER (PARTITION BY u ORDER BY ss, attempt, time, run_id) AS n,
  result = 'ok' AND (attempt = 1 OR unit_run IS NOT NULL) AS fp, first_value(result) OVER
  (PARTITION BY u ORDER BY ss DESC, coalesce(last_attempt, 0) DESC, attempt DESC, time DESC,
  run_id DESC) AS fin FROM g)
SELECT count(*), sum(fp), sum(fin = 'ok') FROM o WHERE n = 1"
measure "quillmark-cli history --format json" "$cli" history --record "$db" --format json
measure "sqlite3 -json: every run" sqlite3 -json "$db" "SELECT * FROM runs ORDER BY time, run_id"
