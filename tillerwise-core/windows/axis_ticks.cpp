/*
 * Turns a numeric range or a set of angles into axis ticks. The nice-step routine underlies both
 * other paths: the scaled one multiplies the range, asks for ticks and divides them back, and the
 * circular one first unrolls the angles into one continuous arc. Angles are folded into one turn
 * before the gap search, which runs on them sorted and without near duplicates.
 */
#include "windows/axis_ticks.hpp"

#include "model/reads/table_metric_aggregate.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::windows {
namespace {

constexpr std::size_t kMaxTicks = 100;

// Half away from zero; a value too large to scale has no digits to round.
double round_12_decimals(double value) {
    const double scaled = value * 1e12;
    if (!std::isfinite(scaled)) return value;
    return std::round(scaled) / 1e12;
}

}  // namespace

std::vector<double> nice_axis_ticks(double lo, double hi, uint64_t count) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return {0.0, 1.0};
    if (lo > hi) std::swap(lo, hi);
    if (hi - lo < 1e-9) {
        const double d = std::max(std::fabs(lo) * 0.1, 0.1);
        // A flat range opens by a tenth of its value, at least 0.1: 5 to 5 gives 4.5, 5, 5.5.
        return {lo - d, lo, lo + d};
    }
    const uint64_t intervals = count > 1 ? count - 1 : 1;
    const double raw = std::max((hi - lo) / static_cast<double>(intervals), 1e-9);
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    const double r = raw / p;
    // For 0 to 10 and a count of 6, raw is 10 / 5 = 2, p is 1 and r is 2, so the step is 2 and the
    // ticks run 0, 2, 4 and on to 10.
    const double factor = r <= 1 ? 1 : r <= 2 ? 2 : r <= 2.5 ? 2.5 : r <= 5 ? 5 : 10;
    const double step = std::max(p * factor, 1e-9);
    const double first = std::floor(lo / step) * step;
    // The extra half step keeps the last tick when repeated addition drifts slightly past it.
    const double limit = std::ceil(hi / step) * step + step / 2;
    std::vector<double> ticks;
    // The cap also ends the loop when the step is too small to change value.
    for (double value = first; value <= limit && ticks.size() < kMaxTicks; value += step) {
        ticks.push_back(round_12_decimals(value));
    }
    // If hi - lo overflows to infinity, first is NaN and the loop adds nothing.
    if (ticks.size() <= 1) return {lo, hi};
    return ticks;
}

std::vector<double> scaled_axis_ticks(double lo, double hi, uint64_t count, double scale) {
    if (!(std::isfinite(scale) && scale > 1e-9 && scale <= 1e9)) scale = 1.0;
    std::vector<double> ticks;
    for (const double tick : nice_axis_ticks(lo * scale, hi * scale, count)) {
        const double unscaled = round_12_decimals(tick / scale);
        if (std::isfinite(unscaled)) ticks.push_back(unscaled);
    }
    return ticks;
}

void append_axis_angles(std::span<const std::pair<double, double>> points, std::vector<double>& angles) {
    for (const auto& point : points) {
        if (!std::isfinite(point.second)) continue;
        double a = std::fmod(point.second, 360.0);
        // fmod keeps the sign, so -10 becomes 350.
        if (a < 0) a += 360.0;
        angles.push_back(a);
    }
}

std::vector<double> collect_axis_angles(std::span<const AxisSeries> series, uint64_t axis) {
    std::vector<double> angles;
    for (const AxisSeries& s : series) {
        if (s.axis_index == axis) append_axis_angles(s.points, angles);
    }
    return angles;
}

std::optional<CircularAxisRange> circular_axis_range(std::span<const AxisSeries> series, uint64_t axis,
                                                     uint64_t count) {
    return circular_axis_range_of_angles(collect_axis_angles(series, axis), count);
}

std::optional<CircularAxisRange> circular_axis_range_of_angles(std::vector<double> angles, uint64_t count) {
    if (angles.empty()) return std::nullopt;
    std::sort(angles.begin(), angles.end());
    std::vector<double> kept;
    for (const double a : angles) {
        if (kept.empty() || a - kept.back() > 1e-9) kept.push_back(a);
    }
    double start = kept.front();
    double end = kept.front();
    if (kept.size() > 1) {
        const std::size_t before_widest = model::widest_circular_gap(kept);
        // For 10, 20 and 350 the widest gap follows 20, so the arc starts at 350 and ends at 20 +
        // 360 = 380.
        start = kept[(before_widest + 1) % kept.size()];
        end = kept[before_widest];
        if (end < start) end += 360.0;
    }
    const double span = std::max(end - start, 0.0);
    if (span >= 359.0) return CircularAxisRange{0.0, 360.0, {0.0, 90.0, 180.0, 270.0, 360.0}};
    // That arc of 30 grows by 2.1 to a width of 32.1; a lone angle of 90 gets 89 to 91.
    const double width = std::max(span + std::max(0.07 * span, 1.0), 2.0);
    const double centre = (start + end) / 2;
    const double lo = centre - width / 2;
    const double hi = centre + width / 2;
    CircularAxisRange range;
    range.ticks = nice_axis_ticks(lo, hi, count);
    // The axis ends on its outer ticks, which can lie outside lo and hi.
    range.min = range.ticks.empty() ? lo : range.ticks.front();
    range.max = range.ticks.empty() ? hi : range.ticks.back();
    return range;
}

}  // namespace tillerwise::core::windows
