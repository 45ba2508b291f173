/*
 * Holds the outcome of one polar window computation in two halves, a metadata record that becomes
 * JSON and a raw byte buffer, and declares the operation that fills both. The metadata is the
 * index to the bytes: packed_kind names the layout, packed_offset_unit the unit in which series
 * offsets count, and the series stand in the order of their data. The record contracts at the end
 * map members to JSON keys, nested records through contracts of their own. The two halves describe
 * each other, so they have to be passed on as a pair.
 */
#pragma once
// The polar window payload ("TillerwisePolarWindowPayload" 2): the metadata record written as
// JSON, the packed little-endian 32-bit floats it describes (dots: angle and speed pairs, series
// after series, each series' points before its target points; heatmaps: 128 x 128 grids), and
// the session operation that computes it.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/density_heatmap.hpp"
#include "windows/polar_window/polar_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kPolarWindowPayloadContractName = "TillerwisePolarWindowPayload";
inline constexpr uint32_t kPolarWindowPayloadContractVersion = 2;
// The heatmap packing maps coordinates to 0..127 with a literal 127, so a new grid size needs that
// literal and kPolarGridCells changed along with it.
inline constexpr int kPolarGridSize = 128;
// One grid is 16384 floats, or 65536 bytes in the packed buffer.
inline constexpr uint64_t kPolarGridCells = 128 * 128;

// The id has the canonical form of an angle source: "atw", "metric:<key>" or "heading:<key>".
struct PolarAngleSourceOption {
    std::string id;
    std::string label;
    friend bool operator==(const PolarAngleSourceOption&, const PolarAngleSourceOption&) = default;
};

// One visible log that gave at least one point. Its counts narrow step by step: valid rows
// (source), rows kept by the cadence, rows at or above the cut-off (eligible), and for dots the
// points that were packed. A log whose points all fall below the cut-off still has its series,
// with an eligible count of 0.
struct PolarWindowSeries {
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    std::optional<int32_t> boat_number;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t fleet_role_order = 0;
    uint64_t source_point_count = 0;
    uint64_t cadence_point_count = 0;
    uint64_t eligible_point_count = 0;
    // Offsets and counts of dots are in points of 8 bytes: an offset of 100 begins at byte 800.
    // They describe the buffer after thinning, so point_count may be smaller than
    // eligible_point_count. In the heatmap modes these four stay 0.
    uint64_t point_offset = 0;
    uint64_t point_count = 0;
    uint64_t target_point_offset = 0;
    uint64_t target_point_count = 0;
    // Without effective use of targets in the request (target dots off, or a heatmap mode) no
    // polar is looked up, and the status is "missing" or "not_sailgp" from the log's metadata
    // alone.
    std::string target_status;  // "loaded", "failed", "missing" or "not_sailgp"
    std::string target_file_name;
    std::string target_match_kind;
    bool target_fallback = false;
    // Set in the boat_heatmap mode, in float32 scalars: the third series has offset 32768 and
    // count 16384, so its grid begins at byte 131072.
    uint64_t density_offset = 0;
    uint64_t density_count = 0;
    friend bool operator==(const PolarWindowSeries&, const PolarWindowSeries&) = default;
};

struct PolarWindowPayload {
    std::string contract_name{kPolarWindowPayloadContractName};
    uint32_t contract_version = kPolarWindowPayloadContractVersion;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    // Taken from the role scope of the request, while the two revisions above come from the
    // session.
    uint64_t fleet_role_revision = 0;
    std::string angle_source;
    std::string display_mode;
    std::vector<PolarAngleSourceOption> available_angle_sources;
    double wind_angle_deg = 0;
    std::string speed_units;
    // Factor from knots to speed_units. The packed dot speeds are already multiplied by it, so a
    // reader must not apply it again.
    double speed_scale = 1;
    // How far the points turn for one more degree of wind angle: -1 where the wind angle is
    // subtracted from the source, 0 for a metric source, which is plotted as it is.
    double wind_preview_rotation_per_degree = -1;
    // The scale, the ring step and the ring values are worked out from the scaled maximum speed,
    // so they are in speed_units whatever the suffix says. The same holds for low_speed_cutoff_kn.
    double top_scale_kn = 0;
    double ring_step_kn = 0;
    std::vector<double> ring_values_kn;
    double low_speed_cutoff_percent = 0;
    double low_speed_cutoff_kn = 0;
    uint64_t skipped_low_speed_points = 0;
    double render_cadence_hz = 0;
    uint64_t render_cadence_source_points = 0;
    uint64_t render_cadence_used_points = 0;
    uint64_t render_cadence_skipped_points = 0;
    // Every n-th item was packed, counted over the points and targets of all series together; 1 in
    // the heatmap modes.
    uint64_t render_sample_step = 1;
    std::string packed_kind;
    std::string packed_offset_unit;
    uint64_t packed_point_stride_bytes = 0;
    uint64_t packed_scalar_stride_bytes = 4;
    uint64_t packed_byte_length = 0;
    std::optional<DensityHeatmap> heatmap;  // heatmap modes only
    bool target_dots_requested = false;
    bool target_dots_effective = false;
    uint64_t target_eligible_log_count = 0;
    // Targets computed before thinning, so the target counts of the series can add up to less than
    // this.
    uint64_t target_point_count = 0;
    // Each eligible point without a target falls under exactly one of these three reasons: no
    // polar for its log, no wind speed at its row, or no usable interpolated speed.
    uint64_t skipped_target_polar_points = 0;
    uint64_t skipped_target_tws_points = 0;
    uint64_t skipped_target_speed_points = 0;
    std::vector<std::string> target_catalog_file_names;
    std::vector<PolarWindowSeries> series;
    // Warnings of a computation that went on, such as a target polar that failed to load. Errors
    // that stop it are returned in place of a payload.
    diagnostics::SessionDiagnostics diagnostics;
    friend bool operator==(const PolarWindowPayload&, const PolarWindowPayload&) = default;
};

