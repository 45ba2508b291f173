/*
 * Describes what a caller may ask of the start window and how missing JSON fields are filled in.
 * JSON is decoded through the record contract, which supplies the defaults, and
 * validate_start_window_request then reports on the values as one set of diagnostics. Decoding and
 * checking are separate calls, so a decoded request still has to be validated.
 */
#pragma once
// The start window request ("TillerwiseStartWindowRequest" 1): its defaults, its value-tree
// decoder and its checks.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "model/fleet_roles.hpp"
#include "windows/display_units.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::windows {

inline constexpr std::string_view kStartWindowRequestContractName = "TillerwiseStartWindowRequest";
inline constexpr uint32_t kStartWindowRequestContractVersion = 1;

namespace start_window {
// "sog", "lineDistAtGun", "asc" and "true".
std::string default_metric_key();
std::string default_sort_key();
std::string default_sort_direction();
std::string default_bearing_reference();
}  // namespace start_window

// The defaults exist twice, as initializers here for requests built in code and in the record
// contract for decoded ones. Change both together, or the same omitted field will mean two things.
struct StartWindowRequest {
    // The name starts empty and the version at 0, matching neither constant above, so a request
    // built in code must set them.
    std::string contract_name;
    uint32_t contract_version = 0;
    double wind_angle_deg = 0.0;
    std::string value_metric_key = "sog";
    model::FleetRoleScope fleet_role_scope;
    std::string sort_key = "lineDistAtGun";
    std::string sort_direction = "asc";
    // Negative seconds lie before the gun: the defaults span the 10 seconds that end at it.
    double path_from_gun_seconds = -10.0;
    double path_to_gun_seconds = 0.0;
    uint64_t max_path_points = 20000;
    std::string speed_unit = "kn";
    std::string bearing_reference = "true";
    // Empty means that no fallback was given, which is different from a time of 0.
    std::optional<double> fallback_start_time_ms;
    friend bool operator==(const StartWindowRequest&, const StartWindowRequest&) = default;
};

// Every check in order, each failure one error; nothing when the request passes.
std::optional<diagnostics::SessionDiagnostics> validate_start_window_request(const StartWindowRequest& request);

// An object in the object form, an array in the array form; anything else fails.
Result<StartWindowRequest, std::string> deserialize_start_window_request_value(json::Value value);

}  // namespace tillerwise::core::windows

// contractName, contractVersion and windAngleDeg carry no default. String defaults are passed as
// functions because a function pointer is a constant that fits a constexpr tuple.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::windows::StartWindowRequest> {
    using R = tillerwise::core::windows::StartWindowRequest;
    static constexpr std::string_view name = "StartWindowRequest";
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("windAngleDeg", &R::wind_angle_deg),
        json::field("valueMetricKey", &R::value_metric_key)
            .defaulted_by(&tillerwise::core::windows::start_window::default_metric_key),
        json::field("fleetRoleScope", &R::fleet_role_scope).defaulted(),
        json::field("sortKey", &R::sort_key).defaulted_by(&tillerwise::core::windows::start_window::default_sort_key),
        json::field("sortDirection", &R::sort_direction)
            .defaulted_by(&tillerwise::core::windows::start_window::default_sort_direction),
        json::field("pathFromGunSeconds", &R::path_from_gun_seconds).defaulted(-10.0),
        json::field("pathToGunSeconds", &R::path_to_gun_seconds).defaulted(0.0),
        json::field("maxPathPoints", &R::max_path_points).defaulted(uint64_t{20000}).usize(),
        json::field("speedUnit", &R::speed_unit)
            .defaulted_by(&tillerwise::core::windows::display_units::default_speed_unit),
        json::field("bearingReference", &R::bearing_reference)
            .defaulted_by(&tillerwise::core::windows::start_window::default_bearing_reference),
        json::field("fallbackStartTimeMs", &R::fallback_start_time_ms).defaulted());
};
// Declares reading only; start_window_request_codecs.cpp must list the same operations.
TW_JSON_CODECS_EXTERN(tillerwise::core::windows::StartWindowRequest, read_text, read_value);
