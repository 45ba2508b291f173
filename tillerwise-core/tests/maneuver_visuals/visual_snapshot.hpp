/*
 * Turns short descriptions of logs into complete core state snapshots. Each description gives its
 * position and value columns as functions of time, which are sampled once per row and handed to
 * the chart fixture; the positions then replace the fixture's own and the stored maneuver dataset
 * is attached. The dataset is plain JSON put together by separate helpers. Both sides share one
 * time origin: the functions take seconds relative to it, while rows and events carry absolute
 * milliseconds.
 */
#pragma once
// Snapshots for the maneuver visual window tests and benchmarks: hand-made logs (1 Hz unless
// given, plane coordinates and value columns of the caller's choosing) carrying a stored
// maneuver dataset.

#include "../chart_window/chart_snapshot_fixture.hpp"
#include "json/value.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::testing {

// The shared zero point in milliseconds. Logs start 60 s earlier, so with the default step an
// event at this time falls on row 60.
inline constexpr double kVisualT0 = 1700000000000.0;

// Both time keys get the same value, so a reader finds the event at one time whichever key it
// uses. The members in `extra` are set last.
inline json::Value visual_event(std::string type, double event_ts, std::vector<json::Member> extra = {}) {
    json::Value e = json::Value::object();
    e.set("type", json::Value::string(type));
    // Only tacks and gybes change side; any other type name gives a special moment.
    e.set("family", json::Value::string(type == "tack" || type == "gybe" ? "side_change" : "special_moment"));
    e.set("label", json::Value::string("P->S"));
    e.set("eventTs", json::Value::floating(event_ts));
    e.set("htwTs", json::Value::floating(event_ts));
    e.set("values", json::Value::object());
    for (auto& [k, v] : extra) e.set(k, std::move(v));
    return e;
}

// {"eventsByType": {type: events}, "typeSpecs": specs} with the dataset's identity keys.
inline json::Value visual_dataset(std::vector<std::pair<std::string, std::vector<json::Value>>> by_type,
                                  std::vector<json::Member> type_specs = {}) {
    json::Value d = json::Value::object();
    d.set("contractName", json::Value::string("TillerwiseManeuverDataset"));
    d.set("contractVersion", json::Value::unsigned_integer(1));
    d.set("key", json::Value::string("k"));
    d.set("windKey", json::Value::string("w"));
    d.set("generation", json::Value::unsigned_integer(1));
    d.set("updatedAtMs", json::Value::floating(1));
    json::Value types = json::Value::object();
    // The arguments are taken by value and bound by non-const reference, so the events are moved
    // out of the function's own copy.
    for (auto& [type, events] : by_type) types.set(type, json::Value::array(std::move(events)));
    d.set("eventsByType", std::move(types));
    json::Value specs = json::Value::object();
    for (auto& [k, v] : type_specs) specs.set(k, std::move(v));
    d.set("typeSpecs", std::move(specs));
    return d;
}

// A log of `rows` rows `step_ms` apart from kVisualT0 - 60 s, x and y (metres) from `xy` of the
// row time relative to kVisualT0 in seconds, value columns from functions of that time.
struct VisualLog {
    std::string log_id;
    // With the default step, 181 rows run from -60 s to +120 s with both ends included.
    uint64_t rows = 181;
    double step_ms = 1000;
    // By default the boat sails straight along y at one metre per second.
    std::function<std::pair<double, double>(double)> xy = [](double t) { return std::make_pair(0.0, t); };
    std::vector<std::pair<std::string, std::function<double(double)>>> values;
    std::string metadata_members;
    // Left empty, the log carries no stored dataset at all, which is not the same as an empty one.
    std::optional<json::Value> maneuver_data;
};

inline LeanLogSnapshot visual_log(const VisualLog& spec) {
    std::vector<double> ts(spec.rows);
    for (uint64_t r = 0; r < spec.rows; ++r) ts[r] = kVisualT0 - 60000.0 + static_cast<double>(r) * spec.step_ms;
    std::vector<ChartColumn> columns;
    for (const auto& [key, f] : spec.values) {
        ChartColumn c{key, {}};
        // The functions see seconds, not milliseconds: row 0 of a default log passes -60.
        for (double t : ts) c.values.push_back(f((t - kVisualT0) / 1000.0));
        columns.push_back(std::move(c));
    }
    LeanLogSnapshot log = chart_log(spec.log_id, ts, columns, spec.metadata_members);
    // Positions are stored as 32-bit floats, so coordinates near zero keep their precision best.
    std::vector<float> x(spec.rows), y(spec.rows);
    for (uint64_t r = 0; r < spec.rows; ++r) {
        const auto [px, py] = spec.xy((ts[r] - kVisualT0) / 1000.0);
        x[r] = static_cast<float>(px);
        y[r] = static_cast<float>(py);
    }
    // `chart_log` has already made position buffers; these two are swapped for the sampled ones
    // under the same ids. The other buffers stay as they are.
    for (PackedBuffer& b : log.buffers) {
        if (b.id == "core:x:values") b = PackedBuffer::of("core:x:values", x);
        if (b.id == "core:y:values") b = PackedBuffer::of("core:y:values", y);
    }
    log.auxiliary_state.maneuver_data = spec.maneuver_data;
    return log;
}

inline CoreStateSnapshot visual_snapshot(const std::vector<VisualLog>& specs) {
    std::vector<LeanLogSnapshot> logs;
    for (const VisualLog& s : specs) logs.push_back(visual_log(s));
    CoreStateSnapshot snapshot = chart_snapshot(std::move(logs));
    // "heel" is registered in every snapshot, whether or not a log has such a column. It is
    // appended at the end, so the rows are sorted again to stay ascending by key.
    snapshot.value_registry.rows.push_back(chart_definition("heel", "deg", 1));
    std::sort(snapshot.value_registry.rows.begin(), snapshot.value_registry.rows.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    return snapshot;
}

// Two logs with a tack every minute (port to starboard, then back), sog and heading columns.
inline std::vector<VisualLog> two_tacking_logs() {
    std::vector<VisualLog> out;
    // The two logs differ only in their id.
    for (const char* id : {"a", "b"}) {
        VisualLog log;
        log.log_id = id;
        log.xy = [](double t) {
            // Seconds to the nearest full minute, negative before it. At t = 70 the minute is 1
            // and `local` is 10, so x is -10; at t = 10 the minute is 0 and x is +10. The track
            // thus touches x = 0 at each minute and swaps sides halfway between.
            const double local = t - 60.0 * std::round(t / 60.0);
            return std::make_pair(std::fabs(local) * (std::fmod(std::round(t / 60.0), 2.0) == 0 ? 1 : -1), t);
        };
        // Speed drops from about 6 to 5 at t = 0 only, and the heading swings there from about 315
        // through 0 to 45. Adding 360 before `fmod` keeps the heading from going negative.
        log.values = {{"sog", [](double t) { return 6 - std::exp(-t * t / 20); }},
                      {"cog", [](double t) { return std::fmod(360 + 45 * std::tanh(t / 3), 360); }}};
        // `at` is in milliseconds, unlike the `t` of the functions above.
        auto tack = [](double at, const char* from, const char* to) {
            return visual_event("tack", kVisualT0 + at,
                                {{"fromTack", json::Value::string(from)}, {"toTack", json::Value::string(to)}});
        };
        log.maneuver_data = visual_dataset({{"tack", {tack(0, "P", "S"), tack(60000, "S", "P")}}});
        out.push_back(std::move(log));
    }
    return out;
}

}  // namespace tillerwise::core::testing
