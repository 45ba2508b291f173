#pragma once
// Sessions of hand-made logs for the table window tests: the chart fixture's logs with a team
// name and boat number of their own.

#include "../chart_window/graph_fixture.hpp"

#include "json/value.hpp"
#include "log_metadata/log_metadata.hpp"

#include <string>
#include <vector>

namespace tillerwise::core::testing {

inline LeanLogSnapshot table_log(const std::string& log_id, const std::string& team, std::optional<int32_t> boat,
                                 const std::vector<double>& ts, const std::vector<ChartColumn>& columns) {
    LeanLogSnapshot log = chart_log(log_id, ts, columns);
    json::Value meta = json::Value::object();
    meta.set("logId", json::Value::string(log_id));
    meta.set("logName", json::Value::string("Log " + log_id));
    meta.set("teamName", json::Value::string(team));
    if (boat) meta.set("boatNumber", json::Value::signed_integer(*boat));
    log.metadata = log_metadata::normalize_log_metadata(meta);
    return log;
}

// Rows 1 s apart from t = 1000 ms.
inline std::vector<double> table_times(std::size_t rows) {
    std::vector<double> ts(rows);
    for (std::size_t r = 0; r < rows; ++r) ts[r] = 1000.0 + 1000.0 * static_cast<double>(r);
    return ts;
}

inline std::vector<double> constant_values(std::size_t rows, double v) { return std::vector<double>(rows, v); }

}  // namespace tillerwise::core::testing
