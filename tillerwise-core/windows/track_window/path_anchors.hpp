#pragma once
// Positions on a prepared track level at a time (the boat at the time cursor, the ends of the
// visible stretches), the selected paths between them, places at fractions of the track's
// length and the decoding of a level from its packed form.

#include "track/packed_levels.hpp"
#include "track/prepared_source.hpp"
#include "windows/track_window/path_runs.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::track::window {

struct TrackAnchor {
    uint32_t logIndex = 0;
    double timestampMs = 0.0;
    int32_t leftSourceIndex = 0;
    int32_t rightSourceIndex = 0;
    double interpolation = 0.0;
    double x = 0.0;
    double y = 0.0;
    std::optional<double> cogDeg;
    std::optional<double> headingDeg;
    std::optional<double> value;
};

// A log's course and heading per source row; absent when the log has none registered.
using TrackSourceAngles = std::optional<TrackLogColumnViews>;

std::optional<TrackAnchor> interpolate_anchor(const TrackRowRange& run, const RotatedTrackLod& level,
                                              const TrackSourceAngles& source, std::span<const float> values,
                                              double time_ms, uint32_t log_index);

std::optional<TrackAnchor> boat_anchor_at(std::span<const TrackRowRange> runs, const RotatedTrackLod& level,
                                          const TrackSourceAngles& source, std::span<const float> values,
                                          std::optional<double> cursor_ms, uint32_t log_index);

struct TrackRunEnds {
    TrackAnchor start;
    TrackAnchor end;
    int32_t firstSourceIndex = 0;
    int32_t lastSourceIndex = 0;
};

// Per run the anchors at its visible start and end (narrowed to an active time window).
std::vector<std::optional<TrackRunEnds>> run_end_anchors(std::span<const TrackRowRange> runs, const RotatedTrackLod& level,
                                                         const TrackSourceAngles& source, std::span<const float> values,
                                                         std::optional<double> from_ts_ms, std::optional<double> to_ts_ms);

// Per pair of run ends the polyline from the start anchor through the level's points between
// them to the end anchor.
std::vector<std::vector<std::pair<double, double>>> selected_path_points(std::span<const TrackRunEnds> ends,
                                                                         const RotatedTrackLod& level);

struct TrackFractionPoint {
    double x = 0.0;
    double y = 0.0;
    double ts = 0.0;
};

// Points at fractions of the summed length of the level's finite runs, in the fractions' order.
std::vector<TrackFractionPoint> points_at_track_fractions(const RotatedTrackLod& level, std::span<const double> fractions);
// The same with the level's finite runs already found.
std::vector<TrackFractionPoint> points_at_track_fractions(const RotatedTrackLod& level, const FinitePointRuns& runs,
                                                          std::span<const double> fractions);

// x, y, ts, seq and sourceIndex of a prepared level read back, its arrays lying in its log's
// buffer `log_bytes` or in place; none when a column does not fit. A column aligned for its type
// is a view of the bytes it lies in (which must outlive the level and stay unchanged while it is
// read); any other is copied.
std::optional<RotatedTrackLod> decode_packed_log_columns(const TrackPreparedLevel& prepared,
                                                         std::span<const uint8_t> log_bytes);

struct TrackLastPoint {
    std::string logId;
    uint32_t logIndex = 0;
    double y = 0.0;
};

// The y of the level's last valid point (`runs` its finite runs), when it has one and it is finite.
std::optional<double> last_point_y(const RotatedTrackLod& level, const FinitePointRuns& runs);

}  // namespace tillerwise::core::track::window
