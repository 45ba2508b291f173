/*
 * Holds the value types of one graph window answer and the tables that tie their members to JSON
 * keys. GraphWindowPayload is the root and owns the panes, logs, segments and marker lists;
 * segments and chart markers name their log by index, whereas analysis markers carry the log's id.
 * GraphWindowResult pairs that record with the raw point bytes, which travel outside the JSON. A
 * new member therefore needs two edits: the struct and its field table.
 */
#pragma once
// The graph window payload ("TillerwiseGraphWindowPayload" 1): the metadata record written as
// JSON and the packed points it describes (8 bytes a point: f32 seconds since the origin, f32
// display value, little-endian), and the session operation that computes it.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "windows/chart_window/graph_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

// The name and version are the payload's default values and are written into the JSON, so changing
// either one changes what readers receive.
inline constexpr std::string_view kGraphWindowPayloadContractName = "TillerwiseGraphWindowPayload";
inline constexpr uint32_t kGraphWindowPayloadContractVersion = 1;
// With this stride, 100 points take 800 bytes, and point n starts at byte 8 * n.
inline constexpr uint64_t kGraphPackedPointStrideBytes = 8;

// A default state reports "ready" with no code or message; the analysis-marker mode returns it
// unchanged.
struct GraphWindowState {
    std::string kind = "ready";
    std::optional<std::string> code;
    std::optional<std::string> message;
    friend bool operator==(const GraphWindowState&, const GraphWindowState&) = default;
};

// A new pane starts as unavailable, so code that fills one has to set the flag itself.
struct GraphPaneDescriptor {
    std::string metric_key;
    std::vector<std::string> resolved_metric_keys;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    std::string point_mode;
    bool absolute = false;
    bool is_bearing = false;
    bool available = false;
    // The default range has a width of 1, so scaling by maximum minus minimum does not divide by
    // zero before real limits are set.
    double minimum = 0;
    double maximum = 1;
    std::vector<double> ticks;
    std::optional<std::string> unavailable_reason;
    friend bool operator==(const GraphPaneDescriptor&, const GraphPaneDescriptor&) = default;
};

// Describes one log of the window. In marker mode the entries follow the request's order with
// hidden logs left out.
struct GraphWindowLogDescriptor {
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    // Absent when the log has no boat number or a negative one, which keeps a missing number
    // distinct from boat 0.
    std::optional<uint32_t> boat_number;
    // In marker mode this is the log's index modulo 20, so it is a repeating slot and not a unique
    // key.
    uint32_t color_slot = 0;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t fleet_role_order = 0;
    friend bool operator==(const GraphWindowLogDescriptor&, const GraphWindowLogDescriptor&) = default;
};

// Ties a run of points to one pane and one log. The source count is held apart from the point
// count, so the two can differ.
struct GraphSegmentDescriptor {
    uint64_t pane_index = 0;
    uint64_t log_index = 0;
    uint64_t point_offset = 0;
    uint64_t point_count = 0;
    uint64_t source_point_count = 0;
    friend bool operator==(const GraphSegmentDescriptor&, const GraphSegmentDescriptor&) = default;
};

// Carries only a position and a time; the leg numbers on either side of the change are not kept.
struct GraphLegChangeMarker {
    uint64_t log_index = 0;
    double timestamp_ms = 0;
    friend bool operator==(const GraphLegChangeMarker&, const GraphLegChangeMarker&) = default;
};

// The type is the lowercase word "tack" or "gybe", as the collector accepts nothing else.
struct GraphManeuverMarker {
    uint64_t log_index = 0;
    double timestamp_ms = 0;
    std::string maneuver_type;
    // The labels are whole numbers rounded from the event's values: 12.5 becomes 13. An absent
    // label means that the value was missing or not a finite number, which is different from a
    // label of 0.
    std::optional<int64_t> updist_label;
    std::optional<int64_t> loss_label;
    friend bool operator==(const GraphManeuverMarker&, const GraphManeuverMarker&) = default;
};

struct GraphStartEventMarker {
    std::string event_id;
    std::string event_type;
    double timestamp_ms = 0;
    // True when one of the start or finish slots in the effective line selection refers to this
    // observation.
    bool active = false;
    friend bool operator==(const GraphStartEventMarker&, const GraphStartEventMarker&) = default;
};

// One marker of the analysis mode. A "rounding" marker fills just the id, log id, time and kind; a
// "maneuver" marker also has its type and may have labels.
struct GraphAnalysisMarker {
    std::string id;
    std::string log_id;
    double timestamp_ms = 0;
    std::string kind;
    // Holds the same number as the loss label when the request's label mode is "loss", and
    // otherwise the same number as the updist label.
    std::optional<int64_t> label;
    std::optional<std::string> maneuver_type;
    std::optional<int64_t> updist_label;
    std::optional<int64_t> loss_label;
    friend bool operator==(const GraphAnalysisMarker&, const GraphAnalysisMarker&) = default;
};

