#include "auto_derived/derived_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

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

namespace {

// The kernels below read raw arrays up to `limit` (rows beyond an array's end are empty) and carry
// the previous row's values instead of reading them again.
inline std::size_t kernel_limit(uint64_t n, std::span<const double> s) {
    return static_cast<std::size_t>(std::min<uint64_t>(n, s.size()));
}

inline double finite_or_nan(double v) { return std::isfinite(v) ? v : kNan; }

template <bool Angular>
inline double kernel_difference(double a, double b) {
    if constexpr (!Angular) {
        return b - a;
    } else {
        const double d = wrap_360(b) - wrap_360(a);
        if (d > 180.0) return d - 360.0;
        if (d < -180.0) return d + 360.0;
        return d;
    }
}

// Rows are taken in blocks. A block whose values (and, for travel, the row before it) are all
// finite, and for angles already in [0, 360), runs a loop without branches that the compiler
// vectorises; any other block runs the row-by-row form. Both give the same bits. GCC vectorises
// the selects only when it may assume no floating-point trap (which changes no value).
constexpr std::size_t kKernelBlock = 512;

#if defined(__GNUC__) && !defined(__clang__)
#define TW_DERIVED_BLOCK __attribute__((optimize("no-trapping-math")))
#define TW_DERIVED_SELECT_DOUBLE 1
#else
#define TW_DERIVED_BLOCK
#define TW_DERIVED_SELECT_DOUBLE 0
#endif

template <bool Angular>
TW_DERIVED_BLOCK bool block_is_plain(const double* x, std::size_t lo, std::size_t hi) {
    constexpr double kPlainMax = std::numeric_limits<double>::max();
    double outside = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
        const double v = x[i];
        bool inside;
        if constexpr (Angular) inside = (v >= 0.0) & (v < 360.0);
        else inside = std::fabs(v) <= kPlainMax;
        outside += inside ? 0.0 : 1.0;
    }
    return outside == 0.0;
}

// Rows lo..hi of a plain block: the step b - a (for angles both in [0, 360), so wrapping leaves
// them unchanged), kept where the time step is finite and positive and the result finite; a time
// that is not finite makes the step non-finite, as the empty time it reads as would. Travel writes
// row i, rate row i - 1. Returns the kept count.
template <bool Angular, bool Travel>
TW_DERIVED_BLOCK uint64_t plain_block(const double* t, const double* x, float* o, std::size_t lo, std::size_t hi) {
    constexpr double kMax = std::numeric_limits<double>::max();
    float* target = Travel ? o : o - 1;
    for (std::size_t i = lo; i < hi; ++i) {
        const double dt = t[i] - t[i - 1];
        double d = x[i] - x[i - 1];
        if constexpr (Angular) {
            const double over = d - 360.0;
            const double under = d + 360.0;
            const double wrapped = d > 180.0 ? over : d;
            d = d < -180.0 ? under : wrapped;
        }
        const double r = Travel ? std::fabs(d) / dt * 60000.0 : d / dt * 1000.0;
        const double size = std::fabs(r);
        const bool keep = (dt > 0) & (dt <= kMax) & (size <= kMax);
#if TW_DERIVED_SELECT_DOUBLE
        target[i] = static_cast<float>(keep ? r : kNan);  // the quiet NaN narrows to the float one
#else
        target[i] = keep ? static_cast<float>(r) : kNanF;
#endif
    }
    uint32_t kept = 0;
    for (std::size_t i = lo; i < hi; ++i) kept += target[i] == target[i] ? 1u : 0u;
    return kept;
}

template <bool Angular>
void travel_rows(std::size_t m, const double* t, const double* x, DerivedSeries& out) {
    float* o = out.values.data();
    uint64_t count = 0;
    // The last non-empty value and its row (looked back at most 19 rows).
    double previous = finite_or_nan(x[0]);
    std::size_t previous_row = 0;
    bool have_previous = !std::isnan(previous);
    for (std::size_t lo = 1; lo < m; lo += kKernelBlock) {
        const std::size_t hi = std::min(m, lo + kKernelBlock);
        if (block_is_plain<Angular>(x, lo - 1, hi)) {
            count += plain_block<Angular, true>(t, x, o, lo, hi);
            previous = x[hi - 1];
            previous_row = hi - 1;
            have_previous = true;
            continue;
        }
        for (std::size_t i = lo; i < hi; ++i) {
            const double v = finite_or_nan(x[i]);
            if (std::isnan(v)) continue;
            const bool near = have_previous && previous_row + 19 >= i;
            const double p = previous;
            previous = v;
            previous_row = i;
            have_previous = true;
            if (!near) continue;
            const double dt = finite_or_nan(t[i]) - finite_or_nan(t[i - 1]);
            if (!(dt > 0 && std::isfinite(dt))) continue;
            const double r = std::fabs(kernel_difference<Angular>(p, v)) / dt * 60000.0;
            if (std::isfinite(r)) {
                o[i] = static_cast<float>(r);
                ++count;
            }
        }
    }
    out.point_count = count;
}

template <bool Angular>
void rate_rows(std::size_t m, const double* t, const double* x, DerivedSeries& out) {
    float* o = out.values.data();
    uint64_t count = 0;
    for (std::size_t lo = 1; lo < m; lo += kKernelBlock) {
        const std::size_t hi = std::min(m, lo + kKernelBlock);
        if (block_is_plain<Angular>(x, lo - 1, hi)) {
            count += plain_block<Angular, false>(t, x, o, lo, hi);
            continue;
        }
        for (std::size_t i = lo; i < hi; ++i) {
            const double a = finite_or_nan(x[i - 1]);
            const double b = finite_or_nan(x[i]);
            if (std::isnan(a) || std::isnan(b)) continue;
            const double dt = finite_or_nan(t[i]) - finite_or_nan(t[i - 1]);
            if (!(dt > 0 && std::isfinite(dt))) continue;
            const double r = kernel_difference<Angular>(a, b) / dt * 1000.0;
            if (std::isfinite(r)) {
                o[i - 1] = static_cast<float>(r);
                ++count;
            }
        }
    }
    out.point_count = count;
}

}  // namespace

