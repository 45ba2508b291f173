// TF35 CSV in both layouts: the current table with its start sets and metadata patch, the
// historical Android layout rewritten to canonical CSV, and the layout choice.

#include "base/le_bytes.hpp"
#include "imports/csv/tf35_csv.hpp"
#include "imports/road/csv_text.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using json::Value;
using Keys = std::vector<std::string>;

std::vector<uint8_t> tf35_bytes_of(std::string_view tf35_text) { return std::vector<uint8_t>(tf35_text.begin(), tf35_text.end()); }

std::string tf35_text(const Value& v) { return json::to_text(v); }

// A missing key reads as the bare text <absent>. A JSON string is written with its quotes, so no
// value in the document can be mistaken for it, and one EXPECT_EQ covers both the presence and the
// content of a key.
std::string tf35_meta_text(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v == nullptr ? "<absent>" : tf35_text(*v);
}

Result<NativeImportParseResult> tf35(std::string_view source) {
    return parse_tf35_csv_import(tf35_bytes_of(source), "tf35.csv", std::nullopt);
}

// Folds success and failure into one string, so a failing import can be checked in one line. An
// import that unexpectedly succeeds shows up as "ok" against the expected message.
std::string outcome(std::string_view source) {
    auto r = tf35(source);
    return r ? std::string("ok") : r.error();
}

// Fourteen columns, in the order that row() fills them. TimeToGun has to stay last, because one
// test cuts it off the end of this string.
constexpr const char* kCurrentHeader =
    "ISODateTimeUTC,Lat,Lon,BSP,TWS,TWD,Heading,HeightPort,HeightStbd,PortLat,PortLon,StbdLat,StbdLon,TimeToGun";

// A current-layout row at `time` with the line ends and the time to the gun.
std::string row(const char* time, const char* gun, const char* ends = "10,30,20,40") {
    // `ends` stands for four cells (port lat, port lon, stbd lat, stbd lon), so it needs exactly
    // three commas. `gun` is in seconds and is pasted in as it is: an empty string gives an empty
    // cell, and a caller that wants quotes brings its own.
    return std::string(time) + ",45.5,5.5,12,14,210,95,0.4,0.6," + ends + "," + gun + "\n";
}

// The start sets of a current-layout text through the metadata patch.
Value patch_of(const std::string& source) {
    // Runs the same steps by hand as a reader would: lines, header line, keys, patch. The header
    // is dereferenced without a check, so `source` must contain a header line.
    const TextLines lines(source);
    const std::optional<std::size_t> header = find_csv_header_line(lines);
    return tf35_metadata_patch(lines, *header, tf35_header_keys(split_csv_line(lines[*header])));
}

// In the column list BSP comes out as sog and Heading as cog. Time, latitude, longitude and
// TimeToGun are not in that list.
TEST(Tf35Csv, CurrentLayoutColumnsAndMetadata) {
    const std::string source = std::string("# TF35 log\n") + kCurrentHeader + "\n" +
                               row("2024-05-01T10:00:00Z", "") + row("2024-05-01T10:00:01Z", "");
    auto r = tf35(source);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);
    // The start-line ends never become value columns; the other columns do.
    EXPECT_EQ(r->schema_columns, (Keys{"sog", "tws", "twd", "cog", "heightport", "heightstbd"}));
    EXPECT_EQ(tf35_meta_text(r->meta, "isTf35Csv"), "true");
    EXPECT_EQ(tf35_meta_text(r->meta, "csvProviderId"), R"("tf35-csv")");
    EXPECT_EQ(tf35_meta_text(r->meta, "sailingClass"), R"("TF35")");
    // The registry patches do not depend on the header: heightww and heightlw are listed although
    // this file has only the port and stbd heights. The comparison is on text, so it also pins the
    // order of the entries and of their keys.
    EXPECT_EQ(tf35_meta_text(r->meta, "valueRegistryPatches"),
              R"([{"key":"heightport","patch":{"abbreviation":"Height Port","digitsshow":"2","showname":"Height Port",)"
              R"("units":"m"}},{"key":"heightstbd","patch":{"abbreviation":"Height Stbd","digitsshow":"2",)"
              R"("showname":"Height Stbd","units":"m"}},{"key":"heightww","patch":{"abbreviation":"Height WW",)"
              R"("digitsshow":"2","showname":"Height WW","units":"m"}},{"key":"heightlw","patch":)"
              R"({"abbreviation":"Height LW","digitsshow":"2","showname":"Height LW","units":"m"}}])");
    // Every time-to-gun cell is empty: the sets document is there, with no set.
    EXPECT_EQ(tf35_meta_text(r->meta, "vkxStartEvents"), R"({"defaultStartSet":null,"manual":[],"raceSense":[]})");
    // With no start set there is no start time to report, and the key is left out rather than
    // written as null.
    EXPECT_EQ(tf35_meta_text(r->meta, "raceStartTime"), "<absent>");
    // Line indexes count from 0 and include comment lines, so the header behind one "#" line has
    // index 1.
    EXPECT_EQ(tf35_meta_text(r->diagnostics, "headerLineIndex"), "1");

    // Without a time-to-gun column: the default patch alone.
    std::string header = kCurrentHeader;
    header.resize(header.size() - std::string(",TimeToGun").size());
    auto plain = tf35(header + "\n2024-05-01T10:00:00Z,45.5,5.5,12,14,210,95,0.4,0.6,10,30,20,40\n");
    ASSERT_TRUE(plain) << plain.error();
    // Compare with the file above: a TimeToGun column with empty cells gives a sets document
    // without sets, while a missing column gives no document at all.
    EXPECT_EQ(tf35_meta_text(plain->meta, "vkxStartEvents"), "<absent>");
    EXPECT_EQ(tf35_text(tf35_default_metadata_patch()),
              R"({"sailingClass":"TF35","valueRegistryPatches":)" + tf35_text(tf35_value_registry_patches()) + "}");
}