struct PolarWindowResult {
    PolarWindowPayload payload;
    std::vector<uint8_t> packed;
};

// The whole polar window operation: validation, hydration, then the points of every visible
// log, their targets and the packed dots or heatmaps. Its only change to the session is the
// hydration of deferred columns.
Result<PolarWindowResult, diagnostics::SessionDiagnostics> prepare_polar_window_payload(
    model::CoreSession& session, const PolarWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::PolarAngleSourceOption> {
    using R = windows::PolarAngleSourceOption;
    static constexpr std::string_view name = "PolarAngleSourceOption";
    static constexpr auto fields = std::make_tuple(json::field("id", &R::id), json::field("label", &R::label));
};

template <>
struct json::RecordContract<windows::PolarWindowSeries> {
    using R = windows::PolarWindowSeries;
    static constexpr std::string_view name = "PolarWindowSeries";
    static constexpr auto fields = std::make_tuple(
        json::field("logId", &R::log_id), json::field("logHandle", &R::log_handle), json::field("title", &R::title),
        json::field("teamName", &R::team_name), json::field("boatNumber", &R::boat_number),
        json::field("fleetRole", &R::fleet_role), json::field("fleetRoleOrder", &R::fleet_role_order),
        json::field("sourcePointCount", &R::source_point_count),
        json::field("cadencePointCount", &R::cadence_point_count),
        json::field("eligiblePointCount", &R::eligible_point_count), json::field("pointOffset", &R::point_offset),
        json::field("pointCount", &R::point_count), json::field("targetPointOffset", &R::target_point_offset),
        json::field("targetPointCount", &R::target_point_count), json::field("targetStatus", &R::target_status),
        json::field("targetFileName", &R::target_file_name), json::field("targetMatchKind", &R::target_match_kind),
        json::field("targetFallback", &R::target_fallback), json::field("densityOffset", &R::density_offset),
        json::field("densityCount", &R::density_count));
};

template <>
struct json::RecordContract<windows::PolarWindowPayload> {
    using R = windows::PolarWindowPayload;
    static constexpr std::string_view name = "PolarWindowPayload";
    // A member added to the record reaches the JSON through an entry here; the defaulted
    // comparison picks it up without one.
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("modelRevision", &R::model_revision), json::field("selectionRevision", &R::selection_revision),
        json::field("fleetRoleRevision", &R::fleet_role_revision), json::field("angleSource", &R::angle_source),
        json::field("displayMode", &R::display_mode),
        json::field("availableAngleSources", &R::available_angle_sources),
        json::field("windAngleDeg", &R::wind_angle_deg), json::field("speedUnits", &R::speed_units),
        json::field("speedScale", &R::speed_scale),
        json::field("windPreviewRotationPerDegree", &R::wind_preview_rotation_per_degree),
        json::field("topScaleKn", &R::top_scale_kn), json::field("ringStepKn", &R::ring_step_kn),
        json::field("ringValuesKn", &R::ring_values_kn),
        json::field("lowSpeedCutoffPercent", &R::low_speed_cutoff_percent),
        json::field("lowSpeedCutoffKn", &R::low_speed_cutoff_kn),
        json::field("skippedLowSpeedPoints", &R::skipped_low_speed_points),
        json::field("renderCadenceHz", &R::render_cadence_hz),
        json::field("renderCadenceSourcePoints", &R::render_cadence_source_points),
        json::field("renderCadenceUsedPoints", &R::render_cadence_used_points),
        json::field("renderCadenceSkippedPoints", &R::render_cadence_skipped_points),
        json::field("renderSampleStep", &R::render_sample_step), json::field("packedKind", &R::packed_kind),
        json::field("packedOffsetUnit", &R::packed_offset_unit),
        json::field("packedPointStrideBytes", &R::packed_point_stride_bytes),
        json::field("packedScalarStrideBytes", &R::packed_scalar_stride_bytes),
        json::field("packedByteLength", &R::packed_byte_length), json::field("heatmap", &R::heatmap),
        json::field("targetDotsRequested", &R::target_dots_requested),
        json::field("targetDotsEffective", &R::target_dots_effective),
        json::field("targetEligibleLogCount", &R::target_eligible_log_count),
        json::field("targetPointCount", &R::target_point_count),
        json::field("skippedTargetPolarPoints", &R::skipped_target_polar_points),
        json::field("skippedTargetTwsPoints", &R::skipped_target_tws_points),
        json::field("skippedTargetSpeedPoints", &R::skipped_target_speed_points),
        json::field("targetCatalogFileNames", &R::target_catalog_file_names), json::field("series", &R::series),
        json::field("diagnostics", &R::diagnostics));
};
// Names the same operation as the codec line in polar_payload_codecs.cpp; the two lists have to
// stay equal.
TW_JSON_CODECS_EXTERN(windows::PolarWindowPayload, write_text);

}  // namespace tillerwise::core
