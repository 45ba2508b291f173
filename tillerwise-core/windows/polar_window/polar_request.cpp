/*
 * Checks a polar window request and turns it into normalised values, and gives an angle source its
 * canonical text. Validation runs through every check without an early return, so one call reports
 * all problems together. The normalised values are filled in even after a failure, with fallbacks
 * where nothing usable was given, so a caller has to look at the diagnostics before using them.
 */
#include "windows/polar_window/polar_request.hpp"

#include "text/ascii.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

// For atw the key plays no part in the text. The return after the switch covers a kind outside the
// three enumerators.
std::string polar_angle_source_text(const selection::PolarAngleSource& source) {
    switch (source.kind) {
        case selection::PolarAngleSource::Kind::atw: return "atw";
        case selection::PolarAngleSource::Kind::metric: return "metric:" + source.key;
        case selection::PolarAngleSource::Kind::heading: return "heading:" + source.key;
    }
    return "atw";
}

ValidatedPolarRequest validate_polar_window_request(const PolarWindowRequest& request) {
    ValidatedPolarRequest v;
    auto& d = v.diagnostics;
    if (request.contract_name != kPolarWindowRequestContractName) {
        d.push_back(SessionDiagnostic::error_owned("polar_window_request_contract_name",
                                                   "Expected " + std::string(kPolarWindowRequestContractName) +
                                                       ", got " + request.contract_name));
    }
    if (request.contract_version != kPolarWindowRequestContractVersion) {
        d.push_back(SessionDiagnostic::error_owned(
            "polar_window_request_contract_version",
            "Expected Polar request version 2, got " + std::to_string(request.contract_version)));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        d.push_back(SessionDiagnostic::error_owned("polar_window_fleet_role_scope", std::string(scope.error())));
    }
    // The wind angle is checked but not copied into the result; the payload code reads it from the
    // request. Any finite value will do, since the angles are folded after the subtraction.
    if (!std::isfinite(request.wind_angle_deg)) {
        d.push_back(SessionDiagnostic::error("polar_window_wind_angle", "Polar wind angle must be finite"));
    }
    // Has to be reported here, because a NaN would pass through the comparison and the clamp
    // further down unchanged.
    if (!std::isfinite(request.render_cadence_hz)) {
        d.push_back(SessionDiagnostic::error("polar_window_render_cadence", "Polar render cadence must be finite"));
    }
    if (!std::isfinite(request.low_speed_cutoff_percent)) {
        d.push_back(
            SessionDiagnostic::error("polar_window_low_speed_cutoff", "Polar low-speed cutoff must be finite"));
    }
    const auto unit = parse_speed_unit_alias(request.speed_unit);
    if (!unit) d.push_back(SessionDiagnostic::error("polar_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    // Out of range is an error here, unlike the cadence and the cut-off, which are brought into
    // range without a diagnostic.
    if (request.max_points < kPolarMinPoints || request.max_points > kPolarMaxPoints) {
        d.push_back(SessionDiagnostic::error("polar_window_max_points",
                                             "Polar max points must be between 1000 and 200000"));
    }
    v.display_mode = text::trimmed_lower_ascii(request.display_mode);
    if (v.display_mode == "heatmap") {
        v.mode = PolarDisplayMode::heatmap;
    } else if (v.display_mode == "boat_heatmap") {
        v.mode = PolarDisplayMode::boat_heatmap;
    } else if (v.display_mode != "dots") {
        // An empty display mode ends here too. v.mode then keeps its default, dots.
        d.push_back(SessionDiagnostic::error("polar_window_display_mode",
                                             "Polar display mode must be dots, heatmap, or boat_heatmap"));
    }
    v.source = selection::parse_angle_source(request.angle_source);
    v.source_text = polar_angle_source_text(v.source);
    v.speed_unit = unit.value_or(SpeedUnit::kn);
    const double c = request.render_cadence_hz;
    // Zero or less turns the thinning by time off; a positive rate is brought into range, so 0.01
    // becomes 0.05 and 120 becomes 60.
    v.cadence_hz = c <= 0 ? 0 : std::clamp(c, 0.05, 60.0);
    v.max_points = std::clamp(request.max_points, kPolarMinPoints, kPolarMaxPoints);
    // A cut-off of 40 percent becomes 25, and a negative one becomes 0, which keeps every point.
    v.cutoff_percent = std::clamp(request.low_speed_cutoff_percent, 0.0, 25.0);
    return v;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of polar_request.hpp.
namespace tillerwise::core {
TW_JSON_CODECS(windows::PolarWindowRequest, read_text);
}  // namespace tillerwise::core
