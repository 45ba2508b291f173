#include "auto_derived/derived_kernels.hpp"

#include <algorithm>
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

// `n` entries, each to be written by the kernel.
DerivedSeries series_for_overwrite(uint64_t n) {
    DerivedSeries out;
    out.values.resize(static_cast<std::size_t>(n));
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

// Rows are taken in blocks. A block whose values (and the row before it) are all finite, and for
// angles already in [0, 360), is written by one loop without branches that the compiler
// vectorises, which also finds out whether the block is plain; any other block is written again
// row by row. Both give the same bits. GCC vectorises the selects only when it may assume no
// floating-point trap (which changes no value).
constexpr std::size_t kKernelBlock = 512;

#if defined(__GNUC__) && !defined(__clang__)
#define TW_DERIVED_BLOCK __attribute__((optimize("no-trapping-math")))
#define TW_DERIVED_SELECT_DOUBLE 1
#else
#define TW_DERIVED_BLOCK
#define TW_DERIVED_SELECT_DOUBLE 0
#endif
// The block loops are also compiled for wider vector units, chosen when the processor has them
// (the same operations on more rows at once: the same bits).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define TW_DERIVED_WIDE_BLOCK \
    __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("no-trapping-math")))
#else
#define TW_DERIVED_WIDE_BLOCK TW_DERIVED_BLOCK
#endif

template <bool Angular>
TW_DERIVED_BLOCK inline bool plain_value(double v) {
    if constexpr (Angular) return (v >= 0.0) & (v < 360.0);
    else return std::fabs(v) <= std::numeric_limits<double>::max();
}

// Rows lo..hi (lo >= 1) as a plain block: the step b - a (for angles both in [0, 360), so wrapping
// leaves them unchanged), kept where the time step is finite and positive and the result finite; a
// time that is not finite makes the step non-finite, as the empty time it reads as would. Travel
// writes row i, rate row i - 1. Returns false when a value of rows lo - 1..hi is not plain (the
// entries written are then to be written again); else adds the kept count to `kept`. One loop
// without branches writes the entries and finds both the kept count and whether the block is plain.
template <bool Angular, bool Travel>
TW_DERIVED_WIDE_BLOCK bool plain_block(const double* __restrict t, const double* __restrict x, float* __restrict o,
                                       std::size_t lo, std::size_t hi, uint64_t& kept) {
    constexpr double kMax = std::numeric_limits<double>::max();
    float* __restrict target = Travel ? o : o - 1;
    uint64_t outside = 0, count = 0;
    for (std::size_t i = lo; i < hi; ++i) {
        const double dt = t[i] - t[i - 1];
        const double xi = x[i];
        double d = xi - x[i - 1];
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
        count += keep ? 1u : 0u;
        outside |= plain_value<Angular>(xi) ? 0u : 1u;
    }
    if (outside != 0 || !plain_value<Angular>(x[lo - 1])) return false;
    kept += count;
    return true;
}

