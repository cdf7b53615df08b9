// quillmark-cli report over runs committed through the stores: its figures against SQL of their
// own over the same station database (SQLite) and against the line's views (PostgreSQL, read by
// the auditor role), the HTML page's figures against the same SQL and as a browser draws it, and
// its refusals next to history's.
#include "records/Stores.h"

#include "CliFolder.h"
#include "PgServer.h"
#include "ReportRuns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

namespace quill::records {
namespace {

namespace fs = std::filesystem;
using cli::test::Env;
using cli::test::ReadAll;
using cli::test::Result;
using test::As;
using test::Contains;
using Json = nlohmann::json;
using Key = std::optional<std::string>;
using Tally = std::map<std::string, size_t>;

// What one group's figures should be.
struct Expected {
    // Counts start at zero, so a group that one of the queries returns no row for still compares
    // as zero. A station with runs but no unit started there, for instance, expects units 0.
    size_t runs = 0, units = 0, firstPass = 0, finalPass = 0, failed = 0, timed = 0;
    // Runs by result and failed runs by step. They are compared as whole maps, so a result or step
    // that the report adds or leaves out fails the test as surely as a wrong count.
    std::map<std::string, size_t> results, steps;
    // Left without a value when no run of the group has a duration; the report must then give
    // null.
    std::optional<double> median, p95;
};

// The report's groups (and its total under the key "total") by key.
std::map<Key, Json> Groups(const Json& report) {
    // A null key becomes an empty Key, so runs that lack the grouping's field stay apart from runs
    // whose field holds some text, even an empty one.
    std::map<Key, Json> out;
    for (const Json& g : report.at("groups")) {
        out[g.at("key").is_null() ? Key() : Key(g.at("key").get<std::string>())] = g;
    }
    return out;
}

// Counts must match exactly, while yields and durations may differ by a little more than half of
// the last decimal the report keeps. One unit of three gives 0.33333 against a reported 0.3333, a
// difference of 0.000033 that is within 0.000051. The checks are EXPECTs, so one call shows each
// figure that is off.
void ExpectFigures(const Json& got, const Expected& want, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(got.at("runs").get<size_t>(), want.runs);
    EXPECT_EQ(got.at("units").get<size_t>(), want.units);
    EXPECT_EQ(got.at("first_pass").get<size_t>(), want.firstPass);
    EXPECT_EQ(got.at("final_pass").get<size_t>(), want.finalPass);
    EXPECT_EQ(got.at("failed").get<size_t>(), want.failed);
    EXPECT_EQ(got.at("timed_runs").get<size_t>(), want.timed);
    EXPECT_EQ(got.at("results").get<Tally>(), want.results);
    EXPECT_EQ(got.at("failed_steps").get<Tally>(), want.steps);
    // Null matches only a missing expectation, and a number only a present one, so neither an
    // invented figure nor a dropped one passes.
    const auto near = [](const Json& value, std::optional<double> expected, double tolerance) {
        return value.is_null()
                   ? !expected
                   : expected && std::fabs(value.get<double>() - *expected) <= tolerance;
    };
    // Without units the expected yield would be a division by zero, so the two yields are compared
    // only when there are some.
    if (want.units > 0) {
        EXPECT_TRUE(near(got.at("first_pass_yield"),
                         static_cast<double>(want.firstPass) / want.units, 5.1e-5))
            << got.at("first_pass_yield");
        EXPECT_TRUE(
            near(got.at("final_yield"), static_cast<double>(want.finalPass) / want.units, 5.1e-5))
            << got.at("final_yield");
    }
    // Half of a thousandth of a second plus slack, as the durations are compared to three
    // decimals. The -1 in the message stands for no expected value.
    EXPECT_TRUE(near(got.at("duration_median_s"), want.median, 5.1e-4))
        << got.at("duration_median_s") << " against " << want.median.value_or(-1);
    EXPECT_TRUE(near(got.at("duration_p95_s"), want.p95, 5.1e-4))
        << got.at("duration_p95_s") << " against " << want.p95.value_or(-1);
}

// Rows of `sql` over the SQLite database `path`, every column as text or none.
std::vector<std::vector<Key>> SqliteRows(const std::string& path, const std::string& sql) {
    // Opened read-only, so a check can't alter the database it is checking, and a wrong path fails
    // instead of creating an empty file.
    sqlite3* db = nullptr;
    std::vector<std::vector<Key>> rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
        // SQLite normally hands back a handle even when opening fails. It has to be closed here
        // too, and only after its error message has been read.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << "\n" << sql;
    } else {
        // When preparing fails this loop is skipped and `statement` stays null, which
        // sqlite3_finalize accepts, so the cleanup below serves both branches.
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<Key> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // SQLite converts numbers to text here and returns a null pointer for NULL. The
                // text belongs to the statement and lasts only until the next step, hence the copy
                // into the row.
                const auto* text = sqlite3_column_text(statement, i);
                row.push_back(text ? Key(reinterpret_cast<const char*>(text)) : Key());
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Rows of `sql` on a PostgreSQL server, every column as text or none.
std::vector<std::vector<Key>> PgRows(const std::string& uri, const std::string& sql) {
    std::vector<std::vector<Key>> rows;
    PGconn* conn = PQconnectdb(uri.c_str());
    // With no connection the query isn't sent and the result stays null. libpq reports a null
    // result as a fatal error, so the one status check below catches a failed connection and a
    // failed query alike.
    PGresult* r = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        ADD_FAILURE() << PQerrorMessage(conn) << "\n" << sql;
    } else {
        for (int t = 0; t < PQntuples(r); ++t) {
            std::vector<Key> row;
            for (int i = 0; i < PQnfields(r); ++i) {
                // PQgetvalue gives an empty string for NULL as well, so only PQgetisnull can tell
                // a missing value from an empty one.
                row.push_back(PQgetisnull(r, t, i) ? Key() : Key(PQgetvalue(r, t, i)));
            }
            rows.push_back(std::move(row));
        }
    }
    PQclear(r);
    // A connection object must be finished even when connecting failed, so this runs on both
    // paths, after the error message was read.
    PQfinish(conn);
    return rows;
}

// A missing value counts as 0, as SQL's sum gives NULL when it had nothing to add. Text that
// doesn't start with a number makes std::stoul throw, which ends the test.
size_t Number(const Key& text) {
    return text ? std::stoul(*text) : 0;
}

// The figures of each group, by SQL of the test's own over the station database: `key` is the
// grouping's expression, `where` further conditions on the runs.
std::map<Key, Expected> SqlFigures(const std::string& db, const std::string& key,
                                   const std::string& where) {
    // The runs under study, reused as a subquery by each query below. `where` is appended as it
    // is, so it must be empty or begin with " AND ". The star keeps every column, which lets the
    // outer queries filter on fields that aren't part of the key.
    const std::string flash =
        "SELECT " + key + " AS k, * FROM runs WHERE command = 'flash'" + where;
    // Filled by several queries that share the group key. With the key "NULL" all runs fall into
    // one group under the empty Key; if no run matches, the map stays empty and a caller's
    // at(Key()) throws.
    std::map<Key, Expected> out;
    for (const auto& row :
         SqliteRows(db, "SELECT k, count(*), sum(result NOT IN ('ok', 'aborted')), "
                        "count(duration_s) FROM (" +
                            flash + ") GROUP BY k")) {
        // SQL puts all NULL keys in one group, which lands under the empty Key. A comparison is 1
        // or 0 in SQLite, so its sum counts the failed runs, and count(duration_s) passes over
        // runs without a duration.
        Expected& e = out[row[0]];
        e.runs = Number(row[1]);
        e.failed = Number(row[2]);
        e.timed = Number(row[3]);
    }
    for (const auto& row :
         SqliteRows(db, "SELECT k, result, count(*) FROM (" + flash + ") GROUP BY 1, 2")) {
        // A dereferenced result relies on every flash run having one; a NULL there would have no
        // text to use as a key.
        out[row[0]].results[*row[1]] = Number(row[2]);
    }
    for (const auto& row : SqliteRows(db, "SELECT k, failed_step, count(*) FROM (" + flash +
                                              ") WHERE result NOT IN ('ok', 'aborted') AND "
                                              "failed_step IS NOT NULL GROUP BY 1, 2")) {
        // Aborted runs are left out of the steps just as they are left out of the failed count, so
        // the steps can't add up to more than the failed runs.
        out[row[0]].steps[*row[1]] = Number(row[2]);
    }
    // A unit: its target's serial, else the scanned unit, else its unit_run, else a run alone.
    // Only a real attempt (passed, or failed on a working fixture) counts; the first of its first
    // session places it and decides its first pass (a retry without unit_run never passes first
    // time); the last of its latest session (marked, else highest attempt, then latest) ends it.
    const std::string units =
        "WITH f AS (SELECT coalesce(nullif(target_serial, ''), nullif(unit, ''), unit_run, "
        "run_id) AS u, coalesce(unit_run, run_id) AS s, * FROM (" +
        flash +
        ") WHERE (result = 'ok' OR result IN ('no target', 'erase failed', 'programming failed', "
        "'checksum word failed', 'target command failed')) AND coalesce(cause, '') <> "
        "'dongle lost'), g AS (SELECT min(time) OVER (PARTITION BY s) AS ss, * FROM f), "
        "o AS (SELECT k, row_number() OVER (PARTITION BY u ORDER BY ss, attempt, time, run_id) "
        "AS n, result = 'ok' AND (attempt = 1 OR unit_run IS NOT NULL) AS fp, first_value(result) "
        "OVER (PARTITION BY u ORDER BY ss DESC, coalesce(last_attempt, 0) DESC, attempt DESC, "
        "time DESC, run_id DESC) AS fin FROM g) SELECT k, count(*), sum(fp), sum(fin = 'ok') "
        "FROM o WHERE n = 1 GROUP BY k";
    for (const auto& row : SqliteRows(db, units)) {
        // Only groups where some unit started come back here. The others were made by the first
        // query and keep their zeros.
        Expected& e = out[row[0]];
        e.units = Number(row[1]);
        e.firstPass = Number(row[2]);
        e.finalPass = Number(row[3]);
    }
    // percentile_cont: between the values at floor and ceiling of p * (n - 1).
    for (const auto& [p, into] : {std::pair{"0.5", &Expected::median}, {"0.95", &Expected::p95}}) {
        // The fractional position of the percentile among values numbered from 0. Four durations
        // and p = 0.95 give 0.95 * 3 = 2.85.
        const std::string at = std::string(p) + " * (n - 1)";
        // The cast cuts off the fraction, which is the floor because the position is never
        // negative: 2.85 becomes 2.
        const std::string low = "CAST(" + at + " AS INTEGER)";
        // The two neighbours are weighted by their distance from the position. At 2.85 the value
        // at index 2 counts 0.15 and the one at index 3 counts 0.85. A single value has position 0
        // and weight 1, and no neighbour is needed. Printing 17 significant digits brings the
        // double through the text unchanged.
        const std::string sql =
            "WITH r AS (SELECT k, duration_s AS v, row_number() OVER (PARTITION BY k ORDER BY "
            "duration_s) - 1 AS i, count(*) OVER (PARTITION BY k) AS n FROM (" +
            flash +
            ") WHERE duration_s IS NOT NULL) SELECT k, printf('%.17g', sum(CASE WHEN i = " + low +
            " THEN v * (1 - (" + at + " - " + low + ")) WHEN i = " + low + " + 1 THEN v * (" + at +
            " - " + low + ") ELSE 0 END)) FROM r GROUP BY k";
        for (const auto& row : SqliteRows(db, sql)) {
            // `into` points to the member of Expected that this round fills, so the same query
            // serves the median and the 95th percentile.
            out[row[0]].*into = std::stod(*row[1]);
        }
    }
    return out;
}

// The groupings and their keys in SQL (SQLite).
const std::pair<const char*, const char*> kGroupings[] = {
    {"", "NULL"},
    {"station", "station"},
    {"dongle", "coalesce(dongle_serial, dongle)"},
    {"file", "hex_sha256"},
    {"day", "substr(time, 1, 10)"},
    {"target", "CASE WHEN coalesce(target_supplier, target_function, target_variant) IS NULL THEN "
               "NULL ELSE coalesce(target_supplier, '') || ':' || coalesce(target_function, '') || "
               "':' || coalesce(target_variant, '') END"},
};

// The text of an HTML fragment: its tags left out, the entities the page and a browser's DOM
// write turned back into their characters.
std::string TextOf(const std::string& html) {
    // Tags go before the entities are decoded; the other way round, a decoded "<b>" in a station's
    // name would be taken for a tag and lost.
    const std::string bare = std::regex_replace(html, std::regex("<[^>]*>"), "");
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    std::string text;
    for (size_t i = 0; i < bare.size();) {
        // One pass from left to right, in which decoded text isn't looked at again: "&amp;lt;"
        // gives "&lt;" and not "<".
        const auto entity =
            std::find_if(std::begin(kEntities), std::end(kEntities), [&](const auto& e) {
                return bare.compare(i, std::strlen(e.first), e.first) == 0;
            });
        if (entity != std::end(kEntities)) {
            text += entity->second;
            i += std::strlen(entity->first);
        } else {
            text += bare[i++];
        }
    }
    return text;
}

// What the page shows: the tiles by their caption, the rows of its group table by their first
// cell (the runs by result, two cells a row, are left out).
struct Shown {
    // Caption to value, both as decoded text.
    std::map<std::string, std::string> tiles;
    // Label to the whole row, so the label is also element 0 and the figures begin at element 1.
    std::map<std::string, std::vector<std::string>> groups;
};

// Picks the figures out of the markup with regular expressions, so it depends on the exact tags
// and the tile class. If the page's markup changes, figures go missing here and the comparisons
// that use them fail instead of passing unseen.
Shown ShownOn(const std::string& html) {
    Shown shown;
    const std::regex tile("<div class=\"tile\"><b>([^<]*)</b><span>([^<]*)</span></div>");
    for (auto m = std::sregex_iterator(html.begin(), html.end(), tile); m != std::sregex_iterator();
         ++m) {
        shown.tiles[TextOf((*m)[2])] = TextOf((*m)[1]);
    }
    // The lazy ".*?" stops at the nearest closing tag, so two rows aren't read as one. The dot
    // doesn't match a line break, so each row has to stand on one line. Header cells in th tags
    // aren't matched by the cell pattern.
    const std::regex row("<tr>(.*?)</tr>"), cell("<td>(.*?)</td>");
    for (auto r = std::sregex_iterator(html.begin(), html.end(), row); r != std::sregex_iterator();
         ++r) {
        // A named copy, because the cell iterator below keeps pointing into the string it walks.
        const std::string cells = (*r)[1];
        std::vector<std::string> texts;
        for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell);
             c != std::sregex_iterator(); ++c) {
            texts.push_back(TextOf((*c)[1]));
        }
        // A label and seven figures make eight cells. The count alone tells the group table's rows
        // from those of other tables, so a column added to the page has to be followed here and in
        // ExpectPageFigures.
        if (texts.size() == 8) {
            shown.groups[texts[0]] = texts;
        }
    }
    return shown;
}

