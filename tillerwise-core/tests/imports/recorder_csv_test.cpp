// Recorder CSV readers built on the CSV result assembly: Sailteck, Vakaros, SailGP (gains, speed
// source, source metadata), RaceBox, B&G (unit conversion, registry patches, file names) and
// WakeLogger (preamble).

#include "base/le_bytes.hpp"
#include "imports/recorder_csv/recorder_csv.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using json::Value;
using Keys = std::vector<std::string>;

// The readers take bytes, not text, so a byte-order mark in a literal reaches them as it would
// from a file.
std::vector<uint8_t> recorder_bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Gives JSON text, where a stored null reads "null" and a missing key "<absent>". The source
// metadata test depends on that difference.
std::string recorder_meta_text(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v == nullptr ? "<absent>" : json::to_text(*v);
}

// The value of a column at a row; NaN when the column is absent.
float value_at(const NativeImportParseResult& r, std::string_view key, std::size_t row) {
    // Names and values are parallel arrays, so the index of the name picks the value column.
    // Repeated names carry a suffix such as "sog_2" and have to be asked for by that name.
    for (std::size_t i = 0; i < r.schema_columns.size(); ++i) {
        if (r.schema_columns[i] == key) return *read_le<float>(r.value_columns[i].bytes, row);
    }
    // NaN equals nothing, so a missing column cannot pass an equality check by accident. It does
    // pass an isnan check, which is why tests also compare the column list.
    return std::nanf("");
}

// Times are held as doubles in milliseconds since the Unix epoch, apart from the float value
// columns. The row must exist.
double time_at(const NativeImportParseResult& r, std::size_t row) { return *read_le<double>(r.core_columns.ts, row); }

// Lets a table hold good and bad inputs side by side, with "ok" or the exact message as the
// expected text.
std::string outcome(const Result<NativeImportParseResult>& r) { return r ? std::string("ok") : r.error(); }

// ---------------------------------------------------------------------------------------------
// Sailteck and Vakaros