TEST(Tf35Csv, CurrentLayoutFailures) {
    EXPECT_EQ(outcome(""), "TF35 CSV import bytes are empty.");
    // Comment lines, an empty line and a line of spaces are all passed over in the search for the
    // header, which leaves nothing to find.
    EXPECT_EQ(outcome("# a\n\n  \n#b"), "TF35 CSV header row not found.");
    std::string no_twd = kCurrentHeader;
    no_twd.replace(no_twd.find(",TWD"), 4, "");
    EXPECT_EQ(outcome(no_twd + "\n"), "CSV is not TF35 CSV: missing TF35 column signature.");
    std::string semicolons = kCurrentHeader;
    // The current layout is split at commas only, so the same names joined by semicolons do not
    // give the signature. The historical layout does accept semicolons.
    for (char& c : semicolons) c = c == ',' ? ';' : c;
    EXPECT_EQ(outcome(semicolons + "\n"), "CSV is not TF35 CSV: missing TF35 column signature.");
    // The header is accepted here and the only row fails on its time. The message counts it under
    // the invalid rows, not under the out-of-range ones, since latitude 1 and longitude 1 are in
    // range.
    EXPECT_EQ(outcome(std::string(kCurrentHeader) + "\nnot a time,1,1,1,1,1,1,1,1,1,1,1,1,1\n"),
              "TF35 CSV has no valid rows: invalid time/lat/lon rows=1, out-of-range lat/lon rows=0.");
    // A data cell that reads as an "es_in_" key makes the whole file historical.
    EXPECT_EQ(outcome(std::string(kCurrentHeader) + "\n2024-05-01T10:00:00Z,45,5,1,1,1,1,1,1,1,1,1,1,ES In Gear\n"),
              "Historical TF35 CSV header row was not found.");
    // Counter-check: the unedited header does carry the signature, so the two signature failures
    // above come from the edits made to it.
    EXPECT_TRUE(has_tf35_columns(tf35_header_keys(split_csv_line(kCurrentHeader))));
}

