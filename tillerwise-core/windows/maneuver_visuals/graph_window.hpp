/*
 * Carries a maneuver graph from a JSON request to a drawable answer. The request lists metric
 * entries and curve options; the prepare function combines it with the session and returns
 * descriptors plus one byte buffer, or diagnostics on failure. Sections and series refer to their
 * pane by index, and series refer to their points by ranges, so reordering the panes or separating
 * the payload from its buffer breaks those links. The record contracts at the end tie each struct
 * member to its JSON key, and a member that is not listed there does not reach the JSON.
 */
#pragma once
// The maneuver graph window ("TillerwiseManeuverGraphWindowRequest" 1 in,
// "TillerwiseManeuverGraphWindowPayload" 1 out): chosen metrics over the seconds around every
// maneuver of one type, one pane per metric with section headings between panes, a thin curve
// per maneuver and a typical curve per boat, as JSON metadata and packed points.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "maneuver/presentation.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/display_units.hpp"
#include "windows/maneuver_visuals/event_set.hpp"
#include "windows/maneuver_visuals/resampling.hpp"
#include "windows/maneuver_visuals/visual_request.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// These are the names that travel in the contractName field. They differ from the shorter record
// names given to the JSON contracts below, so the two must not be interchanged.
inline constexpr std::string_view kManeuverGraphWindowRequestContractName = "TillerwiseManeuverGraphWindowRequest";
inline constexpr std::string_view kManeuverGraphWindowPayloadContractName = "TillerwiseManeuverGraphWindowPayload";

// A default-constructed request has an empty contract name and version 0, unlike the payload,
// which starts with its own name and version 1. A caller that builds a request in code therefore
// has to set both itself.
struct ManeuverGraphWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<std::string> metric_entries;
    // Keyed by metric and separate from the entry list, so a metric can be listed without a scale.
    // The record contract lets the whole map be absent, which leaves it empty.
    std::map<std::string, double> metric_display_scales;
    bool include_thin = true;
    bool include_typical = true;
    bool clip_travel_span = false;
    // Thin and typical curves have separate smoothing lengths, so one kind can be changed without
    // touching the other. Both start at 0.
    double thin_smoothing_seconds = 0;
    double typical_smoothing_seconds = 0;
    uint64_t axis_tick_count = 6;
    // This default and the speed unit below are repeated by functions in the record contract. A
    // change here alone would make requests built in code differ from requests read from JSON.
    std::string bearing_reference = "true";
    std::string speed_unit = "kn";
    ManeuverVisualCommonRequest common;
    // Compares all members, the common part included, so a new member takes part without further
    // work but must itself be comparable. A NaN in one of the doubles makes a request unequal even
    // to its own copy.
    friend bool operator==(const ManeuverGraphWindowRequest&, const ManeuverGraphWindowRequest&) = default;
};

// A section divider (title) or a metric (normalised key), in entry order.
struct ManeuverGraphMetricEntry {
    // Decides how text is to be read: a title to show when true, a metric key to look up when
    // false. Code that looks up metrics has to test this first.
    bool divider = false;
    std::string text;
    friend bool operator==(const ManeuverGraphMetricEntry&, const ManeuverGraphMetricEntry&) = default;
};

// "divider:" and "!divider:" / "!divider_" entries become titles ("Section" when blank; SOG, WT
// and FC upper-cased; otherwise each word capitalised); other entries normalised metric keys,
// blanks and repeats left out.
std::vector<ManeuverGraphMetricEntry> parse_maneuver_graph_metric_entries(const std::vector<std::string>& entries);

// Places a title at a pane by position. The metric key is carried as well, so a reader can match
// the heading to its metric without going through the pane list.
struct ManeuverGraphSectionDescriptor {
    uint64_t pane_index = 0;
    std::string metric_key;
    std::string title;
    friend bool operator==(const ManeuverGraphSectionDescriptor&, const ManeuverGraphSectionDescriptor&) = default;
};

// Describes one pane completely enough to draw its axis without the session: texts, number format,
// range, ticks and scale. A pane starts as not available, so code that fills it has to set that
// flag explicitly once there is data.
struct ManeuverGraphPaneDescriptor {
    std::string metric_key;
    // A list beside the single metric_key above, since one requested metric may resolve to several
    // keys or to none.
    std::vector<std::string> resolved_metric_keys;
    std::string section_title;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    std::string point_mode;
    bool absolute = false;
    bool is_bearing = false;
    bool available = false;
    // The starting range 0 to 1 has a width, so a pane left without data still gives an axis that
    // can be divided by maximum minus minimum.
    double minimum = 0;
    double maximum = 1;
    std::vector<double> ticks;
    double display_scale = 1;
    std::string scale_mode = "combined";
    uint64_t thin_fit_count = 0;
    uint64_t typical_fit_count = 0;
    // Absent rather than empty when there is no reason to give. Nothing in the struct ties it to
    // the available flag, so code that sets one has to keep the other in step.
    std::optional<std::string> unavailable_reason;
    friend bool operator==(const ManeuverGraphPaneDescriptor&, const ManeuverGraphPaneDescriptor&) = default;
};

