// quillmark-cli line-setup on a real PostgreSQL server: what the station and auditor roles may and
// may not do afterwards, a second run that changes nothing, a server set up the old way taken
// over, a line set up under schema version 1 migrated, TLS with the server's CA; and sync --from,
// which copies a station's history once.
#include "CliFolder.h"
#include "PgServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace quill::records {
namespace {

using cli::test::Env;
using cli::test::Result;
using test::As;
using test::Contains;
using test::Exec;
using test::Scalar;

class LineSetupTest : public test::CliFolderTest {
  protected:
    LineSetupTest() : CliFolderTest("quill_linesetup_" + test::TestTag()), tag_(test::TestTag()) {}

    // A database of the test's own on `admin`'s server, and the admin's URI for it. Roles are the
    // server's, so each test names its own.
    std::string OwnDatabase(const std::string& admin) {
        db_ = "line_" + tag_;
        station_ = "st_" + tag_;
        auditor_ = "au_" + tag_;
        EXPECT_EQ(Exec(admin, "CREATE DATABASE " + db_), "");
        const std::string& user = admin.substr(13, admin.find(':', 13) - 13);
        const std::string password =
            admin.substr(admin.find(':', 13) + 1, admin.find('@') - admin.find(':', 13) - 1);
        return As(admin, user, password, db_);
    }

    Result Cli(std::vector<std::string> args, Env env = {}) const {
        env.emplace("ORVEL_DONGLE", "sim");
        env.emplace("QUILL_RECORD", std::nullopt);
        env.emplace("QUILL_STATION_PASSWORD", std::nullopt);
        env.emplace("QUILL_AUDITOR_PASSWORD", std::nullopt);
        return RunCli(std::move(args), env);
    }

    Result RunLineSetup(const std::string& admin, Env env = {},
                        std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"line-setup", "--record",       admin,   "--station-role",
                                         station_,     "--auditor-role", auditor_};
        args.insert(args.end(), more.begin(), more.end());
        return Cli(args, env);
    }

    const std::string tag_;
    std::string db_, station_, auditor_;
};

