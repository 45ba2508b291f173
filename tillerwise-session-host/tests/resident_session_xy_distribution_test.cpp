// The XY and distribution window operations of the resident session: request decoding,
// refusals with their diagnostics, the "TWXYW002" envelope and the distribution JSON.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

// Two logs of 12 rows each; the packed size checked further down is worked out from these two
// numbers.
ResidentSessionSlot xy_loaded_slot() {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 12;
    EXPECT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
    return slot;
}

TEST(ResidentSessionXy, PrepareXyWindowPayloadEnvelope) {
    ResidentSessionSlot empty;
    // "{}" is no valid request either, so this code shows that the loaded check comes before
    // decoding.
    EXPECT_EQ(empty.prepare_xy_window_payload("{}").error().code, "session_not_loaded");
    ResidentSessionSlot slot = xy_loaded_slot();
    // The version is right but the metric keys are missing, which already fails decoding.
    auto bad = slot.prepare_xy_window_payload(R"({"contractName":"TillerwiseXyWindowRequest","contractVersion":2})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "prepareXyWindowPayload");

    // Version 1 decodes, since the version is checked by the core and not by the decoder. The core
    // goes on after it and reports the version, the empty y key and the maximum of 5 points, in
    // that order.
    auto refused = slot.prepare_xy_window_payload(
        R"({"contractName":"TillerwiseXyWindowRequest","contractVersion":1,"xMetricKey":"v00","yMetricKey":"","maxPoints":5})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 3u);
    EXPECT_EQ(refused.error().diagnostics[0].message, "Expected XY request version 2, got 1");
    EXPECT_EQ(refused.error().diagnostics[1].code, "xy_window_metric_keys");
    EXPECT_EQ(refused.error().diagnostics[2].code, "xy_window_max_points");

    auto prepared = slot.prepare_xy_window_payload(
        R"({"contractName":"TillerwiseXyWindowRequest","contractVersion":2,"xMetricKey":"v00","yMetricKey":"v01","renderCadenceHz":0})");
    ASSERT_TRUE(prepared) << prepared.error().detail;
    auto envelope =
        track_geometry_binary::encode_xy_window_binary(*prepared);
    ASSERT_TRUE(envelope);
    // The fixed part is 16 bytes: 8 for the mark, then two 4-byte lengths at offsets 8 and 12. The
    // size is asserted before those bytes are read.
    ASSERT_GE(envelope->size(), 16u);
    EXPECT_EQ(std::string(envelope->begin(), envelope->begin() + 8), "TWXYW002");
    uint32_t metadata_length = 0, payload_length = 0;
    std::memcpy(&metadata_length, envelope->data() + 8, 4);
    std::memcpy(&payload_length, envelope->data() + 12, 4);
    EXPECT_EQ(metadata_length, prepared->metadata_json.size());  // alignment 1: no padding
    EXPECT_EQ(payload_length, prepared->packed_bytes.size());
    auto metadata = json::parse(prepared->metadata_json);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->find("contractName")->as_string(), "TillerwiseXyWindowPayload");
    EXPECT_EQ(metadata->find("packedByteLength")->as_unsigned(), prepared->packed_bytes.size());
    EXPECT_EQ(metadata->find("series")->as_array().size(), 2u);
    // 2 series * 12 rows * 8 bytes = 192, so with a cadence of 0 all rows are in the payload.
    EXPECT_EQ(prepared->packed_bytes.size(), 2u * 12u * 8u);
}

TEST(ResidentSessionDistribution, BuildDistributionWindowPayloadJson) {
    ResidentSessionSlot slot = xy_loaded_slot();
    // Here the version is the accepted one, so the missing "resolutionMode" alone fails decoding.
    auto bad = slot.build_distribution_window_payload_json(
        R"({"contractName":"TillerwiseDistributionWindowRequest","contractVersion":3,"metricKey":"v00"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "buildDistributionWindowPayload");
    EXPECT_NE(bad.error().detail.find("missing field `resolutionMode`"), std::string::npos) << bad.error().detail;

    // Both problems are found by the core: version 2 in place of 3, and "True", which does not
    // match because the comparison heeds case. The resolution mode is given as a bare text here
    // and as an object in the next request; both forms decode.
    auto refused = slot.build_distribution_window_payload_json(
        R"({"contractName":"TillerwiseDistributionWindowRequest","contractVersion":2,"metricKey":"v00",)"
        R"("layoutMode":"portStarboard","resolutionMode":"auto","bearingReference":"True"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 2u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "distribution_window_request_contract_version");
    EXPECT_EQ(refused.error().diagnostics[1].message, "Bearing reference must be true or magnetic");

    // Manual mode takes its grid size from "manualGridPoints": 60 comes back as "gridPoints", and
    // the density has 60 values.
    auto answer = slot.build_distribution_window_payload_json(
        R"({"contractName":"TillerwiseDistributionWindowRequest","contractVersion":3,"metricKey":"v00",)"
        R"("resolutionMode":{"manual":null},"manualGridPoints":60,"seriesMode":"fleetCombined"})");
    ASSERT_TRUE(answer) << answer.error().detail;
    auto value = json::parse(*answer);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseDistributionWindowPayload");
    EXPECT_EQ(value->find("gridPoints")->as_unsigned(), 60u);
    EXPECT_EQ(value->find("resolutionMode")->as_string(), "manual");
    const auto& series = value->find("series")->as_array();
    ASSERT_EQ(series.size(), 1u);
    // Combining the fleet folds both logs into one series, which carries this fixed id instead of
    // a log's own.
    EXPECT_EQ(series[0].find("logId")->as_string(), "__fleet__");
    EXPECT_EQ(series[0].find("densityValues")->as_array().size(), 60u);
    // A prefix test on the raw text, because parsing could lose the member order. The request gave
    // no layout mode, so "standard" is the value filled in.
    EXPECT_EQ(answer->rfind(R"({"layoutMode":"standard","seriesMode":"fleetCombined",)", 0), 0u);
}

}  // namespace
}  // namespace tillerwise::host
