// Earlier .tiw logs: recognition and every failure message, the header and its metadata, the
// position precision, value scaling, missing values, trailing bytes, the cache form and the
// title from the file name.

#include "base/le_bytes.hpp"
#include "imports/source_import.hpp"
#include "imports/tiw/legacy_tiw.hpp"
#include "json/writer.hpp"

#include "contract_outcome.hpp"
#include "tiw_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tillerwise::core::imports {
namespace {

using testing::kTiwNoValue;
using testing::TiwWriter;

// Unix milliseconds, the unit of the timestamps in the records and the cache rows below.
constexpr int64_t T0 = 1'700'000'000'000;

std::string text(const json::Value& v) { return json::to_text(v); }

// The default name matters to tests without a title line: the title then comes from it, as day1.
Result<NativeParsedImport> parse(const std::vector<uint8_t>& bytes, std::string name = "logs/day1.tiw") {
    return parse_legacy_tiw_import(bytes, name, std::nullopt);
}

std::vector<uint8_t> of(std::string_view s) { return {s.begin(), s.end()}; }

// The caller must pass a row within the column, since the read result is dereferenced unchecked.
float column_value(const NativeParsedImport& p, std::string_view key, std::size_t row) {
    for (const auto& c : p.value_columns) {
        if (c.key == key) return *read_le<float>(c.bytes, row);
    }
    // A sentinel rather than NaN, because NaN is how a missing value is read back; a lost column
    // would otherwise satisfy the isnan check on hdg.
    return -12345.0f;  // no such column
}

TEST(LegacyTiw, FailureMessages) {
    TiwWriter negative;
    negative.preview_count = -1;
    TiwWriter over_writer;
    over_writer.preview_count = 1000;
    std::vector<uint8_t> over = over_writer.bytes();
    // Magic and version take 8 bytes, the count 4 and the preview 8000, so 8012 would be enough
    // and 8011 is the largest size that must fail.
    over.resize(8 + 4 + 8 * 1000 - 1);  // one byte short of the preview
    // No magic, the largest count: 8 * n overflows 32 bits.
    const std::vector<uint8_t> huge{0x7F, 0xFF, 0xFF, 0xFF, 't', 'i', 'm', 'e', '\n', '\n', 'x', 'y'};
    TiwWriter no_ts;
    no_ts.columns = {"latitude", "longitude"};
    TiwWriter no_lat;
    // The short name lat is not accepted for latitude in the column line, although the cache rows
    // use it.
    no_lat.columns = {"timestamp", "lat", "longitude"};
    TiwWriter no_lon;
    no_lon.columns = {"timestamp", "latitude"};
    // The 200 nested brackets are balanced, valid JSON, so only a limit on depth can refuse them.
    // A writer with no records still has a valid header and therefore reaches the check for rows.
    const std::pair<std::vector<uint8_t>, std::string> cases[] = {
        {of("TWLV2LE!rest"), "This .tiw file contains SW2 bytes and must use the SW2 provider."},
        {of(""), "Legacy TIW file is too short."},
        {of("TWCACHE1"), "Legacy TIW file is too short."},
        {of("TIW\0abcdef"), "Legacy TIW file is too short."},
        {negative.bytes(), "Legacy TIW track preview size is negative."},
        {over, "Legacy TIW track preview exceeds the file size."},
        {huge, "Legacy TIW track preview exceeds the file size."},
        {no_ts.bytes(), "Legacy TIW is missing timestamp."},
        {no_lat.bytes(), "Legacy TIW is missing latitude."},
        {no_lon.bytes(), "Legacy TIW is missing longitude."},
        {TiwWriter{}.bytes(), "Legacy TIW contains no valid telemetry rows."},
        {TiwWriter::cache("{\"rows\": [1,"), "Legacy TIW cache JSON is invalid: "},
        {TiwWriter::cache(std::string(200, '[') + std::string(200, ']')), "Legacy TIW cache JSON is invalid: "},
        {TiwWriter::cache(R"({"title":"x"})"), "Legacy TIW Cache contains no valid telemetry rows."},
    };
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(message);
        auto r = parse(bytes);
        ASSERT_FALSE(r);
        // Only the start is compared, because the JSON messages continue with the parser's own
        // explanation.
        EXPECT_EQ(r.error().substr(0, message.size()), message);
    }
    // Two bytes remain after the four-byte magic, too few for a 32-bit version. The header reader
    // is called directly, so no earlier check of the import can answer first.
    std::vector<uint8_t> short_header{'T', 'I', 'W', 0, 0, 0};
    EXPECT_EQ(read_tiw_header(short_header).error(), "Legacy TIW ended while reading a 32-bit value.");
}