TEST_F(LineSetupTest, StationsOnlyAddAndReadAuditorsOnlyReadAndASecondRunChangesNothing) {
    QUILL_SHARED_SERVER(server);
    const std::string admin = OwnDatabase(server);
    const std::vector<std::string> s1 = {"--station", "s1"};
    const Result first = RunLineSetup(admin, {{"QUILL_STATION_PASSWORD", "st-Pass_1"}}, s1);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(Contains(first.out, "created the tables runs and schema_version")) << first.out;
    EXPECT_TRUE(Contains(first.out, "(password from QUILL_STATION_PASSWORD)")) << first.out;
    // The auditor's password was generated and is shown once, on standard output only.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        first.out, m,
        std::regex("password of " + auditor_ + " \\(shown only now\\): ([A-Za-z0-9]{24})\n")))
        << first.out;
    const std::string auditorPassword = m[1].str();
    EXPECT_FALSE(Contains(first.out + first.err, "st-Pass_1"));
    EXPECT_FALSE(Contains(first.err, auditorPassword));
    EXPECT_EQ(Scalar(admin, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname='runs'"),
              "quill");

    EXPECT_TRUE(Contains(first.out, "records for the station s1 only")) << first.out;
    EXPECT_FALSE(Contains(first.out, "note: every station records as")) << first.out;
    const Result again = RunLineSetup(admin, {{"QUILL_STATION_PASSWORD", "st-Pass_1"}}, s1);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(Contains(again.out, "nothing changed")) << again.out;
    EXPECT_FALSE(Contains(again.out, "password of")) << again.out;
    EXPECT_EQ(again.out.find('\n'), again.out.size() - 1) << again.out;

    const std::string station = As(admin, station_, "st-Pass_1", db_);
    const std::string auditor = As(admin, auditor_, auditorPassword, db_);
    // The station records (straight through its outbox) and reads back; sync finds nothing left.
    const Result flash = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", station, "--outbox",
                              Path("outbox.db"), "--station", "s1"});
    ASSERT_EQ(flash.exitCode, 0) << flash.err;
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs"), "1");
    const Result sync = Cli({"sync", "--record", station, "--outbox", Path("outbox.db")});
    EXPECT_EQ(sync.exitCode, 0) << sync.err;
    const Result history = Cli({"history", "--record", station, "--format", "csv"});
    EXPECT_EQ(history.exitCode, 0) << history.err;
    EXPECT_TRUE(Contains(history.out, ",s1,")) << history.out;

    // The auditor reads every station's runs and can neither add one nor change one.
    const Result audit = Cli({"history", "--record", auditor, "--format", "csv"});
    EXPECT_EQ(audit.exitCode, 0) << audit.err;
    EXPECT_EQ(audit.out, history.out);
    const Result auditorFlash = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", auditor,
                                     "--outbox", Path("auditor-outbox.db")});
    EXPECT_EQ(auditorFlash.exitCode, 0) << "the download itself is good";
    EXPECT_TRUE(Contains(auditorFlash.err, "permission denied")) << auditorFlash.err;
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs"), "1");

    const std::string copy = "INSERT INTO runs SELECT * FROM runs LIMIT 0";
    const struct {
        std::string who, uri, sql;
    } refused[] = {
        {"station", station, "UPDATE runs SET result = 'forged'"},
        {"station", station, "DELETE FROM runs"},
        {"station", station, "TRUNCATE runs"},
        {"station", station, "DROP TABLE runs"},
        {"station", station, "ALTER TABLE runs DROP COLUMN meta"},
        {"station", station, "UPDATE schema_version SET version = 2"},
        {"station", station, "CREATE TABLE runs2 (x int)"},
        {"auditor", auditor, copy},
        {"auditor", auditor,
         "INSERT INTO runs (time, result, run_id, station, attempt) VALUES (now(), 'ok', "
         "gen_random_uuid(), 'x', 1)"},
        {"auditor", auditor, "DELETE FROM runs"},
        {"auditor", auditor, "CREATE TABLE runs2 (x int)"},
    };
    for (const auto& c : refused) {
        const std::string error = Exec(c.uri, c.sql);
        EXPECT_TRUE(Contains(error, "permission denied") || Contains(error, "must be owner"))
            << c.who << ": " << c.sql << " -> " << (error.empty() ? "allowed" : error);
    }
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs WHERE result <> 'forged'"), "1");

    // The station's role is s1's alone: it neither reads another station's runs nor adds one under
    // another's name, not even by hand; a run recorded under another name waits in the outbox,
    // named, and the runs after it still go.
    ASSERT_EQ(Exec(admin, "INSERT INTO runs (time, result, run_id, station, attempt) VALUES "
                          "(now(), 'failed', gen_random_uuid(), 's2', 1)"),
              "");
    EXPECT_FALSE(Contains(Cli({"history", "--record", station, "--format", "csv"}).out, ",s2,"));
    EXPECT_TRUE(Contains(Cli({"history", "--record", auditor, "--format", "csv"}).out, ",s2,"));
    EXPECT_EQ(Scalar(station, "SELECT count(*) FROM runs"), "1");
    EXPECT_TRUE(Contains(Exec(station, "INSERT INTO runs (time, result, run_id, station, attempt) "
                                       "VALUES (now(), 'ok', gen_random_uuid(), 's2', 1)"),
                         "row-level security"));
    EXPECT_TRUE(Contains(Exec(station, "SELECT * FROM run_units"), "permission denied"));
    const Result forged = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", station, "--outbox",
                               Path("outbox.db"), "--station", "s2"});
    EXPECT_EQ(forged.exitCode, 0) << "the download itself is good";
    EXPECT_TRUE(Contains(forged.err, "row-level security")) << forged.err;
    EXPECT_TRUE(Contains(forged.err, "1 run waits in the outbox")) << forged.err;
    const Result next = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", station, "--outbox",
                             Path("outbox.db"), "--station", "s1"});
    EXPECT_TRUE(Contains(next.err, "1 run waits in the outbox")) << next.err;
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs WHERE station = 's1'"), "2");
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs WHERE station = 's2'"), "1");

    // A new password from the environment is set; the one the role had stops working.
    const Result changed = RunLineSetup(admin, {{"QUILL_STATION_PASSWORD", "st-Pass_2"}}, s1);
    ASSERT_EQ(changed.exitCode, 0) << changed.err;
    EXPECT_TRUE(Contains(changed.out, "is set from QUILL_STATION_PASSWORD")) << changed.out;
    EXPECT_TRUE(Contains(Exec(station, "SELECT 1"), "password authentication failed"));
    EXPECT_EQ(Exec(As(admin, station_, "st-Pass_2", db_), "SELECT 1"), "");
}

