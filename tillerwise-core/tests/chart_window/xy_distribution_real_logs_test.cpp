// Real NMEA logs, imported and opened together: the XY window of speed over ground against
// apparent wind speed and the distribution of speed over ground are the stored rows, thinned
// at the requested cadence, checked against an independent reading of the columns.

#include "graph_fixture.hpp"

#include "../real_nmea_session.hpp"
#include "windows/chart_window/distribution_window.hpp"
#include "windows/chart_window/xy_payload.hpp"
#include "windows/window_shared.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

// Each name serves as path, log name and log id. The cadence test also expects the series in this
// order.
const char* const kRealNmeaFiles[] = {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea", "irene-2014-06-11.nmea"};

// Starts from an empty session and attaches the logs one after another. The checks here are
// EXPECT, because ASSERT cannot be used in a function that returns a value; the caller has to
// check the outcome.
CoreSession three_real_logs() {
    CoreSession session = testing::restore(testing::chart_snapshot({}));
    for (const char* name : kRealNmeaFiles) {
        const std::string raw = testing::read_real_log_text(std::string("sailing-nmea/") + name);
        EXPECT_FALSE(raw.empty()) << name << ": no real logs under TW_REAL_LOGS";
        auto handle = testing::attach_real_nmea_to(session, raw, name, name);
        EXPECT_TRUE(handle) << (handle ? "" : handle.error());
    }
    return session;
}

struct StoredPoint {
    double ts, x, y;
};

// Rows with a time, an apparent wind speed and a speed over ground, a point kept when it lies
// at least `interval_ms` after the last kept one or before it.
std::vector<StoredPoint> stored_points_at_cadence(const ResidentLeanLog& log, double interval_ms, uint64_t& valid) {
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* aws = log.metric_by_key("aws_kn");
    const ResidentMetricColumn* sog = log.metric_by_key("sog");
    std::vector<StoredPoint> kept;
    valid = 0;
    for (uint64_t r = 0; ts && aws && sog && r < log.length; ++r) {
        const auto t = ts->has_finite_value_at(r);
        const auto x = aws->has_finite_value_at(r);
        const auto y = sog->has_finite_value_at(r);
        if (!t || !x || !y) continue;
        ++valid;
        // The distance is measured from the last kept point, not from the last row read. With 1800
        // ms, rows at 0, 1000 and 2000 keep 0 and 2000. A time that steps back gives a negative
        // distance and is kept.
        if (!kept.empty() && *t - kept.back().ts >= 0 && *t - kept.back().ts < interval_ms) continue;
        kept.push_back({*t, *x, *y});
    }
    return kept;
}

// The parameter is the render cadence in Hz.
class XyDistributionRealLogsCadence : public ::testing::TestWithParam<double> {};

// The logs are sampled at about 1 Hz: 2 Hz keeps every row, 0.5 Hz every other one.
TEST_P(XyDistributionRealLogsCadence, XyPointsAreTheStoredRowsAtTheCadence) {
    CoreSession session = three_real_logs();
    ASSERT_EQ(session.logs().size(), 3u);
    const double cadence = GetParam();
    XyWindowRequest r;
    r.render_cadence_hz = cadence;
    r.contract_name = std::string(kXyWindowRequestContractName);
    r.contract_version = 2;
    r.x_metric_key = "aws_kn";
    r.y_metric_key = "sog";
    // The highest value the request check accepts. The point budget must not thin the dots here,
    // or they could not be compared row by row; the step of 1 asserted below confirms it.
    r.max_points = 200000;
    auto result = prepare_xy_window_payload(session, r);
    ASSERT_TRUE(result) << result.error().front().message;
    const XyWindowPayload& p = result->payload;
    ASSERT_EQ(p.series.size(), 3u);
    ASSERT_EQ(p.render_sample_step, 1u);
    // The payload is a byte buffer of 32-bit floats; copying it avoids reading floats through a
    // byte pointer.
    std::vector<float> packed(result->packed.size() / 4);
    std::memcpy(packed.data(), result->packed.data(), packed.size() * 4);
    uint64_t all_valid = 0, all_kept = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const XySeriesDescriptor& series = p.series[i];
        const ResidentLeanLog& log = *session.log(series.log_handle);
        EXPECT_EQ(series.log_id, kRealNmeaFiles[i]);
        uint64_t valid = 0;
        // The interval is 90 % of the nominal one, 450 ms at 2 Hz and 1800 ms at 0.5 Hz, so rows
        // that arrive slightly early still count as on time.
        const std::vector<StoredPoint> kept = stored_points_at_cadence(log, 1000 / cadence * 0.9, valid);
        ASSERT_GT(kept.size(), 100u) << series.log_id;
        // The source count is taken before thinning, the cadence count after it.
        EXPECT_EQ(series.source_point_count, valid);
        EXPECT_EQ(series.cadence_point_count, kept.size());
        ASSERT_EQ(series.point_count, kept.size());
        double sx = 0, sy = 0;
        for (std::size_t j = 0; j < kept.size(); ++j) {
            // The offset counts points, and a point takes two floats, x then y. The stored doubles
            // are narrowed in the same way as the payload's, so the comparison can be exact.
            ASSERT_EQ(packed[2 * (series.point_offset + j)], static_cast<float>(kept[j].x)) << j;
            ASSERT_EQ(packed[2 * (series.point_offset + j) + 1], static_cast<float>(kept[j].y)) << j;
            sx += kept[j].x;
            sy += kept[j].y;
        }
        // The least-squares line passes through the mean point.
        ASSERT_TRUE(series.stats);
        const double n = static_cast<double>(kept.size());
        EXPECT_NEAR(series.stats->intercept + series.stats->slope * sx / n, sy / n, 1e-9);
        all_valid += valid;
        all_kept += kept.size();
    }
    // The totals of the payload are the sums over its series.
    EXPECT_EQ(p.render_cadence_source_points, all_valid);
    EXPECT_EQ(p.render_cadence_used_points, all_kept);
    if (cadence < 1) {
        // About half of the rows should remain. The bound of two thirds leaves room for stretches
        // where the rows already lie further apart and thinning removes fewer.
        EXPECT_LT(all_kept, all_valid * 2 / 3);
    } else {
        EXPECT_EQ(all_kept, all_valid);
    }
    EXPECT_EQ(p.x_axis.key, "aws_kn");
    EXPECT_EQ(p.y_axis.units, "kn");

    r.display_mode = "heatmap";
    auto heat = prepare_xy_window_payload(session, r);
    ASSERT_TRUE(heat);
    ASSERT_TRUE(heat->payload.heatmap);
    // The heatmap is fed with the points left after the cadence, not with every valid row.
    EXPECT_EQ(heat->payload.heatmap->sample_count, all_kept);
    EXPECT_GT(heat->payload.heatmap->max_density, 0);
}

