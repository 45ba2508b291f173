// The automatic saved wind: which logs get one, the bounded sampling, the metadata it writes,
// both encoder roads, and the real NMEA logs against the boat's own wind instruments.

#include "imports/nmea/nmea_import.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/recorder_csv/recorder_csv.hpp"
#include "imports/road/finalize.hpp"
#include "json/value.hpp"
#include "sw2_v4/encode_request.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/prepared_import.hpp"
#include "sw2_v4_log_builder.hpp"
#include "text/datetime_text.hpp"
#include "wind/automatic_wind.hpp"
#include "wind/wind_fleet_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::wind {
namespace {

namespace fs = std::filesystem;

// Copies the values' memory as it stands, so the bytes are little-endian on a little-endian host
// and T must be a plain number type. The empty check is there because data() may then be null,
// which memcpy does not accept even for zero bytes.
template <typename T>
std::vector<uint8_t> le(const std::vector<T>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Gives the shorter way round, from 0 to 180: 350 and 10 differ by 340, so the gap is 20. The fmod
// lets either angle lie beyond a full turn, as 370 against 10 gives 0.
double angle_gap(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// One boat of a synthetic fleet as a columnar log: "sog", a course column, "heel" and, when
// asked, the apparent wind angle "awa" (the wind's bearing off the bow, 0 to 360).
sw2::Sw2ParsedColumnar fleet_log(const testing::FleetShape& shape, std::string_view course_key = "cog",
                                 std::string_view sailing_class = "", bool heel_column = true,
                                 bool awa_column = false) {
    // Works on a copy cut to one boat, so the track is a single boat's rows in time order and its
    // size can serve as the row count.
    testing::FleetShape one = shape;
    one.boats = 1;
    const testing::FleetSamples fleet = testing::synthetic_fleet(one);
    sw2::Sw2ParsedColumnar log;
    log.row_count = static_cast<uint32_t>(fleet.track.size());
    std::vector<double> ts;
    std::vector<float> sog, course, heel, awa;
    // Track and heel are read by the same index, so sample i of both must belong to the same
    // moment.
    for (std::size_t i = 0; i < fleet.track.size(); ++i) {
        ts.push_back(fleet.track[i].ts_ms);
        sog.push_back(static_cast<float>(fleet.track[i].speed_kn));
        course.push_back(static_cast<float>(fleet.track[i].course_deg));
        heel.push_back(static_cast<float>(fleet.heel[i].heel_deg));
        // fmod keeps the sign of its input, so 720 is added first to keep the sum positive. With
        // wind 40 and course 350 this is 410, which folds to 50.
        awa.push_back(static_cast<float>(std::fmod(shape.wind_deg - fleet.track[i].course_deg + 720.0, 360.0)));
    }
    log.core_columns.ts = le(ts);
    // The order matters to the tests below, which reach speed as column 0 and the course as column
    // 1.
    log.value_columns = {{"sog", "float32", le(sog), log.row_count},
                         {std::string(course_key), "float32", le(course), log.row_count}};
    if (heel_column) log.value_columns.push_back({"heel", "float32", le(heel), log.row_count});
    if (awa_column) log.value_columns.push_back({"awa", "float32", le(awa), log.row_count});
    // The metadata starts as an empty object because the estimate is refused when it is any other
    // kind of value.
    log.meta = json::Value::object();
    if (!sailing_class.empty()) log.meta.set("sailingClass", json::Value::string(std::string(sailing_class)));
    return log;
}

// Uses EXPECT because ASSERT only works in functions returning void. A bad text is recorded as a
// failure and the caller goes on with a default value.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

TEST(AutomaticWindTest, WhoGetsAutomaticWind) {
    struct Case {
        const char* metadata;
        bool needs;
    };
    // One sign of a mark is enough, whichever field holds it, and "logKind":"boat" does not
    // outweigh a mark's class. Case and surrounding blanks are ignored. An array has none of these
    // fields and so passes here, although prepare_automatic_wind refuses it later.
    const Case cases[] = {
        {R"({})", true},
        {R"({"sailingClass":"Etchells"})", true},
        {R"({"headerTwd":210})", false},
        {R"({"sailingClass":"RaceSense MARK"})", false},
        {R"({"sailingClass":"mark"})", false},
        {R"({"logKind":"mark"})", false},
        {R"({"isVkxRaceSenseMark":true})", false},  // a mark by its identity
        {R"({"sourceFormat":"vakaros_vkx_racesense_mark"})", false},
        {R"({"fileSource":" RaceSense Mark "})", false},
        {R"({"logKind":"boat","sailingClass":"RaceSense Mark"})", false},
        {R"([1,2])", true},
    };
    for (const Case& c : cases) EXPECT_EQ(needs_automatic_wind(parse(c.metadata)), c.needs) << c.metadata;
}

TEST(AutomaticWindTest, WritesTheEstimateOnlyWhereItMay) {
    testing::FleetShape shape;
    shape.wind_deg = 200.0;
    // Each change is applied to a fresh log that would otherwise get a wind, so a refusal can only
    // come from that one change. The lambdas capture nothing, which lets them be stored as plain
    // function pointers.
    struct Case {
        const char* name;
        void (*change)(sw2::Sw2ParsedColumnar&);
        bool written;
    };
    const Case cases[] = {
        {"plain", [](sw2::Sw2ParsedColumnar&) {}, true},
        {"a twd column with one finite value",
         [](sw2::Sw2ParsedColumnar& l) {
             std::vector<float> twd(l.row_count, std::numeric_limits<float>::quiet_NaN());
             // One finite value in the whole column is enough for the log to count as having its
             // own wind.
             twd[7] = 180.f;
             l.value_columns.push_back({"twd", "float32", le(twd), l.row_count});
         },
         false},
        {"an all-NaN twd column",
         [](sw2::Sw2ParsedColumnar& l) {
             // The column is present but never says anything, so it must not stop the estimate.
             l.value_columns.push_back({"twd", "float32", le(std::vector<float>(l.row_count, NAN)), l.row_count});
         },
         true},
        {"a swd change series",
         [](sw2::Sw2ParsedColumnar& l) {
             // A single entry at row 0 describes a wind that stays at 190 for the whole log. It
             // shows that change series are searched as well as dense columns, and "swd" as well
             // as "twd".
             l.change_series.push_back({"swd", le(std::vector<uint32_t>{0}), le(std::vector<double>{0}),
                                        le(std::vector<float>{190.f}), l.row_count});
         },
         false},
        {"a saved wind", [](sw2::Sw2ParsedColumnar& l) { l.meta.set("headerTwd", json::Value::floating(12)); }, false},
        {"a mark", [](sw2::Sw2ParsedColumnar& l) { l.meta.set("isVkxRaceSenseMark", json::Value::boolean(true)); },
         false},
        {"19 rows", [](sw2::Sw2ParsedColumnar& l) { l.row_count = 19; }, false},
        {"short time column", [](sw2::Sw2ParsedColumnar& l) { l.core_columns.ts.resize(l.core_columns.ts.size() - 8); },
         false},
        {"last time NaN",
         [](sw2::Sw2ParsedColumnar& l) {
             // Overwrites the last timestamp in place, eight bytes a row. The copy goes through
             // memcpy because a byte buffer promises no alignment for a double.
             const double t = std::numeric_limits<double>::quiet_NaN();
             std::memcpy(l.core_columns.ts.data() + (l.row_count - 1) * 8, &t, 8);
         },
         false},
        {"metadata not an object", [](sw2::Sw2ParsedColumnar& l) { l.meta = json::Value::array({}); }, false},
        {"no speed", [](sw2::Sw2ParsedColumnar& l) { l.value_columns[0].key = "stw"; }, false},
    };
    for (const Case& c : cases) {
        // Built anew for every case, since both the change and a stored wind would carry over to
        // the next one.
        sw2::Sw2ParsedColumnar log = fleet_log(shape);
        c.change(log);
        // A refusal has to leave the metadata exactly as it was, with no half-written provenance.
        const json::Value before = log.meta;
        EXPECT_EQ(prepare_automatic_wind(log), c.written) << c.name;
        if (!c.written) {
            EXPECT_EQ(log.meta, before) << c.name;
            continue;
        }
        const json::Value* twd = log.meta.find("headerTwd");
        ASSERT_TRUE(twd && twd->is_number()) << c.name;
        EXPECT_LE(angle_gap(twd->to_double(), 200.0), 1.0) << c.name;
        const json::Value* provenance = log.meta.find("windProvenance");
        ASSERT_TRUE(provenance) << c.name;
        // The names are gathered in stored order, so the comparison pins that order as well as the
        // set of keys.
        std::vector<std::string> keys;
        for (const auto& m : provenance->members()) keys.push_back(m.first);
        EXPECT_EQ(keys, (std::vector<std::string>{"confidence", "contractName", "contractVersion", "diagnostics",
                                                  "estimatorVersion", "method", "source"}));
        EXPECT_EQ(provenance->find("contractName")->as_string(), "TillerwiseSavedWind");
        EXPECT_EQ(provenance->find("source")->as_string(), "automatic_swd");
        EXPECT_EQ(provenance->find("estimatorVersion")->to_double(), 2.0);
        EXPECT_EQ(provenance->find("method")->as_string(), "speed_halves");
        EXPECT_EQ(provenance->find("diagnostics")->find("reason")->as_string(), "ok");
        // A second run finds the saved wind and leaves it.
        EXPECT_FALSE(prepare_automatic_wind(log)) << c.name;
    }
}

// Speeds that cannot orient the axis: heel of a known class, or else the apparent wind angle's
// side, tells the upwind end; with neither nothing is stored.
TEST(AutomaticWindTest, HeelPolicyWindAngleAndCourseKeys) {
    testing::FleetShape shape;
    shape.wind_deg = 40.0;
    // The track then gives an axis but not its direction: the wind could be 40 or the opposite
    // 220.
    shape.downwind_kn = shape.upwind_kn;  // speed cannot orient it
    struct Case {
        const char* name;
        const char* sailing_class;
        std::string_view course_key;
        bool heel, awa;
        const char* method;  // nullptr: nothing stored
        double wind;
    };
    // The fleet's heel is the same in every case; the class decides how it is read. A
    // windward-heeling class turns the answer round, from 40 to 40 + 180 = 220. The wind angle is
    // consulted only when there is no heel column at all, which is why the unknown class with both
    // gets nothing.
    const Case cases[] = {
        {"leeward heel", "Etchells", "cog", true, false, "heel", 40.0},
        {"windward heel, read the other way round", "KiteFoil", "heading", true, false, "heel", 220.0},
        {"heel with the wind angle: the heel decides", "KiteFoil", "cog", true, true, "heel", 220.0},
        {"unknown class: heel ignored", "", "hdgtrue", true, false, nullptr, 0},
        {"unknown class with heel and wind angle: heel logs keep their answer", "", "cog", true, true, nullptr, 0},
        {"wind angle without heel", "", "cog", false, true, "apparent_wind", 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sw2::Sw2ParsedColumnar log = fleet_log(shape, c.course_key, c.sailing_class, c.heel, c.awa);
        const json::Value before = log.meta;
        // The return value and the metadata must agree: true with a method stored, false with
        // nothing touched.
        ASSERT_EQ(prepare_automatic_wind(log), c.method != nullptr);
        if (c.method == nullptr) {
            EXPECT_EQ(log.meta, before);
            continue;
        }
        EXPECT_EQ(log.meta.find("windProvenance")->find("method")->as_string(), c.method);
        EXPECT_LE(angle_gap(log.meta.find("headerTwd")->to_double(), c.wind), 1.0);
    }
}

TEST(AutomaticWindTest, ChangeSeriesReadLikeDenseColumns) {
    testing::FleetShape shape;
    shape.wind_deg = 120.0;
    sw2::Sw2ParsedColumnar dense = fleet_log(shape);
    ASSERT_TRUE(prepare_automatic_wind(dense));
    // The course as a change series (a change whenever the value changes), speed and heel dense.
    sw2::Sw2ParsedColumnar changes = fleet_log(shape);
    // Taken as a copy, because the erase further down would leave a reference pointing at another
    // column.
    const sw2::Sw2ValueColumnBytes course = changes.value_columns[1];
    std::vector<uint32_t> idx;
    std::vector<float> val;
    for (uint32_t r = 0; r < changes.row_count; ++r) {
        float v;
        std::memcpy(&v, course.bytes.data() + r * 4, 4);
        // The first row always counts as a change, so every row has a value at or before it.
        // Courses 85, 85, 170 become rows 0 and 2 with values 85 and 170.
        if (val.empty() || v != val.back()) idx.push_back(r), val.push_back(v);
    }
    changes.value_columns.erase(changes.value_columns.begin() + 1);
    // The change times are all zero, and the results must still match, so the row indices alone
    // place the changes.
    changes.change_series.push_back(
        {"cog", le(idx), le(std::vector<double>(idx.size(), 0.0)), le(val), changes.row_count});
    ASSERT_TRUE(prepare_automatic_wind(changes));
    // Compared for exact equality, not within a tolerance: both forms must feed the same samples
    // to the estimate.
    EXPECT_EQ(changes.meta.find("headerTwd")->to_double(), dense.meta.find("headerTwd")->to_double());
    EXPECT_EQ(changes.meta.find("windProvenance")->find("diagnostics")->find("inputSamples")->to_double(),
              dense.meta.find("windProvenance")->find("diagnostics")->find("inputSamples")->to_double());

    // A dense column shorter than the log hides the change series of the same key.
    sw2::Sw2ParsedColumnar shadowed = changes;
    // The copy already holds the wind saved above, which would itself cause a refusal. Clearing it
    // makes the short column the only possible reason.
    shadowed.meta = json::Value::object();
    shadowed.value_columns.push_back({"cog", "float32", le(std::vector<float>(10, 0.f)), 10});
    EXPECT_FALSE(prepare_automatic_wind(shadowed));
}

TEST(AutomaticWindTest, SamplingIsBounded) {
    // Running the estimate writes a wind into the log, so each call needs a log that has none yet;
    // on a second call the expectation inside would fail.
    const auto samples_of = [](sw2::Sw2ParsedColumnar& log) {
        EXPECT_TRUE(prepare_automatic_wind(log));
        const json::Value* p = log.meta.find("windProvenance");
        return p ? p->find("diagnostics")->find("inputSamples")->to_double() : 0.0;
    };
    // 10 hours at 1 Hz: a row per 5 s at most; 1 hour at 1 Hz: every row.
    testing::FleetShape ten_hours;
    // 40 x 10 x 90 is 36,000 seconds, or ten hours. One row per 5 seconds leaves 36,000 / 5 =
    // 7,200 samples, the upper bound checked below.
    ten_hours.legs = 40;
    ten_hours.boards_per_leg = 10;
    ten_hours.board_seconds = 86;  // 40 x 10 x 90 s
    sw2::Sw2ParsedColumnar long_log = fleet_log(ten_hours);
    EXPECT_LE(samples_of(long_log), 7200.0);
    // The log is rebuilt inside the call because the line above has already saved a wind in it.
    // The lower bound guards against thinning more than the limit asks for.
    EXPECT_GE(samples_of(long_log = fleet_log(ten_hours)), 7000.0);
    testing::FleetShape one_hour;
    one_hour.legs = 4;
    one_hour.boards_per_leg = 10;
    one_hour.board_seconds = 86;
    sw2::Sw2ParsedColumnar short_log = fleet_log(one_hour);
    // At a fixed 5 second step this hour would shrink to about 720 samples. Keeping every row
    // shows that the step depends on the log's length.
    EXPECT_EQ(samples_of(short_log), static_cast<double>(short_log.row_count));

    // Backward times put every row in a bucket of its own: still at most 7,200 samples.
    sw2::Sw2ParsedColumnar backward = fleet_log(ten_hours);
    std::vector<double> ts(backward.row_count);
    // Times fall by one second per row. Buckets by time no longer merge anything here, so the cap
    // on the count has to hold by itself, and it is met exactly.
    for (uint32_t i = 0; i < backward.row_count; ++i) ts[i] = 2e12 - 1000.0 * i;
    backward.core_columns.ts = le(ts);
    EXPECT_EQ(samples_of(backward), 7200.0);
    // One time for every row: a single sample, no estimate.
    sw2::Sw2ParsedColumnar frozen = fleet_log(one_hour);
    // All rows land in the same bucket, however many there are, and one sample is too few to
    // estimate from.
    frozen.core_columns.ts = le(std::vector<double>(frozen.row_count, 2e12));
    EXPECT_FALSE(prepare_automatic_wind(frozen));
}

TEST(AutomaticWindTest, EncodeNativeColumnarSavesTheWind) {
    testing::FleetShape shape;
    shape.wind_deg = 315.0;
    const sw2::Sw2ParsedColumnar log = fleet_log(shape);
    sw2_v4::Sw2EncodeColumnarRequest request;
    request.row_count = log.row_count;
    // The other two core columns are zeros of eight bytes a row, so the wind has to come from
    // speed and course alone.
    request.core_columns = {log.core_columns.ts, std::vector<uint8_t>(log.row_count * 8, 0),
                            std::vector<uint8_t>(log.row_count * 8, 0)};
    request.value_columns = log.value_columns;
    request.schema_columns = {"sog", "cog", "heel"};
    request.meta = json::Value::object();
    auto encoded = sw2_v4::encode_native_columnar(request, 1.8e12);
    ASSERT_TRUE(encoded) << encoded.error();
    // The wind is looked for in the encoded result, since the request's own metadata is only the
    // starting point.
    const json::Value* twd = encoded->columnar.meta.find("headerTwd");
    ASSERT_TRUE(twd);
    EXPECT_LE(angle_gap(twd->to_double(), 315.0), 1.0);

    // A wind column among the schema's keys keeps the log's own wind.
    std::vector<float> twd_column(log.row_count, 300.f);
    // The upper-case key shows that the search for an existing wind ignores case. The column goes
    // into both the values and the schema, as the other columns do.
    request.value_columns.push_back({"TWD", "float32", le(twd_column), log.row_count});
    request.schema_columns.push_back("TWD");
    encoded = sw2_v4::encode_native_columnar(request, 1.8e12);
    ASSERT_TRUE(encoded);
    // The same request was encoded before, so this also shows that the first run left no wind
    // behind in its metadata.
    EXPECT_FALSE(encoded->columnar.meta.find("headerTwd"));
}

TEST(AutomaticWindTest, ImportedSw2V4FilesGetTheWindInTheirMetadata) {
    testing::FleetShape shape;
    shape.wind_deg = 250.0;
    // One boat only, because the builder below takes row r straight from track index r.
    shape.boats = 1;
    const testing::FleetSamples fleet = testing::synthetic_fleet(shape);
    const auto rows = static_cast<uint32_t>(fleet.track.size());
    const sw2_v4::Sw2V4WritePolicy policy = sw2_v4::Sw2V4WritePolicy::raw_all();
    // Produces the same file with or without a wind column, so the two halves of the test differ
    // in that column alone. On failure it records the error and returns no bytes.
    const auto encode = [&](bool with_wind) {
        sw2_v4::testing::LogBuilder b(rows);
        b.dense("sog", [&](uint32_t r) { return static_cast<float>(fleet.track[r].speed_kn); });
        b.dense("cog", [&](uint32_t r) { return static_cast<float>(fleet.track[r].course_deg); });
        if (with_wind) b.dense("twd", [](uint32_t) { return 245.f; });
        auto out = sw2_v4::encode_sw2_v4_columnar(b.log, policy, sw2_v4::canonical_columnar_provenance());
        EXPECT_TRUE(out) << out.error();
        return out ? out->bytes : std::vector<uint8_t>{};
    };
    const auto metadata = [](const std::vector<uint8_t>& bytes) {
        auto file = sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
        EXPECT_TRUE(file);
        // The return type is a plain value, so the metadata is copied out and outlives the file,
        // which closes when the lambda ends.
        return *(*file)->metadata_value();
    };

    auto prepared = sw2_v4::prepare_imported_sw2_v4(encode(false), policy, {}, 1.8e12);
    ASSERT_TRUE(prepared) << prepared.error();
    const json::Value* saved = prepared->report.find("automaticWindSaved");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->as_bool());
    const json::Value meta = metadata(prepared->bytes);
    ASSERT_TRUE(meta.find("headerTwd"));
    EXPECT_LE(angle_gap(meta.find("headerTwd")->to_double(), 250.0), 1.0);
    // The name was in the file before, so finding it shows that the wind is added to the existing
    // metadata and does not replace it.
    EXPECT_EQ(meta.find("logName")->as_string(), "Test log");
    EXPECT_EQ(meta.find("windProvenance")->find("source")->as_string(), "automatic_swd");

    // A file with its own wind column passes through unchanged.
    const std::vector<uint8_t> windy = encode(true);
    auto kept = sw2_v4::prepare_imported_sw2_v4(windy, policy, {}, 1.8e12);
    ASSERT_TRUE(kept) << kept.error();
    // When nothing is saved the key is absent from the report, not present as false.
    EXPECT_EQ(kept->report.find("automaticWindSaved"), nullptr);
    // Byte equality rules out even a harmless decoding and encoding again.
    EXPECT_EQ(kept->bytes, windy);
}

std::optional<fs::path> real_logs() {
    const char* root = std::getenv("TW_REAL_LOGS");
    // A set variable is not enough; it must also point to a folder that holds "sailing-nmea".
    if (root == nullptr || !fs::is_directory(fs::path(root) / "sailing-nmea")) return std::nullopt;
    return fs::path(root);
}

// The comma-separated fields of an NMEA line, without its checksum.
std::vector<std::string> nmea_fields(const std::string& line) {
    std::vector<std::string> f;
    // With no '*' in the line, find gives npos and substr keeps the whole line.
    std::istringstream fields(line.substr(0, line.find('*')));
    // getline yields no cell after a final comma, so "a,b," gives two fields, not three. Callers
    // therefore check the size before they index.
    for (std::string cell; std::getline(fields, cell, ',');) f.push_back(cell);
    return f;
}

// The boat's own true wind over the log: the circular mean of the last heading plus each
// true-wind angle of an MWV sentence.
double instrument_wind(const std::string& text) {
    std::istringstream lines(text);
    // Angles that come before the first heading have nothing to be added to and are skipped.
    std::optional<double> heading;
    double x = 0, y = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> f = nmea_fields(line);
        if (f.size() < 3 || f[0].size() < 6) continue;
        // The first field is '$', a two-letter talker and the sentence type, so "$IIMWV" gives
        // "MWV" whoever sent it. The length check above keeps substr in range.
        const std::string kind = f[0].substr(3);
        if (kind == "HDG" && !f[1].empty()) heading = std::stod(f[1]);
        // The reference field "T" marks a true wind angle; relative ones carry "R" and would mix
        // apparent wind into the mean.
        if (kind == "MWV" && f[2] == "T" && !f[1].empty() && heading) {
            // The sum may pass 360, as with 350 + 20, but sine and cosine fold it back by
            // themselves.
            const double d = (*heading + std::stod(f[1])) * std::numbers::pi / 180.0;
            x += std::cos(d);
            y += std::sin(d);
        }
    }
    // atan2 answers from -180 to 180; adding 360 and folding gives 0 to 360. With no readings both
    // sums are zero and so is the result.
    return std::fmod(std::atan2(y, x) * 180.0 / std::numbers::pi + 360.0, 360.0);
}

// The boat's own true wind at each dated RMC fix: the last heading plus the last true-wind
// angle of an MWV sentence, as (ms since the epoch, degrees).
std::vector<std::pair<double, double>> instrument_wind_at_fixes(const std::string& text) {
    std::vector<std::pair<double, double>> out;
    // Both are held over from earlier lines, and a fix before either has been seen is passed over.
    std::optional<double> heading, angle;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> f = nmea_fields(line);
        if (f.size() < 3 || f[0].size() < 6) continue;
        const std::string kind = f[0].substr(3);
        if (kind == "HDG" && !f[1].empty()) heading = std::stod(f[1]);
        if (kind == "MWV" && f[2] == "T" && !f[1].empty()) angle = std::stod(f[1]);
        // The fix goes through the importer's own line reader, while the wind fields are split by
        // hand, so the time of each reading comes from the same parsing code as the import.
        const imports::NmeaLine read = imports::read_nmea_line(line);
        const imports::NmeaSentence& fix = read.sentence;
        // The date is needed as well as the time of day, because the result is compared with the
        // log's absolute timestamps.
        if (read.outcome == imports::NmeaLineOutcome::sentence && fix.kind == imports::NmeaKind::rmc && fix.date &&
            fix.time_of_day_ms && heading && angle) {
            // Whole days since the epoch times 86,400,000, plus the milliseconds of the day: one
            // second into 2 January 1970 is 86,401,000.
            const double day = static_cast<double>(text::days_from_civil(fix.date->year, fix.date->month, fix.date->day));
            out.emplace_back(day * 86400000.0 + static_cast<double>(*fix.time_of_day_ms), *heading + *angle);
        }
    }
    return out;
}

// Adds unit vectors instead of degrees, so 350 and 10 average to north and not to 180. An empty
// list gives 0, which looks like a real direction, so callers check first that they have readings.
double circular_mean_deg(const std::vector<double>& angles) {
    double x = 0, y = 0;
    for (double a : angles) {
        x += std::cos(a * std::numbers::pi / 180.0);
        y += std::sin(a * std::numbers::pi / 180.0);
    }
    return std::fmod(std::atan2(y, x) * 180.0 / std::numbers::pi + 360.0, 360.0);
}

// The reverse of le, giving doubles for either width. Values are copied out one at a time because
// the buffer may not be aligned, and floats have to be widened anyway. Bytes left over after the
// last whole value are ignored.
std::vector<double> le_values(const std::vector<uint8_t>& bytes, bool wide) {
    std::vector<double> out(bytes.size() / (wide ? 8 : 4));
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (wide) {
            std::memcpy(&out[i], bytes.data() + 8 * i, 8);
        } else {
            float f;
            std::memcpy(&f, bytes.data() + 4 * i, 4);
            out[i] = f;
        }
    }
    return out;
}