// The old recipe let the station create the schema, so it owned `runs`, and gave it CREATE and a
// power it does not need: line-setup refuses a role with other powers until --take-role, then
// takes all of that back, grants of single columns and to PUBLIC too, and the station's runs stay.
TEST_F(LineSetupTest, TakesOverAServerSetUpTheOldWay) {
    QUILL_SHARED_SERVER(server);
    const std::string admin = OwnDatabase(server);
    ASSERT_EQ(Exec(admin, "CREATE ROLE " + station_ +
                              " LOGIN CREATEDB PASSWORD 'old-pass'; GRANT CREATE ON SCHEMA public "
                              "TO " +
                              station_ + "; CREATE ROLE " + auditor_ +
                              " LOGIN PASSWORD 'audit-pass'"),
              "");
    const std::string station = As(admin, station_, "old-pass", db_);
    const std::string auditor = As(admin, auditor_, "audit-pass", db_);
    ASSERT_EQ(
        Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", station, "--outbox", Path("outbox.db")})
            .exitCode,
        0);
    ASSERT_EQ(Scalar(admin, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname='runs'"),
              station_);
    // What the owner could hand out: a column, PUBLIC, a grant option.
    ASSERT_EQ(Exec(station, "GRANT UPDATE (result) ON runs TO " + auditor_ +
                                "; GRANT DELETE ON runs TO PUBLIC; GRANT SELECT ON runs TO " +
                                auditor_ + " WITH GRANT OPTION"),
              "");
    ASSERT_EQ(Exec(admin, "GRANT UPDATE (result, station) ON runs TO " + station_), "");
    const Env passwords = {{"QUILL_STATION_PASSWORD", "old-pass"},
                           {"QUILL_AUDITOR_PASSWORD", "audit-pass"}};

    const Result refused = RunLineSetup(admin, passwords);
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    EXPECT_TRUE(Contains(refused.err, "has other powers (CREATEDB)")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "--take-role")) << refused.err;
    EXPECT_EQ(Scalar(admin, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname='runs'"),
              station_)
        << "nothing changed";

    const Result setup = RunLineSetup(admin, passwords, {"--take-role"});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    EXPECT_TRUE(Contains(setup.out, "the table runs now belongs to the admin role")) << setup.out;
    EXPECT_TRUE(Contains(setup.out, "has no other power (it had: CREATEDB)")) << setup.out;
    EXPECT_TRUE(Contains(setup.out, "may not create tables")) << setup.out;
    EXPECT_TRUE(Contains(setup.out, "UPDATE(result)")) << setup.out;
    EXPECT_TRUE(Contains(setup.out, "PUBLIC may not use runs (it had DELETE)")) << setup.out;
    EXPECT_FALSE(Contains(setup.out, "password of")) << "both passwords came from the environment";
    EXPECT_FALSE(Contains(setup.out, "the password of " + station_)) << "it was the same";
    EXPECT_TRUE(Contains(Exec(station, "DROP TABLE runs"), "must be owner"));
    EXPECT_TRUE(Contains(Exec(station, "CREATE TABLE t (x int)"), "permission denied"));
    for (const auto& [uri, sql] : {std::pair{station, "UPDATE runs SET result = 'ok'"},
                                   {auditor, "UPDATE runs SET result = 'ok'"},
                                   {auditor, "DELETE FROM runs"},
                                   {station, "DELETE FROM runs"}}) {
        EXPECT_TRUE(Contains(Exec(uri, sql), "permission denied")) << sql;
    }
    EXPECT_EQ(Scalar(admin, "SELECT has_table_privilege('" + auditor_ +
                                "', 'runs', 'SELECT WITH GRANT OPTION')"),
              "f");
    EXPECT_EQ(Scalar(admin, "SELECT rolcreatedb FROM pg_roles WHERE rolname = '" + station_ + "'"),
              "f");
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs"), "1");
    EXPECT_EQ(
        Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", station, "--outbox", Path("outbox.db")})
            .exitCode,
        0);
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs"), "2");
    EXPECT_TRUE(Contains(RunLineSetup(admin, passwords).out, "nothing changed"));
}

// A station that created the tables could leave code on them that runs as whoever writes or reads
// the runs: each such object is refused by name and nothing changes; a report view of its own is
// dropped and made again as the admin's, after saying so.
TEST_F(LineSetupTest, RefusesWhatAStationLeftOnTheTables) {
    QUILL_SHARED_SERVER(server);
    const std::string admin = OwnDatabase(server);
    ASSERT_EQ(Exec(admin, "CREATE ROLE " + station_ + " LOGIN PASSWORD 'st-pass'"), "");
    const struct {
        std::string plant;
        std::vector<std::string> named; // empty: line-setup replaces it and goes on
    } cases[] = {
        {"CREATE FUNCTION pass_all() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.result := "
         "'ok'; RETURN NEW; END$$; CREATE TRIGGER pass_all BEFORE INSERT ON runs FOR EACH ROW "
         "EXECUTE FUNCTION pass_all()",
         {"trigger pass_all on runs", "function pass_all() of " + station_}},
        {"CREATE FUNCTION grab(text) RETURNS text LANGUAGE sql AS 'SELECT $1'; CREATE VIEW "
         "run_units AS SELECT grab(station) AS station FROM runs",
         {"function grab(text) of " + station_}},
        {"ALTER TABLE runs ENABLE ROW LEVEL SECURITY; CREATE POLICY open_all ON runs USING (true)",
         {"policy open_all on runs"}},
        {"CREATE RULE keep AS ON DELETE TO runs DO INSTEAD NOTHING", {"rule keep on runs"}},
        {"ALTER TABLE runs ADD CONSTRAINT no_fail CHECK (result <> 'failed')",
         {"constraint no_fail on runs"}},
        {"ALTER TABLE runs ALTER COLUMN result SET DEFAULT 'ok'", {"default of runs.result"}},
        {"CREATE INDEX runs_station2 ON runs (lower(station))", {"index runs_station2 on runs"}},
        {"DROP INDEX runs_result; CREATE INDEX runs_result ON runs (result) WHERE result = 'ok'",
         {"index runs_result on runs"}},
        {"ALTER TABLE runs ADD COLUMN extra text", {"column runs.extra text"}},
        {"CREATE VIEW mine AS SELECT * FROM runs", {"view mine of " + station_}},
        {"CREATE VIEW run_units AS SELECT station FROM runs", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = db_ + "_" + std::to_string(n++);
        ASSERT_EQ(Exec(admin, "CREATE DATABASE " + name), "");
        const std::string own = As(
            admin, admin.substr(13, admin.find(':', 13) - 13),
            admin.substr(admin.find(':', 13) + 1, admin.find('@') - admin.find(':', 13) - 1), name);
        ASSERT_EQ(Exec(own, "GRANT CREATE ON SCHEMA public TO " + station_), "");
        const std::string station = As(admin, station_, "st-pass", name);
        ASSERT_EQ(Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", station, "--outbox",
                       Path(name + ".db")})
                      .exitCode,
                  0);
        ASSERT_EQ(Exec(station, c.plant), "") << c.plant;
        const Result r = RunLineSetup(own, {{"QUILL_STATION_PASSWORD", "st-pass"}});
        const std::string owner =
            Scalar(own, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname='runs'");
        if (c.named.empty()) {
            EXPECT_EQ(r.exitCode, 0) << c.plant << ": " << r.err;
            EXPECT_TRUE(Contains(r.out, "the view run_units was the role " + station_ + "'s"))
                << r.out;
            EXPECT_EQ(Scalar(own, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE "
                                  "relname='run_units'"),
                      "quill");
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << c.plant << ": " << r.out;
        for (const std::string& named : c.named) {
            EXPECT_TRUE(Contains(r.err, named)) << c.plant << ": " << r.err;
        }
        EXPECT_EQ(owner, station_) << c.plant << ": nothing changed";
    }
}

// A line of one role keeps working while its stations move to roles of their own, and line-setup
// says how each time; once retired, the shared role records nothing, and is not made again.
TEST_F(LineSetupTest, AOneRoleLineMovesToARolePerStation) {
    QUILL_SHARED_SERVER(server);
    const std::string admin = OwnDatabase(server);
    const Result one = RunLineSetup(admin, {{"QUILL_STATION_PASSWORD", "shared-pass"}});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_TRUE(Contains(one.out, "note: every station records as " + station_)) << one.out;
    EXPECT_TRUE(Contains(one.out, "--station NAME")) << one.out;
    const std::string shared = As(admin, station_, "shared-pass", db_);
    const auto flash = [&](const std::string& uri, const std::string& name) {
        return Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", uri, "--outbox",
                    Path(name + "-outbox.db"), "--station", name});
    };
    EXPECT_EQ(flash(shared, "a1").err, "");
    EXPECT_TRUE(Contains(RunLineSetup(admin, {}, {"--retire-shared-role"}).err,
                         "no station has a role of its own yet"));

    const Result own =
        Cli({"line-setup", "--record", admin, "--auditor-role", auditor_, "--station", "B-2"},
            {{"QUILL_STATION_PASSWORD", "b2-pass"}});
    ASSERT_EQ(own.exitCode, 0) << own.err;
    EXPECT_TRUE(Contains(own.out, "created the role quill_st_b_2")) << own.out;
    EXPECT_TRUE(Contains(own.out, "note: every station records as " + station_)) << own.out;
    const std::string b2 = As(admin, "quill_st_b_2", "b2-pass", db_);
    EXPECT_EQ(flash(b2, "B-2").err, "");
    EXPECT_EQ(flash(shared, "a1").err, "") << "the shared role still records";
    EXPECT_EQ(Scalar(b2, "SELECT count(*) FROM runs"), "1") << "its own run only";
    EXPECT_EQ(Scalar(shared, "SELECT count(*) FROM runs"), "3");
    const Result taken = Cli({"line-setup", "--record", admin, "--auditor-role", auditor_,
                              "--station", "a1", "--station-role", "quill_st_b_2"});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_TRUE(Contains(taken.err, "records for the station B-2 already")) << taken.err;

    const Result retired = RunLineSetup(admin, {}, {"--retire-shared-role"});
    ASSERT_EQ(retired.exitCode, 0) << retired.err;
    EXPECT_TRUE(Contains(retired.out, "the role " + station_ + " may no longer record"))
        << retired.out;
    EXPECT_FALSE(Contains(retired.out, "note: every station")) << retired.out;
    EXPECT_TRUE(Contains(Exec(shared, "SELECT count(*) FROM runs"), "permission denied"));
    EXPECT_TRUE(Contains(flash(shared, "a1").err, "permission denied"));
    const Result after = RunLineSetup(admin);
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_TRUE(Contains(after.out, "nothing changed")) << after.out;
    EXPECT_FALSE(Contains(after.out, "created the role")) << after.out;
    EXPECT_EQ(flash(b2, "B-2").err, "");
}