// Rows that lead to the same start time collapse into one set, taken from the row nearest to that
// start. Each competing row has its own line ends, so the coordinates in the result tell which row
// was chosen.
TEST(Tf35Csv, StartSetsSnapAndNearestRow) {
    std::string source = std::string(kCurrentHeader) + "\n";
    // Gun 10:06:02.500 (2,500 ms after the minute): kept to the millisecond; it comes first in the file.
    source += row("2024-05-01T10:05:00Z", "62.5", "11,31,21,41");
    // Gun 10:01:01.500 snaps to 10:01:00. Offsets 60 s, 30 s, then two rows 1 s away: the earlier wins.
    source += row("2024-05-01T10:00:00Z", "61.5", "1,1,1,1");
    source += row("2024-05-01T10:00:30Z", "\" 31.5 \"", "2,2,2,2");
    // Row time 10:00:59 plus 2.5 s is again 10:01:01.500, which snaps to 10:01:00 and leaves this
    // row 1 s before the start. It uses the default ends 10,30,20,40, and those are what the first
    // set must show.
    source += row("2024-05-01T10:00:59Z", "2.5");
    source += row("2024-05-01T10:01:01Z", "0.5", "3,3,3,3");
    // Skipped: an end at (0, 0), a latitude of 91, a gun beyond the 64-bit range, an infinite gun,
    // text in the gun cell, a bad row time, a short row.
    source += row("2024-05-01T10:01:00Z", "0", "0,0,20,40");
    // This row and the one before it stand exactly at 10:01:00 with a gun of 0. If either were let
    // through, it would be 0 s from the start and would replace the expected row of the first set.
    source += row("2024-05-01T10:01:00Z", "0", "10,30,91,40");
    source += row("2024-05-01T10:01:00Z", "1e300");
    // 1e308 seconds is still a finite double, but the same span in milliseconds, 1e311, is beyond
    // the range of a double and becomes infinite.
    source += row("2024-05-01T10:01:00Z", "1e308");
    source += row("2024-05-01T10:01:00Z", "soon");
    source += row("never", "0");
    source += "2024-05-01T10:01:00Z,45.5,5.5\n\n";

    const Value patch = patch_of(source);
    const Value& events = *patch.find("vkxStartEvents");
    const json::Array& sets = events.find("raceSense")->as_array();
    // Two sets from five usable rows. They are ordered by start time and not by place in the file:
    // the 10:06:02.500 start is written first but comes second here.
    ASSERT_EQ(sets.size(), 2u);
    // Both `ts` values are the time of the chosen row, 10:00:59, and the offsets are start time
    // minus row time: 1714557660000 - 1714557659000 = 1000. The midpoint is the plain mean of the
    // ends, (10 + 20) / 2 and (30 + 40) / 2.
    EXPECT_EQ(tf35_text(sets[0]),
              R"({"midpoint":{"lat":15.0,"lon":35.0},"offsetsMs":{"port":1000.0,"stbd":1000.0},)"
              R"("port":{"lat":10.0,"lon":30.0,"side":"port","ts":1714557659000},"sourceMode":"tf35",)"
              R"("startTime":1714557660000,"stbd":{"lat":20.0,"lon":40.0,"side":"stbd","ts":1714557659000}})");
    EXPECT_EQ(tf35_text(*sets[1].find("startTime")), "1714557962500");
    // Row time 10:05:00 to start 10:06:02.500 is 62,500 ms. Nothing was snapped, so the offset
    // equals the gun cell.
    EXPECT_EQ(tf35_text(*sets[1].find("offsetsMs")), R"({"port":62500.0,"stbd":62500.0})");
    // The default is the earliest set. The race start time and the four line-end keys checked
    // below repeat its values at the top level of the patch.
    EXPECT_EQ(tf35_text(*events.find("defaultStartSet")), tf35_text(sets[0]));
    EXPECT_EQ(tf35_text(*events.find("manual")), "[]");
    EXPECT_EQ(events.find("events"), nullptr);
    EXPECT_EQ(tf35_meta_text(patch, "raceStartTime"), "1714557660000");
    EXPECT_EQ(tf35_meta_text(patch, "portStartLat"), "10.0");
    EXPECT_EQ(tf35_meta_text(patch, "portStartLon"), "30.0");
    EXPECT_EQ(tf35_meta_text(patch, "stbdStartLat"), "20.0");
    EXPECT_EQ(tf35_meta_text(patch, "stbdStartLon"), "40.0");

    // Through the reader the sets land in the log metadata.
    auto r = tf35(source);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tf35_meta_text(r->meta, "vkxStartEvents"), tf35_text(events));
    EXPECT_EQ(tf35_meta_text(r->meta, "raceStartTime"), "1714557660000");
}

TEST(Tf35Csv, StartTimeRounding) {
    // `time` is ISO text or epoch milliseconds and `gun` is in seconds. `offset` is the JSON text
    // of start minus row time; it is written as a double, hence the ".0" that the start time
    // lacks.
    struct Case {
        const char* time;
        const char* gun;
        int64_t start;
        const char* offset;
    };
    // The start is row time plus gun, and it moves to the full minute when at most 2,000 ms away
    // on either side. A gun of -1.5 gives 09:59:58.500, which snaps forward to 10:00:00. The last
    // two cases lie 3 s after the minute, outside that window, so the rounding stays visible.
    // 3.0625 s is exactly 3,062.5 ms, and 3063 rules out rounding halves to even, which would give
    // 3062.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", "58.0", 1714557660000, "60000.0"},     // 2,000 ms before the minute snaps
        {"2024-05-01T10:00:00Z", "57.999", 1714557657999, "57999.0"},   // just beyond
        {"2024-05-01T10:00:59.200Z", "0", 1714557660000, "800.0"},      // 800 ms before its start time
        {"2024-05-01T10:00:00Z", "-1.5", 1714557600000, "0.0"},         // a gun in the past
        {"2024-05-01T10:00:00Z", "3.0004", 1714557603000, "3000.0"},    // 3,000.4 ms: the nearest millisecond
        {"1714557600000", "3.0625", 1714557603063, "3063.0"},           // halves away from zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.time) + " " + c.gun);
        // Each case is a file of its own, so its single row cannot merge with the row of another
        // case.
        const Value patch = patch_of(std::string(kCurrentHeader) + "\n" + row(c.time, c.gun));
        const json::Array& sets = patch.find("vkxStartEvents")->find("raceSense")->as_array();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(tf35_text(*sets[0].find("startTime")), std::to_string(c.start));
        EXPECT_EQ(tf35_text(*sets[0].find("offsetsMs")->find("port")), c.offset);
    }
}