template <bool Angular>
void travel_rows(std::size_t m, const double* t, const double* x, float* o, uint64_t& count) {
    // The last non-empty value and its row (looked back at most 19 rows).
    double previous = finite_or_nan(x[0]);
    std::size_t previous_row = 0;
    bool have_previous = !std::isnan(previous);
    for (std::size_t lo = 1; lo < m; lo += kKernelBlock) {
        const std::size_t hi = std::min(m, lo + kKernelBlock);
        if (plain_block<Angular, true>(t, x, o, lo, hi, count)) {
            previous = x[hi - 1];
            previous_row = hi - 1;
            have_previous = true;
            continue;
        }
        std::fill(o + lo, o + hi, kNanF);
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
}

template <bool Angular>
void rate_rows(std::size_t m, const double* t, const double* x, float* o, uint64_t& count) {
    for (std::size_t lo = 1; lo < m; lo += kKernelBlock) {
        const std::size_t hi = std::min(m, lo + kKernelBlock);
        if (plain_block<Angular, false>(t, x, o, lo, hi, count)) continue;
        std::fill(o + lo - 1, o + hi - 1, kNanF);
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
}

uint64_t travel_into(uint64_t n, std::span<const double> times, std::span<const double> values, bool angular,
                     float* o) {
    const std::size_t m = std::min(kernel_limit(n, times), kernel_limit(n, values));
    // Row 0 and rows past either array never get a value; the blocks write every row between.
    std::fill(o + (m < 2 ? 0 : m), o + n, kNanF);
    if (m < 2) return 0;
    o[0] = kNanF;
    uint64_t count = 0;
    if (angular) travel_rows<true>(m, times.data(), values.data(), o, count);
    else travel_rows<false>(m, times.data(), values.data(), o, count);
    return count;
}

uint64_t rate_into(uint64_t n, std::span<const double> times, std::span<const double> values, bool angular, float* o) {
    const std::size_t m = std::min(kernel_limit(n, times), kernel_limit(n, values));
    // The last row with both arrays and every row past it never get a value.
    std::fill(o + (m < 2 ? 0 : m - 1), o + n, kNanF);
    if (m < 2) return 0;
    uint64_t count = 0;
    if (angular) rate_rows<true>(m, times.data(), values.data(), o, count);
    else rate_rows<false>(m, times.data(), values.data(), o, count);
    return count;
}

}  // namespace

DerivedSeries compute_travel_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                    bool angular) {
    DerivedSeries out = series_for_overwrite(n);
    out.point_count = travel_into(n, times, values, angular, out.values.data());
    return out;
}

DerivedSeries compute_rate_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                  bool angular) {
    DerivedSeries out = series_for_overwrite(n);
    out.point_count = rate_into(n, times, values, angular, out.values.data());
    return out;
}

uint64_t compute_travel_series_into(uint64_t n, std::span<const double> times, std::span<const double> values,
                                    bool angular, std::span<float> out) {
    if (out.size() < n) return 0;
    return travel_into(n, times, values, angular, out.data());
}

uint64_t compute_rate_series_into(uint64_t n, std::span<const double> times, std::span<const double> values,
                                  bool angular, std::span<float> out) {
    if (out.size() < n) return 0;
    return rate_into(n, times, values, angular, out.data());
}

namespace {

// The turn search: two trackers, one for the running high and one for the running low, each
// confirmed (marked) once the value has left it by more than the minimum peak, and not sooner than
// the minimum time. Fed one row at a time with the row's continuous value and its time.
//
// A row's two steps (high and low, in the order the last mark set) are resolved together: a step
// that does not mark touches nothing the other step reads, and a mark overwrites everything the
// other step may have changed, so the order matters only when both would mark.
class TurnSearch {
public:
    TurnSearch(double peak, double min_time, float mark, std::span<const double> times, float* o)
        : peak_(peak), min_time_(min_time), mark_(mark), times_(times.data()), o_(o) {
        const double t0 = kernel_at(times, 0);
        state_.high_time = state_.low_time = !std::isnan(t0) && t0 != 0.0 ? t0 : 0.0;
    }

    void row(std::size_t i, double v, double t) { row<true>(state_, i, v, t); }

