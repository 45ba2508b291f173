// The location cleanup plan of the resident session: its request text, its refusal and a plan
// that the mutation "applyLocationCleanup" then carries out.

#include "resident_session.hpp"

#include "json/record.hpp"
#include "model/column_helpers.hpp"
#include "tests/location_cleanup/location_cleanup_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::host {
namespace {

namespace json = core::json;

// Drives a location cleanup through a resident session from plan to applied mutation. Each test
// session is restored from a generated one-log snapshot with six positions, encoded to JSON and
// loaded back. The plan call only answers which rows to drop; its indexes and expected length are
// then passed on in a separate mutation request, which changes the log. Because the mutation
// carries the length the plan was made for, a plan can be applied only while the log still has
// that length.
ResidentSession loaded() {
    auto s = ResidentSession::from_snapshot_json(json::encode_text(core::location_cleanup_testing::position_snapshot(
        {{"a", {{46.5, 6.5}, {0, 0}, {46.5001, 6.5001}, {91, 6.5}, {46.4999, 6.4999}, {48, 6.5}}}})));
    EXPECT_TRUE(s);
    return std::move(*s);
}

TEST(ResidentSessionLocationCleanup, PlanThenApplyLeavesTheKeptRows) {
    ResidentSession s = loaded();
    // The text is well-formed JSON, yet the code is invalid_json: that code also covers a request
    // that parses but does not decode.
    auto bad = s.plan_location_cleanup_json(R"({"contractName":"x","contractVersion":1})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "planLocationCleanup");

    // Both the handle and the threshold are wrong here, and both are reported in one answer, so
    // the check does not stop at the first fault.
    auto refused = s.plan_location_cleanup_json(
        R"({"contractName":"TillerwiseLocationCleanupPlanBatchRequest","contractVersion":1,)"
        R"("queries":[{"queryId":"q","logHandle":7,"thresholdKm":-1}]})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 2u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "location_cleanup_plan_log_handle");
    EXPECT_EQ(refused.error().diagnostics[1].code, "location_cleanup_plan_threshold");

    // Rows 2 and 4 lie some 14 m from row 0, well within 1 km. Row 1 is at 0,0, row 3 has a
    // latitude beyond 90, and row 5 is 1.5 degrees north, about 167 km away.
    auto planned = s.plan_location_cleanup_json(
        R"({"contractName":"TillerwiseLocationCleanupPlanBatchRequest","contractVersion":1,)"
        R"("queries":[{"queryId":"q","logHandle":1,"thresholdKm":1}]})");
    ASSERT_TRUE(planned) << planned.error().detail;
    auto value = json::parse(*planned);
    ASSERT_TRUE(value);
    const json::Value& plan = value->find("results")->as_array().at(0);
    EXPECT_EQ(plan.find("reason")->as_string(), "removed");
    json::Value indexes = *plan.find("removedIndexes");
    EXPECT_EQ(json::encode_text(indexes), "[1,3,5]");

    auto applied = s.apply_mutation_json(
        R"({"contractName":"TillerwiseCoreSessionMutationRequest","contractVersion":1,"command":"applyLocationCleanup",)"
        R"("logHandle":1,"key":"","expectedLength":)" +
        json::encode_text(*plan.find("expectedLength")) + R"(,"removedIndexes":)" + json::encode_text(indexes) + "}");
    ASSERT_TRUE(applied) << applied.error().detail;
    const core::model::ResidentLeanLog& log = *s.core().log(1);
    ASSERT_EQ(log.length, 3u);
    const double t0 = core::location_cleanup_testing::kCleanupT0;
    // The columns are compacted together: rows 0, 2 and 4 move to 0, 1 and 2, and each keeps its
    // own time and latitude.
    EXPECT_EQ(core::model::collect_column_values_or_nan(*log.core_metric("ts"), 0, 3),
              (std::vector<double>{t0, t0 + 2000, t0 + 4000}));
    EXPECT_EQ(core::model::collect_column_values_or_nan(*log.core_metric("lat"), 0, 3),
              (std::vector<double>{46.5, 46.5001, 46.4999}));

    // The same plan again is stale now.
    auto again = s.apply_mutation_json(
        R"({"contractName":"TillerwiseCoreSessionMutationRequest","contractVersion":1,"command":"applyLocationCleanup",)"
        R"("logHandle":1,"key":"","expectedLength":6,"removedIndexes":[1,3,5]})");
    // A stale plan is not a host error. The call succeeds and its text names the refusal, since
    // the request expects 6 rows and the log now has 3.
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("stale_log_length"), std::string::npos) << *again;
}

}  // namespace
}  // namespace tillerwise::host
