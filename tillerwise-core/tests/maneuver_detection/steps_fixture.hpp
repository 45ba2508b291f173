/*
 * Turns named columns of plain numbers into an in-memory log, and hands single columns back, so a
 * test can pass matching log and time data from one source.
 */
#pragma once
// Resident logs built from plain columns for the maneuver detection step tests.

#include "model/resident_log.hpp"
#include "portable_state_fixture.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::session::testing {

using StepColumns = std::vector<std::pair<std::string, std::vector<double>>>;

inline model::ResidentLeanLog step_log(const StepColumns& columns, const std::string& metadata_members = "",
                                       const std::string& log_id = "A12") {
    model::ResidentLeanLog log;
    log.metadata = core::testing::metadata_for(log_id, metadata_members);
    log.log_id = log_id;
    // The first column sets the log's length, so columns should be equally long.
    log.length = columns.empty() ? 0 : columns.front().second.size();
    for (const auto& [key, values] : columns) {
        model::ResidentMetricColumn c;
        c.key = key;
        c.source_kind = model::SourceKind::value;
        c.row_count = values.size();
        c.sample_count = values.size();
        c.values = std::make_shared<const portable_state::TypedBuffer>(portable_state::TypedBuffer::of(values));
        log.columns.push_back(std::move(c));
    }
    // The index is rebuilt once the columns are all in place, since lookups by key depend on it.
    log.rebuild_metric_index();
    return log;
}

// An unknown key gives an empty column, not an error.
inline std::vector<double> step_column(const StepColumns& columns, const std::string& key) {
    for (const auto& [k, v] : columns) {
        if (k == key) return v;
    }
    return {};
}

}  // namespace tillerwise::core::session::testing