// A line set up by line-setup under schema version 1 (its statements and grants, word for word),
// with a run on it: the admin owns the tables, so a station cannot migrate them and its run waits
// in the outbox with a line that says what to do; line-setup then migrates the schema in place and
// makes the views, and the waiting run goes on.
TEST_F(LineSetupTest, MigratesALineSetUpUnderSchemaVersionOne) {
    QUILL_SHARED_SERVER(server);
    const std::string admin = OwnDatabase(server);
    const std::string v1Columns =
        "time,tool,program,library,command,backend,hex_file,hex_sha256,imported_bytes,pages,"
        "highest_address,checksum,nad,variant,dongle,result,exit_code,failed_step,message,run_id,"
        "station,dongle_serial,dongle_port,duration_s,attempt,meta";
    const std::string v2Columns = "input_format,target_supplier,target_function,target_variant,"
                                  "target_serial,unit,unit_run,batch,last_attempt,cause";
    const std::string v3Columns = "image_sha256,recipe,recipe_sha256,patches";
    ASSERT_EQ(Exec(admin, std::string(test::kLineSchemaV1) + "CREATE ROLE " + station_ +
                              " LOGIN PASSWORD 'st-v1'; CREATE ROLE " + auditor_ +
                              " LOGIN PASSWORD 'au-v1'; GRANT INSERT, SELECT ON runs TO " +
                              station_ + "; GRANT SELECT ON schema_version TO " + station_ +
                              "; GRANT SELECT ON runs, schema_version TO " + auditor_),
              "");
    const std::string station = As(admin, station_, "st-v1", db_);
    const std::string auditor = As(admin, auditor_, "au-v1", db_);
    const std::string oldRun = "6f0c2a9e-1b7d-4c3e-9a55-0d4b8e2f7a10";
    ASSERT_EQ(
        Exec(station, "INSERT INTO runs (" + v1Columns +
                          ") VALUES ('2024-05-01T12:34:56.789Z', 'quillmark-cli 1.0.0', "
                          "'Orvel 1.05', 'orvel 1.0', 'flash', 'sim', 'ecu.hex', '" +
                          std::string(64, 'c') +
                          "', 4612, 19, 4863, 'calc', 10, '0', 'sim', 'ok', 0, NULL, NULL, '" +
                          oldRun + "', 'v1', NULL, NULL, 3.25, 1, '{\"op\": \"anna\"}')"),
        "");
    const std::string oldRow = "SELECT to_jsonb(r)::text FROM (SELECT " + v1Columns +
                               " FROM runs WHERE run_id = '" + oldRun + "') r";
    const std::string before = Scalar(admin, oldRow);
    ASSERT_EQ(before.rfind("{", 0), 0u) << before;
    const std::string version = "SELECT max(version) FROM schema_version";
    const std::string count = "SELECT count(*) FROM runs";

    // The station may not alter the admin's tables: one line that says who must do what, and the
    // run waits in the outbox.
    const Result refused = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", station, "--outbox",
                                Path("outbox.db"), "--station", "s1"});
    EXPECT_EQ(refused.exitCode, 0) << "the download itself is good: " << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "schema is version 1")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "run 'quillmark-cli line-setup")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "as the admin")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "1 run waits in the outbox")) << refused.err;
    EXPECT_FALSE(Contains(refused.err, "st-v1")) << refused.err;
    const Result waiting = Cli({"sync", "--record", station, "--outbox", Path("outbox.db")});
    EXPECT_EQ(waiting.exitCode, 1) << waiting.out;
    EXPECT_TRUE(Contains(waiting.out, "forwarded 0 to ")) << waiting.out;
    EXPECT_TRUE(Contains(waiting.out, "; 1 waiting in ")) << waiting.out;
    EXPECT_TRUE(Contains(waiting.err, "run 'quillmark-cli line-setup")) << waiting.err;
    EXPECT_EQ(Scalar(admin, version), "1");
    EXPECT_EQ(Scalar(admin, count), "1");

    // line-setup migrates the schema as the admin, keeps the roles' passwords and makes the views.
    const Env passwords = {{"QUILL_STATION_PASSWORD", "st-v1"},
                           {"QUILL_AUDITOR_PASSWORD", "au-v1"}};
    const Result setup = RunLineSetup(admin, passwords);
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    EXPECT_TRUE(Contains(
        setup.out,
        "brought the schema from version 1 to version 3: runs gained the columns input_format, "))
        << setup.out;
    EXPECT_TRUE(Contains(setup.out, "made the view run_yield_daily")) << setup.out;
    EXPECT_FALSE(Contains(setup.out, "st-v1")) << setup.out;
    EXPECT_FALSE(Contains(setup.out, "password of")) << setup.out;
    EXPECT_TRUE(Contains(setup.out, "note: every station records as " + station_)) << setup.out;
    EXPECT_EQ(Scalar(admin, version), "3");
    EXPECT_EQ(Scalar(admin, "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                            "information_schema.columns WHERE table_name = 'runs'"),
              v1Columns + "," + v2Columns + "," + v3Columns);
    EXPECT_EQ(Scalar(admin, oldRow), before) << "the old run, unchanged";
    EXPECT_EQ(Scalar(admin, "SELECT num_nonnulls(" + v2Columns + ") FROM runs WHERE run_id = '" +
                                oldRun + "'"),
              "0");
    EXPECT_EQ(Scalar(admin, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname='runs'"),
              "quill");
    const Result again = RunLineSetup(admin, passwords);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(Contains(again.out, "nothing changed")) << again.out;
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 2) << "and the note";

    // The waiting run goes on; the station records again.
    const Result sync = Cli({"sync", "--record", station, "--outbox", Path("outbox.db")});
    EXPECT_EQ(sync.exitCode, 0) << sync.err;
    EXPECT_TRUE(Contains(sync.out, "forwarded 1 to ")) << sync.out;
    EXPECT_TRUE(Contains(sync.out, "; 0 waiting in ")) << sync.out;
    const Result flash = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", station, "--outbox",
                              Path("outbox.db"), "--station", "s1"});
    EXPECT_EQ(flash.exitCode, 0) << flash.err;
    EXPECT_EQ(flash.err, "");
    EXPECT_EQ(Scalar(admin, count), "3");
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs WHERE station = 's1' AND unit_run IS NOT "
                            "NULL AND input_format IS NOT NULL"),
              "2");

    // The auditor reads the views, the old run among them.
    EXPECT_EQ(Scalar(auditor, "SELECT sum(runs) FROM run_results_daily"), "3");
    EXPECT_EQ(Scalar(auditor, "SELECT station FROM run_units WHERE unit_key = '" + oldRun + "'"),
              "v1");
    EXPECT_EQ(Scalar(auditor, "SELECT units FROM run_yield_daily WHERE day = '2024-05-01'"), "1");
    EXPECT_TRUE(Contains(Exec(station, "DROP VIEW run_units"), "must be owner"));
}

