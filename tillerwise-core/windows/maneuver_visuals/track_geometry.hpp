#pragma once
// The geometry of the maneuver track window: the path of one maneuver on the relative time
// grid, moved so that the maneuver point is the origin, turned so that the wind comes from the
// top and optionally mirrored; the SailGP wind over the maneuver; the focus coverage test; the
// smoothing that keeps the origin; the typical path of a group (a geometric median per grid
// time) and the writer of packed track points (16 bytes: f32 seconds, x, y, support).

#include "json/value.hpp"
#include "windows/maneuver_visuals/resampling.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr uint64_t kManeuverTrackPointStrideBytes = 16;

// X and Y in metres (NaN where there is no point) and the number of paths behind each point.
struct ManeuverAlignedTrack {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<uint64_t> support;
};

struct ManeuverTypicalTrack {
    ManeuverAlignedTrack track;
    uint64_t minimum_support = 1;
};

// The rows where "x" and "y" both have a finite value, as two-channel samples.
std::vector<ManeuverVisualSample> collect_track_samples(std::span<const ManeuverSampleRow> rows,
                                                        const model::ResidentMetricColumn& x,
                                                        const model::ResidentMetricColumn& y);

std::optional<double> median_sample_cadence(std::span<const ManeuverVisualSample> samples);

// The mean direction of the log's "twd_sgp_deg" over the focus window of the maneuver, in
// [0, 360); none without the column or a finite value there.
std::optional<double> sail_gp_wind_direction(const model::ResidentLeanLog& log, std::span<const ManeuverSampleRow> rows,
                                             std::span<const double> grid, double reference_ms,
                                             double maximum_gap_seconds, double focus_start, double focus_end);

// "fromTack" exactly "p" or "P" and "toTack" exactly "s" or "S".
bool maneuver_goes_port_to_starboard(const json::Value& event);

// The resampled samples turned so that the compass direction `wind_deg` points up (+Y), the
// anchor grid point at exactly (0, 0), X negated when mirrored; none when the grid has no 0 or
// the samples give no point there.
std::optional<ManeuverAlignedTrack> align_maneuver_track(std::vector<ManeuverVisualSample> samples,
                                                         std::span<const double> grid, double reference_ms,
                                                         double maximum_gap_seconds, double wind_deg, bool mirrored);

// Every channel finite from the first to the last focus grid index; false without one.
bool focus_fully_covered(std::span<const std::vector<double>* const> channels, std::span<const double> grid,
                         double focus_start, double focus_end);

// X and Y smoothed over the grid, then moved so that the grid point at 0 is the origin again.
ManeuverAlignedTrack smooth_aligned_track(const ManeuverAlignedTrack& track, std::span<const double> grid,
                                          double seconds);

// The geometric median of the tracks' points per grid time where at least half of them
// (rounded up) have one, kept on the run around the focus window; none without tracks or focus.
std::optional<ManeuverTypicalTrack> typical_track(std::span<const ManeuverAlignedTrack* const> tracks,
                                                  std::span<const double> grid, double focus_start,
                                                  double focus_end);

// The Weiszfeld estimate of the point that minimises the summed distances (at most 80 rounds).
std::pair<double, double> geometric_median(std::span<const std::pair<double, double>> points);

// Appends every grid point with a finite X and Y and collects it; the runs between the others.
std::vector<ManeuverPackedRange> pack_track_points(std::vector<uint8_t>& buffer, std::span<const double> grid,
                                                   const ManeuverAlignedTrack& track,
                                                   std::vector<std::pair<double, double>>& collected);

}  // namespace tillerwise::core::windows
