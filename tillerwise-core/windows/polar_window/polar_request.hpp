/*
 * Defines the request for a polar window as it comes in from JSON, and the normalised form that
 * the computation reads. A request is first read through its record contract, which supplies
 * defaults for most absent keys, and then passed to the validation, which collects its problems in
 * the diagnostics of the normalised form. That form may be used once its diagnostics are empty.
 */
#pragma once
// The polar window request ("TillerwisePolarWindowRequest" 2) and its validation into the
// normalised values the payload computation uses.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/fleet_roles.hpp"
#include "model/metric_display.hpp"
#include "selection/angle_source.hpp"
#include "windows/display_units.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tillerwise::core::windows {

namespace polar_window {
// "dots": the display mode of a request without one.
using display_units::default_display_mode;
}  // namespace polar_window

inline constexpr std::string_view kPolarWindowRequestContractName = "TillerwisePolarWindowRequest";
inline constexpr uint32_t kPolarWindowRequestContractVersion = 2;
inline constexpr uint64_t kPolarMinPoints = 1000;
inline constexpr uint64_t kPolarMaxPoints = 200000;

// The initial contract name and version do not pass validation, so code that builds a request
// directly has to set both. The other initial values repeat the defaults of the JSON contract
// below and have to change together with them.
struct PolarWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string angle_source;
    std::string display_mode = polar_window::default_display_mode();
    // Degrees, subtracted from course and heading sources; it has no effect on the angles of a
    // metric source.
    double wind_angle_deg = 0;
    double render_cadence_hz = 2.0;
    uint64_t max_points = 60000;
    // Percent of the highest speed among the kept points of all visible logs, not of each log by
    // itself.
    double low_speed_cutoff_percent = 5.0;
    model::FleetRoleScope fleet_role_scope;
    bool target_dots_enabled = false;
    // Handed to the target lookup of each log, when target dots are in use.
    std::optional<std::string> target_fallback_file_name;
    std::string speed_unit = display_units::default_speed_unit();
    friend bool operator==(const PolarWindowRequest&, const PolarWindowRequest&) = default;
};

enum class PolarDisplayMode : uint8_t { dots, heatmap, boat_heatmap };

// The wind angle, the role scope and the target options are not repeated here; the computation
// takes them from the request itself.
struct ValidatedPolarRequest {
    selection::PolarAngleSource source;
    std::string source_text;   // "atw", "metric:<key>" or "heading:<key>"
    std::string display_mode;  // trimmed and lower-cased
    // Says the same as display_mode once validation has passed: code branches on this one, while
    // the text goes back out in the payload.
    PolarDisplayMode mode = PolarDisplayMode::dots;
    model::SpeedUnit speed_unit = model::SpeedUnit::kn;
    double cadence_hz = 0;        // 0 (off) or 0.05 to 60
    uint64_t max_points = 0;      // 1000 to 200000
    double cutoff_percent = 0;    // 0 to 25
    // Empty means that the request may be used.
    diagnostics::SessionDiagnostics diagnostics;
};

// Every check, in order; each failure adds one error diagnostic.
ValidatedPolarRequest validate_polar_window_request(const PolarWindowRequest& request);

// The canonical text of an angle source.
std::string polar_angle_source_text(const selection::PolarAngleSource& source);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::PolarWindowRequest> {
    using R = windows::PolarWindowRequest;
    static constexpr std::string_view name = "PolarWindowRequest";
    // The contract name, the contract version and the wind angle have no default here, unlike the
    // other keys.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("angleSource", &R::angle_source).defaulted(),
        json::field("displayMode", &R::display_mode).defaulted_by(&windows::polar_window::default_display_mode),
        json::field("windAngleDeg", &R::wind_angle_deg),
        json::field("renderCadenceHz", &R::render_cadence_hz).defaulted(2.0),
        json::field("maxPoints", &R::max_points).defaulted(uint64_t{60000}).usize(),
        json::field("lowSpeedCutoffPercent", &R::low_speed_cutoff_percent).defaulted(5.0),
        json::field("fleetRoleScope", &R::fleet_role_scope).defaulted(),
        json::field("targetDotsEnabled", &R::target_dots_enabled).defaulted(false),
        json::field("targetFallbackFileName", &R::target_fallback_file_name).defaulted(),
        json::field("speedUnit", &R::speed_unit).defaulted_by(&windows::display_units::default_speed_unit));
};
TW_JSON_CODECS_EXTERN(windows::PolarWindowRequest, read_text);

}  // namespace tillerwise::core
