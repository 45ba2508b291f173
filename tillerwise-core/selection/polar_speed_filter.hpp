#pragma once
// The polar window's speed, VMG, angle and circle conditions as a row test.

#include "selection/predicates.hpp"

namespace tillerwise::core::selection {

// The runs of rows that pass every condition of `polar.speed_filter`.
Intervals polar_speed_filter_rows(const ResidentLeanLog& log, const model::SelectionPolarFilter& polar,
                                  double wind_angle_deg);
// The same over the rows of `within` only.
Intervals polar_speed_filter_rows_within(const ResidentLeanLog& log, const model::SelectionPolarFilter& polar,
                                         double wind_angle_deg, const Intervals& within);

}  // namespace tillerwise::core::selection
