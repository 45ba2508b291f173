/*
 * Defines what goes into and comes out of one track window build, and maps each record to its JSON
 * keys. A request is decoded from text, prepare_maneuver_track_window_payload turns it and the
 * session into a payload and a byte buffer, and the payload is encoded to text. The series
 * descriptors carry labels and colours, while their points lie in the buffer, so the two halves of
 * a result belong together. Struct members and the field tuples further down are matched by hand:
 * a new member needs an entry in its tuple to cross the JSON boundary.
 */
#pragma once
// The maneuver track window ("TillerwiseManeuverTrackWindowRequest" 1 in,
// "TillerwiseManeuverTrackWindowPayload" 1 out): the paths sailed through every maneuver of one
// type overlaid in metres, each through the origin with the wind from the top, optionally
// mirrored to one side, with typical paths per boat, for the fleet and for the checked
// maneuvers, as JSON metadata and packed points.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "maneuver/presentation.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/maneuver_visuals/event_set.hpp"
#include "windows/maneuver_visuals/resampling.hpp"
#include "windows/maneuver_visuals/visual_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kManeuverTrackWindowRequestContractName = "TillerwiseManeuverTrackWindowRequest";
// Also the initial contract_name of the payload struct, so a build gets the right name without
// setting it.
inline constexpr std::string_view kManeuverTrackWindowPayloadContractName = "TillerwiseManeuverTrackWindowPayload";

struct ManeuverTrackWindowRequest {
    // Name and version start empty and 0, and their JSON fields have no default, so every caller
    // has to state them, also one that fills the struct in C++.
    std::string contract_name;
    uint32_t contract_version = 0;
    bool include_thin = true;
    bool include_per_boat_typical = true;
    bool include_fleet_typical = true;
    bool include_checked_typical = true;
    bool same_side = false;
    // Both smoothing times are in seconds, and maneuver_smoothing_in_range accepts 0 to 30 with
    // both ends included. Left out of the JSON, they are 0.
    double thin_smoothing_seconds = 0;
    double typical_smoothing_seconds = 0;
    // Flattened into the request's own JSON object, so no key of the common part may equal one of
    // the keys of the members above.
    ManeuverVisualCommonRequest common;
    // Compares member by member, the doubles with ==, so a request holding a NaN is unequal even
    // to itself.
    friend bool operator==(const ManeuverTrackWindowRequest&, const ManeuverTrackWindowRequest&) = default;
};

// All zeros is a real box, the single point at the origin, so the payload wraps this type in
// std::optional to tell "no bounds" from "bounds of no size".
struct ManeuverBounds {
    double minimum_x = 0;
    double maximum_x = 0;
    double minimum_y = 0;
    double maximum_y = 0;
    friend bool operator==(const ManeuverBounds&, const ManeuverBounds&) = default;
};

// Grid hints that travel in the payload as plain data. The initial values here are what goes out
// unless the build replaces them.
struct ManeuverTrackGridPolicy {
    std::string kind = "meters";
    std::vector<double> preferred_steps_meters{1, 2, 5};
    double minimum_visual_spacing_px = 60;
    bool show_origin_axes = true;
    friend bool operator==(const ManeuverTrackGridPolicy&, const ManeuverTrackGridPolicy&) = default;
};

// One flat record serves every kind of series, with series_kind telling them apart. Members that
// the build leaves alone keep the initial values below, so a reader should look at series_kind
// before relying on the others.
struct ManeuverTrackSeriesDescriptor {
    std::string series_kind;
    std::string key;
    std::string event_id;
    std::string direction;
    std::string log_id;
    std::vector<std::string> log_ids;
    std::string boat_identity_key;
    std::string team_name;
    uint64_t color_slot = 0;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t fleet_role_order = 0;
    bool is_selected = false;
    bool alternate_color = false;
    // The three counts start at 1, which fits the path of one maneuver by one boat. A series that
    // combines several has to set them.
    uint64_t maneuver_count = 1;
    uint64_t boat_count = 1;
    uint64_t minimum_support = 1;
    // Where this series lies in the packed buffer of the same result. Being a vector, it allows a
    // series to have several runs of points or none, and a range means nothing next to another
    // build's buffer.
    std::vector<ManeuverPackedRange> ranges;
    friend bool operator==(const ManeuverTrackSeriesDescriptor&, const ManeuverTrackSeriesDescriptor&) = default;
};

// The revisions, state, counts and packed sizes come from the header base class, and the members
// here are what the track window adds. In JSON both parts stand side by side in one object.
struct ManeuverTrackWindowPayload : ManeuverVisualPayloadHeader {
    std::string contract_name{kManeuverTrackWindowPayloadContractName};
    uint32_t contract_version = 1;
    bool same_side = false;
    std::optional<ManeuverBounds> content_bounds;
    std::optional<ManeuverBounds> fit_bounds;
    ManeuverTrackGridPolicy meter_grid_policy;
    std::vector<ManeuverTrackSeriesDescriptor> series;
};

// Keep the two members together: the ranges, stride and byte length in the payload describe this
// very buffer. Only the payload has a JSON contract here, so the bytes travel apart from the JSON.
struct ManeuverTrackWindowResult {
    ManeuverTrackWindowPayload payload;
    std::vector<uint8_t> packed;
};

