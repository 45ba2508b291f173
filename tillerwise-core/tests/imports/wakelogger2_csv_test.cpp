// WakeLogger2 CSV: the strict preamble, header and timestamp rules, the data-line checks with
// their line numbers, and the reader result.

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

std::vector<uint8_t> wl2_bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Compares JSON text rather than values, so the kind shows as well: strings keep their quotes, a
// double prints as "0.0" and an integer as "5". A missing key gives "<absent>", which cannot be
// mistaken for a stored null.
std::string wl2_meta_text(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v == nullptr ? "<absent>" : json::to_text(*v);
}

// The ten base columns in their required order. Tests append ",gps_accuracy" to get the wider
// variant.
constexpr const char* kHeader = "timestamp_utc,latitude,longitude,altitude,sog,cog,heading,heel,pitch,position_source";

// The eleven preamble lines, each replaceable by key ("" drops the line).
std::vector<std::string> preamble_lines() {
    // Tests replace entries by position: 0 is Type, 1 FormatVersion, 4 BoatNo, 6 StartTime, 7
    // LoggingHz. Adding or moving an entry shifts those indexes, and a change in the count also
    // shifts the line numbers expected in the data-line tests.
    return {"#Type:WakeLogger2",   "#FormatVersion:1", "#SessionID:S-1",
            "#Team:Blue",          "#BoatNo:7",        "#Class:J70",
            "#StartTime:2024-05-01T10:00:00.000Z",     "#LoggingHz:5",
            "#Interpolation:none", "#Platform:iOS",    "#AppVersion:2.1"};
}

// Blanks are treated differently in the two lists: an empty preamble entry disappears, while an
// empty row is written as a blank line and still takes up a line number.
std::string log_text(const std::vector<std::string>& preamble, std::string_view header,
                     const std::vector<std::string>& rows) {
    std::string out;
    for (const std::string& line : preamble) {
        if (!line.empty()) out += line + "\n";
    }
    out += std::string(header) + "\n";
    for (const std::string& row : rows) out += row + "\n";
    return out;
}

// Runs the whole import without a metadata patch and reduces it to "ok" or the error text, so
// valid and refused inputs can share one table.
std::string wl2_outcome(const std::string& text) {
    auto r = parse_wakelogger2_csv_import(wl2_bytes_of(text), "wl2.csv", std::nullopt);
    return r ? std::string("ok") : r.error();
}

