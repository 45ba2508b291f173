/*
 * Reduces one metric over row spans of a log to a single average, deviation, median or mode.
 * aggregate_metric_values normalises the spans once and hands them to one helper per statistic;
 * the helpers rely on that, since an overlapping span would count its rows twice. Values arrive in
 * blocks through AggregateValueSource, which marks missing rows as NaN, and the visitors drop
 * them. Circular averages and deviations sum sines and cosines, while circular medians and modes
 * unwrap the angles at their widest empty arc, use the linear method and fold the result back.
 */
#include "model/reads/table_metric_aggregate.hpp"

#include "base/library_math.hpp"
#include "base/saturating.hpp"
#include "model/column_helpers.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

namespace tillerwise::core::model {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
// Serves two scales: the length of a mean direction vector (0 to 1) in the averages and
// deviations, and a distance in degrees from 0 or 360 in normalize_angle_360.
constexpr double kCircularEpsilon = 1e-12;

// Reads through one stack buffer, so memory stays constant whatever the span length: 1200 rows
// come as blocks of 512, 512 and 176. An empty span reads nothing. The magnitude is taken after
// the finite test, so the visitor sees finite numbers only.
template <typename Visit>
void for_each_span_value(std::span<const RowRange> spans, const AggregateValueSource& source, bool use_absolute,
                         Visit&& visit) {
    double values[kAggregateBlockRows];
    for (const RowRange& span : spans) {
        for (uint64_t r = span.start; r < span.end;) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kAggregateBlockRows, span.end - r));
            source.read_values(r, std::span<double>(values, n));
            for (std::size_t i = 0; i < n; ++i) {
                if (std::isfinite(values[i])) visit(use_absolute ? std::fabs(values[i]) : values[i]);
            }
            r += n;
        }
    }
}

// Median and mode need all values at once, unlike the running sums. The reservation is an upper
// bound, as missing rows add nothing; the unsigned subtraction needs start <= end in each span.
std::vector<double> collect_span_values(std::span<const RowRange> spans, const AggregateValueSource& source,
                                        bool use_absolute) {
    uint64_t rows = 0;
    for (const RowRange& span : spans) rows += span.end - span.start;  // disjoint, within the row count
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(rows));
    for_each_span_value(spans, source, use_absolute, [&](double v) { values.push_back(v); });
    return values;
}

// Float to integer as a saturating conversion: NaN gives 0.
int64_t saturating_i64(double x) {
    if (std::isnan(x)) return 0;
    // Both limits are powers of two that a double holds exactly, while the largest int64_t is not.
    // Testing with >= against 2^63 therefore catches every value whose cast would be undefined.
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(x);
}

// Two large finite values can overflow when added: 1.5e308 and 1.7e308 sum to infinity, so the
// second form halves first and gives 1.6e308.
double middle_mean(double a, double b) {
    const double m = (a + b) / 2.0;
    return std::isfinite(m) ? m : a / 2.0 + b / 2.0;
}

// Reorders the caller's vector, as a partial selection is enough and a full sort is not needed.
// For {4, 1, 3, 2} mid is 2, upper is 3, the largest value in front of it is 2, and the result is
// 2.5.
std::optional<double> median_of(std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    const std::size_t n = values.size();
    const std::size_t mid = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return middle_mean(lower, upper);
}

// Keys floor(v / size + 0.5); the first key whose count rises above every earlier count wins.
std::optional<double> bucketed_mode(std::span<const double> values, double size) {
    if (values.empty() || !std::isfinite(size) || size <= 0) return std::nullopt;
    std::unordered_map<int64_t, uint32_t> counts;
    // The winner is tracked while counting, so the map's iteration order has no influence, but the
    // row order decides ties. With size 5, the values 12, 13, 11, 14 get keys 2, 3, 2, 3; key 2
    // reaches a count of 2 first and the result is 10.
    int64_t best_key = 0;
    uint32_t best_count = 0;
    for (const double v : values) {
        const int64_t key = saturating_i64(std::floor(v / size + 0.5));
        uint32_t& count = counts[key];
        count = saturating_add<uint32_t>(count, 1);
        if (count > best_count) {
            best_count = count;
            best_key = key;
        }
    }
    return static_cast<double>(best_key) * size;
}

