#pragma once
// One resident analysis session as the host keeps it: the core session with the host-side
// state of its operations. One method per session operation; each decodes its request, makes
// one core call and writes the result, and reports every failure as one HostSessionError.

#include "json/record.hpp"
#include "host_base/host_session_error.hpp"
#include "host_base/session_operation.hpp"
#include "model/core_session.hpp"
#include "session_info.hpp"
#include "sw2_v4/block_cache.hpp"
#include "swd_action/swd_action.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"
#include "windows/track_window/window_store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// JSON operations whose analysis the core does not offer yet, as (method, operation name);
// each answers analysis_not_available until its analysis lands.
#define TW_HOST_PENDING_JSON_OPERATIONS(X)

// The wind recompute, the automatically derived values and the maneuver detection, as
// (method, operation name).
#define TW_HOST_WIND_JSON_OPERATIONS(X)                    \
    X(recompute_wind_json, "recomputeWind")                \
    X(compute_auto_derived_json, "computeAutoDerived")     \
    X(recompute_maneuvers_v1_json, "recomputeManeuversV1")

// The tuning runs: detection (with the source inventory) and the preview, as (method, operation name).
#define TW_HOST_TUNING_JSON_OPERATIONS(X)              \
    X(detect_tuning_runs_json, "detectTuningRuns") \
    X(preview_tuning_run_json, "previewTuningRun")

// The analysis pipeline's operations, as (method, operation name).
#define TW_HOST_ANALYSIS_JSON_OPERATIONS(X)                              \
    X(apply_analysis_control_intent_json, "applyAnalysisControlIntent") \
    X(settle_analysis_wind_json, "settleAnalysisWind")                  \
    X(read_analysis_wind_json, "readAnalysisWind")

// The race cut plans and the location cleanup plan, as (method, operation name).
#define TW_HOST_RACE_CUT_JSON_OPERATIONS(X)        \
    X(plan_race_cut_json, "planRaceCut")           \
    X(plan_vkx_race_cut_json, "planVkxRaceCut")    \
    X(plan_location_cleanup_json, "planLocationCleanup")

// The lines requests, as (method, operation name).
#define TW_HOST_LINES_JSON_OPERATIONS(X) X(apply_lines_request_json, "applyLinesRequest")

// The JSON mutation operations, as (method, operation name).
#define TW_HOST_MUTATION_JSON_OPERATIONS(X) \
    X(apply_mutation_json, "applyMutation") \
    X(apply_atomic_mutation_batch_json, "applyAtomicMutationBatch")

// The selection operations: the request text ("invalid_json"), its optional top-level
// "detached" member, then the core's refusal ("core_rejected"); the result as JSON text.
#define TW_HOST_SELECTION_JSON_OPERATIONS(X)                 \
    X(get_selection_result_json, "getSelectionResult") \
    X(prepare_selection_projection_json, "prepareSelectionProjection")

// The leg calculation, as (method, operation name).
#define TW_HOST_LEGS_JSON_OPERATIONS(X) X(calculate_legs_json, "calculateLegs")

// The course operations, as (method, operation name).
#define TW_HOST_COURSE_JSON_OPERATIONS(X) \
    X(course_editor_json, "courseEditor")  \
    X(detect_offset_marks_json, "detectOffsetMarks")

// The two state reducers (state text, action text), likewise pending.
#define TW_HOST_PENDING_REDUCER_OPERATIONS(X)

// Window operations whose result is a PreparedWindowPayload that the caller frames into the
// window's envelope, as (method, operation name, envelope kind); likewise pending.
#define TW_HOST_PENDING_WINDOW_PAYLOAD_OPERATIONS(X)                                                        \

// The table window and the metric aggregates (table_window/), as (method, operation name).
#define TW_HOST_TABLE_JSON_OPERATIONS(X)                          \
    X(aggregate_metrics_json, "aggregateMetrics")                 \
    X(build_table_window_payload_json, "buildTableWindowPayload") \
    X(build_table_export_document_json, "buildTableExportDocument")

// The race window (race_window/), as (method, operation name).
#define TW_HOST_RACE_WINDOW_JSON_OPERATIONS(X) X(build_race_window_payload_json, "buildRaceWindowPayload")

// The export document of the race, start, values, segments, maneuvers and XY windows
// (export_document/).
#define TW_HOST_EXPORT_DOCUMENT_JSON_OPERATIONS(X) X(build_export_document_json, "buildExportDocument")

// The chart window operations (chart_window/), shaped as the pending lists above.
#define TW_HOST_CHART_JSON_OPERATIONS(X)               \
    X(inspect_graph_times_json, "inspectGraphTimes") \
    X(build_distribution_window_payload_json, "buildDistributionWindowPayload")
#define TW_HOST_CHART_WINDOW_PAYLOAD_OPERATIONS(X)                                        \
    X(prepare_graph_window_payload, "prepareGraphWindowPayload", kGraphWindowEnvelope)   \
    X(prepare_xy_window_payload, "prepareXyWindowPayload", kXyWindowEnvelope)           \
    X(prepare_polar_window_payload, "preparePolarWindowPayload", kPolarWindowEnvelope)
