// The WakeLogger Android raw CSV: its marker and signature, each row kind and counter, the
// aligned rows and columns, the metadata and every diagnostics key.

#include "imports/csv_engines/wakelogger_android_csv.hpp"

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::imports {
namespace {

using namespace engine_test;

// The seven names the signature asks for, in the order used by the comma-separated rows below.
constexpr const char* kWakeloggerHeader = "timestamp,lat,lon,sog,cog,heel,pitch\n";

Result<NativeImportParseResult> android(std::string_view text, std::optional<json::Value> patch = std::nullopt) {
    return parse_wakelogger_android_csv_import(bytes_of(text), "raw.csv", std::move(patch));
}

TEST(WakeLoggerAndroidCsv, MarkerAndSignatureMessages) {
    const std::string rows = "1714557600000,45,5,6,90,1,2\n";
    struct Case {
        std::string text;
        std::string message;
    };
    // The cases also fix the order of the checks: empty bytes, then a missing header, then the
    // marker, then the signature, and last the lack of usable rows. The marker value is compared
    // with its case. In the last case one row has motion without a position and the other has
    // position 0,0, so there is no anchor to align to.
    const Case cases[] = {
        {"", "WakeLogger Android import bytes are empty."},
        {"#Source:WakeLoggerRaw\n\n#x\n", "WakeLogger Android CSV header row not found."},
        {std::string(kWakeloggerHeader) + rows, "CSV is not WakeLogger Android: exact #Source:WakeLoggerRaw marker is required."},
        {"#Source:wakeloggerraw\n" + std::string(kWakeloggerHeader) + rows,
         "CSV is not WakeLogger Android: exact #Source:WakeLoggerRaw marker is required."},
        // A marker after the header is not read.
        {std::string(kWakeloggerHeader) + "#Source:WakeLoggerRaw\n" + rows,
         "CSV is not WakeLogger Android: exact #Source:WakeLoggerRaw marker is required."},
        {"#Source:WakeLoggerRaw\ntimestamp,lat,lon,sog,cog,heel\n" + rows,
         "CSV is not WakeLogger Android: missing timestamp/GPS/SOG/COG/heel/pitch signature."},
        {"#Source:WakeLoggerRaw\n" + std::string(kWakeloggerHeader) + "1714557600000,,,,,3,1\n1714557600100,0,0,,,,\n",
         "WakeLogger Android has no valid aligned rows: GPS anchors=0, motion rows=1, invalid GPS rows=1."},
    };
    for (const Case& c : cases) {
        auto r = android(c.text);
        // The input text is the failure message, since the cases have no names and several expect
        // the same error.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
    EXPECT_EQ(require_wakelogger_android_column({"timestamp"}, "heel").error(), "WakeLogger Android missing heel column.");
    // When a name is repeated the first column wins.
    EXPECT_EQ(*require_wakelogger_android_column({"heel", "x", "heel"}, "heel"), 0u);
    // Upper-case key and blanks around the colon pass.
    EXPECT_TRUE(android("# SOURCE :  WakeLoggerRaw\n" + std::string(kWakeloggerHeader) + rows));
}

TEST(WakeLoggerAndroidCsv, RowKindsCountersAndAlignment) {
    // The preamble has nine "#" lines, so the header has zero-based index 9. Team appears twice to
    // show that the first value is kept, and Unknown is a key that does not reach the preamble
    // diagnostics.
    const std::string text =
        "#Team: Blue\n#Team: Red\n#BoatNo: 0\n#Class: ILCA 7\n#Source:WakeLoggerRaw\n#Interval: 100\n#Device: Pixel\n"
        "#Android: 14\n#Unknown: x\n" +
        std::string(kWakeloggerHeader) +
        "1714557600000,45,5,6,90,,\n"          // fix
        "1714557600500,,,,,10,2\n"             // motion between fixes
        "1714557600500,,,,,11,\n"              // same time: merged, heel conflict
        "1714557601000,45.001,5,6,100,12,4\n"  // fix with motion
        "1714557601200,0,0,,,3,\n"             // 0,0: invalid GPS with motion, after the last fix
        "1714557601300,,,7,7,,\n"              // no GPS text, no motion: dropped
        "bad,45,5,,,,\n"                       // timestamp not read
        "\n# comment\n";
    // Of the seven data rows, the unreadable timestamp and the row without position or motion drop
    // out, leaving five. Merging the equal times leaves four: the two fixes, the motion row
    // between them and the one after the last fix. That last one is dropped, so three are emitted.
    auto r = android(text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->row_count, 3u);
    EXPECT_EQ(ts_at(*r, 1), 1714557600500.0);
    // 500 ms is halfway between fixes 1000 ms apart, so latitude is halfway from 45 to 45.001 and
    // COG halfway from 90 to 100. SOG is 6 at both ends.
    EXPECT_NEAR(lat_at(*r, 1), 45.0005, 1e-12);
    EXPECT_FLOAT_EQ(value_at(*r, "sog", 1), 6.0f);
    EXPECT_FLOAT_EQ(value_at(*r, "cog", 1), 95.0f);
    EXPECT_TRUE(has_column(*r, "heel"));
    EXPECT_TRUE(has_column(*r, "pitch"));
    // The first fix has no heel of its own; the heel step 500 ms later reaches into its window.
    EXPECT_FLOAT_EQ(value_at(*r, "heel", 0), 10.0f);

    const json::Value& d = r->diagnostics;
    EXPECT_EQ(entry(d, "sourceDataRows"), "7");
    EXPECT_EQ(entry(d, "sourceGpsRows"), "2");
    // Counted before merging: both rows at 500 ms, the second fix and the row with position 0,0.
    // An invalid position does not discard the motion beside it.
    EXPECT_EQ(entry(d, "sourceMotionRows"), "4");
    EXPECT_EQ(entry(d, "invalidGpsSourceRows"), "1");
    EXPECT_EQ(entry(d, "skippedInvalidCoreRows"), "1");
    EXPECT_EQ(entry(d, "droppedTimestampRows"), "1");
    // SOG and COG alone do not make a measurement; the row at 1300 ms has both, yet is dropped.
    EXPECT_EQ(entry(d, "droppedNoMeasurementRows"), "1");
    EXPECT_EQ(entry(d, "parsedSourceRows"), "5");
    EXPECT_EQ(entry(d, "uniqueTimestampRows"), "4");
    EXPECT_EQ(entry(d, "timestampMerges"), "1");
    // Only heel differs between the merged rows. The empty pitch of the second is no conflict with
    // the 2 of the first.
    EXPECT_EQ(entry(d, "timestampConflicts"), "1");
    EXPECT_EQ(entry(d, "timestampFieldConflicts"),
              "{\"cog\":0,\"heel\":1,\"latitude\":0,\"longitude\":0,\"pitch\":0,\"sog\":0}");
    EXPECT_EQ(entry(d, "chronologicallyReorderedRows"), "0");
    EXPECT_EQ(entry(d, "validGpsAnchors"), "2");
    EXPECT_EQ(entry(d, "invalidGpsAnchorRows"), "1");
    EXPECT_EQ(entry(d, "exactGpsRows"), "2");
    EXPECT_EQ(entry(d, "interpolatedRows"), "1");
    // The motion row at 1200 ms has no fix after it, and positions are not extrapolated, so it
    // cannot be placed.
    EXPECT_EQ(entry(d, "droppedUnbracketedRows"), "1");
    EXPECT_EQ(entry(d, "droppedGapRows"), "0");
    EXPECT_EQ(entry(d, "droppedInvalidGpsOnlyRows"), "0");
    EXPECT_EQ(entry(d, "droppedEmptyRows"), "0");
    // Samples are counted after the merge: heel 10, 12 and 3, and pitch 2 and 4.
    EXPECT_EQ(entry(d, "sourceHeelSamples"), "3");
    EXPECT_EQ(entry(d, "sourcePitchSamples"), "2");
    EXPECT_EQ(entry(d, "emittedRows"), "3");
    EXPECT_EQ(entry(d, "headerLineIndex"), "9");
    EXPECT_EQ(entry(d, "sourceDelimiter"), "\",\"");
    EXPECT_EQ(entry(d, "timestampFormat"), "\"numeric_auto\"");
    // Six read and one rejected make up the seven data rows; rows dropped later for other reasons
    // still count as read.
    EXPECT_EQ(entry(d, "timestampParsed"), "6");
    EXPECT_EQ(entry(d, "timestampRejected"), "1");
    // An equal time is not a step backwards.
    EXPECT_EQ(entry(d, "timestampRegressions"), "0");
    EXPECT_EQ(entry(d, "smoothingWindowMs"), "1000");
    EXPECT_EQ(entry(d, "maxInterpolationGapMs"), "5000");
    EXPECT_EQ(entry(d, "smoothingMethod"), "\"centered_elapsed_time_weighted_mean\"");
    EXPECT_EQ(entry(d, "locationInterpolation"), "\"linear_latitude_shortest_arc_longitude\"");
    EXPECT_EQ(entry(d, "sogInterpolation"), "\"linear_recorded_anchors\"");
    EXPECT_EQ(entry(d, "cogInterpolation"), "\"shortest_arc_recorded_anchors\"");
    EXPECT_EQ(entry(d, "extrapolation"), "false");
    // Just the presence of this key is checked; its text may change without breaking the test.
    EXPECT_NE(entry(d, "motionAlignmentOwner"), "<absent>");
    EXPECT_EQ(entry(d, "sourcePreamble"),
              "{\"android\":\"14\",\"boatNo\":\"0\",\"class\":\"ILCA 7\",\"device\":\"Pixel\",\"interval\":\"100\","
              "\"source\":\"WakeLoggerRaw\",\"team\":\"Blue\"}");

    const json::Value& m = r->meta;
    EXPECT_EQ(entry(m, "fileSource"), "\"WakeLogger Android\"");
    EXPECT_EQ(entry(m, "teamName"), "\"Blue\"");
    EXPECT_EQ(entry(m, "sailingClass"), "\"ILCA 7\"");
    // Boat number 0 is left out of the metadata, though the preamble diagnostics keep its text
    // "0".
    EXPECT_EQ(entry(m, "boatNumber"), "<absent>");
    EXPECT_EQ(entry(m, "firstTs"), "1714557600000");
    // The time of the last emitted row, not of the dropped row at 1200 ms.
    EXPECT_EQ(entry(m, "lastTs"), "1714557601000");
    EXPECT_EQ(entry(m, "sourceFormat"), "\"wakelogger_android_raw\"");
    EXPECT_EQ(entry(m, "csvFormatId"), "\"wakelogger_android\"");
    EXPECT_EQ(entry(m, "originalFileName"), "\"raw.csv\"");
}

TEST(WakeLoggerAndroidCsv, DiagnosticsHoldEveryKey) {
    auto r = android("#Source:WakeLoggerRaw\n" + std::string(kWakeloggerHeader) + "1714557600000,45,5,6,90,1,2\n");
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> keys;
    for (const auto& member : r->diagnostics.members()) keys.push_back(member.first);
    // The names are in alphabetical order and the vectors are compared whole, so a key that is
    // added, removed or renamed fails here, and a new one must be entered at its sorted place.
    const std::vector<std::string> expected = {
        "chronologicallyReorderedRows", "cogInterpolation", "droppedEmptyRows", "droppedGapRows",
        "droppedInvalidGpsOnlyRows", "droppedNoMeasurementRows", "droppedTimestampRows", "droppedUnbracketedRows",
        "emittedRows", "exactGpsRows", "extrapolation", "headerLineIndex", "interpolatedRows", "invalidGpsAnchorRows",
        "invalidGpsSourceRows", "locationInterpolation", "maxInterpolationGapMs", "motionAlignmentOwner",
        "parsedSourceRows", "skippedInvalidCoreRows", "smoothedHeelSamples", "smoothedPitchSamples",
        "smoothingMethod", "smoothingWindowMs", "sogInterpolation", "sourceDataRows", "sourceDelimiter",
        "sourceFormat", "sourceGpsRows", "sourceHeelSamples", "sourceMotionRows", "sourcePitchSamples",
        "sourcePreamble", "timestampComparisons", "timestampConflicts", "timestampFallbacks",
        "timestampFieldConflicts", "timestampFormat", "timestampMerges", "timestampParsed", "timestampRegressions",
        "timestampRejected", "uniqueTimestampRows", "validGpsAnchors"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(entry(r->diagnostics, "smoothedHeelSamples"), "1");
    EXPECT_EQ(entry(r->diagnostics, "smoothedPitchSamples"), "1");
    // Preamble keys that the file does not give are present as null instead of being left out.
    EXPECT_EQ(entry(r->diagnostics, "sourcePreamble"),
              "{\"android\":null,\"boatNo\":null,\"class\":null,\"device\":null,\"interval\":null,"
              "\"source\":\"WakeLoggerRaw\",\"team\":null}");
    EXPECT_EQ(entry(r->meta, "firstLat"), "45.0");
}

TEST(WakeLoggerAndroidCsv, SemicolonsEmptyColumnsBoatNumberAndPatch) {
    json::Value patch = json::Value::object();
    patch.set("headerTitle", json::Value::string("Morning"));
    // A patch value of blanks does not replace the team from the preamble, while the real
    // headerTitle is taken over.
    patch.set("teamName", json::Value::string("  "));
    // The long names Latitude and Longitude match the signature as well, in mixed case. The Heel
    // column must be in the header, but its cells are empty in both rows, so the output has no
    // heel column.
    auto r = android(
        "#Source:WakeLoggerRaw\n#BoatNo: 42\n#Team: Blue\nTimestamp;Latitude;Longitude;SOG;COG;Heel;Pitch\n"
        "2024-05-01T10:00:00Z;45;5;6;90;;1\n2024-05-01T10:00:01Z;45.001;5;6;90;;1\n",
        std::move(patch));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(has_column(*r, "heel"));
    EXPECT_TRUE(has_column(*r, "pitch"));
    EXPECT_EQ(r->schema_columns, (std::vector<std::string>{"sog", "cog", "pitch"}));
    // Stored as a number, hence no quotes around 42.
    EXPECT_EQ(entry(r->meta, "boatNumber"), "42");
    EXPECT_EQ(entry(r->meta, "headerTitle"), "\"Morning\"");
    EXPECT_EQ(entry(r->meta, "teamName"), "\"Blue\"");
    EXPECT_EQ(entry(r->diagnostics, "sourceDelimiter"), "\";\"");
    EXPECT_EQ(entry(r->diagnostics, "timestampFormat"), "\"iso_year_first\"");
    EXPECT_EQ(entry(r->diagnostics, "timestampFallbacks"), "0");
    // Two rows give one comparison of neighbouring times.
    EXPECT_EQ(entry(r->diagnostics, "timestampComparisons"), "1");
    // A boat number with letters after its digits gives none.
    auto lettered = android("#Source:WakeLoggerRaw\n#BoatNo: 7a\n" + std::string(kWakeloggerHeader) + "1714557600000,45,5,6,90,1,2\n");
    ASSERT_TRUE(lettered);
    EXPECT_EQ(entry(lettered->meta, "boatNumber"), "<absent>");
    // The preamble keeps the text as written even when it gives no boat number.
    EXPECT_EQ(entry(lettered->diagnostics, "sourcePreamble").find("\"boatNo\":\"7a\"") != std::string::npos, true);
}

}  // namespace
}  // namespace tillerwise::core::imports
