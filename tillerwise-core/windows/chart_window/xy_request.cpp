/*
 * Checks a raw XY request and turns it into normalised values, collecting the problems it finds
 * instead of stopping at the first. Replacement values are filled in even where a check fails, so
 * an empty diagnostics list is what tells the caller that the result reflects the request.
 */
#include "windows/chart_window/xy_request.hpp"

#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

ValidatedXyRequest validate_xy_window_request(const XyWindowRequest& request) {
    ValidatedXyRequest v;
    auto& d = v.diagnostics;
    if (request.contract_name != kXyWindowRequestContractName) {
        d.push_back(SessionDiagnostic::error_owned(
            "xy_window_request_contract_name",
            "Expected " + std::string(kXyWindowRequestContractName) + ", got " + request.contract_name));
    }
    if (request.contract_version != kXyWindowRequestContractVersion) {
        d.push_back(SessionDiagnostic::error_owned("xy_window_request_contract_version",
                                                   "Expected XY request version 2, got " +
                                                       std::to_string(request.contract_version)));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        d.push_back(SessionDiagnostic::error_owned("xy_window_fleet_role_scope", std::string(scope.error())));
    }
    // Case and outer blanks are dropped first, so " Heatmap " is accepted. An unknown word leaves
    // the mode at its dots default and adds an error.
    v.display_mode = text::trimmed_lower_ascii(request.display_mode);
    if (v.display_mode == "heatmap") {
        v.mode = XyDisplayMode::heatmap;
    } else if (v.display_mode == "boat_heatmap") {
        v.mode = XyDisplayMode::boat_heatmap;
    } else if (v.display_mode != "dots") {
        d.push_back(SessionDiagnostic::error("xy_window_display_mode",
                                             "XY display mode must be dots, heatmap, or boat_heatmap"));
    }
    v.x_key = normalize_metric_key(request.x_metric_key);
    v.y_key = normalize_metric_key(request.y_metric_key);
    // Emptiness is tested after normalising, so a key that normalises to nothing is refused too.
    if (v.x_key.empty() || v.y_key.empty()) {
        d.push_back(
            SessionDiagnostic::error("xy_window_metric_keys", "XY window requires non-empty X and Y metric keys"));
    }
    const double cadence = request.render_cadence_hz;
    if (!std::isfinite(cadence)) {
        d.push_back(SessionDiagnostic::error("xy_window_render_cadence", "XY render cadence must be finite"));
    } else {
        // Zero or less becomes 0, which turns thinning off; other rates are held to the range, so
        // 0.01 becomes 0.05 and 100 becomes 60. A non-finite rate leaves the field at 0.
        v.cadence_hz = cadence <= 0 ? 0.0 : std::clamp(cadence, 0.05, 60.0);
    }
    if (request.max_points < kXyMinPoints || request.max_points > kXyMaxPoints) {
        d.push_back(SessionDiagnostic::error("xy_window_max_points", "XY max points must be between 1000 and 200000"));
    }
    // Clamping does not hide the error above: 500 is reported and also stored as 1000.
    v.max_points = std::clamp(request.max_points, kXyMinPoints, kXyMaxPoints);
    const auto unit = parse_speed_unit_alias(request.speed_unit);
    if (!unit) d.push_back(SessionDiagnostic::error("xy_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    // An unknown unit falls back to knots only to keep the field filled; its diagnostic already
    // marks the request as failed.
    v.speed_unit = std::string(speed_unit_name(unit.value_or(SpeedUnit::kn)));
    v.bearing_reference = text::trimmed_lower_ascii(request.bearing_reference);
    if (v.bearing_reference != "true" && v.bearing_reference != "magnetic") {
        d.push_back(SessionDiagnostic::error("xy_window_bearing_reference",
                                             "XY bearing reference must be true or magnetic"));
    }
    return v;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of xy_request.hpp.
namespace tillerwise::core {
// Only the reading codecs are built here; the list must match the extern declaration in the
// header.
TW_JSON_CODECS(windows::XyWindowRequest, read_text, read_value);
}  // namespace tillerwise::core
