// Metric aggregates over row spans: span normalisation, the histogram mode, time-weighted
// samples, every statistic with its circular form, and the angle helpers.

#include "model/reads/table_metric_aggregate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace tillerwise::core::table_metric_aggregate {

using namespace model;
namespace {

using portable_state::TypedBuffer;
using model::StorageMode;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Gives every row its own stored value, so row_count and sample_count are equal. The storage mode
// and the indexes keep their defaults. The tests build time columns with it as well as value
// columns.
model::ResidentMetricColumn dense(std::vector<double> values) {
    model::ResidentMetricColumn c;
    c.key = "m";
    c.row_count = values.size();
    c.sample_count = values.size();
    c.values = std::make_shared<const TypedBuffer>(TypedBuffer::of(values));
    return c;
}

// Spans are half-open. In the first case {0, 3} and {3, 4} join to {0, 4}, while {5, 8} and {7,
// 12} join to {5, 12} and are cut at row 10. The result is sorted and disjoint whatever the input
// order.
TEST(TableMetricAggregateTest, NormalizeRowSpans) {
    struct Case {
        std::vector<model::RowRange> spans;
        uint64_t rows;
        std::vector<model::RowRange> expected;
    };
    const Case cases[] = {
        {{{5, 8}, {0, 3}, {3, 4}, {7, 12}}, 10, {{0, 4}, {5, 10}}},
        {{{5, 8}, {0, 3}}, 0, {}},
        {{{5, 10}, {10, 12}}, 11, {{5, 11}}},  // touching spans merge
        {{{4, 4}, {9, 3}, {12, 20}}, 10, {}},  // empty, reversed, past the end
        {{{2, 6}, {2, 3}, {0, 1}}, 10, {{0, 1}, {2, 6}}},
        {{}, 10, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(model::normalize_row_spans(c.spans, c.rows), c.expected) << c.rows;
}

// The result is the centre of the fullest bin, not a value from the input. For {0, 3, 3, 6, 6} the
// bins are 1 wide: both 3s fall in bin 3 and both 6s, being the maximum, go into the last bin, so
// the tie yields 3 + 0.5.
TEST(TableMetricAggregateTest, HistogramMode) {
    struct Case {
        std::vector<double> values;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{2, 2, 2}, 2.0},
        {{0, 0, 1, 10}, 10.0 / 12.0},          // 6 bins of width 10/6: the first
        {{kNan, 4, 4.5, 4.5, 9}, 4 + 5.0 / 12.0},  // NaN ignored for the extremes, counted in bin 0
        {{1, kInf}, std::nullopt},
        {{0, 3, 3, 6, 6}, 3.5},                 // ties: the lowest fullest bin (bin 3 of 6)
        {{-1.7e308, 1.7e308}, -1.7e308},        // infinite width: the minimum
        {{1, 1 + 1e-13}, 1.0},                  // hardly differ: the minimum
    };
    for (const Case& c : cases) {
        const std::optional<double> got = model::histogram_mode(c.values);
        // Stops the test on a mismatch, so that c.expected is only dereferenced below when it
        // holds a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected);
        }
    }
}

TEST(TableMetricAggregateTest, TimeWeightedSamplesSkipTheLastRowAndZeroSteps) {
    const model::ResidentMetricColumn values = dense({4, -5, 6, 7});
    const model::ResidentMetricColumn ts = dense({0, 1, 1, kNan});
    const model::AggregateValueSource source = model::AggregateValueSource::of_column(values, &ts);
    std::vector<std::pair<double, double>> seen;
    auto collect = [&](double v, double dt) { seen.emplace_back(v, dt); };

    // Row 0 has a later timestamp in the column, but the span ends before it, so no step can be
    // formed.
    const model::RowRange single[] = {{0, 1}};
    model::time_weighted_samples(single, source, false, collect);
    EXPECT_TRUE(seen.empty());

    const model::RowRange all[] = {{0, 4}};
    time_weighted_samples(all, source, true, collect);
    EXPECT_EQ(seen, (std::vector<std::pair<double, double>>{{4, 1}}));  // row 1: dt 0; row 2: no t(3)

    // collect appends to the shared vector, so the sample from the previous call has to go before
    // emptiness is checked.
    seen.clear();
    time_weighted_samples(all, model::AggregateValueSource::of_column(values, nullptr), false, collect);
    EXPECT_TRUE(seen.empty());
}

// The cases are filled in by position, so the field order is part of the table. Trailing fields
// left out keep their defaults.
struct AggregateCase {
    const char* name;
    std::vector<double> values;
    std::vector<double> ts;  // empty: no time column
    model::MetricAggregateMode mode;
    bool circular = false;
    bool absolute = false;
    // Bucket width for the mode. Left empty, the linear mode takes the histogram path; a width of
    // 0 yields no value.
    std::optional<double> bucket;
    std::optional<double> expected;
    // Tells directions that cancel out from input without a finite value: both give an empty
    // result, but only the first sets this flag.
    bool undefined = false;
};

TEST(TableMetricAggregateTest, Statistics) {
    using M = model::MetricAggregateMode;
    // Longer than the three-value columns it is paired with; the row count comes from the values.
    // Rows 0 and 1 weigh 1000 each and row 2, the last, weighs nothing. That is why {-3, 3, 0}
    // gives an absolute mean of 3, where a plain mean would give 2.
    const std::vector<double> even_ts = {0, 1000, 2000, 3000, 4000};
    // The first case is (1 * 1000 + 2 * 2000) / 3000; the closing 9 has no step of its own. The
    // circular median of {350, 355, 5, 10} orders the angles as 350, 355, 365, 370, and the
    // midpoint 360 becomes 0. The standard deviation divides by n: the squared deviations from 5
    // sum to 32, and 32 / 8 = 4 gives 2. Its circular form is sqrt(-2 ln R), where R is the length
    // of the mean unit vector, cos 10° for {10, 350}.
    const AggregateCase cases[] = {
        {"time weighted", {1, 2, 9}, {0, 1000, 3000}, M::avg, false, false, {}, 5000.0 / 3000.0},
        {"zero steps fall back to the mean", {1, 2, 9}, {5, 5, 5}, M::avg, false, false, {}, 4.0},
        {"no time column", {1, 2, kNan, 9}, {}, M::avg, false, false, {}, 4.0},
        {"absolute", {-3, 3, 0}, even_ts, M::avg, false, true, {}, 3.0},
        {"no finite value", {kNan, kInf}, {}, M::avg, false, false, {}, std::nullopt},
        {"circular across north", {350, 10, kNan}, even_ts, M::avg, true, false, {}, 0.0},
        {"circular cancels", {90, 270, kNan}, even_ts, M::avg, true, false, {}, std::nullopt, true},
        {"circular unweighted", {350, 20}, {}, M::avg, true, false, {}, 5.0},
        {"median odd", {3, 1, 2}, {}, M::median, false, false, {}, 2.0},
        {"median even", {4, 1, 3, 2}, {}, M::median, false, false, {}, 2.5},
        {"median absolute", {-5, 1, 2}, {}, M::median, false, true, {}, 2.0},
        {"circular median", {350, 355, 5}, {}, M::median, true, false, {}, 355.0},
        {"circular median at north", {350, 355, 5, 10}, {}, M::median, true, false, {}, 0.0},
        {"bucketed mode", {1.2, 1.3, 2.0, 2.1}, {}, M::mode, false, false, 0.5, 2.0},
        {"bucketed mode first wins", {1.2, 1.3}, {}, M::mode, false, false, 0.5, 1.0},
        {"bucketed mode bad size", {1.2, 1.3}, {}, M::mode, false, false, 0.0, std::nullopt},
        {"histogram mode", {0, 0, 1, 10}, {}, M::mode, false, false, {}, 10.0 / 12.0},
        {"circular mode", {359, 359, 1, 2}, {}, M::mode, true, false, 1.0, 359.0},
        {"stdev", {2, 4, 4, 4, 5, 5, 7, 9}, {}, M::stdev, false, false, {}, 2.0},
        {"stdev single", {7}, {}, M::stdev, false, false, {}, 0.0},
        {"stdev none", {kNan}, {}, M::stdev, false, false, {}, std::nullopt},
        {"circular stdev", {10, 350}, {}, M::stdev, true, false, {},
         std::sqrt(-2.0 * std::log(std::cos(10 * 0.017453292519943295))) * 180 / 3.141592653589793},
        {"circular stdev cancels", {0, 180}, {}, M::stdev, true, false, {}, std::nullopt, true},
        {"circular stdev same", {40, 400}, {}, M::stdev, true, false, {}, 0.0},
    };
    for (const AggregateCase& c : cases) {
        const model::ResidentMetricColumn values = dense(c.values);
        const model::ResidentMetricColumn ts = dense(c.ts);
        // A null pointer, not an empty column, means that there is no time. The column is a named
        // local so that the pointer stays valid during the call below.
        const model::AggregateValueSource source = model::AggregateValueSource::of_column(values, c.ts.empty() ? nullptr : &ts);
        const model::MetricAggregateOutcome got =
            aggregate_metric_values(source, {{0, values.row_count}}, values.row_count, c.mode, c.bucket, c.absolute,
                                    c.circular);
        EXPECT_EQ(got.circular_undefined, c.undefined) << c.name;
        ASSERT_EQ(got.value.has_value(), c.expected.has_value()) << c.name;
        if (got.value) {
            // A plain difference that does not wrap: a circular mean of 359.9999999 would pass for
            // 360 but fail against the expected 0.
            EXPECT_NEAR(*got.value, *c.expected, 1e-6) << c.name;
        }
    }
}

TEST(TableMetricAggregateTest, SpansAndSources) {
    // Overlapping spans count each row once; rows past the row count are cut off.
    const model::ResidentMetricColumn values = dense({1, 2, 3, 4, 100});
    const model::AggregateValueSource source = model::AggregateValueSource::of_column(values, nullptr);
    // The spans merge to {0, 4}, giving 10 / 4. Counting row 2 twice would give 13 / 5 = 2.6, and
    // the limit of 4 keeps out the 100 that the column still holds.
    EXPECT_EQ(model::aggregate_metric_values(source, {{2, 4}, {0, 3}}, 4, model::MetricAggregateMode::avg, {}, false, false).value,
              2.5);
    EXPECT_EQ(model::aggregate_metric_values(source, {{4, 9}}, 4, model::MetricAggregateMode::avg, {}, false, false).value,
              std::nullopt);

    // A piecewise constant column reads the value that holds at each row.
    model::ResidentMetricColumn subset;
    subset.storage_mode = StorageMode::piecewise_constant;
    subset.row_count = 6;
    // Two samples cover six rows, so here the sample count differs from the row count.
    subset.sample_count = 2;
    subset.values = std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<float>{2.0f, 8.0f}));
    // The row at which each value begins to hold, in ascending order and parallel to the values.
    subset.indexes = std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<int32_t>{1, 4}));
    // (3 * 2 + 2 * 8) / 5 = 4.4. Row 0 is left out of the divisor too; counting it would give 22 /
    // 6.
    EXPECT_EQ(model::aggregate_metric_values(model::AggregateValueSource::of_column(subset, nullptr), {{0, 6}}, 6,
                                      model::MetricAggregateMode::avg, {}, false, false)
                  .value,
              4.4);  // rows 1-3 hold 2, rows 4-5 hold 8; row 0 has none

    // An f32 slice: rows outside the slice and non-finite values have no value.
    const std::vector<float> slice = {1.0f, std::numeric_limits<float>::quiet_NaN(), 5.0f};
    // Two rows longer than the slice, so rows 3 and 4 have a time but no value. Row 3 still
    // supplies the end of row 2's step.
    const model::ResidentMetricColumn ts = dense({0, 10, 20, 30, 40});
    EXPECT_EQ(model::aggregate_metric_values(model::AggregateValueSource::of_f32_slice(slice, &ts), {{0, 5}}, 5,
                                      model::MetricAggregateMode::avg, {}, false, false)
                  .value,
              3.0);  // samples (1, 10) and (5, 10); row 3 lies outside the slice
}

