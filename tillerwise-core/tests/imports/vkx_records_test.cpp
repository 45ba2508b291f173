// The VKX record walk: stops and break reasons, row decoding, deferred patches, loads, the
// "inrace" series, start events and RaceSense classification, and the start-line midpoint.

#include "base/le_bytes.hpp"
#include "geo/start_line.hpp"
#include "imports/vkx/vkx_records.hpp"
#include "json/writer.hpp"

#include "vkx_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using testing::VkxWriter;

// Checks the record reader on logs written record by record, where both the order in the file and
// the times matter. Each test builds a VkxWriter, decodes it, and reads rows, value columns or
// JSON statistics through the small helpers. A position opens a row or merges into one with the
// same time; other values are carried forward from record to record and also patched onto the row
// nearest in time. Timers become the "inrace" series. Times are offsets in milliseconds from this
// base.
constexpr uint64_t kRecordsT0 = 1'700'000'000'000;

// For logs that must decode. A failure is recorded and an empty log returned, because a fatal
// gtest check is not allowed in a function with a return value; the caller's size checks then stop
// the test.
VkxDecodedLog decode(const VkxWriter& w) {
    auto r = parse_vkx_records(w.bytes);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::move(*r) : VkxDecodedLog{};
}

std::string records_text(const json::Value& v) { return json::to_text(v); }
// The key must exist, as the result of find is opened unchecked. The value comes back as JSON
// text, so an empty string reads as two quotes.
std::string stat(const VkxDecodedLog& log, std::string_view key) { return records_text(*log.event_stats.find(key)); }

// NaN stands both for a column that does not exist and for a row without a value; tests that must
// tell them apart count the key in log.values. A row out of range throws.
float value_at(const VkxDecodedLog& log, const std::string& key, std::size_t row) {
    const auto it = log.values.find(key);
    return it == log.values.end() ? std::numeric_limits<float>::quiet_NaN() : it->second.at(row);
}

// (row, time, state) entries of the "inrace" series.
std::string inrace(const VkxDecodedLog& log) {
    // An entry of row 2, 1500 ms after the base, state 1 prints as "2@1500=1 ". The subtraction is
    // unsigned, so a time before the base would show as a huge number.
    std::string out;
    for (std::size_t i = 0; i * 4 < log.inrace.idx_bytes.size(); ++i) {
        out += std::to_string(*read_le<uint32_t>(log.inrace.idx_bytes, i)) + "@" +
               std::to_string(static_cast<uint64_t>(*read_le<double>(log.inrace.ts_bytes, i)) - kRecordsT0) + "=" +
               std::to_string(static_cast<int>(*read_le<float>(log.inrace.val_bytes, i))) + " ";
    }
    return out;
}

