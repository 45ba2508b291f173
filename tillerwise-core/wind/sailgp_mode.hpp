#pragma once
// The SailGP platform mode of one row (1, 2 or 3) from the windward heel in degrees and the
// leeward ride height in millimetres.

namespace tillerwise::core::wind {

// NaN when the row cannot be classified.
double sail_gp_platform_mode_value(double heel_windward_deg, double leeward_ride_height_mm);

}  // namespace tillerwise::core::wind
