// VKX start events: endpoint feed runs and RaceSense mode, start sets, the manual compatibility
// set, mark rows and their start window, the start-line midpoint, and the merge of the start
// events of several VKX sources.

#include "geo/start_line.hpp"
#include "imports/source_import.hpp"
#include "imports/vkx/vkx_records.hpp"
#include "json/writer.hpp"

#include "vkx_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using testing::VkxWriter;

// Checks how VKX records become start data: most tests build a byte stream with VkxWriter, decode
// it, and compare the counters, the JSON and the plain fields of the resulting log. Feed runs,
// mark rows and the line midpoint are tested by direct calls on hand-made values. Start timers are
// paired with pings of the port and starboard ends, in either racesense or manual mode, and the
// last test sends whole sources through the merge. Times are milliseconds on top of this base, so
// second s of a test lies at base + 1000 * s.
constexpr uint64_t kStartEventsT0 = 1'700'000'000'000;

std::string start_events_text(const json::Value& v) { return json::to_text(v); }
// The key has to exist, because the result of find is dereferenced without a check. The value
// comes back as JSON text, so an expected string carries its own quotes while counters and
// booleans are bare.
std::string start_events_stat(const VkxDecodedLog& log, std::string_view key) { return start_events_text(*log.event_stats.find(key)); }

// ASSERT macros need a function that returns void, so a parse failure is recorded with EXPECT and
// the caller gets an empty log.
VkxDecodedLog start_events_decode(const VkxWriter& w) {
    auto r = parse_vkx_records(w.bytes);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::move(*r) : VkxDecodedLog{};
}

// A boat moving for `seconds` from T0, one row per second.
VkxWriter start_events_boat(int seconds) {
    VkxWriter w;
    // Each row lies 1e-5 degree north of the one before, so a latitude identifies its second: the
    // row at 10 s is at 50.0001. The last row is at seconds - 1.
    for (int s = 0; s < seconds; ++s) w.position(kStartEventsT0 + 1000 * s, 50.0 + s * 1e-5, 8.0);
    return w;
}

// All pings are port pings at one position, so that only their times can decide the result.
std::vector<VkxLineEvent> pings(std::vector<uint64_t> times, double lat = 50.0, double lon = 8.0) {
    std::vector<VkxLineEvent> out;
    for (const uint64_t t : times) out.push_back({t, lat, lon, VkxSide::port});
    return out;
}

// Both ends are included, so count must be at least 2 or the division is by zero. Multiplying
// before dividing puts the last time exactly at from + span; the times between are rounded down,
// for example 0, 1034, 2068 for 30 times over 30 s.
std::vector<uint64_t> evenly(uint64_t from, int count, uint64_t span) {
    std::vector<uint64_t> out;
    for (int i = 0; i < count; ++i) out.push_back(from + span * i / (count - 1));
    return out;
}

