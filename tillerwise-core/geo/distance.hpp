#pragma once
// Distances and bearings between positions in degrees, as the track checks and thumbnails
// compute them. NaN in, NaN out.

#include <cmath>

namespace tillerwise::core::geo {

inline constexpr double kRadiansPerDegree = 0.017453292519943295;
inline constexpr double kDegreesPerRadian = 57.29577951308232;
inline constexpr double kKnotsPerMetrePerSecond = 1.9438444924406;

// A position that a track can use: finite, within the latitude and longitude ranges, and not
// the (0, 0) that recorders write without a fix.
bool is_valid_position(double lat, double lon);

// A longitude difference wrapped into [-180, 180).
double wrap_longitude_delta(double delta_deg);

// Metres per degree along a parallel and along a meridian at latitude `lat_deg` (signed
// polynomials; NaN for a latitude that is not finite).
double metres_per_degree_longitude(double lat_deg);
double metres_per_degree_latitude(double lat_deg);

// Great-circle distance on a sphere of diameter 12,742,017.6 m, the short way round; NaN when
// an input is not finite.
double haversine_distance_m(double lat1, double lon1, double lat2, double lon2);

// Flat approximation with the metre factors at the mean latitude: cheap, close to the
// haversine distance over short steps.
double approximate_distance_m(double lat1, double lon1, double lat2, double lon2);

// The east and north legs of that approximation, in metres: `distance_m()` is
// approximate_distance_m, and `shorter_than(r)` tells whether it is below `r` without the
// square root where the squared legs leave no doubt (NaN legs are never shorter).
struct FlatLegs {
    double east = 0.0;
    double north = 0.0;
    double distance_m() const { return std::hypot(east, north); }
    bool shorter_than(double r) const {
        // A squared sum below (r - 1 mm)² puts the distance below r whatever the rounding.
        const double margin = r - 0.001;
        if (margin > 0.0 && east * east + north * north < margin * margin) return true;
        return distance_m() < r;
    }
};
FlatLegs approximate_distance_legs(double lat1, double lon1, double lat2, double lon2);

// Initial great-circle bearing from the first position to the second, degrees in [0, 360);
// NaN for inputs that are not finite or two positions without a direction.
double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2);

// The sine and cosine of a latitude in radians, for a position that several steps share.
struct LatitudeTrig {
    double sin = 0.0;
    double cos = 0.0;
};
LatitudeTrig latitude_trig(double lat_deg);

// haversine_distance_m and initial_bearing_deg with each latitude's latitude_trig given: the
// same values.
double haversine_distance_m(double lat1, double lon1, double lat2, double lon2, const LatitudeTrig& trig1,
                            const LatitudeTrig& trig2);
double initial_bearing_deg(double lon1, double lon2, const LatitudeTrig& trig1, const LatitudeTrig& trig2);

}  // namespace tillerwise::core::geo
