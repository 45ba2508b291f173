#pragma once
// A rotated level cut to ranges of source rows (and optionally a time window), with exact
// points at every range end and a gap marker between ranges.

#include "track/packed_levels.hpp"
#include "track/prepared_source.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tillerwise::core::track {

struct TrackTimeWindow {
    double from_ts_ms = 0.0;
    double to_ts_ms = 0.0;
    bool enabled = false;
};

struct TrackBoundaryPoint {
    bool present = false;
    double ts = 0.0;
    float x = 0.0f;
    float y = 0.0f;
    int32_t sourceIndex = 0;
    int32_t seq = 0;
};

// The point of source row `row`: from the level, else from the full-resolution level when its
// position there is finite, else turned from the source.
TrackBoundaryPoint boundary_point(const TrackLogBuffers& buffers, const TrackPreparedLogSource& log,
                                  const RotatedTrackLod& level, const RotatedTrackLod& full_resolution, int64_t row,
                                  double angle_deg);

// `ranges` are [start, end) pairs of source rows; an odd last value is ignored.
RotatedTrackLod filter_lod_to_source_ranges(const TrackLogBuffers& buffers, const TrackPreparedLogSource& log,
                                            const RotatedTrackLod& level, const RotatedTrackLod& full_resolution,
                                            std::span<const int32_t> ranges,
                                            const std::optional<TrackTimeWindow>& time_window, double angle_deg);
// The same with every column in one buffer.
RotatedTrackLod filter_lod_to_source_ranges(std::span<const uint8_t> buffer, const TrackPreparedLogSource& log,
                                            const RotatedTrackLod& level, const RotatedTrackLod& full_resolution,
                                            std::span<const int32_t> ranges,
                                            const std::optional<TrackTimeWindow>& time_window, double angle_deg);

// Whether `filter_lod_to_source_ranges` without a time window gives the level itself: one range
// from the level's first row to its last, rows strictly increasing, the columns of one length and
// the last point's position finite.
bool source_ranges_keep_whole_level(const RotatedTrackLod& level, std::span<const int32_t> ranges);

// The points [first, last) of the level that `filter_lod_to_source_ranges` without a time window
// gives for one range, when they are a contiguous run of it: the range's first and last rows are
// in the level, rows strictly increasing, the columns of one length and the run's last position
// finite. None otherwise.
struct TrackLevelRun {
    std::size_t first = 0, last = 0;
};
std::optional<TrackLevelRun> source_range_level_run(const RotatedTrackLod& level, std::span<const int32_t> ranges);

// The points [first, last) of `level` read where they lie: `level` outlives the answer, unchanged.
RotatedTrackLod view_level_run(const RotatedTrackLod& level, TrackLevelRun run);

}  // namespace tillerwise::core::track