std::string with_preamble_line(std::size_t index, std::string line) {
    std::vector<std::string> p = preamble_lines();
    p[index] = std::move(line);
    // The data row is valid, so "ok" means the whole import passed and any message comes from the
    // replaced preamble line.
    return wl2_outcome(log_text(p, kHeader, {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,1"}));
}

TEST(WakeLogger2Csv, PreambleMessagesInCheckOrder) {
    struct Case {
        std::size_t index;
        const char* line;
        const char* expected;
    };
    // Keys are case-sensitive and values are trimmed, so a SessionID of spaces counts as missing.
    // FormatVersion is compared as text, which is why 1.0 is refused. LoggingHz takes a plus sign
    // and goes up to 4294967295; one more is refused, and zero gets its own message without the
    // value. A StartTime with the wrong number of fraction digits is told apart from a wrong
    // suffix and from an impossible date such as month 13.
    const Case cases[] = {
        {0, "", "WakeLogger2 CSV missing required #Type: metadata field."},
        {0, "#type:WakeLogger2", "WakeLogger2 CSV missing required #Type: metadata field."},
        {0, "#Type: WakeLogger2  ", "ok"},
        {0, "#Type:WakeLogger", "CSV is not WakeLogger2: exact #Type:WakeLogger2 metadata is required."},
        {0, "#Type:wakelogger2", "CSV is not WakeLogger2: exact #Type:WakeLogger2 metadata is required."},
        {1, "", "WakeLogger2 CSV missing required #FormatVersion: metadata field."},
        {1, "#FormatVersion:1.0", "WakeLogger2 CSV FormatVersion 1.0 is unsupported; supported version is 1."},
        {1, "#FormatVersion: 2", "WakeLogger2 CSV FormatVersion 2 is unsupported; supported version is 1."},
        {2, "#SessionID:   ", "WakeLogger2 CSV missing required #SessionID: metadata field."},
        {4, "", "WakeLogger2 CSV missing required #BoatNo: metadata field."},
        {6, "", "WakeLogger2 CSV missing required #StartTime: metadata field."},
        {6, "#StartTime:2024-05-01T10:00:00Z",
         "WakeLogger2 CSV StartTime must include exactly three millisecond digits: 2024-05-01T10:00:00Z"},
        {6, "#StartTime:2024-05-01T10:00:00.0000Z",
         "WakeLogger2 CSV StartTime must include exactly three millisecond digits: 2024-05-01T10:00:00.0000Z"},
        {6, "#StartTime:2024-05-01T10:00:00.000+02:00",
         "WakeLogger2 CSV StartTime must be UTC ISO 8601 with milliseconds and a Z suffix: "
         "2024-05-01T10:00:00.000+02:00"},
        {6, "#StartTime:2024-05-01T10:00:00.000z",
         "WakeLogger2 CSV StartTime must be UTC ISO 8601 with milliseconds and a Z suffix: 2024-05-01T10:00:00.000z"},
        {6, "#StartTime:2024-13-01T10:00:00.000Z",
         "WakeLogger2 CSV StartTime has an invalid UTC ISO 8601 timestamp: 2024-13-01T10:00:00.000Z"},
        {7, "", "WakeLogger2 CSV missing required #LoggingHz: metadata field."},
        {7, "#LoggingHz:+5", "ok"},
        {7, "#LoggingHz:5.0", "WakeLogger2 CSV LoggingHz must be a positive integer: 5.0"},
        {7, "#LoggingHz:-5", "WakeLogger2 CSV LoggingHz must be a positive integer: -5"},
        {7, "#LoggingHz:4294967296", "WakeLogger2 CSV LoggingHz must be a positive integer: 4294967296"},
        {7, "#LoggingHz:4294967295", "ok"},
        {7, "#LoggingHz:0", "WakeLogger2 CSV LoggingHz must be a positive integer."},
        {8, "", "WakeLogger2 CSV missing required #Interpolation: metadata field."},
        {10, "", "WakeLogger2 CSV missing required #AppVersion: metadata field."},
    };
    for (const Case& c : cases) EXPECT_EQ(with_preamble_line(c.index, c.line), c.expected) << c.line;

    // Missing Team and Class: only Team is reported. Missing Type wins over a bad StartTime.
    std::vector<std::string> p = preamble_lines();
    p[3] = p[5] = "";
    // There are no data rows here, yet the message is about Team: metadata is checked before the
    // import looks for rows.
    EXPECT_EQ(wl2_outcome(log_text(p, kHeader, {})), "WakeLogger2 CSV missing required #Team: metadata field.");
    p = preamble_lines();
    p[0] = "";
    p[6] = "#StartTime:nope";
    EXPECT_EQ(wl2_outcome(log_text(p, kHeader, {})), "WakeLogger2 CSV missing required #Type: metadata field.");
    // Of two Type lines the first counts; an empty one does not.
    p = preamble_lines();
    // A single entry with embedded newlines puts three Type lines into the log. The row below also
    // shows that the six cells from altitude to pitch may all be empty.
    p[0] = "#Type:\n#Type:WakeLogger2\n#Type:Other";
    EXPECT_EQ(wl2_outcome(log_text(p, kHeader, {"2024-05-01T10:00:00.000Z,45,5,,,,,,,1"})), "ok");
}

TEST(WakeLogger2Csv, SourceAndHeaderMessages) {
    EXPECT_EQ(wl2_outcome(""), "WakeLogger2 CSV import bytes are empty.");
    // The first line takes 17 bytes and its newline one more, so 0xC3 sits at offset 18. It
    // announces a two-byte sequence, but 0x28 is no continuation byte. The encoding is checked
    // before the metadata, or the missing FormatVersion would be reported instead.
    EXPECT_EQ(wl2_outcome("#Type:WakeLogger2\n\xC3\x28\n"),
              "WakeLogger2 CSV must be UTF-8 text: invalid UTF-8 sequence at byte offset 18");
    // Built by hand because log_text writes a header line in every case.
    std::string only_preamble;
    for (const std::string& line : preamble_lines()) only_preamble += line + "\n";
    EXPECT_EQ(wl2_outcome(only_preamble), "WakeLogger2 CSV header row not found.");

    // One message covers every header fault, whether a column is missing, renamed, reordered or
    // added.
    const std::string expected_header_message =
        "WakeLogger2 CSV header must exactly be: timestamp_utc,latitude,longitude,altitude,sog,cog,heading,heel,pitch,"
        "position_source; FormatVersion 1 also permits gps_accuracy as the single trailing column.";
    const std::string row = "2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,1";
    struct Case {
        std::string header;
        std::vector<std::string> rows;
        bool ok;
    };
    // Names are trimmed but must match in case and order, and gps_accuracy is accepted only as the
    // single eleventh column. Rows are given the width that goes with the changed header, except
    // where a column was removed, so the refusal comes from the header check.
    const Case cases[] = {
        {" timestamp_utc , latitude,longitude,altitude,sog,cog,heading,heel,pitch, position_source ", {row}, true},
        {std::string(kHeader) + ", gps_accuracy", {row + ",3.5"}, true},
        {"latitude,timestamp_utc,longitude,altitude,sog,cog,heading,heel,pitch,position_source", {row}, false},
        {"Timestamp_UTC,latitude,longitude,altitude,sog,cog,heading,heel,pitch,position_source", {row}, false},
        {std::string(kHeader) + ",hdop", {row + ",1"}, false},
        {std::string(kHeader) + ",gps_accuracy,extra", {row + ",1,1"}, false},
        {"timestamp_utc,latitude,longitude,altitude,sog,cog,heading,heel,pitch", {row}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wl2_outcome(log_text(preamble_lines(), c.header, c.rows)), c.ok ? "ok" : expected_header_message)
            << c.header;
    }
}

TEST(WakeLogger2Csv, DataLineMessagesWithLineNumbers) {
    // Eleven preamble lines, the header on line 12, a blank line 13: the first data line is 14.
    const auto first_bad = [](const std::string& bad, std::string_view header = kHeader) {
        std::vector<std::string> rows = {"", bad};
        return wl2_outcome(log_text(preamble_lines(), header, rows));
    };
    struct Case {
        const char* row;
        const char* expected;
    };
    // Each row but the deliberately doubled one breaks a single rule. Position_source must be a
    // whole number from 0 to 2, so 1.0 and 256 are refused. Sources 1 and 2 need a real position,
    // and 0,0 does not count as one; source 0 needs both coordinates empty, so a latitude alone
    // fails. A heel of 1e39 is a finite double but exceeds the float range of about 3.4e38. With
    // altitude and heel both bad, altitude is named, since it comes first.
    const Case cases[] = {
        {"# late", "WakeLogger2 CSV line 14 contains metadata after the data header."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2",
         "WakeLogger2 CSV line 14 must contain exactly 10 fields; found 9."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,1,1",
         "WakeLogger2 CSV line 14 must contain exactly 10 fields; found 11."},
        {"2024-05-01T10:00:00Z,45,5,1,6,90,91,10,2,1",
         "WakeLogger2 CSV line 14 timestamp_utc must include exactly three millisecond digits: 2024-05-01T10:00:00Z"},
        {" 2024-05-01 10:00:00.000 ,45,5,1,6,90,91,10,2,1",
         "WakeLogger2 CSV line 14 timestamp_utc must be UTC ISO 8601 with milliseconds and a Z suffix: "
         "2024-05-01 10:00:00.000"},
        {"2024-02-30T10:00:00.000Z,45,5,1,6,90,91,10,2,1",
         "WakeLogger2 CSV line 14 timestamp_utc has an invalid UTC ISO 8601 timestamp: 2024-02-30T10:00:00.000Z"},
        {"2024-05-01T10:00:00.000Z,north,5,1,6,90,91,10,2,1",
         "WakeLogger2 CSV line 14 latitude and longitude must be finite numbers or empty."},
        {"2024-05-01T10:00:00.000Z,45,inf,1,6,90,91,10,2,1",
         "WakeLogger2 CSV line 14 latitude and longitude must be finite numbers or empty."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,1.0",
         "WakeLogger2 CSV line 14 position_source must be 0, 1, or 2."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,3", "WakeLogger2 CSV line 14 position_source must be 0, 1, or 2."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,", "WakeLogger2 CSV line 14 position_source must be 0, 1, or 2."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,256",
         "WakeLogger2 CSV line 14 position_source must be 0, 1, or 2."},
        {"2024-05-01T10:00:00.000Z,0,0,1,6,90,91,10,2,1",
         "WakeLogger2 CSV line 14 requires valid latitude and longitude when position_source is 1."},
        {"2024-05-01T10:00:00.000Z,91,5,1,6,90,91,10,2,2",
         "WakeLogger2 CSV line 14 requires valid latitude and longitude when position_source is 2."},
        {"2024-05-01T10:00:00.000Z,45,,1,6,90,91,10,2,1",
         "WakeLogger2 CSV line 14 requires valid latitude and longitude when position_source is 1."},
        {"2024-05-01T10:00:00.000Z,45,,1,6,90,91,10,2,0",
         "WakeLogger2 CSV line 14 must leave latitude and longitude empty when position_source is 0."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,1e39,2,1",
         "WakeLogger2 CSV line 14 heel must be a finite number or empty."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,abc,2,1",
         "WakeLogger2 CSV line 14 heel must be a finite number or empty."},
        {"2024-05-01T10:00:00.000Z,45,5,x,6,90,91,abc,2,1",
         "WakeLogger2 CSV line 14 altitude must be a finite number or empty."},
        {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,1,NaN,1",
         "WakeLogger2 CSV line 14 pitch must be a finite number or empty."},
    };
    for (const Case& c : cases) EXPECT_EQ(first_bad(c.row), c.expected) << c.row;
    // The required field count follows the header: the row that is complete under the base header
    // is one short once gps_accuracy is added.
    EXPECT_EQ(first_bad("2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,1", std::string(kHeader) + ",gps_accuracy"),
              "WakeLogger2 CSV line 14 must contain exactly 11 fields; found 10.");
    // An optional column may be empty, but a lone minus sign is text that is not a number.
    EXPECT_EQ(first_bad("2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,1,-", std::string(kHeader) + ",gps_accuracy"),
              "WakeLogger2 CSV line 14 gps_accuracy must be a finite number or empty.");
    // The first bad line ends the import; later lines are not looked at.
    EXPECT_EQ(wl2_outcome(log_text(preamble_lines(), kHeader,
                               {"2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,1", "x", "# y"})),
              "WakeLogger2 CSV line 14 must contain exactly 10 fields; found 1.");
    // A row of spaces counts as blank, so this log has a valid header and nothing to import.
    EXPECT_EQ(wl2_outcome(log_text(preamble_lines(), kHeader, {"", "  "})), "WakeLogger2 CSV contains no data rows.");
    // Both rows are valid on their own, since source 0 allows empty coordinates. The import fails
    // afterwards because no row in the whole log has a position.
    EXPECT_EQ(wl2_outcome(log_text(preamble_lines(), kHeader,
                               {"2024-05-01T10:00:00.000Z,,,1,6,90,91,10,2,0", "2024-05-01T10:00:01.000Z,,,,,,,,,0"})),
              "WakeLogger2 CSV contains no usable GPS positions.");
}

// One log carries several edge cases at once: rows out of time order, a first row without a
// position, a blank line in the middle, and sources written as "+1" and "01". The column checks
// below rely on the row positions, so a changed row affects many expectations.
TEST(WakeLogger2Csv, ResultColumnsMetadataAndDiagnostics) {
    std::vector<std::string> p = preamble_lines();
    // The value is trimmed to "+07". That text is kept as boatNo, while boatNumber holds the
    // parsed number 7.
    p[4] = "#BoatNo: +07 ";
    const std::string text = log_text(p, std::string(kHeader) + ",gps_accuracy",
                                      {
                                          "2024-05-01T10:00:05.250Z,,,1,6,90,91,,,0,",
                                          "2024-05-01T10:00:01.000Z,0,0.5,2,6.5,91,92,11,,+1,3.5",
                                          "",
                                          "2024-05-01T10:00:02.000Z,45.5,5.5,3,7,92,93,1e38,,01,4",
                                          "2024-05-01T10:00:03.000Z,45.6,5.6,4,7,92,93,12,,2,4",
                                      });
    auto r = parse_wakelogger2_csv_import(wl2_bytes_of(text), "dir/wl2.csv", Value::object());
    ASSERT_TRUE(r) << r.error();
    // Five rows go in and the blank one is dropped. The row without a position stays, so it still
    // has a slot in every column.
    ASSERT_EQ(r->row_count, 4u);
    // Timestamp, latitude and longitude are absent here because they travel in core_columns. The
    // order of this list gives the value_columns indexes used below: 4 is heel, 5 pitch, 6
    // position_source and 7 gps_accuracy.
    EXPECT_EQ(r->schema_columns, (std::vector<std::string>{"altitude", "sog", "cog", "heading", "heel", "pitch",
                                                            "position_source", "gps_accuracy"}));
    for (const auto& column : r->value_columns) {
        EXPECT_EQ(column.length, 4u);
        // Four rows of four-byte floats make 16 bytes. Empty cells take space too, as NaN, so a
        // row index means the same row in each column.
        EXPECT_EQ(column.bytes.size(), 16u);
    }
    EXPECT_TRUE(r->change_series.empty());
    EXPECT_TRUE(r->storage_mode_by_key.empty());
    EXPECT_EQ(*read_le<double>(r->core_columns.ts, 0), 1714557605250.0);  // file order, not time order
    EXPECT_EQ(*read_le<double>(r->core_columns.ts, 1), 1714557601000.0);
    // Source 0 leaves no coordinates, and NaN marks the gap instead of a zero that would look like
    // a position.
    EXPECT_TRUE(std::isnan(*read_le<double>(r->core_columns.lat, 0)));
    EXPECT_EQ(*read_le<double>(r->core_columns.lon, 1), 0.5);
    EXPECT_TRUE(std::isnan(*read_le<float>(r->value_columns[5].bytes, 3)));  // pitch: every cell empty
    EXPECT_TRUE(std::isnan(*read_le<float>(r->value_columns[4].bytes, 0)));  // an empty heel cell
    // Close to the float limit but within it, so the value is kept, unlike the 1e39 refused in the
    // data-line test.
    EXPECT_EQ(*read_le<float>(r->value_columns[4].bytes, 2), 1e38f);
    // The cell reads "+1" in the file; sign and leading zeros are accepted, and the number is
    // stored as a float like the other columns.
    EXPECT_EQ(*read_le<float>(r->value_columns[6].bytes, 1), 1.0f);
    EXPECT_EQ(*read_le<float>(r->value_columns[6].bytes, 3), 2.0f);
    EXPECT_TRUE(std::isnan(*read_le<float>(r->value_columns[7].bytes, 0)));

    EXPECT_EQ(wl2_meta_text(r->meta, "firstTs"), "1714557605250.0");
    // The last row in the file, not the latest time: it lies before firstTs, because rows are not
    // sorted.
    EXPECT_EQ(wl2_meta_text(r->meta, "lastTs"), "1714557603000.0");
    // The first row has no position, so these come from the second. Latitude 0 is accepted there
    // because the longitude is 0.5; only the pair 0,0 is refused.
    EXPECT_EQ(wl2_meta_text(r->meta, "firstLat"), "0.0");
    EXPECT_EQ(wl2_meta_text(r->meta, "firstLon"), "0.5");
    EXPECT_EQ(wl2_meta_text(r->meta, "boatNo"), R"("+07")");
    EXPECT_EQ(wl2_meta_text(r->meta, "boatNumber"), "7");
    // Taken from the StartTime line, not from the rows, whose earliest time is one second later.
    // It is stored as an integer, while firstTs is a double.
    EXPECT_EQ(wl2_meta_text(r->meta, "startTimeMs"), "1714557600000");
    EXPECT_EQ(wl2_meta_text(r->meta, "startTime"), R"("2024-05-01T10:00:00.000Z")");
    EXPECT_EQ(wl2_meta_text(r->meta, "loggingHz"), "5");
    EXPECT_EQ(wl2_meta_text(r->meta, "formatVersion"), "1");
    EXPECT_EQ(wl2_meta_text(r->meta, "sailingClass"), R"("J70")");
    EXPECT_EQ(wl2_meta_text(r->meta, "sessionId"), R"("S-1")");
    EXPECT_EQ(wl2_meta_text(r->meta, "fileSource"), R"("WakeLogger2")");
    EXPECT_EQ(wl2_meta_text(r->meta, "originalFileName"), R"("dir/wl2.csv")");
    EXPECT_EQ(wl2_meta_text(r->meta, "isWakeLogger2Csv"), "true");
    EXPECT_EQ(wl2_meta_text(r->meta, "csvProviderId"), R"("wakelogger2-csv")");
    EXPECT_EQ(wl2_meta_text(r->meta, "timeZone"), R"("UTC")");
    // Rows two and three carry source 1, giving gps 2; the last row has source 2 and the first has
    // source 0, giving one each.
    EXPECT_EQ(wl2_meta_text(r->meta, "positionSourceCounts"), R"({"gps":2,"interpolatedOrHeld":1,"unavailable":1})");
    EXPECT_EQ(wl2_meta_text(r->diagnostics, "headerVariant"), R"("base_plus_gps_accuracy")");
    EXPECT_EQ(wl2_meta_text(r->diagnostics, "headerLineIndex"), "11");
    EXPECT_EQ(wl2_meta_text(r->diagnostics, "sourceDataRows"), "4");
    EXPECT_EQ(wl2_meta_text(r->diagnostics, "timestampFormat"), R"("utc_iso_8601_milliseconds")");
    EXPECT_EQ(wl2_meta_text(r->diagnostics, "positionSourceCounts"), wl2_meta_text(r->meta, "positionSourceCounts"));
    // The preamble is kept as trimmed text: loggingHz and formatVersion are strings here, though
    // the metadata holds them as numbers. Members come out in alphabetical order, not in file
    // order.
    EXPECT_EQ(wl2_meta_text(r->diagnostics, "sourcePreamble"),
              R"({"appVersion":"2.1","boatNo":"+07","class":"J70","formatVersion":"1","interpolation":"none",)"
              R"("loggingHz":"5","platform":"iOS","sessionId":"S-1","startTime":"2024-05-01T10:00:00.000Z",)"
              R"("team":"Blue","type":"WakeLogger2"})");

    // The caller's patch is laid over last; a BoatNo below 1 gives no number.
    p = preamble_lines();
    p[4] = "#BoatNo:0";
    Value patch = Value::object();
    patch.set("teamName", Value::string("Red"));
    // A patch value of spaces does not replace anything, so sessionId keeps the S-1 from the
    // preamble, while teamName changes from Blue to Red.
    patch.set("sessionId", Value::string("  "));
    auto patched = parse_wakelogger2_csv_import(
        wl2_bytes_of(log_text(p, kHeader, {"2024-05-01T10:00:00.000Z,45,5,,,,,,,1"})), "w.csv", patch);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(wl2_meta_text(patched->meta, "teamName"), R"("Red")");
    EXPECT_EQ(wl2_meta_text(patched->meta, "sessionId"), R"("S-1")");
    EXPECT_EQ(wl2_meta_text(patched->meta, "boatNumber"), "<absent>");
    EXPECT_EQ(wl2_meta_text(patched->diagnostics, "headerVariant"), R"("base")");
}

TEST(WakeLogger2Csv, StrictTimestamp) {
    // Surrounding spaces are trimmed and the result is milliseconds since the Unix epoch. The
    // second argument is the label that error messages put before the reason.
    EXPECT_EQ(*parse_wakelogger2_utc_timestamp(" 2024-05-01T10:00:00.000Z ", "StartTime"), 1714557600000);
    // One millisecond before the epoch is a valid -1, so a negative number cannot stand for
    // failure; errors travel in the result instead.
    EXPECT_EQ(*parse_wakelogger2_utc_timestamp("1969-12-31T23:59:59.999Z", "StartTime"), -1);
    // The label is free text, which lets the same function serve a preamble field and a numbered
    // data line. Empty input leaves nothing after the colon.
    EXPECT_EQ(parse_wakelogger2_utc_timestamp("", "line 3 timestamp_utc").error(),
              "WakeLogger2 CSV line 3 timestamp_utc must be UTC ISO 8601 with milliseconds and a Z suffix: ");
    // Three characters follow the point, but one is a letter, so the digit rule fails and not the
    // overall shape.
    EXPECT_EQ(parse_wakelogger2_utc_timestamp("2024-05-01T10:00:00.0a0Z", "StartTime").error(),
              "WakeLogger2 CSV StartTime must include exactly three millisecond digits: 2024-05-01T10:00:00.0a0Z");
}

}  // namespace
}  // namespace tillerwise::core::imports