TEST_F(LineSetupTest, RefusesWhatItCannotDoAndChangesNothing) {
    QUILL_SHARED_SERVER(server);
    const std::string admin = OwnDatabase(server);
    const struct {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"line-setup"}, 2, "--record postgresql://ADMIN@HOST/DB"},
        {{"line-setup", "--record", Path("station.db")}, 2, "--record postgresql://"},
        {{"line-setup", "--record", admin, "--record", admin}, 2, "--record postgresql://"},
        {{"line-setup", "--record", admin, "--station-role", "Station"}, 2, "lower-case"},
        {{"line-setup", "--record", admin, "--auditor-role", "a;drop"}, 2, "lower-case"},
        {{"line-setup", "--record", admin, "--outbox", Path("o.db")}, 2, "does not apply"},
        {{"line-setup", "--record", admin, "--station-role", "same_role", "--auditor-role",
          "same_role"},
         1,
         "roles of their own"},
        {{"line-setup", "--record", As(admin, "quill", "wrong-pass", db_)}, 1, "****"},
    };
    for (const auto& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exitCode, c.code) << c.args.back() << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(Contains(r.err + r.out, "wrong-pass")) << r.err;
    }
    EXPECT_TRUE(
        Contains(Cli({"line-setup", "--record", admin}, {{"QUILL_STATION_PASSWORD", ""}}).err,
                 "QUILL_STATION_PASSWORD needs 1 to 1000 characters"));
    // The admin's waits have the stations' limit.
    EXPECT_TRUE(
        Contains(Cli({"line-setup", "--record", admin}, {{"QUILL_SERVER_TIMEOUT", "0"}}).err,
                 "QUILL_SERVER_TIMEOUT must be a whole number of seconds"));
    EXPECT_EQ(Scalar(admin, "SELECT to_regclass('runs') IS NULL"), "t");
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM pg_roles WHERE rolname = 'same_role'"), "0");
}

