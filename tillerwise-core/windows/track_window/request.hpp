/*
 * Defines the request for one track map draw as plain value records, and gives each record a JSON
 * contract that ties its members to wire names. TrackWindowRequest is the root; the time window,
 * view state, framing, overlay, revision, viewport and settings records hang from it by value, so
 * copying a request copies the whole tree. Defaults stand in two places: member initializers serve
 * requests built in C++, while the defaulted markers in the contracts serve requests read from
 * JSON. The two sets have to agree, or the same omitted field would mean different things by
 * route.
 */
#pragma once
// The track window request ("TillerwiseTrackWindowRequest" 4): what one track map draw asks for.

#include "json/record.hpp"
#include "model/fleet_roles.hpp"
#include "windows/track_window/feature_settings.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::track::window {

inline constexpr std::string_view kTrackWindowRequestContractName = "TillerwiseTrackWindowRequest";
// A TrackWindowRequest built in C++ starts with an empty name and version 0, so both constants
// have to be copied into it before it states this contract.
inline constexpr uint32_t kTrackWindowRequestContractVersion = 4;

// Each bound is optional on its own, and an unset one leaves that side open. The podium code in
// scene_context.cpp treats both bounds as inclusive: with fromTsMs 1000 and toTsMs 2000, rows at
// exactly 1000 and 2000 are kept.
struct TrackWindowTimeWindow {
    std::optional<double> fromTsMs;
    std::optional<double> toTsMs;
    friend bool operator==(const TrackWindowTimeWindow&, const TrackWindowTimeWindow&) = default;
};

// The size can hold NaN when the JSON carried null. NaN is unequal to itself, so two viewports
// with a NaN width compare as different even when they came from the same text, and so do the
// requests around them.
struct TrackWindowViewport {
    double widthPx = 0.0;
    double heightPx = 0.0;
    double scaleFactor = 1.0;
    friend bool operator==(const TrackWindowViewport&, const TrackWindowViewport&) = default;
};

// Optional values keep "no revision given" apart from revision 0, which is a legitimate number.
struct TrackWindowRevisionGuards {
    std::optional<uint64_t> sessionRevision;
    std::optional<uint64_t> selectionRevision;
    std::optional<uint64_t> windRevision;
    std::optional<uint64_t> settingsRevision;
    friend bool operator==(const TrackWindowRevisionGuards&, const TrackWindowRevisionGuards&) = default;
};

struct TrackWindowAutoFramePolicy {
    bool includeStartLine = false;
    double paddingMeters = 0.0;
    friend bool operator==(const TrackWindowAutoFramePolicy&, const TrackWindowAutoFramePolicy&) = default;
};

// The two flags are independent: board movements can be on while enabled is false, because the
// scene builder tests each flag by itself.
struct TrackWindowDeveloperOverlayRequest {
    bool enabled = false;
    bool boardMovementsEnabled = false;
    friend bool operator==(const TrackWindowDeveloperOverlayRequest&, const TrackWindowDeveloperOverlayRequest&) = default;
};

struct TrackWindowLatLon {
    double lat = 0.0;
    double lon = 0.0;
    friend bool operator==(const TrackWindowLatLon&, const TrackWindowLatLon&) = default;
};

struct TrackWindowXmlBoundary {
    std::string name;
    std::string color;
    std::vector<TrackWindowLatLon> points;
    friend bool operator==(const TrackWindowXmlBoundary&, const TrackWindowXmlBoundary&) = default;
};

// The scene builder shows label and falls back to name when label is empty, so a mark needs just
// one of the two to be named on the map.
struct TrackWindowXmlMark {
    std::string name;
    std::string label;
    std::string color;
    double lat = 0.0;
    double lon = 0.0;
    friend bool operator==(const TrackWindowXmlMark&, const TrackWindowXmlMark&) = default;
};

