/*
 * Builds whole session states in memory, so that a test can restore a session without reading a
 * recording. chart_log turns one list of times and some named value columns into a log, and
 * chart_snapshot puts finished logs beside a fixed origin, fixed revisions and a small value
 * registry. The time list sets the row count of the position, x, y and sequence columns.
 */
#pragma once
// Snapshots of hand-made logs for the chart window tests and benchmarks: core columns from a list
// of times (x, y, lat and lon follow the row) and f64 value columns, NaN for a row without a value.

#include "../portable_state_fixture.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::testing {

inline constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

struct ChartColumn {
    std::string key;
    std::vector<double> values;
};

inline LeanLogSnapshot chart_log(const std::string& log_id, const std::vector<double>& ts,
                                 const std::vector<ChartColumn>& columns, const std::string& metadata_members = "") {
    const std::size_t rows = ts.size();
    LeanLogSnapshot log;
    log.log_id = log_id;
    log.length = rows;
    log.metadata = metadata_for(log_id, metadata_members);
    log.revisions = {3, 4};
    std::vector<double> lat(rows), lon(rows);
    std::vector<float> x(rows), y(rows);
    std::vector<int32_t> seq(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        // Positions are a straight line that starts on the snapshot's common origin, so row 3 is
        // at lat 52.00003 and lon 4.00006 with x = 6 and y = -3. x and y are set on their own and
        // are not projected from lat and lon.
        lat[r] = 52.0 + 1e-5 * static_cast<double>(r);
        lon[r] = 4.0 + 2e-5 * static_cast<double>(r);
        x[r] = static_cast<float>(r) * 2.0f;
        y[r] = static_cast<float>(r) * -1.0f;
        seq[r] = static_cast<int32_t>(r);
    }
    add_core_columns(log, ts, lat, lon, x, y, seq);
    add_dense_value_columns(log, columns);
    return log;
}

inline portable_state::ValueDefinition chart_definition(std::string key, std::string units, uint8_t digits,
                                                        bool bearing = false, bool absolute = false) {
    return named_definition(std::move(key), std::move(units), digits, bearing, absolute);
}

inline CoreStateSnapshot chart_snapshot(std::vector<LeanLogSnapshot> logs) {
    CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{52.0, 4.0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.logs = std::move(logs);
    // The rows are listed in ascending key order. "awa" is marked absolute, the course and the two
    // headings are marked as bearings.
    s.value_registry.rows.push_back(chart_definition("awa", "deg", 0, false, true));
    s.value_registry.rows.push_back(chart_definition("bsp", "m/s", 1));
    s.value_registry.rows.push_back(chart_definition("cog", "deg", 0, true));
    s.value_registry.rows.push_back(chart_definition("hdg_true", "deg", 0, true));
    s.value_registry.rows.push_back(chart_definition("heading_deg", "deg", 0, true));
    s.value_registry.rows.push_back(chart_definition("sog", "kn", 2));
    return s;
}

}  // namespace tillerwise::core::testing
