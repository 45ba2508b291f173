/*
 * Carries the video window's data between JSON and the session: plain structs hold the request and
 * the payload, and the RecordContract specialisations tie their members to JSON keys. A
 * VideoWindowRequest goes into build_video_window_payload, where its contract version chooses how
 * the payload is built. On the way resolve_video_associations turns each VideoMediaAssociation
 * into a VideoWindowAssociation with its place in a lane. The structs enforce no rules of their
 * own; checks happen while the payload is built. Members ending in _ms are milliseconds held as
 * doubles, and an empty optional means that the value is not known or was not given.
 */
#pragma once
// The video window payload: the time span of the logs, each media file placed on the session
// clock, the timeline events (race starts, leg changes, tacks, gybes), the race start with each
// boat's distance to the line at the gun, the analysis range and, for requests of version 2,
// the media workspace projected onto the session.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kVideoWindowRequestContractName = "TillerwiseVideoWindowRequest";
inline constexpr std::string_view kVideoWindowPayloadContractName = "TillerwiseVideoWindowPayload";
// Exactly this many items are accepted and one more is refused. The "video_media_count" message
// spells the number out, so it has to change along with this constant.
inline constexpr std::size_t kMaxVideoAssociations = 10000;

// The request check requires a name that is not blank and a finite modification time; the path and
// the size are passed on unchecked.
struct VideoHostFileRef {
    std::string relative_path;
    std::string name;
    uint64_t size = 0;
    double last_modified_ms = 0.0;
    friend bool operator==(const VideoHostFileRef&, const VideoHostFileRef&) = default;
};

// Pins one moment of a recording to the session: the frame at media_time_ms was taken at
// session_ts_ms. That alone fixes where the whole item lies. The media time must not be negative.
struct VideoSyncAnchor {
    double media_time_ms = 0.0;
    double session_ts_ms = 0.0;
    friend bool operator==(const VideoSyncAnchor&, const VideoSyncAnchor&) = default;
};

// One media file as the request gives it. The lane must be "camera-1" or "camera-2", the kind
// "video" or "photo", and the trimmed id unique within the request.
struct VideoMediaAssociation {
    std::string id;
    std::string lane_id;
    std::string kind;
    VideoHostFileRef file_ref;
    // Used for placement only when there is no capture timestamp; it must be finite in either
    // case.
    double recorded_start_ts_ms = 0.0;
    double duration_ms = 0.0;
    std::optional<double> capture_timestamp_ms;
    // Tells whether the capture timestamp marks the "start" or the "end" of the recording. For
    // "end" the duration is subtracted to find the start; when absent, "start" is assumed.
    std::optional<std::string> timestamp_reference;
    std::optional<std::string> capture_metadata_source;
    // The manual clock correction, added to the recording's start. It has no effect when a sync
    // anchor is present.
    double offset_ms = 0.0;
    std::optional<VideoSyncAnchor> sync_anchor;
    friend bool operator==(const VideoMediaAssociation&, const VideoMediaAssociation&) = default;
};

// The mode must be "fixed". The ends are optional here so that a missing one can be reported by
// name; once given, they must be finite and from must not exceed to.
struct VideoAnalysisRangeRequest {
    std::string mode;
    std::optional<double> from_ts_ms;
    std::optional<double> to_ts_ms;
    friend bool operator==(const VideoAnalysisRangeRequest&, const VideoAnalysisRangeRequest&) = default;
};

struct VideoWindowRequest {
    std::string contract_name;
    // Zero is not a supported version, so a request whose version was never set is refused.
    uint32_t contract_version = 0;
    uint64_t request_id = 0;
    std::vector<VideoMediaAssociation> associations;
    std::optional<VideoAnalysisRangeRequest> analysis_range;
    // Decides for version 1 which logs are hidden and which one is preferred for the race start.
    // Version 2 puts the default scope in its place and goes by the workspace's boat choices.
    model::FleetRoleScope fleet_role_scope;
    double wind_angle_deg = 0.0;
    // Read for version 2 only. When absent, the default document is used; when present, it is
    // normalized and then validated.
    std::optional<json::Value> workspace;
    // Read for version 2 only. Anything other than an object is treated as no playback state, not
    // as an error.
    json::Value playback;
    friend bool operator==(const VideoWindowRequest&, const VideoWindowRequest&) = default;
};

// Both ends are set together, by the first log with a finite time range, so either both are
// present or neither is.
struct VideoTimeline {
    std::optional<double> from_ts_ms;
    std::optional<double> to_ts_ms;
};

