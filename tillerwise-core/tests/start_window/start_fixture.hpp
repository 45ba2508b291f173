/*
 * Turns boats described in metres and seconds into log snapshots, gathers these into one state
 * snapshot, and sets a start line on the session restored from it. Positions pass through one
 * conversion about a shared origin, and row times count from a shared gun, so a test can work out
 * its expected values by hand. The snapshot has to be restored first, because the line is set by
 * requests to a live session. Those requests can be repeated on the same session to replace the
 * line or drop the gun.
 */
#pragma once
// Sessions of hand-made boats around a start line for the start window tests: positions given
// in the local metre frame of the common origin (52 N, 4 E), optional sog, cog, heading and dtl
// columns (NaN for a row without a value), and the start line set through the lines requests.

#include "../portable_state_fixture.hpp"
#include "../session_fixture.hpp"
#include "session/lines/requests.hpp"
#include "windows/start_line_geometry.hpp"

#include "json/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::testing {

// Used both to convert positions and as the snapshot's common origin. The two must agree, or the
// lat/lon columns and the x/y columns would describe different places.
inline constexpr double kStartOriginLat = 52.0;
inline constexpr double kStartOriginLon = 4.0;
// In milliseconds. A boat's seconds are added to it, so -60 becomes 1699999940000, a minute before
// the gun.
inline constexpr double kGunMs = 1700000000000.0;
inline constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// x is metres east and y metres north; the result is latitude first. The scales are those of the
// origin's latitude for every point, which keeps the conversion linear but suits only positions
// near the origin.
inline std::pair<double, double> start_lat_lon(double x, double y) {
    const auto [lat_scale, lon_scale] = windows::start_window::metres_per_degree_at(kStartOriginLat);
    return {kStartOriginLat + y / lat_scale, kStartOriginLon + x / lon_scale};
}

// seconds, x and y need one entry for each row, and each column one value for each row: start_log
// takes the row count from seconds and indexes x and y by it.
struct StartBoat {
    std::string log_id;
    std::string metadata;  // extra metadata members, each starting with ","
    std::vector<double> seconds;  // from the gun
    std::vector<double> x, y;
    std::vector<std::pair<std::string, std::vector<double>>> columns;  // sog, cog, heading, dtl, ...
};

inline LeanLogSnapshot start_log(const StartBoat& boat) {
    const std::size_t rows = boat.seconds.size();
    LeanLogSnapshot log;
    log.log_id = boat.log_id;
    log.length = rows;
    log.metadata = metadata_for(boat.log_id, boat.metadata);
    log.revisions = {3, 4};
    // Times must be doubles: near 1.7e12 ms neighbouring floats lie 131072 ms apart, so rows a
    // second apart would fall together.
    std::vector<double> ts(rows), lat(rows), lon(rows);
    std::vector<float> x(rows), y(rows);
    std::vector<int32_t> seq(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        ts[r] = kGunMs + 1000.0 * boat.seconds[r];
        std::tie(lat[r], lon[r]) = start_lat_lon(boat.x[r], boat.y[r]);
        x[r] = static_cast<float>(boat.x[r]);
        y[r] = static_cast<float>(boat.y[r]);
        seq[r] = static_cast<int32_t>(r);
    }
    add_core_columns(log, ts, lat, lon, x, y, seq);
    for (const auto& [key, values] : boat.columns) {
        // The same id names the buffer and is given to the metric source, which ties the two
        // together; "sog" gives "value:sog:values".
        const std::string id = "value:" + key + ":values";
        log.value_keys.push_back(key);
        log.buffers.push_back(PackedBuffer::of(id, values));
        log.metric_sources.push_back(source("value", key, "dense", rows, rows, id));
    }
    // Columns come in whatever order the test lists them. Sorting after everything is added gives
    // the same snapshot for any order of distinct keys.
    std::sort(log.value_keys.begin(), log.value_keys.end());
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const PackedBuffer& a, const PackedBuffer& b) { return a.id < b.id; });
    return log;
}

inline portable_state::ValueDefinition start_definition(std::string key, std::string units, uint8_t digits,
                                                        bool bearing = false) {
    return named_definition(std::move(key), std::move(units), digits, bearing);
}