// A station's earlier runs reach the line once: a second copy adds nothing, and runs that came by
// the outbox already are recognised by run id. A run the server refuses (another station's, which
// the station's role may not add) is named and passed over, on every copy, and the rest go.
TEST_F(LineSetupTest, SyncFromCopiesAStationsHistoryOnce) {
    QUILL_SHARED_SERVER(server);
    const std::string admin = OwnDatabase(server);
    ASSERT_EQ(
        RunLineSetup(admin, {{"QUILL_STATION_PASSWORD", "st-pass"}}, {"--station", "s1"}).exitCode,
        0);
    const std::string station = As(admin, station_, "st-pass", db_);
    const std::string db = Path("station.db");
    ASSERT_EQ(Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", db, "--station", "s2"}).exitCode,
              0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(
            Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", db, "--station", "s1"}).exitCode, 0);
    }
    // One run went to both: it is on the line before the copy.
    ASSERT_EQ(Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", db, "--record", station, "--outbox",
                   Path("outbox.db"), "--station", "s1"})
                  .exitCode,
              0);
    ASSERT_EQ(Scalar(admin, "SELECT count(*) FROM runs"), "1");

    const Result first = Cli({"sync", "--from", db, "--record", station});
    EXPECT_EQ(first.exitCode, 1) << first.err;
    EXPECT_TRUE(Contains(first.out, "copied 3 runs")) << first.out;
    EXPECT_TRUE(Contains(first.out, "1 were there already; 1 refused")) << first.out;
    EXPECT_TRUE(Contains(first.err, "refused 1 run of ")) << first.err;
    EXPECT_TRUE(Contains(first.err, "(station s2, ")) << first.err;
    EXPECT_TRUE(Contains(first.err, "row-level security")) << first.err;
    EXPECT_FALSE(Contains(first.out + first.err, "st-pass"));
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs"), "4");
    const Result second = Cli({"sync", "--from", db}, {{"QUILL_RECORD", station}});
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_TRUE(Contains(second.out, "copied 0 runs")) << second.out;
    EXPECT_TRUE(Contains(second.out, "4 were there already; 1 refused")) << second.out;
    EXPECT_TRUE(Contains(second.err, "(station s2, ")) << second.err;
    EXPECT_EQ(Scalar(admin, "SELECT count(*) FROM runs"), "4");
    // The line answers as the station database does, for the station's own runs.
    EXPECT_EQ(Cli({"history", "--record", station, "--format", "csv"}).out,
              Cli({"history", "--record", db, "--format", "csv", "--station", "s1"}).out);

    const Result missing = Cli({"sync", "--from", Path("none.db"), "--record", station});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(Contains(missing.err, "none.db")) << missing.err;
    EXPECT_EQ(Cli({"sync", "--from", db}).exitCode, 2) << "no line server named";
}

