#pragma once
// Planar points turned into the wind frame as 32-bit floats, and the along-wind reference of a
// mark rounding.

#include "json/value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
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

// The along-wind reference of a mark rounding: a gate of "portMark" and "starboardMark", one
// mark, or the fallback point where the boats turned.
struct MarkRoundingWindReference {
    std::string label;         // "leeward", "windward", "transition", "single-mark" or the leg kind
    double along_wind_m = 0;   // a 32-bit float value
    uint8_t favored_side_match = 2;  // 1 favoured side is the chosen mark, 0 it is not, 2 unknown
};

// The wind-frame coordinates of `rounding[mark_key]`, none when the mark is not an object with
// numeric "x" and "y".
std::optional<std::pair<float, float>> mark_along_wind(const json::Value& rounding, std::string_view mark_key,
                                                       double wind_deg);

std::optional<MarkRoundingWindReference> mark_rounding_wind_reference(const json::Value& rounding,
                                                                      std::optional<std::string_view> leg_kind,
                                                                      const json::Value* fallback_point,
                                                                      double wind_deg);

// The same with the arguments in the order the selection passes them.
inline std::optional<MarkRoundingWindReference> gate_favored_side(double wind_deg, const json::Value& gate_event,
                                                                  std::optional<std::string_view> kind,
                                                                  const json::Value* apex_point) {
    return mark_rounding_wind_reference(gate_event, kind, apex_point, wind_deg);
}

}  // namespace tillerwise::core::geo
