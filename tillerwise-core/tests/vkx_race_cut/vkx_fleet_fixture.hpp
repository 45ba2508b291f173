#pragma once
// Hand-built VKX fleets for the VKX Auto tests: boat logs with an "inrace" column and RaceSense
// pin and RC mark logs, one row a second, around a 100 m east-west start line whose pin end is
// the west end. North of the line is the course side.

#include "../portable_state_fixture.hpp"
#include "../session_fixture.hpp"
#include "geo/distance.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::vkx_testing {

inline constexpr double kGun = 1700000000000.0;  // 2023-11-14 22:13:20 UTC
inline constexpr double kLat0 = 52.0;
inline constexpr double kLon0 = 4.0;
inline constexpr double kHalfLineM = 50.0;

inline double lat_of(double north_m) { return kLat0 + north_m / geo::metres_per_degree_latitude(kLat0); }
inline double lon_of(double east_m) { return kLon0 + east_m / geo::metres_per_degree_longitude(kLat0); }

struct FleetLog {
    std::string log_id;
    std::string metadata;  // JSON object text
    std::vector<double> ts;
    std::vector<double> lat;
    std::vector<double> lon;
    std::optional<std::vector<double>> inrace;
};

// Rows every second over [from_s, to_s] (seconds from kGun); position(t) gives metres (east, north).
inline FleetLog track_log(std::string log_id, std::string metadata, double from_s, double to_s,
                          const std::function<std::pair<double, double>(double)>& position) {
    FleetLog log{std::move(log_id), std::move(metadata), {}, {}, {}, std::nullopt};
    for (double s = from_s; s <= to_s; s += 1.0) {
        const auto [east, north] = position(s);
        log.ts.push_back(kGun + 1000.0 * s);
        log.lat.push_back(lat_of(north));
        log.lon.push_back(lon_of(east));
    }
    return log;
}

inline std::string boat_meta(const std::string& team, const std::string& extra = "") {
    return R"({"fileSource":"Vakaros VKX","teamName":")" + team + R"(")" + extra + "}";
}

inline std::string mark_meta(const std::string& team, const std::string& extra = "") {
    return R"({"fileSource":"RaceSense Mark","teamName":")" + team + R"(")" + extra + "}";
}

// A windward/leeward boat for races with guns at `guns` (seconds from kGun): it waits 5 m south
// of the line at `east` metres, crosses 1 s after the gun, sails 745 m north in 150 s and back
// south across the line about 299 s after the gun; its timer runs from gun + `delay_s` to gun +
// 400 s. Between races it waits 755 m south.
inline FleetLog race_boat(std::string id, std::string team, double east, std::vector<double> guns, double delay_s = 0,
                          std::string extra = "", double from_s = -120, double to_s = 900) {
    auto north_at = [guns](double s) {
        double north = -5;
        for (double g : guns) {
            if (s < g) break;
            const double t = s - g;
            north = t < 150 ? -5 + 5 * t : 745 - 5 * (t - 150);
            if (north < -755) north = -755;
        }
        return north;
    };
    FleetLog log = track_log(std::move(id), boat_meta(team, extra), from_s, to_s,
                             [east, north_at](double s) { return std::make_pair(east, north_at(s)); });
    std::vector<double> inrace;
    for (double ts : log.ts) {
        const double s = (ts - kGun) / 1000.0;
        double v = 0;
        for (double g : guns) {
            if (s >= g + delay_s - 1e-6 && s < g + 400) v = 1;
        }
        inrace.push_back(v);
    }
    log.inrace = std::move(inrace);
    return log;
}

inline FleetLog pin_log(std::string id = "pin", std::string extra = "", double from_s = -300, double to_s = 1200) {
    return track_log(std::move(id), mark_meta("PIN", extra), from_s, to_s,
                     [](double) { return std::make_pair(-kHalfLineM, 0.0); });
}

inline FleetLog rc_log(std::string id = "rc", std::string extra = "", double from_s = -300, double to_s = 1200) {
    return track_log(std::move(id), mark_meta("RC", extra), from_s, to_s,
                     [](double) { return std::make_pair(kHalfLineM, 0.0); });
}

inline portable_state::LeanLogSnapshot fleet_snapshot_log(const FleetLog& f) {
    using testing::source;
    const std::size_t n = f.ts.size();
    std::vector<float> x(n), y(n);
    std::vector<int32_t> seq(n);
    for (std::size_t r = 0; r < n; ++r) seq[r] = static_cast<int32_t>(r);
    portable_state::LeanLogSnapshot log;
    log.log_id = f.log_id;
    log.length = n;
    auto meta = json::parse(f.metadata);
    json::Value m = meta ? *meta : json::Value::object();
    m.set("logId", json::Value::string(f.log_id));
    log.metadata = log_metadata::normalize_log_metadata(m);
    log.revisions = {1, 1};
    testing::add_core_columns(log, f.ts, f.lat, f.lon, x, y, seq);
    if (f.inrace) {
        log.value_keys.push_back("inrace");
        log.buffers.push_back(portable_state::PackedBuffer::of("value:inrace:values", *f.inrace));
        log.metric_sources.push_back(source("value", "inrace", "dense", n, n, "value:inrace:values"));
    }
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

inline portable_state::CoreStateSnapshot fleet_snapshot(const std::vector<FleetLog>& logs) {
    portable_state::CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{kLat0, kLon0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const FleetLog& f : logs) s.logs.push_back(fleet_snapshot_log(f));
    return s;
}

inline model::CoreSession fleet_session(const std::vector<FleetLog>& logs) {
    return testing::restore(fleet_snapshot(logs));
}

}  // namespace tillerwise::core::vkx_testing