TEST(SailteckVakarosCsv, SignaturesAndRenames) {
    // The flag selects which of the two readers gets the text. Keys stay empty for inputs that
    // must fail, since they are not compared then.
    struct Case {
        const char* name;
        bool vakaros;
        std::string text;
        std::string expected;  // "ok" or the message
        Keys keys;
    };
    // Starts with a newline to end the header before it. The fourth value, 6.5, falls under
    // sog_kts in the headers that are accepted, so one speed check serves those cases.
    const std::string row = "\n2024-05-01T10:00:00Z,45.1,5.2,6.5,90,88,1.5,10\n";
    // Accepted headers show the renames: sog_kts to sog, cog_true to cog, hdg_mag or heading_mag
    // to heading, trim to pitch. Output keys keep the file's column order and leave out time and
    // position. Heel is not needed by the first reader, nor a heading by the second, but near
    // misses such as cog_true for cog are refused.
    const Case cases[] = {
        {"sailteck HDG_MAG in capitals", false, "Timestamp,Latitude,Longitude,SOG_kts,COG_true,HDG_MAG,Trim,Heel" + row,
         "ok", {"sog", "cog", "heading", "pitch", "heel"}},
        {"sailteck heading_mag", false, "timestamp,latitude,longitude,sog_kts,cog_true,heading_mag,trim,tws" + row, "ok",
         {"sog", "cog", "heading", "pitch", "tws"}},
        {"sailteck byte-order mark", false,
         "\xEF\xBB\xBFtimestamp,latitude,longitude,sog_kts,cog_true,hdg_mag,trim,heel" + row, "ok",
         {"sog", "cog", "heading", "pitch", "heel"}},
        {"sailteck neither heading", false, "timestamp,latitude,longitude,sog_kts,cog_true,hdg,trim,heel" + row,
         "CSV is not Sailteck CSV: missing Sailteck column signature.", {}},
        {"sailteck pitch for trim", false, "timestamp,latitude,longitude,sog_kts,cog_true,hdg_mag,pitch,heel" + row,
         "CSV is not Sailteck CSV: missing Sailteck column signature.", {}},
        {"sailteck sog for sog_kts", false, "timestamp,latitude,longitude,sog,cog_true,hdg_mag,trim,heel" + row,
         "CSV is not Sailteck CSV: missing Sailteck column signature.", {}},
        {"sailteck semicolons", false, "timestamp;latitude;longitude;sog_kts;cog_true;hdg_mag;trim;heel" + row,
         "CSV is not Sailteck CSV: missing Sailteck column signature.", {}},
        {"vakaros", true, "timestamp,latitude,longitude,sog_kts,cog,hdg_true,heel,trim" + row, "ok",
         {"sog", "cog", "heading", "heel", "pitch"}},
        {"vakaros without a compass", true, "timestamp,latitude,longitude,sog_kts,cog,heel,trim,Tack" + row, "ok",
         {"sog", "cog", "heel", "pitch", "tack"}},
        {"vakaros cog_true", true, "timestamp,latitude,longitude,sog_kts,cog_true,hdg_true,heel,trim" + row,
         "CSV is not Vakaros CSV: missing Vakaros column signature.", {}},
        {"vakaros semicolons", true, "timestamp;latitude;longitude;sog_kts;cog;hdg_true;heel;trim" + row,
         "CSV is not Vakaros CSV: missing Vakaros column signature.", {}},
        {"vakaros empty", true, "", "Vakaros CSV import bytes are empty.", {}},
        {"vakaros comments only", true, "# a\n\n#b\n", "Vakaros CSV header row not found.", {}},
        {"sailteck empty", false, "", "Sailteck CSV import bytes are empty.", {}},
        {"sailteck blank", false, "  \n", "Sailteck CSV header row not found.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.vakaros ? parse_vakaros_csv_import(recorder_bytes_of(c.text), "v.csv", std::nullopt)
                           : parse_sailteck_csv_import(recorder_bytes_of(c.text), "s.csv", std::nullopt);
        ASSERT_EQ(outcome(r), c.expected);
        // The comparison above has already accepted the message, and a failed result has no
        // columns to inspect.
        if (!r) continue;
        EXPECT_EQ(r->schema_columns, c.keys);
        EXPECT_EQ(value_at(*r, "sog", 0), 6.5f);  // knots, unscaled
        EXPECT_EQ(recorder_meta_text(r->meta, c.vakaros ? "isVakarosCsv" : "isSailteckCsv"), "true");
        EXPECT_EQ(recorder_meta_text(r->meta, "csvFormatId"), c.vakaros ? R"("vakaros_csv")" : R"("sailteck_csv")");
        EXPECT_EQ(recorder_meta_text(r->meta, "fileSource"), c.vakaros ? R"("Vakaros CSV")" : R"("Sailteck CSV")");
    }
}

TEST(SailteckVakarosCsv, PreambleCommentsBearingsAndPatch) {
    // Lines count from zero and include comments and blanks, so the header is at index 2. Of the
    // five lines after it, four become rows and the note is counted as skipped.
    const std::string text =
        "# exported\n\n"
        "timestamp,latitude,longitude,sog_kts,cog_true,hdg_mag,trim\n"
        "2024-05-01T10:00:00Z,45.1,5.2,6.5,90,88,1.5\n"
        "# a note between rows\n"
        "1714557601000,45.2,5.3,6.6,91,89,1.6\n"
        "2024-05-01T10:00:02Z,45.3,5.4,1e39,92\n"             // short, and beyond the f32 range
        "2024-05-01T10:00:03Z,45.4,5.5,6.8,93,90,1.8,7,8,9\n";  // longer than the header
    auto r = parse_sailteck_csv_import(recorder_bytes_of(text), "s.csv", Value::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 4u);  // the "#" row after the header is a row without a time
    // This row gives its time as a number, which is taken as milliseconds and equals 10:00:01 UTC,
    // while its neighbours use ISO text.
    EXPECT_EQ(time_at(*r, 1), 1714557601000.0);
    // A float ends near 3.4e38, so 1e39 becomes NaN rather than infinity. The row itself stays,
    // because its time and position are good.
    EXPECT_TRUE(std::isnan(value_at(*r, "sog", 2)));
    // The row stops after its fifth field, so heading and pitch have no text to read. The cog of
    // 92 before the gap is still kept.
    EXPECT_TRUE(std::isnan(value_at(*r, "pitch", 2)));
    EXPECT_EQ(value_at(*r, "cog", 2), 92.0f);
    // Pitch is the seventh field, so 1.8 is read and the surplus 7, 8 and 9 create no columns.
    EXPECT_EQ(value_at(*r, "pitch", 3), 1.8f);
    EXPECT_EQ(r->schema_columns, (Keys{"sog", "cog", "heading", "pitch"}));
    EXPECT_EQ(recorder_meta_text(r->diagnostics, "headerLineIndex"), "2");
    EXPECT_EQ(recorder_meta_text(r->diagnostics, "skippedInvalidCoreRows"), "1");
    // The reference is taken from the original header names, cog_true and hdg_mag. After the
    // renames to cog and heading that information would be gone from the keys.
    EXPECT_EQ(recorder_meta_text(r->meta, "bearingSourceMetadata"),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,)"
              R"("values":[{"key":"cog","reference":"true"},{"key":"heading","reference":"magnetic"}]})");

    auto patched = parse_vakaros_csv_import(
        recorder_bytes_of("timestamp,latitude,longitude,sog_kts,cog,hdg_true,heel,trim\n2024-05-01T10:00:00Z,1,2,3,4,5,6,7\n"),
        "v.csv", json::Value::object());
    ASSERT_TRUE(patched);
    // The provider id is in the meta when the third argument is an empty object rather than no
    // value.
    EXPECT_EQ(recorder_meta_text(patched->meta, "csvProviderId"), R"("vakaros-csv")");
}

// ---------------------------------------------------------------------------------------------
// SailGP

Result<NativeImportParseResult> sailgp(std::string_view text, const GainByKey& gains = {},
                                       std::string_view name = "race.csv") {
    // The default name holds no logging rate, so a test about frequency has to pass its own name.
    return parse_sailgp_csv_import(recorder_bytes_of(text), name, std::nullopt, gains);
}