TEST(VkxRecords, WalkStopsAndBreakReasons) {
    struct Case {
        const char* name;
        VkxWriter w;
        std::string error;  // empty: decodes
        std::string break_reason;
        std::size_t rows;
    };
    VkxWriter two;
    two.position(kRecordsT0, 10, 20).position(kRecordsT0 + 1000, 10, 20);
    // A log with no valid row is an error that names the break reason; with at least one row the
    // same stop is only noted in the statistics. A walk that reaches the exact end gives
    // "end_of_file" in the error but an empty reason in the statistics. Each variant copies the
    // two-row log, which itself stays as it was.
    std::vector<Case> cases = {
        {"empty", VkxWriter{}, "Vakaros VKX import bytes are empty.", "", 0},
        {"first byte 9", VkxWriter{}.raw({9}).position(kRecordsT0, 1, 2),
         "Vakaros VKX contains no valid location rows (break reason: unknown_header).", "", 0},
        {"only values", VkxWriter{}.declination(kRecordsT0, 0.1f).wind(kRecordsT0, 30, 5).load(kRecordsT0, "ab", 1),
         "Vakaros VKX contains no valid location rows (break reason: end_of_file).", "", 0},
        {"cut before any row", VkxWriter{}.position(kRecordsT0, 1, 2).cut(1),
         "Vakaros VKX contains no valid location rows (break reason: truncated_record).", "", 0},
        {"exact end", two, "", "\"\"", 2},
        {"cut last record", VkxWriter(two).position(kRecordsT0 + 2000, 1, 2).cut(3), "", "\"truncated_record\"", 2},
        {"unknown key after rows", VkxWriter(two).raw({13, 0, 0}), "", "\"unknown_header\"", 2},
        {"skipped keys", VkxWriter(two).skipped(1, 33).skipped(7, 13).skipped(14, 17).skipped(32, 14)
                             .skipped(33, 53).skipped(254, 3).skipped(255, 8).position(kRecordsT0 + 3000, 1, 2),
         "", "\"\"", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_vkx_records(c.w.bytes);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // A failed result has no log to open, so the row checks below are for decoded cases
            // only.
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(stat(*r, "breakReason"), c.break_reason);
        EXPECT_EQ(r->ts.size(), c.rows);
    }
    const VkxDecodedLog unknown = decode(VkxWriter(two).raw({13, 0, 0}));
    EXPECT_EQ(stat(unknown, "unknownHeader"), "13");
    // A position record takes 45 bytes with its key, so two of them put the unknown key at offset
    // 90.
    EXPECT_EQ(stat(unknown, "unknownHeaderPos"), "90");
    // The key that stops the walk is counted too: 13 is 0x0D.
    EXPECT_EQ(stat(unknown, "allHeaders"), R"(["0x02=2","0x0D=1"])");
    EXPECT_EQ(stat(decode(two), "unknownHeaderPos"), "-1");
    EXPECT_EQ(stat(decode(two), "unknownHeader"), "null");
}

TEST(VkxRecords, PositionRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With the first two parts equal to the root of 0.5 the quaternion has unit length and turns
    // 90 degrees about the first axis, which must show as heel alone.
    const float h = std::sqrt(0.5f);
    VkxWriter w;
    w.position(kRecordsT0, 10, 20, 2.0f, -0.5f, 7.0f, {h, h, 0, 0})  // rolled 90 degrees
        .position(kRecordsT0 + 1000, 91, 20)                          // dropped, counted
        .position(kRecordsT0 + 2000, 11, 21, 1.0f, 0.0f, 3.0f, {nan, 0, 0, 0})
        .position(kRecordsT0 + 3000, 12, 22, 1.0f, 0.1f, 1.0f)
        .position(kRecordsT0 + 2000, 13, 23, nan, 0.2f, 0.0f, {nan, 0, 0, 0});  // same time: merged
    const VkxDecodedLog log = decode(w);
    ASSERT_EQ(log.ts.size(), 3u);
    // The last record repeats the time of the third, so it changes row 1 although a later row lies
    // between them; the record with latitude 91 opens no row. Five records give three rows.
    EXPECT_EQ(log.ts[1], kRecordsT0 + 2000);
    EXPECT_DOUBLE_EQ(log.lat[1], 13.0);
    EXPECT_DOUBLE_EQ(log.lon[1], 23.0);
    EXPECT_FLOAT_EQ(value_at(log, "sog", 0), 2.0f * 1.9438452f);
    // -0.5 rad is -28.65 degrees, and adding 360 gives 331.35. Speed goes from m/s to knots by the
    // factor above.
    EXPECT_NEAR(value_at(log, "cog", 0), 331.35f, 0.01f);
    EXPECT_NEAR(value_at(log, "heel", 0), 90.0f, 1e-3f);
    EXPECT_EQ(value_at(log, "roll", 0), value_at(log, "heel", 0));
    EXPECT_NEAR(value_at(log, "pitch", 0), 0.0f, 1e-4f);
    EXPECT_NEAR(value_at(log, "heading", 0), 0.0f, 1e-4f);
    EXPECT_FLOAT_EQ(value_at(log, "altitude", 0), 7.0f);
    // The merged row keeps the first record's speed (the second has none), takes the new course
    // and altitude, and has no attitude since both quaternions held a NaN.
    EXPECT_FLOAT_EQ(value_at(log, "sog", 1), 1.9438452f);
    EXPECT_NEAR(value_at(log, "cog", 1), 0.2f * 180.0f / 3.14159265f, 1e-4f);
    EXPECT_FLOAT_EQ(value_at(log, "altitude", 1), 0.0f);
    EXPECT_TRUE(std::isnan(value_at(log, "heel", 1)) && std::isnan(value_at(log, "pitch", 1)) &&
                std::isnan(value_at(log, "heading", 1)) && std::isnan(value_at(log, "roll", 1)));
    // Only the out-of-range position counts as skipped; the merged record is in neither number.
    EXPECT_EQ(records_text(*log.parse_diagnostics.find("skippedInvalidCoreRows")), "1");
    EXPECT_EQ(records_text(*log.parse_diagnostics.find("parsedRows")), "3");
    // Zero samples: the rows whose speed and course are both zero (the dropped one included).
    EXPECT_EQ(stat(log, "zeroSogCog02Samples"),
              R"([{"altitude":0.0,"cogRad":0.0,"heading":0.0,"heel":0.0,"lat":91.0,"lon":20.0,"offset":45,)"
              R"("pitch":0.0,"sogMs":0.0,"ts":1700000001000}])");
}

// A course just below 360 degrees whose f32 would round up to 360 is north, 0.
TEST(VkxRecords, DirectionsStayBelow360) {
    VkxWriter w;
    // -1e-7 rad is about -5.7e-6 degrees. Near 360 f32 values lie about 3e-5 apart, so 359.9999943
    // is nearer to 360 than to the value below it. The shift of -1e-5 degrees is within the same
    // half step.
    w.position(kRecordsT0, 1, 1, 1.0f, -1e-7f).shift(kRecordsT0, 1, 0, -1e-5f, 1.0f);
    const VkxDecodedLog log = decode(w);
    EXPECT_EQ(value_at(log, "cog", 0), 0.0f);
    EXPECT_EQ(value_at(log, "shift_angle_port_deg", 0), 0.0f);
}

TEST(VkxRecords, CurrentValuesAndNearestRowPatches) {
    VkxWriter w;
    // Two mechanisms overlap here: a row takes the values current when it is read, and afterwards
    // each value is patched onto the row nearest to its own time, which may overwrite the carried
    // one.
    w.depth(kRecordsT0 - 5000, 1.0f)  // before the first row
        .position(kRecordsT0, 1, 1)
        .position(kRecordsT0 + 1000, 1, 1)
        .depth(kRecordsT0 + 1500, 2.0f)  // halfway: the earlier row
        .position(kRecordsT0 + 2000, 1, 1)
        .temperature(kRecordsT0 + 1900, 20.0f)
        .position(kRecordsT0 + 3000, 1, 1)
        .depth(kRecordsT0 + 9000, 4.0f)  // after the last row
        .shift(kRecordsT0 + 3000, 2, 1, 10, 1)  // tack 2: ignored
        .shift(kRecordsT0 + 3000, 1, 3, -30, 2)
        .device(kRecordsT0 + 3000, 0x3, 10);
    const VkxDecodedLog log = decode(w);
    ASSERT_EQ(log.ts.size(), 4u);
    // Row 0 carries the value current when it was read, and the patch before it lands on it too.
    EXPECT_FLOAT_EQ(value_at(log, "depth", 0), 1.0f);
    // The depth at 1500 is 500 ms from rows 1 and 2. The tie goes to row 1, where 2.0 replaces the
    // 1.0 carried from the start.
    EXPECT_FLOAT_EQ(value_at(log, "depth", 1), 2.0f);
    EXPECT_FLOAT_EQ(value_at(log, "depth", 2), 2.0f);  // carried from the current value
    // First carried as 2.0, then overwritten by the patch at 9000, whose nearest row is the last.
    EXPECT_FLOAT_EQ(value_at(log, "depth", 3), 4.0f);
    EXPECT_TRUE(std::isnan(value_at(log, "temperature", 1)));
    // The temperature is written after the row at 2000, so only the patch can put it there: 1900
    // is 100 ms from row 2 and 900 ms from row 1.
    EXPECT_FLOAT_EQ(value_at(log, "temperature", 2), 20.0f);
    EXPECT_FLOAT_EQ(value_at(log, "shift_angle_port_deg", 3), 330.0f);
    EXPECT_FLOAT_EQ(value_at(log, "shift_source_port", 3), 3.0f);
    // The ignored tack leaves no column at all, not one filled with NaN.
    EXPECT_EQ(log.values.count("shift_angle_stbd_deg"), 0u);
    EXPECT_FLOAT_EQ(value_at(log, "mounted", 3), 1.0f);
    EXPECT_FLOAT_EQ(value_at(log, "telemetry_logging_rate_hz", 3), 10.0f);
    EXPECT_EQ(records_text(*log.parse_diagnostics.find("valueColumns")), std::to_string(log.values.size()));
}

TEST(VkxRecords, LoadSensors) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VkxWriter w;
    // Covers a repeated sensor, a blank name, which gives neither column nor patch, and a name
    // with a byte outside ASCII whose load is NaN.
    w.position(kRecordsT0, 1, 1).load(kRecordsT0, "ab-1", 5.0f).load(kRecordsT0, "    ", 1.0f).load(kRecordsT0, "\xE9z", nan).load(kRecordsT0, "ab-1", 6.0f);
    const VkxDecodedLog log = decode(w);
    // The dash becomes an underscore in the key, and the later of two loads for one row wins.
    EXPECT_FLOAT_EQ(value_at(log, "load_ab_1", 0), 6.0f);
    EXPECT_EQ(log.values.count("load_z"), 0u);  // only NaN loads: no column, but its patch
    const json::Array& patches = log.load_registry_patches.as_array();
    // One patch per named sensor, however many loads it sent.
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(records_text(patches[0]),
              R"({"key":"load_ab_1","patch":{"abbreviation":"LDAB","changeonly":"no","digitsshow":"2",)"
              R"("is360degrees":"FALSE","isignoreallzeros":"FALSE","islocpoints":"FALSE","isonlyroundnumber":"FALSE",)"
              R"("issmoothable":"TRUE","needsavg":"TRUE","needsmax":"TRUE","needsmed":"TRUE","needsmin":"TRUE",)"
              R"("needsmode":"TRUE","needsvalarr":"TRUE","showname":"Load ab-1","windrecalc":"FALSE"}})");
    EXPECT_EQ(patches[1].find("key")->as_string(), "load_z");
    // The key and abbreviation keep only ASCII letters, so one letter remains and an X fills the
    // abbreviation to two. The shown name keeps the accented letter, turned from the single byte
    // E9 into UTF-8.
    EXPECT_EQ(patches[1].find("patch")->find("abbreviation")->as_string(), "LDZX");
    EXPECT_EQ(patches[1].find("patch")->find("showname")->as_string(), "Load \xC3\xA9z");
}

