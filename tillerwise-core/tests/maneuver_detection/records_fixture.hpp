#pragma once
// Small resident logs with chosen columns for the maneuver record and dataset tests.

#include "model/resident_log.hpp"
#include "portable_state_fixture.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::testing {

inline constexpr double kRecNaN = std::numeric_limits<double>::quiet_NaN();

using RecordColumns = std::vector<std::pair<std::string, std::vector<double>>>;

// "ts" as a core column, every other column as a dense value column.
inline model::ResidentLeanLog records_log(const RecordColumns& columns) {
    model::ResidentLeanLog log;
    log.metadata = metadata_for("log-r", "");
    log.log_id = "log-r";
    log.log_handle = 7;
    log.handle_text = "session-1:resident-7";
    log.length = columns.empty() ? 0 : columns.front().second.size();
    for (const auto& [key, values] : columns) {
        model::ResidentMetricColumn c;
        c.key = key;
        c.source_kind = key == "ts" ? model::SourceKind::core : model::SourceKind::value;
        c.row_count = values.size();
        c.sample_count = values.size();
        c.values = std::make_shared<const portable_state::TypedBuffer>(portable_state::TypedBuffer::of(values));
        log.columns.push_back(std::move(c));
    }
    log.rebuild_metric_index();
    return log;
}

// A kept side change at `event` with the maneuver [start, end] inside the window [ws, we].
inline maneuver::SideChangeRecord side_change(uint8_t type, double ws, double start, double event, double end,
                                              double we, int8_t from = 1, int8_t to = -1) {
    maneuver::SideChangeRecord r;
    r.typeCode = type;
    r.statusCode = 1;
    r.eventTs = r.htwTs = event;
    r.maneuverStartTs = start;
    r.maneuverEndTs = end;
    r.windowStartTs = ws;
    r.windowEndTs = we;
    r.fromSideSign = from;
    r.toSideSign = to;
    r.crossingAngleBeforeDeg = 40;
    r.crossingAngleAfterDeg = -42;
    return r;
}

}  // namespace tillerwise::core::testing
