#pragma once
// Tick values of chart axes, computed once in the payloads so that every window draws the
// same ticks: numeric axes (optionally shown in another unit) and axes of 360-degree metrics.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tillerwise::core::windows {

// Ascending ticks at a 1, 2, 2.5, 5 or 10 step over [lo, hi] for about `count` ticks, each
// rounded to 12 decimals, at most 100; never empty.
std::vector<double> nice_axis_ticks(double lo, double hi, uint64_t count);

// The nice ticks of the range in the scaled unit, given back in the unscaled unit. A scale
// that is not finite or not in (1e-9, 1e9] counts as 1.
std::vector<double> scaled_axis_ticks(double lo, double hi, uint64_t count, double scale);

// One series of a graph as the circular axis sees it: the axis it is drawn on and its
// (time, value) points.
struct AxisSeries {
    uint64_t axis_index = 0;
    std::vector<std::pair<double, double>> points;
};

struct CircularAxisRange {
    double min = 0;
    double max = 0;
    std::vector<double> ticks;
    friend bool operator==(const CircularAxisRange&, const CircularAxisRange&) = default;
};

// The finite values of the series on `axis`, in series and point order, each in [0, 360).
std::vector<double> collect_axis_angles(std::span<const AxisSeries> series, uint64_t axis);

// Appends the finite values of `points` to `angles`, each in [0, 360).
void append_axis_angles(std::span<const std::pair<double, double>> points, std::vector<double>& angles);

// The range that holds the axis's angles as one arc (the circle minus its widest gap), with
// ticks; values above 360 stay, so an arc across north reads for example 350 to 370. Nearly
// the whole circle gives 0 to 360 every 90. None when the axis has no finite value.
std::optional<CircularAxisRange> circular_axis_range(std::span<const AxisSeries> series, uint64_t axis,
                                                     uint64_t count);
// The same range of angles already collected (in [0, 360), any order).
std::optional<CircularAxisRange> circular_axis_range_of_angles(std::vector<double> angles, uint64_t count);

}  // namespace tillerwise::core::windows