// Types other than these two spellings are read as four-byte floats.
bool wide_type(std::string_view type) { return type == "float64" || type == "f64"; }

// A missing key gives an empty vector, not an error, so callers compare the size or test for
// emptiness.
std::vector<double> imported_column(const imports::NativeParsedImport& parsed, std::string_view key) {
    for (const sw2::Sw2ValueColumnBytes& c : parsed.value_columns) {
        if (c.key == key) return le_values(c.bytes, wide_type(c.type));
    }
    return {};
}

// Rows [first, last) of an imported log, without its wind columns and with empty metadata: a
// log that gets its wind from the estimate.
sw2::Sw2ParsedColumnar rows_without_wind(const imports::NativeParsedImport& parsed, std::size_t first, std::size_t last) {
    sw2::Sw2ParsedColumnar log;
    log.row_count = static_cast<uint32_t>(last - first);
    // Timestamps are eight bytes a row, so row bounds become byte bounds by that factor.
    log.core_columns.ts.assign(parsed.core_columns.ts.begin() + 8 * first, parsed.core_columns.ts.begin() + 8 * last);
    for (const sw2::Sw2ValueColumnBytes& c : parsed.value_columns) {
        // rfind from position 0 is a test for a prefix, so "twd_sgp_deg" goes as well as "twd".
        // Left in place, an instrument column could be taken for the log's own wind and block the
        // estimate under test.
        if (c.key.rfind("twd", 0) == 0 || c.key == "swd") continue;
        const std::size_t width = wide_type(c.type) ? 8 : 4;
        // A column that ends before the last wanted row is left out; slicing it would run past its
        // end.
        if (c.bytes.size() < width * last) continue;
        log.value_columns.push_back({c.key, c.type,
                                     std::vector<uint8_t>(c.bytes.begin() + width * first, c.bytes.begin() + width * last),
                                     log.row_count});
    }
    // The import's metadata is not carried over, since a wind already saved there would stop the
    // estimate.
    log.meta = json::Value::object();
    return log;
}