TEST(TableMetricAggregateTest, AngleHelpers) {
    EXPECT_EQ(model::normalize_angle_360(-90), 270);
    EXPECT_EQ(model::normalize_angle_360(720), 0);
    // Adding 360 to a tiny negative angle lands just below 360. Such results snap to 0, as does
    // the next input, so north has one representation.
    EXPECT_EQ(model::normalize_angle_360(-1e-13), 0);
    EXPECT_EQ(model::normalize_angle_360(359.9999999999999), 0);

    EXPECT_EQ(model::normalize_finite_angles(std::vector<double>{kNan, 370, -10, kInf}), (std::vector<double>{10, 350}));
    EXPECT_EQ(model::circular_start_angle(std::vector<double>{kNan}), std::nullopt);
    EXPECT_EQ(model::circular_start_angle(std::vector<double>{-20}), 340);
    // The start is the angle after the widest gap. Sorted, the gaps are 345 from 5 to 350, 5 from
    // 350 to 355 and 10 from 355 round to 5, so the arc begins at 350.
    EXPECT_EQ(model::circular_start_angle(std::vector<double>{5, 350, 355}), 350);
    EXPECT_EQ(model::circular_start_angle(std::vector<double>{0, 90, 180, 270}), 90);  // equal gaps: the first
    // The reference -10 counts as 350, and angles below it are raised by a full turn: 5 becomes
    // 365. Input order is kept and the NaN is dropped, so the output can be shorter than the
    // input.
    EXPECT_EQ(model::unwrap_angles_from_reference(std::vector<double>{5, kNan, 350, 355}, -10),
              (std::vector<double>{365, 350, 355}));
}