    // Rows lo..hi of a plain block, row i's continuous value u[i - lo]; `rising` when the block's
    // times do not fall. Once only the low's flag is up, until the low mark no row moves the high
    // or a flag, and the mark falls on the first row more than the peak above the running low
    // (the high's and the flags' updates would each mean that mark): a loop over the low and its
    // row alone finds it. Its time test holds on every row when it holds on the first and the
    // times do not fall. The row after the mark restarts the high, which raises the high's flag
    // when the row is more than the peak above the low. The same the other way round. The state
    // is a local copy meanwhile, held in registers. `late_steps` when every time step of rows
    // lo - 1..hi exceeds the minimum time: every time test then holds once it holds at row lo for
    // the anchors and the extremes' rows so far, since each later anchor is the time of a row
    // before the row it is tested at.
    void rows(std::size_t lo, std::size_t hi, const double* u, const double* t, bool rising, bool late_steps) {
        if (!rising) {
            State s = state_;
            for (std::size_t i = lo; i < hi; ++i) row<true>(s, i, u[i - lo], t[i]);
            state_ = s;
            return;
        }
        const State& e = state_;
        if (late_steps && t[lo] - e.low_time > min_time_ && t[lo] - e.high_time > min_time_ &&
            t[lo] - times_[e.low_position] > min_time_ && t[lo] - times_[e.high_position] > min_time_) {
            rising_rows<false>(lo, hi, u, t);
        } else {
            rising_rows<true>(lo, hi, u, t);
        }
    }

private:
    struct State {
        double high_value = -std::numeric_limits<double>::infinity();
        double low_value = std::numeric_limits<double>::infinity();
        double high_time = 0, low_time = 0;  // the time anchors
        std::size_t high_position = 0, low_position = 0;
        bool high_cleared = false, low_cleared = false;
        bool low_first = false;  // after a high mark the low step runs first, until the next low mark
    };

    // Whether `t` is more than the minimum time after `anchor` (always, untimed).
    template <bool Timed>
    bool late(double t, double anchor) const {
        return !Timed || t - anchor > min_time_;
    }

    template <bool Timed>
    void rising_rows(std::size_t lo, std::size_t hi, const double* u, const double* t) {
        State s = state_;
        std::size_t i = lo;
        // After a mark and its restart row the other flag is down; when the restarted extreme's flag
        // is up and late, the search goes straight on to follow it.
        while (i < hi) {
            if (s.low_cleared && !s.high_cleared && late<Timed>(t[i], s.low_time)) goto follow_low;
            if (s.high_cleared && !s.low_cleared && late<Timed>(t[i], s.high_time)) goto follow_high;
            row<Timed>(s, i, u[i - lo], t[i]);
            ++i;
            continue;
        follow_low: {
            double low = s.low_value;
            std::size_t at = s.low_position;
            for (; i < hi; ++i) {
                const double v = u[i - lo];
                if (v - low > peak_) break;
                const bool down = v < low;
                low = down ? v : low;
                at = down ? i : at;
            }
            s.low_value = low;
            s.low_position = at;
            if (i == hi) break;
            mark_low(s, i, t[i]);
            if (++i == hi) break;
            const double v = u[i - lo];
            s.high_value = v;
            s.high_position = i;
            s.high_cleared = (v - s.low_value > peak_) & late<Timed>(t[i], s.low_time);
            const bool down = v < s.low_value;
            s.low_value = down ? v : s.low_value;
            s.low_position = follow_row(s.low_position, i, down);
            if (++i == hi) break;
            if (s.high_cleared && late<Timed>(t[i], s.high_time)) goto follow_high;
            continue;
        }
        follow_high: {
            double high = s.high_value;
            std::size_t at = s.high_position;
            for (; i < hi; ++i) {
                const double v = u[i - lo];
                if (high - v > peak_) break;
                const bool up = v > high;
                high = high < v ? v : high;
                at = up ? i : at;
            }
            s.high_value = high;
            s.high_position = at;
            if (i == hi) break;
            mark_high(s, i, t[i]);
            if (++i == hi) break;
            const double v = u[i - lo];
            s.low_value = v;
            s.low_position = i;
            s.low_cleared = (s.high_value - v > peak_) & late<Timed>(t[i], s.low_time);
            const bool up = v > s.high_value;
            s.high_value = s.high_value < v ? v : s.high_value;
            s.high_position = follow_row(s.high_position, i, up);
            if (++i == hi) break;
            if (s.low_cleared && late<Timed>(t[i], s.low_time)) goto follow_low;
        }
        }
        state_ = s;
    }

