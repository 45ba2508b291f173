#pragma once
// The XY window payload ("TillerwiseXyWindowPayload" 2): the metadata record written as JSON,
// the packed little-endian 32-bit floats it describes (X, Y pairs in dots mode; one 224 × 192
// density grid for the fleet, or one per series), and the session operation that computes it.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/chart_window/xy_request.hpp"
#include "windows/density_heatmap.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kXyWindowPayloadContractName = "TillerwiseXyWindowPayload";
inline constexpr uint32_t kXyWindowPayloadContractVersion = 2;
inline constexpr uint32_t kXyGridWidth = 224;
inline constexpr uint32_t kXyGridHeight = 192;
inline constexpr uint32_t kXyGridCells = kXyGridWidth * kXyGridHeight;
inline constexpr int32_t kXyGridRadiusCells = 3;

struct XyAxisDescriptor {
    std::string key;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    std::string point_mode;
    bool absolute = false;
    double minimum = 0;
    double maximum = 1;
    std::vector<double> ticks;
    friend bool operator==(const XyAxisDescriptor&, const XyAxisDescriptor&) = default;
};

// The least-squares line of y on x.
struct XyRegressionStats {
    uint64_t sample_count = 0;
    double slope = 0;
    double intercept = 0;
    std::optional<double> correlation;
    double x_min = 0;
    double x_max = 0;
    friend bool operator==(const XyRegressionStats&, const XyRegressionStats&) = default;
};

struct XySeriesDescriptor {
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    std::optional<int32_t> boat_number;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t fleet_role_order = 0;
    uint64_t source_point_count = 0;
    uint64_t cadence_point_count = 0;
    uint64_t point_offset = 0;
    uint64_t point_count = 0;
    uint64_t density_offset = 0;
    uint64_t density_count = 0;
    std::optional<XyRegressionStats> stats;
    friend bool operator==(const XySeriesDescriptor&, const XySeriesDescriptor&) = default;
};

struct XyWindowPayload {
    std::string contract_name{kXyWindowPayloadContractName};
    uint32_t contract_version = kXyWindowPayloadContractVersion;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    std::vector<std::string> available_metric_keys;
    XyAxisDescriptor x_axis;
    XyAxisDescriptor y_axis;
    double render_cadence_hz = 0;
    uint64_t render_cadence_source_points = 0;
    uint64_t render_cadence_used_points = 0;
    uint64_t render_cadence_skipped_points = 0;
    uint64_t render_sample_step = 1;
    std::string display_mode = "dots";
    std::string packed_kind = "xy-f32";
    std::string packed_scalar_type = "float32-le";
    std::string packed_offset_unit = "points";
    uint64_t packed_point_stride_bytes = 8;
    uint64_t packed_scalar_stride_bytes = 4;
    uint64_t packed_byte_length = 0;
    std::optional<DensityHeatmap> heatmap;
    std::vector<XySeriesDescriptor> series;
    std::optional<XyRegressionStats> overall_stats;
    diagnostics::SessionDiagnostics diagnostics;
    friend bool operator==(const XyWindowPayload&, const XyWindowPayload&) = default;
};

struct XyWindowResult {
    XyWindowPayload payload;
    std::vector<uint8_t> packed;
};

// One kept point of a series: its time and its display values narrowed to 32-bit floats.
struct XyKeptPoint {
    double ts = 0;
    float x = 0;
    float y = 0;
};

