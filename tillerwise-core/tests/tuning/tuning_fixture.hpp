#pragma once
// Synthetic boats for the tuning-run tests: one row a second sailing north at a steady speed,
// with per-row overrides of position, speed, course, race and row presence.

#include "../portable_state_fixture.hpp"
#include "../session_fixture.hpp"
#include "analyses/tuning_runs/tuning_runs.hpp"
#include "geo/distance.hpp"
#include "model/core_session.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::tuning_testing {

inline constexpr double kT0 = 1700000000000.0;
inline constexpr double kLat0 = 52.0;
inline constexpr double kLon0 = 4.0;
inline constexpr double kKnot = 1852.0 / 3600.0;

struct Row {
    double sec = 0;       // seconds after kT0
    double east_m = 0;    // metres east of the track line
    double north_m = 0;   // metres north of the start
    double sog = 6.0;
    double cog = 0.0;
    double race = 1.0;
    bool present = true;
};

struct Boat {
    std::string log_id;
    std::vector<Row> rows;
    std::string extra_metadata;  // members added to the metadata object
};

// `seconds` rows sailing north at `sog` knots, `east_m` east of the line; `edit` may change each row.
inline Boat straight_boat(std::string id, double east_m, std::size_t seconds,
                          const std::function<void(Row&)>& edit = {}) {
    Boat b{std::move(id), {}, {}};
    double north = 0;
    for (std::size_t s = 0; s < seconds; ++s) {
        Row r;
        r.sec = static_cast<double>(s);
        r.east_m = east_m;
        r.north_m = north;
        if (edit) edit(r);
        north += r.sog * kKnot;
        b.rows.push_back(r);
    }
    return b;
}

struct BoatColumns {
    std::vector<double> ts, lat, lon, sog, cog, race;
    std::vector<std::pair<std::string, std::vector<double>>> extra;  // more value columns by key
};

// A log with the core columns and "sog", "cog" and (when given) "race" value columns.
inline portable_state::LeanLogSnapshot columns_snapshot(const std::string& log_id, const BoatColumns& c,
                                                        const std::string& extra_metadata = "") {
    using core::testing::source;
    const std::size_t n = c.ts.size();
    std::vector<float> x(n, 0.f), y(n, 0.f);
    std::vector<int32_t> seq(n);
    for (std::size_t i = 0; i < n; ++i) seq[i] = static_cast<int32_t>(i);
    portable_state::LeanLogSnapshot log;
    log.log_id = log_id;
    log.length = n;
    log.metadata = core::testing::metadata_for(log_id, extra_metadata);
    log.revisions = {1, 1};
    core::testing::add_core_columns(log, c.ts, c.lat, c.lon, x, y, seq);
    std::vector<std::pair<std::string, const std::vector<double>*>> values = {{"sog", &c.sog}, {"cog", &c.cog}};
    if (!c.race.empty()) values.emplace_back("race", &c.race);
    for (const auto& [key, column] : c.extra) values.emplace_back(key, &column);
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, column] : values) {
        log.value_keys.push_back(key);
        log.buffers.push_back(portable_state::PackedBuffer::of("value:" + key + ":values", *column));
        log.metric_sources.push_back(source("value", key, "dense", n, n, "value:" + key + ":values"));
    }
    std::sort(log.value_keys.begin(), log.value_keys.end());
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

inline portable_state::LeanLogSnapshot boat_snapshot(const Boat& b) {
    BoatColumns c;
    for (const Row& r : b.rows) {
        if (!r.present) continue;
        c.ts.push_back(kT0 + 1000.0 * r.sec);
        c.lat.push_back(kLat0 + r.north_m / geo::metres_per_degree_latitude(kLat0));
        c.lon.push_back(kLon0 + r.east_m / geo::metres_per_degree_longitude(kLat0));
        c.sog.push_back(r.sog);
        c.cog.push_back(r.cog);
        c.race.push_back(r.race);
    }
    return columns_snapshot(b.log_id, c, b.extra_metadata);
}

inline model::CoreSession columns_session(const std::vector<std::pair<std::string, BoatColumns>>& logs,
                                            const std::string& extra_metadata = "") {
    portable_state::CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{kLat0, kLon0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const auto& [id, c] : logs) s.logs.push_back(columns_snapshot(id, c, extra_metadata));
    return core::testing::restore(std::move(s));
}

inline model::CoreSession boats_session(const std::vector<Boat>& boats) {
    portable_state::CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{kLat0, kLon0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const Boat& b : boats) s.logs.push_back(boat_snapshot(b));
    return core::testing::restore(std::move(s));
}

// A detection request of focus "a" against "b" over the whole logs, L = 10 m, wind from north.
inline analyses::tuning_runs::TuningRequest detection_request(std::vector<std::string> partners = {"b"}) {
    analyses::tuning_runs::TuningRequest r;
    r.contract_name = "TillerwiseTuningRequest";
    r.contract_version = 1;
    r.focus_log_id = "a";
    r.partner_log_ids = std::move(partners);
    r.range_scope = "whole-logs";
    r.wind_angle_deg = 0.0;
    r.wind_source = "test wind";
    r.reference_length_m = 10.0;
    return r;
}

}  // namespace tillerwise::core::tuning_testing
