// Import framework: date-time texts, identity normalisation, the metadata patch and the other
// shared helpers, the canonical columnar builder and the provider table.

#include "base/le_bytes.hpp"
#include "imports/road/canonical_columnar.hpp"
#include "imports/road/field_key.hpp"
#include "imports/road/finalize.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/road/parser_dispatch.hpp"
#include "log_metadata/log_identity.hpp"
#include "text/datetime_text.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using json::Value;
using testing::parse_or_die;

// Turns a count of whole days into milliseconds: 24 * 60 * 60 * 1000.
constexpr int64_t kDayMs = 86'400'000;

// On 1970-01-01 with offset 0 the date adds nothing, so the result is the time of day in
// milliseconds.
TEST(ImportDateTime, TimeOfDayOnTheEpochDay) {
    struct Case {
        const char* time;
        std::optional<int64_t> ms;
    };
    // With AM or PM the hour must be 1 to 12, and 12 AM is midnight. 12:30:15.5 PM is 45,015
    // seconds and a half, so 45,015,500. Single digits and signs are accepted: 7:5 is 7 * 3600 + 5
    // * 60 = 25,500 seconds. Second 60 is allowed and rolls into the next day, but second 61,
    // minute 60 and hour 24 are not. Fractions are cut to milliseconds, and a fraction without
    // digits counts as zero. An hour too long for an integer gives no value.
    const Case cases[] = {
        {"12:00 AM", 0},
        {"12:30:15.5 PM", 45'015'500},
        {"13:00 PM", std::nullopt},
        {"12:00am", std::nullopt},
        {"0:00 AM", std::nullopt},
        {"7:5", 25'500'000},
        {"24:00", std::nullopt},
        {"23:59:60", 86'400'000},
        {"12:30:15.123456", 45'015'123},
        {"12:30:15.", 45'015'000},
        {"12:30:15.x", 45'015'000},
        {"12:30:15.05", 45'015'050},
        {"  10:00  ", 36'000'000},
        {"10", std::nullopt},
        {"10:", std::nullopt},
        {"+10:-0", 36'000'000},
        {"10:60", std::nullopt},
        {"10:00:61", std::nullopt},
        {"1 0:00", std::nullopt},
        {"-:00", std::nullopt},
        {"99999999999999999999:00", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(text::parse_datetime_fields(1970, 1, 1, c.time, 0), c.ms) << c.time;
}

TEST(ImportDateTime, CalendarChecksAndOffsets) {
    // The century rule applies: 1900 is no leap year, 2000 is one. A day or month out of range
    // gives no value; it does not roll over into the next month or year.
    EXPECT_FALSE(text::parse_datetime_fields(1900, 2, 29, "00:00", 0));
    EXPECT_EQ(text::parse_datetime_fields(2000, 2, 29, "00:00", 0), text::days_from_civil(2000, 2, 29) * kDayMs);
    EXPECT_FALSE(text::parse_datetime_fields(2023, 4, 31, "00:00", 0));
    EXPECT_FALSE(text::parse_datetime_fields(2023, 13, 1, "00:00", 0));
    EXPECT_FALSE(text::parse_datetime_fields(2023, 1, 0, "00:00", 0));
    // The offset is in minutes east of UTC and is subtracted, so 10:00 at +120 becomes 08:00 UTC,
    // which is 28,800,000.
    EXPECT_EQ(text::parse_datetime_fields(1970, 1, 1, "10:00", 120), 36'000'000 - 7'200'000);
    EXPECT_EQ(text::days_from_civil(1970, 1, 1), 0);
    // 54 years of 365 days plus 13 leap days make 19,723 days up to 2024-01-01, and the four
    // months to May add 121.
    EXPECT_EQ(text::days_from_civil(2024, 5, 1), 19'844);
    EXPECT_EQ(text::days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(text::days_from_civil(1, 1, 1), -719'162);
    // Year 0 exists and is a leap year. From March 1 of year -1 there are 306 days to the start of
    // year 0 and 366 more to year 1, which is the difference of 672 from the line above.
    EXPECT_EQ(text::days_from_civil(-1, 3, 1), -719'834);
    // Far dates saturate instead of wrapping.
    EXPECT_EQ(text::parse_datetime_fields(4'000'000'000'000'000, 1, 1, "00:00", 0), std::numeric_limits<int64_t>::max());
    // Since the offset is subtracted, the lowest possible offset pushes the time upwards, and the
    // result stops at the upper limit.
    EXPECT_EQ(text::parse_datetime_fields(1970, 1, 1, "00:00", std::numeric_limits<int64_t>::min()),
              std::numeric_limits<int64_t>::max());
}

TEST(ImportDateTime, UtcOffsetSuffix) {
    const auto a = text::split_utc_offset_suffix("10:00:00+05:30");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->before, "10:00:00");
    // Hours and minutes combine as 5 * 60 + 30. The sign covers the whole offset, so -0500 below
    // gives -300.
    EXPECT_EQ(a->offset_minutes, 330);
    const auto b = text::split_utc_offset_suffix("10:00:00-0500");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset_minutes, -300);
    // The dashes of a plain date are not taken for an offset. The suffix needs two-digit hours
    // below 24 and minutes below 60, and some text before it.
    for (const char* none : {"2024-05-01T10:00:00", "10:00:00+5", "-0500", "10:00+24:00", "10:00+05:60", "10:00+0a:00"}) {
        EXPECT_FALSE(text::split_utc_offset_suffix(none)) << none;
    }
}

TEST(ImportDateTime, IsoTexts) {
    const auto z = text::parse_iso_datetime_ms("2024-05-01T10:00:00Z");
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, text::days_from_civil(2024, 5, 1) * kDayMs + 36'000'000);
    // A text without a suffix is read as UTC. The last two reach the same instant through their
    // offsets: 12:00 minus 2 hours and 05:00 plus 5 hours are both 10:00.
    for (const char* same : {"2024-05-01 10:00:00", "2024/05/01T10:00:00", " 2024-05-01T10:00:00z ",
                             "2024-05-01T12:00:00+02:00", "2024-05-01T05:00:00-0500"}) {
        EXPECT_EQ(text::parse_iso_datetime_ms(same), z) << same;
    }
    // Both a date of exactly three parts and a time are required. The last text has the right
    // shape but fails on the calendar, as February has no day 30.
    for (const char* none : {"2024-05-01", "2024-05T10:00", "2024-05-01-02T10:00", "2024--01T10:00",
                             "x-05-01T10:00", "", "2024-05-01T", "2024-02-30T10:00"}) {
        EXPECT_FALSE(text::parse_iso_datetime_ms(none)) << none;
    }
}

TEST(ImportIdentity, NormalisationTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // For an object, logKind is set to boat or mark. A null logName is filled from headerTitle,
    // while an empty string counts as given and stays. Comments that are not text give way to
    // headerComments. An explicit "boat" beats the mark flag, and "Mark" with a capital is not
    // accepted as a kind. Without an explicit kind, the flag, the source format, the sailing class
    // or the file source can make it a mark. The class is compared without case or outer spaces,
    // but its stored text is unchanged. Arrays and null pass through as they are.
    const Case cases[] = {
        {R"({})", R"({"logKind":"boat"})"},
        {R"({"logName":null,"headerTitle":"T"})", R"({"headerTitle":"T","logKind":"boat","logName":"T"})"},
        {R"({"logName":"","headerTitle":"T"})", R"({"headerTitle":"T","logKind":"boat","logName":""})"},
        {R"({"headerTitle":""})", R"({"headerTitle":"","logKind":"boat","logName":""})"},
        {R"({"comments":7,"headerComments":"c"})", R"({"comments":"c","headerComments":"c","logKind":"boat"})"},
        {R"({"logKind":"Mark"})", R"({"logKind":"boat"})"},
        {R"({"logKind":"mark"})", R"({"logKind":"mark"})"},
        {R"({"logKind":"boat","isVkxRaceSenseMark":true})", R"({"isVkxRaceSenseMark":true,"logKind":"boat"})"},
        {R"({"isVkxRaceSenseMark":true})", R"({"isVkxRaceSenseMark":true,"logKind":"mark"})"},
        {R"({"sourceFormat":"vakaros_vkx_racesense_mark"})",
         R"({"logKind":"mark","sourceFormat":"vakaros_vkx_racesense_mark"})"},
        {R"({"sailingClass":"  racesense MARK "})", R"({"logKind":"mark","sailingClass":"  racesense MARK "})"},
        {R"({"sailingClass":"RaceSense"})", R"({"logKind":"boat","sailingClass":"RaceSense"})"},
        {R"({"fileSource":"RaceSense Mark"})", R"({"fileSource":"RaceSense Mark","logKind":"mark"})"},
        {R"([1])", R"([1])"},
        {R"(null)", R"(null)"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::to_text(log_metadata::normalize_log_identity(parse_or_die(c.in))), c.out) << c.in;
}

TEST(ImportHelpers, ProviderIdsAndFieldKeys) {
    // Ids are lowercased and joined with dashes. Trimming also covers the no-break space, as the
    // next line shows.
    EXPECT_EQ(normalize_native_provider_id("B_AND_G_CSV"), "b-and-g-csv");
    EXPECT_EQ(normalize_native_provider_id("\u00a0 SailGP_CSV \t"), "sailgp-csv");
    EXPECT_EQ(normalize_native_provider_id("   "), "");
    struct Case {
        const char* in;
        const char* out;
    };
    // A run of other characters becomes one underscore, while underscores already in the text are
    // kept one for one. So " (" gives one, but "a_-_b" gives three: two kept and one for the dash.
    // Underscores at either end are removed, and non-ASCII letters count as other characters. A
    // text with no usable character gives an empty key.
    const Case keys[] = {{"Boat Speed (kn)", "boat_speed_kn"}, {"  Lat [deg] ", "lat_deg"}, {"__a__b__", "a__b"},
                         {"a_-_b", "a___b"},  {"Vitesse (n\u0153uds)", "vitesse_n_uds"},  {"\u00b0", ""},
                         {"---", ""},          {"ISODateTimeUTC", "isodatetimeutc"},   {"Time (UTC)", "time_utc"}};
    for (const Case& c : keys) EXPECT_EQ(normalize_field_key(c.in), c.out) << c.in;
}

TEST(ImportHelpers, MetadataPatchAndOverlay) {
    const auto patched = [](const char* meta, const char* patch) {
        return json::to_text(apply_import_metadata_patch(parse_or_die(meta), parse_or_die(patch)));
    };
    // Null and blank text in a patch mean "not given" and leave the old value, so a patch cannot
    // clear a field this way.
    EXPECT_EQ(patched(R"({"logName":"A","boatNumber":7})", R"({"logName":"  ","boatNumber":null,"teamName":"Red"})"),
              R"({"boatNumber":7,"logName":"A","teamName":"Red"})");
    // The patch is shallow: the new object under "a" replaces the old one and "y" is lost. False
    // and 0 are real values and are taken over.
    EXPECT_EQ(patched(R"({"a":{"x":1,"y":2}})", R"({"a":{"x":3},"b":[1],"c":false,"d":0})"),
              R"({"a":{"x":3},"b":[1],"c":false,"d":0})");
    EXPECT_EQ(patched("null", R"({"a":1})"), R"({"a":1})");
    // A base that is not an object is not kept, even when there is no patch to apply. A patch that
    // is not an object leaves an object base unchanged.
    EXPECT_EQ(patched("[1]", "null"), "null");
    EXPECT_EQ(patched(R"({"a":1})", "null"), R"({"a":1})");
    EXPECT_EQ(patched(R"({"a":1})", "[2]"), R"({"a":1})");
    // On a shared key the second object wins. Inputs that are not objects count as empty, so two
    // of them give an empty object.
    EXPECT_EQ(json::to_text(merge_json_objects(parse_or_die(R"({"a":1,"b":2})"), parse_or_die(R"({"b":3,"c":4})"))),
              R"({"a":1,"b":3,"c":4})");
    EXPECT_EQ(json::to_text(merge_json_objects(parse_or_die("7"), parse_or_die("[1]"))), "{}");
}

TEST(ImportHelpers, SkippedInvalidCoreRows) {
    struct Case {
        const char* diagnostics;
        uint32_t count;
    };
    // The search goes through nested arrays and objects, accepts two key names in whatever case,
    // and returns the largest count, not the sum: 4 and 9 give 9. Only non-negative integers
    // count, so 3.0, 1e1 and -1 give 0. A number beyond 32 bits is clamped to the maximum. An
    // object under a matching key is searched in turn, which is how the 6 is found.
    const Case cases[] = {
        {R"({"skippedInvalidCoreRows":3})", 3},
        {R"([{"SKIPPEDINVALIDCOREROWS":4},{"skippedInvalidCorePoints":9}])", 9},
        {R"({"a":{"b":[{"skippedinvalidcorerows":5}]},"skippedInvalidCoreRows":2})", 5},
        {R"({"skippedInvalidCoreRows":{"skippedInvalidCorePoints":6}})", 6},
        {R"({"skippedInvalidCoreRows":3.0,"x":{"skippedInvalidCorePoints":-1}})", 0},
        {R"({"skippedInvalidCoreRows":1e1})", 0},
        {R"({"skippedInvalidCoreRows":99999999999})", 4'294'967'295u},
        {R"("skippedInvalidCoreRows")", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(max_skipped_invalid_core_rows(parse_or_die(c.diagnostics)), c.count) << c.diagnostics;
}

TEST(ImportHelpers, SplitOutputsBearingSourcesAndColumns) {
    NativeImportSourceResult result;
    result.provider_id = "vkx";
    result.bytes = {1, 2};
    // The title is trimmed for the log name, comments that are not text become empty, and a blank
    // team name becomes absent. The metadata itself keeps the untrimmed originals, as the encoded
    // text below shows.
    result.meta = parse_or_die(R"({"headerTitle":"  Boat 1 ","headerComments":7,"teamName":"   "})");
    // These nested outputs do not appear in the encoded split.
    result.split_outputs.resize(2);
    const NativeImportSplitOutput split = import_header_metadata(std::move(result), "vakaros_vkx_boat_split");
    EXPECT_EQ(split.log_name, "Boat 1");
    EXPECT_EQ(split.comments, "");
    EXPECT_FALSE(split.team_name);
    EXPECT_EQ(split.split_kind, "vakaros_vkx_boat_split");
    EXPECT_EQ(split.bytes, (std::vector<uint8_t>{1, 2}));
    // The split's own members come in a fixed order, while the keys inside meta are sorted. Bytes
    // are written as an array of numbers, and an absent team name as null.
    EXPECT_EQ(json::encode_text(split),
              R"({"providerId":"vkx","bytes":[1,2],"meta":{"headerComments":7,"headerTitle":"  Boat 1 ","teamName":"   "},)"
              R"("summary":null,"diagnostics":null,"logName":"Boat 1","comments":"","teamName":null,)"
              R"("splitKind":"vakaros_vkx_boat_split"})");

    // An absent declination key is left out of its entry, not written as null.
    EXPECT_EQ(json::to_text(bearing_source_metadata_value({{"cog", "unknown", std::nullopt}, {"hdg", "magnetic", "decl"}})),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[)"
              R"({"key":"cog","reference":"unknown"},{"declinationKey":"decl","key":"hdg","reference":"magnetic"}]})");
    EXPECT_EQ(import_summary_serialization_error("x"), "SW2 import summary serialization failed: x");

    std::vector<sw2::Sw2ValueColumnBytes> columns(2);
    // "SOG " and "sog" count as the same key, so both columns match the lookup. At row 1 the first
    // holds NaN and the second 2.0, and the answer is still false.
    columns[0].key = "SOG ";
    columns[0].bytes = to_le_bytes(std::vector<float>{1.0f, std::nanf("")});
    columns[1].key = "sog";
    columns[1].bytes = to_le_bytes(std::vector<float>{2.0f, 2.0f});
    EXPECT_TRUE(value_column_finite_at(columns, "sog", 0));
    EXPECT_FALSE(value_column_finite_at(columns, "sog", 1));  // the first matching column decides
    // Row 2 lies past the two stored values, which gives false, as does a key that has no column.
    EXPECT_FALSE(value_column_finite_at(columns, "sog", 2));
    EXPECT_FALSE(value_column_finite_at(columns, "cog", 0));
}

// Puts the time first and the values last, so tests can leave the values out; the row type itself
// begins with the values.
ParsedTelemetryRow row(double t, double lat, double lon, std::vector<std::pair<std::string, float>> values = {}) {
    return ParsedTelemetryRow{std::move(values), t, lat, lon};
}

std::vector<double> f64s(const std::vector<uint8_t>& bytes) {
    std::vector<double> out;
    // The index stays below the count of whole values in the bytes, so each read finds one to
    // dereference.
    for (uint64_t i = 0; i < le_count<double>(bytes); ++i) out.push_back(*read_le<double>(bytes, i));
    return out;
}

CanonicalColumnarInput builder_input(bool ordered = false) {
    CanonicalColumnarInput input;
    input.provider_id = "universal-csv";
    input.file_name = "log.csv";
    input.file_source_label = "Universal CSV";
    input.parser_meta = parse_or_die(R"({"headerTitle":"Parsed","timeZone":null})");
    // The blank title must lose to the parser's "Parsed", while logName is new and must appear in
    // the result.
    input.metadata_patch = parse_or_die(R"({"headerTitle":" ","logName":"Mine"})");
    // The 99 is deliberately not the real row count, so a test can tell that the builder replaces
    // it while "reader" survives.
    input.parser_diagnostics = parse_or_die(R"({"parsedRows":99,"reader":"x"})");
    input.rows_ordered = ordered;
    return input;
}

TEST(ImportCanonicalColumnar, FiltersSortsAndBuildsColumns) {
    const float nan = std::nanf("");
    std::vector<ParsedTelemetryRow> rows;
    // "Boat Speed (kn)" and the "boat_speed_kn" of the next row normalise to one key and must
    // share a column. "Latitude" gets no value column, and "dead" is dropped because it holds only
    // NaN.
    rows.push_back(row(3000, 1, 1, {{"Boat Speed (kn)", 5.5f}, {"Latitude", 9.0f}, {"dead", nan}}));
    rows.push_back(row(1000, 2, 2, {{"boat_speed_kn", 4.0f}, {"awa", 30.0f}, {"dead", nan}}));
    // Same time as the row before, so their order shows that the sort is stable. The key "---"
    // normalises to nothing and makes no column.
    rows.push_back(row(1000, 3, 3, {{"---", 1.0f}}));
    // This row and the next three are dropped: NaN time, latitude beyond 90, longitude beyond 180,
    // and the position 0, 0.
    rows.push_back(row(std::nan(""), 4, 4));
    rows.push_back(row(2000, 90.5, 4));
    rows.push_back(row(2000, 4, -180.5));
    rows.push_back(row(2000, 0, 0));
    // Negative and positive zero compare equal as times, so these two rows keep their input order
    // at the front.
    rows.push_back(row(-0.0, 5, 5));
    rows.push_back(row(0.0, 6, 6));
    auto built = build_canonical_columnar(builder_input(), std::move(rows));
    ASSERT_TRUE(built) << built.error();
    const NativeParsedImport& p = *built;
    EXPECT_EQ(p.row_count, 5u);
    EXPECT_EQ(f64s(p.core_columns.ts), (std::vector<double>{-0.0, 0.0, 1000, 1000, 3000}));
    // The latitudes prove the row order where the times cannot: 5 before 6 for the two zeros, and
    // 2 before 3 at time 1000.
    EXPECT_EQ(f64s(p.core_columns.lat), (std::vector<double>{5, 6, 2, 3, 1}));
    EXPECT_EQ(p.schema_columns, (std::vector<std::string>{"awa", "boat_speed_kn"}));
    ASSERT_EQ(p.value_columns.size(), 2u);
    EXPECT_EQ(p.value_columns[1].key, "boat_speed_kn");
    EXPECT_EQ(p.value_columns[1].type, "float32");
    EXPECT_EQ(p.value_columns[1].length, 5u);
    // Values move with their rows in the sort. The second input row lands at index 2 and the first
    // at index 4, and index 0 is NaN because that row had no speed.
    EXPECT_EQ(*read_le<float>(p.value_columns[1].bytes, 2), 4.0f);
    EXPECT_EQ(*read_le<float>(p.value_columns[1].bytes, 4), 5.5f);
    EXPECT_TRUE(std::isnan(*read_le<float>(p.value_columns[1].bytes, 0)));
    EXPECT_TRUE(p.change_series.empty());
    EXPECT_TRUE(p.storage_mode_by_key.empty());
    // First and last values come from the sorted rows, and the sign of the negative zero is kept.
    // The parser's null timeZone stays, and headerComments is filled in as empty text.
    EXPECT_EQ(json::to_text(p.meta),
              R"({"fileSource":"Universal CSV","firstLat":5.0,"firstLon":5.0,"firstTs":-0.0,"headerComments":"",)"
              R"("headerTitle":"Parsed","importProviderId":"universal-csv","lastTs":3000.0,"logName":"Mine",)"
              R"("metadataSchemaVersion":1,"originalFileName":"log.csv","timeZone":null})");
    EXPECT_EQ(json::to_text(p.diagnostics), R"({"parsedRows":5,"reader":"x","valueColumns":2})");
}

TEST(ImportCanonicalColumnar, OrderedRowsKeepOrderAndNullIsland) {
    std::vector<ParsedTelemetryRow> rows;
    // With rows_ordered set, this row would fail both rules of the unordered case: it lies at 0, 0
    // and its time is later than the next one's. It stays first.
    rows.push_back(row(2000, 0, 0, {{"sog", 1.0f}}));
    rows.push_back(row(1000, 1, 1));
    auto built = build_canonical_columnar(builder_input(true), std::move(rows));
    ASSERT_TRUE(built);
    EXPECT_EQ(f64s(built->core_columns.ts), (std::vector<double>{2000, 1000}));

    std::vector<ParsedTelemetryRow> bad;
    // Without that flag, 0, 0 is dropped and an infinite time is invalid, so no row is left. The
    // error starts with the file source label.
    bad.push_back(row(1000, 0, 0));
    bad.push_back(row(INFINITY, 1, 1));
    auto failed = build_canonical_columnar(builder_input(), std::move(bad));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Universal CSV contains no valid telemetry rows.");
}

// The columns form of the same rows: raw keys in first-appearance order, NaN where a row has none.
ParsedTelemetryColumns as_columns(const std::vector<ParsedTelemetryRow>& rows) {
    ParsedTelemetryColumns out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out.ts.push_back(rows[r].time_ms);
        out.lat.push_back(rows[r].lat);
        out.lon.push_back(rows[r].lon);
        for (const auto& [key, value] : rows[r].values) {
            // Keys are compared raw, so "cog" and "COG" become separate columns and merging them
            // is left to the builder. The init-capture is there because a lambda could not capture
            // a structured binding directly before C++20.
            auto column = std::find_if(out.values.begin(), out.values.end(), [&key = key](const auto& c) { return c.first == key; });
            if (column == out.values.end()) {
                // The column starts at full length with NaN, so rows before and after this one
                // that lack the key need no further step.
                out.values.emplace_back(key, std::vector<float>(rows.size(), std::nanf("")));
                // Adding to the vector can move its storage and invalidates the old end iterator,
                // so the position must be taken again.
                column = out.values.end() - 1;
            }
            column->second[r] = value;
        }
    }
    return out;
}

TEST(ImportCanonicalColumnar, ColumnsFormBuildsWhatTheRowsFormBuilds) {
    const float nan = std::nanf("");
    std::vector<ParsedTelemetryRow> rows;
    rows.push_back(row(3000, 1, 1, {{"Boat Speed (kn)", 5.5f}, {"Latitude", 9.0f}, {"dead", nan}, {"cog", 7.0f}}));
    // Two raw keys with one normalised name in the same row: the later value, 9, must win over 8
    // in both forms.
    rows.push_back(row(1000, 2, 2, {{"boat_speed_kn", 4.0f}, {"awa", 30.0f}, {"cog", 8.0f}, {"COG", 9.0f}}));
    rows.push_back(row(1000, 3, 3, {{"---", 1.0f}, {"COG", 10.0f}}));
    // A dropped row that carries a value. If the columns form removed the row but not its value,
    // later values would shift against their times.
    rows.push_back(row(std::nan(""), 4, 4, {{"awa", 31.0f}}));
    rows.push_back(row(2000, 90.5, 4));
    rows.push_back(row(2000, 0, 0, {{"cog", 11.0f}}));
    rows.push_back(row(-0.0, 5, 5));
    rows.push_back(row(0.0, 6, 6, {{"Boat Speed (kn)", 6.5f}}));
    for (const bool ordered : {false, true}) {
        // The rows are copied here, not moved, since the columns form and the next pass need them
        // again.
        auto from_rows = build_canonical_columnar(builder_input(ordered), rows);
        auto from_columns = build_canonical_columnar(builder_input(ordered), as_columns(rows));
        ASSERT_TRUE(from_rows && from_columns) << ordered;
        EXPECT_EQ(from_columns->row_count, from_rows->row_count) << ordered;
        EXPECT_EQ(from_columns->schema_columns, from_rows->schema_columns) << ordered;
        EXPECT_EQ(from_columns->core_columns.ts, from_rows->core_columns.ts) << ordered;
        EXPECT_EQ(from_columns->core_columns.lat, from_rows->core_columns.lat) << ordered;
        EXPECT_EQ(from_columns->core_columns.lon, from_rows->core_columns.lon) << ordered;
        ASSERT_EQ(from_columns->value_columns.size(), from_rows->value_columns.size()) << ordered;
        for (std::size_t i = 0; i < from_rows->value_columns.size(); ++i) {
            EXPECT_EQ(from_columns->value_columns[i].key, from_rows->value_columns[i].key);
            // Comparing bytes lets equal NaN patterns match, which a comparison of floats would
            // reject, and it tells the two zeros apart.
            EXPECT_EQ(from_columns->value_columns[i].bytes, from_rows->value_columns[i].bytes) << ordered << i;
            EXPECT_EQ(from_columns->value_columns[i].length, from_rows->value_columns[i].length);
        }
        EXPECT_EQ(json::to_text(from_columns->meta), json::to_text(from_rows->meta)) << ordered;
        EXPECT_EQ(json::to_text(from_columns->diagnostics), json::to_text(from_rows->diagnostics)) << ordered;
    }
    // "COG" after "cog" in the second row wins there, as in the rows form.
    auto built = build_canonical_columnar(builder_input(true), as_columns(rows));
    ASSERT_TRUE(built);
    // Columns are sorted by key, so "cog" comes last after "awa" and "boat_speed_kn". Input order
    // is kept here, so index 1 is still the second row.
    EXPECT_EQ(*read_le<float>(built->value_columns.back().bytes, 1), 9.0f);
    EXPECT_EQ(built->value_columns.back().key, "cog");

    ParsedTelemetryColumns none;
    none.ts = {std::nan("")};
    none.lat = {1};
    none.lon = {1};
    auto failed = build_canonical_columnar(builder_input(), std::move(none));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Universal CSV contains no valid telemetry rows.");
}

TEST(ImportFinalize, SummaryAndDiagnostics) {
    sw2::Sw2CoreColumnBytes core;
    // The arrays differ in length on purpose. The last time is read at row count - 1, so it is NaN
    // for 2 rows, and like the infinite latitude it becomes null.
    core.ts = to_le_bytes(std::vector<double>{1000, std::nan("")});
    core.lat = to_le_bytes(std::vector<double>{INFINITY});
    core.lon = to_le_bytes(std::vector<double>{2.5});
    // Keys are sorted by character code, which puts the capital of "Bsp" before "awa".
    EXPECT_EQ(json::to_text(native_import_summary(core, 2, {"sog", "awa", "Bsp"}, parse_or_die(R"({"points":""})"))),
              R"({"firstLat":null,"firstLon":2.5,"firstTs":1000.0,"importedValueKeys":["Bsp","awa","sog"],)"
              R"("importedValueNames":3,"lastTs":null,"rows":2,"thumbLatLon":"","thumbPoints":"","thumbnail":{"points":""}})");
    // With one row, first and last time are both index 0, so the NaN after it is not reached.
    const Value one = native_import_summary(core, 1, {}, Value());
    EXPECT_EQ(json::to_text(*one.find("lastTs")), "1000.0");
    // A row count beyond the time column gives no last time.
    EXPECT_EQ(json::to_text(*native_import_summary(core, 3, {}, Value()).find("lastTs")), "null");

    EXPECT_EQ(source_row_count(10, parse_or_die(R"({"skippedInvalidCoreRows":3})")), 13u);
    // The sum would be 4,294,967,299, which does not fit in 32 bits, so it stops at the maximum
    // and does not wrap to 3.
    EXPECT_EQ(source_row_count(4'294'967'290u, parse_or_die(R"({"skippedInvalidCoreRows":9})")), 4'294'967'295u);

    EncodedImport encoded;
    encoded.bytes = {7};
    // The report's format version 9 must be overwritten with 4, while its contract name must
    // survive. The parser's own contractName cannot clash with it, because the parser diagnostics
    // are nested under a key of their own.
    encoded.encode_report = parse_or_die(R"({"contractName":"TillerwiseSw2V4EncodeResult/v1","formatVersion":9})");
    encoded.log_integrity = parse_or_die(R"({"checkedPoints":2})");
    encoded.integrity_ms = 0.5;
    encoded.meta = parse_or_die(R"({"boatNumberSource":"x","logName":"L"})");
    const NativeImportSourceResult result = assemble_finalized_import(
        "gpx", std::move(encoded), Value::object(), parse_or_die(R"({"contractName":"parser"})"), "file");
    EXPECT_EQ(result.provider_id, "gpx");
    EXPECT_TRUE(result.native);
    EXPECT_TRUE(result.split_outputs.empty());
    // The last argument replaces the boat number source already in the metadata, and the log name
    // is untouched.
    EXPECT_EQ(json::to_text(result.meta), R"({"boatNumberSource":"file","logName":"L"})");
    EXPECT_EQ(json::to_text(result.diagnostics),
              R"({"contractName":"TillerwiseSw2V4EncodeResult/v1","formatVersion":4,"integrityMs":0.5,)"
              R"("logIntegrity":{"checkedPoints":2},"nativeImportProviderId":"gpx",)"
              R"("parserDiagnostics":{"contractName":"parser"}})");
}

TEST(ImportFinalize, EncoderRequestCarriesTheIntegrityContext) {
    NativeParsedImport parsed;
    parsed.row_count = 10;
    parsed.schema_columns = {"sog"};
    // The count sits inside a nested array, so the request must find it by the deep search. It
    // then serves twice: as 3 invalid coordinates and in the source row count, 10 + 3 = 13.
    parsed.diagnostics = parse_or_die(R"({"nested":[{"skippedInvalidCoreRows":3}]})");
    parsed.meta = parse_or_die(R"({"logName":"x"})");
    const sw2_v4::Sw2EncodeColumnarRequest request = finalize_encode_request(parsed, std::string("raw"), 1.7e12);
    EXPECT_EQ(request.row_count, 10u);
    EXPECT_EQ(request.payload_mode, std::optional<std::string>("raw"));
    ASSERT_TRUE(request.integrity_context);
    EXPECT_EQ(request.integrity_context->now_ms, std::optional<double>(1.7e12));
    EXPECT_EQ(request.integrity_context->invalid_coordinate_count, 3u);
    EXPECT_EQ(request.integrity_context->source_row_count, 13u);
    EXPECT_FALSE(request.integrity_context->ignore_large_time_gaps);
    EXPECT_FALSE(request.integrity_context->truncated_last_row);
    // The truncation flag comes from the metadata, not from the parser diagnostics.
    parsed.meta = parse_or_die(R"({"logName":"x","sourceLastRowTruncated":true})");
    EXPECT_TRUE(finalize_encode_request(parsed, std::nullopt, 0.0).integrity_context->truncated_last_row);

    // Zero rows are refused with an error, so no file without rows is produced.
    parsed.row_count = 0;
    auto empty = finalize_native_import("gpx", std::move(parsed), std::nullopt, 0.0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "SW2 native columnar encode requires at least one row.");
}

TEST(ImportParserDispatch, ProviderTable) {
    struct Case {
        const char* id;
        NativeParser parser;
    };
    // Several ids share the declarative or the specialised CSV parser, so the parser value alone
    // does not tell which provider was asked for.
    const Case table[] = {
        {"gpx", NativeParser::gpx},
        {"kml", NativeParser::kml_single_log},
        {"vkx", NativeParser::vkx_boat_log},
        {"fit", NativeParser::fit},
        {"sw2", NativeParser::sw2_merge_source},
        {"nmea", NativeParser::nmea},
        {"tf35-csv", NativeParser::tf35_csv},
        {"custom-csv", NativeParser::custom_csv},
        {"sailgp-csv", NativeParser::sailgp_csv},
        {"legacy-tiw", NativeParser::legacy_tiw},
        {"racebox-csv", NativeParser::racebox_csv},
        {"vakaros-csv", NativeParser::vakaros_csv},
        {"b-and-g-csv", NativeParser::b_and_g_csv},
        {"sailteck-csv", NativeParser::sailteck_csv},
        {"velocitek-csv", NativeParser::velocitek_csv},
        {"wakelogger-csv", NativeParser::wakelogger_csv},
        {"wakelogger2-csv", NativeParser::wakelogger2_csv},
        {"generic-track-csv", NativeParser::generic_track_csv},
        {"njord-csv", NativeParser::declarative_csv},
        {"airmar-csv", NativeParser::declarative_csv},
        {"sailmon-csv", NativeParser::declarative_csv},
        {"easywind-csv", NativeParser::declarative_csv},
        {"gbr-wind-csv", NativeParser::declarative_csv},
        {"yacht-devices-csv", NativeParser::declarative_csv},
        {"faro-csv", NativeParser::specialized_csv},
        {"e1-sim-csv", NativeParser::specialized_csv},
        {"e1-new-csv", NativeParser::specialized_csv},
        {"e1-racing-csv", NativeParser::specialized_csv},
        {"sailracer-csv", NativeParser::specialized_csv},
        {"deckman-csv", NativeParser::specialized_csv},
        {"cyclops-csv", NativeParser::specialized_csv},
        {"ac40-sim-csv", NativeParser::specialized_csv},
        {"autowind-system-csv", NativeParser::specialized_csv},
        {"wakelogger-android-csv", NativeParser::specialized_csv},
    };
    // The size check works together with the loop below: a provider added to the parser list
    // without an entry in this table fails here.
    EXPECT_EQ(native_parser_provider_ids().size(), std::size(table));
    for (const Case& c : table) EXPECT_EQ(native_parser_for_provider(c.id), c.parser) << c.id;
    // The lookup is exact and expects an id that is already normalised. Capitals, underscores,
    // shortened ids and ids with extra characters find nothing.
    for (const char* none : {"GPX", "gpx_", "gpx-", "b_and_g_csv", "universal-csv", "expedition-csv", "vtk", "",
                             "gp", "gpxx", "csv"}) {
        EXPECT_FALSE(native_parser_for_provider(none)) << none;
    }
    // Normalising first turns the underscores into dashes, and the same id is then found.
    EXPECT_EQ(native_parser_for_provider(normalize_native_provider_id("b_and_g_csv")), NativeParser::b_and_g_csv);
}

TEST(ImportParserDispatch, MessagesForUnknownAndUnbuiltProviders) {
    const auto dispatched = [](const char* id) {
        NativeParserInput input;
        input.provider_id = id;
        // One byte is too short for the formats tried here, so each known id answers with its own
        // parser's error, which proves where it was sent.
        input.bytes = {1};
        input.add_gain_by_key = {{"bsp", 1.5f}};
        auto r = dispatch_native_parser(std::move(input));
        return r ? std::string("ok") : r.error();
    };
    // Here universal-csv and vtk get the same reply as an unknown id; the source import handles
    // both before it would come to this table.
    EXPECT_EQ(dispatched("universal-csv"), "Native import parser is not available for provider: universal-csv");
    EXPECT_EQ(dispatched("vtk"), "Native import parser is not available for provider: vtk");
    EXPECT_EQ(dispatched(""), "Native import parser is not available for provider: ");
    EXPECT_EQ(dispatched("gpx"), "Invalid GPX root element.");
    EXPECT_EQ(dispatched("kml"), "Invalid TracTrac KML root element.");
    EXPECT_EQ(dispatched("fit"), "FIT decode failed for : file header truncated");
    // The cut-off record is not an error of its own: it ends the reading, and the parser then
    // reports that no location rows were found, with the break reason attached.
    EXPECT_EQ(dispatched("vkx"), "Vakaros VKX contains no valid location rows (break reason: truncated_record).");
    EXPECT_EQ(dispatched("legacy-tiw"), "Legacy TIW file is too short.");
}

}  // namespace
}  // namespace tillerwise::core::imports