// A figure as the page shows it ("68.4 %", "241.4 s", "–" for none) against the value SQL gives:
// equal to the digits shown.
void ExpectShownFigure(const std::string& shown, std::optional<double> want, const char* unit,
                       const std::string& what) {
    SCOPED_TRACE(what + ": " + shown);
    if (!want) {
        EXPECT_EQ(shown, "\xE2\x80\x93"); // the dash the page shows for none
        return;
    }
    // strtod leaves `end` just behind the number. If it hasn't moved there was no number at all,
    // and if anything but a space and the unit follows, the next check fails.
    char* end = nullptr;
    const double value = std::strtod(shown.c_str(), &end);
    ASSERT_NE(end, shown.c_str());
    EXPECT_EQ(std::string(end), std::string(" ") + unit);
    // The tolerance follows from the decimals shown. In "68.4 %" the point is at 2 and the number
    // ends at 4, so digits is 4 - 1 - 2 = 1 and the value may be off by 0.05. With no point the
    // tolerance is 0.5. The added 1e-9 absorbs floating-point error at an exact half.
    const size_t point = shown.find('.');
    const int digits = point == std::string::npos
                           ? 0
                           : static_cast<int>(end - shown.c_str()) - 1 - static_cast<int>(point);
    EXPECT_NEAR(value, *want, 0.5 * std::pow(10.0, -digits) + 1e-9);
}

