/*
 * Holds the shapes a graph request passes through: the record read from JSON, the limits it is
 * checked against, and the normalised result handed to the payload computation. The JSON contracts
 * bind the page's field names to the struct members and declare the value of some fields that are
 * left out. Several defaults are written both there and as member initialisers, so a change to one
 * needs the same change in the other.
 */
#pragma once
// The graph window request ("TillerwiseGraphWindowRequest" 1), its analysis-marker options and
// its validation into the normalised values the payload computation uses.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "model/reads/metric_aggregate.hpp"
#include "portable_state/snapshot.hpp"
#include "windows/chart_window/graph_smoothing.hpp"
#include "windows/display_units.hpp"
#include "windows/maneuver_sailgp_filter.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kGraphWindowRequestContractName = "TillerwiseGraphWindowRequest";
// Compared for equality, so a request with any other number is refused. The validator's error text
// spells the version out and has to change with it.
inline constexpr uint32_t kGraphWindowRequestContractVersion = 1;
// Applied after normalising and removing repeats, so 20 keys that reduce to 16 pass. The number is
// repeated in the validator's error text.
inline constexpr std::size_t kGraphMaxPanes = 16;
// Both limits are themselves accepted. They bound the point budget of the whole payload, shared by
// all panes and logs, not the points of one series.
inline constexpr uint64_t kGraphMinPoints = 1000;
inline constexpr uint64_t kGraphMaxPoints = 500000;

struct GraphSmoothingConfiguration {
    // At 0 the points are packed without smoothing.
    double window_seconds = 0;
    friend bool operator==(const GraphSmoothingConfiguration&, const GraphSmoothingConfiguration&) = default;
};

// A span of time in milliseconds, used both as the time range of a computed payload and as a
// selected range within one log.
struct GraphTimeDomain {
    double start_ms = 0;
    double end_ms = 0;
    friend bool operator==(const GraphTimeDomain&, const GraphTimeDomain&) = default;
};

// One log as the page holds it.
using GraphMarkerSelectionLog = model::MetricAggregateSelectionLog;

// When a request carries these options, prepare_graph_window_payload hands it to the marker
// computation and builds no metric series.
struct GraphAnalysisMarkerOptions {
    portable_state::RevisionSnapshot revisions;
    std::vector<GraphMarkerSelectionLog> logs;
    double from_ts_ms = 0;
    double to_ts_ms = 0;
    std::string maneuver_type = graph_window::marker_all_types();
    bool gybe_enabled = true;
    std::string label_metric_mode = graph_window::marker_label_mode();
    ManeuverSailGpFilterConfig sail_gp_filter;
    bool include_maneuvers = true;
    bool include_leg_changes = true;
    std::map<std::string, std::vector<GraphTimeDomain>> selected_ts_ranges_by_log_id;
    friend bool operator==(const GraphAnalysisMarkerOptions&, const GraphAnalysisMarkerOptions&) = default;
};

// A record built in code starts with an empty contract name and version 0, both of which
// validation refuses, so they have to be set. It also needs at least one metric key or the marker
// options.
struct GraphWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<std::string> metric_keys;
    std::optional<GraphAnalysisMarkerOptions> analysis_marker_options;
    // A key that is missing here counts as scale 1. For the metric panes the scale goes into the
    // choice of axis ticks and does not change the packed values.
    std::map<std::string, double> metric_display_scales;
    GraphSmoothingConfiguration smoothing;
    model::FleetRoleScope fleet_role_scope;
    uint64_t max_points = 80000;
    uint64_t axis_tick_count = 6;
    // Left empty, the staleness check is skipped; filled in, it has to equal the session's current
    // model revision. The selection revision below works the same way.
    std::optional<uint64_t> session_revision;
    std::optional<uint64_t> selection_revision;
    std::string bearing_reference = "true";
    std::string speed_unit = "kn";
    friend bool operator==(const GraphWindowRequest&, const GraphWindowRequest&) = default;
};

