// The location cleanup plan: the median centre, the haversine threshold, the reasons, and the
// request checks with several findings per query.

#include "location_cleanup_fixture.hpp"

#include "analyses/location_cleanup_plan.hpp"
#include "geo/distance.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;
using namespace model;
namespace {

using location_cleanup_testing::PositionLog;
using location_cleanup_testing::position_snapshot;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

LocationCleanupPlanBatchRequest one_query(uint64_t handle, double threshold_km, std::string id = "q") {
    // Contract name and version are valid here, so only the id, the handle or the threshold can
    // cause a refusal.
    return {std::string(kLocationCleanupPlanRequestName), 1, {{std::move(id), handle, threshold_km}}};
}

LocationCleanupPlan plan_of(const std::vector<std::pair<double, double>>& positions, double threshold_km) {
    const CoreSession s = testing::restore(position_snapshot({{"a", positions}}));
    auto result = plan_location_cleanup(s, one_query(1, threshold_km));
    EXPECT_TRUE(result);
    // ASSERT macros need a function that returns void. This helper returns a plan, so it records
    // the failure and hands back a default one instead of reading a missing result.
    if (!result) return {};
    EXPECT_EQ(result->model_revision, 4u);
    EXPECT_EQ(result->results.size(), 1u);
    const LocationCleanupPlan& p = result->results.front();
    // Both counts cover all rows, including those whose position is invalid.
    EXPECT_EQ(p.expected_length, positions.size());
    EXPECT_EQ(p.checked_count, positions.size());
    EXPECT_EQ(p.removed_count, p.removed_indexes.size());
    return p;
}

TEST(LocationCleanupPlan, ReasonsCentresAndRemovedRows) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> positions;
        double threshold_km;
        const char* reason;
        std::vector<int32_t> removed;
        // Counts rows with a usable position, whether they are removed or not: the case with the
        // centre at 0, 0 removes two of five rows and still counts five.
        uint64_t valid;
        std::optional<LocationCleanupCenter> center;
    };
    // The centre is the median of each coordinate over the valid rows. For 46.0 and 46.2 it is
    // their mean, 46.1; for 0, 0, 0, 46.5, 46.5 it is 0. Across the antimeridian, 0.2 degrees at
    // latitude 10 is about 21.9 km, which lies between the two thresholds of 25 and 20 km. A
    // midpoint centre coincides with neither row, so threshold 0 would take both, and the plan
    // then removes nothing.
    const std::vector<Case> cases = {
        {"threshold 0 keeps the rows at the centre",
         {{46.5, 6.5}, {46.5, 6.5}, {46.5001, 6.5}, {46.5, 6.5}}, 0.0, "removed", {2}, 4, {{46.5, 6.5}}},
        {"latitude 91 and NaN longitude go whatever the threshold",
         {{46.5, 6.5}, {91.0, 6.5}, {46.5, kNan}, {46.5, 6.5}}, 1e6, "removed", {1, 2}, 2, {{46.5, 6.5}}},
        {"a majority of zeros makes the centre 0, 0",
         {{0, 0}, {0, 0}, {0, 0}, {46.5, 6.5}, {46.5, 6.5}}, 10, "removed", {3, 4}, 5, {{0, 0}}},
        {"two positions: the midpoint of each coordinate",
         {{46.0, 6.0}, {46.2, 6.4}}, 100, "no_outliers", {}, 2, {{46.1, 6.2}}},
        {"the short way round the antimeridian keeps the third row at 0.2 degrees",
         {{10, -179.9}, {10, -179.9}, {10, 179.9}}, 25, "no_outliers", {}, 3, {{10, -179.9}}},
        {"... which 20 km removes", {{10, -179.9}, {10, -179.9}, {10, 179.9}}, 20, "removed", {2}, 3, {{10, -179.9}}},
        {"every row would go", {{46.0, 6.0}, {46.2, 6.4}}, 0, "all_points_would_be_removed", {}, 2, {{46.1, 6.2}}},
        {"no valid position", {{kNan, 6}, {95, 6}, {46, 181}}, 5, "no_valid_location_points", {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const LocationCleanupPlan p = plan_of(c.positions, c.threshold_km);
        EXPECT_EQ(p.reason, c.reason) << c.name;
        EXPECT_EQ(p.removed_indexes, c.removed) << c.name;
        // A plan that would have removed every row lists none and counts as unchanged.
        EXPECT_EQ(p.changed, !c.removed.empty()) << c.name;
        // Kept means not removed, not valid: the case without a valid position keeps all three
        // rows.
        EXPECT_EQ(p.kept_count, c.positions.size() - c.removed.size()) << c.name;
        EXPECT_EQ(p.valid_count, c.valid) << c.name;
        // Stops here on a mismatch, because the lines below read the planned centre without
        // another check.
        ASSERT_EQ(p.center.has_value(), c.center.has_value()) << c.name;
        if (c.center) {
            // The mean of two decimals need not equal the nearest double to the written value,
            // hence the small tolerance.
            EXPECT_NEAR(p.center->lat, c.center->lat, 1e-12) << c.name;
            EXPECT_NEAR(p.center->lon, c.center->lon, 1e-12) << c.name;
        }
        EXPECT_EQ(p.threshold_km, c.threshold_km) << c.name;
    }
}

TEST(LocationCleanupPlan, RowAtTheThresholdIsKept) {
    // 0.01 degrees north of the centre row at 46.5: the threshold is that very distance.
    const std::vector<std::pair<double, double>> positions = {{46.5, 6.5}, {46.5, 6.5}, {46.51, 6.5}, {46.5, 6.5}};
    // About 1112 m, measured with the library's own function so that the threshold can be set to
    // the distance itself.
    const double d = geo::haversine_distance_m(46.5, 6.5, 46.51, 6.5);
    double km = d / 1000.0;
    while (km * 1000.0 < d) km = std::nextafter(km, 1.0);
    EXPECT_EQ(plan_of(positions, km).reason, "no_outliers");
    // A threshold lower by 1e-9 km, about a micrometre, is enough to remove the row.
    EXPECT_EQ(plan_of(positions, std::nextafter(km, 0.0) - 1e-9).removed_indexes, std::vector<int32_t>{2});
}

TEST(LocationCleanupPlan, WritesTheResultInItsKeyOrder) {
    const CoreSession s = testing::restore(position_snapshot({{"a", {{46.5, 6.5}, {46.5, 6.5}, {47.5, 6.5}}}}));
    // The blanks around the id are trimmed, so the result carries the id as first.
    auto result = plan_location_cleanup(s, one_query(1, 5, "  first "));
    ASSERT_TRUE(result);
    // The whole text is compared, so key order and number format count too: a threshold of 5 is
    // written as 5.0. The last row is about 111 km north of the centre and goes.
    EXPECT_EQ(json::encode_text(*result),
              R"({"contractName":"TillerwiseLocationCleanupPlanBatchResult","contractVersion":1,"modelRevision":4,)"
              R"("results":[{"queryId":"first","logHandle":1,"logId":"a","changed":true,"reason":"removed",)"
              R"("expectedLength":3,"removedIndexes":[2],"removedCount":1,"checkedCount":3,"keptCount":2,)"
              R"("validCount":3,"center":{"lat":46.5,"lon":6.5},"thresholdKm":5.0}],"diagnostics":[]})");
}

TEST(LocationCleanupPlan, RefusesTheRequestWithEveryFinding) {
    const CoreSession s = testing::restore(position_snapshot({{"a", {{46.5, 6.5}, {46.6, 6.5}}}}));
    struct Finding {
        std::string code;
        std::string message;
        std::optional<std::string> query_id;
    };
    auto findings = [&](const LocationCleanupPlanBatchRequest& r) {
        std::vector<Finding> out;
        auto result = plan_location_cleanup(s, r);
        EXPECT_FALSE(result);
        // If the request is accepted by mistake there is no error list to read. The empty result
        // then fails the size check in expect.
        if (result) return out;
        for (const SessionDiagnostic& d : result.error()) {
            EXPECT_EQ(d.level, DiagnosticLevel::error);
            out.push_back({d.code, d.message, d.query_id});
        }
        return out;
    };
    auto expect = [](const std::vector<Finding>& got, const std::vector<Finding>& want, const char* name) {
        // Leaves only this lambda when the sizes differ, before the loop could index past the
        // shorter list.
        ASSERT_EQ(got.size(), want.size()) << name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, want[i].code) << name;
            EXPECT_EQ(got[i].message, want[i].message) << name;
            EXPECT_EQ(got[i].query_id, want[i].query_id) << name;
        }
    };

    // The checks do not stop at the first finding: name, version and the empty query list are
    // reported together, in this order.
    expect(findings({"Other", 2, {}}),
           {{"location_cleanup_plan_contract_name", "Expected TillerwiseLocationCleanupPlanBatchRequest, got Other", {}},
            {"location_cleanup_plan_contract_version", "Expected location cleanup plan version 1, got 2", {}},
            {"location_cleanup_plan_queries", "Location cleanup plan requires at least one query", {}}},
           "contract and no query");

    // The session holds one log with handle 1, so handle 9 is unknown. The negative threshold adds
    // a second finding for the same query.
    LocationCleanupPlanBatchRequest r = one_query(9, -1, "q1");
    // Ids are trimmed before they are compared, so this one repeats q1.
    r.queries.push_back({" q1\t", 1, 1});
    // The blank id is reported without a query id, and the threshold of the same query is still
    // checked.
    r.queries.push_back({"   ", 1, kNan});
    // Negative zero is not less than zero, so this query adds no finding.
    r.queries.push_back({"q3", 1, -0.0});
    expect(findings(r),
           {{"location_cleanup_plan_log_handle", "Unknown log handle 9", "q1"},
            {"location_cleanup_plan_threshold", "Location cleanup thresholdKm must be finite and non-negative", "q1"},
            {"location_cleanup_plan_duplicate_query_id", "Duplicate location cleanup query id q1", "q1"},
            {"location_cleanup_plan_query_id", "Location cleanup query id must be non-empty", {}},
            {"location_cleanup_plan_threshold", "Location cleanup thresholdKm must be finite and non-negative", ""}},
           "query findings");

    r = one_query(1, -0.0);
    r.queries.push_back({"second", 1, std::numeric_limits<double>::infinity()});
    expect(findings(r),
           {{"location_cleanup_plan_threshold", "Location cleanup thresholdKm must be finite and non-negative", "second"}},
           "negative zero passes, infinity does not");
}

}  // namespace
}  // namespace tillerwise::core::session