#define TW_HOST_CHART_REDUCER_OPERATIONS(X) X(reduce_polar_filter_state_json, "reducePolarFilterState")

// The values, boxplot, compass and segments windows (chart_window/), as (method, operation name).
#define TW_HOST_SUMMARY_WINDOW_JSON_OPERATIONS(X)                        \
    X(build_values_window_payload_json, "buildValuesWindowPayload")   \
    X(build_boxplot_window_payload_json, "buildBoxplotWindowPayload") \
    X(prepare_compass_window_json, "prepareCompassWindow")            \
    X(build_segments_window_payload_json, "buildSegmentsWindowPayload")

// The maneuver graph and track windows (maneuver_visuals/), shaped as the pending lists above.
#define TW_HOST_MANEUVER_WINDOW_PAYLOAD_OPERATIONS(X)                                                        \
    X(prepare_maneuver_graph_window_payload, "prepareManeuverGraphWindowPayload", kManeuverGraphWindowEnvelope) \
    X(prepare_maneuver_track_window_payload, "prepareManeuverTrackWindowPayload", kManeuverTrackWindowEnvelope)

// The start and boat windows (start_boat_window/), shaped as the pending lists above.
#define TW_HOST_BOAT_WINDOW_JSON_OPERATIONS(X) X(build_boat_window_payload_json, "buildBoatWindowPayload")
// The video window (video_window/), as (method, operation name).
#define TW_HOST_VIDEO_WINDOW_JSON_OPERATIONS(X) X(build_video_window_payload_json, "buildVideoWindowPayload")
#define TW_HOST_START_WINDOW_PAYLOAD_OPERATIONS(X) \
    X(prepare_start_window_payload, "prepareStartWindowPayload", kStartWindowEnvelope)

// Packed requests answered with bytes, likewise pending.
#define TW_HOST_PENDING_PACKED_OPERATIONS(X)

// The maneuvers list (maneuvers_window/): the payload, the selection reducer and the packed
// detail read, shaped as the pending lists above.
#define TW_HOST_MANEUVERS_JSON_OPERATIONS(X) X(build_maneuvers_window_payload_json, "buildManeuversWindowPayload")
#define TW_HOST_MANEUVERS_REDUCER_OPERATIONS(X) X(reduce_maneuver_selection_json, "reduceManeuverSelection")
#define TW_HOST_MANEUVERS_PACKED_OPERATIONS(X) X(read_maneuver_detail_v1_packed, "readManeuverDetailV1Packed")

namespace tillerwise::host {

using track_geometry_binary::PreparedWindowPayload;

// The decoded-block cache budget of an attached SW2 v4 file: what the caller asks for, capped.
inline constexpr uint64_t kDefaultDecodedCacheBudgetBytes = uint64_t{128} << 20;
inline constexpr uint64_t kMaxDecodedCacheBudgetBytes = uint64_t{512} << 20;
uint64_t decoded_cache_budget_bytes(std::optional<uint64_t> requested);

// The attach options the page sends beside the file bytes ("TillerwiseCoreSw2V4AttachOptions").
struct Sw2V4AttachOptions {
    std::optional<std::string> log_id;
    std::optional<uint64_t> decoded_cache_budget_bytes;
    std::optional<std::vector<std::string>> keep_keys;
    friend bool operator==(const Sw2V4AttachOptions&, const Sw2V4AttachOptions&) = default;
};

class ResidentSession {
public:
    // Operation "loadSnapshot": the snapshot text ("invalid_json"), then the core's restore
    // ("core_rejected").
    static HostResult<ResidentSession> from_snapshot_json(std::string_view snapshot_json);

    CoreSessionInfo session_info() const;
    std::string session_info_json() const;
    // Unicode white space trimmed from both ends, then an exact lookup; none for an unknown id.
    std::optional<uint64_t> log_handle_for_id(std::string_view log_id) const;

    // ---- reads -------------------------------------------------------------------------------
    HostResult<std::string> read_metrics_json(std::string_view request_json);
    HostResult<std::string> read_value_registry_json(std::string_view request_json);
    HostResult<PackedBytes> read_session_projection_packed();
    HostResult<PackedBytes> read_incremental_projection_packed(std::span<const uint8_t> request);
    // The packed projection-source envelope of the core, unchanged.
    HostResult<PackedBytes> read_projection_sources_packed(std::span<const uint8_t> request);

    // Operation "analyzeLogIntegrity": the batch integrity analysis of resident logs.
    HostResult<std::string> analyze_log_integrity_json(std::string_view request_json);