std::optional<double> plain_mean(std::span<const RowRange> spans, const AggregateValueSource& source,
                                 bool use_absolute) {
    double sum = 0;
    uint32_t count = 0;
    for_each_span_value(spans, source, use_absolute, [&](double v) {
        sum += v;
        count = saturating_add<uint32_t>(count, 1);
    });
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

MetricAggregateOutcome average(std::span<const RowRange> spans, const AggregateValueSource& source,
                               bool use_absolute, bool circular) {
    if (!circular) {
        double s = 0, w = 0;
        // Each value counts for the time until the next row: 10 held for 1000 ms and 20 held for
        // 3000 ms average to 70000 / 4000 = 17.5, not 15. The time unit cancels out.
        time_weighted_samples(spans, source, use_absolute, [&](double v, double dt) {
            s += v * dt;
            w += dt;
        });
        if (w > 0) return {s / w, false};
        // Reached without a time column, without a rising time step, or when the only values sit
        // on rows that start no sample, such as the last row of a span. Every finite value then
        // weighs the same.
        return {plain_mean(spans, source, use_absolute), false};
    }
    double ssin = 0, scos = 0, w = 0;
    bool weighted = false;
    time_weighted_samples(spans, source, use_absolute, [&](double v, double dt) {
        double sin_t = 0, cos_t = 0;
        // Any magnitude was taken before this folding, so with use_absolute an angle of -10 counts
        // as 10 and not as 350.
        library_sin_cos(normalize_angle_360(v) * kDegToRad, sin_t, cos_t);
        ssin += sin_t * dt;
        scos += cos_t * dt;
        w += dt;
        weighted = true;
    });
    bool summed = weighted;
    // Same fallback as in the linear case, with weight 1 per value. It must run only when no
    // weighted sample was seen, because it adds to the same sums.
    if (!weighted) {
        for_each_span_value(spans, source, use_absolute, [&](double v) {
            double sin_t = 0, cos_t = 0;
            library_sin_cos(normalize_angle_360(v) * kDegToRad, sin_t, cos_t);
            ssin += sin_t;
            scos += cos_t;
            w += 1;
            summed = true;
        });
    }
    if (!summed || !(w > 0)) return {};
    // Length of the mean direction vector: 1 when all angles agree, near 0 when they cancel, as 0
    // and 180 do. In the second case atan2 would return the direction of rounding noise, so the
    // outcome is flagged as undefined, unlike the plain empty outcome for no values.
    const double resultant = std::hypot(ssin, scos) / w;
    if (resultant <= kCircularEpsilon) return {std::nullopt, true};
    // atan2 gives -180 to 180, hence the folding. For 350 and 10 the sines cancel and the cosines
    // add up, so the mean is 0, where a linear mean would be 180.
    return {normalize_angle_360(std::atan2(ssin, scos) * kRadToDeg), false};
}

MetricAggregateOutcome standard_deviation(std::span<const RowRange> spans, const AggregateValueSource& source,
                                          bool use_absolute, bool circular) {
    if (!circular) {
        // Welford's running mean and sum of squared deviations; the population deviation.
        uint32_t n = 0;
        double mean = 0, m2 = 0;
        for_each_span_value(spans, source, use_absolute, [&](double v) {
            n = saturating_add<uint32_t>(n, 1);
            const double delta = v - mean;
            // The product below needs the distance to the mean both before and after this update,
            // so the order matters. For 2 and 4 the second step has delta 2, mean 3 and adds 2 *
            // 1, giving a deviation of sqrt(2 / 2) = 1. Time steps play no part here.
            mean += delta / static_cast<double>(n);
            m2 += delta * (v - mean);
        });
        if (n == 0) return {};
        return {std::sqrt(std::max(m2 / static_cast<double>(n), 0.0)), false};
    }
    double ssin = 0, scos = 0;
    uint64_t n = 0;
    for_each_span_value(spans, source, use_absolute, [&](double v) {
        double sin_t = 0, cos_t = 0;
        library_sin_cos(normalize_angle_360(v) * kDegToRad, sin_t, cos_t);
        ssin += sin_t;
        scos += cos_t;
        ++n;
    });
    if (n == 0) return {};
    const double resultant = std::hypot(ssin, scos) / static_cast<double>(n);
    if (resultant <= kCircularEpsilon) return {std::nullopt, true};
    // Circular deviation sqrt(-2 ln R) in degrees: R = 0.5 gives about 67.5. Rounding can lift R
    // just above 1, which would make the root's argument negative and the result NaN, hence the
    // cap.
    return {std::sqrt(-2.0 * std::log(std::min(resultant, 1.0))) * 180.0 / 3.141592653589793, false};
}

MetricAggregateOutcome median_or_mode(std::span<const RowRange> spans, const AggregateValueSource& source,
                                      model::MetricAggregateMode mode, std::optional<double> bucket_size,
                                      bool use_absolute, bool circular) {
    std::vector<double> values = collect_span_values(spans, source, use_absolute);
    if (circular) {
        // For 350, 355, 5, 10 the start is 350 and the values become 350, 355, 365, 370. Their
        // median 360 folds to 0, while the raw angles would give 180.
        if (const std::optional<double> start = circular_start_angle(values)) {
            values = unwrap_angles_from_reference(values, *start);
        }
    }
    std::optional<double> result;
    if (mode == model::MetricAggregateMode::median) {
        result = median_of(values);
    } else if (bucket_size) {
        // A bucket size that is given but unusable, such as 0, yields no value; it does not fall
        // through to the histogram.
        result = bucketed_mode(values, *bucket_size);
    } else {
        result = histogram_mode(values);
    }
    if (circular && result) result = normalize_angle_360(*result);
    return {result, false};
}

}  // namespace