// A media file after placement. The input's offset_ms does not reappear here; it is replaced by
// the offset that was really applied.
struct VideoWindowAssociation {
    std::string id;
    std::string lane_id;
    std::string kind;
    VideoHostFileRef file_ref;
    double recorded_start_ts_ms = 0.0;
    double duration_ms = 0.0;
    std::optional<double> capture_timestamp_ms;
    std::optional<std::string> timestamp_reference;
    std::optional<std::string> capture_metadata_source;
    std::optional<VideoSyncAnchor> sync_anchor;
    // What was added to the recording's own start, which is not always recorded_start_ts_ms: a
    // capture time of 6000 with an offset of 100 maps to 6100 even if the recorded start says
    // 5000.
    double effective_offset_ms = 0.0;
    double mapped_start_ts_ms = 0.0;
    double mapped_end_ts_ms = 0.0;
    uint64_t sequence_index = 0;
    // None for the first item of a lane. Otherwise the distance to the latest end among the items
    // before it, negative when they overlap.
    std::optional<double> gap_before_ms;
};

// The category is "start", "leg" or "maneuver", and the subtype narrows it down, for example to
// "upwind" or "tack". The id contains the time, so an event that moves gets a new id.
struct VideoWindowEvent {
    std::string id;
    std::string category;
    std::string subtype;
    double timestamp_ms = 0.0;
    std::string log_id;
    std::string label;
};

// One boat at the gun. The distance is always finite, since rows without one are dropped; the time
// is optional and, unlike the other times here, in seconds.
struct VideoHullDistance {
    std::string log_id;
    double meters = 0.0;
    std::optional<double> time_from_start_sec;
};

struct VideoRaceStart {
    double start_time_ms = 0.0;
    std::vector<VideoHullDistance> hull_distances;
};

// The checked range after clamping to the timeline, with from at or below to. Both can be equal
// when the request lay wholly outside the logs.
struct VideoWindowAnalysisRange {
    std::string mode;
    double from_ts_ms = 0.0;
    double to_ts_ms = 0.0;
};

// The version starts at 1 and is raised to 2 after the workspace filters have run. Race start and
// analysis range may be absent in either version; the media workspace is set for version 2 only.
struct VideoWindowPayload {
    std::string contract_name{kVideoWindowPayloadContractName};
    uint32_t contract_version = 1;
    uint64_t request_id = 0;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    VideoTimeline timeline;
    std::vector<VideoWindowAssociation> associations;
    std::vector<VideoWindowEvent> events;
    std::optional<VideoRaceStart> race_start;
    std::optional<VideoWindowAnalysisRange> analysis_range;
    diagnostics::SessionDiagnostics diagnostics;
    std::optional<json::Value> media_workspace;
};

// Reads the session (decoding the columns it checks) and changes nothing else; fails with every
// failed request rule at once.
Result<VideoWindowPayload, diagnostics::SessionDiagnostics> build_video_window_payload(
    model::CoreSession& session, const VideoWindowRequest& request);

// The media placed on the session clock: lanes in byte order, items by mapped start then id,
// with the sequence and the gap to the items before in the lane.
std::vector<VideoWindowAssociation> resolve_video_associations(const std::vector<VideoMediaAssociation>& associations);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

// The key strings are the JSON form and the member pointers the C++ side, so a member can be
// renamed freely while a changed string alters the format for whoever exchanges these documents.
template <>
struct RecordContract<windows::VideoHostFileRef> {
    using T = windows::VideoHostFileRef;
    static constexpr std::string_view name = "VideoHostFileRef";
    static constexpr auto fields = std::make_tuple(field("relativePath", &T::relative_path), field("name", &T::name),
                                                   field("size", &T::size), field("lastModifiedMs", &T::last_modified_ms));
};

template <>
struct RecordContract<windows::VideoSyncAnchor> {
    using T = windows::VideoSyncAnchor;
    static constexpr std::string_view name = "VideoSyncAnchor";
    static constexpr auto fields =
        std::make_tuple(field("mediaTimeMs", &T::media_time_ms), field("sessionTsMs", &T::session_ts_ms));
};

template <>
struct RecordContract<windows::VideoMediaAssociation> {
    using T = windows::VideoMediaAssociation;
    static constexpr std::string_view name = "VideoMediaAssociation";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("laneId", &T::lane_id), field("kind", &T::kind), field("fileRef", &T::file_ref),
        field("recordedStartTsMs", &T::recorded_start_ts_ms), field("durationMs", &T::duration_ms),
        field("captureTimestampMs", &T::capture_timestamp_ms).defaulted(),
        field("timestampReference", &T::timestamp_reference).defaulted(),
        field("captureMetadataSource", &T::capture_metadata_source).defaulted(),
        field("offsetMs", &T::offset_ms).defaulted(), field("syncAnchor", &T::sync_anchor).defaulted());
};

template <>
struct RecordContract<windows::VideoAnalysisRangeRequest> {
    using T = windows::VideoAnalysisRangeRequest;
    static constexpr std::string_view name = "VideoAnalysisRangeRequest";
    static constexpr auto fields = std::make_tuple(field("mode", &T::mode), field("fromTsMs", &T::from_ts_ms).defaulted(),
                                                   field("toTsMs", &T::to_ts_ms).defaulted());
};