// The request checks (a bad smoothing alone, else the common checks), the column hydration,
// then the build; reads the session apart from its hydration and event-set cache.
Result<ManeuverTrackWindowResult, diagnostics::SessionDiagnostics> prepare_maneuver_track_window_payload(
    model::CoreSession& session, const ManeuverTrackWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

// Written from tillerwise::core, which encloses both json and windows: a specialisation may only
// be declared in a namespace that encloses its template.
template <>
struct json::RecordContract<windows::ManeuverTrackWindowRequest> {
    using R = windows::ManeuverTrackWindowRequest;
    static constexpr std::string_view name = "ManeuverTrackWindowRequest";
    // The defaults repeat the struct's initial values and must stay equal to them, or a decoded
    // request and one built in C++ would differ. For example, a request with only contractName,
    // contractVersion and activeType asks for thin paths and all three kinds of typical path,
    // without mirroring and with smoothing 0.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("includeThin", &R::include_thin).defaulted(true),
        json::field("includePerBoatTypical", &R::include_per_boat_typical).defaulted(true),
        json::field("includeFleetTypical", &R::include_fleet_typical).defaulted(true),
        json::field("includeCheckedTypical", &R::include_checked_typical).defaulted(true),
        json::field("sameSide", &R::same_side).defaulted(false),
        json::field("thinSmoothingSeconds", &R::thin_smoothing_seconds).defaulted(0.0),
        json::field("typicalSmoothingSeconds", &R::typical_smoothing_seconds).defaulted(0.0),
        json::flatten(&R::common));
};
// Only the reading direction is declared, as a request comes in as text. The payload at the end of
// the header has only the writing one.
TW_JSON_CODECS_EXTERN(windows::ManeuverTrackWindowRequest, read_text);

// The records nested in the payload get their contracts before the payload's codecs are declared.
// A specialisation has to be declared before the first use that would instantiate the general
// template.
template <>
struct json::RecordContract<windows::ManeuverBounds> {
    using R = windows::ManeuverBounds;
    static constexpr std::string_view name = "ManeuverBounds";
    static constexpr auto fields =
        std::make_tuple(json::field("minimumX", &R::minimum_x), json::field("maximumX", &R::maximum_x),
                        json::field("minimumY", &R::minimum_y), json::field("maximumY", &R::maximum_y));
};

template <>
struct json::RecordContract<windows::ManeuverTrackGridPolicy> {
    using R = windows::ManeuverTrackGridPolicy;
    static constexpr std::string_view name = "ManeuverTrackGridPolicy";
    static constexpr auto fields = std::make_tuple(
        json::field("kind", &R::kind), json::field("preferredStepsMeters", &R::preferred_steps_meters),
        json::field("minimumVisualSpacingPx", &R::minimum_visual_spacing_px),
        json::field("showOriginAxes", &R::show_origin_axes));
};

template <>
struct json::RecordContract<windows::ManeuverTrackSeriesDescriptor> {
    using R = windows::ManeuverTrackSeriesDescriptor;
    static constexpr std::string_view name = "ManeuverTrackSeriesDescriptor";
    static constexpr auto fields = std::make_tuple(
        json::field("seriesKind", &R::series_kind), json::field("key", &R::key),
        json::field("eventId", &R::event_id), json::field("direction", &R::direction),
        json::field("logId", &R::log_id), json::field("logIds", &R::log_ids),
        json::field("boatIdentityKey", &R::boat_identity_key), json::field("teamName", &R::team_name),
        json::field("colorSlot", &R::color_slot), json::field("fleetRole", &R::fleet_role),
        json::field("fleetRoleOrder", &R::fleet_role_order), json::field("isSelected", &R::is_selected),
        json::field("alternateColor", &R::alternate_color), json::field("maneuverCount", &R::maneuver_count),
        json::field("boatCount", &R::boat_count), json::field("minimumSupport", &R::minimum_support),
        json::field("ranges", &R::ranges));
};

template <>
struct json::RecordContract<windows::ManeuverTrackWindowPayload> {
    using R = windows::ManeuverTrackWindowPayload;
    static constexpr std::string_view name = "ManeuverTrackWindowPayload";
    // The list names inherited members through R as well. The type of such a pointer, for example
    // &R::model_revision, is a pointer to a member of the base class, so json::field has to accept
    // that beside pointers to members of R itself.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("modelRevision", &R::model_revision), json::field("selectionRevision", &R::selection_revision),
        json::field("windRevision", &R::wind_revision), json::field("maneuverRevision", &R::maneuver_revision),
        json::field("fleetRoleRevision", &R::fleet_role_revision), json::field("state", &R::state),
        json::field("activeType", &R::active_type),
        json::field("activeTypePresentation", &R::active_type_presentation),
        json::field("sailGpFilterMode", &R::sail_gp_filter_mode), json::field("filterLabel", &R::filter_label),
        json::field("sameSide", &R::same_side), json::field("relativeStartSeconds", &R::relative_start_seconds),
        json::field("relativeEndSeconds", &R::relative_end_seconds),
        json::field("focusStartSeconds", &R::focus_start_seconds),
        json::field("focusEndSeconds", &R::focus_end_seconds), json::field("gridStepSeconds", &R::grid_step_seconds),
        json::field("selectedCount", &R::selected_count), json::field("maneuverCount", &R::maneuver_count),
        json::field("boatCount", &R::boat_count), json::field("contentBounds", &R::content_bounds),
        json::field("fitBounds", &R::fit_bounds), json::field("meterGridPolicy", &R::meter_grid_policy),
        json::field("packedPointStrideBytes", &R::packed_point_stride_bytes),
        json::field("packedByteLength", &R::packed_byte_length), json::field("series", &R::series),
        json::field("diagnostics", &R::diagnostics), json::field("messages", &R::messages));
};
TW_JSON_CODECS_EXTERN(windows::ManeuverTrackWindowPayload, write_text);

}  // namespace tillerwise::core