    // The file bytes are taken over whatever happens. A file that does not open answers
    // "session_unavailable" and a core refusal "core_rejected", both under "attachSw2V4"; the
    // result is written under "attachSw2V4Packed".
    HostResult<PackedBytes> attach_sw2_v4_bytes_packed(std::vector<uint8_t> file_bytes,
                                                       std::optional<std::string> log_id,
                                                       uint64_t decoded_cache_budget_bytes,
                                                       std::optional<std::vector<std::string>> keep_keys);
    // The same with the file already in an aligned buffer, which the opened file keeps.
    HostResult<PackedBytes> attach_sw2_v4_buffer_packed(std::shared_ptr<core::sw2_v4::AlignedBuffer> file_buffer,
                                                        std::optional<std::string> log_id,
                                                        uint64_t decoded_cache_budget_bytes,
                                                        std::optional<std::vector<std::string>> keep_keys);

#define TW_DECLARE_JSON(method, name) HostResult<std::string> method(std::string_view request_json);
    // One mutation request, or an atomic batch of them: the request text ("invalid_json"),
    // then the core's refusal ("core_rejected"); the result as JSON text.
    TW_HOST_MUTATION_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_LINES_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_SELECTION_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_LEGS_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_COURSE_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_WIND_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_ANALYSIS_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_RACE_CUT_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_TUNING_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_PENDING_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_CHART_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_TABLE_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_RACE_WINDOW_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_EXPORT_DOCUMENT_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_BOAT_WINDOW_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_VIDEO_WINDOW_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_MANEUVERS_JSON_OPERATIONS(TW_DECLARE_JSON)
    TW_HOST_SUMMARY_WINDOW_JSON_OPERATIONS(TW_DECLARE_JSON)
#undef TW_DECLARE_JSON
#define TW_DECLARE_REDUCER(method, name) \
    HostResult<std::string> method(std::string_view state_json, std::string_view action_json);
    TW_HOST_PENDING_REDUCER_OPERATIONS(TW_DECLARE_REDUCER)
    TW_HOST_MANEUVERS_REDUCER_OPERATIONS(TW_DECLARE_REDUCER)
    TW_HOST_CHART_REDUCER_OPERATIONS(TW_DECLARE_REDUCER)
#undef TW_DECLARE_REDUCER
#define TW_DECLARE_PACKED(method, name) HostResult<PackedBytes> method(std::span<const uint8_t> request);
    TW_HOST_PENDING_PACKED_OPERATIONS(TW_DECLARE_PACKED)
    TW_HOST_MANEUVERS_PACKED_OPERATIONS(TW_DECLARE_PACKED)
#undef TW_DECLARE_PACKED
#define TW_DECLARE_WINDOW(method, name, kind) \
    HostResult<PreparedWindowPayload> method(std::string_view request_json);
    TW_HOST_PENDING_WINDOW_PAYLOAD_OPERATIONS(TW_DECLARE_WINDOW)
    TW_HOST_CHART_WINDOW_PAYLOAD_OPERATIONS(TW_DECLARE_WINDOW)
    TW_HOST_START_WINDOW_PAYLOAD_OPERATIONS(TW_DECLARE_WINDOW)
    TW_HOST_MANEUVER_WINDOW_PAYLOAD_OPERATIONS(TW_DECLARE_WINDOW)
#undef TW_DECLARE_WINDOW

    // The track map payload and the track scene source, before their envelopes (errors:
    // "prepareTrackWindowPayload", "prepareTrackWindowSceneSource").
    // The track map payload's level geometry is read where the session's track store keeps it.
    HostResult<track_geometry_binary::PiecedWindowPayload> prepare_track_window_payload(std::string_view request_json);
    HostResult<PreparedWindowPayload> prepare_track_window_scene_source(std::string_view request_json);

    // Every byte check of the packed atomic mutation envelope ("invalid_binary"), then the batch.
    HostResult<PackedBytes> apply_atomic_mutation_batch_packed(std::span<const uint8_t> envelope);
    // The cross-log envelope's header, bounds and directory JSON ("invalid_binary"), then the
    // detached computation; answers the answer envelope.
    HostResult<PackedBytes> compute_crosslog_detached_packed(std::span<const uint8_t> envelope);

    const core::model::CoreSession& core() const { return core_; }
    core::model::CoreSession& core_mut() { return core_; }
    const swd_action::SwdActionMemory& swd_action_memory() const { return swd_action_memory_; }
    const std::optional<std::string>& installed_track_source_identity() const {
        return installed_track_source_identity_;
    }
    core::track::TrackWindowStore& track_window_store() { return track_window_store_; }

private:
    explicit ResidentSession(core::model::CoreSession core) : core_(std::move(core)) {}

    core::model::CoreSession core_;
    // The identity of the prepared track source last installed into the track window store.
    std::optional<std::string> installed_track_source_identity_;
    // The prepared track geometry of the session's logs, kept between track window requests.
    core::track::TrackWindowStore track_window_store_;
    swd_action::SwdActionMemory swd_action_memory_;
};

}  // namespace tillerwise::host

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::Sw2V4AttachOptions> {
    using T = tillerwise::host::Sw2V4AttachOptions;
    static constexpr std::string_view name = "Sw2V4AttachOptions";
    static constexpr auto fields =
        std::make_tuple(field("logId", &T::log_id).defaulted(),
                        field("decodedCacheBudgetBytes", &T::decoded_cache_budget_bytes).defaulted(),
                        field("keepKeys", &T::keep_keys).defaulted());
};
TW_JSON_CODECS_EXTERN(tillerwise::host::Sw2V4AttachOptions, read_text);