// Contract name, version and request id are the fields without the defaulted mark; the members
// behind the others start out empty or zero.
template <>
struct RecordContract<windows::VideoWindowRequest> {
    using T = windows::VideoWindowRequest;
    static constexpr std::string_view name = "VideoWindowRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("requestId", &T::request_id), field("associations", &T::associations).defaulted(),
        field("analysisRange", &T::analysis_range).defaulted(), field("fleetRoleScope", &T::fleet_role_scope).defaulted(),
        field("windAngleDeg", &T::wind_angle_deg).defaulted(), field("workspace", &T::workspace).defaulted(),
        field("playback", &T::playback).defaulted());
};
TW_JSON_CODECS_EXTERN(windows::VideoWindowRequest, read_text);

template <>
struct RecordContract<windows::VideoTimeline> {
    using T = windows::VideoTimeline;
    static constexpr std::string_view name = "VideoTimeline";
    static constexpr auto fields = std::make_tuple(field("fromTsMs", &T::from_ts_ms), field("toTsMs", &T::to_ts_ms));
};

// gapBeforeMs is not marked omit_when_absent, unlike the capture fields and the sync anchor,
// although it too can be none: the first item of each lane has no gap.
template <>
struct RecordContract<windows::VideoWindowAssociation> {
    using T = windows::VideoWindowAssociation;
    static constexpr std::string_view name = "VideoWindowAssociation";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("laneId", &T::lane_id), field("kind", &T::kind), field("fileRef", &T::file_ref),
        field("recordedStartTsMs", &T::recorded_start_ts_ms), field("durationMs", &T::duration_ms),
        field("captureTimestampMs", &T::capture_timestamp_ms).omit_when_absent(),
        field("timestampReference", &T::timestamp_reference).omit_when_absent(),
        field("captureMetadataSource", &T::capture_metadata_source).omit_when_absent(),
        field("syncAnchor", &T::sync_anchor).omit_when_absent(), field("effectiveOffsetMs", &T::effective_offset_ms),
        field("mappedStartTsMs", &T::mapped_start_ts_ms), field("mappedEndTsMs", &T::mapped_end_ts_ms),
        field("sequenceIndex", &T::sequence_index), field("gapBeforeMs", &T::gap_before_ms));
};
TW_JSON_CODECS_EXTERN(windows::VideoWindowAssociation, write_text);

template <>
struct RecordContract<windows::VideoWindowEvent> {
    using T = windows::VideoWindowEvent;
    static constexpr std::string_view name = "VideoWindowEvent";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("category", &T::category), field("subtype", &T::subtype),
                        field("timestampMs", &T::timestamp_ms), field("logId", &T::log_id), field("label", &T::label));
};

template <>
struct RecordContract<windows::VideoHullDistance> {
    using T = windows::VideoHullDistance;
    static constexpr std::string_view name = "VideoHullDistance";
    static constexpr auto fields = std::make_tuple(field("logId", &T::log_id), field("meters", &T::meters),
                                                   field("timeFromStartSec", &T::time_from_start_sec));
};

template <>
struct RecordContract<windows::VideoRaceStart> {
    using T = windows::VideoRaceStart;
    static constexpr std::string_view name = "VideoRaceStart";
    static constexpr auto fields =
        std::make_tuple(field("startTimeMs", &T::start_time_ms), field("hullDistances", &T::hull_distances));
};

template <>
struct RecordContract<windows::VideoWindowAnalysisRange> {
    using T = windows::VideoWindowAnalysisRange;
    static constexpr std::string_view name = "VideoWindowAnalysisRange";
    static constexpr auto fields =
        std::make_tuple(field("mode", &T::mode), field("fromTsMs", &T::from_ts_ms), field("toTsMs", &T::to_ts_ms));
};

// The three optional parts are marked omit_when_absent, so the marks must stay in step with the
// optional members of the struct.
template <>
struct RecordContract<windows::VideoWindowPayload> {
    using T = windows::VideoWindowPayload;
    static constexpr std::string_view name = "VideoWindowPayload";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("requestId", &T::request_id), field("modelRevision", &T::model_revision),
        field("selectionRevision", &T::selection_revision), field("fleetRoleRevision", &T::fleet_role_revision),
        field("timeline", &T::timeline), field("associations", &T::associations), field("events", &T::events),
        field("raceStart", &T::race_start).omit_when_absent(),
        field("analysisRange", &T::analysis_range).omit_when_absent(), field("diagnostics", &T::diagnostics),
        field("mediaWorkspace", &T::media_workspace).omit_when_absent());
};
TW_JSON_CODECS_EXTERN(windows::VideoWindowPayload, write_text);

}  // namespace tillerwise::core::json
