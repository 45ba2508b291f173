// The start window on the real race log: a start line set through the lines requests 200 m
// ahead of the boat, square to its course at a gun between two fixes; the line distance, the
// crossing time and the speeds at the gun against a hand computation from the rows around it.

#include "../real_nmea_session.hpp"
#include "start_fixture.hpp"

#include "sailing_class/sailing_class.hpp"
#include "windows/start_window/start_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// A sample as the start window keeps it: time and position, the angles and speed when present.
struct Row {
    double t, lat, lon;
    std::optional<double> sog, cog, heading;
};

TEST(StartWindowRealLog, LineTwoHundredMetresAhead) {
    const std::string raw = testing::read_real_log_text("sailing-nmea/irene-2008-06-18-race.nmea");
    ASSERT_FALSE(raw.empty()) << "the race log of sailing-nmea/ under TW_REAL_LOGS";
    auto attached = testing::attach_real_nmea(raw, "irene-2008-06-18-race.nmea");
    ASSERT_TRUE(attached) << attached.error();
    CoreSession& s = attached->session;
    ASSERT_TRUE(s.ensure_metric_keys_hydrated({"ts", "lat", "lon", "sog", "cog", "heading"}));
    const ResidentLeanLog& log = *s.log(attached->handle);

    // The rows with time and position, in time order (the log's fixes are in order).
    std::vector<Row> rows;
    const ResidentMetricColumn* c[6] = {log.metric_by_key("ts"),  log.metric_by_key("lat"), log.metric_by_key("lon"),
                                        log.metric_by_key("sog"), log.metric_by_key("cog"), log.metric_by_key("heading")};
    for (const ResidentMetricColumn* col : c) ASSERT_NE(col, nullptr);
    for (uint64_t r = 0; r < log.length; ++r) {
        const auto t = c[0]->has_finite_value_at(r), lat = c[1]->has_finite_value_at(r), lon = c[2]->has_finite_value_at(r);
        if (!t || !lat || !lon) continue;
        rows.push_back({*t, *lat, *lon, c[3]->has_finite_value_at(r), c[4]->has_finite_value_at(r),
                        c[5]->has_finite_value_at(r)});
    }
    ASSERT_GT(rows.size(), 500u);
    for (std::size_t k = 1; k < rows.size(); ++k) ASSERT_GE(rows[k].t, rows[k - 1].t);
    // A gun between two fixes 40 % into the log where the boat sails at more than 3 kn.
    auto full = [](const Row& r) { return r.sog && r.cog && r.heading && *r.sog > 3; };
    std::size_t i = rows.size() * 2 / 5;
    while (i + 1 < rows.size() && !(full(rows[i]) && full(rows[i + 1]) && rows[i + 1].t - rows[i].t > 2)) ++i;
    ASSERT_LT(i + 1, rows.size());
    const Row& a = rows[i];
    const Row& b = rows[i + 1];
    const double gun = std::round((a.t + b.t) / 2);
    const double f = (gun - a.t) / (b.t - a.t);
    const double gun_lat = a.lat + f * (b.lat - a.lat), gun_lon = a.lon + f * (b.lon - a.lon);
    const double gun_sog = *a.sog + f * (*b.sog - *a.sog);
    const double gun_cog = start_window::reduce_degrees(*a.cog + f * start_window::wrap_degrees(*b.cog - *a.cog));
    const double gun_heading =
        start_window::reduce_degrees(*a.heading + f * start_window::wrap_degrees(*b.heading - *a.heading));

    // The line: 200 m ahead along the course, 200 m long, port end on the left.
    const auto [lat_scale, lon_scale] = start_window::metres_per_degree_at(gun_lat);
    auto geo = [&, lat_scale = lat_scale, lon_scale = lon_scale](double east, double north) {
        return std::pair<double, double>{gun_lat + north / lat_scale, gun_lon + east / lon_scale};
    };
    const double fx = std::sin(gun_cog * kDeg), fy = std::cos(gun_cog * kDeg);
    const double cx = 200 * fx, cy = 200 * fy;
    testing::select_start_line(s, geo(cx - 100 * fy, cy + 100 * fx), geo(cx + 100 * fy, cy - 100 * fx), gun);

    StartWindowRequest request;
    request.contract_name = "TillerwiseStartWindowRequest";
    request.contract_version = 1;
    request.wind_angle_deg = gun_cog;
    auto result = prepare_start_window_payload(s, request);
    ASSERT_TRUE(result) << result.error().front().message;
    const StartWindowPayload& p = result->payload;
    ASSERT_EQ(p.status, "ready");
    ASSERT_EQ(p.rows.size(), 1u);
    const StartWindowRow& row = p.rows[0];
    EXPECT_EQ(p.reference->start_time_ms, gun);

    // Hand computation in the payload's frame.
    const double olat = p.reference->origin.lat, olon = p.reference->origin.lon;
    const auto [flat, flon] = start_window::metres_per_degree_at(olat);
    auto local = [&, flat = flat, flon = flon](double lat, double lon) {
        return std::pair<double, double>{(lon - olon) * flon, (lat - olat) * flat};
    };
    const auto [px, py] = local(p.reference->port.lat, p.reference->port.lon);
    const auto [sx, sy] = local(p.reference->starboard.lat, p.reference->starboard.lon);
    const double len = std::hypot(px - sx, py - sy);
    const double nx = -(py - sy) / len, ny = (px - sx) / len;
    auto resolved = sailing_class::resolve_sailing_class(log.metadata.sailing_class, log.metadata.gps_device_offset_from_bow_m, false);
    ASSERT_TRUE(resolved);
    // The smallest signed distance of the hull's vertices, turned to `angle` at (lat, lon).
    auto hull_distance = [&, sx = sx, sy = sy](double lat, double lon, double angle) {
        const auto [x, y] = local(lat, lon);
        const double ca = std::cos(angle * kDeg), sa = std::sin(angle * kDeg);
        double best = INFINITY;
        for (const auto& polygon : resolved->hull_polygons_meters) {
            if (polygon.size() < 3) continue;
            for (const auto& v : polygon) {
                const double wx = x + v.x * ca + v.y * sa, wy = y - v.x * sa + v.y * ca;
                best = std::min(best, (wx - sx) * nx + (wy - sy) * ny);
            }
        }
        return best;
    };
    const auto [gx, gy] = local(gun_lat, gun_lon);
    EXPECT_NEAR((gx - sx) * nx + (gy - sy) * ny, 200.0, 0.01);  // the device 200 m behind the line
    EXPECT_EQ(row.distance_basis, "hull");
    EXPECT_NEAR(row.line_dist_at_gun, hull_distance(gun_lat, gun_lon, gun_heading), 1e-6);
    ASSERT_TRUE(row.line_dist_at_gun_cog);
    EXPECT_NEAR(*row.line_dist_at_gun_cog, hull_distance(gun_lat, gun_lon, gun_cog), 1e-6);

    // The first sign change of the hull distance (turned to the heading, else the course)
    // between two successive samples at or after the gun.
    auto sample_distance = [&](const Row& r) -> std::optional<double> {
        const std::optional<double> angle = r.heading ? r.heading : r.cog;
        if (!angle) return std::nullopt;
        return hull_distance(r.lat, r.lon, *angle);
    };
    std::optional<double> crossing;
    for (std::size_t k = 0; k + 1 < rows.size() && !crossing; ++k) {
        const std::optional<double> da = sample_distance(rows[k]), db = sample_distance(rows[k + 1]);
        if (!da || !db || (*da > 0) == (*db > 0)) continue;
        const double t = rows[k].t + *da / (*da - *db) * (rows[k + 1].t - rows[k].t);
        if (t >= gun) crossing = t;
    }
    ASSERT_TRUE(crossing) << "the boat never reaches the line";
    ASSERT_TRUE(row.line_time_sec);
    EXPECT_NEAR(*row.line_time_sec, (*crossing - gun) / 1000.0, 1e-6);
    EXPECT_GT(*row.line_time_sec, 0.0);

    ASSERT_TRUE(row.sog_at_gun && row.cog_at_gun && row.heading_at_gun && row.vmg_at_gun);
    EXPECT_NEAR(*row.sog_at_gun, gun_sog, 1e-9);
    EXPECT_NEAR(*row.cog_at_gun, gun_cog, 1e-9);
    EXPECT_NEAR(*row.heading_at_gun, gun_heading, 1e-9);
    // Square to the course: all of the speed is made good toward the line.
    const double normal = start_window::reduce_degrees(std::atan2(px - sx, py - sy) / kDeg + 90.0);
    EXPECT_NEAR(*row.vmg_at_gun, gun_sog * std::cos(start_window::wrap_degrees(gun_cog - normal) * kDeg), 1e-6);
    EXPECT_NEAR(*row.vmg_at_gun, gun_sog, 1e-3);
}

