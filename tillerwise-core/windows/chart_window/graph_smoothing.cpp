/*
 * Smooths timed series with a centred window that slides over the points once. Two bounds move
 * forward while running sums gain the points that enter and lose those that leave, so no window is
 * summed afresh. Angles are averaged through their sines and cosines, plain values through their
 * sum. The method for several series converts seconds to milliseconds and hands them over one at a
 * time.
 */
#include "windows/chart_window/graph_smoothing.hpp"

#include <cmath>

namespace tillerwise::core::windows {
namespace {
constexpr double kGraphSmoothDegToRad = 0.017453292519943295;
constexpr double kGraphSmoothRadToDeg = 57.29577951308232;
}  // namespace

GraphPointSeries smooth_series_window(const GraphPointSeries& points, double window_ms, bool circular) {
    GraphPointSeries out;
    if (points.empty()) return out;
    out.reserve(points.size());
    const double half = window_ms * 0.5;
    const std::size_t n = points.size();
    std::size_t start = 0;
    std::size_t end = 0;
    // Running sums over [start, end); the circular sums are recomputed from the window members'
    // sines and cosines added and removed as the bounds move.
    double sum = 0;
    double sum_cos = 0;
    double sum_sin = 0;
    std::vector<double> cosines;
    std::vector<double> sines;
    if (circular) {
        cosines.resize(n);
        sines.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            cosines[k] = std::cos(points[k].second * kGraphSmoothDegToRad);
            sines[k] = std::sin(points[k].second * kGraphSmoothDegToRad);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double t = points[i].first;
        if (end < start) end = start;
        // Relies on times that never decrease. With times 0, 1000, 2000, 3000 and a 2000 ms
        // window, the point at 1000 averages three values and the one at 3000 only the last two.
        while (end < n && points[end].first <= t + half) {
            if (circular) {
                sum_cos += cosines[end];
                sum_sin += sines[end];
            } else {
                sum += points[end].second;
            }
            ++end;
        }
        while (start < i && points[start].first < t - half) {
            if (circular) {
                sum_cos -= cosines[start];
                sum_sin -= sines[start];
            } else {
                sum -= points[start].second;
            }
            ++start;
        }
        const std::size_t count = end - start;
        double value;
        // A lone point takes its own value rather than the running sum, which may carry rounding
        // left by removed points; a circular -10 becomes 350.
        if (count <= 1) {
            value = points[i].second;
            if (circular) {
                value = std::fmod(value, 360.0);
                if (value < 0) value += 360.0;
            }
        } else if (circular) {
            // For 350 and 10 the sines cancel and the cosines add, giving north, where a plain
            // mean would give 180.
            value = std::fmod(std::atan2(sum_sin, sum_cos) * kGraphSmoothRadToDeg, 360.0);
            if (value < 0) value += 360.0;
        } else {
            value = sum / static_cast<double>(count);
        }
        out.emplace_back(t, value);
    }
    return out;
}

std::vector<GraphPointSeries> smooth_graph_series(const std::vector<GraphPointSeries>& series,
                                                  double smoothing_seconds, bool circular) {
    std::vector<GraphPointSeries> out;
    out.reserve(series.size());
    // An empty series still yields an empty entry, so results keep the input's indexes.
    for (const auto& s : series) out.push_back(smooth_series_window(s, smoothing_seconds * 1000.0, circular));
    return out;
}

std::string graph_window::default_bearing_reference() { return "true"; }
std::string graph_window::marker_all_types() { return "all_side_change"; }
std::string graph_window::marker_label_mode() { return "updist"; }

}  // namespace tillerwise::core::windows