// The defaults describe a valid payload without points, so the marker mode can leave panes,
// segments, counts and byte length untouched.
struct GraphWindowPayload {
    std::string contract_name{kGraphWindowPayloadContractName};
    uint32_t contract_version = kGraphWindowPayloadContractVersion;
    uint64_t session_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    GraphWindowState state;
    // Point times are stored relative to this origin because a 32-bit float is too coarse for
    // epoch milliseconds: near 1.7e12 neighbouring floats lie 131072 ms apart. An hour after the
    // origin, at 3600 seconds, the step is below a quarter of a millisecond. The marker times are
    // doubles and need no origin.
    std::optional<double> epoch_origin_ms;
    std::optional<GraphTimeDomain> selected_time_domain;
    GraphSmoothingConfiguration smoothing;
    std::string speed_unit = "kn";
    uint64_t max_points = 0;
    uint64_t source_point_count = 0;
    uint64_t output_point_count = 0;
    uint64_t packed_point_stride_bytes = kGraphPackedPointStrideBytes;
    uint64_t packed_byte_length = 0;
    std::vector<GraphPaneDescriptor> panes;
    std::vector<GraphWindowLogDescriptor> logs;
    std::vector<GraphSegmentDescriptor> segments;
    std::vector<GraphLegChangeMarker> leg_change_markers;
    std::vector<GraphManeuverMarker> maneuver_markers;
    std::vector<GraphStartEventMarker> start_event_markers;
    // Optional, so that an unset list and an empty one stay different: the first means no marker
    // answer, the second a marker answer that found nothing.
    std::optional<std::vector<GraphAnalysisMarker>> analysis_markers;
    diagnostics::SessionDiagnostics diagnostics;
    // A defaulted comparison needs an equality operator for each member type, which is why the
    // nested records declare their own. Doubles are compared exactly, and a NaN would make a
    // payload unequal to itself.
    friend bool operator==(const GraphWindowPayload&, const GraphWindowPayload&) = default;
};

// The byte vector is not part of the payload's equality or of its JSON. In marker mode it stays
// empty, matching a packed byte length of 0.
struct GraphWindowResult {
    GraphWindowPayload payload;
    std::vector<uint8_t> packed;
};

