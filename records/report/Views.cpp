// The report's figures as the line's SQL views: the same unit, classes and yields as the figures
// the report works out itself.
#include "records/report/Report.h"

#include "records/Outcomes.h"

#include <string>

namespace quill::records {
namespace {

// The unit of a run: its target's serial, else the scanned unit, else its unit_run, else the run.
constexpr const char* kUnitKey =
    "coalesce(nullif(target_serial, ''), nullif(unit, ''), unit_run, run_id::text)";
constexpr const char* kSessionKey = "coalesce(unit_run, run_id::text)";

// A run's class of the outcome table, from its cause where known, else its result.
std::string SqlClass() {
    std::string sql = "CASE";
    for (const CauseRow& row : kCauses) {
        sql += " WHEN cause = '" + std::string(row.word) + "' THEN '" +
               std::string(ClassName(row.kind)) + "'";
    }
    for (const OutcomeRow& row : kOutcomes) {
        sql += " WHEN result = " + SqlResultWord(row.code) + " THEN '" +
               std::string(ClassName(row.kind)) + "'";
    }
    return sql + " ELSE '" + std::string(ClassName(OutcomeClass::UnitDefect)) + "' END";
}

// One row per unit with a real attempt: where and when its first was (the lowest attempt of its
// first session), whether it passed first time, and the result of its last (of its latest
// session, the marked attempt, else the highest).
const std::string kUnitsView =
    std::string("CREATE OR REPLACE VIEW run_units AS\n"
                "SELECT unit_key, unit, (time AT TIME ZONE 'UTC')::date AS day, time AS started,\n"
                "  station, dongle, hex_sha256, hex_file, target, runs, first_pass,\n"
                "  final_result = ") +
    SqlResultWord(kExitOk) +
    " AS final_pass, final_result\n"
    "FROM (SELECT unit_key, unit, time, station, dongle, hex_sha256, hex_file, target,\n"
    "    count(*) OVER units AS runs,\n"
    "    result = " +
    SqlResultWord(kExitOk) +
    " AND (attempt = 1 OR unit_run IS NOT NULL) AS first_pass,\n"
    "    row_number() OVER (units ORDER BY session_start, attempt, time, run_id) AS n,\n"
    "    first_value(result) OVER (units ORDER BY session_start DESC, last_attempt IS TRUE DESC,\n"
    "      attempt DESC, time DESC, run_id DESC) AS final_result\n"
    "  FROM (SELECT *, min(time) OVER (PARTITION BY session_key) AS session_start\n"
    "    FROM (SELECT " +
    kUnitKey + " AS unit_key, " + kSessionKey +
    " AS session_key, unit, unit_run, time, station,\n"
    "      coalesce(dongle_serial, dongle) AS dongle, hex_sha256, hex_file, result, attempt,\n"
    "      last_attempt, run_id,\n"
    "      CASE WHEN coalesce(target_supplier, target_function, target_variant) IS NULL THEN NULL\n"
    "        ELSE coalesce(target_supplier, '') || ':' || coalesce(target_function, '') || ':' ||\n"
    "          coalesce(target_variant, '') END AS target\n"
    "      FROM runs WHERE command = 'flash' AND (" +
    SqlClass() + ") IN ('" + std::string(ClassName(OutcomeClass::Passed)) + "', '" +
    std::string(ClassName(OutcomeClass::UnitDefect)) +
    "')) r) s\n"
    "  WINDOW units AS (PARTITION BY unit_key)) u\n"
    "WHERE n = 1";

const std::string kFailuresByStepView =
    "CREATE OR REPLACE VIEW run_failures_by_step AS\n"
    "SELECT (time AT TIME ZONE 'UTC')::date AS day, failed_step, count(*) AS runs\n"
    "FROM runs WHERE command = 'flash' AND result NOT IN (" +
    SqlNoFailureWords() +
    ")\n"
    "  AND failed_step IS NOT NULL GROUP BY 1, 2";

} // namespace

const std::vector<ReportView>& ReportViews() {
    static const std::vector<ReportView> views = {
        // One row per unit: where and when its first run was, whether it passed first time and
        // in the end. Group it by station, dongle, file or target for those yields.
        {"run_units", kUnitsView},
        {"run_yield_daily",
         "CREATE OR REPLACE VIEW run_yield_daily AS\n"
         "SELECT day, count(*) AS units, count(*) FILTER (WHERE first_pass) AS first_pass,\n"
         "  count(*) FILTER (WHERE final_pass) AS final_pass,\n"
         "  (count(*) FILTER (WHERE first_pass))::double precision / count(*) AS "
         "first_pass_yield,\n"
         "  (count(*) FILTER (WHERE final_pass))::double precision / count(*) AS final_yield\n"
         "FROM run_units GROUP BY day"},
        {"run_results_daily",
         "CREATE OR REPLACE VIEW run_results_daily AS\n"
         "SELECT (time AT TIME ZONE 'UTC')::date AS day, result, count(*) AS runs\n"
         "FROM runs WHERE command = 'flash' GROUP BY 1, 2"},
        {"run_failures_by_step", kFailuresByStepView},
        {"run_duration_daily",
         "CREATE OR REPLACE VIEW run_duration_daily AS\n"
         "SELECT (time AT TIME ZONE 'UTC')::date AS day, count(*) AS runs,\n"
         "  percentile_cont(0.5) WITHIN GROUP (ORDER BY duration_s) AS median_s,\n"
         "  percentile_cont(0.95) WITHIN GROUP (ORDER BY duration_s) AS p95_s\n"
         "FROM runs WHERE command = 'flash' AND duration_s IS NOT NULL\n"
         "  AND duration_s NOT IN ('NaN', 'Infinity', '-Infinity') GROUP BY 1"},
    };
    return views;
}

} // namespace quill::records
