// The derived value kernels against a row-by-row reference on random inputs: the same bits and
// the same point counts, with empty, infinite, out-of-range and repeated values, uneven or
// backward times and arrays shorter than the row count; the kernels writing into a buffer alike.

#include "auto_derived/derived_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace tillerwise::core {
namespace {

using auto_derived::DerivedSeries;

// Recomputes the travel, rate and change series with plain loops and requires the kernels to
// return the same float bits and counts. ref_at and ref_step turn missing, non-finite and
// non-increasing input into this NaN, so the reference functions need only an isnan test for each
// operand. Each reference starts from an all-NaN series and fills in the rows that have a result.
// The test draws its inputs from one seeded generator, compares the returned series, and in half
// of the rounds also runs the kernels through written_into. The difference of two values comes
// from the kernels' own header and is not recomputed here.
constexpr double kRefNan = std::numeric_limits<double>::quiet_NaN();

double ref_at(std::span<const double> s, uint64_t i) {
    if (i >= s.size()) return kRefNan;
    const double v = s[static_cast<std::size_t>(i)];
    return std::isfinite(v) ? v : kRefNan;
}

// At i = 0 the unsigned i - 1 wraps to the largest value, which ref_at answers with NaN. NaN fails
// dt > 0, as do equal and backward times, and isfinite drops a difference of finite times that
// overflows.
double ref_step(std::span<const double> times, uint64_t i) {
    const double dt = ref_at(times, i) - ref_at(times, i - 1);
    return dt > 0 && std::isfinite(dt) ? dt : kRefNan;
}

DerivedSeries ref_empty(uint64_t n) {
    DerivedSeries out;
    out.values.assign(static_cast<std::size_t>(n), std::numeric_limits<float>::quiet_NaN());
    return out;
}

// Row i gets the absolute change per minute from the nearest earlier value, divided by the
// adjacent time step even when that value lies several rows back. Row 0 stays empty.
DerivedSeries ref_travel(uint64_t n, std::span<const double> times, std::span<const double> values, bool angular) {
    DerivedSeries out = ref_empty(n);
    for (uint64_t i = 1; i < n; ++i) {
        const double v = ref_at(values, i);
        if (std::isnan(v)) continue;
        double previous = kRefNan;
        // The condition compares before it decrements, so j runs from i - 1 down to i - 19, or to
        // 0 near the start: row 20 looks at rows 19 to 1 and misses row 0. If all are holes,
        // previous ends as NaN.
        for (uint64_t j = i; j-- > (i > 19 ? i - 19 : 0);) {
            previous = ref_at(values, j);
            if (!std::isnan(previous)) break;
        }
        const double dt = ref_step(times, i);
        if (std::isnan(previous) || std::isnan(dt)) continue;
        const double r = std::fabs(auto_derived::derived_value_difference(previous, v, angular)) / dt * 60000.0;
        // The check is on the double, before narrowing, so a result too large for a float still
        // counts as a point.
        if (std::isfinite(r)) {
            out.values[static_cast<std::size_t>(i)] = static_cast<float>(r);
            ++out.point_count;
        }
    }
    return out;
}

// Signed change per second between adjacent rows, with no look-back over holes. The result belongs
// to the row where the step starts, so the last row stays empty.
DerivedSeries ref_rate(uint64_t n, std::span<const double> times, std::span<const double> values, bool angular) {
    DerivedSeries out = ref_empty(n);
    for (uint64_t i = 1; i < n; ++i) {
        const double a = ref_at(values, i - 1), b = ref_at(values, i), dt = ref_step(times, i);
        if (std::isnan(a) || std::isnan(b) || std::isnan(dt)) continue;
        const double r = auto_derived::derived_value_difference(a, b, angular) / dt * 1000.0;
        if (std::isfinite(r)) {
            out.values[static_cast<std::size_t>(i - 1)] = static_cast<float>(r);
            ++out.point_count;
        }
    }
    return out;
}

// Two passes: the unwrapped values, then the alternating search for confirmed highs and lows.
DerivedSeries ref_changes(uint64_t n, std::span<const double> times, std::span<const double> values, bool angular,
                          double min_peak, double min_time_ms, double frequency) {
    DerivedSeries out = ref_empty(n);
    std::vector<double> u(static_cast<std::size_t>(n), kRefNan);
    double previous_value = kRefNan, previous_u = kRefNan;
    for (uint64_t i = 0; i < n; ++i) {
        const double v = ref_at(values, i);
        if (std::isnan(v)) continue;
        // Each finite value counts as a point here, and a later mark only overwrites its zero, so
        // the count is final after this pass.
        out.values[static_cast<std::size_t>(i)] = 0.0f;
        ++out.point_count;
        double w = v;
        // Adding the short difference to the last unwrapped value keeps a turn through north
        // continuous: 355 then 5 becomes 355 then 365. Holes are skipped, so the sum carries on
        // from the last finite value.
        if (angular && !std::isnan(previous_value)) {
            w = previous_u + auto_derived::derived_value_difference(previous_value, v, true);
        }
        u[static_cast<std::size_t>(i)] = w;
        previous_value = v;
        previous_u = w;
    }
    if (n <= 1 || out.point_count == 0) return out;
    // Negative or non-finite limits become 0; the strict comparisons below then still need a real
    // change in value and time.
    const double peak = std::isfinite(min_peak) ? std::max(min_peak, 0.0) : 0.0;
    const double min_time = std::isfinite(min_time_ms) ? std::max(min_time_ms, 0.0) : 0.0;
    const float mark = static_cast<float>(std::isfinite(frequency) && frequency != 0.0 ? 60.0 * std::max(frequency, 1.0)
                                                                                       : 60.0);
    const double t0 = ref_at(times, 0);
    // Row 0 gives only the starting time. The search begins at row 1, so the value of row 0 is
    // never a candidate high or low.
    double high_time = !std::isnan(t0) && t0 != 0.0 ? t0 : 0.0, low_time = high_time;
    double high_value = -std::numeric_limits<double>::infinity(), low_value = std::numeric_limits<double>::infinity();
    uint64_t high_position = 0, low_position = 0;
    bool high_cleared = false, low_cleared = false, low_first = false;
    for (uint64_t i = 1; i < n; ++i) {
        const double v = u[static_cast<std::size_t>(i)], t = ref_at(times, i);
        if (std::isnan(v) || std::isnan(t)) continue;
        // Returns true only when this row confirms the stored high. A new maximum just moves the
        // candidate, and clears it for confirmation if it stands more than peak above the low and
        // late enough after low_time.
        auto high_step = [&]() {
            if (v > high_value) {
                if (v - low_value > peak && t - low_time > min_time) high_cleared = true;
                high_value = v;
                high_position = i;
                return false;
            }
            // high_time is the last confirmed high or the row where the search for a high
            // restarted, not the time of the current candidate.
            if (!(high_cleared && high_value - v > peak && t - high_time > min_time)) return false;
            out.values[static_cast<std::size_t>(high_position)] = mark;
            high_cleared = low_cleared = false;
            const double at = ref_at(times, high_position);
            if (!std::isnan(at) && at != 0.0) high_time = at;
            // Only the low restarts. high_value keeps the confirmed high, so the fall from it can
            // clear the next low, while the infinite low_value stops a rise from clearing a high
            // until a low is set.
            low_value = std::numeric_limits<double>::infinity();
            low_position = i;
            low_time = t;
            low_first = true;
            return true;
        };
        // Mirror of high_step. Confirming a low restarts the high at minus infinity, so the
        // confirming row's own value is not taken as the next high.
        auto low_step = [&]() {
            if (v < low_value) {
                if (high_value - v > peak && t - low_time > min_time) low_cleared = true;
                low_value = v;
                low_position = i;
                return false;
            }
            if (!(low_cleared && v - low_value > peak && t - low_time > min_time)) return false;
            out.values[static_cast<std::size_t>(low_position)] = mark;
            high_cleared = low_cleared = false;
            const double at = ref_at(times, low_position);
            if (!std::isnan(at) && at != 0.0) low_time = at;
            high_value = -std::numeric_limits<double>::infinity();
            high_position = i;
            high_time = t;
            low_first = false;
            return true;
        };
        // The side due next goes first, and a confirmation ends the row. Otherwise both steps run,
        // and the second sees the extreme the first has just moved, so the order affects the
        // result.
        if (low_first) {
            if (!low_step()) high_step();
        } else if (!high_step()) {
            low_step();
        }
    }
    return out;
}

bool same_series(const DerivedSeries& a, const DerivedSeries& b) {
    // Bytes are compared because NaN never equals itself; this also tells 0.0 from -0.0. The size
    // check must come first, as memcmp reads a.values.size() floats from both.
    return a.point_count == b.point_count && a.values.size() == b.values.size() &&
           std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

// A kernel writing into a reused buffer longer than n (holding earlier entries): the series, and
// the entries past n untouched.
template <typename Into>
DerivedSeries written_into(uint64_t n, Into into) {
    // The 7.0 fill also shows up a row below n that a kernel fails to write, since empty rows must
    // hold NaN.
    std::vector<float> buffer(static_cast<std::size_t>(n) + 3, 7.0f);
    DerivedSeries out;
    out.point_count = into(std::span<float>(buffer));
    // An overwritten tail is reported through a count that no reference series of n rows can have.
    if (buffer[n] != 7.0f || buffer[n + 1] != 7.0f || buffer[n + 2] != 7.0f) out.point_count = ~uint64_t{0};
    buffer.resize(static_cast<std::size_t>(n));
    out.values = std::move(buffer);
    return out;
}

// A random walk with holes, non-finite and out-of-range entries, flat runs and jumps.
struct RandomInput {
    std::vector<double> times, values;
    uint64_t n = 0;
};

// A uniform double in [0, 1) from the top 53 bits of one draw (the standard distribution takes
// a long-double logarithm for every draw in an unoptimised build: most of this test's time).
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

RandomInput random_input(std::mt19937_64& rng, bool angular) {
    RandomInput in;
    in.n = 1 + rng() % 3000;
    // Some inputs hold only finite values (and whole numbers), so that whole blocks of rows take
    // the kernels' plain path; some of those have times that never fall and angles always in
    // [0, 360), where the turn search follows a confirmed high or low in a loop of its own.
    const bool rising = unit(rng) < 0.25;
    const double hole = rising || unit(rng) < 0.3 ? 0.0 : unit(rng) * 0.3;
    const double odd = rising || unit(rng) < 0.3 ? 0.0 : unit(rng) * 0.02;
    const bool whole = unit(rng) < 0.3;
    // Small whole-number steps at rising times only: long stretches whose angles never go round
    // the circle, and whose time steps all exceed a small minimum time.
    const bool calm = whole && unit(rng) < 0.3;
    std::vector<double>& t = in.times;
    std::vector<double>& x = in.values;
    double tv = unit(rng) < 0.1 ? 0.0 : 1.0e12 * unit(rng), xv = angular ? 360.0 * unit(rng) : 50.0 * (unit(rng) - 0.5);
    for (uint64_t i = 0; i < in.n; ++i) {
        const double r = unit(rng);
        // Outside calm inputs, about 2% of steps go back, 3% repeat the time and 2% add 1.0e-310.
        // That tiny step vanishes in a large time, but from exactly 0 it gives a dt so small that
        // a rate can overflow. In rising inputs the first share is zero and falls to the repeats.
        tv += calm ? 100.0 + 1000.0 * unit(rng)
              : r < (rising ? 0.0 : 0.02) ? -500.0
              : r < 0.05                  ? 0.0
              : r < 0.07                  ? 1.0e-310
                                          : 100.0 + 1000.0 * unit(rng);
        // Only the stored entry is spoiled; tv walks on, so later times are unaffected.
        t.push_back(unit(rng) < odd ? (unit(rng) < 0.5 ? kRefNan : std::numeric_limits<double>::infinity()) : tv);
        const double step = unit(rng) < 0.05 ? 0.0 : (unit(rng) - 0.5) * (calm ? 6.0 : unit(rng) < 0.1 ? 400.0 : 20.0);
        xv += step;
        if (whole) xv = std::round(xv);
        // The second fmod brings negatives into range: -10 stays -10, becomes 350, and remains
        // 350. Skipping this on some rows leaves angles outside [0, 360).
        if (angular && (rising || unit(rng) < 0.8)) xv = std::fmod(std::fmod(xv, 360.0) + 360.0, 360.0);
        double v = xv;
        if (unit(rng) < hole) v = kRefNan;
        else if (unit(rng) < odd) v = unit(rng) < 0.5 ? -std::numeric_limits<double>::infinity() : 1.0e308;
        x.push_back(v);
    }
    // Runs of holes longer than the look-back, and arrays shorter than the row count.
    if (unit(rng) < 0.3 && in.n > 40) std::fill(x.begin() + 10, x.begin() + 35, kRefNan);
    if (unit(rng) < 0.2) t.resize(rng() % (in.n + 1));
    if (unit(rng) < 0.2) x.resize(rng() % (in.n + 1));
    return in;
}

TEST(DerivedKernelsReference, RandomInputsGiveTheReferenceBits) {
    // The fixed seed repeats the sequence, but each round depends on all draws before it, so a
    // failing round cannot be replayed alone.
    std::mt19937_64 rng(20261217);
    for (int round = 0; round < 4000; ++round) {
        const bool angular = round % 2 == 0;
        const RandomInput in = random_input(rng, angular);
        // The range from -2 to 28, with some NaN, also exercises the clamping of the limit to 0.
        const double peak = unit(rng) < 0.1 ? kRefNan : 30.0 * unit(rng) - 2.0;
        const double min_time = unit(rng) < 0.1 ? -1.0 : 5000.0 * unit(rng);
        const double frequency = unit(rng) < 0.1 ? 0.0 : 10.0 * unit(rng);
        SCOPED_TRACE(round);
        ASSERT_TRUE(same_series(auto_derived::compute_travel_series(in.n, in.times, in.values, angular),
                                ref_travel(in.n, in.times, in.values, angular)));
        ASSERT_TRUE(same_series(auto_derived::compute_rate_series(in.n, in.times, in.values, angular),
                                ref_rate(in.n, in.times, in.values, angular)));
        const DerivedSeries changes = ref_changes(in.n, in.times, in.values, angular, peak, min_time, frequency);
        ASSERT_TRUE(same_series(
            auto_derived::compute_changes_series(in.n, in.times, in.values, angular, peak, min_time, frequency), changes));
        // Rounds 0 and 1 of every four include one angular and one linear input, so both kinds
        // reach the buffer kernels.
        if (round % 4 < 2) {
            const std::span<const double> t(in.times), x(in.values);
            ASSERT_TRUE(same_series(written_into(in.n, [&](std::span<float> o) {
                                        return auto_derived::compute_travel_series_into(in.n, t, x, angular, o);
                                    }),
                                    ref_travel(in.n, t, x, angular)));
            ASSERT_TRUE(same_series(written_into(in.n, [&](std::span<float> o) {
                                        return auto_derived::compute_rate_series_into(in.n, t, x, angular, o);
                                    }),
                                    ref_rate(in.n, t, x, angular)));
            ASSERT_TRUE(same_series(written_into(in.n, [&](std::span<float> o) {
                                        return auto_derived::compute_changes_series_into(in.n, t, x, angular, peak,
                                                                                         min_time, frequency, o);
                                    }),
                                    changes));
        }
    }
}

}  // namespace
}  // namespace tillerwise::core
