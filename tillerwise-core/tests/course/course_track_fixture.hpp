#pragma once
// Synthetic boat tracks drawn in metres east and north of a fixed origin.

#include "course/model.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace tillerwise::core::course::testing {

inline constexpr double kOriginLat = 45.0;
inline constexpr double kOriginLon = 10.0;

inline log_metadata::Point at(double east, double north) {
    constexpr double k = 3.14159265358979323846 / 180.0;
    constexpr double r = 6371000.0;
    return {kOriginLat + north / (k * r), kOriginLon + east / (k * r * std::cos(kOriginLat * k))};
}

// Samples every `step_ms` along the waypoints at `speed` m/s, starting at `t0`.
inline std::vector<TrackSample> sail(const std::vector<std::pair<double, double>>& waypoints, double speed = 5.0,
                                     double t0 = 1000000.0, double step_ms = 1000.0) {
    std::vector<TrackSample> out;
    double t = t0;
    double carried = 0;  // metres already sailed past the last sample on the current segment
    auto push = [&](double e, double n) {
        log_metadata::Point p = at(e, n);
        out.push_back({p.lat, p.lon, t});
        t += step_ms;
    };
    push(waypoints.front().first, waypoints.front().second);
    const double stride = speed * step_ms / 1000.0;
    for (std::size_t s = 1; s < waypoints.size(); ++s) {
        auto [e0, n0] = waypoints[s - 1];
        auto [e1, n1] = waypoints[s];
        double length = std::hypot(e1 - e0, n1 - n0);
        double d = stride - carried;
        while (d <= length) {
            push(e0 + (e1 - e0) * d / length, n0 + (n1 - n0) * d / length);
            d += stride;
        }
        carried = length - (d - stride);
    }
    return out;
}

inline std::vector<TrackSample> joined(std::vector<TrackSample> a, const std::vector<TrackSample>& b,
                                       double gap_ms) {
    double shift = a.back().ts + gap_ms - b.front().ts;
    for (auto s : b) {
        s.ts += shift;
        a.push_back(s);
    }
    return a;
}

}  // namespace tillerwise::core::course::testing
