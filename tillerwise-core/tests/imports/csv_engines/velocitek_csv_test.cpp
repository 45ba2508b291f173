// Velocitek CSV: the telemetry rows and their times, the continuity checks, the result the
// telemetry reader builds and the choice between it and the declarative profile.

#include "imports/recorder_csv/velocitek_csv.hpp"

#include "engine_test_support.hpp"

#include "base/le_bytes.hpp"
#include "contract_outcome.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::imports {
namespace {

using namespace engine_test;

// The eleven column names of the telemetry layout, ended by a newline so that rows can be appended
// directly. The signature test below relies on that final newline when it inserts a twelfth name
// just before it.
constexpr const char* kHeader =
    "ISO Time,Millis Since Boot,Timestamp Unix,Latitude,Longitude,SOG Knots,COG Degrees,Magnetic Heading,Heel,"
    "Pitch,Fix Type\n";

// One telemetry line: second, uptime and fix type as given, a position and values around them.
std::string line(std::string_view second, std::string_view uptime, std::string_view fix = "RTK",
                 std::string_view iso = "", std::string_view lat = "45", std::string_view pitch = "2") {
    // The parameters do not follow the column order: the uptime is the second cell and the Unix
    // second the third. The fixed cells are longitude 5, SOG 6.5, COG 90, magnetic heading 91 and
    // heel 10. Cells are not quoted, so a comma in an argument splits it and moves the later cells
    // along.
    return std::string(iso) + "," + std::string(uptime) + "," + std::string(second) + "," + std::string(lat) +
           ",5,6.5,90,91,10," + std::string(pitch) + "," + std::string(fix) + "\n";
}

Result<NativeImportParseResult> velocitek(std::string_view text, std::optional<json::Value> patch = std::nullopt) {
    return parse_velocitek_csv_import(bytes_of(text), "v.csv", std::move(patch));
}

// Times are milliseconds held as doubles, in the order of the output rows, so comparing the whole
// vector checks the sort and the row count as well.
std::vector<double> times_of(const NativeImportParseResult& r) {
    std::vector<double> out;
    for (uint32_t i = 0; i < r.row_count; ++i) out.push_back(ts_at(r, i));
    return out;
}

TEST(VelocitekTelemetry, TimesFromSecondsAndUptime) {
    // The first uptime seen in a Unix second is its base, and later rows add their distance from
    // it. 5200 - 5000 gives 200 ms; 6500 - 5000 would give 1500 ms but is held at 999, so the row
    // stays inside its second. The new second takes 6600 as its base and starts at 0 ms.
    auto r = velocitek(std::string(kHeader) + line("1700000000", "5000") + line("1700000000", "5200") +
                       line("1700000000", "6500") + line("1700000001", "6600"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(times_of(*r), (std::vector<double>{1700000000000, 1700000000200, 1700000000999, 1700000001000}));

    // An uptime reset starts a new base; the equal time is no regression and keeps parse order.
    auto reset = velocitek(std::string(kHeader) + line("100", "5000", "RTK", "", "45") + line("100", "4000", "RTK", "", "46"));
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(times_of(*reset), (std::vector<double>{100000, 100000}));
    // Both rows have time 100000, so latitude 46 at index 1 shows that the second parsed row
    // stayed second.
    EXPECT_EQ(lat_at(*reset, 1), 46.0);
    EXPECT_EQ(entry(reset->diagnostics, "uptimeRegressions"), "1");
    EXPECT_EQ(entry(reset->diagnostics, "bootResets"), "1");
    EXPECT_EQ(entry(reset->diagnostics, "sourceTimestampRegressions"), "0");
    EXPECT_EQ(entry(reset->diagnostics, "chronologicallyReorderedRows"), "0");

    // Rejected lines leave the base alone; blank lines are not rows, "#" lines are invalid rows.
    auto skip = velocitek(std::string(kHeader) + line("100", "5000") + line("100", "x") + "\n# note\n" +
                          line("100", "5100") + line("100", "5200", "RTK", "", "0,0") + line("100", "5300", "", "", "91"));
    ASSERT_TRUE(skip) << skip.error();
    // 5100 still counts from 5000, giving 100 ms, although the row with uptime "x" lies between
    // them.
    EXPECT_EQ(times_of(*skip), (std::vector<double>{100000, 100100}));
    // Two accepted rows, two with invalid core cells and two out of bounds make the six. The
    // latitude argument "0,0" splits into latitude 0 and longitude 0, which is rejected as a
    // position along with latitude 91.
    EXPECT_EQ(entry(skip->diagnostics, "sourceDataRows"), "6");
    EXPECT_EQ(entry(skip->diagnostics, "skippedInvalidCoreRows"), "2");
    EXPECT_EQ(entry(skip->diagnostics, "malformedRows"), "2");
    EXPECT_EQ(entry(skip->diagnostics, "skippedOutOfBoundsRows"), "2");
}

TEST(VelocitekTelemetry, WholeNumberCells) {
    // A value within a tiny distance of a whole number is taken as that number; outer blanks,
    // quotes and exponents are accepted too.
    EXPECT_EQ(parse_whole_u32_text("5000.0000005"), 5000u);
    EXPECT_EQ(parse_whole_u32_text(" \"1e3\" "), 1000u);
    EXPECT_EQ(parse_whole_u32_text("-0"), 0u);
    EXPECT_EQ(parse_whole_u32_text("4294967295"), 4294967295u);
    // The list covers a real fraction, a negative, one past the 32-bit maximum, empty text, a
    // decimal comma, infinity and plain letters.
    for (const char* bad : {"5000.5", "-1", "4294967296", "", "1,5", "inf", "abc"}) {
        EXPECT_FALSE(parse_whole_u32_text(bad)) << bad;
    }
    // The fractional uptime, the negative uptime and the Unix second that exceeds 32 bits are the
    // three invalid rows; latitude 91 is counted apart. With no row left the parse fails, and the
    // message carries both counts.
    EXPECT_EQ(velocitek(std::string(kHeader) + line("100", "5000.5") + line("100", "-1") + line("4294967296", "1") +
                        line("100", "1", "RTK", "", "91"))
                  .error(),
              "Velocitek CSV has no valid rows: invalid time/lat/lon rows=3, out-of-range lat/lon rows=1.");
}

TEST(VelocitekTelemetry, IsoMismatchesFixTextsAndReordering) {
    // Second 1700000003 is 22:13:23Z, so the first ISO text is 1 ms off and passes, while the
    // second is 2 ms off and counts as a mismatch. Text that cannot be read as a time is not a
    // mismatch.
    auto r = velocitek(std::string(kHeader) + line("1700000003", "0", "RTK", "2023-11-14T22:13:23.001Z") +
                       line("1700000001", "100", "RTK", "2023-11-14T22:13:21.002Z") +
                       line("1700000002", "200", "", "not a time") + line("1700000004", "300", " rtk_float ") +
                       line("1700000005", "400", "RTK-FLOAT") + line("1700000006", "500", "3"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(times_of(*r), (std::vector<double>{1700000001000, 1700000002000, 1700000003000, 1700000004000,
                                                 1700000005000, 1700000006000}));
    EXPECT_EQ(entry(r->diagnostics, "isoTimestampMismatchRows"), "1");
    // Input seconds 3, 1, 2 become 1, 2, 3, so three rows change place, but time steps backwards
    // just once, from 3 to 1.
    EXPECT_EQ(entry(r->diagnostics, "chronologicallyReorderedRows"), "3");
    EXPECT_EQ(entry(r->diagnostics, "sourceTimestampRegressions"), "1");
    // Case and outer blanks are ignored, so " rtk_float " is state 3. The empty cell, the
    // hyphenated spelling and the bare digit "3" are the three unknown rows; a number is not read
    // as a state code.
    EXPECT_EQ(entry(r->diagnostics, "fixStateCounts"), R"({"1":0,"2":0,"3":1,"4":2})");
    EXPECT_EQ(entry(r->diagnostics, "unknownFixStateRows"), "3");
    EXPECT_EQ(parse_fix_state("autonomous"), 1);
    EXPECT_EQ(parse_fix_state("Differential"), 2);
}

TEST(VelocitekTelemetry, FixSeriesColumnsAndMetadata) {
    auto r = velocitek(std::string(kHeader) + line("1700000000", "0", "RTK", "", "45", "") +
                           line("1700000001", "16777217", "RTK", "", "45.1", "") +
                           line("1700000002", "2", "", "", "45.2", "") +
                           line("1700000003", "3", "RTK_FLOAT", "", "45.3", ""),
                       testing::parse_or_die(R"({"logName":"Race 1","headerTitle":"  "})"));
    ASSERT_TRUE(r) << r.error();
    // Pitch is empty in all four rows and gets no column. The fix state is listed in the schema
    // but stored as a change series, which is why valueColumns is 5 and not 6.
    EXPECT_EQ(r->schema_columns, (std::vector<std::string>{"sog", "cog", "heading", "heel", "vtk_uptime_ms", "vtk_fix_state"}));
    EXPECT_EQ(entry(r->diagnostics, "valueColumns"), "5");
    // 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold, so large uptimes
    // lose their last digit in this column.
    EXPECT_EQ(value_at(*r, "vtk_uptime_ms", 1), 16777216.0f);  // the nearest 32-bit float
    ASSERT_EQ(r->change_series.size(), 1u);
    const auto& fix = r->change_series[0];
    EXPECT_EQ(fix.key, "vtk_fix_state");
    // The states are 4, 4, unknown, 3. The repeated 4 adds no entry and neither does the unknown
    // row, which leaves changes at rows 0 and 3.
    EXPECT_EQ(fix.length, 2u);
    EXPECT_EQ(*read_le<int32_t>(fix.idx_bytes, 1), 3);
    EXPECT_EQ(*read_le<float>(fix.val_bytes, 0), 4.0f);
    EXPECT_EQ(*read_le<float>(fix.val_bytes, 1), 3.0f);
    EXPECT_EQ(r->storage_mode_by_key.at("vtk_fix_state"), "change");
    EXPECT_EQ(entry(r->diagnostics, "fixStateRuns"), "2");
    EXPECT_EQ(entry(r->meta, "logName"), R"("Race 1")");
    // A blank title becomes the default even though the patch also has a logName; that name does
    // not stand in for the title here.
    EXPECT_EQ(entry(r->meta, "headerTitle"), R"("No Title")");
    EXPECT_EQ(entry(r->meta, "isVelocitekCsv"), "true");
    EXPECT_EQ(entry(r->meta, "importProviderId"), R"("velocitek-csv")");
    EXPECT_EQ(entry(r->meta, "bearingSourceMetadata"),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,)"
              R"("values":[{"key":"cog","reference":"true"},{"key":"heading","reference":"magnetic"}]})");
    EXPECT_EQ(entry(r->meta, "velocitekCsvMeta"),
              R"({"fixStateEnum":{"1":"AUTONOMOUS","2":"DIFFERENTIAL","3":"RTK_FLOAT","4":"RTK"},)"
              R"("timestampMode":"vtk_unix_seconds_plus_uptime"})");
    // The diagnostics are also found inside the metadata, under parseDiagnostics.
    EXPECT_EQ(entry(*r->meta.find("parseDiagnostics"), "fixStateRuns"), "2");

    // Without any fix there is no series.
    auto none = velocitek(std::string(kHeader) + line("1700000000", "0", "") + line("1700000001", "0", ""));
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->change_series.empty());
    EXPECT_TRUE(none->storage_mode_by_key.empty());
    EXPECT_EQ(entry(none->diagnostics, "fixStateRuns"), "0");
    EXPECT_EQ(none->schema_columns.back(), "vtk_uptime_ms");
}

VelocitekTelemetryRow at(int64_t time, double lat, double lon = 0.0) {
    VelocitekTelemetryRow row;
    row.time = time;
    row.latitude = lat;
    row.longitude = lon;
    return row;
}

TEST(VelocitekContinuity, GapsAndPositionJumps) {
    // Length of one degree along a meridian on a sphere of this radius, about 111195 m. Dividing
    // by it turns a wanted distance into a latitude step.
    constexpr double kMetresPerDegree = 6371008.8 * 3.14159265358979323846 / 180.0;
    {
        // A step of exactly 1000 ms is no gap; 1001 ms is.
        const auto report = check_velocitek_continuity({at(0, 1), at(1000, 1), at(2001, 1)});
        EXPECT_EQ(report.gaps_over_one_second, 1u);
        EXPECT_EQ(report.largest_gap_ms, 1001u);
        ASSERT_EQ(report.gap_events.size(), 1u);
        EXPECT_EQ(json::to_text(report.gap_events[0]), R"({"fromTs":1000,"gapMs":1001,"toTs":2001})");
    }
    {
        // 600 m in 10 s is 60 m/s, or about 116.63 knots. A pair exactly 10 s apart is still
        // checked for a position jump, besides being a gap.
        const auto report = check_velocitek_continuity({at(0, 1), at(10000, 1 + 600 / kMetresPerDegree)});
        EXPECT_EQ(report.gaps_over_one_second, 1u);
        EXPECT_EQ(report.large_position_discontinuities, 1u);
        EXPECT_NEAR(report.largest_position_discontinuity_m, 600.0, 1e-6);
        EXPECT_NEAR(report.largest_implied_speed_kn, 116.63, 0.01);
        ASSERT_EQ(report.discontinuity_events.size(), 1u);
    }
    {
        // One millisecond longer and the pair is left out of the position check: even 5000 m gives
        // no jump and no implied speed. It still counts as a gap.
        const auto report = check_velocitek_continuity({at(0, 1), at(10001, 1 + 5000 / kMetresPerDegree)});
        EXPECT_EQ(report.gaps_over_one_second, 1u);
        EXPECT_EQ(report.large_position_discontinuities, 0u);
        EXPECT_EQ(report.largest_implied_speed_kn, 0.0);
    }
    {
        // The first pair moves a whole degree at equal times, where no speed can be computed, and
        // is passed over. The second covers 400 m in 1 s: that sets the largest implied speed,
        // about 777.5 knots, but is no discontinuity, so a high speed alone does not make one.
        const auto report = check_velocitek_continuity({at(0, 1), at(0, 2), at(1000, 2 + 400 / kMetresPerDegree)});
        EXPECT_EQ(report.gaps_over_one_second, 0u);
        EXPECT_EQ(report.large_position_discontinuities, 0u);
        EXPECT_NEAR(report.largest_implied_speed_kn, 400 * 1.9438444924406, 1e-6);
    }
    {
        std::vector<VelocitekTelemetryRow> rows;
        // 151 rows 2 s apart make 150 gaps. The counter runs on while the event list stops at 100,
        // so the list size must not be used as the count.
        for (int i = 0; i <= 150; ++i) rows.push_back(at(i * 2000, 1));
        const auto report = check_velocitek_continuity(rows);
        EXPECT_EQ(report.gaps_over_one_second, 150u);
        EXPECT_EQ(report.gap_events.size(), 100u);
        EXPECT_EQ(check_velocitek_continuity({at(0, 1)}).gap_events.size(), 0u);
    }
}

TEST(VelocitekCsv, TelemetryReaderOrDeclarativeProfile) {
    // The same eleven names in reverse order: columns are found by name, not by position.
    const std::string shuffled =
        "Fix Type,Pitch,Heel,Magnetic Heading,COG Degrees,SOG Knots,Longitude,Latitude,Timestamp Unix,Millis Since "
        "Boot,ISO Time\nRTK,2,10,91,90,6.5,5,45,1700000000,0,\n";
    auto telemetry = velocitek(shuffled);
    ASSERT_TRUE(telemetry) << telemetry.error();
    EXPECT_EQ(entry(telemetry->diagnostics, "sourceFormat"), R"("velocitek_csv")");
    EXPECT_EQ(ts_at(*telemetry, 0), 1700000000000.0);
    EXPECT_FLOAT_EQ(value_at(*telemetry, "pitch", 0), 2.0f);

    // Twelve columns, or a repeated name, go to the declarative profile.
    const std::string twelve = std::string(kHeader).insert(std::string(kHeader).size() - 1, ",Extra");
    EXPECT_EQ(velocitek(twelve).error(), "CSV does not match the Velocitek CSV signature.");
    // This header still has eleven names, but a second Latitude takes the place of Pitch, so the
    // number of columns alone does not select the telemetry reader.
    EXPECT_EQ(velocitek("ISO Time,Millis Since Boot,Timestamp Unix,Latitude,Longitude,SOG Knots,COG Degrees,"
                        "Magnetic Heading,Heel,Latitude,Fix Type\n")
                  .error(),
              "CSV does not match the Velocitek CSV signature.");
    auto declarative = velocitek("Time,Latitude,Longitude,HeadingMagnetic\n1700000000,45,5,91\n");
    ASSERT_TRUE(declarative) << declarative.error();
    EXPECT_EQ(entry(declarative->diagnostics, "declarativeCsvProvider"), "true");

    EXPECT_EQ(velocitek("").error(), "Velocitek CSV header row not found.");
    // Blank lines and "#" lines, indented ones included, are passed over in the search for the
    // header, so a file of nothing else ends like an empty one.
    EXPECT_EQ(velocitek("# a\n  # b\n\n").error(), "Velocitek CSV header row not found.");
}

}  // namespace
}  // namespace tillerwise::core::imports
