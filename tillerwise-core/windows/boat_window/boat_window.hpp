/*
 * Declares what goes into and comes out of the boat window preparation, and how those records map
 * to JSON. A request is decoded, handed with the session to the payload function and answered with
 * rows plus chart data or with a list of diagnostics. The structs carry the values and the record
 * contracts at the end name them in the JSON text, so a new field has to be added in both places
 * to travel. Codecs are declared for reading requests and writing payloads.
 */
#pragma once
// The boat window: each open log's mean heel, pitch, true wind angle, speed over ground and
// velocity made good over the selection, and the chart preparation (pitch ticks, heel guide
// range, camera bounds) from the embedded boat policy.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/display_units.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// The payload function checks a request's contract_name against this one.
inline constexpr std::string_view kBoatWindowRequestContractName = "TillerwiseBoatWindowRequest";
inline constexpr std::string_view kBoatWindowPayloadContractName = "TillerwiseBoatWindowPayload";

// wind_angle_deg has to be finite and speed_unit a known alias, or the payload function answers
// with errors instead of rows.
struct BoatWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    double wind_angle_deg = 0.0;
    model::FleetRoleScope fleet_role_scope;
    std::string speed_unit = "kn";
    friend bool operator==(const BoatWindowRequest&, const BoatWindowRequest&) = default;
};

// One log's means over the selected rows. An optional mean is unset when the log has no usable
// column for it or the mean is not finite, which keeps it apart from a true zero.
struct BoatWindowRow {
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    std::optional<int32_t> boat_number;
    std::string sailing_class;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t fleet_role_order = 0;
    std::optional<double> avg_heel_deg;
    std::optional<double> avg_pitch_deg;
    std::optional<double> avg_atw_deg;
    // This and avg_vmg_kn hold the unit named by the payload's speed_units, which is knots just
    // when that was requested.
    std::optional<double> avg_sog_kn;
    std::optional<double> avg_vmg_kn;
};

// Geometry worked out from all rows together. Bounds are ordered x minimum, x maximum, y minimum,
// y maximum; the ends of the heel range lie on multiples of the guide step, such as -20 to 40 for
// a step of 10.
struct BoatChartPreparation {
    std::array<double, 4> pitch_bounds{};
    std::array<double, 4> heel_bounds{};
    std::vector<double> pitch_ticks;
    double heel_minimum_deg = 0.0;
    double heel_maximum_deg = 0.0;
    double heel_guide_step_deg = 0.0;
};

// The revisions copy the session's and the role scope's counters at the time of preparation, so a
// holder can compare them with current ones to see whether the payload is still up to date.
struct BoatWindowPayload {
    std::string contract_name{kBoatWindowPayloadContractName};
    uint32_t contract_version = 1;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    double wind_angle_deg = 0.0;
    // The label kn, km/h or m/s, not the alias that the request used.
    std::string speed_units;
    std::vector<BoatWindowRow> rows;
    BoatChartPreparation chart_preparation;
    diagnostics::SessionDiagnostics diagnostics;
};

// The embedded boat policy document, parsed once (a document that does not parse stops the
// process: it is fixed at build time).
std::string_view boat_policy_document();
// The reference points to one object that lives until the process ends, so it can be kept.
const json::Value& boat_policy();

// Every request check (each failure one error), then the rows and the chart preparation.
Result<BoatWindowPayload, diagnostics::SessionDiagnostics> prepare_boat_window_payload(
    model::CoreSession& session, const BoatWindowRequest& request);

// The pitch ticks, heel range and camera bounds of the rows.
BoatChartPreparation prepare_boat_chart(const std::vector<BoatWindowRow>& rows);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

// fleetRoleScope and speedUnit have defaults for a text that leaves them out; the other three
// carry none.
template <>
struct RecordContract<windows::BoatWindowRequest> {
    using T = windows::BoatWindowRequest;
    static constexpr std::string_view name = "BoatWindowRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("windAngleDeg", &T::wind_angle_deg), field("fleetRoleScope", &T::fleet_role_scope).defaulted(),
        field("speedUnit", &T::speed_unit).defaulted_by(&windows::display_units::default_speed_unit));
};
TW_JSON_CODECS_EXTERN(windows::BoatWindowRequest, read_text);

// Has no codec declaration of its own, since rows are written as part of a payload.
template <>
struct RecordContract<windows::BoatWindowRow> {
    using T = windows::BoatWindowRow;
    static constexpr std::string_view name = "BoatWindowRow";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("logHandle", &T::log_handle), field("title", &T::title),
        field("teamName", &T::team_name), field("boatNumber", &T::boat_number), field("sailingClass", &T::sailing_class),
        field("fleetRole", &T::fleet_role), field("fleetRoleOrder", &T::fleet_role_order),
        field("avgHeelDeg", &T::avg_heel_deg), field("avgPitchDeg", &T::avg_pitch_deg),
        field("avgAtwDeg", &T::avg_atw_deg), field("avgSogKn", &T::avg_sog_kn), field("avgVmgKn", &T::avg_vmg_kn));
};

template <>
struct RecordContract<windows::BoatChartPreparation> {
    using T = windows::BoatChartPreparation;
    static constexpr std::string_view name = "BoatChartPreparation";
    static constexpr auto fields = std::make_tuple(
        field("pitchBounds", &T::pitch_bounds), field("heelBounds", &T::heel_bounds),
        field("pitchTicks", &T::pitch_ticks), field("heelMinimumDeg", &T::heel_minimum_deg),
        field("heelMaximumDeg", &T::heel_maximum_deg), field("heelGuideStepDeg", &T::heel_guide_step_deg));
};

template <>
struct RecordContract<windows::BoatWindowPayload> {
    using T = windows::BoatWindowPayload;
    static constexpr std::string_view name = "BoatWindowPayload";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("selectionRevision", &T::selection_revision),
        field("fleetRoleRevision", &T::fleet_role_revision), field("windAngleDeg", &T::wind_angle_deg),
        field("speedUnits", &T::speed_units), field("rows", &T::rows),
        field("chartPreparation", &T::chart_preparation), field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::BoatWindowPayload, write_text);

}  // namespace tillerwise::core::json