    // `i` when `take`, else `row`, by a mask: the compiler keeps the value selects beside it free
    // of branches.
    static std::size_t follow_row(std::size_t row, std::size_t i, bool take) {
        return row + ((i - row) & (std::size_t{0} - static_cast<std::size_t>(take)));
    }

    template <bool Timed>
    void row(State& s, std::size_t i, double v, double t) const {
        // A value more than the peak below the high is below it (the peak is at least 0), and one
        // more than the peak above the low is above it: each step's comparisons serve both. The
        // high's time test is made only when the rest of its mark holds.
        const bool up = v > s.high_value;
        const bool down = v < s.low_value;
        const bool below_high = s.high_value - v > peak_;
        const bool above_low = v - s.low_value > peak_;
        const bool late_low = late<Timed>(t, s.low_time);
        const bool low_mark = s.low_cleared & above_low & late_low;
        if ((s.high_cleared & below_high) | low_mark) [[unlikely]] {
            const bool high_mark = s.high_cleared & below_high & late<Timed>(t, s.high_time);
            if (high_mark | low_mark) {
                if (high_mark && (!low_mark || !s.low_first)) mark_high(s, i, t);
                else mark_low(s, i, t);
                return;
            }
        }
        // No mark: the flags only rise, the extremes and their rows follow the value.
        s.high_cleared |= up & above_low & late_low;
        s.low_cleared |= down & below_high & late_low;
        s.high_value = s.high_value < v ? v : s.high_value;
        s.low_value = v < s.low_value ? v : s.low_value;
        s.high_position = follow_row(s.high_position, i, up);
        s.low_position = follow_row(s.low_position, i, down);
    }

    // A marked extreme's row took part in the search, so its time is present.
    void mark_high(State& s, std::size_t i, double t) const {
        o_[s.high_position] = mark_;
        s.high_cleared = s.low_cleared = false;
        const double at = times_[s.high_position];
        s.high_time = at != 0.0 ? at : s.high_time;
        s.low_value = std::numeric_limits<double>::infinity();
        s.low_position = i;
        s.low_time = t;
        s.low_first = true;
    }
    void mark_low(State& s, std::size_t i, double t) const {
        o_[s.low_position] = mark_;
        s.high_cleared = s.low_cleared = false;
        const double at = times_[s.low_position];
        s.low_time = at != 0.0 ? at : s.low_time;
        s.high_value = -std::numeric_limits<double>::infinity();
        s.high_position = i;
        s.high_time = t;
        s.low_first = false;
    }

