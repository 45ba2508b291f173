// The start and boat window operations of the resident session: request decoding, refusals
// with their diagnostics, the "TWSTA001" envelope and the boat window's JSON.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"
#include "window_envelope_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

TEST(ResidentSessionStartBoat, PrepareStartWindowPayloadEnvelope) {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 12;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));

    auto bad = slot.prepare_start_window_payload(R"({"contractName":"TillerwiseStartWindowRequest","contractVersion":1})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "prepareStartWindowPayload");

    auto refused = slot.prepare_start_window_payload(
        R"({"contractName":"TillerwiseStartWindowRequest","contractVersion":2,"windAngleDeg":0,"maxPathPoints":0})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 2u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "start_window_contract_unsupported");
    EXPECT_EQ(refused.error().diagnostics[1].code, "start_window_point_budget_invalid");

    // No start line: the status payload, framed with alignment 1.
    auto prepared = slot.prepare_start_window_payload(
        R"({"contractName":"TillerwiseStartWindowRequest","contractVersion":1,"windAngleDeg":225})");
    ASSERT_TRUE(prepared) << prepared.error().detail;
    auto envelope = track_geometry_binary::encode_start_window_binary(*prepared);
    ASSERT_TRUE(envelope);
    const testing::WindowEnvelopeHeader header = testing::window_envelope_header(*envelope);
    EXPECT_EQ(header.magic, "TWSTA001");
    EXPECT_EQ(header.metadata_length, prepared->metadata_json.size());
    EXPECT_EQ(header.payload_length, 0u);
    auto metadata = json::parse(prepared->metadata_json);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->find("contractName")->as_string(), "TillerwiseStartWindowPayload");
    EXPECT_EQ(metadata->find("status")->as_string(), "missing_start_reference");
    EXPECT_EQ(metadata->find("windLabel")->as_string(), "225°T");
    EXPECT_TRUE(prepared->metadata_json.starts_with(R"({"contractName":"TillerwiseStartWindowPayload","contractVersion":1,)"));
}

TEST(ResidentSessionStartBoat, BuildBoatWindowPayloadJson) {
    ResidentSessionSlot slot;
    auto unloaded = slot.build_boat_window_payload_json("{}");
    ASSERT_FALSE(unloaded);
    EXPECT_EQ(unloaded.error().code, "session_not_loaded");
    core::testing::LogShape shape;
    shape.rows = 6;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a"}, shape))));
    auto bad = slot.build_boat_window_payload_json(R"(["TillerwiseBoatWindowRequest",1])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    auto refused = slot.build_boat_window_payload_json(
        R"({"contractName":"TillerwiseBoatWindowRequest","contractVersion":1,"windAngleDeg":0,"speedUnit":"mph"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().diagnostics.at(0).code, "boat_window_speed_unit");
    auto answer = slot.build_boat_window_payload_json(
        R"({"contractName":"TillerwiseBoatWindowRequest","contractVersion":1,"windAngleDeg":-12.5})");
    ASSERT_TRUE(answer) << answer.error().detail;
    auto value = json::parse(*answer);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseBoatWindowPayload");
    EXPECT_EQ(value->find("speedUnits")->as_string(), "kn");
    EXPECT_EQ(value->find("rows")->as_array().size(), 1u);
    EXPECT_EQ(value->find("chartPreparation")->find("heelGuideStepDeg")->to_double(), 5.0);
}

}  // namespace
}  // namespace tillerwise::host
