// The VKX race cut plan of the resident session: the request text, the core's refusal with its
// diagnostic, and a written plan.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/vkx_race_cut/vkx_fleet_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;
using namespace core::vkx_testing;

TEST(ResidentSessionVkxRaceCut, PlanVkxRaceCutJson) {
    ResidentSessionSlot slot;
    // Four logs go in, two boats, a pin and an rc, which gives the handles 1 to 4 that the plan
    // request below names.
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(
        fleet_snapshot({race_boat("a", "Alpha", 0, {0}), race_boat("b", "Bravo", 20, {0}), pin_log(), rc_log()}))));

    // Decoding names the member it misses in the detail text, so the test looks for that name and
    // not for the whole message.
    auto bad = slot.plan_vkx_race_cut_json(R"({"contractName":"TillerwiseVkxRaceCutPlanRequest"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "planVkxRaceCut");
    EXPECT_NE(bad.error().detail.find("contractVersion"), std::string::npos) << bad.error().detail;

    // A race number of 0 decodes and is refused by the core. The single diagnostic shows that
    // leaving out "logHandles" is no error.
    auto refused = slot.plan_vkx_race_cut_json(
        R"({"contractName":"TillerwiseVkxRaceCutPlanRequest","contractVersion":1,"startingRaceNumber":0})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 1u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "vkx_race_cut_options_invalid");

    // The handles come in reverse and 1 appears twice, yet the counts below still give two boats,
    // so a repeated handle adds nothing.
    auto planned = slot.plan_vkx_race_cut_json(
        R"({"contractName":"TillerwiseVkxRaceCutPlanRequest","contractVersion":1,"logHandles":[4,3,2,1,1],)"
        R"("reason":"web_vkx_race_cut","experimental":null})");
    ASSERT_TRUE(planned) << planned.error().detail;
    auto value = json::parse(*planned);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseVkxRaceCutPlanResult");
    EXPECT_EQ(json::to_text(*value->find("counts")), R"({"boats":2,"completeRaceClusters":1,"pins":1,"rcs":1})");
    EXPECT_EQ(value->find("explicitCuts")->as_array().size(), 2u);
    // find returns a null pointer for an absent member, so a null "experimental" leaves the plan
    // out altogether and does not write it as JSON null.
    EXPECT_EQ(value->find("experimentalPlan"), nullptr);

    // Once "experimental" is an object its options are checked, and laps of 0 refuse the whole
    // request, not just the experimental part.
    auto experimental = slot.plan_vkx_race_cut_json(
        R"({"contractName":"TillerwiseVkxRaceCutPlanRequest","contractVersion":1,"experimental":{"laps":0}})");
    ASSERT_FALSE(experimental);
    EXPECT_EQ(experimental.error().diagnostics.at(0).code, "experimental_racesense_options_invalid");
}

}  // namespace
}  // namespace tillerwise::host
