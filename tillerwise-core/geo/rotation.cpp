#include "geo/rotation.hpp"

#include "geo/distance.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::geo {

namespace {
constexpr double kCoordinateLimit = 1e8;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
}  // namespace

double normalize_rotation_deg(double angle_deg) {
    if (!std::isfinite(angle_deg)) return 0.0;
    double r = std::fmod(angle_deg, 360.0);
    if (r < 0.0) r += 360.0;
    if (r == 0.0) r = 0.0;  // -0 reads as 0
    return r;
}

std::pair<float, float> rotate_point_f32_sc(double x, double y, double sin_a, double cos_a) {
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= kCoordinateLimit || std::fabs(y) >= kCoordinateLimit) {
        return {kNaN, kNaN};
    }
    const double rx = x * cos_a - y * sin_a;
    if (!std::isfinite(rx)) return {kNaN, kNaN};
    const double ry = y * cos_a + x * sin_a;
    if (!std::isfinite(ry) || std::fabs(ry) >= kCoordinateLimit || std::fabs(rx) >= kCoordinateLimit) {
        return {kNaN, kNaN};
    }
    return {static_cast<float>(rx), static_cast<float>(ry)};
}

std::pair<float, float> rotate_point_f32(double x, double y, double angle_deg) {
    const double radians = normalize_rotation_deg(angle_deg) * kRadiansPerDegree;
    return rotate_point_f32_sc(x, y, std::sin(radians), std::cos(radians));
}

}  // namespace tillerwise::core::geo
