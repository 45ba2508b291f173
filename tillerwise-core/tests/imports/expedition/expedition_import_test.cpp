// Expedition boats and outputs: the primary boat, joined feeds, carried values, signs, wraps,
// gains, derived speed and course, the race start, split logs and their metadata, and the
// import command's SW2 v4 files.

#include "imports/expedition/expedition_import.hpp"
#include "imports/source_import.hpp"

#include "../csv_engines/engine_test_support.hpp"

#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::imports {
namespace {

using namespace engine_test;

constexpr int64_t kNoon = 1577880000000;  // 2020-01-01T12:00:00Z

// Degrees of latitude for a distance along a meridian.
double north_deg(double metres) { return metres / 6371008.8 * 57.29577951308232; }

std::string ticks(int64_t ms) { return std::to_string(ms * 10000 + 116444736000000000LL); }

// A keyed v3 log: codes 1 BSP, 48 Lat, 49 Lon, 50 COG, 51 SOG, 204 TmToGun.
std::string keyed_log(const std::string& lines) {
    return "!Boat,Utc,BSP,Lat,Lon,COG,SOG,TmToGun\n!boat,!utc,1,48,49,50,51,204\n!Log=V3\n" + lines;
}

std::string line(const std::string& boat, int64_t ms, const std::string& pairs) {
    return boat + "," + ticks(ms) + (pairs.empty() ? "" : "," + pairs) + "\n";
}

std::string expedition_at(double lat, double lon) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "48,%.12f,49,%.12f", lat, lon);
    return buf;
}

Result<ExpeditionLogs> logs_of(const std::string& text, std::optional<json::Value> patch = std::nullopt,
                               const GainByKey& gains = {}) {
    return build_expedition_logs(bytes_of(text), "race.csv", patch, gains);
}

json::Value title_patch(const char* title) {
    json::Value p = json::Value::object();
    p.set("headerTitle", json::Value::string(title));
    return p;
}