// One curve in one pane, with the identity and colouring needed to draw it. The same struct serves
// the different kinds of curve, told apart by series_kind, which is why it has both a single log
// id and a list of them.
struct ManeuverGraphSeriesDescriptor {
    std::string series_kind;
    uint64_t pane_index = 0;
    std::string key;
    std::string event_id;
    std::string log_id;
    std::vector<std::string> log_ids;
    std::string boat_identity_key;
    std::string team_name;
    uint64_t color_slot = 0;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t fleet_role_order = 0;
    bool is_selected = false;
    bool alternate_color = false;
    // Both counts start at 1, which fits a curve drawn from a single maneuver; a curve that
    // combines several has to set them.
    uint64_t maneuver_count = 1;
    uint64_t minimum_support = 1;
    // A list, so that one curve can be broken into separate runs of points. Offsets and counts are
    // in points, so a byte position is the offset times the payload's stride: with a stride of 12
    // bytes, offset 10 begins at byte 120.
    std::vector<ManeuverPackedRange> ranges;
    friend bool operator==(const ManeuverGraphSeriesDescriptor&, const ManeuverGraphSeriesDescriptor&) = default;
};

// Adds the graph's own members to a header inherited from the common visual code. Unlike the
// descriptors it holds, it declares no comparison of its own.
struct ManeuverGraphWindowPayload : ManeuverVisualPayloadHeader {
    // Braces are needed here: the string constructor that takes a string_view is explicit, so an
    // initialiser with an equals sign would not compile.
    std::string contract_name{kManeuverGraphWindowPayloadContractName};
    uint32_t contract_version = 1;
    std::string speed_unit = "kn";
    std::vector<ManeuverGraphSectionDescriptor> sections;
    std::vector<ManeuverGraphPaneDescriptor> panes;
    std::vector<ManeuverGraphSeriesDescriptor> series;
};

// Keeps the metadata and the bytes it describes in one value. The ranges in the payload have no
// meaning against another buffer, so both have to be passed on or replaced together.
struct ManeuverGraphWindowResult {
    ManeuverGraphWindowPayload payload;
    std::vector<uint8_t> packed;
};

// Every request check (all errors together), the column hydration, then the build; reads the
// session apart from its hydration and event-set cache.
Result<ManeuverGraphWindowResult, diagnostics::SessionDiagnostics> prepare_maneuver_graph_window_payload(
    model::CoreSession& session, const ManeuverGraphWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

// Stands in the outer namespace because a template may be specialised only in a namespace that
// encloses it, and the windows namespace does not enclose json. The pattern is the same for the
// contracts that follow.
template <>
struct json::RecordContract<windows::ManeuverGraphWindowRequest> {
    using R = windows::ManeuverGraphWindowRequest;
    static constexpr std::string_view name = "ManeuverGraphWindowRequest";
    // The defaults here repeat the member initialisers of the struct, so the two have to be
    // changed together. Contract name, version and metric entries are given no default. The common
    // part is flattened, so its keys share one level with these and must not clash with them.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("metricEntries", &R::metric_entries),
        json::field("metricDisplayScales", &R::metric_display_scales).defaulted(),
        json::field("includeThin", &R::include_thin).defaulted(true),
        json::field("includeTypical", &R::include_typical).defaulted(true),
        json::field("clipTravelSpan", &R::clip_travel_span).defaulted(false),
        json::field("thinSmoothingSeconds", &R::thin_smoothing_seconds).defaulted(0.0),
        json::field("typicalSmoothingSeconds", &R::typical_smoothing_seconds).defaulted(0.0),
        json::field("axisTickCount", &R::axis_tick_count).defaulted(uint64_t{6}).usize(),
        json::field("bearingReference", &R::bearing_reference)
            .defaulted_by(&windows::maneuver_visuals::default_bearing_reference),
        json::field("speedUnit", &R::speed_unit).defaulted_by(&windows::display_units::default_speed_unit),
        json::flatten(&R::common));
};
// Follows the specialisation because a specialisation has to be declared before anything uses it.
// The request names the reading codec and the payload further down the writing one, matching the
// direction each travels.
TW_JSON_CODECS_EXTERN(windows::ManeuverGraphWindowRequest, read_text);