TEST(Tf35Csv, HistoricalLayout) {
    const std::string source =
        "# Android TF35 logger\n"
        "# session 4\n"
        "Date;Hour;ES_IN_GPS_RMC_Latitude;ES_IN_GPS_RMC_Longitude;ES_IN_GPS_RMC_SOG;ES_IN_GPS_RMC_COG_T;"
        "ES_IN_AHRS_Trim;ES_IN_AHRS_Heel;ES_IN_Wind_TWS\n"
        "01/05/2024;10:00:00;45.5;5.5;6.5;90;1.5;10;12\n"
        "\n"
        "01/05/2024;10:00:01.500;45.6;5.6;6.6;91;1.6;11;13\n"
        "01/05/2024\n";
    auto r = tf35(source);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);
    // 01/05/2024 is read day first: 1714557600000 is 1 May 2024, 10:00:00 UTC. Date and Hour are
    // joined into one time in epoch milliseconds, and the fraction of the second row survives as
    // 500 ms.
    EXPECT_EQ(*read_le<double>(r->core_columns.ts, 0), 1714557600000.0);
    EXPECT_EQ(*read_le<double>(r->core_columns.ts, 1), 1714557601500.0);
    // Known logger names map to common keys, such as ES_IN_AHRS_Trim to pitch. ES_IN_Wind_TWS just
    // loses its prefix and becomes wind_tws.
    EXPECT_EQ(r->schema_columns, (Keys{"sog", "cog", "pitch", "heel", "wind_tws"}));
    EXPECT_EQ(tf35_meta_text(r->diagnostics, "sourceHeaderLineIndex"), "2");
    // The row that holds only a date is rewritten and counted here, but it has no position and so
    // is not among the two imported rows. The blank line is not counted.
    EXPECT_EQ(tf35_meta_text(r->diagnostics, "canonicalizedRows"), "3");
    EXPECT_EQ(tf35_meta_text(r->diagnostics, "sourceDelimiter"), R"(";")");
    EXPECT_EQ(tf35_meta_text(r->diagnostics, "historicalAndroidTf35"), "true");
    EXPECT_EQ(tf35_meta_text(r->meta, "sailingClass"), R"("TF35")");
    EXPECT_EQ(tf35_meta_text(r->meta, "isTf35Csv"), "true");
    EXPECT_EQ(tf35_meta_text(r->meta, "vkxStartEvents"), "<absent>");

    // A field "es_in_" normalises to "es_in", which keeps its key.
    EXPECT_EQ(historical_tf35_header_keys({"Date", "es_in_ahrs_heel", "ES_IN_Foo", "es_in_", "hour", "Other"}),
              (Keys{"timestamp", "heel", "foo", "es_in", "hour", "other"}));
    // Tabs.
    auto tabs = tf35("Date\tHour\tes_in_gps_rmc_latitude\tes_in_gps_rmc_longitude\n20240501\t10:00:00\t45\t5\n");
    // Success also shows that the compact date 20240501 is understood, because a file without a
    // valid row is an error.
    ASSERT_TRUE(tabs) << tabs.error();
    EXPECT_EQ(tf35_meta_text(tabs->diagnostics, "sourceDelimiter"), "\"\\t\"");
}

TEST(Tf35Csv, HistoricalLayoutFailures) {
    // In the first two cases the "es_in_" text stands only in a comment line. That is enough to
    // choose the historical layout, but not to serve as its header. The next three headers lack
    // one required item each. The last has all of them and no data, so it fails on the row count
    // with both counters at 0.
    const std::pair<const char*, const char*> cases[] = {
        {"# es_in_gps\nx,y\n", "Historical TF35 CSV header row was not found."},
        {"# es_in_gps_rmc_latitude\nx\n", "Historical TF35 CSV header row was not found."},
        {"Hour,es_in_gps_rmc_latitude,es_in_gps_rmc_longitude\n", "Historical TF35 CSV is missing date."},
        {"Date,es_in_gps_rmc_latitude,es_in_gps_rmc_longitude\n", "Historical TF35 CSV is missing hour."},
        {"Date,Hour,es_in_gps_rmc_latitude\n", "Historical TF35 CSV is missing GPS latitude/longitude."},
        {"Date,Hour,es_in_gps_rmc_latitude,es_in_gps_rmc_longitude\n",
         "TF35 CSV has no valid rows: invalid time/lat/lon rows=0, out-of-range lat/lon rows=0."},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(outcome(source), expected) << source;
}

}  // namespace
}  // namespace tillerwise::core::imports
