#pragma once
// The curves of one metric around one maneuver for the maneuver graph window: the samples of
// the metric (speeds in the requested unit, bearings in the requested reference), the thin
// curve of the raw samples, the typical curve of many resampled curves, the two smoothings and
// the writer of curve points into the packed buffer (12 bytes a point: f32 seconds, value,
// support).

#include "windows/maneuver_visuals/resampling.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr uint64_t kManeuverGraphPointStrideBytes = 12;

// What reading one metric of one log needs.
struct ManeuverMetricRead {
    const model::ResidentMetricColumn* column = nullptr;
    double speed_factor = 1;
    bool is_bearing = false;
    bool absolute = false;
    std::string source_reference;  // bearings only
    std::string target_reference;
    const model::ResidentMetricColumn* declination = nullptr;
    const model::ResidentMetricColumn* lat = nullptr;
    const model::ResidentMetricColumn* lon = nullptr;
};

// One sample per row whose value is finite after the speed factor and, for a bearing, converts
// to the target reference (else the magnitude for an absolute metric).
std::vector<ManeuverVisualSample> collect_metric_samples(const ManeuverMetricRead& read,
                                                         std::span<const ManeuverSampleRow> rows);

// (seconds from the anchor, value).
struct ManeuverCurvePoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const ManeuverCurvePoint&, const ManeuverCurvePoint&) = default;
};

// The samples whose time lies in [start_ms, end_ms], relative to the anchor.
std::vector<ManeuverCurvePoint> thin_curve_points(std::span<const ManeuverVisualSample> samples, double start_ms,
                                                  double end_ms, double anchor_ms);

// Each value the mean of the values within `seconds` / 2 of its x (the circular mean for
// bearings, in [0, 360)); unchanged for seconds <= 0 or fewer than 2 points.
std::vector<ManeuverCurvePoint> smooth_thin_points(std::vector<ManeuverCurvePoint> points, bool circular,
                                                   double seconds);

struct ManeuverTypicalCurve {
    std::vector<double> values;
    std::vector<uint64_t> support;
    uint64_t minimum_support = 1;
};

// Per grid index the median of the curves' finite values where at least half of the curves
// (rounded up) have one (on the circle for bearings), kept only on the run of values around the
// focus window; none without curves or focus indices.
std::optional<ManeuverTypicalCurve> typical_curve(std::span<const std::vector<double>> curves,
                                                  std::span<const double> grid, double focus_start,
                                                  double focus_end, bool circular);

// Local quadratic fits (tricube weights) within each run of finite values; seconds clamped to
// 0 .. 30; unchanged for 2 values or fewer or seconds 0.
std::vector<double> smooth_grid_values(std::vector<double> values, std::span<const double> grid, double seconds);
// The same for bearings: unwrapped along the grid first, reduced into [0, 360) after.
std::vector<double> smooth_grid_angles(std::vector<double> values, std::span<const double> grid, double seconds);

// Appends every finite point (x, y, support at its index, else 1) and returns the runs between
// points that are not finite.
std::vector<ManeuverPackedRange> pack_curve_points(std::vector<uint8_t>& buffer,
                                                   std::span<const ManeuverCurvePoint> points,
                                                   const std::vector<uint64_t>* support);

}  // namespace tillerwise::core::windows
