#include "geo/rotation.hpp"

#include "geo/distance.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::geo {

double normalize_rotation_deg(double angle_deg) {
    if (!std::isfinite(angle_deg)) return 0.0;
    double r = std::fmod(angle_deg, 360.0);
    if (r < 0.0) r += 360.0;
    if (r == 0.0) r = 0.0;  // -0 reads as 0
    return r;
}

std::pair<float, float> rotate_point_f32(double x, double y, double angle_deg) {
    const double radians = normalize_rotation_deg(angle_deg) * kRadiansPerDegree;
    return rotate_point_f32_sc(x, y, std::sin(radians), std::cos(radians));
}

}  // namespace tillerwise::core::geo
