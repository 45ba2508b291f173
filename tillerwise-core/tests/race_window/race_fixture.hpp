#pragma once
// Hand-made race logs: each boat sails a list of legs, one row a step, at a constant velocity
// per leg (x east, y north, metres), with the leg and leg-kind columns, "updistabs" (its y, so the
// wind is 0 degrees), "upwindleg" (+1 upwind, -1 downwind, 0 else), "maneuver" flags and "sog".
// Shared by the race window tests and the benchmark.

#include "../portable_state_fixture.hpp"

#include "json/value.hpp"
#include "log_metadata/log_metadata.hpp"
#include "model/core_session.hpp"
#include "windows/race_window/race_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::testing {

// A value column of a race log: one f64 a row.
struct RaceColumn {
    std::string key;
    std::vector<double> values;
};

struct RaceLegPlan {
    std::size_t rows = 0;
    double vx = 0;  // metres a step
    double vy = 0;
    int32_t kind = 1;  // leg-kind code
    double sog = 0;
    std::optional<int32_t> number;  // the leg number; the previous one + 1 (or the first) when none
};

struct RaceBoatPlan {
    std::string id;
    std::string team;
    std::optional<int32_t> boat;
    double x0 = 0;
    double y0 = 0;
    int32_t first_leg = 1;
    std::vector<RaceLegPlan> legs;
    std::vector<std::size_t> maneuver_rows;
    std::string metadata_members;   // more metadata members, each starting with ","
    std::vector<RaceColumn> extra;  // more value columns
};

inline constexpr double kRaceFixtureStart = 1.7e12;  // 2023-11-14T22:13:20Z

// Rows `step_ms` apart from `t0`; row 0 at (x0, y0), every later row one step of its leg on.
inline LeanLogSnapshot race_log(const RaceBoatPlan& plan, double t0 = kRaceFixtureStart, double step_ms = 1000.0) {
    std::vector<double> ts, lat, lon, leg, kind, updist, upwind, maneuver, sog;
    std::vector<float> x, y;
    std::vector<int32_t> seq;
    double px = plan.x0, py = plan.y0;
    int32_t number = plan.first_leg;
    for (const RaceLegPlan& l : plan.legs) {
        if (l.number) number = *l.number;
        for (std::size_t i = 0; i < l.rows; ++i) {
            if (!ts.empty()) {
                px += l.vx;
                py += l.vy;
            }
            const std::size_t r = ts.size();
            ts.push_back(t0 + step_ms * static_cast<double>(r));
            x.push_back(static_cast<float>(px));
            y.push_back(static_cast<float>(py));
            lat.push_back(52.0 + py / 111320.0);
            lon.push_back(4.0 + px / (111320.0 * std::cos(52.0 * 3.141592653589793 / 180.0)));
            seq.push_back(static_cast<int32_t>(r));
            leg.push_back(number);
            kind.push_back(l.kind);
            updist.push_back(py);
            upwind.push_back(l.kind == 1 ? 1.0 : l.kind == -1 ? -1.0 : 0.0);
            maneuver.push_back(0);
            sog.push_back(l.sog);
        }
        ++number;
    }
    for (std::size_t r : plan.maneuver_rows) {
        if (r < maneuver.size()) maneuver[r] = 1;
    }
    const std::size_t rows = ts.size();
    LeanLogSnapshot log;
    log.log_id = plan.id;
    log.length = rows;
    log.revisions = {3, 4};
    add_core_columns(log, ts, lat, lon, x, y, seq);
    std::vector<RaceColumn> columns = {{"leg", leg},           {"leg_kind", kind}, {"updistabs", updist},
                                        {"upwindleg", upwind}, {"maneuver", maneuver}, {"sog", sog}};
    columns.insert(columns.end(), plan.extra.begin(), plan.extra.end());
    add_dense_value_columns(log, columns);
    std::string meta = R"({"logId":")" + plan.id + R"(","logName":"Log )" + plan.id + R"(","teamName":")" + plan.team +
                       "\"";
    if (plan.boat) meta += ",\"boatNumber\":" + std::to_string(*plan.boat);
    meta += plan.metadata_members + "}";
    auto value = json::parse(meta);
    log.metadata = log_metadata::normalize_log_metadata(value ? *value : json::Value::object());
    return log;
}

// The logs with "sog" and "vmg" (knots, 2 digits) in the registry.
inline CoreStateSnapshot race_snapshot(std::vector<LeanLogSnapshot> logs) {
    CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{52.0, 4.0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.logs = std::move(logs);
    s.value_registry.rows.push_back(named_definition("sog", "kn", 2));
    s.value_registry.rows.push_back(named_definition("vmg", "kn", 2));
    return s;
}

// One input per log of the session (leg keys "leg" and "leg_kind", filter "all"), in session order.
inline std::vector<windows::RaceLogInput> race_log_inputs(const model::CoreSession& session) {
    std::vector<windows::RaceLogInput> out;
    for (const model::ResidentLeanLog& log : session.logs()) {
        windows::RaceLogInput in;
        in.leg_key = "leg";
        in.leg_kind_key = "leg_kind";
        in.log = &log;
        in.position = out.size();
        in.resident_id = log.log_handle;
        in.leg_spans = windows::collect_race_leg_spans(log, "leg", "leg_kind", "all");
        in.race_span = windows::race_span_for_log(log, in.leg_spans, "all");
        out.push_back(std::move(in));
    }
    return out;
}

// Saved race lines and a race start at t0: what makes the end of the last leg a measured finish.
inline std::string race_fixture_start_members(double t0 = kRaceFixtureStart) {
    const std::string t = std::to_string(static_cast<int64_t>(t0));
    return ",\"raceStartTime\":" + t +
           R"(,"portStartLat":52.0,"portStartLon":4.0,"stbdStartLat":52.0,"stbdStartLon":4.001)";
}

}  // namespace tillerwise::core::testing