TEST(SailGpCsv, SpeedOverGroundSource) {
    struct Case {
        const char* header;
        const char* row;
        const char* source;
        Keys keys;
        float sog;
        float sog_2;
    };
    // One knot is 1.852 km/h, so this is 1 / 1.852. The expected values are multiplied in float as
    // well, which lets them be compared for exact equality.
    constexpr float kKmh = 0.5399569869041443f;
    // The cases run down the order of choice: a SOG column is used as it is; else
    // boat_speed_km_h_1 comes before gps_sog_km_h_1, and 36 km/h becomes about 19.44 knots in a
    // sog column added after the file's own. With no source, no sog column is made. An extra
    // BOAT_SPEED column also yields a speed, unscaled, which lands in sog_2 because sog is taken.
    const Case cases[] = {
        {"TIME,LATITUDE_GPS_unk,LONGITUDE_GPS_unk,SOG,BOAT_SPEED_km_h_1", "2024-05-01T10:00:00Z,45,5,7,36",
         R"("sog")", {"sog", "boat_speed_km_h_1"}, 7.0f, std::nanf("")},
        {"TIME,LAT,LON,BOAT_SPEED_km_h_1,GPS_SOG_km_h_1", "2024-05-01T10:00:00Z,45,5,36,30",
         R"("boat_speed_km_h_1")", {"boat_speed_km_h_1", "gps_sog_km_h_1", "sog"}, 36.0f * kKmh, std::nanf("")},
        {"TIME,LAT,LON,GPS_SOG_km_h_1,TRK_RACE_NUM", "2024-05-01T10:00:00Z,45,5,30,3", R"("gps_sog_km_h_1")",
         {"gps_sog_km_h_1", "trk_race_num", "sog"}, 30.0f * kKmh, std::nanf("")},
        {"TIME,LAT,LON,BOAT_SPEED_km_h_1,BOAT_SPEED", "2024-05-01T10:00:00Z,45,5,36,12", R"("boat_speed_km_h_1")",
         {"boat_speed_km_h_1", "boat_speed", "sog", "sog_2"}, 36.0f * kKmh, 12.0f},
        {"TIME,LAT,LON,TRK_RACE_NUM", "2024-05-01T10:00:00Z,45,5,3", "null", {"trk_race_num"}, std::nanf(""),
         std::nanf("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = sailgp(std::string(c.header) + "\n" + c.row + "\n");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->schema_columns, c.keys);
        EXPECT_EQ(recorder_meta_text(r->diagnostics, "sailGpSogSourceKey"), c.source);
        // The unit is reported as knots even in the case where no source was found.
        EXPECT_EQ(recorder_meta_text(r->diagnostics, "sailGpSogUnit"), R"("knots")");
        const float sog = value_at(*r, "sog", 0);
        // NaN marks a case that expects no sog column. It needs isnan, because comparing NaN with
        // itself is false.
        if (std::isnan(c.sog)) {
            EXPECT_TRUE(std::isnan(sog));
        } else {
            EXPECT_EQ(sog, c.sog);
        }
        // NaN here means that no second speed is expected; the column list above has already shown
        // it absent.
        if (!std::isnan(c.sog_2)) {
            EXPECT_EQ(value_at(*r, "sog_2", 0), c.sog_2);
        }
    }
    EXPECT_EQ(value_at(*sailgp("TIME,LAT,LON,BOAT_SPEED_km_h_1\n2024-05-01T10:00:00Z,45,5,36\n"), "boat_speed_km_h_1", 0),
              36.0f);  // km/h columns keep their unit
}

TEST(SailGpCsv, FailuresAndHeader) {
    EXPECT_EQ(outcome(sailgp("")), "SailGP CSV import bytes are empty.");
    EXPECT_EQ(outcome(sailgp("# only\n\n")), "SailGP CSV header row not found.");
    // Time, position and SOG are common to many logs, so they do not identify this format without
    // one of its own column names.
    EXPECT_EQ(outcome(sailgp("TIME,LAT,LON,SOG\n2024-05-01T10:00:00Z,45,5,7\n")),
              "CSV is not SailGP CSV: missing SailGP column signature.");
    // The row fails on its time and is counted under the first reason. With no row left the parse
    // fails, and the message reports both counters.
    EXPECT_EQ(outcome(sailgp("TIME,LAT,LON,TRK_LEG_NUM\nnot a time,45,5,1\n")),
              "SailGP CSV has no valid rows: invalid time/lat/lon rows=1, out-of-range lat/lon rows=0.");
    // A leg number column with the _unk ending is enough to identify the format. Its header comes
    // third, after a comment and a blank line.
    auto r = sailgp("# telemetry\n\nTIME,LAT,LON,TRK_LEG_NUM_unk,COG\n2024-05-01T10:00:00Z,45,5,1,90\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(recorder_meta_text(r->diagnostics, "headerLineIndex"), "2");
    EXPECT_EQ(recorder_meta_text(r->meta, "isSailGpCsv"), "true");
    EXPECT_EQ(recorder_meta_text(r->meta, "csvFormatId"), R"("sailgp")");
    EXPECT_EQ(recorder_meta_text(r->meta, "bearingSourceMetadata"),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,)"
              R"("values":[{"key":"cog","reference":"true"}]})");
    // One marker name suffices, even with no time or position column in the list; the ordinary
    // names on the next line do not.
    EXPECT_TRUE(has_sailgp_columns({"x", "awa_sgp_deg"}));
    EXPECT_FALSE(has_sailgp_columns({"timestamp", "latitude", "longitude", "sog"}));
}

TEST(SailGpCsv, Gains) {
    // Names are normalised before use: spaces become underscores and letters lower case. Entries
    // for time and position, a blank name, a NaN factor and a factor within rounding of 1 are
    // dropped. Two entries reduce to aws_sgp_km_h_1, and the first in map order wins, capitals
    // sorting before small letters, so 0.5 is kept and 4 is not.
    const GainByKey gains = {{"TWS SGP km_h 1", 2.0f}, {"awa_sgp_deg", 1.0000005f}, {"latitude", 2.0f},
                             {"LAT", 3.0f},            {"  ", 4.0f},              {"aws", std::nanf("")},
                             {"AWS_SGP_km_h_1", 0.5f}, {"aws_sgp_km_h_1", 4.0f},  {"Timestamp", 2.0f}};
    const GainByKey kept = filter_sailgp_gains(gains);
    EXPECT_EQ(kept, (GainByKey{{"tws_sgp_km_h_1", 2.0f}, {"aws_sgp_km_h_1", 0.5f}}));  // "AWS..." sorts first
    // The lookup normalises the column name as well, so the spelling in the file's header finds
    // the lower-case entry.
    EXPECT_EQ(sailgp_column_gain(kept, "TWS_SGP_km_h_1"), 2.0f);
    // A column with no kept gain gets 1, which leaves its values as they are.
    EXPECT_EQ(sailgp_column_gain(kept, "awa_sgp_deg"), 1.0f);
    // Expects a name already in lower case: "LAT" is not matched here, although the filter above
    // does drop the gain of that name.
    EXPECT_TRUE(is_core_position_column("lng"));
    EXPECT_FALSE(is_core_position_column("LAT"));

    // The unfiltered gains go in, so this shows the parser filtering them itself: 20 x 2 = 40 and
    // 10 x 0.5 = 5. The angle stays exactly 30, which a factor of 1.0000005 would have changed.
    auto r = sailgp("TIME,LAT,LON,TWS_SGP_km_h_1,AWA_SGP_deg,AWS_SGP_km_h_1\n2024-05-01T10:00:00Z,45,5,20,30,10\n",
                    gains);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(value_at(*r, "tws_sgp_km_h_1", 0), 40.0f);
    EXPECT_EQ(value_at(*r, "awa_sgp_deg", 0), 30.0f);
    EXPECT_EQ(value_at(*r, "aws_sgp_km_h_1", 0), 5.0f);
    // The factor of 3 given for LAT must not reach the position.
    EXPECT_EQ(*read_le<double>(r->core_columns.lat, 0), 45.0);
}

TEST(SailGpCsv, FrequencyFromFileName) {
    // The number must stand directly before "hz" or "s" in either case, so the 3 in "race_3_25Hz"
    // is passed over for 25, and "5khz" is skipped in favour of the later 10. A plus sign and
    // leading zeros are accepted and left out of the result. Zero, a sign without digits and
    // values above 4294967295, the largest 32-bit unsigned number, give nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"race_3_25Hz.csv", "25HZ"}, {"data 1s export.csv", "1HZ"}, {"log-10hz-raw.csv", "10HZ"},
        {"log_0hz.csv", ""},         {"log_+hz.csv", ""},           {"log_-hz.csv", ""},
        {"a_+5hz.csv", "5HZ"},       {"a_007HZ.csv", "7HZ"},        {"a_4294967296hz.csv", ""},
        {"a_4294967295hz.csv", "4294967295HZ"}, {"hz.csv", ""},     {"a_5khz_10hz.csv", "10HZ"},
        {"  Race.25HZ  ", "25HZ"},   {"", ""},                      {"runs/race_3_25Hz.csv", "25HZ"},
    };
    for (const auto& [name, expected] : cases) {
        // An absent result is turned into an empty string, which is how the table marks names
        // without a rate.
        EXPECT_EQ(sailgp_frequency_from_file_name(name).value_or(""), expected) << name;
    }
}

TEST(SailGpCsv, SourceMetadata) {
    // Values are spread over the rows on purpose. The first row ends after the race number, the
    // second fills some fields and leaves others blank, and the later rows supply what is still
    // missing along with values that must be ignored.
    const std::string text =
        "TIME,LAT,LON,TRK_RACE_NUM,BOAT,SESSION_ID,CONFIG_ID,PERFORMANCE_POLAR_ID,WING_CONFIG_unk,"
        "POLAR_SELECTION_unk,MD4_SEL_DB_unk,MD4_SEL_RUD_unk,VENUE\n"
        "2024-05-01T10:00:00Z,45,5,1\n"
        "2024-05-01T10:00:01Z,45,5,1,, S-7 ,cfg,,2.5,-2.5,abc,1e19\n"
        "\n"
        "2024-05-01T10:00:02Z,45,5,1,,S-8,other,polar-2,9,9,9,9,Sydney\n"
        "2024-05-01T10:00:03Z,45,5,1,GBR,x,x,x,x,x,x,x,x\n";
    auto r = sailgp(text, {}, "race_3_25Hz.csv");
    ASSERT_TRUE(r) << r.error();
    // For each field the first non-blank cell counts: S-7 is trimmed and beats S-8, while polar-2,
    // Sydney and GBR come from later rows. Numbers round halves away from zero, 2.5 to 3 and -2.5
    // to -3. The board cell "abc" is that column's first text, so it gives null, and the 9 below
    // it is not tried. There is no session type column, hence null.
    EXPECT_EQ(recorder_meta_text(r->meta, "sailGpSourceMeta"),
              R"({"boardSelectionNumber":null,"configId":"cfg","frequency":"25HZ","performancePolarId":"polar-2",)"
              R"("polarSelectionNumber":-3,"rudderSelectionNumber":null,"sessionId":"S-7","sessionType":null,)"
              R"("team":"GBR","venue":"Sydney","wingConfigNumber":3})");
    EXPECT_EQ(recorder_meta_text(r->meta, "sailGpBoatColumnPresent"), "true");
    EXPECT_EQ(recorder_meta_text(r->meta, "sailGpConfigId"), R"("cfg")");
    EXPECT_EQ(recorder_meta_text(r->meta, "sailGpPerformancePolarId"), R"("polar-2")");
    EXPECT_EQ(recorder_meta_text(r->meta, "sailGpWingConfigNumber"), "3");
    EXPECT_EQ(recorder_meta_text(r->meta, "sailGpBoardSelectionNumber"), "<absent>");  // null entries are not written
    EXPECT_EQ(recorder_meta_text(r->meta, "sailGpRudderSelectionNumber"), "<absent>");  // 1e19 does not fit 64 bits

    // The boat column exists but its only cell is blank, so presence is true while the team is
    // null. The file name has a sign but no digits, so the frequency is null too.
    auto bare = sailgp("TIME,LAT,LON,TRK_RACE_NUM,boat\n2024-05-01T10:00:00Z,45,5,1,\n", {}, "log_+hz.csv");
    ASSERT_TRUE(bare);
    EXPECT_EQ(recorder_meta_text(bare->meta, "sailGpBoatColumnPresent"), "true");
    EXPECT_EQ(recorder_meta_text(*bare->meta.find("sailGpSourceMeta"), "team"), "null");
    EXPECT_EQ(recorder_meta_text(*bare->meta.find("sailGpSourceMeta"), "frequency"), "null");
    auto no_boat = sailgp("TIME,LAT,LON,TRK_RACE_NUM\n2024-05-01T10:00:00Z,45,5,1\n");
    EXPECT_EQ(recorder_meta_text(no_boat->meta, "sailGpBoatColumnPresent"), "false");
}

// ---------------------------------------------------------------------------------------------
// RaceBox

TEST(RaceBoxCsv, SignatureAndHeaderSearch) {
    // The units in brackets and the GPS prefix have to be stripped before these names are
    // recognised as position columns.
    const std::string header = "Record,Time,GPS Latitude (deg),GPS Longitude (deg),Speed,Heading\n";
    // The second row has a dotted day-first date, so both date styles go through the same column.
    const std::string rows = "1,2024-05-01T10:00:00Z,45.5,5.5,36,90\n2,01.05.2024 10:00:01,45.6,5.6,18,91\n";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
        const char* skipped;
    };
    // The search for the header begins at the signature line, so a signature below the header
    // comes too late, while one inside the header row itself is fine. A signature in a comment
    // does not count. In the first case the signature, date, blank and comment lines come before
    // the header, giving 4.
    const Case cases[] = {
        {"signature before", "RaceBox Data Export\nDate,2024-05-01\n\n# note\n" + header + rows, "ok", "4"},
        {"signature on the header", "Record,Time,Lat,Lon,Speed,RaceBox Mini\n1,2024-05-01T10:00:00Z,45.5,5.5,36,x\n",
         "ok", "0"},
        {"signature after", header + rows + "RaceBox Data Export\n",
         "RaceBox CSV header row not found after RaceBox signature.", ""},
        {"no signature", header + rows, "CSV is not RaceBox CSV: missing RaceBox signature.", ""},
        {"signature without latitude", "RaceBox\nTime,Speed\n1,2\n",
         "RaceBox CSV header row not found after RaceBox signature.", ""},
        {"short racebox key", "racebo\n" + header + rows, "CSV is not RaceBox CSV: missing RaceBox signature.", ""},
        {"comments only", "# RaceBox\n\n", "CSV is not RaceBox CSV: missing RaceBox signature.", ""},
        {"empty", "", "RaceBox CSV import bytes are empty.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_racebox_csv_import(recorder_bytes_of(c.text), "rb.csv", std::nullopt);
        ASSERT_EQ(outcome(r), c.expected);
        if (!r) continue;
        EXPECT_EQ(recorder_meta_text(r->diagnostics, "skippedPreambleRows"), c.skipped);
        // The header's index counts from zero, so it equals the number of lines before it and one
        // expected value serves both fields.
        EXPECT_EQ(recorder_meta_text(r->diagnostics, "headerLineIndex"), c.skipped);
        EXPECT_EQ(recorder_meta_text(r->diagnostics, "imuFusionApplied"), "false");
        EXPECT_EQ(recorder_meta_text(r->diagnostics, "imuFusionStatus"), R"("deferred_no_canonical_motion_owner")");
        EXPECT_EQ(recorder_meta_text(r->meta, "isRaceBoxCsv"), "true");
    }
}

TEST(RaceBoxCsv, KeysAndSpeedUnits) {
    // Speed and SOG both map to sog, and the repeat is left in place at this stage; lng likewise
    // becomes a second longitude.
    EXPECT_EQ(racebox_column_keys({"GPS Latitude (deg)", "GPS Longitude (deg)", "Time", "Speed", "SOG", "lng", "Alt"}),
              (Keys{"latitude", "longitude", "timestamp", "sog", "sog", "longitude", "alt"}));
    // The original names are passed beside the keys because the key sog no longer tells the unit.
    // "Speed" is in km/h and is scaled to knots, "SOG" is left alone, and speed_kmh keeps its
    // unit, as its key is not sog.
    EXPECT_EQ(racebox_speed_scales({"sog", "sog", "speed_kmh"}, {"Speed", "SOG", "Speed km/h"}),
              (std::vector<float>{0.5399569869041443f, 1.0f, 1.0f}));
    auto r = parse_racebox_csv_import(
        recorder_bytes_of("RaceBox\nRecord,Time,Latitude,Longitude,Speed,Heading\n1,2024-05-01T10:00:00Z,45.5,5.5,36,90\n"
                 "2,01.05.2024 10:00:01,45.6,5.6,18,91\n"),
        "rb.csv", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // The file has no cog column, yet one appears after the file's own columns.
    EXPECT_EQ(r->schema_columns, (Keys{"record", "sog", "heading", "cog"}));
    // 36 km/h x 0.53996 is 19.438 knots; the tolerance covers the digits left out of the expected
    // number.
    EXPECT_NEAR(value_at(*r, "sog", 0), 19.438, 1e-3);
    // 01.05.2024 has to be read as 1 May; month first would give 5 January.
    EXPECT_EQ(time_at(*r, 1), 1714557601000.0);  // day-first dotted
    auto sog = parse_racebox_csv_import(
        recorder_bytes_of("RaceBox\nTime,Lat,Lon,SOG\n2024-05-01T10:00:00Z,45.5,5.5,36\n"), "rb.csv", std::nullopt);
    ASSERT_TRUE(sog);
    // The same 36 under a SOG header is not scaled, unlike the Speed column above.
    EXPECT_EQ(value_at(*sog, "sog", 0), 36.0f);
}

// ---------------------------------------------------------------------------------------------
// B&G

TEST(BandGCsv, KeysSignatureAndSuffixes) {
    // A metres-per-second suffix turns into a key ending in _kn, which promises the conversion
    // made later. The (M) marker yields twd_mag for the wind direction but is dropped from the
    // heading.
    EXPECT_EQ(bandg_header_keys({"True Wind Direction (M)", "True Wind Speed (m/s)", "Apparent Wind Speed (m/s)",
                                 "Current Drift (m/s)", "Trim", "Heading (M)", "BowPositionLatitude",
                                 "SOG - Speed Over Ground", "Boat Speed [m/s]", "Depth"}),
              (Keys{"twd_mag", "tws_kn", "aws_kn", "current_drift_kn", "pitch", "heading", "latitude", "sog",
                    "boat_speed_kn", "depth"}));
    struct Sig {
        Keys keys;
        bool ok;
    };
    // Order does not matter, and either twd or twd_mag will do for the wind direction. The second
    // list lacks the apparent wind speed and the fourth a wind direction, so both fail.
    const Sig sigs[] = {
        {{"timestamp", "latitude", "longitude", "sog", "cog", "twd", "tws_kn", "aws_kn"}, true},
        {{"timestamp", "latitude", "longitude", "sog", "cog", "twd", "tws_kn"}, false},
        {{"aws_kn", "timestamp", "latitude", "longitude", "sog", "cog", "twd_mag", "tws_kn"}, true},
        {{"timestamp", "latitude", "longitude", "sog", "cog", "tws_kn", "aws_kn"}, false},
    };
    for (const Sig& s : sigs) EXPECT_EQ(has_bandg_columns(s.keys), s.ok);
    // The unit may be bare, in round or in square brackets, and in either case; the spaces around
    // the remaining name are trimmed.
    const std::pair<const char*, const char*> suffixes[] = {
        {"Speed m/s", "Speed"},     {"Boat speed (M/S)", "Boat speed"}, {" Wind [m/s] ", "Wind"},
        {"Drift(m/s)", "Drift"},    {"(m/s)", ""},                      {"m/s", ""},
        {"Speed", ""},              {"", ""},                           {"Speed  M/S", "Speed"},
    };
    for (const auto& [field, base] : suffixes) {
        // An absent result and an empty one read alike here, so the table does not tell them apart
        // for inputs such as "m/s" with no name.
        EXPECT_EQ(strip_meters_per_second_suffix(field).value_or(""), base) << field;
    }
    // One metre per second is 3600 / 1852 knots, about 1.9438444. The long SOG name is scaled
    // although it shows no unit, while the short "SOG" is taken as knots already. Both have the
    // key sog, so the choice rests on the original name.
    EXPECT_EQ(bandg_scale_factors({"sog", "sog", "tws_kn", "depth"},
                                  {"SOG - Speed Over Ground", "SOG", "Wind (m/s)", "Depth"}),
              (std::vector<float>{1.9438444f, 1.0f, 1.9438444f, 1.0f}));
}

TEST(BandGCsv, ConversionRegistryPatchesAndOrder) {
    // The rows are in reverse time order, and the last header is a second spelling of the true
    // wind speed, so this input exercises sorting and repeated keys together.
    const std::string text =
        "\n# B&G export\n"
        "Timestamp,Latitude,Longitude,SOG,COG,True Wind Direction (M),True Wind Speed (m/s),"
        "Apparent Wind Speed (m/s),Current Drift (m/s),true wind speed m/s\n"
        "2024-05-01T10:00:05Z,45,5,6,90,200,5,6,1,5\n"
        "2024-05-01T10:00:00Z,45,5,6,90,200,10,6,1,5\n";
    auto r = parse_b_and_g_csv_import(recorder_bytes_of(text), "Crew A-12.csv", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // Both wind speed headers reduce to tws_kn, and the later column gets the suffix _2 to keep
    // the keys unique.
    EXPECT_EQ(r->schema_columns, (Keys{"sog", "cog", "twd_mag", "tws_kn", "aws_kn", "current_drift_kn", "tws_kn_2"}));
    EXPECT_EQ(time_at(*r, 0), 1714557600000.0);  // sorted by time
    // This 10 stands in the file's second row. Finding it in row 0 shows that the values moved
    // with their times; otherwise 5 would have been scaled.
    EXPECT_EQ(value_at(*r, "tws_kn", 0), 10.0f * 1.9438444f);
    EXPECT_EQ(value_at(*r, "current_drift_kn", 0), 1.9438444f);
    EXPECT_EQ(value_at(*r, "sog", 0), 6.0f);
    EXPECT_EQ(recorder_meta_text(r->diagnostics, "headerLineIndex"), "2");
    // Counts the rows whose place changed, so swapping two rows gives 2.
    EXPECT_EQ(recorder_meta_text(r->diagnostics, "chronologicallyReorderedRows"), "2");
    // A patch is listed for each column converted from metres per second, the suffixed repeat
    // included, so that its unit reads kn. The drift column also gets display names. The unscaled
    // sog has no entry.
    EXPECT_EQ(recorder_meta_text(r->meta, "valueRegistryPatches"),
              R"([{"key":"tws_kn","patch":{"isspeedvalue":"TRUE","unit":"kn"}},)"
              R"({"key":"aws_kn","patch":{"isspeedvalue":"TRUE","unit":"kn"}},)"
              R"({"key":"current_drift_kn","patch":{"abbreviation":"Current Drift","isspeedvalue":"TRUE",)"
              R"("showname":"Current Drift","unit":"kn"}},)"
              R"({"key":"tws_kn_2","patch":{"isspeedvalue":"TRUE","unit":"kn"}}])");
    // Team and number come from the file name, split at the hyphen: "Crew A-12.csv" gives Crew A
    // and 12.
    EXPECT_EQ(recorder_meta_text(r->meta, "teamName"), R"("Crew A")");
    EXPECT_EQ(recorder_meta_text(r->meta, "boatNumber"), "12");
    EXPECT_EQ(recorder_meta_text(r->meta, "isBAndGCsv"), "true");
    EXPECT_EQ(recorder_meta_text(r->meta, "fileSource"), R"("B&G CSV")");

    auto plain = parse_b_and_g_csv_import(
        recorder_bytes_of("Timestamp,Lat,Lon,SOG,COG,TWD,True Wind Speed,Apparent Wind Speed\n"
                 "2024-05-01T10:00:00Z,45,5,6,90,200,10,6\n"),
        "x.csv",
        std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    // With no unit in the headers nothing is converted, and the list is written empty rather than
    // left out.
    EXPECT_EQ(recorder_meta_text(plain->meta, "valueRegistryPatches"), "[]");
    // The header ends before the apparent wind speed, so the file is refused on its columns before
    // the odd values in its row matter.
    EXPECT_EQ(outcome(parse_b_and_g_csv_import(recorder_bytes_of("Timestamp,Lat,Lon,SOG,COG,TWD,True Wind Speed\n1,2,3,4,5,6,7\n"), "x.csv",
                                               std::nullopt)),
              "CSV is not B&G CSV: missing B&G column signature.");
    EXPECT_EQ(outcome(parse_b_and_g_csv_import({}, "x.csv", std::nullopt)), "B&G CSV import bytes are empty.");
    // One comment line makes the input non-empty, so the failure is about the header and not about
    // missing bytes.
    EXPECT_EQ(outcome(parse_b_and_g_csv_import(recorder_bytes_of("#\n"), "x.csv", std::nullopt)),
              "B&G CSV header row not found.");
}

TEST(BandGCsv, TeamAndBoatFromFileName) {
    const std::string text =
        "Timestamp,Lat,Lon,SOG,COG,TWD,True Wind Speed,Apparent Wind Speed\n2024-05-01T10:00:00Z,45,5,6,90,200,10,6\n";
    // Folders are dropped, spaces around the team are trimmed, and a plus sign or leading zeros
    // are allowed in the number. Zero, four digits, trailing letters or a missing team reject the
    // name. The ending is removed in lower case alone, so in "12.CSV" it stays attached and the
    // number fails; a name without an ending still works.
    const std::pair<const char*, const char*> cases[] = {
        {"Crew A-12.csv", R"("Crew A" 12)"},      {"Crew A-0.csv", "<absent> <absent>"},
        {"Crew A-1234.csv", "<absent> <absent>"}, {"-12.csv", "<absent> <absent>"},
        {"Crew A-12.CSV", "<absent> <absent>"},   {"dir/Crew A-12.csv", R"("Crew A" 12)"},
        {"Team Blue-07.csv", R"("Team Blue" 7)"}, {"x/ Red -+5", R"("Red" 5)"},
        {"Red-+", "<absent> <absent>"},           {"Red-1a.csv", "<absent> <absent>"},
        {"Red-000.csv", "<absent> <absent>"},
    };
    for (const auto& [name, expected] : cases) {
        auto r = parse_b_and_g_csv_import(recorder_bytes_of(text), name, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        // Joining the two texts checks them as a pair: a rejected name must leave both out, not
        // just the bad half.
        EXPECT_EQ(recorder_meta_text(r->meta, "teamName") + " " + recorder_meta_text(r->meta, "boatNumber"), expected) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// WakeLogger

TEST(WakeLoggerCsv, SignatureAndPreamble) {
    // Has no position_source on purpose, so a case must add that column or a Source line to be
    // recognised.
    const std::string header = "timestamp,latitude,longitude,sog,cog,heel,pitch";
    // Fits the seven-column header. Where position_source is appended the row is one field short,
    // which must not cost the row.
    const std::string row = "\n2024-05-01T10:00:00Z,45,5,6,90,10,2\n";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
        const char* team;
        const char* boat_number;
        const char* boat_no;
    };
    // With the basic columns present, either position_source or the exact Source text lets a file
    // in; that text is trimmed but its case matters. Lacking pitch, a file fails even with both
    // marks. The first Team that is not empty wins, so Blue beats Red and Late follows a blank.
    // Boat numbers 0 and 7a stay as text in boatNo but give no numeric boatNumber.
    const Case cases[] = {
        {"position_source, no preamble", header + ",position_source" + row, "ok", "<absent>", "<absent>", "<absent>"},
        {"Source WakeLogger iOS", "#Source:  WakeLogger iOS \n#Team: Blue\n#Team: Red\n#BoatNo: 7\n" + header + row,
         "ok", R"("Blue")", "7", R"("7")"},
        {"Source in other case", "#Source: wakelogger ios\n" + header + row,
         "CSV is not WakeLogger CSV: missing WakeLogger column signature.", "", "", ""},
        {"no pitch", "#Source: WakeLogger iOS\ntimestamp,latitude,longitude,sog,cog,heel,position_source" + row,
         "CSV is not WakeLogger CSV: missing WakeLogger column signature.", "", "", ""},
        {"BoatNo 0", "# Team :Blue\n#BoatNo: 0\n# comment\n\n" + header + ",position_source" + row, "ok", R"("Blue")",
         "<absent>", R"("0")"},
        {"BoatNo 7a and an empty Team", "#Team:\n#Team: Late\n#BoatNo: 7a\n" + header + ",position_source" + row, "ok",
         R"("Late")", "<absent>", R"("7a")"},
        {"preamble after the header", header + ",position_source" + row + "#Team: After\n", "ok", "<absent>",
         "<absent>", "<absent>"},
        {"empty", "", "WakeLogger CSV import bytes are empty.", "", "", ""},
        {"no header", "#Team: x\n", "WakeLogger CSV header row not found.", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_wakelogger_csv_import(recorder_bytes_of(c.text), "w.csv", std::nullopt);
        ASSERT_EQ(outcome(r), c.expected);
        if (!r) continue;
        // Team and boat lines below the header are not part of the preamble, so in that case all
        // three of these stay absent.
        EXPECT_EQ(recorder_meta_text(r->meta, "teamName"), c.team);
        EXPECT_EQ(recorder_meta_text(r->meta, "boatNumber"), c.boat_number);
        EXPECT_EQ(recorder_meta_text(r->meta, "boatNo"), c.boat_no);
        EXPECT_EQ(recorder_meta_text(r->meta, "isWakeLoggerCsv"), "true");
        EXPECT_EQ(recorder_meta_text(r->meta, "csvFormatId"), R"("wakelogger")");
    }
}

TEST(WakeLoggerCsv, RowsKeepFileOrderAndPreambleKeys) {
    auto r = parse_wakelogger_csv_import(
        recorder_bytes_of("timestamp,latitude,longitude,sog,cog,heel,pitch,position_source\n"
                 "2024-05-01T10:00:05Z,45,5,6,90,10,2,1\n2024-05-01T10:00:00Z,45,5,6,90,10,2,1\n"),
        "w.csv", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // The later time stays first, because this reader does not sort, unlike the one that reports
    // chronologicallyReorderedRows.
    EXPECT_GT(time_at(*r, 0), time_at(*r, 1));
    EXPECT_EQ(r->schema_columns, (Keys{"sog", "cog", "heel", "pitch", "position_source"}));

    // Each known key carries its own letter, so a value stored in the wrong field shows up. After
    // them come an unknown key, a line with no colon, a doubled hash and a repeated key, none of
    // which may alter the result.
    const std::string text =
        "#Source: A\n#Type: B\n#FormatVersion: C\n#SessionID: D\n#Team: E\n#BoatNo: F\n#Class: G\n#StartTime: H\n"
        "#LoggingHz: I\n#Interpolation: J\n#Platform: K\n#AppVersion: L\n#Other: M\n#NoColon\n## Source: N\n"
        "#Class: second\nheader\n#Team: after\n";
    // The view refers to the characters of the string above, which therefore has to outlive it.
    const std::string_view view(text);
    const TextLines lines(view);
    // 16 is the zero-based index of the header line, so sixteen lines are read and the Team after
    // the header is left out.
    const WakeLoggerPreamble p = parse_wakelogger_preamble(lines, 16);
    // Listed in the order of the lines in the text, so that joining the values must spell A to L.
    const std::optional<std::string> fields[] = {p.source,     p.type,        p.format_version, p.session_id,
                                                 p.team,       p.boat_no,     p.sailing_class,  p.start_time,
                                                 p.logging_hz, p.interpolation, p.platform,     p.app_version};
    std::string all;
    // A field left unset adds a dash, which shows in the joined text where the gap is.
    for (const auto& f : fields) all += f.value_or("-");
    // The G shows that the first Class was kept and not the later "second".
    EXPECT_EQ(all, "ABCDEFGHIJKL");
    EXPECT_FALSE(parse_wakelogger_preamble(lines, 0).source);
}

}  // namespace
}  // namespace tillerwise::core::imports