// Means on the circle: across north, across the short arc, opposite angles cancelling unless
// weighted, and unusable weights dropping their angle.
TEST(TableMetricAggregateTest, CircularMeans) {
    struct Case {
        // Empty weights mean that all angles count equally.
        std::vector<double> angles, weights;
        std::optional<double> mean;
    };
    // For {1, 209} the short arc runs from 209 to 361, with its middle at 285; the arithmetic mean
    // 105 points the opposite way. With weights {2, 1} the opposed angles leave a net vector
    // towards 90.
    const Case cases[] = {
        {{1, 359}, {}, 0},
        {{1, 209}, {}, 285},
        {{90, 270}, {}, std::nullopt},
        {{90, 270}, {2, 1}, 90},
        {{90, 270}, {1, 3}, 270},
        {{90, 270, kNan}, {1, kNan, 5}, 90},
        {{-10, 370}, {}, 0},
        {{}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<double> mean = model::circular_mean_deg(c.angles, c.weights);
        ASSERT_EQ(mean.has_value(), c.mean.has_value()) << c.angles.size();
        if (!mean) continue;
        // Wraps the difference into -180 to 180, so a mean just below 360 matches an expected 0.
        // Adding 540 keeps the argument of fmod positive, since fmod takes the sign of its
        // dividend.
        EXPECT_NEAR(std::fmod(*mean - *c.mean + 540.0, 360.0) - 180.0, 0.0, 1e-9) << *mean;
    }
}

}  // namespace
}  // namespace tillerwise::core::table_metric_aggregate