// The 2 Hz run takes the branch where nothing is dropped, the 0.5 Hz run the one where rows must
// go.
INSTANTIATE_TEST_SUITE_P(TwoCadences, XyDistributionRealLogsCadence, ::testing::Values(2.0, 0.5));

// No cadence applies to the distribution: every finite speed counts, even in a row without a time
// or an apparent wind speed.
TEST(XyDistributionRealLogs, DistributionSamplesAreTheStoredRows) {
    CoreSession session = three_real_logs();
    DistributionWindowRequest r;
    r.contract_name = std::string(kDistributionWindowRequestContractName);
    r.contract_version = 3;
    r.metric_key = "SOG";
    // Cropping from 0 to 100 % removes nothing, so the cropped count below must equal the full
    // one.
    r.crop_low_pct = 0;
    r.crop_high_pct = 100;
    auto result = prepare_distribution_window_payload(session, r);
    ASSERT_TRUE(result) << result.error().front().message;
    ASSERT_EQ(result->series.size(), 3u);
    uint64_t total = 0;
    for (const DistributionSeries& series : result->series) {
        const ResidentLeanLog& log = *session.log(series.log_handle);
        std::vector<double> stored;
        const ResidentMetricColumn* sog = log.metric_by_key("sog");
        for (uint64_t row = 0; row < log.length; ++row) {
            if (auto v = sog->has_finite_value_at(row)) stored.push_back(*v);
        }
        // Sorting is needed for the percentile and puts the minimum and maximum at the two ends.
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(series.sample_count, stored.size()) << series.log_id;
        EXPECT_EQ(series.cropped_sample_count, stored.size());
        // Exact comparisons hold because speed over ground is reported as stored, without a
        // conversion.
        EXPECT_EQ(series.minimum, stored.front());
        EXPECT_EQ(series.maximum, stored.back());
        EXPECT_EQ(series.median, *sorted_percentile(stored, 50));
        EXPECT_GT(series.maximum_density, 0);
        total += stored.size();
    }
    // With no roles assigned, each sample counts as classified and none is left over.
    EXPECT_EQ(result->classified_sample_count, total);
    EXPECT_EQ(result->unclassified_sample_count, 0u);
    EXPECT_EQ(result->empty_reason, "");
    // One request leads to one preparation, although it covers three logs.
    EXPECT_EQ(distribution_preparation_count(session), 1u);
}

}  // namespace
}  // namespace tillerwise::core::session