    const double peak_, min_time_;
    const float mark_;
    const double* const times_;
    float* const o_;
    State state_;
};

// What a plain block of the turn search found besides its entries.
struct ChangesBlock {
    bool rising = false;  // no time falls below the one before it
    bool whole = false;   // every value is a whole number
    bool unwrapped = false;  // no step goes round the circle, each one the plain difference
    bool late_steps = false;  // every time step exceeds the minimum time
};

// Rows lo..hi (lo >= 1, hi at most the times' length) when every value of rows lo - 1..hi is finite
// (for angles in [0, 360)) and every time of rows lo..hi finite: each entry 0 and into `steps` the
// short-way step from the row before (for angles) or the value; for angles also each value plus
// `shift` into `shifted`. False when the block is not plain (its entries are then to be written
// again).
template <bool Angular, typename V>
TW_DERIVED_WIDE_BLOCK bool plain_changes_block(const double* __restrict t, const V* __restrict x, float* __restrict o,
                                               double* __restrict steps, double* __restrict shifted, double shift,
                                               double min_time, std::size_t lo, std::size_t hi, ChangesBlock& found) {
    constexpr double kRound = 4503599627370496.0;  // 2^52: adding it and taking it away rounds to a whole number
    uint64_t outside = 0, falls = 0, early = 0, fraction = 0, wraps = 0;
    for (std::size_t i = lo; i < hi; ++i) {
        const double v = static_cast<double>(x[i]);
        const bool plain = static_cast<bool>(static_cast<int>(plain_value<Angular>(v)) &
                                             static_cast<int>(std::fabs(t[i]) <= std::numeric_limits<double>::max()));
        outside |= plain ? 0u : 1u;
        falls |= t[i] < t[i - 1] ? 1u : 0u;
        early |= t[i] - t[i - 1] > min_time ? 0u : 1u;
        o[i] = 0.0f;
        if constexpr (Angular) {
            const double d = v - static_cast<double>(x[i - 1]);
            const double over = d - 360.0;
            const double under = d + 360.0;
            const double wrapped = d > 180.0 ? over : d;
            steps[i - lo] = d < -180.0 ? under : wrapped;
            shifted[i - lo] = v + shift;
            fraction |= (v + kRound) - kRound != v ? 1u : 0u;
            wraps |= ((d > 180.0) | (d < -180.0)) ? 1u : 0u;
        } else {
            steps[i - lo] = v;
        }
    }
    const double first = static_cast<double>(x[lo - 1]);
    if (outside != 0 || !plain_value<Angular>(first)) return false;
    found.rising = falls == 0;
    found.late_steps = early == 0;
    found.whole = fraction == 0 && (first + kRound) - kRound == first;
    found.unwrapped = wraps == 0;
    return true;
}

// Whether `u` is a whole number of at most 2^52.
inline bool whole_start(double u) {
    constexpr double kWholeLimit = 4503599627370496.0;  // 2^52
    return std::fabs(u) <= kWholeLimit && (u + kWholeLimit) - kWholeLimit == u;
}

// The continuous values of a block in place of its steps (count of them), from the value `u`
// before it; returns the last. Row by row, each value is the one before plus its step. When the
// steps are whole numbers (`whole`) and `u` is a whole number of at most 2^52, every partial sum is
// a whole number below 2^53 and exact in any grouping: the steps are then summed four at a time, a
// shorter chain of additions from row to row, with the same values.
inline double continuous_values(double* steps, std::size_t count, double u, bool whole) {
    std::size_t k = 0;
    if (whole && whole_start(u)) {
        for (; k + 4 <= count; k += 4) {
            const double s0 = steps[k], s1 = steps[k + 1], s2 = steps[k + 2], s3 = steps[k + 3];
            const double p01 = s0 + s1;
            const double p0123 = p01 + (s2 + s3);
            steps[k] = u + s0;
            steps[k + 1] = u + p01;
            steps[k + 2] = u + (p01 + s2);
            u += p0123;
            steps[k + 3] = u;
        }
    }
    for (; k < count; ++k) {
        u += steps[k];
        steps[k] = u;
    }
    return u;
}

// Asks for rows lo..hi of the times (up to `time_limit`) and values to be brought into the cache.
template <typename V>
inline void prefetch_rows(const double* t, std::size_t time_limit, const V* x, std::size_t lo, std::size_t hi) {
#if defined(__GNUC__)
    constexpr std::size_t kLine = 64;
    for (std::size_t i = lo; i < std::min(hi, time_limit); i += kLine / sizeof(double)) __builtin_prefetch(t + i);
    for (std::size_t i = lo; i < hi; i += kLine / sizeof(V)) __builtin_prefetch(x + i);
#else
    (void)t, (void)time_limit, (void)x, (void)lo, (void)hi;
#endif
}

// The turn search over float or double values (a float widens exactly, so both give the same
// marks), writing every one of the n entries of `o`; returns the non-empty count.
template <bool Angular, typename V>
uint64_t changes_rows(uint64_t n, std::span<const double> times, std::span<const V> values, double min_peak,
                      double min_time_ms, double frequency, float* o) {
    const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(n, values.size()));
    std::fill(o + m, o + n, kNanF);
    if (m == 0) return 0;
    const V* x = values.data();
    const double peak = std::isfinite(min_peak) ? std::max(min_peak, 0.0) : 0.0;
    const double min_time = std::isfinite(min_time_ms) ? std::max(min_time_ms, 0.0) : 0.0;
    const float mark = static_cast<float>(std::isfinite(frequency) && frequency != 0.0 ? 60.0 * std::max(frequency, 1.0)
                                                                                       : 60.0);
    TurnSearch search(peak, min_time, mark, times, o);
    const std::size_t time_limit = times.size();
    const double* t = times.data();

