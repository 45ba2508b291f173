// The native VKX reader's results on a few fixtures, kept as a JSON golden that the page's VKX
// parser is checked against in node (assets/tests/unit/vkx-import-utils.test.mjs). The test
// fails when the reader's results and the golden part; TW_UPDATE_GOLDEN=1 rewrites it.

#include "base/le_bytes.hpp"
#include "imports/vkx/vkx_records.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include "vkx_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#ifndef TW_SOURCE_ROOT
// Without a root from the build the golden is looked up relative to the working directory, so the
// test must then run from the source root.
#define TW_SOURCE_ROOT "."
#endif

namespace tillerwise::core::imports {
namespace {

using testing::VkxWriter;

// Writes five synthetic logs, decodes them with the native reader and turns every result into one
// JSON text, which must equal the stored golden byte for byte. fixtures() makes the logs, golden()
// decodes and serialises them, and the test compares or rewrites the file. Each case also holds
// its input as hex, so another parser can decode the same bytes without this writer. Fixture
// order, key names and number formatting are all part of the comparison.
constexpr uint64_t T0 = 1'700'000'000'000;

// Cases are stored in this order, so moving, renaming or adding a fixture changes the golden. The
// inputs are computed from fixed formulas, with no clock or random source, so each run gives the
// same bytes.
std::vector<std::pair<std::string, VkxWriter>> fixtures() {
    std::vector<std::pair<std::string, VkxWriter>> out;
    const float nan = std::numeric_limits<float>::quiet_NaN();

    VkxWriter values;
    // These come before the first row, so they are already the current values when row 0 is read.
    values.declination(T0 - 100, 0.05f).device(T0 - 100, 1, 10).temperature(T0 - 50, 18.5f);
    for (int s = 0; s < 20; ++s) {
        const float a = 0.03f * static_cast<float>(s);
        // Courses start at -0.5 rad and are negative for s = 0 to 2, so they need wrapping into 0
        // to 360 degrees. The quaternion is slightly short of unit length, cos² a + 0.94 sin² a,
        // about 0.98 at s = 19, which shows whether both parsers treat its length alike.
        values.position(T0 + 1000 * s, 50.0 + s * 1.3e-5, 8.0 - s * 0.7e-5, 2.5f + 0.1f * s, -0.5f + 0.2f * s,
                        1.0f * s, {std::cos(a), std::sin(a) * 0.3f, std::sin(a) * 0.2f, std::sin(a) * 0.9f});
        if (s % 3 == 0) values.wind(T0 + 1000 * s + 400, 35.0f + s, 6.0f + 0.05f * s);
        // Half a second is an exact tie between two rows, for which the reader picks the earlier
        // one; the wind at 400 ms and the water at 100 ms have a clear nearest row.
        if (s % 4 == 1) values.depth(T0 + 1000 * s + 500, 12.0f - 0.3f * s);
        if (s % 5 == 2) values.water(T0 + 1000 * s + 100, 2.4f, 0.1f * s);
    }
    // Edge cases follow the regular rows: a repeated time, a latitude out of range, a row without
    // attitude after a gap at 20 s, two loads of one sensor, shift angles below 0 and above 360,
    // two start and end pairs, a mark ping at (0, 0), and records that are stepped over.
    values.position(T0 + 5000, 50.5, 8.5, 0.0f, 0.0f)  // merged into the row at that time
        .position(T0 + 30'000, 95.0, 8.0)            // invalid
        .position(T0 + 21'000, 50.1, 8.1, 0.0f, 0.0f, 0.0f, {nan, 0, 0, 0})
        .load(T0 + 3000, "ab-1", 120.5f)
        .load(T0 + 8000, "ab-1", 121.0f)
        .shift(T0 + 6000, 1, 2, -20.0f, 1.5f)
        .shift(T0 + 7000, 0, 1, 370.0f, 0.5f)
        .timer(T0 + 4000, 3)
        .timer(T0 + 4100, 4)
        .timer(T0 + 9000, 3)
        .timer(T0 + 15'500, 4)
        .ping(T0 + 2000, 0, 50.001f, 8.002f)
        .ping(T0 + 2500, 1, 50.003f, 7.999f)
        .ping(T0 + 2600, 0, 0.0f, 0.0f)
        .skipped(33, 53)
        .skipped(254, 3);
    out.emplace_back("values_and_manual_pings", values);

    VkxWriter race;
    for (int s = 0; s < 60; ++s) race.position(T0 + 1000 * s, 50.0 + s * 1e-5, 8.0, 3.0f, 0.2f);
    for (int s = 0; s < 45; ++s) {
        // The latitude step of 2e-6 is about half the spacing of f32 values near 50, so the
        // latitude changes only about every second ping while the longitude changes at each.
        // Derived speeds and courses therefore depend on exact f32 rounding.
        race.ping(T0 + 5000 + 1000 * s, 0, 50.0f + 2e-6f * s, 8.0f + 1e-6f * s);
        race.ping(T0 + 5200 + 1000 * s, 1, 50.002f, 8.003f - 3e-6f * (s % 7));
    }
    // The start at 40 s is written before the one at 20 s, so the file order of the starts differs
    // from their time order.
    race.timer(T0 + 40'000, 3).timer(T0 + 20'000, 3).timer(T0 + 59'000, 4);
    out.emplace_back("racesense", race);

    // Starts whose nearest pings tie in time (the earlier ping in the file wins), lie at (0, 0)
    // or come after the feed; pings written out of time order.
    VkxWriter starts;
    for (int s = 0; s < 60; ++s) starts.position(T0 + 1000 * s, 50.0 + s * 1e-5, 8.0, 3.0f, 0.2f);
    // This ping is written ahead of the feed, which gives it precedence when a start at 30'500 is
    // equally far from two pings.
    starts.ping(T0 + 31'000, 0, 50.01f, 8.01f).racesense_feed(T0, 60, 50.0f, 8.0f, 50.002f, 8.003f);
    starts.ping(T0 + 45'200, 0, 0.0f, 0.0f).ping(T0 + 10'400, 0, 50.02f, 8.02f);
    // 10'450 is 50 ms after the late-written ping at 10'400, 45'300 is 100 ms after the (0, 0)
    // ping, and 70'000 is past the last row at 59'000. The list is itself out of time order.
    for (const uint64_t start : {10'450, 30'500, 45'300, 20'000, 70'000}) starts.timer(T0 + start, 3);
    out.emplace_back("many_starts", starts);

    VkxWriter unknown;
    for (int s = 0; s < 5; ++s) unknown.position(T0 + 1000 * s, -33.8 - s * 1e-5, 151.2, 1.0f, 6.0f);
    // Key 13 has no known length, so the walk cannot step over it and ends there; the five rows
    // before it are kept.
    unknown.raw({13, 1, 2, 3});
    out.emplace_back("unknown_key", unknown);

    VkxWriter cut;
    for (int s = 0; s < 4; ++s) cut.position(T0 + 1000 * s, 10.0, -179.99 + s * 1e-5, 0.5f, 3.0f);
    // The cut takes 7 bytes off the last position, so four rows remain. The depth before it is
    // whole and still lands on its nearest row, the one at 2000.
    cut.depth(T0 + 2100, 30.0f).position(T0 + 4000, 10.0, -179.99).cut(7);
    out.emplace_back("truncated", cut);
    return out;
}

// Two lower-case digits per byte, high half first: 10 becomes "0a".
std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

json::Value golden() {
    json::Array cases;
    for (const auto& [name, writer] : fixtures()) {
        auto decoded = parse_vkx_records(writer.bytes);
        // Not fatal, as gtest's fatal checks need a function returning void; the continue keeps
        // the failed result from being opened, and the case is left out.
        EXPECT_TRUE(decoded) << name;
        if (!decoded) continue;
        const VkxDecodedLog& log = *decoded;
        json::Array rows;
        for (std::size_t r = 0; r < log.ts.size(); ++r) {
            json::Value row = json::Value::object();
            row.set("ts", json::Value::unsigned_integer(log.ts[r]));
            row.set("lat", json::Value::floating(log.lat[r]));
            row.set("lon", json::Value::floating(log.lon[r]));
            for (const auto& [key, values] : log.values) {
                // JSON has no NaN, so a missing value is shown by leaving its key out of the row.
                if (!std::isnan(values[r])) row.set(key, json::Value::floating(values[r]));
            }
            rows.push_back(std::move(row));
        }
        json::Value inrace = json::Value::object();
        json::Array idx, ts, val;
        // The three byte arrays run in parallel: a u32 row index, an f64 time and an f32 state per
        // entry. The index bytes divided by 4 give the number of entries, since length below
        // counts rows instead.
        for (std::size_t i = 0; i * 4 < log.inrace.idx_bytes.size(); ++i) {
            idx.push_back(json::Value::unsigned_integer(*read_le<uint32_t>(log.inrace.idx_bytes, i)));
            ts.push_back(json::Value::floating(*read_le<double>(log.inrace.ts_bytes, i)));
            val.push_back(json::Value::floating(*read_le<float>(log.inrace.val_bytes, i)));
        }
        inrace.set("idx", json::Value::array(std::move(idx)));
        inrace.set("ts", json::Value::array(std::move(ts)));
        inrace.set("val", json::Value::array(std::move(val)));
        inrace.set("length", json::Value::unsigned_integer(log.inrace.length));
        json::Array marks;
        for (const VkxMarkLog& mark : log.mark_logs) {
            json::Array mark_rows;
            for (const VkxMarkRow& m : mark.rows) {
                json::Value row = json::Value::object();
                row.set("ts", json::Value::unsigned_integer(m.ts));
                row.set("lat", json::Value::floating(m.lat));
                row.set("lon", json::Value::floating(m.lon));
                // Unlike the boat rows, mark rows keep the key and store an empty value, so each
                // mark row has the same seven keys.
                row.set("sog", m.sog ? json::Value::floating(*m.sog) : json::Value());
                row.set("cog", m.cog ? json::Value::floating(*m.cog) : json::Value());
                row.set("racesense_start_time",
                        m.racesense_start_time ? json::Value::unsigned_integer(*m.racesense_start_time) : json::Value());
                row.set("racesense_start_index", m.racesense_start_index
                                                     ? json::Value::unsigned_integer(*m.racesense_start_index)
                                                     : json::Value());
                mark_rows.push_back(std::move(row));
            }
            marks.push_back(json::Value::array(std::move(mark_rows)));
        }
        // Keeps a missing start position apart from a real coordinate of 0.
        const auto optional = [](const std::optional<double>& v) { return v ? json::Value::floating(*v) : json::Value(); };
        json::Value c = json::Value::object();
        c.set("name", json::Value::string(name));
        c.set("bytes", json::Value::string(hex(writer.bytes)));
        c.set("rows", json::Value::array(std::move(rows)));
        c.set("inrace", std::move(inrace));
        c.set("vkxStartEvents", log.start_events);
        c.set("raceStartTime", log.race_start_time ? json::Value::unsigned_integer(*log.race_start_time) : json::Value());
        c.set("portStartLat", optional(log.port_start_lat));
        c.set("portStartLon", optional(log.port_start_lon));
        c.set("stbdStartLat", optional(log.stbd_start_lat));
        c.set("stbdStartLon", optional(log.stbd_start_lon));
        c.set("vkxEventStats", log.event_stats);
        c.set("valueRegistryPatches", log.load_registry_patches);
        c.set("markRows", json::Value::array(std::move(marks)));
        cases.push_back(std::move(c));
    }
    return json::Value::array(std::move(cases));
}

TEST(VkxPageGolden, NativeResultsMatchTheGolden) {
    const std::string path = std::string(TW_SOURCE_ROOT) + "/assets/tests/unit/fixtures/vkx-native-golden.json";
    // The closing newline is part of the compared text, so a golden saved by an editor must keep
    // exactly one.
    const std::string text = json::to_text(golden()) + "\n";
    // Only the exact value "1" rewrites the file; "true" or an empty variable does not.
    if (const char* update = std::getenv("TW_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is read back. Binary mode on both sides prevents newline translation.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::ifstream in(path, std::ios::binary);
    // A rewrite into a folder that does not exist fails quietly above and is caught here.
    ASSERT_TRUE(in) << "missing " << path << " (TW_UPDATE_GOLDEN=1 writes it)";
    std::stringstream stored;
    stored << in.rdbuf();
    // Compares inside EXPECT_TRUE, so a mismatch prints the short message instead of both long
    // texts.
    EXPECT_TRUE(stored.str() == text) << "the native VKX results differ from " << path
                                      << "; check the page parser against them (TW_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace
}  // namespace tillerwise::core::imports