// The keelboat logs as imported, the light-air hour of the training day and the SailGP boats
// without their wind columns, against the wind their instruments measured: the stored wind is
// within 30 degrees of it, or there is none because the estimate could not tell the upwind end.
TEST(AutomaticWindTest, RealLogsStoreTheMeasuredWindOrNone) {
    const auto root = real_logs();
    // Without the logs the test fails instead of being skipped.
    ASSERT_TRUE(root) << "no real logs under TW_REAL_LOGS";
    const auto read = [&](const std::string& relative) {
        // Binary mode keeps the line ends as they are in the file.
        std::ifstream in(*root / relative, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    struct Log {
        std::string name;
        sw2::Sw2ParsedColumnar log;
        double measured = 0;
        bool stored;  // whether the estimate orients this log's axis
    };
    std::vector<Log> logs;

    const std::map<std::string, bool> keelboat = {
        {"irene-2008-06-18-race.nmea", true}, {"irene-2013-training.nmea", true}, {"irene-2014-06-11.nmea", true}};
    for (const auto& [name, stored] : keelboat) {
        const std::string text = read("sailing-nmea/" + name);
        auto parsed = imports::parse_nmea_import(std::vector<uint8_t>(text.begin(), text.end()), name, std::nullopt);
        ASSERT_TRUE(parsed) << name << ": " << parsed.error();
        // The import's own road: finalising the import runs the automatic wind.
        auto imported = imports::finalize_native_import("nmea", std::move(*parsed), std::nullopt, 1.8e12);
        ASSERT_TRUE(imported) << name << ": " << imported.error();
        // Only the metadata is kept, because the import has already stored the wind in it and the
        // final loop needs nothing else from these logs.
        sw2::Sw2ParsedColumnar log;
        log.meta = imported->meta;
        logs.push_back({name, std::move(log), instrument_wind(text), stored});
    }

    // The slowest hour (lowest mean speed over ground) of the training day.
    const std::string text = read("sailing-nmea/irene-2013-training.nmea");
    auto nmea = imports::parse_nmea_import(std::vector<uint8_t>(text.begin(), text.end()), "irene-2013-training.nmea", std::nullopt);
    ASSERT_TRUE(nmea) << nmea.error();
    const std::vector<double> ts = le_values(nmea->core_columns.ts, true), sog = imported_column(*nmea, "sog");
    // Speeds and times are paired by row below, and a missing speed column, which comes back
    // empty, is caught here.
    ASSERT_EQ(sog.size(), ts.size());
    std::size_t best_first = 0, best_last = 0;
    double best_mean = INFINITY;
    // The window covers rows first up to but not including last. As first advances, last only
    // moves forward, which relies on times that do not run backwards.
    for (std::size_t first = 0, last = 0; first < ts.size(); ++first) {
        while (last < ts.size() && ts[last] < ts[first] + 3'600'000.0) ++last;
        // Reaching the end means that a full hour can no longer be shown to fit, and later starts
        // have even less left, so the search stops.
        if (last == ts.size()) break;
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t r = first; r < last; ++r) {
            // Rows without a finite speed are left out of both the sum and the count, as one NaN
            // would spoil the mean.
            if (std::isfinite(sog[r])) sum += sog[r], ++count;
        }
        // The count check avoids dividing zero by zero in an hour with no speeds. Strictly lower
        // means the earliest of equal hours wins.
        if (count > 0 && sum / static_cast<double>(count) < best_mean) {
            best_mean = sum / static_cast<double>(count);
            best_first = first;
            best_last = last;
        }
    }
    // Both bounds stay 0 when no full hour was found, and an empty slice would prove nothing.
    ASSERT_GT(best_last, best_first);
    EXPECT_LT(best_mean, 1.5) << "light air";
    std::vector<double> hour_wind;
    for (const auto& [t, wind] : instrument_wind_at_fixes(text)) {
        // The same half-open bounds as the row slice, so the measured wind covers the same hour as
        // the estimate.
        if (t >= ts[best_first] && t < ts[best_last]) hour_wind.push_back(wind);
    }
    // Guards the mean below, which would answer 0 for an empty list.
    ASSERT_GT(hour_wind.size(), 1000u);
    logs.push_back({"irene-2013-training, slowest hour", rows_without_wind(*nmea, best_first, best_last),
                    circular_mean_deg(hour_wind), true});

    // The SailGP boats over their whole logs; CAN holds only its pre-start.
    for (const auto& [team, stored] : {std::pair{"ITA", true}, {"USA", true}, {"CAN", false}}) {
        const std::string csv = read(std::string("sailgp/") + team + ".csv");
        auto parsed = imports::parse_sailgp_csv_import(std::vector<uint8_t>(csv.begin(), csv.end()),
                                                       std::string(team) + ".csv", std::nullopt, {});
        ASSERT_TRUE(parsed) << team << ": " << parsed.error();
        std::vector<double> measured;
        // The measured wind is read from the import before the slice drops that column. Rows
        // without a finite value are skipped.
        for (double v : imported_column(*parsed, "twd_sgp_deg")) {
            if (std::isfinite(v)) measured.push_back(v);
        }
        ASSERT_FALSE(measured.empty()) << team;
        sw2::Sw2ParsedColumnar log = rows_without_wind(*parsed, 0, parsed->row_count);
        // The estimate runs here, so the loop below must not call it again on these logs: the
        // saved wind would make it return false.
        EXPECT_TRUE(prepare_automatic_wind(log) == stored) << team;
        logs.push_back({team, std::move(log), circular_mean_deg(measured), stored});
    }

    for (Log& l : logs) {
        SCOPED_TRACE(l.name);
        // The hour's log is the only one still without a run. For the others the wind, or its
        // absence, was settled when they were added.
        if (l.name.find("slowest hour") != std::string::npos) EXPECT_EQ(prepare_automatic_wind(l.log), l.stored);
        const json::Value* twd = l.log.meta.find("headerTwd");
        const json::Value* provenance = l.log.meta.find("windProvenance");
        // Prints both directions even when the checks pass, so a drift within the tolerance can be
        // seen.
        std::cout << l.name << ": measured " << l.measured << ", stored "
                  << (twd ? std::to_string(twd->to_double()) + " (" + provenance->find("method")->as_string() + ")" : "none")
                  << "\n";
        // Wind and provenance must appear together or not at all. ASSERT is used so that neither
        // pointer is followed when it is null.
        ASSERT_EQ(twd != nullptr, l.stored);
        ASSERT_EQ(provenance != nullptr, l.stored);
        // A log that is expected to have no wind has passed once both are absent.
        if (!l.stored) continue;
        EXPECT_NE(provenance->find("method")->as_string(), "ambiguous_default");
        // 30 degrees leaves room for instruments and shifts, yet an axis read from the wrong end
        // is about 180 off and fails clearly.
        EXPECT_LE(angle_gap(twd->to_double(), l.measured), 30.0);
    }
}

}  // namespace
}  // namespace tillerwise::core::wind
