#pragma once
// The midpoint of a start line between its two ends.

namespace tillerwise::core::geo {

struct LinePoint {
    double lat = 0.0;
    double lon = 0.0;
};

// Mean latitude; the mean longitude, except for ends more than 180 degrees of longitude apart,
// whose midpoint lies on the shorter arc across the antimeridian, brought into [-180, 180).
LinePoint start_line_midpoint(double lat1, double lon1, double lat2, double lon2);

}  // namespace tillerwise::core::geo