TEST(LegacyTiw, PositionPrecision) {
    // divisor is ten to the power of the precision that should take effect; 1e7 is expected
    // wherever the line is absent, unreadable or ignored.
    struct Case {
        const char* name;
        bool magic;
        uint32_t version;
        std::string line;
        double divisor;
    };
    const Case cases[] = {
        {"no magic, precision 6", false, 0, "#LocPrecision:6", 1e6},
        {"version 1 ignores the precision", true, 1, "#LocPrecision:5", 1e7},
        {"clamped to 12", true, 2, "#LocPrecision: 20", 1e12},
        {"clamped to 0", true, 2, "#LocPrecision:-3", 1.0},
        {"not a number", true, 2, "#LocPrecision:six", 1e7},
        {"no line", true, 2, "#Other:1", 1e7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiwWriter w;
        w.magic = c.magic;
        w.version = c.version;
        w.header_lines = {c.line};
        // Small raw integers make the divisor visible: with precision 6, 45 reads as 0.000045, and
        // with the default as 0.0000045.
        w.records = {{T0, 45, 9}};
        auto r = parse(w.bytes());
        ASSERT_TRUE(r) << r.error();
        EXPECT_DOUBLE_EQ(*read_le<double>(r->core_columns.lat, 0), 45 / c.divisor);
        EXPECT_DOUBLE_EQ(*read_le<double>(r->core_columns.lon, 0), 9 / c.divisor);
        // A file without magic has no version field and must report version 0.
        EXPECT_EQ(text(*r->diagnostics.find("tiwVersion")), std::to_string(c.version));
    }
}

TEST(LegacyTiw, RecordsValuesAndTrailingBytes) {
    TiwWriter w;
    w.preview_count = 2;
    // Each line tries one rule: blanks around the title are trimmed, -10 degrees wraps to 350, a
    // boat number that is no number and an empty event give no entry, and a carriage return is
    // removed. The line without a colon sets nothing but is still kept in headerLines.
    w.header_lines = {"#Title:  Day One ", "#TWD: -10", "#BoatNo: x", "#Team: Blue\r", "no colon", "#Event:"};
    w.columns = {"timestamp", " latitude ", "longitude", "cog", "sog", "hdg", "", "twd"};
    // With the empty name gone, the writer has seven columns for the seven values of each record.
    w.columns.erase(w.columns.begin() + 6);  // an empty name between separators is written below by hand
    // Values other than time and position are stored times 10000: 65000 is 6.5, and -900000 is
    // -90, brought to 270.
    w.records = {
        {T0, 451234567, 91234567, -900000, 65000, kTiwNoValue, 3610000},
        {T0 + 1000, kTiwNoValue, 91234567, 0, 0, 0, 0},  // no latitude: dropped
        {T0 + 2000, 451234567, 91234567, 10, 20, 30, 40},
    };
    std::vector<uint8_t> bytes = w.bytes();
    // Write "||" into the column line: the empty name is skipped.
    const std::string line = " latitude |longitude";
    auto at = std::search(bytes.begin(), bytes.end(), line.begin(), line.end());
    ASSERT_NE(at, bytes.end());
    // The extra separator goes right after longitude, before the one already there, which makes
    // "longitude||cog". Were the empty name counted as a column, the values after it would shift
    // by one.
    bytes.insert(at + static_cast<long>(line.size()), '|');
    // Five bytes can't form a record, so they must be counted as trailing and not read as a third
    // row.
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5});  // a cut record
    auto r = parse(bytes, "C:\\logs\\day.tiw");
    ASSERT_TRUE(r) << r.error();
    // The record without a latitude is gone, so row 1 below is the third record; its raw heading
    // 30 reads as 0.003.
    EXPECT_EQ(r->row_count, 2u);
    EXPECT_NEAR(*read_le<double>(r->core_columns.lat, 0), 45.1234567, 1e-12);
    EXPECT_FLOAT_EQ(column_value(*r, "cog", 0), 270.0f);
    EXPECT_FLOAT_EQ(column_value(*r, "sog", 0), 6.5f);
    EXPECT_TRUE(std::isnan(column_value(*r, "hdg", 0)));
    EXPECT_FLOAT_EQ(column_value(*r, "hdg", 1), 0.003f);
    EXPECT_FLOAT_EQ(column_value(*r, "twd", 0), 1.0f);  // 361 brought into [0, 360)
    EXPECT_EQ(text(*r->diagnostics.find("trailingBytes")), "5");
    const json::Value& meta = r->meta;
    // The title line wins over the file name, which would have given "day", and also fills
    // logName.
    EXPECT_EQ(meta.find("headerTitle")->as_string(), "Day One");
    EXPECT_EQ(meta.find("logName")->as_string(), "Day One");
    EXPECT_EQ(text(*meta.find("headerTwd")), "350.0");
    EXPECT_EQ(meta.find("boatNumber"), nullptr);
    EXPECT_EQ(meta.find("teamName")->as_string(), "Blue");
    EXPECT_EQ(meta.find("eventName"), nullptr);
    EXPECT_EQ(text(*meta.find("schemaColumns")), R"(["timestamp","latitude","longitude","cog","sog","hdg","twd"])");
    EXPECT_EQ(meta.find("headerLines")->as_array().size(), 6u);
    EXPECT_EQ(meta.find("headerLines")->as_array()[3].as_string(), "#Team: Blue");
    EXPECT_EQ(text(*meta.find("isLegacyTiw")), "true");
    EXPECT_EQ(meta.find("sourceFormat")->as_string(), "legacy_tiw");
    EXPECT_EQ(meta.find("fileSource")->as_string(), "Legacy TIW");

    // With no title line and a file that ends on a record boundary, the title falls back to the
    // file name and the trailing count is 0 rather than absent.
    TiwWriter exact;
    exact.records = {{T0, 1, 1}};
    auto whole = parse(exact.bytes());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(text(*whole->diagnostics.find("trailingBytes")), "0");
    EXPECT_EQ(whole->meta.find("headerTitle")->as_string(), "day1");
}

