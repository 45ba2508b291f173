// The three real NMEA logs opened: the aggregate batch's averages, medians and deviations of
// speed and apparent wind speed, and the circular mean of heading, against plain loops over the
// stored columns.

#include "table_fixture.hpp"

#include "imports/nmea/nmea_import.hpp"
#include "imports/road/finalize.hpp"
#include "model/column_helpers.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "model/reads/metric_aggregate.hpp"
#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

namespace tillerwise::core::session {

using namespace model;

namespace {

namespace fs = std::filesystem;

// Imports real NMEA logs and compares the results of aggregate_metrics with separate, simple
// calculations. A file's bytes are parsed, finalised into a stored file, opened and attached to a
// session. The batch then runs over the whole log, and plain_stats and plain_circular_mean repeat
// the work on the columns read back from the session. The logs come from the folder named by
// TW_REAL_LOGS, and without it the test fails instead of being skipped.
std::optional<fs::path> table_real_logs_root() {
    const char* root = std::getenv("TW_REAL_LOGS");
    // The null check has to come first, because a path must not be built from a null pointer.
    if (root == nullptr || !fs::is_directory(fs::path(root) / "sailing-nmea")) return std::nullopt;
    return fs::path(root) / "sailing-nmea";
}

// Returns void because ASSERT macros need that. A failed one leaves this function at once, so
// later steps do not run on a failed result.
void table_attach_nmea(CoreSession& session, const fs::path& path, const std::string& log_id) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator stop the line from being read as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = imports::parse_nmea_import(std::move(bytes), path.filename().string(), std::nullopt);
    ASSERT_TRUE(parsed) << parsed.error();
    auto imported = imports::finalize_native_import("nmea", std::move(*parsed), std::nullopt, 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    auto file = sw2_v4::Sw2V4File::open_owned(std::move(imported->bytes), uint64_t{64} << 20);
    ASSERT_TRUE(file) << file.error();
    auto attached = model::attach_sw2_v4(session, *file, log_id);
    ASSERT_TRUE(attached) << attached.error().front().message;
}

struct PlainStats {
    double avg = 0, median = 0, stdev = 0;
};

// Time-weighted mean (each row's value over the time to the next row), median and population
// deviation of the finite values, by plain loops.
PlainStats plain_stats(const std::vector<double>& v, const std::vector<double>& t) {
    double s = 0, w = 0;
    // Writing i + 1 < size avoids the unsigned wrap that size - 1 would give for an empty column.
    // The last row has no next row and so no weight.
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        const double dt = t[i + 1] - t[i];
        // A row with a missing value or a time that does not advance is left out of both sums, so
        // it does not pull the mean towards zero.
        if (std::isfinite(v[i]) && std::isfinite(dt) && dt > 0) {
            s += v[i] * dt;
            w += dt;
        }
    }
    std::vector<double> finite;
    // Here time plays no part, so the last row counts as well. For 1, 2, 3, 4 at 1 s steps the
    // average is 6 / 3 = 2, but the median is 2.5 and the deviation sqrt(5 / 4).
    for (double x : v) {
        if (std::isfinite(x)) finite.push_back(x);
    }
    std::sort(finite.begin(), finite.end());
    const std::size_t n = finite.size();
    PlainStats out;
    out.avg = s / w;
    out.median = n % 2 == 1 ? finite[n / 2] : (finite[n / 2 - 1] + finite[n / 2]) / 2;
    double mean = 0;
    for (double x : finite) mean += x;
    mean /= static_cast<double>(n);
    double squares = 0;
    for (double x : finite) squares += (x - mean) * (x - mean);
    out.stdev = std::sqrt(squares / static_cast<double>(n));
    return out;
}

// Sums direction vectors weighted by time and takes the angle of the sum. For 350 and 10 with
// equal times the sines cancel and the cosines add, which gives 0 where a plain mean would give
// 180.
double plain_circular_mean(const std::vector<double>& v, const std::vector<double>& t) {
    double ss = 0, sc = 0;
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        const double dt = t[i + 1] - t[i];
        if (!std::isfinite(v[i]) || !std::isfinite(dt) || !(dt > 0)) continue;
        ss += std::sin(v[i] * std::numbers::pi / 180) * dt;
        sc += std::cos(v[i] * std::numbers::pi / 180) * dt;
    }
    double deg = std::atan2(ss, sc) * 180 / std::numbers::pi;
    // The arctangent covers -180 to 180, so negative angles are moved into the compass range: -90
    // becomes 270.
    return deg < 0 ? deg + 360 : deg;
}

