// The leg calculation of the resident session: request decoding, the core's refusals with
// their diagnostics and a result written as JSON text.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

TEST(ResidentSessionLegs, CalculateLegsJson) {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 6;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
    ASSERT_TRUE(slot.recompute_wind_json(R"(["TillerwiseWindRecomputeRequest",1,[1,2],10])"));

    for (const char* bad : {R"({"contractName":"TillerwiseLegCalculationRequest","contractVersion":1})",
                            R"({"contractName":"c","contractVersion":1,"reason":"r","offsetMarkOverrides":[1,"x"]})",
                            R"({"contractName":"c","contractVersion":1,"reason":"r","gateDetection":null})"}) {
        auto decoded = slot.calculate_legs_json(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error().code, "invalid_json");
        EXPECT_EQ(decoded.error().operation, "calculateLegs");
    }

    auto refused = slot.calculate_legs_json(
        R"({"contractName":"x","contractVersion":1,"reason":" ","logHandles":[9,9],"markSearchWindowMs":14999})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().operation, "calculateLegs");
    ASSERT_EQ(refused.error().diagnostics.size(), 4u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "leg_calculation_contract_name");
    EXPECT_EQ(refused.error().diagnostics[3].code, "leg_calculation_log_not_found");

    auto done = slot.calculate_legs_json(
        R"({"contractName":"TillerwiseLegCalculationRequest","contractVersion":1,"windDeg":10,"reason":"host"})");
    ASSERT_TRUE(done) << done.error().detail;
    auto value = json::parse_ordered(*done);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->members().front().first, "contractName");
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseLegCalculationResult");
    EXPECT_EQ(value->find("reason")->as_string(), "host");
    EXPECT_EQ(value->find("outputs")->as_array().size(), 2u);
    EXPECT_TRUE(value->find("mutationBatch")->find("committed")->as_bool());
    EXPECT_EQ(value->find("diagnostics")->as_array().size(), 1u);
}

}  // namespace
}  // namespace tillerwise::host