// A run needs 30 distinct times and a length of 30 s. The cases miss one limit at a time: 29 times
// over 60 s fail on the count alone, 30 times over 29.999 s on the length alone.
TEST(VkxStartEvents, EndpointFeedRuns) {
    struct Case {
        const char* name;
        std::vector<uint64_t> times;
        std::string runs;
    };
    // Thirty entries but still 29 distinct times. The repeat is also appended out of time order.
    std::vector<uint64_t> with_repeats = evenly(0, 29, 60'000);
    with_repeats.push_back(0);
    // The first run ends at 30'000 and the second begins at 40'001, a gap of 10'001 ms. Each half
    // has 30 times over 30 s, so both qualify by themselves.
    std::vector<uint64_t> split = evenly(0, 30, 30'000);
    for (const uint64_t t : evenly(40'001, 30, 30'000)) split.push_back(t);
    const std::vector<Case> cases = {
        {"29 distinct times over 60 s", evenly(0, 29, 60'000), ""},
        {"a repeated time counts once", with_repeats, ""},
        {"30 times over 29.999 s", evenly(0, 30, 29'999), ""},
        {"30 times over 30 s", evenly(0, 30, 30'000), "0-30000 "},
        {"a gap over 10 s ends a run", split, "0-30000 40001-70001 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string runs;
        for (const auto& [a, b] : endpoint_feed_runs(pings(c.times))) runs += std::to_string(a) + "-" + std::to_string(b) + " ";
        EXPECT_EQ(runs, c.runs);
    }
    EXPECT_TRUE(endpoint_feed_runs(pings(evenly(0, 40, 60'000), 0.0, 0.0)).empty());  // (0, 0) is no endpoint
}

TEST(VkxStartEvents, RaceSenseModeNeedsThirtySecondsOfOverlap) {
    // The port feed covers 0 to 60 s. A starboard feed from 30'000 shares exactly 30 s with it,
    // one from 30'001 only 29.999 s. Each feed has 61 pings over 60 s, so the overlap alone
    // decides the mode.
    for (const auto& [stbd_from, mode] : {std::pair<uint64_t, bool>{30'000, true}, {30'001, false}}) {
        SCOPED_TRACE(stbd_from);
        VkxWriter w = start_events_boat(100);
        for (int s = 0; s <= 60; ++s) w.ping(kStartEventsT0 + 1000 * s, 0, 50.0f, 8.0f);
        for (int s = 0; s <= 60; ++s) w.ping(kStartEventsT0 + stbd_from + 1000 * s, 1, 50.1f, 8.1f);
        EXPECT_EQ(start_events_stat(start_events_decode(w), "raceSenseMode"), mode ? "true" : "false");
    }
}

TEST(VkxStartEvents, RaceSenseLog) {
    VkxWriter w = start_events_boat(300);
    // 300 pings for each end give the 600 line events counted below. Timer type 3 is counted as a
    // start and type 4 as a race end.
    w.racesense_feed(kStartEventsT0, 300, 50.0f, 8.0f, 50.002f, 8.003f).timer(kStartEventsT0 + 200'000, 3).timer(kStartEventsT0 + 250'000, 4);
    const VkxDecodedLog log = start_events_decode(w);
    EXPECT_EQ(start_events_stat(log, "raceSenseMode"), "true");
    EXPECT_EQ(start_events_stat(log, "raceSenseClassification"), "\"continuous_endpoint_feed\"");
    EXPECT_EQ(start_events_stat(log, "compatibilityDefaultSource"), "\"racesense\"");
    EXPECT_EQ(start_events_stat(log, "raceSenseSets"), "1");
    EXPECT_EQ(start_events_stat(log, "selectedPairs"), "1");
    EXPECT_EQ(start_events_stat(log, "manualPingEvents"), "0");
    EXPECT_EQ(start_events_stat(log, "raceEndTimeEvents"), "1");
    EXPECT_EQ(start_events_stat(log, "lineEventsTotal"), "600");
    EXPECT_EQ(start_events_stat(log, "raceSenseMarkPortRows"), "300");
    const json::Value& set = *log.start_events.find("defaultStartSet");
    // The feed has a ping of both ends at exactly 200 s, so neither end is offset from the start.
    EXPECT_EQ(start_events_text(*set.find("offsetsMs")), R"({"port":0,"stbd":0})");
    EXPECT_EQ(start_events_text(*set.find("sourceMode")), "\"racesense\"");
    EXPECT_EQ(set.find("startTime")->as_unsigned(), kStartEventsT0 + 200'000);
    // In this mode the feed pings are not listed as manual pings, and the start is not repeated as
    // a manual event.
    EXPECT_EQ(start_events_text(*log.start_events.find("manual")), "[]");
    EXPECT_EQ(start_events_text(*log.start_events.find("events")), "[]");
    EXPECT_EQ(log.race_start_time, kStartEventsT0 + 200'000);
    // The record holds a 32-bit float, so the comparison is made in float: widened to double,
    // 8.003f is not 8.003.
    EXPECT_FLOAT_EQ(static_cast<float>(*log.stbd_start_lon), 8.003f);
    ASSERT_EQ(log.mark_logs.size(), 2u);
    EXPECT_EQ(log.mark_logs[1].side, VkxSide::stbd);
    std::size_t annotated = 0;
    for (const VkxMarkRow& row : log.mark_logs[0].rows) {
        if (row.racesense_start_time) ++annotated;
        // The first row is left out because speed is measured from an earlier row, and it has
        // none.
        if (&row != &log.mark_logs[0].rows.front()) {
            EXPECT_EQ(row.sog, 0.0f);
        }
        EXPECT_FALSE(row.cog);  // a mark that never moves has no course
    }
    // Rows from 140 s to 200 s carry the start: a 60 s window at one row per second, both ends
    // counted.
    EXPECT_EQ(annotated, 61u);
}

TEST(VkxStartEvents, RaceSenseStartWithoutValidNearestPingIsSkipped) {
    VkxWriter w = start_events_boat(300);
    // The extra pin ping lies exactly on the start but at (0, 0). The valid feed ping 400 ms
    // earlier does not replace it, so the whole start is dropped from the sets.
    w.racesense_feed(kStartEventsT0, 300, 50.0f, 8.0f, 50.002f, 8.003f).ping(kStartEventsT0 + 200'400, 0, 0.0f, 0.0f).timer(kStartEventsT0 + 200'400, 3);
    const VkxDecodedLog log = start_events_decode(w);
    EXPECT_EQ(start_events_stat(log, "raceSenseSets"), "0");
    EXPECT_EQ(start_events_stat(log, "ignoredStartTimeEvents"), "1");
    EXPECT_EQ(start_events_stat(log, "selectedPairs"), "0");
    EXPECT_EQ(start_events_text(*log.start_events.find("defaultStartSet")), "null");
    // The skipped start still supplies the race start time; only the line ends stay empty.
    EXPECT_EQ(log.race_start_time, kStartEventsT0 + 200'400);
    EXPECT_FALSE(log.port_start_lat);
}

TEST(VkxStartEvents, NearestPingsOfManyStarts) {
    VkxWriter w = start_events_boat(600);
    // A pin ping at 301 s written before the feed: for a start at 300.5 s it ties with the feed's
    // ping at 300 s and comes first in the file.
    w.ping(kStartEventsT0 + 301'000, 0, 50.01f, 8.01f);
    w.racesense_feed(kStartEventsT0, 600, 50.0f, 8.0f, 50.002f, 8.003f);
    // Written after the feed, out of time order: a pin ping at (0, 0) nearest to the start at
    // 450.3 s, which is then skipped, and one at 100.4 s nearest to the start at 100.45 s.
    w.ping(kStartEventsT0 + 450'200, 0, 0.0f, 0.0f).ping(kStartEventsT0 + 100'400, 0, 50.02f, 8.02f);
    // The starts are out of order too, while the sets are expected in time order. The start at 700
    // s lies 101 s after the last feed ping at 599 s and still gets that ping, so distance alone
    // does not rule a ping out.
    for (const uint64_t start : {100'450, 300'500, 450'300, 200'000, 700'000}) w.timer(kStartEventsT0 + start, 3);
    const VkxDecodedLog log = start_events_decode(w);
    EXPECT_EQ(start_events_stat(log, "raceSenseSets"), "4");
    EXPECT_EQ(start_events_stat(log, "ignoredStartTimeEvents"), "1");
    std::string chosen;
    for (const json::Value& set : log.start_events.find("raceSense")->as_array()) {
        // Gives an end as milliseconds from the base and latitude to three decimals, which is
        // coarse enough to hide float rounding but still tells the added pings from the feed.
        const auto at = [&](std::string_view side) {
            const json::Value& end = *set.find(side);
            char lat[16];
            std::snprintf(lat, sizeof lat, "%.3f", end.find("lat")->to_double());
            return std::to_string(end.find("ts")->as_unsigned() - kStartEventsT0) + "@" + lat;
        };
        chosen += std::to_string(set.find("startTime")->as_unsigned() - kStartEventsT0) + ": " + at("port") + " " +
                  at("stbd") + "; ";
    }
    // At 100.45 s the ends pick different seconds: the added pin ping is 50 ms away, while
    // starboard has 100 s at 450 ms against 101 s at 550 ms. At 300.5 s starboard ties between 300
    // s and 301 s and takes the one written first.
    EXPECT_EQ(chosen,
              "100450: 100400@50.020 100000@50.002; 200000: 200000@50.000 200000@50.002; "
              "300500: 301000@50.010 300000@50.002; 700000: 599000@50.000 599000@50.002; ");
}

TEST(VkxStartEvents, ManualPingsAndCompatibilitySet) {
    VkxWriter w = start_events_boat(60);
    // Starboard is written before port to show that the manual list is sorted by time. The
    // coordinates are quarters and halves, which a float holds exactly, so the JSON text can be
    // compared literally.
    w.ping(kStartEventsT0 + 9000, 1, 50.5f, 8.5f).ping(kStartEventsT0 + 3000, 0, 50.25f, 8.25f).ping(kStartEventsT0 + 1000, 0, 0.0f, 0.0f).timer(kStartEventsT0 + 10'000, 3);
    const VkxDecodedLog log = start_events_decode(w);
    EXPECT_EQ(start_events_stat(log, "raceSenseMode"), "false");
    EXPECT_EQ(start_events_stat(log, "compatibilityDefaultSource"), "\"manual\"");
    EXPECT_EQ(start_events_stat(log, "selectedPairs"), "1");
    EXPECT_EQ(start_events_stat(log, "manualPortPingEvents"), "1");
    EXPECT_EQ(start_events_stat(log, "manualStbdPingEvents"), "1");
    // Both pin pings are counted here, including the one at (0, 0) that the manual count above
    // leaves out.
    EXPECT_EQ(start_events_stat(log, "pinEvents"), "2");
    EXPECT_TRUE(log.mark_logs.empty());
    // The start reference is the boat's own position at the start: 50 + 10 * 1e-5 = 50.0001. The
    // midpoint is the mean of the ends, (50.25 + 50.5) / 2 = 50.375.
    EXPECT_EQ(start_events_text(*log.start_events.find("defaultStartSet")),
              R"({"midpoint":{"lat":50.375,"lon":8.375},"port":{"lat":50.25,"lon":8.25,"side":"port","ts":1700000003000},)"
              R"("sourceMode":"manual","startReference":{"lat":50.0001,"lon":8.0,"ts":1700000010000},)"
              R"("startTime":1700000010000,"stbd":{"lat":50.5,"lon":8.5,"side":"stbd","ts":1700000009000}})");
    EXPECT_EQ(start_events_text(*log.start_events.find("manual")),
              R"([{"eventType":"port_end","lat":50.25,"lon":8.25,"sourceMode":"manual","ts":1700000003000},)"
              R"({"eventType":"stbd_end","lat":50.5,"lon":8.5,"sourceMode":"manual","ts":1700000009000}])");
    EXPECT_EQ(start_events_text(*log.start_events.find("events")),
              R"([{"eventType":"start_time","lat":50.0001,"lon":8.0,"sourceMode":"manual","ts":1700000010000}])");
    EXPECT_EQ(log.race_start_time, kStartEventsT0 + 10'000);
    EXPECT_DOUBLE_EQ(*log.port_start_lat, 50.25);

    VkxWriter no_pings = start_events_boat(20);
    // Written latest first: the race start is the earliest time, not the first record. Without
    // pings there is a start time but no start set.
    no_pings.timer(kStartEventsT0 + 15'000, 3).timer(kStartEventsT0 + 5000, 3);
    const VkxDecodedLog times_only = start_events_decode(no_pings);
    EXPECT_EQ(times_only.race_start_time, kStartEventsT0 + 5000);
    EXPECT_FALSE(times_only.port_start_lat);
    EXPECT_EQ(start_events_text(*times_only.start_events.find("defaultStartSet")), "null");
    EXPECT_EQ(start_events_stat(times_only, "startTimeEvents"), "2");
}

TEST(VkxStartEvents, MarkRowsStartWindowAndMotion) {
    const uint64_t c = kStartEventsT0 + 100'000;
    const std::vector<VkxStartPoint> starts = {{c, 0, 0}, {c + 200'000, 0, 0}};
    const double step = 10.0 / 111'194.93;  // about 10 m of latitude
    // Seven events give six rows because the one at (0, 0) is dropped. The first two lie 1 ms
    // outside and 1 ms inside the 60 s window before c, and two share a time so that a zero
    // interval occurs.
    std::vector<VkxLineEvent> events = {
        {c - 60'001, 50.0, 8.0, VkxSide::port}, {c - 59'999, 50.0, 8.0, VkxSide::port},
        {c - 59'999, 50.0 + step, 8.0, VkxSide::port}, {c - 58'999, 50.0 + 2 * step, 8.0, VkxSide::port},
        {c, 50.0 + 2 * step, 8.0, VkxSide::port}, {c + 300'000, 50.0, 8.0, VkxSide::port},
        {c + 1, 0.0, 0.0, VkxSide::port},
    };
    const std::vector<VkxMarkRow> rows = build_racesense_mark_rows(events, starts);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_FALSE(rows[0].racesense_start_time);
    EXPECT_EQ(rows[1].racesense_start_time, c);
    // The index counts from 1, so the first start is 1.
    EXPECT_EQ(rows[1].racesense_start_index, 1u);
    EXPECT_EQ(rows[4].racesense_start_time, c);
    EXPECT_FALSE(rows[5].racesense_start_time);  // after the last start
    EXPECT_FALSE(rows[0].sog);
    EXPECT_FALSE(rows[2].sog);  // same time as the row before
    ASSERT_TRUE(rows[3].sog && rows[3].cog);
    // About 10 m in 1 s is 10 m/s, or 19.44 knots. Measured from the first of the equal pings it
    // would be 20 m and twice the speed. The move is due north, hence course 0.
    EXPECT_NEAR(*rows[3].sog, 19.44f, 0.01f);  // measured from the second of the equal pings
    EXPECT_NEAR(*rows[3].cog, 0.0f, 1e-3f);
}

TEST(VkxStartEvents, StartLineMidpoint) {
    struct Case {
        double lon1, lon2, mid;
    };
    // The midpoint follows the shorter arc and is wrapped into [-180, 180), so the antimeridian
    // comes out as -180. From 170 to -160 the short way is 30 degrees: 170 + 15 = 185, which wraps
    // to -175. Ends exactly 180 degrees apart give the plain mean.
    const Case cases[] = {
        {179.9, -179.9, -180.0}, {-179.9, 179.9, -180.0}, {170.0, -160.0, -175.0},
        {-170.0, 160.0, 175.0},  {8.25, 8.5, 8.375},      {-90.0, 90.0, 0.0},
        {0.0, 180.0, 90.0},      {-100.0, 90.0, 175.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lon1) + " " + std::to_string(c.lon2));
        const geo::LinePoint mid = geo::start_line_midpoint(10.0, c.lon1, 20.0, c.lon2);
        EXPECT_NEAR(mid.lon, c.mid, 1e-9);
        EXPECT_GE(mid.lon, -180.0);
        EXPECT_LT(mid.lon, 180.0);
        EXPECT_DOUBLE_EQ(mid.lat, 15.0);
    }
    // Away from the antimeridian the result must equal the plain mean to the last bit, so no
    // tolerance is allowed.
    EXPECT_EQ(geo::start_line_midpoint(0, 8.25, 0, 8.5).lon, (8.25 + 8.5) / 2);
}

NativeImportMergeSource vkx_source(const VkxWriter& w, std::string name) {
    NativeImportMergeSource s;
    s.provider_id = "vkx";
    s.file_name = std::move(name);
    s.bytes = w.bytes;
    return s;
}

TEST(VkxStartEvents, MergeOfVkxSources) {
    VkxWriter first = start_events_boat(300);
    first.racesense_feed(kStartEventsT0, 300, 50.0f, 8.0f, 50.002f, 8.003f).timer(kStartEventsT0 + 200'000, 3);
    VkxWriter second = start_events_boat(300);
    // The start at 200 s is in both logs and the one at 100 s only in this one, written last. The
    // two latitudes, 50 and 51, show which log a merged set came from.
    second.racesense_feed(kStartEventsT0, 300, 51.0f, 9.0f, 51.002f, 9.003f).timer(kStartEventsT0 + 200'000, 3).timer(kStartEventsT0 + 100'000, 3);
    NativeImportMergeRequest request;
    request.sources = {vkx_source(first, "A-1.vkx"), vkx_source(second, "B-2.vkx")};
    auto merged = merge_native_import_sources(std::move(request), 0.0);
    ASSERT_TRUE(merged) << merged.error();
    const json::Value& events = *merged->meta.find("vkxStartEvents");
    const json::Array& sets = events.find("raceSense")->as_array();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].find("startTime")->as_unsigned(), kStartEventsT0 + 100'000);
    EXPECT_EQ(sets[1].find("startTime")->as_unsigned(), kStartEventsT0 + 200'000);
    EXPECT_FLOAT_EQ(static_cast<float>(sets[1].find("port")->find("lat")->to_double()), 50.0f);  // the first log's
    // The default set is the earliest after the merge, here from the second source, so the race
    // start time and the port latitude of 51 below follow that source and not the first.
    EXPECT_EQ(events.find("defaultStartSet")->find("startTime")->as_unsigned(), kStartEventsT0 + 100'000);
    EXPECT_EQ(start_events_text(*merged->meta.find("raceStartTime")), std::to_string(kStartEventsT0 + 100'000));
    EXPECT_FLOAT_EQ(static_cast<float>(merged->meta.find("portStartLat")->to_double()), 51.0f);

    VkxWriter manual = start_events_boat(60);
    manual.ping(kStartEventsT0 + 3000, 0, 50.25f, 8.25f).ping(kStartEventsT0 + 9000, 1, 50.5f, 8.5f).timer(kStartEventsT0 + 10'000, 3);
    NativeImportMergeRequest twice;
    // The same log twice must not double its events: two pings and one start remain, not four and
    // two.
    twice.sources = {vkx_source(manual, "A-1.vkx"), vkx_source(manual, "A-1.vkx")};
    auto same = merge_native_import_sources(std::move(twice), 0.0);
    ASSERT_TRUE(same) << same.error();
    const json::Value& same_events = *same->meta.find("vkxStartEvents");
    EXPECT_EQ(same_events.find("manual")->as_array().size(), 2u);
    EXPECT_EQ(same_events.find("events")->as_array().size(), 1u);
    EXPECT_EQ(same_events.find("defaultStartSet")->find("sourceMode")->as_string(), "manual");
}

}  // namespace
}  // namespace tillerwise::core::imports
