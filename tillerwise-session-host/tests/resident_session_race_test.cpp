// The race window operation of the resident session: request decoding, refusals with their
// diagnostics, and the payload written exactly as the core builds it.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/race_window/race_fixture.hpp"
#include "tests/session_fixture.hpp"
#include "windows/race_window/race_payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

TEST(ResidentSessionRace, BuildRaceWindowPayload) {
    core::testing::RaceBoatPlan a{"a", "Alpha", 1, 0, 0, 1, {{6, 0, 5, 1, 10}, {5, 0, -5, -1, 11}}, {2}, "", {}};
    core::testing::RaceBoatPlan b{"b", "Bravo", 2, 5, 0, 1, {{7, 0, 4, 1, 9}, {4, 0, -6, -1, 12}}, {}, "", {}};
    const auto snapshot = core::testing::race_snapshot({core::testing::race_log(a), core::testing::race_log(b)});
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(snapshot)));

    auto bad = slot.build_race_window_payload_json(R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":2})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "buildRaceWindowPayload");
    EXPECT_NE(bad.error().detail.find("missing field `metricKeys`"), std::string::npos) << bad.error().detail;

    auto refused = slot.build_race_window_payload_json(
        R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":1,"metricKeys":["sog"],"logs":[{"logId":"zz"}]})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 2u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "race_window_contract_version");
    EXPECT_EQ(refused.error().diagnostics[1].code, "race_window_log_id");

    const std::string request =
        R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":2,"metricKeys":["sog","vmg"],"speedUnit":"kmh"})";
    auto answered = slot.build_race_window_payload_json(request);
    ASSERT_TRUE(answered) << answered.error().detail;
    auto decoded = json::decode_text<core::windows::RaceWindowRequest>(request);
    ASSERT_TRUE(decoded);
    core::model::CoreSession same = core::testing::restore(snapshot);
    auto direct = core::windows::prepare_race_window_payload(same, *decoded);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*answered, json::encode_text(*direct));
    auto parsed = json::parse(*answered);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("contractName")->as_string(), "TillerwiseRaceWindowPayload");
    EXPECT_EQ(parsed->find("summaryText")->as_string(), "2 boats | 3 sections");
}

}  // namespace
}  // namespace tillerwise::host