// The three SailGP boats of a race day (CAN holds only its pre-starts): for each race a start
// line through the points where USA and ITA began their first leg, and its gun (the whole minute
// before). With any race's line and any race's gun, every line time lies within the start of
// that gun, the rows of the race that holds it; with a race's own line and gun the boats' line
// times are the few seconds after the gun at which they began the race.
TEST(StartWindowRealLog, SailGpLineTimesOfEachRacesOwnStart) {
    CoreSession s = testing::restore(portable_state::CoreStateSnapshot{});
    for (const char* team : {"USA", "ITA", "CAN"}) {
        const std::string csv = testing::read_real_log_text(std::string("sailgp/") + team + ".csv");
        ASSERT_FALSE(csv.empty()) << "the SailGP logs of sailgp/ under TW_REAL_LOGS";
        auto handle = testing::attach_real_log_to(s, "sailgp-csv", csv, std::string(team) + ".csv", team);
        ASSERT_TRUE(handle) << team << ": " << handle.error();
    }
    ASSERT_TRUE(s.ensure_metric_keys_hydrated({"ts", "lat", "lon", "heading_deg", "trk_race_num_unk", "trk_leg_num_unk"}));

    struct Start {
        double time = INFINITY, lat = 0, lon = 0, heading = 0;
    };
    struct Race {
        double gun = INFINITY;
        std::map<std::string, std::pair<double, double>> span_by_log;  // first and last time of its rows
        std::map<std::string, Start> start_by_log;                      // where each boat began leg 1
    };
    std::map<int64_t, Race> races;
    for (const ResidentLeanLog& log : s.logs()) {
        const ResidentMetricColumn* c[6] = {log.metric_by_key("ts"), log.metric_by_key("lat"), log.metric_by_key("lon"),
                                            log.metric_by_key("heading_deg"), log.metric_by_key("trk_race_num_unk"),
                                            log.metric_by_key("trk_leg_num_unk")};
        for (const ResidentMetricColumn* col : c) ASSERT_NE(col, nullptr) << log.log_id;
        for (uint64_t r = 0; r < log.length; ++r) {
            const auto t = c[0]->has_finite_value_at(r), n = c[4]->has_finite_value_at(r), leg = c[5]->has_finite_value_at(r);
            if (!t || !n) continue;
            Race& race = races[std::llround(*n)];
            auto [span, added] = race.span_by_log.try_emplace(log.log_id, *t, *t);
            span->second.first = std::min(span->second.first, *t);
            span->second.second = std::max(span->second.second, *t);
            Start& start = race.start_by_log[log.log_id];
            if (leg && *leg >= 1 && *t < start.time) {
                start = {*t, *c[1]->has_finite_value_at(r), *c[2]->has_finite_value_at(r),
                         c[3]->has_finite_value_at(r).value_or(0)};
                race.gun = std::min(race.gun, std::floor(*t / 60000.0) * 60000.0);
            }
        }
    }
    ASSERT_EQ(races.size(), 3u);
    EXPECT_EQ(races.begin()->second.gun, 1737256080000.0) << "the first race starts at 16:08:00 local time";

    // A race's line: through the two boats' starts, 50 m longer at each end, the port end on the
    // left of a boat that starts.
    const auto line_of = [](const Race& race) {
        const Start& a = race.start_by_log.at("USA");
        const Start& b = race.start_by_log.at("ITA");
        const auto scales = start_window::metres_per_degree_at(a.lat);
        const double lat_scale = scales.first, lon_scale = scales.second;
        const double ex = (b.lon - a.lon) * lon_scale, ey = (b.lat - a.lat) * lat_scale, len = std::hypot(ex, ey);
        const double ux = ex / len, uy = ey / len;
        const auto point = [&, lat_scale = lat_scale, lon_scale = lon_scale](double along) {
            return std::pair<double, double>{a.lat + along * uy / lat_scale, a.lon + along * ux / lon_scale};
        };
        const std::pair<double, double> ends[2] = {point(-50), point(len + 50)};
        // ITA's end lies to the left of USA's heading when the heading turns anticlockwise onto it.
        const double hx = std::sin(a.heading * kDeg), hy = std::cos(a.heading * kDeg);
        const bool ita_left = hx * uy - hy * ux > 0;
        return ita_left ? std::pair{ends[1], ends[0]} : std::pair{ends[0], ends[1]};
    };

    for (const auto& [line_race, with_line] : races) {
        const auto [port, starboard] = line_of(with_line);
        testing::select_start_line(s, port, starboard, std::nullopt);
        for (const auto& [gun_race, race] : races) {
            SCOPED_TRACE("line of race " + std::to_string(line_race) + ", gun of race " + std::to_string(gun_race));
            StartWindowRequest request;
            request.contract_name = "TillerwiseStartWindowRequest";
            request.contract_version = 1;
            request.wind_angle_deg = 63;
            request.fallback_start_time_ms = race.gun;
            auto result = prepare_start_window_payload(s, request);
            ASSERT_TRUE(result) << result.error().front().message;
            ASSERT_EQ(result->payload.status, "ready");
            for (const StartWindowRow& row : result->payload.rows) {
                if (!row.line_time_sec) continue;
                const double crossing = race.gun + *row.line_time_sec * 1000.0;
                const auto& [first, last] = race.span_by_log.at(row.log_id);
                EXPECT_GE(crossing, first) << row.log_id << " line time " << *row.line_time_sec;
                EXPECT_LE(crossing, last) << row.log_id << " line time " << *row.line_time_sec;
            }
            if (line_race != gun_race) continue;
            for (const char* team : {"USA", "ITA"}) {
                const auto row = std::find_if(result->payload.rows.begin(), result->payload.rows.end(),
                                              [&](const StartWindowRow& r) { return r.log_id == team; });
                ASSERT_NE(row, result->payload.rows.end()) << team;
                ASSERT_TRUE(row->line_time_sec) << team;
                const double began = (race.start_by_log.at(team).time - race.gun) / 1000.0;
                EXPECT_NEAR(*row->line_time_sec, began, 3.0) << team;
            }
        }
    }
}

}  // namespace
}  // namespace tillerwise::core::session