template <>
struct json::RecordContract<windows::ManeuverGraphSectionDescriptor> {
    using R = windows::ManeuverGraphSectionDescriptor;
    static constexpr std::string_view name = "ManeuverGraphSectionDescriptor";
    static constexpr auto fields = std::make_tuple(json::field("paneIndex", &R::pane_index),
                                                   json::field("metricKey", &R::metric_key),
                                                   json::field("title", &R::title));
};

// Lists all the pane members, none with a default. Renaming a C++ member leaves the JSON key as it
// is, whereas changing a quoted key changes what the receiver sees.
template <>
struct json::RecordContract<windows::ManeuverGraphPaneDescriptor> {
    using R = windows::ManeuverGraphPaneDescriptor;
    static constexpr std::string_view name = "ManeuverGraphPaneDescriptor";
    static constexpr auto fields = std::make_tuple(
        json::field("metricKey", &R::metric_key), json::field("resolvedMetricKeys", &R::resolved_metric_keys),
        json::field("sectionTitle", &R::section_title), json::field("label", &R::label),
        json::field("abbreviation", &R::abbreviation), json::field("units", &R::units),
        json::field("digits", &R::digits), json::field("pointMode", &R::point_mode),
        json::field("absolute", &R::absolute), json::field("isBearing", &R::is_bearing),
        json::field("available", &R::available), json::field("minimum", &R::minimum),
        json::field("maximum", &R::maximum), json::field("ticks", &R::ticks),
        json::field("displayScale", &R::display_scale), json::field("scaleMode", &R::scale_mode),
        json::field("thinFitCount", &R::thin_fit_count), json::field("typicalFitCount", &R::typical_fit_count),
        json::field("unavailableReason", &R::unavailable_reason));
};

// The ranges field relies on the contract of the packed range, and the fleet role on the JSON
// support for its enum, so both must be visible before the codecs are built.
template <>
struct json::RecordContract<windows::ManeuverGraphSeriesDescriptor> {
    using R = windows::ManeuverGraphSeriesDescriptor;
    static constexpr std::string_view name = "ManeuverGraphSeriesDescriptor";
    static constexpr auto fields = std::make_tuple(
        json::field("seriesKind", &R::series_kind), json::field("paneIndex", &R::pane_index),
        json::field("key", &R::key), json::field("eventId", &R::event_id), json::field("logId", &R::log_id),
        json::field("logIds", &R::log_ids), json::field("boatIdentityKey", &R::boat_identity_key),
        json::field("teamName", &R::team_name), json::field("colorSlot", &R::color_slot),
        json::field("fleetRole", &R::fleet_role), json::field("fleetRoleOrder", &R::fleet_role_order),
        json::field("isSelected", &R::is_selected), json::field("alternateColor", &R::alternate_color),
        json::field("maneuverCount", &R::maneuver_count), json::field("minimumSupport", &R::minimum_support),
        json::field("ranges", &R::ranges));
};

template <>
struct json::RecordContract<windows::ManeuverGraphWindowPayload> {
    using R = windows::ManeuverGraphWindowPayload;
    static constexpr std::string_view name = "ManeuverGraphWindowPayload";
    // Header members are listed one by one rather than flattened, which lets the graph's own
    // fields stand between them, as speedUnit does. A member added to the header therefore needs a
    // line here too. The packed bytes are not in the JSON; the stride and byte length tell a
    // reader how to walk them.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("modelRevision", &R::model_revision), json::field("selectionRevision", &R::selection_revision),
        json::field("windRevision", &R::wind_revision), json::field("maneuverRevision", &R::maneuver_revision),
        json::field("fleetRoleRevision", &R::fleet_role_revision), json::field("state", &R::state),
        json::field("activeType", &R::active_type),
        json::field("activeTypePresentation", &R::active_type_presentation),
        json::field("sailGpFilterMode", &R::sail_gp_filter_mode), json::field("filterLabel", &R::filter_label),
        json::field("relativeStartSeconds", &R::relative_start_seconds),
        json::field("relativeEndSeconds", &R::relative_end_seconds),
        json::field("focusStartSeconds", &R::focus_start_seconds),
        json::field("focusEndSeconds", &R::focus_end_seconds), json::field("gridStepSeconds", &R::grid_step_seconds),
        json::field("speedUnit", &R::speed_unit), json::field("selectedCount", &R::selected_count),
        json::field("maneuverCount", &R::maneuver_count), json::field("boatCount", &R::boat_count),
        json::field("sections", &R::sections), json::field("panes", &R::panes),
        json::field("packedPointStrideBytes", &R::packed_point_stride_bytes),
        json::field("packedByteLength", &R::packed_byte_length), json::field("series", &R::series),
        json::field("diagnostics", &R::diagnostics), json::field("messages", &R::messages));
};
TW_JSON_CODECS_EXTERN(windows::ManeuverGraphWindowPayload, write_text);

}  // namespace tillerwise::core
