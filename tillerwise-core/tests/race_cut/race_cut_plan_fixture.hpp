#pragma once
// Synthetic boats sailing north for the race cut plan tests: one row a second, upwind distance
// = metres north of the start, optional gaps in the rows.

#include "../portable_state_fixture.hpp"
#include "../session_fixture.hpp"
#include "geo/distance.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::race_cut::testing {

inline constexpr double kT0 = 1700000000000.0;
inline constexpr double kLat0 = 52.0;
inline constexpr double kLon0 = 4.0;

// Latitude `metres` north of the start (the frame the plan's lines use near 52 degrees).
inline double lat_north(double metres) { return kLat0 + metres / geo::metres_per_degree_latitude(kLat0); }

struct BoatSpec {
    std::string log_id;
    std::string team;
    double speed = 5.0;  // m/s north
    std::size_t rows = 600;
    std::vector<double> seconds;  // explicit row times (s after kT0); replaces `rows`
    bool updist = true;
};

inline portable_state::LeanLogSnapshot boat_log(const BoatSpec& b) {
    using core::testing::source;
    std::vector<double> secs = b.seconds;
    if (secs.empty()) {
        for (std::size_t r = 0; r < b.rows; ++r) secs.push_back(static_cast<double>(r));
    }
    const std::size_t n = secs.size();
    std::vector<double> ts(n), lat(n), lon(n, kLon0), up(n);
    std::vector<float> x(n), y(n);
    std::vector<int32_t> seq(n);
    for (std::size_t r = 0; r < n; ++r) {
        const double north = b.speed * secs[r];
        ts[r] = kT0 + 1000.0 * secs[r];
        lat[r] = lat_north(north);
        up[r] = north;
        y[r] = static_cast<float>(north);
        seq[r] = static_cast<int32_t>(r);
    }
    portable_state::LeanLogSnapshot log;
    log.log_id = b.log_id;
    log.length = n;
    auto meta = json::parse(R"({"logId":")" + b.log_id + R"(","teamName":")" + b.team + R"("})");
    log.metadata = log_metadata::normalize_log_metadata(meta ? *meta : json::Value::object());
    log.revisions = {1, 1};
    core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    if (b.updist) {
        log.value_keys.push_back("updistabs");
        log.buffers.push_back(portable_state::PackedBuffer::of("value:updistabs:values", up));
        log.metric_sources.push_back(source("value", "updistabs", "dense", n, n, "value:updistabs:values"));
    }
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& c) { return a.id < c.id; });
    return log;
}

inline portable_state::CoreStateSnapshot boats_snapshot(const std::vector<BoatSpec>& boats) {
    portable_state::CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{kLat0, kLon0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const BoatSpec& b : boats) s.logs.push_back(boat_log(b));
    return s;
}

inline model::CoreSession boats_session(const std::vector<BoatSpec>& boats) {
    return core::testing::restore(boats_snapshot(boats));
}

// Three boats at 5, 4 and 3 m/s.
inline std::vector<BoatSpec> three_boats() {
    return {{"a", "Alpha", 5.0}, {"b", "Bravo", 4.0}, {"c", "Charlie", 3.0}};
}

// An east-west line `metres` north of the start, port end to the west.
inline log_metadata::RaceCutLine line_north(double metres, double half_width_deg = 0.01) {
    return {{lat_north(metres), kLon0 - half_width_deg}, {lat_north(metres), kLon0 + half_width_deg}};
}

}  // namespace tillerwise::core::race_cut::testing