    // Row 0 only starts the continuous value; it is never a turning point. Marks land only on rows
    // already passed, so no later row's 0 overwrites them.
    uint64_t count = 0;
    double previous_value = finite_or_nan(static_cast<double>(x[0]));
    double previous_u = previous_value;
    o[0] = std::isnan(previous_value) ? kNanF : 0.0f;
    count += std::isnan(previous_value) ? 0 : 1;
    double steps[kKernelBlock], shifted[kKernelBlock];
    for (std::size_t lo = 1; lo < m; lo += kKernelBlock) {
        const std::size_t hi = std::min(m, lo + kKernelBlock);
        ChangesBlock found;
        const double shift = previous_u - previous_value;
        if (hi <= time_limit && plain_changes_block<Angular>(t, x, o, steps, shifted, shift, min_time, lo, hi, found)) {
            count += hi - lo;
            previous_value = static_cast<double>(x[hi - 1]);
            // Non-angular values are their own continuous values. Whole-number angles from a whole
            // start of at most 2^52 sum exactly; with no step round the circle each continuous value
            // is then the value plus the start's offset from its own value, as `shifted` has it.
            const double* u = steps;
            if constexpr (Angular) {
                if (found.whole && found.unwrapped && whole_start(previous_u)) {
                    u = shifted;
                    previous_u = shifted[hi - 1 - lo];
                } else {
                    previous_u = continuous_values(steps, hi - lo, previous_u, found.whole);
                }
            } else {
                previous_u = previous_value;
            }
            // The turn search leaves the memory idle: the next block's rows are fetched meanwhile.
            prefetch_rows(t, time_limit, x, hi, std::min(m, hi + kKernelBlock));
            search.rows(lo, hi, u, t, found.rising, found.late_steps);
            continue;
        }
        for (std::size_t i = lo; i < hi; ++i) {
            const double value = finite_or_nan(static_cast<double>(x[i]));
            if (std::isnan(value)) {
                o[i] = kNanF;
                continue;
            }
            o[i] = 0.0f;
            ++count;
            double v = value;
            if (Angular && !std::isnan(previous_value)) v = previous_u + kernel_difference<true>(previous_value, value);
            previous_value = value;
            previous_u = v;
            const double ti = i < time_limit ? finite_or_nan(t[i]) : kNan;
            if (std::isnan(v) || std::isnan(ti)) continue;
            search.row(i, v, ti);
        }
    }
    return count;
}

template <typename V>
uint64_t changes_series_into(uint64_t n, std::span<const double> times, std::span<const V> values, bool angular,
                             double min_peak, double min_time_ms, double frequency, float* o) {
    return angular ? changes_rows<true>(n, times, values, min_peak, min_time_ms, frequency, o)
                   : changes_rows<false>(n, times, values, min_peak, min_time_ms, frequency, o);
}

template <typename V>
DerivedSeries changes_series_of(uint64_t n, std::span<const double> times, std::span<const V> values, bool angular,
                                double min_peak, double min_time_ms, double frequency) {
    DerivedSeries out = series_for_overwrite(n);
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

uint64_t compute_changes_series_into(uint64_t n, std::span<const double> times, std::span<const double> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency,
                                     std::span<float> out) {
    if (out.size() < n) return 0;
    return changes_series_into(n, times, values, angular, min_peak, min_time_ms, frequency, out.data());
}

uint64_t compute_changes_series_into(uint64_t n, std::span<const double> times, std::span<const float> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency,
                                     std::span<float> out) {
    if (out.size() < n) return 0;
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
#undef TW_DERIVED_WIDE_BLOCK
#undef TW_DERIVED_SELECT_DOUBLE
