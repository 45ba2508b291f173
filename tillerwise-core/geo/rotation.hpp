#pragma once
// Planar points turned into the wind frame as 32-bit floats.

#include <cmath>
#include <limits>
#include <utility>

namespace tillerwise::core::geo {

// The angle in [0, 360): a non-finite angle reads as 0.
double normalize_rotation_deg(double angle_deg);

// (x, y) turned by `angle_deg` about the origin, so that the compass direction the angle names
// points up: rx = x·cos − y·sin, ry = y·cos + x·sin. A NaN pair when an input is not finite or
// a coordinate, before or after turning, reaches 1e8 in magnitude.
std::pair<float, float> rotate_point_f32(double x, double y, double angle_deg);

// The same with the sine and cosine of the normalised angle already computed.
inline std::pair<float, float> rotate_point_f32_sc(double x, double y, double sin_a, double cos_a) {
    constexpr double kLimit = 1e8;
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= kLimit || std::fabs(y) >= kLimit) return {kNaN, kNaN};
    const double rx = x * cos_a - y * sin_a;
    if (!std::isfinite(rx)) return {kNaN, kNaN};
    const double ry = y * cos_a + x * sin_a;
    if (!std::isfinite(ry) || std::fabs(ry) >= kLimit || std::fabs(rx) >= kLimit) return {kNaN, kNaN};
    return {static_cast<float>(rx), static_cast<float>(ry)};
}

}  // namespace tillerwise::core::geo
