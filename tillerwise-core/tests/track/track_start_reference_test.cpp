// The start reference of a boat: the gun time counts when the boat is over the line at the gun
// (its hull when a course is known, else its position) or crosses it at or after the gun.

#include "portable_state_fixture.hpp"
#include "session/lines/requests.hpp"
#include "session_fixture.hpp"
#include "windows/start_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

constexpr double kRefT0 = 1700000000000.0;
// Falls exactly on row 10 of the one-second samples, so the position at the gun is a sample and
// needs no interpolation.
constexpr double kRefGun = kRefT0 + 10000.0;

// One log sampled each second at `north[i]` metres north of a start line along 52° N (from 3.9995° E
// to `starboard_lon`), gun ten seconds in; `cog` (degrees) for every row when given.
CoreSession start_session(const std::vector<double>& north, std::optional<float> cog, double starboard_lon = 4.0005) {
    portable_state::CoreStateSnapshot s;
    s.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    s.common_origin = portable_state::CommonOrigin{52.0, 4.0};
    portable_state::LeanLogSnapshot log;
    log.log_id = "a";
    log.length = north.size();
    char lines[256];
    // Fixed decimals keep the gun time whole as 1700000010000.0, where a short general format
    // would round it and move the gun.
    std::snprintf(lines, sizeof lines,
                  R"(,"raceType":"fleet","raceStartTime":%.1f,"portStartLat":52.0,"portStartLon":3.9995,)"
                  R"("stbdStartLat":52.0,"stbdStartLon":%.6f)",
                  kRefGun, starboard_lon);
    log.metadata = testing::metadata_for("a", lines);
    const std::size_t n = north.size();
    // Every row sits at 4.0° E, the longitude of the common origin, which agrees with `x` being 0
    // and lies between the default line ends.
    std::vector<double> ts(n), lat(n), lon(n, 4.0);
    std::vector<float> x(n, 0.0f), y(n);
    std::vector<int32_t> seq(n);
    for (std::size_t r = 0; r < n; ++r) {
        ts[r] = kRefT0 + 1000.0 * static_cast<double>(r);
        // Latitude and `y` must describe the same place: 5 m north is about 52.000045° and a `y`
        // of 5. The line runs through the origin's latitude, so a negative `north` is behind it.
        lat[r] = 52.0 + north[r] / 111263.0;
        y[r] = static_cast<float>(north[r]);
        seq[r] = static_cast<int32_t>(r);
    }
    testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    // Without a course the log gets no "cog" key, buffer or source at all, rather than a column of
    // NaN. When present, the source finds its buffer through the shared id, so both strings must
    // match.
    if (cog) {
        log.value_keys.push_back("cog");
        log.buffers.push_back(portable_state::PackedBuffer::of("value:cog:values", std::vector<float>(n, *cog)));
        log.metric_sources.push_back(testing::source("value", "cog", "dense", n, n, "value:cog:values"));
    }
    // The course entries were appended after the core columns, so both lists are sorted again
    // before the restore. They may be ordered independently, as the id links them.
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    s.logs.push_back(std::move(log));
    return testing::restore(std::move(s));
}

// Row 10 is the gun, so `at_gun` is the exact position there. With -10 and 2 the boat starts at
// -30, is at -10 at the gun and reaches the line at row 15.
std::vector<double> track_north(double at_gun, double per_second, std::size_t rows = 30) {
    std::vector<double> out;
    for (std::size_t r = 0; r < rows; ++r) out.push_back(at_gun + per_second * (static_cast<double>(r) - 10.0));
    return out;
}

TEST(TrackStartReference, GunCountsFromTheLineSide) {
    // Over the line by 5 m up to row 5 and 10 m behind from row 6, so the only crossing comes
    // before the gun at row 10.
    std::vector<double> back_again = track_north(5, 0);
    for (std::size_t r = 6; r < back_again.size(); ++r) back_again[r] = -10;
    // A `starboard_lon` of 3.9995 equals the port end and leaves a line of no length. A course of
    // 0 points north, across the line; the cases with it bracket the hull's reach ahead of the
    // position, which must exceed 1 m but stay under 30 m.
    struct Case {
        const char* name;
        std::vector<double> north;
        std::optional<float> cog;
        double starboard_lon;
        bool counts;
    } cases[] = {
        {"over the line at the gun", track_north(5, 0), std::nullopt, 4.0005, true},
        {"on the line at the gun", track_north(0, 2), std::nullopt, 4.0005, true},
        {"behind at the gun, crossing after it", track_north(-10, 2), std::nullopt, 4.0005, true},
        {"behind at the gun, never crossing", track_north(-10, 0), std::nullopt, 4.0005, false},
        {"crossed back before the gun only", back_again, std::nullopt, 4.0005, false},
        {"one sample", {5.0}, std::nullopt, 4.0005, false},
        {"a line of no length", track_north(5, 0), std::nullopt, 3.9995, false},
        {"the bow over the line while the sensor is behind it", track_north(-1, 0), 0.0f, 4.0005, true},
        {"the same sensor position without a course", track_north(-1, 0), std::nullopt, 4.0005, false},
        {"the hull wholly behind the line", track_north(-30, 0), 0.0f, 4.0005, false},
    };
    for (const Case& c : cases) {
        CoreSession session = start_session(c.north, c.cog, c.starboard_lon);
        // Comes before the start line is resolved below. A failed assertion here ends the whole
        // test, so the remaining cases do not run.
        ASSERT_TRUE(session::refresh_resident_lines(session)) << "the lines the scene context reads";
        // The session holds a single log, so the first handle is the one built above.
        const ResidentLeanLog* log = session.log(session.handle_order().front());
        ASSERT_NE(log, nullptr);
        // The expected value is the gun time itself, not the moment of crossing: the boat that
        // crosses at row 15, five seconds late, still yields `kRefGun`. A mismatch names its case
        // and the loop goes on.
        EXPECT_EQ(track_start_line_positions(resolve_start_line_at(session, {}, std::nullopt), *log), c.counts ? std::optional<double>(kRefGun) : std::nullopt)
            << c.name;
    }
}

}  // namespace
}  // namespace tillerwise::core::session