TEST(VkxRecords, InRaceSeries) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint8_t>> timers;  // (offset from T0, type)
        std::string series;
    };
    // Rows at T0, +1000, +2000, +3000.
    const std::vector<Case> cases = {
        {"no events", {}, "0@0=0 "},
        {"end at the first row, other types ignored", {{0, 4}, {500, 0}, {600, 7}}, "0@0=0 "},
        {"start and end on one row", {{1500, 3}, {1800, 4}}, "0@0=0 "},
        {"start then end later", {{1500, 3}, {2500, 4}}, "0@0=0 2@1500=1 3@2500=0 "},
        {"end then start on one row", {{500, 3}, {1200, 4}, {1800, 3}}, "0@0=0 1@500=1 "},
        {"two starts on one row: the earlier time", {{1200, 3}, {1500, 3}}, "0@0=0 2@1200=1 "},
        {"after the last row", {{1500, 3}, {9000, 4}}, "0@0=0 2@1500=1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkxWriter w;
        for (int i = 0; i < 4; ++i) w.position(kRecordsT0 + 1000 * i, 1, 1);
        // The timers are written after all rows, so the series must be built from their times and
        // not from their place in the file.
        for (const auto& [t, type] : c.timers) w.timer(kRecordsT0 + t, type);
        EXPECT_EQ(inrace(decode(w)), c.series);
    }
    VkxWriter before;
    before.timer(kRecordsT0 - 100, 3).position(kRecordsT0, 1, 1).position(kRecordsT0 + 1000, 1, 1);
    const VkxDecodedLog log = decode(before);
    // A start before the first row puts row 0 in race from the outset, and the entry takes that
    // row's time, not the event's.
    EXPECT_EQ(inrace(log), "0@0=1 ");
    // One entry but length 2, as the length counts rows.
    EXPECT_EQ(log.inrace.length, 2u);
}

}  // namespace
}  // namespace tillerwise::core::imports