TEST(LegacyTiw, CacheForm) {
    // The second row has its time as a string and is dropped, leaving two. Among the extra members
    // only the numeric Heart Rate becomes a column; the text, the boolean and the second latitude
    // do not. A blank logName counts as absent.
    const auto bytes = TiwWriter::cache(R"({"rows":[
        {"ts":1700000000000,"lat":45.5,"lon":9.25,"Heart Rate":120,"latitude":1,"note":"x","flag":true},
        {"ts":"1700000001000","lat":45.5,"lon":9.25},
        {"ts":1700000002000,"lat":45.6,"lon":9.3,"Heart Rate":121.5}],
        "teamName":"Blue","logName":"  ","raceStartTime":1700000000500,"other":1})");
    auto r = parse(bytes, "logs\\day2.tiw");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);
    EXPECT_EQ(text(*r->meta.find("raceStartTime")), "1700000000500");
    EXPECT_EQ(r->meta.find("teamName")->as_string(), "Blue");
    EXPECT_EQ(r->meta.find("other"), nullptr);
    EXPECT_EQ(r->meta.find("headerTitle")->as_string(), "day2");
    EXPECT_EQ(r->meta.find("logName")->as_string(), "day2");
    EXPECT_EQ(r->meta.find("fileSource")->as_string(), "Legacy TIW Cache");
    EXPECT_EQ(text(*r->diagnostics.find("legacyTiwCache")), "true");
    // Joining the keys checks their number and order at once; the trailing blank belongs to the
    // expected text.
    std::string keys;
    for (const std::string& k : r->schema_columns) keys += k + " ";
    EXPECT_EQ(keys, "heart_rate ");
    // Row 1 is the third row of the JSON, since the one between was dropped.
    EXPECT_FLOAT_EQ(column_value(*r, "heart_rate", 1), 121.5f);

    // The middle row lacks a latitude and is left out, so points[1] is the row with time 5. The
    // four members of the first show that time and position stay among them.
    const json::Value rows = testing::parse_or_die(R"([{"ts":1,"lat":2,"lon":3,"a":4},{"ts":1,"lon":3},{"ts":5,"lat":6,"lon":7}])");
    const auto points = tiw_cache_points(&rows);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].ts, 5.0);
    EXPECT_EQ(points[0].members.size(), 4u);
    // A single object is not taken as a list of one row, and a null pointer gives an empty result
    // as well.
    const json::Value object = testing::parse_or_die(R"({"ts":1,"lat":2,"lon":3})");
    EXPECT_TRUE(tiw_cache_points(&object).empty());
    EXPECT_TRUE(tiw_cache_points(nullptr).empty());
}

TEST(LegacyTiw, NameFromFileName) {
    // Both slash kinds end a directory, and only the final .tiw is removed. The padded name needs
    // trimming twice: the outer blanks hide the extension, and removing it exposes another blank.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\logs\\race3.final.tiw", "race3.final"}, {"/tmp/.tiw", ""}, {"notes", "notes"},
        {"  boat .tiw  ", "boat"},                     {"dir/", ""},        {"logs\\day2.tiw", "day2"},
    };
    for (const auto& [name, title] : cases) {
        EXPECT_EQ(tiw_name_from_file_name(name), title) << name;
        EXPECT_EQ(legacy_tiw_title_from_file_name(name), title) << name;
    }
}

TEST(LegacyTiw, ImportRoutes) {
    TiwWriter w;
    w.records = {{T0, 451234567, 91234567}, {T0 + 1000, 451234568, 91234568}};
    NativeImportSourceRequest request;
    request.provider_id = "legacy-tiw";
    request.file_name = "day.tiw";
    request.bytes = w.bytes();
    // The log itself has no team line, so the value found in the result can only come from this
    // patch.
    request.metadata_patch = testing::parse_or_die(R"({"teamName":"Red"})");
    auto out = parse_native_import_source(std::move(request), 0.0);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->provider_id, "legacy-tiw");
    EXPECT_FALSE(out->bytes.empty());
    EXPECT_EQ(text(*out->summary.find("rows")), "2");
    EXPECT_EQ(out->meta.find("teamName")->as_string(), "Red");

    NativeImportMergeRequest merge;
    NativeImportMergeSource source;
    source.provider_id = "legacy-tiw";
    source.file_name = "day.tiw";
    source.bytes = w.bytes();
    // Even a single source goes through the merge, and both of its rows must survive it.
    merge.sources = {source};
    auto merged = merge_native_import_sources(std::move(merge), 0.0);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(text(*merged->summary.find("rows")), "2");
}

}  // namespace
}  // namespace tillerwise::core::imports
