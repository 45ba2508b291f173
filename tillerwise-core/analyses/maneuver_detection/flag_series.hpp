#pragma once
// The six per-row maneuver flags of a log ("wind_cross", "maneuver", "head_to_wind_change",
// "in_maneuver", "in_tack", "in_gybe") as change-based subset series, and the mutation that
// stores one of them.

#include "maneuver/side_change.hpp"
#include "model/mutations/mutation_request.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::analyses {

// Rows [start, end).
struct ManeuverRowStretch {
    uint64_t start = 0;
    uint64_t end = 0;
};

// The rows where the flag changes, their times and the flag (1 or 0) from there on.
struct ManeuverFlagSeries {
    std::string name;
    std::vector<uint32_t> indexes;
    std::vector<double> timestamps;
    std::vector<float> values;
    friend bool operator==(const ManeuverFlagSeries&, const ManeuverFlagSeries&) = default;
};

// The six series, in the order "wind_cross", "maneuver", "head_to_wind_change", "in_maneuver",
// "in_tack", "in_gybe".
std::vector<ManeuverFlagSeries> maneuver_flag_series(std::span<const double> ts,
                                                     std::span<const maneuver::SideChangeRecord> tacks,
                                                     std::span<const maneuver::SideChangeRecord> gybes,
                                                     std::span<const maneuver::SideChangeRecord> wind_crosses);

// One series over the rows of `ts` from stretches in any order (overlapping or touching ones merge).
ManeuverFlagSeries build_flag_series(std::string name, std::span<const double> ts,
                                     std::vector<ManeuverRowStretch> stretches);

// "setSubsetSeries" of the series under its name, with {"source": "lean_maneuver_data",
// "kind": "change_based_flag"}.
model::CoreSessionMutationRequest set_flag_series_mutation(uint64_t log_handle, ManeuverFlagSeries series);

}  // namespace tillerwise::core::analyses