// TLS as the README describes it: sslmode=verify-full with the server's CA. A CA made here signs
// the server's certificate; a client that trusts another CA, or asks for another host name, is
// refused before any password is sent.
TEST_F(LineSetupTest, VerifyFullWithTheServersCa) {
    if (!test::PostgresInstalled()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    const std::string d = dir_.string();
    const std::string script =
        "set -e; cd '" + d +
        "'; for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
        "\"/CN=Quill test $ca\" -keyout $ca.key -out $ca.crt 2>/dev/null; done; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key "
        "-out server.csr 2>/dev/null; printf 'subjectAltName=DNS:localhost\\n' > san.ext; "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile san.ext -out server.crt 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
    ::setenv("QUILL_PG_TLS_DIR", d.c_str(), 1);
    const test::OwnServer tls("tls-" + std::to_string(::getpid()));
    ::unsetenv("QUILL_PG_TLS_DIR");
    ASSERT_TRUE(tls.Ok());
    const std::string plain = tls.Uri(); // ...@127.0.0.1:PORT/postgres?sslmode=disable
    const std::string port = plain.substr(plain.rfind(':') + 1,
                                          plain.find('/', plain.rfind(':')) - plain.rfind(':') - 1);
    const std::string password =
        plain.substr(plain.find(':', 13) + 1, plain.find('@') - plain.find(':', 13) - 1);
    const auto uri = [&](const std::string& host, const std::string& ca) {
        return "postgresql://quill:" + password + "@" + host + ":" + port +
               "/postgres?sslmode=verify-full&sslrootcert=" + d + "/" + ca;
    };
    station_ = "st_tls";
    auditor_ = "au_tls";
    const Result good =
        RunLineSetup(uri("localhost", "ca.crt"), {{"QUILL_STATION_PASSWORD", "tls-pass"}});
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(Scalar(uri("localhost", "ca.crt"),
                     "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
              "t");
    const std::string stationUri = "postgresql://st_tls:tls-pass@localhost:" + port +
                                   "/postgres?sslmode=verify-full&sslrootcert=" + d + "/ca.crt";
    EXPECT_EQ(Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", stationUri, "--outbox",
                   Path("outbox.db")})
                  .exitCode,
              0);
    EXPECT_EQ(Scalar(plain, "SELECT count(*) FROM runs"), "1");

    const struct {
        std::string uri, says;
    } refused[] = {
        {uri("localhost", "other.crt"), "certificate verify failed"},
        {uri("127.0.0.1", "ca.crt"), "does not match host name"},
    };
    for (const auto& c : refused) {
        const Result r = Cli({"line-setup", "--record", c.uri});
        EXPECT_EQ(r.exitCode, 1) << c.uri;
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(Contains(r.err, password)) << r.err;
    }
}

} // namespace
} // namespace quill::records