std::optional<double> histogram_mode(std::span<const double> values) {
    if (values.empty()) return std::nullopt;
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = lo;
    for (const double v : values) {
        if (std::isnan(v)) continue;
        if (std::isnan(lo) || v < lo) lo = v;
        if (std::isnan(hi) || v > hi) hi = v;
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
    if (hi - lo < 1e-12) return lo;
    const double rounded = std::round(std::sqrt(static_cast<double>(values.size())));
    // 9 values give 6 bins, 100 give 10 and 10000 give 40. The upper limit must not exceed the
    // size of the counts array below.
    const std::size_t bins = static_cast<std::size_t>(std::clamp(rounded, 6.0, 40.0));
    const double width = (hi - lo) / static_cast<double>(bins);
    // Extremes far apart can overflow to an infinite width, and a tiny range can give a subnormal
    // one; neither can place values in bins.
    if (!std::isnormal(width) || width <= 0) return lo;
    std::array<uint32_t, 40> counts{};
    for (const double v : values) {
        const double position = std::floor((v - lo) / width);
        std::size_t bin = 0;
        // The maximum lands at or next to position `bins`, one past the end, so it joins the last
        // bin. Comparing as doubles first keeps the cast in range.
        if (position > 0) bin = position >= static_cast<double>(bins - 1) ? bins - 1 : static_cast<std::size_t>(position);
        counts[bin] = saturating_add<uint32_t>(counts[bin], 1);
    }
    std::size_t best = 0;
    for (std::size_t b = 1; b < bins; ++b) {
        if (counts[b] > counts[best]) best = b;
    }
    return lo + width * (static_cast<double>(best) + 0.5);
}

// The source stores only a pointer or a view, so the columns or the slice must outlive it.
AggregateValueSource AggregateValueSource::of_column(const ResidentMetricColumn& column,
                                                     const ResidentMetricColumn* time_column) {
    return {&column, time_column};
}

AggregateValueSource AggregateValueSource::of_f32_slice(std::span<const float> slice,
                                                        const ResidentMetricColumn* time_column) {
    return {slice, time_column};
}

void AggregateValueSource::read_values(uint64_t start, std::span<double> out) const {
    if (const auto* column = std::get_if<const ResidentMetricColumn*>(&values)) {
        if (*column != nullptr) {
            model::read_column_values_or_nan(**column, start, out);
        } else {
            std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
        }
        return;
    }
    const auto& slice = std::get<std::span<const float>>(values);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const uint64_t row = start + i;
        const double v = row < slice.size() ? static_cast<double>(slice[static_cast<std::size_t>(row)])
                                            : std::numeric_limits<double>::quiet_NaN();
        // Infinities become NaN too, so callers need a single test for a missing value.
        out[i] = std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
    }
}

void AggregateValueSource::read_times(uint64_t start, std::span<double> out) const {
    if (time_column != nullptr) {
        model::read_column_values_or_nan(*time_column, start, out);
    } else {
        std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    }
}

