/*
 * Computes distances and bearings between positions given in degrees. Distance comes in two forms:
 * a haversine on a sphere, and flat east and north legs scaled by the metres per degree at the
 * middle latitude. Both forms and the bearing wrap the longitude difference first, so a pair on
 * either side of the 180 degree meridian counts as close. Overloads that take ready sines and
 * cosines let a caller reuse them over many pairs, and the plain versions run through the same
 * formulas.
 */
#include "geo/distance.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::geo {

// Refuses the exact point 0, 0 although it is in range; a zero in only one coordinate is still
// valid.
bool is_valid_position(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 &&
           !(lat == 0.0 && lon == 0.0);
}

// Brings a difference into the half turn either side of zero. From 179 to -179 the delta is -358,
// shifted to -178, raised to 182, and returned as 2. Exactly 180 comes back as -180.
double wrap_longitude_delta(double delta_deg) {
    const double shifted = delta_deg + 180.0;
    // fmod is exact and leaves a value already in [0, 360) as it is.
    if (shifted >= 0.0 && shifted < 360.0) return shifted - 180.0;
    double d = std::fmod(shifted, 360.0);
    if (d < 0) d += 360.0;
    return d - 180.0;
}

double metres_per_degree_longitude(double lat_deg) {
    const double p = lat_deg;
    return 111301.967182595 + 5.5485277537 * p - 17.2385140059 * p * p + 0.0101182384 * p * p * p +
           0.0003121092 * p * p * p * p;
}

double metres_per_degree_latitude(double lat_deg) {
    const double p = lat_deg;
    return 110579.25662316 - 1.4558127346 * p + 0.4601181791 * p * p - 0.0033668574 * p * p * p -
           0.000000487305676 * p * p * p * p;
}

namespace {

// The haversine distance over the cosines of the two latitudes.
double haversine_over_cosines(double lat1, double lon1, double lat2, double lon2, double cos1, double cos2) {
    // Without this test a NaN would be hidden: std::min(1.0, NaN) returns 1.0, and the result
    // would be half the sphere's circumference.
    if (!std::isfinite(lat1) || !std::isfinite(lon1) || !std::isfinite(lat2) || !std::isfinite(lon2)) return NAN;
    const double dlon = wrap_longitude_delta(lon2 - lon1) * kRadiansPerDegree;
    const double dlat = (lat2 - lat1) * kRadiansPerDegree;
    const double s_lat = std::sin(dlat / 2.0);
    const double s_lon = std::sin(dlon / 2.0);
    const double a = s_lat * s_lat + cos1 * cos2 * s_lon * s_lon;
    // The factor is the sphere's diameter in metres. The min keeps rounding from pushing the root
    // above 1, where asin gives NaN.
    return 12742017.6 * std::asin(std::min(1.0, std::sqrt(a)));
}

}  // namespace

double haversine_distance_m(double lat1, double lon1, double lat2, double lon2) {
    return haversine_over_cosines(lat1, lon1, lat2, lon2, std::cos(lat1 * kRadiansPerDegree),
                                  std::cos(lat2 * kRadiansPerDegree));
}

// The trig values must belong to lat1 and lat2 in that order; nothing here checks that they do.
double haversine_distance_m(double lat1, double lon1, double lat2, double lon2, const LatitudeTrig& trig1,
                            const LatitudeTrig& trig2) {
    return haversine_over_cosines(lat1, lon1, lat2, lon2, trig1.cos, trig2.cos);
}

LatitudeTrig latitude_trig(double lat_deg) {
    const double phi = lat_deg * kRadiansPerDegree;
    return {std::sin(phi), std::cos(phi)};
}

FlatLegs approximate_distance_legs(double lat1, double lon1, double lat2, double lon2) {
    const double mid = (lat1 + lat2) / 2.0;
    return {wrap_longitude_delta(lon2 - lon1) * metres_per_degree_longitude(mid),
            (lat2 - lat1) * metres_per_degree_latitude(mid)};
}

double approximate_distance_m(double lat1, double lon1, double lat2, double lon2) {
    return approximate_distance_legs(lat1, lon1, lat2, lon2).distance_m();
}

double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
    return initial_bearing_deg(lon1, lon2, latitude_trig(lat1), latitude_trig(lat2));
}

double initial_bearing_deg(double lon1, double lon2, const LatitudeTrig& trig1, const LatitudeTrig& trig2) {
    const double dlon = wrap_longitude_delta(lon2 - lon1) * kRadiansPerDegree;
    const double y = std::sin(dlon) * trig2.cos;
    const double x = trig1.cos * trig2.sin - trig1.sin * trig2.cos * std::cos(dlon);
    // Identical points have no direction, so both terms are zero and the answer is NaN, not a
    // misleading 0 for north.
    if (!std::isfinite(x) || !std::isfinite(y) || (x == 0.0 && y == 0.0)) return NAN;
    double bearing = std::fmod(std::atan2(y, x) * kDegreesPerRadian, 360.0);
    // atan2 gives negative angles for westward courses: due west along the equator is -90,
    // returned as 270.
    if (bearing < 0) bearing += 360.0;
    return bearing;
}

}  // namespace tillerwise::core::geo
