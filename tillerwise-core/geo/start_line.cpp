#include "geo/start_line.hpp"

#include <cmath>

namespace tillerwise::core::geo {

LinePoint start_line_midpoint(double lat1, double lon1, double lat2, double lon2) {
    LinePoint mid{(lat1 + lat2) / 2.0, (lon1 + lon2) / 2.0};
    if (std::fabs(lon1 - lon2) > 180.0) {
        // Move the western end a full turn east, so both lie on one side of the antimeridian.
        const double west = lon1 < lon2 ? lon1 : lon2;
        const double east = lon1 < lon2 ? lon2 : lon1;
        double lon = (east + (west + 360.0)) / 2.0;
        lon = std::fmod(lon + 180.0, 360.0);
        if (lon < 0.0) lon += 360.0;
        mid.lon = lon - 180.0;
    }
    return mid;
}

}  // namespace tillerwise::core::geo