// The whole graph window operation: validation, then the analysis-marker mode or the chart.
// Its only change to the session is the hydration of deferred columns.
Result<GraphWindowResult, diagnostics::SessionDiagnostics> prepare_graph_window_payload(
    model::CoreSession& session, const GraphWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

// C++ allows a template to be specialised only in a namespace that encloses it. The windows
// namespace does not enclose json, so it is closed first and the types are named through windows.
template <>
struct json::RecordContract<windows::GraphWindowState> {
    using R = windows::GraphWindowState;
    static constexpr std::string_view name = "GraphWindowState";
    // Each entry binds a JSON key to a member pointer. Renaming a member breaks the build here but
    // leaves the JSON alone, while editing a key string changes the JSON without a compile error.
    static constexpr auto fields = std::make_tuple(json::field("kind", &R::kind), json::field("code", &R::code),
                                                   json::field("message", &R::message));
};

template <>
struct json::RecordContract<windows::GraphPaneDescriptor> {
    using R = windows::GraphPaneDescriptor;
    static constexpr std::string_view name = "GraphPaneDescriptor";
    // Keys are the member names in camel case, so metric_key becomes "metricKey"; the tables below
    // follow the same pattern.
    static constexpr auto fields = std::make_tuple(
        json::field("metricKey", &R::metric_key), json::field("resolvedMetricKeys", &R::resolved_metric_keys),
        json::field("label", &R::label), json::field("abbreviation", &R::abbreviation), json::field("units", &R::units),
        json::field("digits", &R::digits), json::field("pointMode", &R::point_mode),
        json::field("absolute", &R::absolute), json::field("isBearing", &R::is_bearing),
        json::field("available", &R::available), json::field("minimum", &R::minimum),
        json::field("maximum", &R::maximum), json::field("ticks", &R::ticks),
        json::field("unavailableReason", &R::unavailable_reason));
};

template <>
struct json::RecordContract<windows::GraphWindowLogDescriptor> {
    using R = windows::GraphWindowLogDescriptor;
    static constexpr std::string_view name = "GraphWindowLogDescriptor";
    // The fleet role is an enum, so it depends on a JSON conversion of its own, unlike the plain
    // numbers and texts beside it.
    static constexpr auto fields = std::make_tuple(
        json::field("logId", &R::log_id), json::field("logHandle", &R::log_handle), json::field("title", &R::title),
        json::field("teamName", &R::team_name), json::field("boatNumber", &R::boat_number),
        json::field("colorSlot", &R::color_slot), json::field("fleetRole", &R::fleet_role),
        json::field("fleetRoleOrder", &R::fleet_role_order));
};

template <>
struct json::RecordContract<windows::GraphSegmentDescriptor> {
    using R = windows::GraphSegmentDescriptor;
    static constexpr std::string_view name = "GraphSegmentDescriptor";
    static constexpr auto fields = std::make_tuple(
        json::field("paneIndex", &R::pane_index), json::field("logIndex", &R::log_index),
        json::field("pointOffset", &R::point_offset), json::field("pointCount", &R::point_count),
        json::field("sourcePointCount", &R::source_point_count));
};

template <>
struct json::RecordContract<windows::GraphLegChangeMarker> {
    using R = windows::GraphLegChangeMarker;
    static constexpr std::string_view name = "GraphLegChangeMarker";
    static constexpr auto fields =
        std::make_tuple(json::field("logIndex", &R::log_index), json::field("timestampMs", &R::timestamp_ms));
};

template <>
struct json::RecordContract<windows::GraphManeuverMarker> {
    using R = windows::GraphManeuverMarker;
    static constexpr std::string_view name = "GraphManeuverMarker";
    // There is no general label here as there is for analysis markers; a reader picks between the
    // two named ones.
    static constexpr auto fields = std::make_tuple(
        json::field("logIndex", &R::log_index), json::field("timestampMs", &R::timestamp_ms),
        json::field("maneuverType", &R::maneuver_type), json::field("updistLabel", &R::updist_label),
        json::field("lossLabel", &R::loss_label));
};

template <>
struct json::RecordContract<windows::GraphStartEventMarker> {
    using R = windows::GraphStartEventMarker;
    static constexpr std::string_view name = "GraphStartEventMarker";
    static constexpr auto fields = std::make_tuple(
        json::field("eventId", &R::event_id), json::field("eventType", &R::event_type),
        json::field("timestampMs", &R::timestamp_ms), json::field("active", &R::active));
};

template <>
struct json::RecordContract<windows::GraphAnalysisMarker> {
    using R = windows::GraphAnalysisMarker;
    static constexpr std::string_view name = "GraphAnalysisMarker";
    // Of these keys, the last four belong to members that a "rounding" marker leaves unset.
    static constexpr auto fields = std::make_tuple(
        json::field("id", &R::id), json::field("logId", &R::log_id), json::field("timestampMs", &R::timestamp_ms),
        json::field("kind", &R::kind), json::field("label", &R::label), json::field("maneuverType", &R::maneuver_type),
        json::field("updistLabel", &R::updist_label), json::field("lossLabel", &R::loss_label));
};

template <>
struct json::RecordContract<windows::GraphWindowPayload> {
    using R = windows::GraphWindowPayload;
    static constexpr std::string_view name = "GraphWindowPayload";
    // Nested records are written through their own tables above, so a change to one of those also
    // changes this payload. Only "analysisMarkers" is marked to be left out when absent; the other
    // optional members have no such setting.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("sessionRevision", &R::session_revision), json::field("selectionRevision", &R::selection_revision),
        json::field("fleetRoleRevision", &R::fleet_role_revision), json::field("state", &R::state),
        json::field("epochOriginMs", &R::epoch_origin_ms), json::field("selectedTimeDomain", &R::selected_time_domain),
        json::field("smoothing", &R::smoothing), json::field("speedUnit", &R::speed_unit),
        json::field("maxPoints", &R::max_points), json::field("sourcePointCount", &R::source_point_count),
        json::field("outputPointCount", &R::output_point_count),
        json::field("packedPointStrideBytes", &R::packed_point_stride_bytes),
        json::field("packedByteLength", &R::packed_byte_length), json::field("panes", &R::panes),
        json::field("logs", &R::logs), json::field("segments", &R::segments),
        json::field("legChangeMarkers", &R::leg_change_markers), json::field("maneuverMarkers", &R::maneuver_markers),
        json::field("startEventMarkers", &R::start_event_markers),
        json::field("analysisMarkers", &R::analysis_markers).omit_when_absent(),
        json::field("diagnostics", &R::diagnostics));
};
// Stays below the tables, because a specialisation must be declared before the first use that
// would instantiate it. Just the root record is named.
TW_JSON_CODECS_EXTERN(windows::GraphWindowPayload, write_text);

}  // namespace tillerwise::core