// An empty list is allowed and gives a state with an origin and value definitions but no logs.
inline CoreStateSnapshot start_snapshot(const std::vector<StartBoat>& boats) {
    CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{kStartOriginLat, kStartOriginLon};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const StartBoat& b : boats) s.logs.push_back(start_log(b));
    // These four definitions are added whether or not a boat has the column. Other columns, such
    // as heel, get none here.
    s.value_registry.rows.push_back(start_definition("cog", "deg", 0, true));
    s.value_registry.rows.push_back(start_definition("dtl", "m", 0));
    // A heading of unknown reference has no true bearing: shown as stored.
    s.value_registry.rows.push_back(start_definition("heading", "deg", 0, false));
    s.value_registry.rows.push_back(start_definition("sog", "kn", 2));
    return s;
}

// The side and the position are optional because a start signal has only a time, while a line end
// has all of them.
inline lines::LineObservation start_observation(std::string id, std::string kind, std::optional<std::string> side,
                                                double ts, std::optional<double> lat, std::optional<double> lon,
                                                std::string source_log_id = "") {
    lines::LineObservation o;
    o.contract_name = "TillerwiseLineObservation";
    o.contract_version = 1;
    o.id = std::move(id);
    o.kind = std::move(kind);
    o.side = std::move(side);
    o.ts_ms = ts;
    o.lat = lat;
    o.lon = lon;
    o.source_log_id = std::move(source_log_id);
    o.created_at_ms = ts;
    o.updated_at_ms = ts;
    o.revision = 1;
    return o;
}

// Port and starboard ends (lat, lon) and the gun, selected through "select" requests.
inline void select_start_line(model::CoreSession& s, std::pair<double, double> port,
                              std::pair<double, double> starboard, std::optional<double> gun_ms,
                              std::string source_log_id = "") {
    // An ASSERT macro returns from the function it stands in, so this helper must return void. A
    // failure here ends the helper, not the calling test.
    ASSERT_TRUE(session::refresh_resident_lines(s));
    // Both ends are dated from kGunMs even when the caller passes another gun; only the start
    // signal takes gun_ms.
    std::vector<lines::LineObservation> obs = {
        start_observation("00000000-0000-4000-8000-0000000000a1", "start_line_end", "port", kGunMs - 60000,
                          port.first, port.second, source_log_id),
        start_observation("00000000-0000-4000-8000-0000000000a2", "start_line_end", "starboard", kGunMs - 50000,
                          starboard.first, starboard.second),
    };
    if (gun_ms) {
        obs.push_back(start_observation("00000000-0000-4000-8000-0000000000a3", "start_signal", std::nullopt, *gun_ms,
                                        std::nullopt, std::nullopt));
    }
    // The ids must match the observations above. The third is listed even without a gun, since its
    // slot then has to be cleared.
    const std::pair<const char*, const char*> picks[] = {{"00000000-0000-4000-8000-0000000000a1", "startPort"},
                                                         {"00000000-0000-4000-8000-0000000000a2", "startStarboard"},
                                                         {"00000000-0000-4000-8000-0000000000a3", "startTime"}};
    bool first = true;
    for (const auto& [id, slot] : picks) {
        // Without a gun the startTime request carries "active":false, so a gun chosen by an
        // earlier call on the same session does not stay selected.
        const bool clear = std::string(slot) == "startTime" && !gun_ms;
        auto request = json::decode_text<session::LinesRequest>(
            std::string(R"({"contractName":"TillerwiseLinesRequest","contractVersion":1,"action":"select",)") +
            R"("observationId":")" + id + R"(","selectionSlot":")" + slot + "\"" + (clear ? R"(,"active":false)" : "") +
            "}");
        ASSERT_TRUE(request);
        // The observations go in with the first request only; the later two select by id from what
        // the session already holds.
        if (first) request->observations = obs;
        first = false;
        auto applied = session::apply_lines_request(s, *request);
        ASSERT_TRUE(applied) << applied.error().front().message;
    }
}

}  // namespace tillerwise::core::testing