// The values are fit for use only while diagnostics is empty. After a failed check speed_unit can
// read kn for a unit that was not recognised, and bearing_reference can hold the rejected text.
struct ValidatedGraphRequest {
    std::vector<std::string> metric_keys;
    std::string bearing_reference;
    std::string speed_unit;
    uint64_t max_points = 0;
    uint64_t tick_count = 0;
    diagnostics::SessionDiagnostics diagnostics;
};

// Every check, in order; each failure adds one error diagnostic.
ValidatedGraphRequest validate_graph_window_request(const model::CoreSession& session,
                                                    const GraphWindowRequest& request);

// Normalised, non-empty keys without repeats, in request order.
std::vector<std::string> normalized_unique_metric_keys(const std::vector<std::string>& keys);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::GraphSmoothingConfiguration> {
    using R = windows::GraphSmoothingConfiguration;
    static constexpr std::string_view name = "GraphSmoothingConfiguration";
    static constexpr auto fields = std::make_tuple(json::field("windowSeconds", &R::window_seconds).defaulted(0.0));
};

template <>
struct json::RecordContract<windows::GraphTimeDomain> {
    using R = windows::GraphTimeDomain;
    static constexpr std::string_view name = "GraphTimeDomain";
    static constexpr auto fields =
        std::make_tuple(json::field("startMs", &R::start_ms), json::field("endMs", &R::end_ms));
};

// The revisions, logs and time bounds have no default declared here, while the gybe, manoeuvre and
// leg change switches default to on.
template <>
struct json::RecordContract<windows::GraphAnalysisMarkerOptions> {
    using R = windows::GraphAnalysisMarkerOptions;
    static constexpr std::string_view name = "GraphAnalysisMarkerOptions";
    static constexpr auto fields = std::make_tuple(
        json::field("revisions", &R::revisions), json::field("logs", &R::logs),
        json::field("fromTsMs", &R::from_ts_ms), json::field("toTsMs", &R::to_ts_ms),
        json::field("maneuverType", &R::maneuver_type).defaulted_by(&windows::graph_window::marker_all_types),
        json::field("gybeEnabled", &R::gybe_enabled).defaulted(true),
        json::field("labelMetricMode", &R::label_metric_mode).defaulted_by(&windows::graph_window::marker_label_mode),
        json::field("sailGpFilter", &R::sail_gp_filter).defaulted(),
        json::field("includeManeuvers", &R::include_maneuvers).defaulted(true),
        json::field("includeLegChanges", &R::include_leg_changes).defaulted(true),
        json::field("selectedTsRangesByLogId", &R::selected_ts_ranges_by_log_id).defaulted());
};

// The contract name, contract version and metric keys carry no default. An empty list of keys is
// still refused by the validator unless marker options come with it.
template <>
struct json::RecordContract<windows::GraphWindowRequest> {
    using R = windows::GraphWindowRequest;
    static constexpr std::string_view name = "GraphWindowRequest";
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("metricKeys", &R::metric_keys), json::field("analysisMarkerOptions", &R::analysis_marker_options).defaulted(),
        json::field("metricDisplayScales", &R::metric_display_scales).defaulted(),
        json::field("smoothing", &R::smoothing).defaulted(), json::field("fleetRoleScope", &R::fleet_role_scope).defaulted(),
        json::field("maxPoints", &R::max_points).defaulted(uint64_t{80000}),
        json::field("axisTickCount", &R::axis_tick_count).defaulted(uint64_t{6}),
        json::field("sessionRevision", &R::session_revision).defaulted(),
        json::field("selectionRevision", &R::selection_revision).defaulted(),
        json::field("bearingReference", &R::bearing_reference).defaulted_by(&windows::graph_window::default_bearing_reference),
        json::field("speedUnit", &R::speed_unit).defaulted_by(&windows::display_units::default_speed_unit));
};
// Pairs with the TW_JSON_CODECS line in graph_request.cpp; both have to name the same record and
// the same codec.
TW_JSON_CODECS_EXTERN(windows::GraphWindowRequest, read_text);

}  // namespace tillerwise::core
