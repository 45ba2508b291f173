#pragma once
// Rotation of local plane points (metres east and north) by a wind or view angle.

#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tillerwise::core::geo {

// (x cos a - y sin a, y cos a + x sin a) with a = angle_deg brought into [0, 360), each as a
// 32-bit float; a NaN pair when an input is not finite, a coordinate is 1e8 or more in
// magnitude, or a result is not finite or reaches 1e8.
std::pair<float, float> rotate_point_f32(double x, double y, double angle_deg);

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