// One highlighted stretch of a log, by time.
struct TrackWindowSegmentHighlight {
    std::string logId;
    double startTs = 0.0;
    double endTs = 0.0;
    friend bool operator==(const TrackWindowSegmentHighlight&, const TrackWindowSegmentHighlight&) = default;
};

struct TrackWindowWorkspaceOverlays {
    std::vector<TrackWindowSegmentHighlight> segmentHighlights;
    bool fitSegmentHighlights = false;
    std::vector<TrackWindowXmlBoundary> xmlBoundaries;
    std::vector<TrackWindowXmlMark> xmlMarks;
    friend bool operator==(const TrackWindowWorkspaceOverlays&, const TrackWindowWorkspaceOverlays&) = default;
};

// Equality is not defined for the whole request, though several of its parts have it. A field
// added here also needs an entry in the RecordContract below, or it stays out of the JSON.
struct TrackWindowRequest {
    std::string contractName;
    uint32_t contractVersion = 0;
    std::string purpose = default_purpose();
    uint64_t generation = 0;
    // An empty list means that no filter is set, and the scene builder then treats every log as
    // visible. The reach start mark is the exception: it is looked up just for logs that are named
    // here.
    std::vector<std::string> visibleLogIds;
    tillerwise::core::model::FleetRoleScope fleetRoleScope;
    // The podium and the colour inputs compare this after trimming and lowering it. "full-log"
    // makes the podium start from all rows of the log; other values make it start from the filter
    // ranges.
    std::string sourceRangeScope = "filtered";
    std::optional<std::string> legPreviewValue;
    std::optional<std::string> legPreviewSelectionJson;
    std::optional<std::string> legPreviewKind;
    // Flat row pairs by log id, half open: {10, 20, 30, 40} means rows 10 to 19 and 30 to 39. The
    // scene code ignores an odd value at the end. A log without an entry differs by reader: the
    // preview purposes give it no ranges, while the podium falls back to its base ranges.
    std::map<std::string, std::vector<int32_t>> selectionSourceRangesByLog;
    std::optional<TrackWindowTimeWindow> timeWindow;
    TrackWindowViewState viewState;
    TrackWindowAutoFramePolicy autoFrame;
    // Has to stay equal to default_point_budget() below, which supplies the value when JSON leaves
    // the field out.
    uint64_t pointBudget = 80000;
    std::string segmentWinnerMode = default_segment_winner_mode();
    std::string valueMetricKey = default_value_metric_key();
    std::string colorMetricKey = default_color_metric_key();
    double windAngleDeg = 0.0;
    std::string speedUnit = default_speed_unit();
    std::string bearingReference = default_bearing_reference();
    TrackWindowDeveloperOverlayRequest developerOverlay;
    TrackWindowRevisionGuards revisions;
    TrackWindowViewport viewport;
    TrackWindowFeatureSettings settings;
    TrackWindowWorkspaceOverlays workspaceOverlays;
};

// The JSON contract takes functions for these defaults, so both values repeat the member
// initializers of TrackWindowRequest. Change each pair together.
inline uint64_t default_point_budget() { return 80000; }
inline std::string default_source_range_scope() { return "filtered"; }

}  // namespace tillerwise::core::track::window