// The page's figures, its tiles and every row of its group table, against SQL over the station
// database, read from `html` as the page or a browser's DOM holds it.
void ExpectPageFigures(const std::string& html, const std::string& db, const std::string& key,
                       const std::string& where) {
    // `where` is only a label for failure messages here; the figures always cover the whole
    // database, with no further conditions.
    SCOPED_TRACE(where);
    const Shown shown = ShownOn(html);
    // In percent, as the page shows it: 13 of 19 units give 68.42, which "68.4 %" satisfies. With
    // no units there is no yield and the page must show its dash.
    const auto yield = [](size_t passed, size_t units) {
        return units
                   ? std::optional(100.0 * static_cast<double>(passed) / static_cast<double>(units))
                   : std::nullopt;
    };
    const auto expect = [&](const std::vector<std::string>& cells, const Expected& e,
                            const std::string& what) {
        // ASSERT returns from this lambda only, so a malformed row is reported and the remaining
        // rows are still compared. It also guards the fixed indexes below.
        ASSERT_EQ(cells.size(), 7u) << what;
        EXPECT_EQ(cells[0], std::to_string(e.units)) << what << ": units";
        ExpectShownFigure(cells[1], yield(e.firstPass, e.units), "%", what + ": first-pass yield");
        ExpectShownFigure(cells[2], yield(e.finalPass, e.units), "%", what + ": final yield");
        EXPECT_EQ(cells[3], std::to_string(e.runs)) << what << ": runs";
        EXPECT_EQ(cells[4], std::to_string(e.failed)) << what << ": failed runs";
        ExpectShownFigure(cells[5], e.median, "s", what + ": median");
        ExpectShownFigure(cells[6], e.p95, "s", what + ": 95th percentile");
    };
    // In the order of the group table's cells.
    const char* const tiles[] = {"units",       "first-pass yield", "final yield",    "runs",
                                 "failed runs", "median duration",  "95th percentile"};
    // Brings the tiles into the order of a table row, so the same comparison serves both. A
    // missing tile is given a text that matches no figure, which keeps the later ones in their
    // places.
    std::vector<std::string> totals;
    for (const char* caption : tiles) {
        const auto at = shown.tiles.find(caption);
        totals.push_back(at == shown.tiles.end() ? "(no tile)" : at->second);
    }
    expect(totals, SqlFigures(db, "NULL", "").at(Key()), "the tiles");
    const std::map<Key, Expected> want = SqlFigures(db, key, "");
    // Together with the lookup of each expected label below, equal sizes rule out rows that the
    // SQL doesn't know.
    EXPECT_EQ(shown.groups.size(), want.size());
    for (const auto& [k, figures] : want) {
        // The page's name for the group of runs that lack the grouping's field.
        const std::string label = k.value_or("(none)");
        const auto row = shown.groups.find(label);
        if (row == shown.groups.end()) {
            ADD_FAILURE() << where << ": no row for " << label;
            continue;
        }
        // The first cell is the label already used to find the row; the other seven are the
        // figures.
        expect(std::vector<std::string>(row->second.begin() + 1, row->second.end()), figures,
               "the row of " + label);
    }
}

// A decoded PNG: 8 bits a channel, RGB or RGBA, as Chromium writes its screenshots.
struct Picture {
    // Size in pixels; `pixels` holds the rows from top to bottom, each from left to right.
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels; // 0xRRGGBB
    // Empty when the picture was decoded. Otherwise it says why not, and the other members may be
    // partly filled.
    std::string error;
};