const sw2::Sw2ChangeSeriesBytes* series_of(const NativeParsedImport& log, std::string_view key) {
    for (const auto& s : log.change_series) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

TEST(ExpeditionBoats, PrimaryBoatAndJoinedFeed) {
    // Boat 2 comes first; every position of it lies within 25 m of boat 1 at the same millisecond.
    const std::string text = keyed_log(line("2", kNoon, expedition_at(45 + north_deg(24.99), 5) + ",1,7") +
                                       line("1", kNoon, expedition_at(45, 5) + ",1,6") +
                                       line("2", kNoon + 500, "1,7.5") +
                                       line("1", kNoon + 1000, expedition_at(45.0001, 5)) +
                                       line("2", kNoon + 1000, "1,8"));
    auto r = logs_of(text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->logs.size(), 1u);
    EXPECT_FALSE(r->split);
    EXPECT_EQ(entry(r->diagnostics, "joinedSourceIds"), "[\"2\"]");
    EXPECT_EQ(entry(r->diagnostics, "splitBoats"), "1");
    const NativeParsedImport& log = r->logs[0];
    // Boat 1's samples: 12:00:00 (its own BSP wins), 12:00:00.5 (joined line, position
    // interpolated), 12:00:01 (boat 2's BSP fills the millisecond where boat 1 has none).
    ASSERT_EQ(log.row_count, 3u);
    EXPECT_FLOAT_EQ(value_at(log, "bsp", 0), 6.0f);
    EXPECT_FLOAT_EQ(value_at(log, "bsp", 1), 7.5f);
    EXPECT_FLOAT_EQ(value_at(log, "bsp", 2), 8.0f);
    EXPECT_NEAR(lat_at(log, 1), 45.00005, 1e-9);
    EXPECT_FLOAT_EQ(value_at(log, "expedition_position_interpolated", 1), 1.0f);
    EXPECT_TRUE(std::isnan(value_at(log, "expedition_position_interpolated", 2)));  // boat 1's own position
    EXPECT_EQ(entry(log.meta, "boatNumber"), "1");
    // The joined feed's values are change series at boat 1's sample times.
    const auto* bsp2 = series_of(log, "expedition_source_2_bsp");
    ASSERT_NE(bsp2, nullptr);
    EXPECT_EQ(bsp2->length, 3u);
    EXPECT_EQ(*read_le<int32_t>(bsp2->idx_bytes, 2), 2);
    EXPECT_FLOAT_EQ(*read_le<float>(bsp2->val_bytes, 1), 7.5f);
    EXPECT_EQ(log.storage_mode_by_key.at("expedition_source_2_bsp"), "change");
    EXPECT_FALSE(has_column(log, "expedition_source_2_bsp"));
    ASSERT_NE(series_of(log, "expedition_source_2_lat"), nullptr);
    EXPECT_EQ(series_of(log, "expedition_source_2_lat")->length, 1u);
}

TEST(ExpeditionBoats, FeedsThatStaySeparate) {
    struct Case {
        const char* name;
        std::string boat2;
        bool joined;
    };
    const Case cases[] = {
        {"25 m away", line("2", kNoon, expedition_at(45 + north_deg(24.999), 5)), true},
        {"26 m away", line("2", kNoon, expedition_at(45 + north_deg(26), 5)), false},
        {"unmatched millisecond", line("2", kNoon + 1, expedition_at(45, 5)), false},
        {"no position at all", line("2", kNoon, "1,3"), true},
        {"only an invalid position", line("2", kNoon, expedition_at(0, 0)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = logs_of(keyed_log(line("1", kNoon, expedition_at(45, 5)) + c.boat2 + line("1", kNoon + 1000, expedition_at(45.0001, 5))));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(entry(r->diagnostics, "joinedSourceIds"), c.joined ? "[\"2\"]" : "[]");
        EXPECT_EQ(r->split, !c.joined);
        EXPECT_EQ(r->logs.size(), c.joined ? 1u : 2u);
    }
    // Without any position of the primary boat nothing is joined and rows keep file order.
    auto none = logs_of(keyed_log(line("1", kNoon, "1,3") + line("2", kNoon, expedition_at(45, 5))));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(entry(none->diagnostics, "joinedSourceIds"), "[]");
    EXPECT_EQ(none->boat_ids, (std::vector<std::string>{"2"}));
    EXPECT_EQ(entry(none->logs[0].meta, "boatNumber"), "2");
    EXPECT_EQ(entry(none->diagnostics, "metadataRows"), "1");
}

TEST(ExpeditionBoats, CarriedValuesAndTheirReset) {
    for (const auto& [gap, carried] : {std::pair{300000, true}, std::pair{300001, false}}) {
        SCOPED_TRACE(gap);
        auto r = logs_of(keyed_log(line("1", kNoon, expedition_at(45, 5) + ",1,6") + line("1", kNoon + 800, "1,6.5") +
                                   line("1", kNoon + 800 + gap, expedition_at(45, 5.001))));
        ASSERT_TRUE(r) << r.error();
        const NativeParsedImport& log = r->logs[0];
        ASSERT_EQ(log.row_count, 2u);
        EXPECT_FLOAT_EQ(value_at(log, "bsp", 0), 6.0f);
        // The BSP-only line updates the carried BSP; the next position line's sample holds it.
        EXPECT_EQ(std::isnan(value_at(log, "bsp", 1)), !carried);
        if (carried) {
            EXPECT_FLOAT_EQ(value_at(log, "bsp", 1), 6.5f);
        }
        EXPECT_EQ(entry(r->diagnostics, "metadataRows"), "1");
    }
    // A line earlier than the one before drops the carried values too (the primary boat has no
    // position, so boat 2's lines keep file order).
    auto back = logs_of(keyed_log(line("1", kNoon, "1,3") + line("2", kNoon, expedition_at(45, 5) + ",1,6") +
                                  line("2", kNoon - 1000, expedition_at(45, 5.001))));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::isnan(value_at(back->logs[0], "bsp", 0)));  // the earlier line, sorted first
    EXPECT_FLOAT_EQ(value_at(back->logs[0], "bsp", 1), 6.0f);
}

TEST(ExpeditionBoats, SignsWrapsGainsAndDerivedMotion) {
    const std::string flat =
        "Utc,Lat,Lon,Heel,COG,BSP,Trim,SOG\n"
        "43831.5,45,5,5,-10,4,2,6\n"
        "43831.500011574074,45,5.0001,5,370,4,2,\n";  // one second later, empty SOG cell
    GainByKey gains{{"bsp", 2.0f}};
    auto r = logs_of(flat, std::nullopt, gains);
    ASSERT_TRUE(r) << r.error();
    const NativeParsedImport& log = r->logs[0];
    ASSERT_EQ(log.row_count, 2u);
    EXPECT_FLOAT_EQ(value_at(log, "heel", 0), -5.0f);
    EXPECT_FLOAT_EQ(value_at(log, "pitch", 0), 2.0f);
    EXPECT_FLOAT_EQ(value_at(log, "cog", 0), 350.0f);
    EXPECT_FLOAT_EQ(value_at(log, "cog", 1), 10.0f);
    EXPECT_FLOAT_EQ(value_at(log, "bsp", 0), 8.0f);
    EXPECT_FLOAT_EQ(value_at(log, "bsp", 1), 8.0f);  // the gain applies to samples, not the carried value
    EXPECT_FLOAT_EQ(value_at(log, "sog", 0), 6.0f);
    // The empty SOG cell drops the carried SOG: the sample's SOG is derived from its neighbour.
    const double metres = 7.86;  // 0.0001 degree of longitude at 45 degrees
    EXPECT_NEAR(value_at(log, "sog", 1), metres * 1.9438444924406, 0.05);
    EXPECT_EQ(entry(log.meta, "boatNumber"), "null");
    EXPECT_EQ(entry(log.meta, "fileSource"), "\"Expedition Flat CSV unversioned\"");
    EXPECT_EQ(entry(log.meta, "sourceFormat"), "\"expedition_flat_csv\"");

    // Roll without a heel column gives heel; a Pitch column keeps trim out of pitch.
    auto roll = logs_of("Utc,Lat,Lon,Roll,Trim,Pitch\n43831.5,45,5,3,2,\n");
    ASSERT_TRUE(roll) << roll.error();
    EXPECT_FLOAT_EQ(value_at(roll->logs[0], "heel", 0), -3.0f);
    EXPECT_FALSE(has_column(roll->logs[0], "pitch"));

    // Two samples 1 s and 10 m apart: about 19.44 kn at both, course north.
    auto derived = logs_of(keyed_log(line("1", kNoon, expedition_at(45, 5)) + line("1", kNoon + 1000, expedition_at(45 + north_deg(10), 5))));
    ASSERT_TRUE(derived) << derived.error();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(value_at(derived->logs[0], "sog", i), 19.438, 0.001);
        EXPECT_NEAR(value_at(derived->logs[0], "cog", i), 0.0, 1e-3);
    }
    // Null island and latitude 91 give no samples.
    auto bad = logs_of(keyed_log(line("1", kNoon, expedition_at(0, 0)) + line("1", kNoon + 1, expedition_at(91, 5)) +
                                 line("1", kNoon + 2, expedition_at(45, 5))));
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(entry(bad->diagnostics, "skippedInvalidCoreRows"), "2");
    EXPECT_EQ(entry(bad->diagnostics, "parsedRows"), "1");
    EXPECT_EQ(logs_of(keyed_log(line("1", kNoon, expedition_at(0, 0)))).error(), "No valid Expedition telemetry rows found.");
}

TEST(ExpeditionBoats, HugeLegacyTimesSaturateTheirTimeKey) {
    // Both far times share the largest time key, so their lines merge as one millisecond.
    auto r = logs_of("Utc,Lat,Lon,BSP,SOG,COG\n43831.5,45,5,1,6,90\n1e300,45,5.1,2,6,90\n2e300,45,5.2,3,6,90\n"
                     "-1e300,45,5.3,4,6,90\n");
    ASSERT_TRUE(r) << r.error();
    const NativeParsedImport& log = r->logs[0];
    ASSERT_EQ(log.row_count, 3u);
    EXPECT_EQ(ts_at(log, 0), -1e300 * 86400000.0 - 2209161600000.0);
    EXPECT_EQ(ts_at(log, 1), kNoon);
    EXPECT_EQ(ts_at(log, 2), 1e300 * 86400000.0 - 2209161600000.0);  // the first line's time
    EXPECT_NEAR(lon_at(log, 2), 5.2, 1e-12);                          // the later line's values
    EXPECT_FLOAT_EQ(value_at(log, "bsp", 2), 3.0f);
    // Through the import command the far times give a file or a message, never a crash.
    NativeImportSourceRequest request;
    request.provider_id = "expedition-csv";
    request.file_name = "far.csv";
    request.bytes = bytes_of("Utc,Lat,Lon\n1e300,45,5\n2e300,45,5.1\n");
    auto imported = parse_native_import_source(std::move(request), 1.8e12);
    if (!imported) {
        EXPECT_FALSE(imported.error().empty());
    }
}

TEST(ExpeditionOutputs, RaceStartStartLineAndTitles) {
    const std::string text = keyed_log(line("12", kNoon, expedition_at(45, 5) + ",204,60") + line("12", kNoon + 1000, expedition_at(45, 5) + ",204,30"));
    auto r = logs_of(text, title_patch("   "));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(entry(r->logs[0].meta, "raceStartTime"), std::to_string(kNoon + 60000) + ".0");
    EXPECT_EQ(entry(r->logs[0].meta, "boatNumber"), "12");
    EXPECT_EQ(entry(r->logs[0].meta, "headerTitle"), "\"No Title\"");
    EXPECT_EQ(entry(r->logs[0].meta, "fileSource"), "\"Expedition Keyed CSV unversioned\"");
    EXPECT_EQ(entry(r->logs[0].meta, "expeditionLogVersion"), "\"v3\"");
    EXPECT_FALSE(has_column(r->logs[0], "tm_to_gun"));

    json::Value patch = json::Value::object();
    patch.set("headerTitle", json::Value::string(" "));
    patch.set("logName", json::Value::string(" Evening "));
    patch.set("venue", json::Value::string("Cowes"));
    auto named = logs_of("!v9\nBoat,Utc,Lat,Lon,Port lat,Port lon\n,43831.5,45,5,45.1,5.1\n", patch);
    ASSERT_TRUE(named) << named.error();
    const json::Value& m = named->logs[0].meta;
    EXPECT_EQ(entry(m, "headerTitle"), "\"Evening\"");
    EXPECT_EQ(entry(m, "venue"), "\"Cowes\"");
    EXPECT_EQ(entry(m, "portStartLat"), "45.1");
    EXPECT_EQ(entry(m, "stbdStartLat"), "null");
    EXPECT_EQ(entry(m, "raceStartTime"), "null");
    EXPECT_EQ(entry(m, "expeditionVersion"), "\"v9\"");
    EXPECT_EQ(entry(m, "expeditionLogVersion"), "null");
    EXPECT_EQ(entry(named->diagnostics, "expeditionLogVersion"), "null");

    auto lettered = logs_of(keyed_log(line("A7", kNoon, expedition_at(45, 5))));
    ASSERT_TRUE(lettered);
    EXPECT_EQ(entry(lettered->logs[0].meta, "boatNumber"), "null");
}

TEST(ExpeditionOutputs, KeyedLogOfTwoBoatsThroughTheImportCommand) {
    NativeImportSourceRequest request;
    request.provider_id = "expedition-csv";
    request.file_name = "race4.csv";
    request.metadata_patch = title_patch("Race 4");
    request.bytes = bytes_of(keyed_log(line("1", kNoon, expedition_at(45, 5) + ",1,6") + line("3", kNoon + 500, expedition_at(46, 6) + ",1,5") +
                                       line("1", kNoon + 1000, expedition_at(45.0001, 5)) + line("3", kNoon + 1000, expedition_at(46.0001, 6)) +
                                       line("3", kNoon + 2000, expedition_at(46.0002, 6))));
    // Boats in the order the time-sorted lines first meet them: at one millisecond another
    // boat's line sorts before the primary boat's.
    auto r = parse_native_import_source(std::move(request), 1.8e12);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->bytes.empty());
    EXPECT_EQ(r->provider_id, "expedition-csv");
    ASSERT_EQ(r->split_outputs.size(), 2u);
    EXPECT_EQ(r->split_outputs[0].log_name, "Race 4 - Boat 1");
    EXPECT_EQ(r->split_outputs[1].log_name, "Race 4 - Boat 3");
    EXPECT_EQ(entry(r->summary, "splitOutputs"), "2");
    EXPECT_EQ(entry(r->summary, "rows"), "5");
    EXPECT_EQ(entry(r->meta, "headerTitle"), "\"Race 4\"");
    EXPECT_EQ(entry(r->meta, "fileSource"), "\"Expedition Keyed CSV\"");
    EXPECT_EQ(entry(r->diagnostics, "splitBoats"), "2");
    const uint64_t rows[] = {2, 3};
    for (std::size_t i = 0; i < 2; ++i) {
        const NativeImportSplitOutput& out = r->split_outputs[i];
        EXPECT_EQ(out.split_kind, "expedition_boat");
        EXPECT_EQ(entry(out.meta, "boatNumber"), i == 0 ? "1" : "3");
        auto opened = sw2_v4::open_sw2_v4_bytes(out.bytes, sw2_v4::kDefaultDecodedCacheBudget);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)->row_count(), rows[i]);
    }

    // A flat log is one SW2 v4 file.
    NativeImportSourceRequest flat;
    flat.provider_id = "Expedition_CSV";
    flat.file_name = "flat.csv";
    flat.bytes = bytes_of("Utc,Lat,Lon,BSP\n43831.5,45,5,6\n43831.500011574074,45.0001,5,6\n");
    auto one = parse_native_import_source(std::move(flat), 1.8e12);
    ASSERT_TRUE(one) << one.error();
    EXPECT_TRUE(one->split_outputs.empty());
    auto opened = sw2_v4::open_sw2_v4_bytes(one->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->row_count(), 2u);
}

}  // namespace
}  // namespace tillerwise::core::imports
