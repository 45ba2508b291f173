// The race cut plan of the resident session: the request text, the planner's refusals and a
// written plan.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/race_cut/race_cut_plan_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;
using core::race_cut::testing::kT0;

ResidentSessionSlot resident_session_race_cut_loaded() {
    ResidentSessionSlot slot;
    EXPECT_TRUE(slot.load_snapshot_json(
        json::encode_text(core::race_cut::testing::boats_snapshot(core::race_cut::testing::three_boats()))));
    return slot;
}

std::string times() {
    return R"("sliderStartTs":)" + std::to_string(static_cast<uint64_t>(kT0 + 10000)) + R"(,"sliderEndTs":)" +
           std::to_string(static_cast<uint64_t>(kT0 + 301000));
}

TEST(ResidentSessionRaceCut, PlanRaceCutJson) {
    ResidentSessionSlot slot = resident_session_race_cut_loaded();
    const std::string head = R"({"contractName":"TillerwiseRaceCutPlanRequest","contractVersion":1,)" + times();

    struct Bad {
        std::string text;
        const char* detail;
    };
    const Bad bad[] = {
        {head + R"(,"reason":"a","reason":"b"})", "duplicate field `reason`"},
        {R"([null,"TillerwiseRaceCutPlanRequest",1,[],1,2,null,"slider",300000,false,2,"start_line","nearest","any","segment_only"])",
         "invalid length 15, expected struct RaceCutPlanRequest with 20 elements"},
        {R"({"contractName":"TillerwiseRaceCutPlanRequest","contractVersion":1,"sliderStartTs":1})", "sliderEndTs"},
        {head + R"(,"guided":{"contractVersion":1}})", "fromTsMs"},
        // The guided array form must reach windAngleDeg (null accepted) and expectedRevisions.
        {head + R"(,"guided":[1,false,1,2,"set"]})", "invalid length 5, expected struct GuidedRaceCutRequest with 15 elements"},
    };
    for (const Bad& b : bad) {
        auto r = slot.plan_race_cut_json(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().code, "invalid_json");
        EXPECT_EQ(r.error().operation, "planRaceCut");
        EXPECT_NE(r.error().detail.find(b.detail), std::string::npos) << r.error().detail;
    }

    // The array form needs 18 elements; the planner then refuses the missing line.
    auto refused = slot.plan_race_cut_json(
        R"([null,"TillerwiseRaceCutPlanRequest",1,[],1,2,null,"slider",300000,false,2,"start_line","nearest","any","segment_only",null,null,null])");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 1u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "race_cut_line_unavailable");

    // Nine guided elements decode; revisions other than the session's are refused.
    auto stale = slot.plan_race_cut_json(
        head + R"(,"logHandles":[1],"guided":[1,false,1,2,"set",null,true,true,)" +
        R"({"modelRevision":0,"metadataRevision":0,"valueRevision":0,"derivedRevision":0,"subsetRevision":0,)" +
        R"("multiscaleRevision":0,"maneuverRevision":0,"selectionRevision":0,"projectionRevision":0}]})");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "core_rejected");
    ASSERT_EQ(stale.error().diagnostics.size(), 1u);
    EXPECT_EQ(stale.error().diagnostics[0].code, "guided_race_cut_rejected");
    EXPECT_EQ(stale.error().diagnostics[0].message, "Guided sources changed. Find or review races again.");

    // Unknown keys are skipped.
    auto done = slot.plan_race_cut_json(head + R"(,"referenceLogHandle":1,"extra":[1],"reason":"  r1 "})");
    ASSERT_TRUE(done) << done.error().detail;
    auto value = json::parse(*done);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseRaceCutPlanResult");
    EXPECT_EQ(value->find("reason")->as_string(), "r1");
    EXPECT_EQ(value->find("guided"), nullptr);
    EXPECT_TRUE(value->find("nearestStartEventTs")->is_null());
    EXPECT_EQ(value->find("targetUpdistAbs")->to_double(), 1505.0);
    const auto& per_log = value->find("perLog")->as_array();
    ASSERT_EQ(per_log.size(), 3u);
    EXPECT_EQ(per_log[1].find("endTs")->to_double(), kT0 + 376250);
    EXPECT_TRUE(per_log[1].find("finishGap")->is_null());
    EXPECT_EQ(value->find("raceLines")->find("contractName")->as_string(), "TillerwiseRaceLines");
}

}  // namespace
}  // namespace tillerwise::host