// The running sums of a least-squares fit, in 64-bit from the unnarrowed display values.
struct XyLeastSquaresSums {
    uint64_t n = 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    void add(double x, double y) {
        ++n;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
};

// The fit, or none with fewer than two points, a non-finite X range or a degenerate X spread.
std::optional<XyRegressionStats> xy_regression_stats(const XyLeastSquaresSums& sums, double x_min, double x_max);

// The axis over [lo, hi] padded by 3.5 % (0.5 when the range is a point), with 7 scaled ticks;
// [0, 1] without ticks when either end is not finite.
void apply_xy_axis_range(XyAxisDescriptor& axis, double lo, double hi, double display_scale);

// The kept points of every series in the display mode's packed form: sets the packed layout,
// the step, the per-series offsets and counts and the heatmap record of `payload`.
std::vector<uint8_t> pack_xy_window_payload(XyWindowPayload& payload, XyDisplayMode mode,
                                            const std::vector<std::vector<XyKeptPoint>>& points,
                                            uint64_t max_points);

// The normalised keys of every log's value, derived and subset columns (none ending in
// "_windward" or "_legwise") and the requested keys, sorted by bytes, without repeats.
std::vector<std::string> available_window_metric_keys(const model::CoreSession& session,
                                                      const std::vector<std::string>& requested);

// The whole XY window operation. Its only change to the session is the hydration of deferred
// columns.
Result<XyWindowResult, diagnostics::SessionDiagnostics> prepare_xy_window_payload(model::CoreSession& session,
                                                                                  const XyWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core {

template <>
struct json::RecordContract<windows::XyAxisDescriptor> {
    using R = windows::XyAxisDescriptor;
    static constexpr std::string_view name = "XyAxisDescriptor";
    static constexpr auto fields = std::make_tuple(
        json::field("key", &R::key), json::field("label", &R::label), json::field("abbreviation", &R::abbreviation),
        json::field("units", &R::units), json::field("digits", &R::digits), json::field("pointMode", &R::point_mode),
        json::field("absolute", &R::absolute), json::field("minimum", &R::minimum),
        json::field("maximum", &R::maximum), json::field("ticks", &R::ticks));
};

template <>
struct json::RecordContract<windows::XyRegressionStats> {
    using R = windows::XyRegressionStats;
    static constexpr std::string_view name = "XyRegressionStats";
    static constexpr auto fields = std::make_tuple(
        json::field("sampleCount", &R::sample_count), json::field("slope", &R::slope),
        json::field("intercept", &R::intercept), json::field("correlation", &R::correlation),
        json::field("xMin", &R::x_min), json::field("xMax", &R::x_max));
};
TW_JSON_CODECS_EXTERN(windows::XyRegressionStats, write_text);

template <>
struct json::RecordContract<windows::XySeriesDescriptor> {
    using R = windows::XySeriesDescriptor;
    static constexpr std::string_view name = "XySeriesDescriptor";
    static constexpr auto fields = std::make_tuple(
        json::field("logId", &R::log_id), json::field("logHandle", &R::log_handle), json::field("title", &R::title),
        json::field("teamName", &R::team_name), json::field("boatNumber", &R::boat_number),
        json::field("fleetRole", &R::fleet_role), json::field("fleetRoleOrder", &R::fleet_role_order),
        json::field("sourcePointCount", &R::source_point_count),
        json::field("cadencePointCount", &R::cadence_point_count), json::field("pointOffset", &R::point_offset),
        json::field("pointCount", &R::point_count), json::field("densityOffset", &R::density_offset),
        json::field("densityCount", &R::density_count), json::field("stats", &R::stats));
};

template <>
struct json::RecordContract<windows::XyWindowPayload> {
    using R = windows::XyWindowPayload;
    static constexpr std::string_view name = "XyWindowPayload";
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("modelRevision", &R::model_revision), json::field("selectionRevision", &R::selection_revision),
        json::field("fleetRoleRevision", &R::fleet_role_revision),
        json::field("availableMetricKeys", &R::available_metric_keys), json::field("xAxis", &R::x_axis),
        json::field("yAxis", &R::y_axis), json::field("renderCadenceHz", &R::render_cadence_hz),
        json::field("renderCadenceSourcePoints", &R::render_cadence_source_points),
        json::field("renderCadenceUsedPoints", &R::render_cadence_used_points),
        json::field("renderCadenceSkippedPoints", &R::render_cadence_skipped_points),
        json::field("renderSampleStep", &R::render_sample_step), json::field("displayMode", &R::display_mode),
        json::field("packedKind", &R::packed_kind), json::field("packedScalarType", &R::packed_scalar_type),
        json::field("packedOffsetUnit", &R::packed_offset_unit),
        json::field("packedPointStrideBytes", &R::packed_point_stride_bytes),
        json::field("packedScalarStrideBytes", &R::packed_scalar_stride_bytes),
        json::field("packedByteLength", &R::packed_byte_length), json::field("heatmap", &R::heatmap),
        json::field("series", &R::series), json::field("overallStats", &R::overall_stats),
        json::field("diagnostics", &R::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::XyWindowPayload, write_text, to_value);

}  // namespace tillerwise::core