// Reads the PNG in three steps: the chunks are walked for the header and the compressed data, the
// data is inflated in one go, and each line's filter is undone with the help of the line above.
// Problems come back in `error`, so the caller decides whether they end the test.
Picture ReadPng(const std::string& path) {
    Picture pic;
    const std::string file = ReadAll(path);
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        pic.error = "not a PNG";
        return pic;
    }
    // PNG numbers have their highest byte first. Each byte goes through unsigned char, since a
    // plain char of 0x80 or more may be negative and would fill the upper bits when widened.
    const auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(file[at])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(file[at + 1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(file[at + 2])) << 8 |
               static_cast<unsigned char>(file[at + 3]);
    };
    // The image data is one zlib stream that may be split over several IDAT chunks, so the pieces
    // are joined here and inflated only after the last one.
    std::string data;
    int channels = 0;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum: 12 bytes around
    // the data, which starts at offset 8.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = be32(at);
        const std::string type = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) {
            pic.error = "cut-off chunk";
            return pic;
        }
        if (type == "IHDR") {
            pic.width = be32(at + 8);
            pic.height = be32(at + 12);
            const int depth = file[at + 16], colour = file[at + 17], interlace = file[at + 20];
            // Colour type 2 is RGB and 6 is RGBA. Any other type gives 0 channels and is refused
            // just below, as are other depths and interlaced images, which the line decoding can't
            // handle.
            channels = colour == 2 ? 3 : colour == 6 ? 4 : 0;
            if (depth != 8 || channels == 0 || interlace != 0 || pic.width > 8000 ||
                pic.height > 8000) {
                pic.error = "unexpected PNG format";
                return pic;
            }
        } else if (type == "IDAT") {
            data += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    // Bytes of one line of pixels, without the filter byte that precedes each line in the inflated
    // data. An RGBA image of 1200 by 2800 has a stride of 4800 and inflates to 4801 * 2800 =
    // 13442800 bytes.
    const size_t stride = static_cast<size_t>(pic.width) * channels;
    std::vector<unsigned char> raw((stride + 1) * pic.height);
    // Goes in as the room available and comes back as the bytes written. Comparing it with the
    // expected size also catches data that inflates well but ends early.
    uLongf rawSize = raw.size();
    // Zero channels at this point mean that no header chunk was found.
    if (channels == 0 ||
        uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(data.data()),
                   data.size()) != Z_OK ||
        rawSize != raw.size()) {
        pic.error = "image data does not inflate to its size";
        return pic;
    }
    // The line above the first one counts as all zeros in PNG, which is how `previous` starts.
    std::vector<unsigned char> previous(stride), line(stride);
    for (uint32_t y = 0; y < pic.height; ++y) {
        const unsigned char* in = &raw[y * (stride + 1)];
        for (size_t x = 0; x < stride; ++x) {
            // The bytes to the left, above, and above left, each taken from the same channel of
            // the neighbouring pixel, hence the step of `channels`. Outside the image they are 0.
            // `line[x - channels]` must already be decoded, so x has to run upwards.
            const int a = x >= static_cast<size_t>(channels) ? line[x - channels] : 0;
            const int b = previous[x];
            const int c = x >= static_cast<size_t>(channels) ? previous[x - channels] : 0;
            int predicted = 0;
            // The first byte of each line names its filter. 0 means unfiltered and falls to the
            // default, which predicts 0.
            switch (in[0]) {
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                predicted = (a + b) / 2;
                break;
            case 4: {
                // The Paeth filter takes whichever neighbour is nearest to a + b - c, and on a tie
                // prefers left, then above. With a = 10, b = 20 and c = 15 the estimate is 15, so
                // c is taken.
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                          pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default:
                break;
            }
            // Filtered bytes are differences modulo 256, and the cast wraps the sum: 250 + 10
            // gives 4.
            line[x] = static_cast<unsigned char>(in[1 + x] + predicted);
        }
        for (uint32_t x = 0; x < pic.width; ++x) {
            // In an RGBA image the fourth byte, alpha, is skipped.
            const unsigned char* p = &line[x * channels];
            pic.pixels.push_back(static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
        }
        // The decoded line becomes the one above for the next round. The buffer swapped in holds
        // old bytes, but each is overwritten before it is read.
        previous.swap(line);
    }
    return pic;
}

// Shared ground for the tests: a folder named after the test, the command line run with controlled
// environment variables, and the report parsed from JSON.
class ReportCliTest : public test::CliFolderTest {
  public:
    ReportCliTest() : CliFolderTest("quill_report_" + test::TestTag()), tag_(test::TestTag()) {}

    Result Cli(std::vector<std::string> args, Env env = {}) const {
        // emplace doesn't replace a key that is already there, so a password or record the test
        // passes in `env` stays, and only the ones it left out are set to none.
        env.emplace("QUILL_RECORD", std::nullopt);
        env.emplace("QUILL_STATION_PASSWORD", std::nullopt);
        env.emplace("QUILL_AUDITOR_PASSWORD", std::nullopt);
        // Points report at the outbox in the test's own folder. The other commands get their
        // arguments unchanged.
        if (args[0] == "report") {
            args.insert(args.end(), {"--outbox", Path("outbox.db")});
        }
        return RunCli(std::move(args), env);
    }

    // The arguments are those after the word "report", without a format. A failed run or
    // unreadable output is recorded as a test failure.
    Json Report(std::vector<std::string> args) const {
        args.insert(args.begin(), "report");
        args.insert(args.end(), {"--format", "json"});
        const Result r = Cli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // With exceptions turned off, bad output gives a discarded value, which isn't an object
        // and fails the next check with the output shown.
        const Json report = Json::parse(r.out, nullptr, false);
        EXPECT_TRUE(report.is_object()) << r.out;
        // The fallback still has "groups" and "total", so a caller that looks up either of them
        // doesn't throw on top of the failure already recorded.
        return report.is_object() ? report : Json{{"groups", Json::array()}, {"total", {}}};
    }

    // The week's runs committed one by one through the stores, as the tool commits them.
    void CommitRuns(const std::string& store) const {
        for (const RunRecord& run : test::ReportRuns()) {
            const Delivery d = records::Commit(run, {store}, Path("outbox.db"));
            // ASSERT leaves only this method, not the test that called it. The test goes on and
            // its figures are then compared over fewer runs.
            ASSERT_FALSE(d.failed) << (d.lines.empty() ? "" : d.lines.front());
        }
    }

    // Goes into the names of databases and roles, which are shared by the whole PostgreSQL server,
    // so that they differ from test to test.
    const std::string tag_;
};

TEST_F(ReportCliTest, FiguresEqualSqlOverTheStationDatabase) {
    const std::string db = Path("station.db");
    CommitRuns(db);
    // Each set of filters beside the SQL condition it has to equal. --until leaves its own day
    // out, and --dongle matches either the serial or the port. Times are compared as text, which
    // works because they share one format from year down to millisecond.
    const struct {
        std::vector<std::string> filters;
        std::string where;
    } selections[] = {
        {{}, ""},
        {{"--station", "st-2", "--since", "2026-03-03", "--until", "2026-03-06"},
         " AND station = 'st-2' AND time >= '2026-03-03T00:00:00.000Z' AND time < "
         "'2026-03-06T00:00:00.000Z'"},
        {{"--dongle", "FT01", "--result", "failed"},
         " AND (dongle_serial = 'FT01' OR dongle_port = 'FT01') AND result NOT IN ('ok', "
         "'aborted')"},
    };
    for (const auto& selection : selections) {
        // Every selection is tried under every grouping, so filters and groupings are also checked
        // in combination: 3 times 6 reports.
        for (const auto& [by, key] : kGroupings) {
            const std::string where = std::string(by) + selection.where;
            std::vector<std::string> args = {"--record", db};
            // The first grouping has an empty name. The report then runs without --by and must
            // give one group with a null key, as the SQL key "NULL" does.
            if (*by) {
                args.insert(args.end(), {"--by", by});
            }
            args.insert(args.end(), selection.filters.begin(), selection.filters.end());
            const Json report = Report(args);
            const std::map<Key, Expected> want = SqlFigures(db, key, selection.where);
            const std::map<Key, Json> got = Groups(report);
            // Equal sizes plus each expected key being found mean there are no extra groups. Both
            // are ASSERTs because the lookups by at() that follow would throw on a missing key.
            ASSERT_EQ(got.size(), want.size()) << where;
            for (const auto& [k, figures] : want) {
                ASSERT_TRUE(got.count(k)) << where << ": no group " << k.value_or("(none)");
                ExpectFigures(got.at(k), figures, where + " " + k.value_or("(none)"));
            }
            // The total is checked against a query of its own and not as a sum of the groups.
            // Medians and percentiles couldn't be added up in any case.
            ExpectFigures(report.at("total"), SqlFigures(db, "NULL", selection.where).at(Key()),
                          where + " total");
        }
    }
    // The week holds what the figures are about: retries that mended units, units that stayed
    // bad, runs that lack each grouping's field.
    const Json all = Report({"--record", db});
    // These checks are on the sample data as much as on the report: if the runs became too simple,
    // the comparisons above would pass without testing much.
    const size_t units = all["total"]["units"], first = all["total"]["first_pass"],
                 final = all["total"]["final_pass"];
    EXPECT_GT(units, 60u);
    // Counts sessions, with a run that has no unit_run as its own. Merging by serial and setting
    // apart units without a real attempt must bring the number of units more than 3 below that.
    EXPECT_LT(units + 3, Number(SqliteRows(db, "SELECT count(DISTINCT coalesce(unit_run, run_id)) "
                                               "FROM runs WHERE command = 'flash'")[0][0]))
        << "serials flashed again and units only refused or faulted are fewer units than runs";
    EXPECT_GT(all["total"]["units_apart"]["fixture fault"].get<size_t>(), 0u);
    EXPECT_GT(all["total"]["units_apart"]["refused"].get<size_t>(), 0u);
    // Strictly less in both steps: at least one unit passed only after its first attempt, and at
    // least one never passed in the end.
    EXPECT_LT(first, final);
    EXPECT_LT(final, units);
    for (const char* by : {"dongle", "file", "target"}) {
        EXPECT_TRUE(Groups(Report({"--record", db, "--by", by})).count(Key())) << by;
    }

    // CSV and the table carry the same totals.
    const Result csv = Cli({"report", "--record", db, "--by", "station", "--format", "csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    // The total row has no grouping key, hence the empty fields, followed by runs, units, first
    // passes and final passes. Lines end in CR LF, and the leading line end ties the match to the
    // start of a row.
    EXPECT_TRUE(Contains(csv.out, "\r\ntotal,,," +
                                      std::to_string(all["total"]["runs"].get<size_t>()) + "," +
                                      std::to_string(units) + "," + std::to_string(first) + "," +
                                      std::to_string(final) + ","))
        << csv.out;
    const Result table = Cli({"report", "--record", db, "--format", "table"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    // In the table the total line starts with the units.
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\ntotal +" + std::to_string(units) + " ")))
        << table.out;
}

// What flash itself records: a unit retried after a failed program step is one unit that passed
// in the end, not first time; a unit good at once passed both.
TEST_F(ReportCliTest, AFlashRetriedIsOneUnitThatPassedInTheEnd) {
    const std::string db = Path("station.db");
    // Both commands use the simulated dongle and the same flash image file in the test's folder,
    // so no hardware is needed.
    const Env sim = {{"ORVEL_DONGLE", "sim"}, {"ORVEL_SIM_FLASH", Path("flash.bin")}};
    Env failOnce = sim;
    failOnce.emplace("ORVEL_SIM_FAIL", "program");
    // The exit code is 0 although the first attempt failed, because the second one passed and the
    // command reports the end result.
    const Result retried =
        Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--attempts", "2", "--record", db}, failOnce);
    ASSERT_EQ(retried.exitCode, 0) << retried.err;
    const Result good = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", db}, sim);
    ASSERT_EQ(good.exitCode, 0) << good.err;
    const Json total = Report({"--record", db})["total"];
    // Two runs come from the retried command and one from the good one. The two attempts share a
    // unit, so 3 runs make 2 units, of which only the second passed first time.
    EXPECT_EQ(total["runs"], 3);
    EXPECT_EQ(total["units"], 2);
    EXPECT_EQ(total["first_pass"], 1);
    EXPECT_EQ(total["final_pass"], 2);
    EXPECT_EQ(total["failed_steps"], Json({{"program", 1}}));
    // The second of pause before the retry is in neither attempt's duration.
    const auto attempts = SqliteRows(
        db, "SELECT (julianday(b.time) - julianday(a.time)) * 86400 - a.duration_s FROM runs a "
            "JOIN runs b ON a.unit_run = b.unit_run AND a.attempt = 1 AND b.attempt = 2");
    // Exactly one pair is expected, as only the retried unit has a second attempt joined to its
    // first.
    ASSERT_EQ(attempts.size(), 1u);
    // julianday counts in days, hence the factor 86400. Start to start less the first attempt's
    // duration leaves the pause; the limit is a little under the second to allow for rounding of
    // the recorded times.
    EXPECT_GT(std::stod(attempts[0][0].value_or("0")), 0.9);
}

// A small line counted by hand: unit S1 fails, passes on its retry and is flashed again later;
// S2's first attempt finds no dongle, its retry passes; S3 is the wrong target; S4's dongle is
// lost mid-erase; S5 fails for good. Three units made the yields, one passed first time, two in
// the end; a fixture fault and a refusal are units apart. Every format says so, and
// --min-yield exits with its own code below the yield alone.
std::vector<RunRecord> HandCountedRuns() {
    // One row of the table below. An empty serial, unit, step or cause means that the record won't
    // have that field at all.
    struct Run {
        const char* serial;
        const char* unit;
        const char* session;
        int attempt;
        bool last;
        const char* result;
        const char* step;
        const char* cause;
        const char* station;
    };
    const Run runs[] = {
        {"S1", "", "a", 1, false, "programming failed", "program", "verify mismatch", "st-1"},
        {"S1", "", "a", 2, true, "ok", "", "", "st-1"},
        {"S1", "", "b", 1, true, "ok", "", "", "st-2"},
        {"", "S2", "c", 1, false, "no dongle", "connect", "", "st-1"},
        {"S2", "S2", "c", 2, true, "ok", "", "", "st-1"},
        {"", "S3", "d", 1, true, "wrong target", "identify", "", "st-2"},
        {"S4", "", "e", 1, true, "erase failed", "erase", "dongle lost", "st-2"},
        {"S5", "", "f", 1, true, "erase failed", "erase", "target silent", "st-2"},
    };
    std::vector<RunRecord> out;
    // This counter fills the minutes of the time, so the rows run from 10:00 to 10:07 in the order
    // of the table. The order matters: it decides which session of S1 is the first and which the
    // latest.
    int second = 0;
    for (const Run& r : runs) {
        RunRecord record;
        char time[40];
        std::snprintf(time, sizeof time, "2026-03-02T10:%02d:00.000Z", second++);
        record.time = time;
        record.tool = "quillmark-cli 1.0.0";
        record.command = "flash";
        record.result = r.result;
        record.runId = NewRunId();
        record.station = r.station;
        record.attempt = r.attempt;
        record.lastAttempt = r.last;
        // Rows with the same letter become attempts of one session. S1 has two, a and b, which
        // only its serial joins into one unit.
        record.unitRun = std::string("session-") + r.session;
        // Tied to the station, so FT1 and FT2 get the four runs of st-1 and st-2 each.
        record.dongleSerial = std::string(r.station) == "st-1" ? "FT1" : "FT2";
        record.durationS = 2;
        // Set only when there is text, so the stores receive a missing field and not an empty one,
        // as with a run that never got to read the target's serial.
        if (*r.serial != '\0') {
            record.targetSerial = r.serial;
        }
        if (*r.unit != '\0') {
            record.unit = r.unit;
        }
        if (*r.step != '\0') {
            record.failedStep = r.step;
        }
        if (*r.cause != '\0') {
            record.cause = r.cause;
        }
        out.push_back(std::move(record));
    }
    return out;
}

// The figures of HandCountedRuns over `db`, a station database or the line's server, in every
// format.
void ExpectHandCountedFigures(const ReportCliTest& t, const std::string& db);

TEST_F(ReportCliTest, AUnitIsItsSerialAndOnlyRealAttemptsMakeTheYields) {
    const std::string db = Path("line.db");
    for (const RunRecord& record : HandCountedRuns()) {
        // Each run is committed by itself in table order; the first failure ends the test, since
        // every later figure depends on all eight runs.
        ASSERT_FALSE(records::Commit(record, {db}, Path("outbox.db")).failed);
    }
    ExpectHandCountedFigures(*this, db);
}

// Takes the fixture so that it can run the command line, and the store as a parameter, so the same
// numbers are demanded of SQLite and of PostgreSQL. A change to HandCountedRuns needs these
// figures counted anew.
void ExpectHandCountedFigures(const ReportCliTest& t, const std::string& db) {
    const Json report = t.Report({"--record", db});
    const Json& total = report["total"];
    EXPECT_EQ(total["runs"], 8);
    EXPECT_EQ(total["units"], 3);
    EXPECT_EQ(total["first_pass"], 1);
    EXPECT_EQ(total["final_pass"], 2);
    // Passed are S1 twice and S2; the defects are S1's first attempt and S5. The missing dongle of
    // S2 and the lost one of S4 are fixture faults, and S3 is refused. An aborted class with no
    // runs is still listed.
    EXPECT_EQ(total["runs_by_class"], Json({{"passed", 3},
                                            {"unit defect", 2},
                                            {"fixture fault", 2},
                                            {"refused", 1},
                                            {"aborted", 0}}));
    // Only units that never had a real attempt: S4 and S3. S2 also had a fixture fault, but its
    // retry made it a counted unit.
    EXPECT_EQ(total["units_apart"], Json({{"fixture fault", 1}, {"refused", 1}, {"aborted", 0}}));
    // Runs and not units are counted here, and fixture faults and refusals are included. The two
    // at st-2's erase step are S4 and S5.
    EXPECT_EQ(report["failures_by_station_and_step"],
              Json::parse(R"([{"station":"st-1","failed_step":"connect","runs":1},
                              {"station":"st-1","failed_step":"program","runs":1},
                              {"station":"st-2","failed_step":"erase","runs":2},
                              {"station":"st-2","failed_step":"identify","runs":1}])"));
    EXPECT_EQ(report["dongles"], Json::parse(R"([{"dongle":"FT1","runs":4,"fixture_faults":1},
                                                 {"dongle":"FT2","runs":4,"fixture_faults":1}])"));

    // S1 counts at st-1, where its first real attempt was.
    const Result csv = t.Cli({"report", "--record", db, "--by", "station", "--format", "csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    // st-1 has four runs and the units S1 and S2. S2 alone passed first time, 1 of 2, and both
    // passed in the end, although S1's last pass was made at st-2.
    EXPECT_NE(csv.out.find("\r\nstation,st-1,,4,2,1,2,0.5000,1.0000,"), std::string::npos)
        << csv.out;
    EXPECT_NE(csv.out.find("\r\ntotal,,,8,3,1,2,0.3333,0.6667,"), std::string::npos) << csv.out;
    const Result table = t.Cli({"report", "--record", db, "--format", "table"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    // Two runs against one unit: S2's fixture fault shows among the runs, but S2 has real attempts
    // too and so isn't a unit "with no other".
    EXPECT_NE(table.out.find("apart: fixture fault 2 runs (1 units with no other), refused 1 run "
                             "(1 units with no other), aborted 0 runs"),
              std::string::npos)
        << table.out;

    // One of three is 33.3 %, under the 40 asked for. The message must appear even with -q.
    const Result below = t.Cli({"report", "--record", db, "--min-yield", "40", "-q"});
    EXPECT_EQ(below.exitCode, 11) << below.err;
    EXPECT_NE(below.err.find("first-pass yield 33.3 % is below --min-yield 40 %"),
              std::string::npos)
        << below.err;
    // 33.3 % meets a minimum of 33, so the exit code is that of a plain report. A minimum no yield
    // could reach, as in the next line, is a mistake in the arguments and gives 2.
    EXPECT_EQ(t.Cli({"report", "--record", db, "--min-yield", "33"}).exitCode, 0);
    EXPECT_EQ(t.Cli({"report", "--record", db, "--min-yield", "1e9"}).exitCode, 2);
}

// The page shows the figures SQL of the test's own gives over the same station database, in its
// text and as Chromium renders it; Chromium draws it: a screenshot is made, and the bars of each
// chart are in it.
TEST_F(ReportCliTest, TheHtmlPageShowsTheFiguresOfSqlAndDrawsItsCharts) {
    const std::string db = Path("station.db");
    CommitRuns(db);
    const Result page = Cli({"report", "--record", db, "--by", "station", "--format", "html"});
    ASSERT_EQ(page.exitCode, 0) << page.err;
    // One station of the sample runs has markup in its name. It must arrive in the page as
    // entities, and the raw name must appear nowhere, or the browser would read it as tags.
    EXPECT_TRUE(Contains(page.out, "&lt;b&gt;st&amp;3&lt;/b&gt;&quot;&#39;")) << "the station";
    EXPECT_FALSE(Contains(page.out, test::kHostileStation));
    ExpectPageFigures(page.out, db, "station", "the page");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Chromium opens it.
    std::ofstream(Path("report.html")) << page.out;

    // By now the page's text has been compared, so without Chromium only the rendering goes
    // unchecked.
    if (!fs::exists("/usr/bin/chromium")) {
        GTEST_SKIP() << "Chromium is not installed (apt-get install chromium)";
    }
    // The time limit turns a hanging browser into a failed command, and the profile directory in
    // the test's folder keeps it away from the user's own profile.
    const auto chromium = [&](const std::string& what) {
        return "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
               "--hide-scrollbars --user-data-dir='" +
               Path("chromium") + "' " + what + " 'file://" + Path("report.html") + "'";
    };
    // The browser's messages go to a separate log, because standard output carries the DOM and has
    // to hold nothing else.
    const std::string dump =
        chromium("--dump-dom") + " >'" + Path("dom.html") + "' 2>'" + Path("chromium.log") + "'";
    ASSERT_EQ(std::system(dump.c_str()), 0) << ReadAll(Path("chromium.log"));
    // Chromium writes the page out anew from its DOM and may use other entities than the page did,
    // plain quotes for example. TextOf brings both to the same text.
    ExpectPageFigures(ReadAll(Path("dom.html")), db, "station", "as Chromium renders it");

    const std::string png = Path("report.png");
    // The window size sets the size of the screenshot, so it has to agree with the width and
    // height expected below.
    const std::string command = chromium("--screenshot='" + png + "' --window-size=1200,2800") +
                                " >'" + Path("chromium.log") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadAll(Path("chromium.log"));
    const Picture picture = ReadPng(png);
    ASSERT_EQ(picture.error, "");
    ASSERT_EQ(picture.width, 1200u);
    ASSERT_EQ(picture.height, 2800u);
    std::map<uint32_t, size_t> colours;
    for (const uint32_t p : picture.pixels) {
        // Counts the pixels of each exact colour. Looking up a colour that doesn't occur gives 0,
        // so a missing bar fails its check below.
        ++colours[p];
    }
    // At most nine tenths may be pure white: of 1200 * 2800 = 3360000 pixels, fewer than 3024000.
    EXPECT_LT(colours[0xFFFFFF], picture.pixels.size() * 9 / 10) << "mostly blank";
    // Text with smoothed edges brings in many mixed colours, while bare bars and background would
    // give only a handful.
    EXPECT_GT(colours.size(), 20u) << "text is drawn with shades";
    // The fill colours of the charts as 0xRRGGBB, matched exactly. A colour changed in the page
    // must be changed here too.
    const struct {
        uint32_t colour;
        const char* what;
    } bars[] = {
        {0x1F5FA8, "first-pass bars"},
        {0x5AAE61, "final bars"},
        {0xC0392B, "failure bars"},
        {0x6B7B8C, "duration histogram"},
    };
    for (const auto& bar : bars) {
        // More than 400 pixels is an area larger than 20 by 20, which is beyond a stray line or
        // edge.
        EXPECT_GT(colours[bar.colour], 400u) << bar.what;
    }
}

// report refuses as history does, with the same exit codes.
TEST_F(ReportCliTest, RefusesAsHistoryDoes) {
    // The two files that exist but can't serve as a station database. s.db and missing.db are
    // never created.
    std::ofstream(Path("runs.jsonl")) << "{}\n";
    std::ofstream(Path("garbage.db")) << "this is not a database, not even close to one\n";
    // Mistakes in the arguments give exit code 2 and a store that can't be read gives 1. The cases
    // with s.db show the order of the checks: the file doesn't exist, yet the bad argument is what
    // gets reported.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
        bool historyToo; // history refuses the same arguments alike
    } cases[] = {
        {{"--record", Path("s.db"), "--by", "week"},
         2,
         "--by takes station, dongle, file, day or target",
         false},
        {{"--record", Path("s.db"), "--format", "xml"},
         2,
         "--format takes table, csv, json or html",
         true},
        {{}, 2, "reads a station database or the line's server", true},
        {{"--record", Path("runs.jsonl")}, 2, "(JSON lines are read with any JSON tool)", true},
        {{"--record", Path("garbage.db")}, 1, "cannot be read", true},
        {{"--record", Path("missing.db")}, 1, "cannot be read", true},
        {{"--record", Path("s.db"), "--since", "2026-02-30"}, 2, "--since takes a UTC time", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "report");
        const Result r = Cli(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << args[1] << " " << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
        // A refusal writes to standard error only, so a script that reads the output gets nothing
        // instead of half a report.
        EXPECT_EQ(r.out, "");
        // Only the exit code is compared for history, not its wording.
        if (c.historyToo) {
            args[0] = "history";
            const Result h = Cli(args);
            EXPECT_EQ(h.exitCode, r.exitCode) << h.err;
        }
    }
    // The words only report knows are history's mistakes.
    for (const auto& [args, says] :
         {std::pair{std::vector<std::string>{"history", "--by", "day"}, "--by applies to report"},
          std::pair{std::vector<std::string>{"history", "--format", "html"},
                    "--format html applies to report only"}}) {
        // No record is named here, so the message shows that the word is refused for itself and
        // not because the store is missing.
        const Result h = Cli(args);
        EXPECT_EQ(h.exitCode, 2);
        EXPECT_TRUE(Contains(h.err, says)) << h.err;
    }
}

// The hand-counted line over the line's server: the same figures in every format, and the line's
// unit view counts its units as the report does.
TEST_F(ReportCliTest, TheHandCountedFiguresHoldOverTheLinesServer) {
    QUILL_SHARED_SERVER(server);
    // Database and role names carry the test's tag, since the server is shared with other tests.
    const std::string db = "hand_" + tag_;
    const std::string station = "hst_" + tag_, auditor = "hau_" + tag_;
    test::OwnDatabase own(server, db);
    ASSERT_EQ(own.Error(), "");
    // Removes the roles when the test ends, also when an ASSERT ends it early. It is declared
    // after `own`, so it is destroyed first, while the database still exists. DROP OWNED has to
    // come before DROP ROLE, because PostgreSQL won't drop a role that still owns objects or holds
    // privileges.
    struct Roles {
        std::string admin, names;
        ~Roles() { test::Exec(admin, "DROP OWNED BY " + names + "; DROP ROLE " + names); }
    } roles{own.Uri(), station + ", " + auditor};
    const Env passwords = {{"QUILL_STATION_PASSWORD", "st-Pass_9"},
                           {"QUILL_AUDITOR_PASSWORD", "au-Pass_9"}};
    const Result made = Cli(
        {"line-setup", "--record", own.Uri(), "--station-role", station, "--auditor-role", auditor},
        passwords);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string stationUri = As(own.Uri(), station, "st-Pass_9", db);
    const std::string auditorUri = As(own.Uri(), auditor, "au-Pass_9", db);
    for (const RunRecord& record : HandCountedRuns()) {
        ASSERT_FALSE(records::Commit(record, {stationUri}, Path("outbox.db")).failed);
    }
    // Sends on whatever the commits left in the outbox, so that the server has all eight runs
    // before anything is counted. An empty return means no error.
    ASSERT_EQ(ForwardOutbox(stationUri, Path("outbox.db")), "");
    // Read as the auditor, which shows that this role's rights are enough for report in each
    // format.
    ExpectHandCountedFigures(*this, auditorUri);
    const auto units = PgRows(auditorUri, "SELECT count(*), count(*) FILTER (WHERE first_pass), "
                                          "count(*) FILTER (WHERE final_pass) FROM run_units");
    ASSERT_EQ(units.size(), 1u);
    // The same three units, one first pass and two final passes as in the report, here counted by
    // the view itself.
    EXPECT_EQ(units[0], (std::vector<Key>{"3", "1", "2"}));
}

// The line's views, made by line-setup, give the figures report gives over the same runs, and the
// auditor reads them but cannot change them.
TEST_F(ReportCliTest, TheLinesViewsGiveTheReportsFigures) {
    QUILL_SHARED_SERVER(server);
    const std::string db = "report_" + tag_;
    const std::string station = "rst_" + tag_, auditor = "rau_" + tag_;
    test::OwnDatabase own(server, db);
    ASSERT_EQ(own.Error(), "");
    // Declared after the database so that its destructor runs while the database is still there,
    // as DROP OWNED works inside the database it is connected to.
    struct Roles {
        std::string admin, names;
        ~Roles() { test::Exec(admin, "DROP OWNED BY " + names + "; DROP ROLE " + names); }
    } roles{own.Uri(), station + ", " + auditor};
    const Env passwords = {{"QUILL_STATION_PASSWORD", "st-Pass_9"},
                           {"QUILL_AUDITOR_PASSWORD", "au-Pass_9"}};
    const std::vector<std::string> setup = {
        "line-setup", "--record", own.Uri(), "--station-role", station, "--auditor-role", auditor};
    const Result made = Cli(setup, passwords);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(Contains(made.out, "made the view run_yield_daily")) << made.out;
    // A second run of the same setup must find everything in place and change nothing, so it can
    // be repeated on a line already in use.
    const Result again = Cli(setup, passwords);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(Contains(again.out, "nothing changed")) << again.out;

    const std::string stationUri = As(own.Uri(), station, "st-Pass_9", db);
    const std::string auditorUri = As(own.Uri(), auditor, "au-Pass_9", db);
    CommitRuns(stationUri);
    ASSERT_EQ(ForwardOutbox(stationUri, Path("outbox.db")), "");

    // By day: the four daily views against the report's day groups.
    const std::map<Key, Json> days = Groups(Report({"--record", auditorUri, "--by", "day"}));
    // Guards against comparing too little: the sample runs have to spread over at least five days.
    ASSERT_GE(days.size(), 5u);
    // Put together from the four views under the same day key, then compared with the report as if
    // it had come from SqlFigures.
    std::map<Key, Expected> views;
    for (const auto& row :
         PgRows(auditorUri, "SELECT day::text, units, first_pass, final_pass, "
                            "first_pass_yield, final_yield FROM run_yield_daily")) {
        Expected& e = views[row[0]];
        e.units = Number(row[1]);
        e.firstPass = Number(row[2]);
        e.finalPass = Number(row[3]);
        // The views give unrounded yields, so the tolerance is far tighter than the one used for
        // the report's rounded figures.
        EXPECT_NEAR(std::stod(*row[4]), static_cast<double>(e.firstPass) / e.units, 1e-12);
        EXPECT_NEAR(std::stod(*row[5]), static_cast<double>(e.finalPass) / e.units, 1e-12);
    }
    for (const auto& row :
         PgRows(auditorUri, "SELECT day::text, result, runs FROM run_results_daily")) {
        views[row[0]].results[*row[1]] = Number(row[2]);
        // This view has one row per day and result. The day's runs, and its failed runs below, are
        // therefore sums over those rows.
        views[row[0]].runs += Number(row[2]);
        if (*row[1] != "ok" && *row[1] != "aborted") {
            views[row[0]].failed += Number(row[2]);
        }
    }
    for (const auto& row :
         PgRows(auditorUri, "SELECT day::text, failed_step, runs FROM run_failures_by_step")) {
        views[row[0]].steps[*row[1]] = Number(row[2]);
    }
    for (const auto& row : PgRows(auditorUri, "SELECT day::text, runs, median_s::text, p95_s::text "
                                              "FROM run_duration_daily")) {
        // Days that have no row in this view keep timed at 0 and no median, which the report must
        // then match with nulls.
        Expected& e = views[row[0]];
        e.timed = Number(row[1]);
        e.median = std::stod(*row[2]);
        e.p95 = std::stod(*row[3]);
    }
    // Same number of days, and each day of the views found in the report below, so neither side
    // has a day of its own.
    ASSERT_EQ(views.size(), days.size());
    for (const auto& [day, figures] : views) {
        ASSERT_TRUE(days.count(day)) << day.value_or("(none)");
        ExpectFigures(days.at(day), figures, "day " + day.value_or("(none)"));
    }

    // By the unit's other places: run_units grouped as a dashboard would.
    for (const auto& [by, column] : {std::pair{"station", "station"},
                                     {"dongle", "dongle"},
                                     {"file", "hex_sha256"},
                                     {"target", "target"}}) {
        // The option's name and the view's column differ for "file", which is why the two are
        // listed as pairs.
        const std::map<Key, Json> groups = Groups(Report({"--record", auditorUri, "--by", by}));
        // Counts the view's groups, to be compared below with the report's groups that have units.
        // Without it, a group missing from the view would go unnoticed, as the loop only walks
        // rows the view returns.
        size_t seen = 0;
        for (const auto& row : PgRows(auditorUri, std::string("SELECT ") + column +
                                                      ", count(*), count(*) FILTER (WHERE "
                                                      "first_pass), count(*) FILTER (WHERE "
                                                      "final_pass) FROM run_units GROUP BY 1")) {
            ASSERT_TRUE(groups.count(row[0])) << by << " " << row[0].value_or("(none)");
            const Json& g = groups.at(row[0]);
            EXPECT_EQ(g["units"].get<size_t>(), Number(row[1])) << by;
            EXPECT_EQ(g["first_pass"].get<size_t>(), Number(row[2])) << by;
            EXPECT_EQ(g["final_pass"].get<size_t>(), Number(row[3])) << by;
            ++seen;
        }
        // A group of runs whose units all started elsewhere has no row in run_units.
        size_t withUnits = 0;
        // Groups with runs but no units are left out of this count, as the view has one row per
        // unit and so can't show them.
        for (const auto& [key, g] : groups) {
            withUnits += g["units"].get<size_t>() > 0 ? 1 : 0;
        }
        EXPECT_EQ(seen, withUnits) << by;
    }

    // The views are the admin's: neither the auditor nor a station can change them.
    for (const std::string& uri : {auditorUri, stationUri}) {
        // Three ways to tamper with a view, removing it, redefining it and merely commenting on
        // it, each tried as both roles.
        for (const char* sql : {"DROP VIEW run_units CASCADE",
                                "CREATE OR REPLACE VIEW run_yield_daily AS SELECT * FROM "
                                "run_yield_daily",
                                "COMMENT ON VIEW run_units IS 'x'"}) {
            // Exec returns the error text, so an empty string means that the statement went
            // through, and the check fails with "allowed".
            const std::string error = test::Exec(uri, sql);
            EXPECT_TRUE(Contains(error, "must be owner") || Contains(error, "permission denied"))
                << sql << " -> " << (error.empty() ? "allowed" : error);
        }
    }
    // Asked after the attempts above, so it also shows that the view is still there and still
    // agrees with the report's total.
    EXPECT_EQ(PgRows(auditorUri, "SELECT count(*) FROM run_units")[0][0],
              std::to_string(Report({"--record", auditorUri})["total"]["units"].get<size_t>()));
}

} // namespace
} // namespace quill::records
