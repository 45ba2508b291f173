// Universal CSV value formats: every time and position format on its examples, the column list
// and missing-value rules, and the anchors.

#include "imports/universal_csv/value_formats.hpp"
#include "text/datetime_text.hpp"

#include "contract_outcome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::imports::universal_csv {
namespace {

using json::Value;
using testing::parse_or_die;

// Days here are plain 24-hour UTC days, as Unix time counts them, with no leap seconds.
constexpr int64_t kDayMs = 86'400'000;

// A row of cells in its own token rows.
struct Row {
    // The bar separates cells so that commas, semicolons and colons can appear inside them.
    // "52,25" therefore stays one cell and can test the decimal comma.
    explicit Row(const std::string& line) {
        auto parsed = tokenize_csv_text(line, '|');
        EXPECT_TRUE(parsed);
        rows = std::move(parsed).value();
    }
    // Hands out the first token row. Callers keep the Row in a named local, so its tokens outlive
    // the parse that reads them.
    CsvRow get() const { return rows[0]; }
    TokenRows rows;
};

// Builds expected instants apart from the parser under test. Months and days count from one:
// utc(2024, 5, 17) is 19,860 days, or 1,715,904,000,000 ms.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return text::days_from_civil(y, mo, d) * kDayMs + h * 3'600'000LL + mi * 60'000LL + s * 1000LL + ms;
}

std::optional<int64_t> time_of(const std::string& binding, const std::string& cells,
                               std::optional<int64_t> anchor = std::nullopt) {
    Row row(cells);
    // The binding is compiled from JSON text on each call, so cases can include malformed bindings
    // such as a numeric format.
    return parse_time_binding(parse_or_die(binding), row.get(), anchor);
}

std::optional<double> position_of(const std::string& format, const std::string& cells, std::size_t columns = 1) {
    // Column 0 is always present and the loop adds the rest, so columns = 4 gives [0,1,2,3].
    std::string cols = "[0";
    for (std::size_t i = 1; i < columns; ++i) cols += "," + std::to_string(i);
    cols += "]";
    Row row(cells);
    return parse_position_binding(parse_or_die("{\"columns\":" + cols + ",\"format\":\"" + format + "\"}"), row.get());
}

