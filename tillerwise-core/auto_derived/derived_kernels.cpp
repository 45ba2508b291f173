#include "auto_derived/derived_kernels.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::auto_derived {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();

inline double kernel_at(std::span<const double> s, uint64_t i) {
    if (i >= s.size()) return kNan;
    const double v = s[static_cast<std::size_t>(i)];
    return std::isfinite(v) ? v : kNan;
}

inline double kernel_step(std::span<const double> times, uint64_t i) {
    const double a = kernel_at(times, i - 1);
    const double b = kernel_at(times, i);
    const double dt = b - a;
    return dt > 0 && std::isfinite(dt) ? dt : kNan;
}

inline double wrap_360(double v) {
    if (v >= 0.0 && v < 360.0) return v;  // fmod would return it unchanged
    double r = std::fmod(v, 360.0);
    if (r < 0) r += 360.0;
    return r;
}

DerivedSeries empty_series(uint64_t n) {
    DerivedSeries out;
    out.values.assign(static_cast<std::size_t>(n), kNanF);
    return out;
}

}  // namespace

double derived_value_difference(double a, double b, bool angular) {
    if (!angular) return b - a;
    const double d = wrap_360(b) - wrap_360(a);
    if (d > 180.0) return d - 360.0;
    if (d < -180.0) return d + 360.0;
    return d;
}

DerivedSeries compute_travel_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                    bool angular) {
    DerivedSeries out = empty_series(n);
    for (uint64_t i = 1; i < n; ++i) {
        const double v = kernel_at(values, i);
        if (std::isnan(v)) continue;
        double previous = kNan;
        const uint64_t lowest = i > 19 ? i - 19 : 0;
        for (uint64_t j = i; j-- > lowest;) {
            previous = kernel_at(values, j);
            if (!std::isnan(previous)) break;
        }
        if (std::isnan(previous)) continue;
        const double dt = kernel_step(times, i);
        if (std::isnan(dt)) continue;
        const double r = std::fabs(derived_value_difference(previous, v, angular)) / dt * 60000.0;
        if (std::isfinite(r)) {
            out.values[static_cast<std::size_t>(i)] = static_cast<float>(r);
            ++out.point_count;
        }
    }
    return out;
}

DerivedSeries compute_rate_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                  bool angular) {
    DerivedSeries out = empty_series(n);
    for (uint64_t i = 1; i < n; ++i) {
        const double a = kernel_at(values, i - 1);
        const double b = kernel_at(values, i);
        if (std::isnan(a) || std::isnan(b)) continue;
        const double dt = kernel_step(times, i);
        if (std::isnan(dt)) continue;
        const double r = derived_value_difference(a, b, angular) / dt * 1000.0;
        if (std::isfinite(r)) {
            out.values[static_cast<std::size_t>(i - 1)] = static_cast<float>(r);
            ++out.point_count;
        }
    }
    return out;
}

DerivedSeries compute_changes_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency) {
    DerivedSeries out = empty_series(n);
    std::vector<double> u(static_cast<std::size_t>(n), kNan);
    double previous_value = kNan;
    double previous_u = kNan;
    for (uint64_t i = 0; i < n; ++i) {
        const double v = kernel_at(values, i);
        if (std::isnan(v)) continue;
        out.values[static_cast<std::size_t>(i)] = 0.0f;
        ++out.point_count;
        double w = v;
        if (angular && !std::isnan(previous_value)) w = previous_u + derived_value_difference(previous_value, v, true);
        u[static_cast<std::size_t>(i)] = w;
        previous_value = v;
        previous_u = w;
    }
    if (n <= 1 || out.point_count == 0) return out;

    const double peak = std::isfinite(min_peak) ? std::max(min_peak, 0.0) : 0.0;
    const double min_time = std::isfinite(min_time_ms) ? std::max(min_time_ms, 0.0) : 0.0;
    const float mark = static_cast<float>(std::isfinite(frequency) && frequency != 0.0 ? 60.0 * std::max(frequency, 1.0)
                                                                                       : 60.0);
    const double t0 = kernel_at(times, 0);
    double high_time = !std::isnan(t0) && t0 != 0.0 ? t0 : 0.0;
    double low_time = high_time;
    double high_value = -std::numeric_limits<double>::infinity();
    double low_value = std::numeric_limits<double>::infinity();
    uint64_t high_position = 0;
    uint64_t low_position = 0;
    bool high_cleared = false;
    bool low_cleared = false;
    bool low_first = false;  // after a high mark the low step runs first, until the next low mark

    for (uint64_t i = 1; i < n; ++i) {
        const double v = u[static_cast<std::size_t>(i)];
        const double t = kernel_at(times, i);
        if (std::isnan(v) || std::isnan(t)) continue;
        // Each step returns true when it marked.
        auto high_step = [&]() {
            if (v > high_value) {
                if (v - low_value > peak && t - low_time > min_time) high_cleared = true;
                high_value = v;
                high_position = i;
                return false;
            }
            if (high_cleared && high_value - v > peak && t - high_time > min_time) {
                out.values[static_cast<std::size_t>(high_position)] = mark;
                high_cleared = low_cleared = false;
                const double at = kernel_at(times, high_position);
                if (!std::isnan(at) && at != 0.0) high_time = at;
                low_value = std::numeric_limits<double>::infinity();
                low_position = i;
                low_time = t;
                low_first = true;
                return true;
            }
            return false;
        };
        auto low_step = [&]() {
            if (v < low_value) {
                if (high_value - v > peak && t - low_time > min_time) low_cleared = true;
                low_value = v;
                low_position = i;
                return false;
            }
            if (low_cleared && v - low_value > peak && t - low_time > min_time) {
                out.values[static_cast<std::size_t>(low_position)] = mark;
                high_cleared = low_cleared = false;
                const double at = kernel_at(times, low_position);
                if (!std::isnan(at) && at != 0.0) low_time = at;
                high_value = -std::numeric_limits<double>::infinity();
                high_position = i;
                high_time = t;
                low_first = false;
                return true;
            }
            return false;
        };
        if (low_first) {
            if (!low_step()) high_step();
        } else {
            if (!high_step()) low_step();
        }
    }
    return out;
}

double sample_rate_hz(uint64_t n, std::span<const double> times) {
    if (n < 2) return 1.0;
    double sum = 0;
    uint64_t count = 0;
    for (uint64_t i = 1; i < n; ++i) {
        const double dt = kernel_step(times, i);
        if (std::isnan(dt)) continue;
        sum += dt;
        ++count;
    }
    if (count == 0 || !(sum > 0) || !std::isfinite(sum)) return 1.0;
    const double mean = sum / static_cast<double>(count);
    return std::max(std::round(1000.0 / mean), 1.0);
}

}  // namespace tillerwise::core::auto_derived