MetricAggregateOutcome aggregate_metric_values(const AggregateValueSource& source, std::vector<RowRange> spans,
                                               uint64_t row_count, model::MetricAggregateMode mode,
                                               std::optional<double> mode_bucket_size, bool use_absolute,
                                               bool circular) {
    const std::vector<RowRange> normal = normalize_row_spans(std::move(spans), row_count);
    switch (mode) {
        case model::MetricAggregateMode::avg: return average(normal, source, use_absolute, circular);
        case model::MetricAggregateMode::stdev: return standard_deviation(normal, source, use_absolute, circular);
        case model::MetricAggregateMode::median:
        case model::MetricAggregateMode::mode:
            return median_or_mode(normal, source, mode, mode_bucket_size, use_absolute, circular);
    }
    return {};
}

double normalize_angle_360(double degrees) {
    // fmod keeps the sign: -30 stays -30 and becomes 330. A tiny negative remainder can round to
    // exactly 360 after the addition, which the last test turns into 0. NaN or infinite input
    // gives NaN.
    double a = std::fmod(degrees, 360.0);
    if (a < 0) a += 360.0;
    if (std::min(std::fabs(a), std::fabs(360.0 - a)) <= kCircularEpsilon) a = 0.0;
    return a;
}

std::vector<double> normalize_finite_angles(std::span<const double> angles) {
    std::vector<double> out;
    out.reserve(angles.size());
    for (const double a : angles) {
        if (std::isfinite(a)) out.push_back(normalize_angle_360(a));
    }
    return out;
}

std::optional<double> circular_mean_deg(std::span<const double> angles, std::span<const double> weights) {
    double ssin = 0, scos = 0, w = 0;
    for (std::size_t i = 0; i < angles.size(); ++i) {
        // A weight list shorter than the angles gives the remaining angles weight 0, which drops
        // them.
        const double weight = weights.empty() ? 1.0 : (i < weights.size() ? weights[i] : 0.0);
        if (!std::isfinite(angles[i]) || !std::isfinite(weight) || !(weight > 0)) continue;
        double sin_t = 0, cos_t = 0;
        library_sin_cos(normalize_angle_360(angles[i]) * kDegToRad, sin_t, cos_t);
        ssin += sin_t * weight;
        scos += cos_t * weight;
        w += weight;
    }
    if (!(w > 0) || std::hypot(ssin, scos) / w <= kCircularEpsilon) return std::nullopt;
    return normalize_angle_360(std::atan2(ssin, scos) * kRadToDeg);
}

std::size_t widest_circular_gap(std::span<const double> sorted_angles) {
    const std::size_t n = sorted_angles.size();
    std::size_t before_widest = 0;
    double widest = -1;
    for (std::size_t i = 0; i < n; ++i) {
        // For 10, 20, 350 the gaps are 10, 330 and 20, so the result is index 1. The input must be
        // ascending, or the differences are not gaps.
        const double next = i + 1 == n ? sorted_angles[0] + 360.0 : sorted_angles[i + 1];
        const double gap = next - sorted_angles[i];
        if (gap > widest) {
            widest = gap;
            before_widest = i;
        }
    }
    return n < 2 ? 0 : before_widest;
}

std::optional<double> circular_start_angle(std::span<const double> angles) {
    std::vector<double> sorted = normalize_finite_angles(angles);
    if (sorted.empty()) return std::nullopt;
    if (sorted.size() == 1) return sorted.front();
    std::sort(sorted.begin(), sorted.end());
    // The modulo covers the case where the widest gap runs across 0: for 100, 110, 120 it follows
    // index 2, and the start is index 0, the angle 100.
    return normalize_angle_360(sorted[(widest_circular_gap(sorted) + 1) % sorted.size()]);
}

std::vector<double> unwrap_angles_from_reference(std::span<const double> angles, double reference) {
    const double r = normalize_angle_360(reference);
    std::vector<double> out;
    out.reserve(angles.size());
    for (const double a : angles) {
        if (!std::isfinite(a)) continue;
        const double n = normalize_angle_360(a);
        // With reference 350, 355 stays and 5 becomes 365. Results can reach beyond 360, so a
        // statistic taken from them has to be folded again.
        out.push_back(n < r ? n + 360.0 : n);
    }
    return out;
}

}  // namespace tillerwise::core::model