// Two formats need care with their calendars. Excel's 1900 system counts a 29 February 1900 that
// never existed, so serial 59 is 28 February, 61 is 1 March and 60.5 has no instant. GPS week 2300
// begins on 2024-02-04, and 18 seconds are subtracted unless the binding gives its own offset.
// Seconds of the week end before 604,800.
TEST(UniversalCsvFormats, TimeFormats) {
    // Deliberately not midnight. Elapsed formats add to this exact instant, while clock formats
    // must drop the 15:45:10 and use only the date.
    const int64_t anchor = utc(2024, 5, 17, 15, 45, 10);
    // An empty ms means the parser must return nothing, which covers unreadable cells, values out
    // of range and unusable bindings alike.
    struct Case {
        const char* binding;
        const char* cells;
        std::optional<int64_t> ms;
        std::optional<int64_t> anchor;
    };
    // Unix seconds are accepted from 1900-01-01 up to the last second of 2100, so 4133980799
    // passes and 4133980800 does not, and the instant 0 is refused. Half a millisecond rounds away
    // from zero: 1700000000000500 microseconds end in 001 and the negative value in -001. An
    // integer anchorMs in the binding beats the anchor argument, but 1700000000000.0 is floating
    // and is ignored. Components accept the year 1850, which "iso" refuses.
    const Case cases[] = {
        {R"({"columns":[0],"format":"unix-s"})", "1700000000.5", 1'700'000'000'500, {}},
        {R"({"columns":[0],"format":"unix-s"})", "0", std::nullopt, {}},
        {R"({"columns":[0],"format":"unix-s"})", "4133980799", 4'133'980'799'000, {}},
        {R"({"columns":[0],"format":"unix-s"})", "4133980800", std::nullopt, {}},
        {R"({"columns":[0],"format":"unix-s"})", "-2208988800", -2'208'988'800'000, {}},
        {R"({"columns":[0],"format":"unix-s"})", "1e300", std::nullopt, {}},
        {R"({"columns":[0],"format":"unix-ms"})", "1700000000000,4", 1'700'000'000'000, {}},
        {R"({"columns":[0],"format":"unix-us"})", "1700000000000500", 1'700'000'000'001, {}},
        {R"({"columns":[0],"format":"unix-us"})", "-1700000000000500", -1'700'000'000'001, {}},
        {R"({"columns":[0],"format":"unix-us"})", "1700000000000499", 1'700'000'000'000, {}},
        {R"({"columns":[0],"format":"unix-ns"})", "1700000000000500000", 1'700'000'000'001, {}},
        {R"({"columns":[0],"format":"unix-ns"})", "1.7e18", 1'700'000'000'000, {}},
        {R"({"columns":[0],"format":"unix-ns"})", "99999999999999999999999999999999999999999", std::nullopt, {}},
        {R"({"columns":[0],"format":"unix-us"})", "266666666666666666666666666666666666666666666666", std::nullopt, {}},
        {R"({"columns":[0],"format":"excel-1900"})", "59", utc(1900, 2, 28), {}},
        {R"({"columns":[0],"format":"excel-1900"})", "60.5", std::nullopt, {}},
        {R"({"columns":[0],"format":"excel-1900"})", "61", utc(1900, 3, 1), {}},
        {R"({"columns":[0],"format":"excel-1904"})", "1", utc(1904, 1, 2), {}},
        {R"({"columns":[0],"format":"fit-s"})", "1000000000", utc(2021, 9, 8, 1, 46, 40), {}},
        {R"({"columns":[0],"format":"julian"})", "2440587.5", std::nullopt, {}},  // the instant 0
        {R"({"columns":[0],"format":"julian"})", "2460000.5", utc(2023, 2, 25), {}},
        {R"({"columns":[0],"format":"mjd"})", "60000", utc(2023, 2, 25), {}},
        {R"({"columns":[0],"format":"custom","unitMillis":1000,"epochMs":1000000000000})", "5", 1'000'000'005'000, {}},
        {R"({"columns":[0],"format":"custom","unitMillis":"1000","epochMs":0})", "5", std::nullopt, {}},
        {R"({"columns":[0],"format":"elapsed-s"})", "1.5", anchor + 1500, anchor},
        {R"({"columns":[0],"format":"elapsed-s"})", "1.5", std::nullopt, {}},
        {R"({"columns":[0],"format":"elapsed-ms","anchorMs":1700000000000})", "5", 1'700'000'000'005, anchor},
        {R"({"columns":[0],"format":"elapsed-ms","anchorMs":1700000000000.0})", "5", anchor + 5, anchor},
        {R"({"columns":[0],"format":"hhmmss"})", "235959.5", utc(2024, 5, 17, 23, 59, 59, 500), anchor},
        {R"({"columns":[0],"format":"hhmmss"})", "240000", std::nullopt, anchor},
        {R"({"columns":[0],"format":"hhmmss"})", "126000", std::nullopt, anchor},
        {R"({"columns":[0],"format":"hhmmss"})", "120000", std::nullopt, {}},
        {R"({"columns":[0],"format":"time-only"})", "12:30:00", utc(2024, 5, 17, 12, 30), anchor},
        {R"({"columns":[0],"format":"time-only"})", "12:30:00", std::nullopt, {}},
        {R"({"columns":[0],"format":"iso"})", "2024-05-17T12:30:00+02:00", utc(2024, 5, 17, 10, 30), {}},
        {R"({"columns":[0],"format":"iso"})", "1850-01-01T00:00:00Z", std::nullopt, {}},
        {R"({"columns":[0,1],"format":"iso"})", "2024-05-17|12:30:00", utc(2024, 5, 17, 12, 30), {}},
        {R"({"columns":[0],"format":"day-first"})", "17/05/2024 12:30:00", utc(2024, 5, 17, 12, 30), {}},
        {R"({"columns":[0],"format":"day-first"})", "17.05.2024 12:30:00", utc(2024, 5, 17, 12, 30), {}},
        {R"({"columns":[0],"format":"month-first"})", "05/17/2024 12:30:00", utc(2024, 5, 17, 12, 30), {}},
        {R"({"columns":[0,1,2,3,4,5],"format":"components"})", "1850|1|1|0|0|00", utc(1850, 1, 1), {}},
        {R"({"columns":[0,1,2],"format":"components"})", "2024|5|17", utc(2024, 5, 17), {}},
        {R"({"columns":[0,1,2,3,4,5],"format":"components"})", "2024|5|17|12|30|15.25", utc(2024, 5, 17, 12, 30, 15, 250), {}},
        {R"({"columns":[0,1],"format":"components"})", "2024|5", std::nullopt, {}},
        {R"({"columns":[0,1],"format":"gps-week-seconds"})", "2300|0", utc(2024, 2, 4) - 18'000, {}},
        {R"({"columns":[0,1],"format":"gps-week-seconds","gpsUtcOffsetSeconds":0})", "2300|0", utc(2024, 2, 4), {}},
        {R"({"columns":[0,1],"format":"gps-week-seconds"})", "1023|0", std::nullopt, {}},
        {R"({"columns":[0,1],"format":"gps-week-seconds"})", "2300|604800", std::nullopt, {}},
        {R"({"columns":[0,1],"format":"gps-week-seconds"})", "2300.5|0", std::nullopt, {}},
        {R"({"columns":[0],"format":"no-such-format"})", "1700000000", std::nullopt, {}},
        {R"({"columns":[3],"format":"unix-s"})", "1700000000", std::nullopt, {}},
        {R"({"columns":[],"format":"unix-s"})", "1700000000", std::nullopt, {}},
        {R"({"columns":[0],"format":7})", "1700000000", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // Comparing the optionals checks presence and value together, so a refusal that turns into
        // a wrong time fails as clearly as a shifted one.
        EXPECT_EQ(time_of(c.binding, c.cells, c.anchor), c.ms) << c.binding << " " << c.cells;
    }
    // unix-us: a leading space fails the integer path and the decimal path gives the same value.
    EXPECT_EQ(parse_time_text(compile_binding(parse_or_die(R"({"columns":[0],"format":"unix-us"})")),
                              " 1700000000000500", std::nullopt),
              1'700'000'000'001);
}

TEST(UniversalCsvFormats, MagnitudeOfTwoPow63IsAbsent) {
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. It must come
    // back as absent, not wrapped or clamped. The negative value on the next line would fit, yet
    // is refused as well.
    EXPECT_EQ(time_of(R"({"columns":[0],"format":"unix-ms"})", "9223372036854775808"), std::nullopt);
    EXPECT_EQ(time_of(R"({"columns":[0],"format":"unix-ms"})", "-9223372036854775808"), std::nullopt);
}

TEST(UniversalCsvFormats, PositionFormats) {
    struct Case {
        const char* format;
        const char* cells;
        std::size_t columns;
        std::optional<double> degrees;
    };
    // Worked values: 1073741824 semicircles are 2^30 * 180 / 2^31 = 90 degrees, 4807.038 is 48 +
    // 7.038 / 60 = 48.1173, and 52 degrees 30 minutes 36 seconds is 52.51. A minus sign covers the
    // whole angle, so -12 30 0 is -12.5 and not -11.5. The letter N does not undo a minus sign.
    // Sixty minutes are refused. WKT puts longitude first, while the pair formats put latitude
    // first.
    const Case cases[] = {
        {"degrees", "52,25", 1, 52.25},
        {"degrees", "inf", 1, std::nullopt},
        {"radians", "1", 1, 57.29577951308232},
        {"e7", "521234567", 1, 52.1234567},
        {"e6", "-4123456", 1, -4.123456},
        {"semicircles", "1073741824", 1, 90.0},
        {"degrees-hemisphere", "52,5|S", 2, -52.5},
        {"degrees-hemisphere", "-52.5|N", 2, -52.5},
        {"degrees-hemisphere", "4.5|E", 2, 4.5},
        {"degrees-hemisphere", "12:30|N", 2, std::nullopt},
        {"dms", "12 30 0 W", 1, -12.5},
        {"dms", "-12 30 0", 1, -12.5},
        {"dms", "12 60 0", 1, std::nullopt},
        {"dms", "12|30|0|S", 4, -12.5},
        {"dms", "52\xC2\xB0" "30'36\" N", 1, 52.51},
        {"dms", "12 30 0 EAST", 1, std::nullopt},
        {"nmea", "4807.038 N", 1, 48.1173},
        {"nmea", "4860.0 N", 1, std::nullopt},
        {"nmea", "01131.000|W", 2, -11.516666666666667},
        {"wkt-lon", "POINT (-122.4 37.8)", 1, -122.4},
        {"wkt-lat", "POINT (-122.4 37.8)", 1, 37.8},
        {"pair-lat", "37.8, -122.4", 1, 37.8},
        {"pair-lon", "37.8, -122.4", 1, -122.4},
        {"pair-lat", "37.8", 1, std::nullopt},
        {"unknown", "1", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto v = position_of(c.format, c.cells, c.columns);
        // Presence is compared first and ends the test on a mismatch, so the expected value below
        // is dereferenced only when both sides have one.
        ASSERT_EQ(v.has_value(), c.degrees.has_value()) << c.format << " " << c.cells;
        if (v) {
            // The tolerance of 1e-9 degrees is about 0.1 mm on the ground, enough to absorb
            // rounding in the conversions and nothing more.
            EXPECT_NEAR(*v, *c.degrees, 1e-9) << c.format << " " << c.cells;
        }
    }
}

TEST(UniversalCsvFormats, ColumnsTextAndMissingValues) {
    // Only the unsigned integers 2 and 3 survive, in their given order. The string, the negative
    // number and the floating 1.0 are dropped one by one without spoiling the rest of the list.
    const Value binding = parse_or_die(R"({"columns":[2,"x",-1,3,1.0],"format":"degrees"})");
    EXPECT_EQ(binding_column_list(binding), (std::vector<std::size_t>{2, 3}));
    EXPECT_TRUE(binding_column_list(parse_or_die(R"({"columns":"0"})")).empty());
    Row row("a|b|c|d");
    // Cells are joined with one space, which is how a date column and a clock column become one
    // "iso" text in the time cases above.
    EXPECT_EQ(binding_text(binding, row.get()), std::optional<std::string>("c d"));
    // Column 4 does not exist in a row of four cells. The whole text is then absent, and the
    // readable cell "b" is not returned on its own.
    EXPECT_EQ(binding_text(parse_or_die(R"({"columns":[1,4]})"), row.get()), std::nullopt);
    // No columns at all is a different case from a column out of reach: the result is present but
    // holds no characters.
    EXPECT_EQ(binding_text(parse_or_die(R"({"columns":[]})"), row.get()), std::optional<std::string>(""));
    // The markers are recognised in upper, lower and mixed case.
    for (const char* missing : {"", "NULL", "n/a", "NaN", "na"}) {
        Row r(std::string("1|") + missing);
        EXPECT_TRUE(binding_has_missing_value(parse_or_die(R"({"columns":[0,1,9]})"), r.get())) << missing;
    }
    Row full("1|2");
    // Column 9 lies outside the row and does not count as a missing value, so the positive results
    // above come from the marker in column 1.
    EXPECT_FALSE(binding_has_missing_value(parse_or_die(R"({"columns":[0,1,9]})"), full.get()));
    EXPECT_FALSE(binding_has_missing_value(parse_or_die(R"({"columns":[]})"), full.get()));
}

TEST(UniversalCsvFormats, AnchorsAndBearing) {
    const int64_t anchor = utc(2024, 5, 17, 15, 45, 10);
    Value mapping = parse_or_die(R"({"timestamp":{"columns":[0],"format":"time-only"}})");
    // For a format with only a clock time the anchor is cut down to midnight UTC of its day, so
    // 15:45:10 must not reappear in anchorMs.
    apply_time_anchors(mapping, anchor);
    EXPECT_EQ(mapping.find("timestamp")->find("anchorMs")->to_double(), static_cast<double>(utc(2024, 5, 17)));
    Value elapsed = parse_or_die(R"({"timestamp":{"columns":[0],"format":"elapsed-s"}})");
    // Elapsed time counts from the exact instant, so the anchor is stored uncut here.
    apply_time_anchors(elapsed, anchor);
    EXPECT_EQ(elapsed.find("timestamp")->find("anchorMs")->to_double(), static_cast<double>(anchor));
    // An anchor already in the mapping may be the user's correction, and 5 must survive the call
    // unchanged.
    Value kept = parse_or_die(R"({"timestamp":{"columns":[0],"format":"hhmmss","anchorMs":5}})");
    apply_time_anchors(kept, anchor);
    EXPECT_EQ(kept.find("timestamp")->find("anchorMs")->as_unsigned(), 5u);
    Value before = parse_or_die(R"({"timestamp":{"columns":[0],"format":"hhmmss"}})");
    // One millisecond before the epoch belongs to 31 December 1969, whose midnight is -86,400,000.
    // Plain integer division would round toward zero and give the wrong day.
    apply_time_anchors(before, -1);
    EXPECT_EQ(before.find("timestamp")->find("anchorMs")->as_signed(), -kDayMs);
    Value other = parse_or_die(R"({"timestamp":{"columns":[0],"format":"unix-s"}})");
    apply_time_anchors(other, anchor);
    // Formats with their own date must stay free of an anchor, so the member is not added at all.
    EXPECT_EQ(other.find("timestamp")->find("anchorMs"), nullptr);

    EXPECT_NEAR(*initial_bearing_degrees(0, 0, 1, 0), 0.0, 1e-9);
    // Due west is 270 and not -90, so results stay in the compass range.
    EXPECT_NEAR(*initial_bearing_degrees(0, 0, 0, -1), 270.0, 1e-9);
    // Across the 180 degree meridian the short way is one degree east. Subtracting the longitudes
    // without wrapping them would suggest a course to the west.
    EXPECT_NEAR(*initial_bearing_degrees(0, 179.5, 0, -179.5), 90.0, 1e-9);
    // Two equal points have no direction, and returning 0 would be mistaken for a course due
    // north.
    EXPECT_EQ(initial_bearing_degrees(10, 10, 10, 10), std::nullopt);
    EXPECT_EQ(initial_bearing_degrees(NAN, 0, 1, 1), std::nullopt);
}

}  // namespace
}  // namespace tillerwise::core::imports::universal_csv