namespace tillerwise::core {

namespace tw_request_detail = track::window;

template <>
struct json::RecordContract<track::window::TrackWindowTimeWindow> {
    using T = track::window::TrackWindowTimeWindow;
    static constexpr std::string_view name = "TrackWindowTimeWindow";
    static constexpr auto fields =
        std::make_tuple(json::field("fromTsMs", &T::fromTsMs).defaulted(), json::field("toTsMs", &T::toTsMs).defaulted());
};

template <>
struct json::RecordContract<track::window::TrackWindowViewport> {
    using T = track::window::TrackWindowViewport;
    static constexpr std::string_view name = "TrackWindowViewport";
    // Width and height accept null as NaN but have no default, whereas an omitted scaleFactor
    // becomes 1.0, matching its member initializer.
    static constexpr auto fields = std::make_tuple(json::field("widthPx", &T::widthPx).null_as_nan(),
                                                   json::field("heightPx", &T::heightPx).null_as_nan(),
                                                   json::field("scaleFactor", &T::scaleFactor).defaulted(1.0));
};

template <>
struct json::RecordContract<track::window::TrackWindowViewState> {
    using T = track::window::TrackWindowViewState;
    static constexpr std::string_view name = "TrackWindowViewState";
    static constexpr auto fields = std::make_tuple(
        json::field("centerXM", &T::centerXM).defaulted(), json::field("centerYM", &T::centerYM).defaulted(),
        json::field("pixelsPerMeter", &T::pixelsPerMeter).defaulted(),
        json::field("mode", &T::mode).defaulted_by(&track::window::default_view_mode),
        json::field("zoom", &T::zoom).defaulted_by(&track::window::default_zoom));
};

template <>
struct json::RecordContract<track::window::TrackWindowRevisionGuards> {
    using T = track::window::TrackWindowRevisionGuards;
    static constexpr std::string_view name = "TrackWindowRevisionGuards";
    static constexpr auto fields = std::make_tuple(
        json::field("sessionRevision", &T::sessionRevision).defaulted(),
        json::field("selectionRevision", &T::selectionRevision).defaulted(),
        json::field("windRevision", &T::windRevision).defaulted(),
        json::field("settingsRevision", &T::settingsRevision).defaulted());
};

template <>
struct json::RecordContract<track::window::TrackWindowAutoFramePolicy> {
    using T = track::window::TrackWindowAutoFramePolicy;
    static constexpr std::string_view name = "TrackWindowAutoFramePolicy";
    static constexpr auto fields = std::make_tuple(json::field("includeStartLine", &T::includeStartLine).defaulted(),
                                                   json::field("paddingMeters", &T::paddingMeters).defaulted());
};

template <>
struct json::RecordContract<track::window::TrackWindowDeveloperOverlayRequest> {
    using T = track::window::TrackWindowDeveloperOverlayRequest;
    static constexpr std::string_view name = "TrackWindowDeveloperOverlayRequest";
    static constexpr auto fields =
        std::make_tuple(json::field("enabled", &T::enabled).defaulted(),
                        json::field("boardMovementsEnabled", &T::boardMovementsEnabled).defaulted());
};

template <>
struct json::RecordContract<track::window::TrackWindowLatLon> {
    using T = track::window::TrackWindowLatLon;
    static constexpr std::string_view name = "TrackWindowLatLon";
    // Coordinates carry no default, here and in the mark record, because a silent 0, 0 would be a
    // real place on the map. Names, labels and colours may be left out.
    static constexpr auto fields = std::make_tuple(json::field("lat", &T::lat), json::field("lon", &T::lon));
};

template <>
struct json::RecordContract<track::window::TrackWindowXmlBoundary> {
    using T = track::window::TrackWindowXmlBoundary;
    static constexpr std::string_view name = "TrackWindowXmlBoundary";
    static constexpr auto fields = std::make_tuple(json::field("name", &T::name).defaulted(),
                                                   json::field("color", &T::color).defaulted(),
                                                   json::field("points", &T::points).defaulted());
};

template <>
struct json::RecordContract<track::window::TrackWindowXmlMark> {
    using T = track::window::TrackWindowXmlMark;
    static constexpr std::string_view name = "TrackWindowXmlMark";
    static constexpr auto fields = std::make_tuple(
        json::field("name", &T::name).defaulted(), json::field("label", &T::label).defaulted(),
        json::field("color", &T::color).defaulted(), json::field("lat", &T::lat), json::field("lon", &T::lon));
};

template <>
struct json::RecordContract<track::window::TrackWindowSegmentHighlight> {
    using T = track::window::TrackWindowSegmentHighlight;
    static constexpr std::string_view name = "TrackWindowSegmentHighlight";
    // The log id and both times have no default. A null time turns into NaN, so readers have to
    // expect a highlight whose bounds are not finite.
    static constexpr auto fields =
        std::make_tuple(json::field("logId", &T::logId), json::field("startTs", &T::startTs).null_as_nan(),
                        json::field("endTs", &T::endTs).null_as_nan());
};

template <>
struct json::RecordContract<track::window::TrackWindowWorkspaceOverlays> {
    using T = track::window::TrackWindowWorkspaceOverlays;
    static constexpr std::string_view name = "TrackWindowWorkspaceOverlays";
    static constexpr auto fields = std::make_tuple(
        json::field("segmentHighlights", &T::segmentHighlights).defaulted(),
        json::field("fitSegmentHighlights", &T::fitSegmentHighlights).defaulted(),
        json::field("xmlBoundaries", &T::xmlBoundaries).defaulted(),
        json::field("xmlMarks", &T::xmlMarks).defaulted());
};
// The type and the codec list here are repeated in request_codecs.cpp. Keep the two lines the same
// when a codec is added or dropped.
TW_JSON_CODECS_EXTERN(track::window::TrackWindowWorkspaceOverlays, write_text);

template <>
struct json::RecordContract<track::window::TrackWindowRequest> {
    using T = track::window::TrackWindowRequest;
    static constexpr std::string_view name = "TrackWindowRequest";
    // contractName and contractVersion are the sole fields without a default, so the sender has to
    // state which contract it speaks. Fields whose default is not the type's own zero or empty
    // value use defaulted_by, as pointBudget does to get 80000 and not 0.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &T::contractName), json::field("contractVersion", &T::contractVersion),
        json::field("purpose", &T::purpose).defaulted_by(&track::window::default_purpose),
        json::field("generation", &T::generation).defaulted(),
        json::field("visibleLogIds", &T::visibleLogIds).defaulted(),
        json::field("fleetRoleScope", &T::fleetRoleScope).defaulted(),
        json::field("sourceRangeScope", &T::sourceRangeScope).defaulted_by(&track::window::default_source_range_scope),
        json::field("legPreviewValue", &T::legPreviewValue).defaulted(),
        json::field("legPreviewSelectionJson", &T::legPreviewSelectionJson).defaulted(),
        json::field("legPreviewKind", &T::legPreviewKind).defaulted(),
        json::field("selectionSourceRangesByLog", &T::selectionSourceRangesByLog).defaulted(),
        json::field("timeWindow", &T::timeWindow).defaulted(), json::field("viewState", &T::viewState).defaulted(),
        json::field("autoFrame", &T::autoFrame).defaulted(),
        json::field("pointBudget", &T::pointBudget).defaulted_by(&track::window::default_point_budget),
        json::field("segmentWinnerMode", &T::segmentWinnerMode).defaulted_by(&track::window::default_segment_winner_mode),
        json::field("valueMetricKey", &T::valueMetricKey).defaulted_by(&track::window::default_value_metric_key),
        json::field("colorMetricKey", &T::colorMetricKey).defaulted_by(&track::window::default_color_metric_key),
        json::field("windAngleDeg", &T::windAngleDeg).defaulted(),
        json::field("speedUnit", &T::speedUnit).defaulted_by(&track::window::default_speed_unit),
        json::field("bearingReference", &T::bearingReference).defaulted_by(&track::window::default_bearing_reference),
        json::field("developerOverlay", &T::developerOverlay).defaulted(),
        json::field("revisions", &T::revisions).defaulted(), json::field("viewport", &T::viewport).defaulted(),
        json::field("settings", &T::settings).defaulted(),
        json::field("workspaceOverlays", &T::workspaceOverlays).defaulted());
};
// Reading text and writing to a value are listed for the request, while the overlays record above
// lists text writing alone. Code that needs another codec has to add it both here and in
// request_codecs.cpp.
TW_JSON_CODECS_EXTERN(track::window::TrackWindowRequest, read_text, to_value);

}  // namespace tillerwise::core
