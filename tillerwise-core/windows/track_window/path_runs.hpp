#pragma once
// Where a prepared track level is continuous and where it breaks: runs of valid points, the
// time-gap threshold, continuous runs inside row ranges and the range helpers around them.

#include "track/packed_levels.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tillerwise::core::track::window {

struct TrackPointRun {
    uint64_t start = 0;
    uint64_t count = 0;
    int32_t firstSourceIndex = 0;
    int32_t lastSourceIndex = 0;
    friend bool operator==(const TrackPointRun&, const TrackPointRun&) = default;
};

// [start, end) of point indexes.
struct TrackRowRange {
    int32_t start = 0;
    int32_t end = 0;
    friend bool operator==(const TrackRowRange&, const TrackRowRange&) = default;
};

struct FinitePointRuns {
    std::vector<TrackPointRun> runs;
    std::vector<uint64_t> breaks;  // start of every run after the first
};

// Valid: sourceIndex ≥ 0, finite x and y, finite ts (and the index inside every column).
bool is_valid_track_point(const RotatedTrackLod& level, std::size_t i);

FinitePointRuns finite_point_runs(const RotatedTrackLod& level);

// Largest time step that still counts as continuous: max(6 × median one-row step, 2000) ms;
// 6000 without a usable step.
double path_gap_threshold_ms(std::span<const double> ts);

// Runs inside each range where consecutive usable points are at most the threshold apart in
// time (and later) and their seq numbers follow each other.
std::vector<TrackRowRange> continuous_runs(const RotatedTrackLod& level, std::span<const TrackRowRange> ranges,
                                           int64_t row_limit);

// Both lists sorted; bounds clamped to [0, min(row_limit, i32 max)].
std::vector<TrackRowRange> intersect_row_ranges(std::span<const TrackRowRange> a, std::span<const TrackRowRange> b,
                                                int64_t row_limit);

// Indexes of the items whose finite time lies inside the time span of at least one run.
std::vector<std::size_t> items_within_runs(std::span<const double> item_times, std::span<const TrackRowRange> runs,
                                           std::span<const double> level_ts);

// The tolerance of each level number first..last: 0, 0.8, 2, 5, then 12.
std::vector<double> lod_epsilon_ladder(int32_t first, int32_t last);

// Each source range narrowed to the rows inside [min, max] of the window; unchanged without an
// active window (both bounds present and finite).
std::vector<TrackRowRange> ranges_within_time_window(std::span<const TrackRowRange> ranges, std::span<const double> ts,
                                                     std::optional<double> from_ts_ms, std::optional<double> to_ts_ms);

// A scene log's source ranges for the request's source range scope: with "full-log" the whole
// log, [0, rows capped at i32 max) (none for a log without rows); else its own filter ranges.
std::vector<TrackRowRange> source_ranges_for_scope(uint64_t row_count, std::span<const TrackRowRange> filter_ranges,
                                                   bool full_log);

}  // namespace tillerwise::core::track::window
