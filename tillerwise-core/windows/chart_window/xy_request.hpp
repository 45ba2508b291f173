/*
 * Describes the XY request as it is read from JSON and the checked form that the computation works
 * from. The JSON contract maps camel-case field names to the request's members and supplies
 * defaults for the optional ones; validation then fills the second record, with any errors beside
 * the values.
 */
#pragma once
// The XY window request ("TillerwiseXyWindowRequest" 2) and its validation into the normalised
// values the payload computation uses.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/fleet_roles.hpp"
#include "windows/chart_window/graph_smoothing.hpp"
#include "windows/display_units.hpp"

#include <cstdint>
#include <string>

namespace tillerwise::core::windows {

inline constexpr std::string_view kXyWindowRequestContractName = "TillerwiseXyWindowRequest";
inline constexpr uint32_t kXyWindowRequestContractVersion = 2;
// Both limits are inclusive. They bound the number of points packed in dots mode, not the rows
// read from the logs.
inline constexpr uint64_t kXyMinPoints = 1000;
inline constexpr uint64_t kXyMaxPoints = 200000;

namespace xy_window {
using display_units::default_display_mode;
using graph_window::default_bearing_reference;
}  // namespace xy_window

enum class XyDisplayMode : uint8_t { dots, heatmap, boat_heatmap };

struct XyWindowRequest {
    std::string contract_name;
    // The default of 0 does not pass validation, so a request built in code must set the version,
    // and the contract name, explicitly.
    uint32_t contract_version = 0;
    std::string x_metric_key;
    std::string y_metric_key;
    // The scales go to the axis tick computation; they do not multiply the plotted values.
    double x_display_scale = 1.0;
    double y_display_scale = 1.0;
    std::string display_mode = "dots";
    double render_cadence_hz = 2.0;
    uint64_t max_points = 60000;
    model::FleetRoleScope fleet_role_scope;
    std::string speed_unit = "kn";
    std::string bearing_reference = "true";
    friend bool operator==(const XyWindowRequest&, const XyWindowRequest&) = default;
};

// Use the values only when the diagnostics are empty, since a failed check may leave a default or
// a substitute in its field.
struct ValidatedXyRequest {
    std::string x_key;
    std::string y_key;
    XyDisplayMode mode = XyDisplayMode::dots;
    std::string display_mode;
    double cadence_hz = 0;  // 0: no thinning
    uint64_t max_points = 0;
    std::string speed_unit;
    std::string bearing_reference;
    diagnostics::SessionDiagnostics diagnostics;
};

// Every check, in order; each failure adds one error diagnostic.
ValidatedXyRequest validate_xy_window_request(const XyWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::XyWindowRequest> {
    using R = windows::XyWindowRequest;
    static constexpr std::string_view name = "XyWindowRequest";
    // The defaults here repeat the member initialisers of the request, so a change to one needs
    // the same change in the other. The contract name, the version and both metric keys are
    // declared without a default.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("xMetricKey", &R::x_metric_key), json::field("yMetricKey", &R::y_metric_key),
        json::field("xDisplayScale", &R::x_display_scale).defaulted(1.0),
        json::field("yDisplayScale", &R::y_display_scale).defaulted(1.0),
        json::field("displayMode", &R::display_mode).defaulted_by(&windows::xy_window::default_display_mode),
        json::field("renderCadenceHz", &R::render_cadence_hz).defaulted(2.0),
        json::field("maxPoints", &R::max_points).defaulted(uint64_t{60000}).usize(),
        json::field("fleetRoleScope", &R::fleet_role_scope).defaulted(),
        json::field("speedUnit", &R::speed_unit).defaulted_by(&windows::display_units::default_speed_unit),
        json::field("bearingReference", &R::bearing_reference)
            .defaulted_by(&windows::xy_window::default_bearing_reference));
};
TW_JSON_CODECS_EXTERN(windows::XyWindowRequest, read_text, read_value);

}  // namespace tillerwise::core