TEST(TableRealLogs, AggregatesAgreeWithPlainLoops) {
    const auto root = table_real_logs_root();
    ASSERT_TRUE(root) << "no real logs under TW_REAL_LOGS";
    for (const char* name : {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea", "irene-2014-06-11.nmea"}) {
        // Each file gets a new, empty session, so the first handle is the log just attached.
        CoreSession session = testing::restore(testing::chart_snapshot({}));
        table_attach_nmea(session, *root / name, "irene");
        const uint64_t h = session.handle_order().front();
        const ResidentLeanLog& log = *session.log(h);
        MetricAggregateBatchRequest request;
        request.contract_name = std::string(kMetricAggregateBatchRequestContract);
        request.contract_version = 1;
        const std::vector<MetricRowSpan> all = {{0, log.length}};
        // Three keys times three modes give nine results in this order: 0 to 2 for sog, 3 to 5 for
        // aws_kn, 6 to 8 for heading_deg. The indexes below depend on it.
        for (const char* key : {"sog", "aws_kn", "heading_deg"}) {
            for (MetricAggregateMode mode : {MetricAggregateMode::avg, MetricAggregateMode::median, MetricAggregateMode::stdev}) {
                request.queries.push_back({std::string(key) + ":" + std::to_string(static_cast<int>(mode)), h, key,
                                           std::nullopt, all, mode, std::nullopt, false});
            }
        }
        auto result = aggregate_metrics(session, request);
        ASSERT_TRUE(result.ok()) << name;
        // The columns are looked up after the aggregate call, so the loops work on the data the
        // session holds at that point.
        const ResidentLeanLog& hydrated = *session.log(h);
        // Gaps come back as NaN and not as shorter vectors, so values and times stay matched row
        // by row, and the loops skip the gaps.
        const std::vector<double> ts = collect_column_values_or_nan(*hydrated.metric_by_key("ts"), 0, log.length);
        for (std::size_t k = 0; k < 2; ++k) {
            const char* key = k == 0 ? "sog" : "aws_kn";
            const ResidentMetricColumn* column = hydrated.metric_by_key(key);
            ASSERT_NE(column, nullptr) << name << " " << key;
            const PlainStats plain = plain_stats(collect_column_values_or_nan(*column, 0, log.length), ts);
            // k * 3 is the first result of a key, followed by its median and deviation.
            EXPECT_NEAR(*result->results[k * 3 + 0].value, plain.avg, 1e-9) << name << " " << key;
            EXPECT_NEAR(*result->results[k * 3 + 1].value, plain.median, 1e-9) << name << " " << key;
            EXPECT_NEAR(*result->results[k * 3 + 2].value, plain.stdev, 1e-9) << name << " " << key;
        }
        const ResidentMetricColumn* heading = hydrated.metric_by_key("heading_deg");
        ASSERT_NE(heading, nullptr) << name;
        // Index 6 is the average of the third key. Heading is compared with the circular mean,
        // since a plain mean breaks where the compass wraps.
        EXPECT_NEAR(*result->results[6].value,
                    plain_circular_mean(collect_column_values_or_nan(*heading, 0, log.length), ts), 1e-9)
            << name;
    }
}

}  // namespace
}  // namespace tillerwise::core::session
