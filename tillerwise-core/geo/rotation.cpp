/*
 * Turns mark positions into the wind frame and derives the along-wind reference of a mark rounding
 * from them. mark_rounding_wind_reference rotates both gate marks through mark_along_wind, then
 * picks one by leg kind, averages the two, takes the only one present, or falls back to the
 * turning point. Only the second coordinate of a rotated pair, the one along the wind, enters that
 * reference. The favoured side is judged last, because it needs to know which mark was chosen.
 */
#include "geo/rotation.hpp"

#include "geo/distance.hpp"
#include "text/ascii.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::geo {

namespace {
// Accepts null, so the result of a failed find can be passed straight in.
std::optional<std::pair<double, double>> numeric_xy(const json::Value* point) {
    if (point == nullptr || !point->is_object()) return std::nullopt;
    const json::Value* x = point->find("x");
    const json::Value* y = point->find("y");
    if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) return std::nullopt;
    return std::make_pair(x->to_double(), y->to_double());
}
}  // namespace

double normalize_rotation_deg(double angle_deg) {
    if (!std::isfinite(angle_deg)) return 0.0;
    // fmod keeps the sign of the angle, so -450 gives -90 here and the next step lifts it to 270.
    double r = std::fmod(angle_deg, 360.0);
    if (r < 0.0) r += 360.0;
    if (r == 0.0) r = 0.0;  // -0 reads as 0
    return r;
}

std::pair<float, float> rotate_point_f32(double x, double y, double angle_deg) {
    const double radians = normalize_rotation_deg(angle_deg) * kRadiansPerDegree;
    return rotate_point_f32_sc(x, y, std::sin(radians), std::cos(radians));
}

std::optional<std::pair<float, float>> mark_along_wind(const json::Value& rounding, std::string_view mark_key,
                                                       double wind_deg) {
    const auto xy = numeric_xy(rounding.is_object() ? rounding.find(mark_key) : nullptr);
    if (!xy) return std::nullopt;
    return rotate_point_f32(xy->first, xy->second, wind_deg);
}

std::optional<MarkRoundingWindReference> mark_rounding_wind_reference(const json::Value& rounding,
                                                                      std::optional<std::string_view> leg_kind,
                                                                      const json::Value* fallback_point,
                                                                      double wind_deg) {
    const auto port = mark_along_wind(rounding, "portMark", wind_deg);
    const auto stbd = mark_along_wind(rounding, "starboardMark", wind_deg);
    MarkRoundingWindReference out;
    // 0 none, 1 port, 2 starboard
    int chosen = 0;
    if (port && stbd) {
        const double py = port->second;
        const double sy = stbd->second;
        if (leg_kind && *leg_kind == "leeward") {
            // Leeward takes the mark with the larger along-wind value and windward the smaller:
            // with port at 10 and starboard at 25, leeward picks starboard and windward picks
            // port. A tie goes to port in both.
            chosen = sy > py ? 2 : 1;
            out.label = "leeward";
        } else if (leg_kind && *leg_kind == "windward") {
            chosen = py > sy ? 2 : 1;
            out.label = "windward";
        } else {
            // Without a leeward or windward kind neither mark is chosen, so the reference is the
            // point halfway between them along the wind.
            out.along_wind_m = (py + sy) / 2.0;
            out.label = "transition";
        }
        if (chosen == 1) out.along_wind_m = py;
        if (chosen == 2) out.along_wind_m = sy;
    } else if (port || stbd) {
        chosen = port ? 1 : 2;
        out.along_wind_m = port ? port->second : stbd->second;
        out.label = leg_kind ? std::string(*leg_kind) : std::string("single-mark");
    } else {
        // The fallback point is read only when neither mark has numeric coordinates, and it leaves
        // `chosen` at 0.
        const auto xy = numeric_xy(fallback_point);
        if (!xy) return std::nullopt;
        out.along_wind_m = rotate_point_f32(xy->first, xy->second, wind_deg).second;
        out.label = "transition";
    }
    // With no chosen mark or no string here, the match keeps its default of 2. Any string other
    // than the chosen side's name, in whatever letter case, gives 0.
    const json::Value* favored = rounding.is_object() ? rounding.find("favoredSide") : nullptr;
    if (favored != nullptr && favored->is_string() && chosen != 0) {
        out.favored_side_match =
            text::equals_ascii_ignoring_case(favored->as_string(), chosen == 1 ? "port" : "starboard") ? 1 : 0;
    }
    return out;
}

}  // namespace tillerwise::core::geo
