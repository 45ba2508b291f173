#pragma once
// The leg stretches of a log (runs of rows of one race, leg number and leg kind) and its mark
// roundings (gate transitions) from the stored gate detection and from upwind/downwind turns.

#include "model/resident_log.hpp"
#include "windows/track_window/scene_context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::windows {

// The race column's rounded value at the row, else the log's race number, else "all".
std::string track_race_label(std::optional<int32_t> log_race_number, const model::ResidentMetricColumn* race_column,
                             uint64_t row);

track::window::TrackLegPhases track_leg_segments(const model::ResidentLeanLog& log, std::string_view leg_column_key,
                                                 std::string_view leg_kind_column_key, bool has_race_start_ts,
                                                 bool include_gate_transitions, double race_start_ts,
                                                 double wind_direction_deg);

}  // namespace tillerwise::core::windows