DerivedSeries compute_travel_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                    bool angular) {
    DerivedSeries out = empty_series(n);
    const std::size_t m = std::min(kernel_limit(n, times), kernel_limit(n, values));
    if (m < 2) return out;
    if (angular) travel_rows<true>(m, times.data(), values.data(), out);
    else travel_rows<false>(m, times.data(), values.data(), out);
    return out;
}

DerivedSeries compute_rate_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                  bool angular) {
    DerivedSeries out = empty_series(n);
    const std::size_t m = std::min(kernel_limit(n, times), kernel_limit(n, values));
    if (m < 2) return out;
    if (angular) rate_rows<true>(m, times.data(), values.data(), out);
    else rate_rows<false>(m, times.data(), values.data(), out);
    return out;
}

namespace {

// The turn search over float or double values (a float widens exactly, so both give the same marks).
// `o` holds n entries, all NaN; returns the non-empty count.
template <typename V>
uint64_t changes_series_into(uint64_t n, std::span<const double> times, std::span<const V> values, bool angular,
                             double min_peak, double min_time_ms, double frequency, float* o) {
    const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(n, values.size()));
    const V* x = values.data();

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

    // One pass: the unwrapped value of each row, then the turn search on it. Marks land only on rows
    // already passed, so they are never overwritten by a later row's zero.
    uint64_t count = 0;
    const std::size_t time_limit = times.size();
    const double* time_data = times.data();
    double previous_value = kNan;
    double previous_u = kNan;
    // The row loop, compiled once for angles and once for plain values.
    auto rows = [&](auto angular_form) {
        constexpr bool kAngular = decltype(angular_form)::value;
        for (std::size_t i = 0; i < m; ++i) {
            const double value = finite_or_nan(static_cast<double>(x[i]));
            if (std::isnan(value)) continue;
            o[i] = 0.0f;
            ++count;
            double v = value;
            if (kAngular && !std::isnan(previous_value)) {
                v = previous_u + kernel_difference<true>(previous_value, value);
            }
            previous_value = value;
            previous_u = v;
            if (i == 0) continue;
            const double t = i < time_limit ? finite_or_nan(time_data[i]) : kNan;
            if (std::isnan(v) || std::isnan(t)) continue;
            // A row that marks takes the steps below; any other row only moves the running high and low
            // (selects rather than branches, the running extremes change unpredictably).
            auto high_mark = [&]() {
                o[static_cast<std::size_t>(high_position)] = mark;
                high_cleared = low_cleared = false;
                const double at = kernel_at(times, high_position);
                if (!std::isnan(at) && at != 0.0) high_time = at;
                low_value = std::numeric_limits<double>::infinity();
                low_position = i;
                low_time = t;
                low_first = true;
            };
            auto low_mark = [&]() {
                o[static_cast<std::size_t>(low_position)] = mark;
                high_cleared = low_cleared = false;
                const double at = kernel_at(times, low_position);
                if (!std::isnan(at) && at != 0.0) low_time = at;
                high_value = -std::numeric_limits<double>::infinity();
                high_position = i;
                high_time = t;
                low_first = false;
            };
            // Each step returns true when it marked.
            auto high_step = [&]() {
                const bool up = v > high_value;
                if (!up & high_cleared & (high_value - v > peak) & (t - high_time > min_time)) {
                    high_mark();
                    return true;
                }
                high_cleared |= up & (v - low_value > peak) & (t - low_time > min_time);
                high_value = up ? v : high_value;
                high_position = up ? i : high_position;
                return false;
            };
            auto low_step = [&]() {
                const bool down = v < low_value;
                if (!down & low_cleared & (v - low_value > peak) & (t - low_time > min_time)) {
                    low_mark();
                    return true;
                }
                low_cleared |= down & (high_value - v > peak) & (t - low_time > min_time);
                low_value = down ? v : low_value;
                low_position = down ? i : low_position;
                return false;
            };
            if (low_first) {
                if (!low_step()) high_step();
            } else {
                if (!high_step()) low_step();
            }
        }
    };
    if (angular) rows(std::true_type{});
    else rows(std::false_type{});
    return count;
}

template <typename V>
DerivedSeries changes_series_of(uint64_t n, std::span<const double> times, std::span<const V> values, bool angular,
                                double min_peak, double min_time_ms, double frequency) {
    DerivedSeries out = empty_series(n);
    out.point_count = changes_series_into(n, times, values, angular, min_peak, min_time_ms, frequency, out.values.data());
    return out;
}

}  // namespace

DerivedSeries compute_changes_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency) {
    return changes_series_of(n, times, values, angular, min_peak, min_time_ms, frequency);
}

DerivedSeries compute_changes_series(uint64_t n, std::span<const double> times, std::span<const float> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency) {
    return changes_series_of(n, times, values, angular, min_peak, min_time_ms, frequency);
}

uint64_t compute_changes_series_into(uint64_t n, std::span<const double> times, std::span<const float> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency,
                                     std::span<float> out) {
    if (out.size() < n) return 0;
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), kNanF);
    return changes_series_into(n, times, values, angular, min_peak, min_time_ms, frequency, out.data());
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

#undef TW_DERIVED_BLOCK
#undef TW_DERIVED_SELECT_DOUBLE
