#pragma once
// One statistic (average, median, mode, standard deviation) of one metric over row spans of
// one log: missing values skipped, optional magnitudes, time weighting by the log's "ts"
// column, and circular statistics for 360-degree metrics. Also the angle helpers that the
// boxplot and distribution windows share for their circular medians and quantiles.

#include "model/core_session.hpp"
#include "model/reads/metric_aggregate.hpp"
#include "model/resident_log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace tillerwise::core::model {

using model::MetricAggregateMode;
using model::ResidentMetricColumn;
using model::RowRange;  // a row span [start, end)

// The centre of the fullest bin of an equal-width histogram (round(sqrt(n)) bins, 6 to 40;
// the lowest bin on ties); the minimum when the values hardly differ; none for no values or
// a non-finite extreme.
std::optional<double> histogram_mode(std::span<const double> values);

// Where the values come from: a resident column or an f32 slice (a row has a value when it
// lies inside the slice and is finite), with the log's optional "ts" column (ms).
struct AggregateValueSource {
    std::variant<const ResidentMetricColumn*, std::span<const float>> values;
    const ResidentMetricColumn* time_column = nullptr;

    static AggregateValueSource of_column(const ResidentMetricColumn& column, const ResidentMetricColumn* time_column);
    static AggregateValueSource of_f32_slice(std::span<const float> slice, const ResidentMetricColumn* time_column);

    // Rows start .. start + out.size() - 1 into `out`, NaN where a row has no finite value
    // (every row without a time column).
    void read_values(uint64_t start, std::span<double> out) const;
    void read_times(uint64_t start, std::span<double> out) const;
};

// Rows are read in blocks of this many, so that no statistic expands a whole column.
inline constexpr std::size_t kAggregateBlockRows = 512;

// Calls visit(value, dt) for every span of at least two rows and every row r from its start
// to its end - 2 where the value at r exists (|value| when `use_absolute`), both t(r) and
// t(r + 1) exist and dt = t(r + 1) - t(r) is finite and above 0. Nothing without a time
// column. The spans are taken as given (normalise them first).
template <typename Visit>
void time_weighted_samples(std::span<const RowRange> spans, const AggregateValueSource& source, bool use_absolute,
                           Visit&& visit) {
    if (source.time_column == nullptr) return;
    double values[kAggregateBlockRows];
    double times[kAggregateBlockRows + 1];
    for (const RowRange& span : spans) {
        if (span.end <= span.start || span.end - span.start < 2) continue;
        const uint64_t last = span.end - 1;  // the last row starts no sample
        for (uint64_t r = span.start; r < last;) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kAggregateBlockRows, last - r));
            source.read_values(r, std::span<double>(values, n));
            source.read_times(r, std::span<double>(times, n + 1));
            for (std::size_t i = 0; i < n; ++i) {
                const double dt = times[i + 1] - times[i];
                if (!std::isfinite(values[i]) || !std::isfinite(dt) || !(dt > 0)) continue;
                visit(use_absolute ? std::fabs(values[i]) : values[i], dt);
            }
            r += n;
        }
    }
}

struct MetricAggregateOutcome {
    std::optional<double> value;
    // Values existed but a circular average or deviation is undefined (they cancel out).
    bool circular_undefined = false;
    friend bool operator==(const MetricAggregateOutcome&, const MetricAggregateOutcome&) = default;
};

// The statistic of the values over the normalised spans; `circular` for 360-degree metrics
// (the value definition's is360Degrees). Never fails: unusable input gives no value.
MetricAggregateOutcome aggregate_metric_values(const AggregateValueSource& source, std::vector<RowRange> spans,
                                               uint64_t row_count, model::MetricAggregateMode mode,
                                               std::optional<double> mode_bucket_size, bool use_absolute,
                                               bool circular);

// ---- angles ---------------------------------------------------------------------------------

// fmod into [0, 360); within 1e-12 of 0 or 360 gives 0.
double normalize_angle_360(double degrees);
// The circular mean of the finite angles in [0, 360), each weighted by its entry of `weights`
// when given (a weight that is not finite or not above 0 drops its angle); none without angles
// or when they cancel out.
std::optional<double> circular_mean_deg(std::span<const double> angles, std::span<const double> weights = {});
// The finite angles, normalised.
std::vector<double> normalize_finite_angles(std::span<const double> angles);
// Index of the angle before the widest gap between neighbours of ascending angles in
// [0, 360), the gap after the last one reaching round to the first + 360; the first of equal
// gaps. 0 for fewer than two angles.
std::size_t widest_circular_gap(std::span<const double> sorted_angles);
// The angle after the widest empty arc between the (normalised, finite) angles: unwrapping
// from it keeps a cluster together. None without a finite angle.
std::optional<double> circular_start_angle(std::span<const double> angles);
// Each finite angle normalised, plus 360 when below the normalised reference, so that all lie
// in [reference, reference + 360); order kept.
std::vector<double> unwrap_angles_from_reference(std::span<const double> angles, double reference);

}  // namespace tillerwise::core::model
