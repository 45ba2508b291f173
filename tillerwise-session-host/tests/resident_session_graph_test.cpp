// The graph window operations of the resident session: request decoding, refusals with their
// diagnostics, the "TWGRW001" envelope and the inspection result.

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

TEST(ResidentSessionGraph, PrepareGraphWindowPayloadEnvelope) {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 12;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));

    auto bad = slot.prepare_graph_window_payload(R"({"contractName":"TillerwiseGraphWindowRequest"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "prepareGraphWindowPayload");

    auto refused = slot.prepare_graph_window_payload(
        R"({"contractName":"TillerwiseGraphWindowRequest","contractVersion":2,"metricKeys":[],"maxPoints":3})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 3u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "graph_window_request_contract_version");
    EXPECT_EQ(refused.error().diagnostics[0].message, "Expected Graph request version 1, got 2");
    EXPECT_EQ(refused.error().diagnostics[1].code, "graph_window_metric_keys");
    EXPECT_EQ(refused.error().diagnostics[2].code, "graph_window_max_points");

    auto prepared = slot.prepare_graph_window_payload(
        R"({"contractName":"TillerwiseGraphWindowRequest","contractVersion":1,"metricKeys":["v00","vmg"]})");
    ASSERT_TRUE(prepared) << prepared.error().detail;
    auto envelope = track_geometry_binary::encode_graph_window_binary(*prepared);
    ASSERT_TRUE(envelope);
    const testing::WindowEnvelopeHeader header = testing::window_envelope_header(*envelope);
    EXPECT_EQ(header.magic, "TWGRW001");
    EXPECT_EQ(header.metadata_length, prepared->metadata_json.size());
    EXPECT_EQ(header.payload_length, prepared->packed_bytes.size());
    auto metadata = json::parse(prepared->metadata_json);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->find("contractName")->as_string(), "TillerwiseGraphWindowPayload");
    EXPECT_EQ(metadata->find("packedByteLength")->as_unsigned(), prepared->packed_bytes.size());
    // v00: 12 points a log; vmg has a gap every third row.
    EXPECT_EQ(metadata->find("logs")->as_array().size(), 2u);
    EXPECT_GT(prepared->packed_bytes.size(), 8u * 24u);
}

TEST(ResidentSessionGraph, InspectGraphTimesJson) {
    ResidentSessionSlot slot;
    auto unloaded = slot.inspect_graph_times_json("{}");
    ASSERT_FALSE(unloaded);
    EXPECT_EQ(unloaded.error().code, "session_not_loaded");
    core::testing::LogShape shape;
    shape.rows = 6;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a"}, shape))));
    auto answer = slot.inspect_graph_times_json(
        R"({"contractName":"TillerwiseGraphInspectionRequest","contractVersion":1,"requestId":9,)"
        R"("timestampsMs":[1700000000050],"metricKeys":["v01"],"smoothing":{},"speedUnit":"kn",)"
        R"("bearingReference":"true"})");
    ASSERT_TRUE(answer) << answer.error().detail;
    auto value = json::parse(*answer);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("requestId")->as_unsigned(), 9u);
    const json::Value& sample = value->find("timestamps")->as_array().at(0).find("logs")->as_array().at(0);
    // v01 rises 0.125 a row: halfway between rows 0 and 1.
    EXPECT_DOUBLE_EQ(sample.find("values")->as_array().at(0).find("value")->to_double(), 1000.25 - 1 + 0.0625);
    auto refused = slot.inspect_graph_times_json(
        R"({"contractName":"TillerwiseGraphInspectionRequest","contractVersion":1,"requestId":9,)"
        R"("timestampsMs":[],"metricKeys":["v01"],"smoothing":{},"speedUnit":"kn","bearingReference":"true"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().diagnostics.at(0).code, "graph_inspection_timestamps");
}

}  // namespace
}  // namespace tillerwise::host
